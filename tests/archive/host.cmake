# The fixtures made by real ZIP tools, for the native tests.
target_include_directories(torv_host_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)

set(TORV_ARCHIVE_FIXTURES ${CMAKE_BINARY_DIR}/tests/archive/fixtures)
add_custom_command(OUTPUT ${TORV_ARCHIVE_FIXTURES}/zip_deflated.zip
  COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.py ${TORV_ARCHIVE_FIXTURES}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_fixtures.py
  COMMENT "Making ZIP fixtures with zip and Python's zipfile")
add_custom_target(archive_host_fixtures ALL DEPENDS ${TORV_ARCHIVE_FIXTURES}/zip_deflated.zip)
add_dependencies(torv_host_tests archive_host_fixtures)
