# Native parts of the archive tests: zlib for the reader, the fixtures made by
# real ZIP tools, and the libFuzzer target (built with clang when present).
find_package(ZLIB REQUIRED)
target_link_libraries(torv_portable PUBLIC ZLIB::ZLIB)
target_include_directories(torv_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)

set(TORV_ARCHIVE_FIXTURES ${CMAKE_BINARY_DIR}/tests/archive/fixtures)
add_custom_command(OUTPUT ${TORV_ARCHIVE_FIXTURES}/zip_deflated.zip
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.py ${TORV_ARCHIVE_FIXTURES}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.py
  COMMENT "Making ZIP fixtures with zip and Python's zipfile")
add_custom_target(archive_host_fixtures ALL DEPENDS ${TORV_ARCHIVE_FIXTURES}/zip_deflated.zip)
add_dependencies(torv_host_tests archive_host_fixtures)

find_program(TORV_CLANGXX clang++)
if(TORV_CLANGXX)
  set(fuzzer ${CMAKE_BINARY_DIR}/tests/archive/zip_fuzzer)
  set(fuzzer_sources ${CMAKE_SOURCE_DIR}/src/archive/zip_reader.cpp ${CMAKE_CURRENT_LIST_DIR}/zip_fuzzer.cpp)
  add_custom_command(OUTPUT ${fuzzer}
    COMMAND ${TORV_CLANGXX} -std=c++17 -g -O1 -Wall -Wextra -Werror
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
            -I${CMAKE_SOURCE_DIR}/src ${fuzzer_sources} -lz -o ${fuzzer}
    DEPENDS ${fuzzer_sources} ${CMAKE_SOURCE_DIR}/src/archive/zip_reader.h
    COMMENT "Building the ZIP reader fuzzer")
  add_custom_target(zip_fuzzer ALL DEPENDS ${fuzzer})
  get_filename_component(build_root ${CMAKE_BINARY_DIR} DIRECTORY)
  add_test(NAME archive_fuzz COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz 60)
  set_tests_properties(archive_fuzz PROPERTIES
    ENVIRONMENT "TORV_FUZZ_NO_BUILD=1;TORV_BUILD_DIR=${build_root}" TIMEOUT 300)
endif()
