# The native builder's command line, run by the host tests on packages built
# from the PE fixtures.
target_sources(torv_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/torv_pack_cli.cpp)
add_dependencies(torv_host_tests torv-pack)
target_compile_definitions(torv_host_tests PRIVATE TORV_PACK_BINARY="$<TARGET_FILE:torv-pack>")
