# The web UI's own tests, run by ctest like everything else.
find_program(NPM npm REQUIRED)
add_test(NAME ui_unit COMMAND ${NPM} test --silent WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
add_test(NAME ui_browser COMMAND ${NPM} run e2e --silent WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(ui_unit PROPERTIES TIMEOUT 600 LABELS ui)
# The browser tests build dist/ again: never alongside the embedding of the same files.
set_tests_properties(ui_browser PROPERTIES TIMEOUT 900 LABELS ui RUN_SERIAL TRUE RESOURCE_LOCK port8080)
# The UI's sources stay as the formatter writes them (100 columns, like the C++ side).
add_test(NAME ui_format COMMAND ${NPM} run format:check --silent WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
set_tests_properties(ui_format PROPERTIES TIMEOUT 600 LABELS ui)
