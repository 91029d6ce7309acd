# The spawn checks name a library that calls a way to start a child the program does not cover: a
# library calling wordexp stands for one, linked into a program of its own (the binding check) and
# scanned among the objects a real window has loaded (the webkit tests).
add_library(qv_spawn_check_fixture SHARED "${CMAKE_CURRENT_SOURCE_DIR}/checks/spawn_check_fixture.cpp")
set_target_properties(qv_spawn_check_fixture PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/spawn_check_fixture")
add_executable(spawn_check_fixture_program
  "${CMAKE_CURRENT_SOURCE_DIR}/checks/spawn_check_fixture_main.cpp")
target_link_libraries(spawn_check_fixture_program PRIVATE qvcore qv_spawn_check_fixture)
# Not one of the programs whose own binding check must pass.
set_target_properties(spawn_check_fixture_program PROPERTIES QV_SPAWN_CHECK_FIXTURE TRUE)

list(JOIN QV_SPAWN_SYMBOLS "," fixture_symbols)
list(JOIN QV_SPAWN_UNCOVERED "," fixture_uncovered)
add_test(NAME spawn_bindings_name_an_uncovered_call
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:spawn_check_fixture_program>
          -DSYMBOLS=${fixture_symbols} -DUNCOVERED=${fixture_uncovered} -DNM=${CMAKE_NM}
          -DWORK=${CMAKE_BINARY_DIR}/spawn_bindings/spawn_check_fixture_program
          -P ${CMAKE_CURRENT_SOURCE_DIR}/checks/spawn_bindings.cmake)
set_tests_properties(spawn_bindings_name_an_uncovered_call PROPERTIES LABELS link TIMEOUT 120
  PASS_REGULAR_EXPRESSION "libqv_spawn_check_fixture\\.so calls wordexp, which [^\n]* does not cover")

if(TARGET webkit_tests)
  add_dependencies(webkit_tests qv_spawn_check_fixture)
  target_compile_definitions(webkit_tests PRIVATE QV_NM="${CMAKE_NM}"
    QV_SPAWN_UNCOVERED="${fixture_uncovered}"
    QV_SPAWN_CHECK_FIXTURE="$<TARGET_FILE:qv_spawn_check_fixture>")
endif()

# A program that forks while another thread starts its first shell: the spawns' own pieces
# alone, so that each run begins with nothing of theirs set up yet.
add_executable(fork_during_spawn "${CMAKE_CURRENT_SOURCE_DIR}/checks/fork_during_spawn.cpp"
  "${CMAKE_SOURCE_DIR}/src/base/descriptors.cpp" $<TARGET_OBJECTS:qvspawn>)
target_include_directories(fork_during_spawn PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(fork_during_spawn PRIVATE Threads::Threads)
add_dependencies(unit_tests fork_during_spawn)
target_compile_definitions(unit_tests PRIVATE
  QV_FORK_DURING_SPAWN="$<TARGET_FILE:fork_during_spawn>")
