# A library the agent command tests preload into a child of theirs, to stop it at one step of
# writing a configuration file's temporary file until the test lets it go on. Built only here:
# the program itself has no such stop.
add_library(qv_file_pause_shim SHARED "${CMAKE_CURRENT_SOURCE_DIR}/shims/file_pause_shim.cpp")
target_link_libraries(qv_file_pause_shim PRIVATE ${CMAKE_DL_LIBS})
if(TARGET integration_tests)
  add_dependencies(integration_tests qv_file_pause_shim)
  target_compile_definitions(integration_tests PRIVATE
    QV_FILE_PAUSE_SHIM="$<TARGET_FILE:qv_file_pause_shim>")
endif()
