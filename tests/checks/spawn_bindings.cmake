# Fails unless PROGRAM defines and exports each of SYMBOLS and the loader binds every reference
# the shared libraries make to them to PROGRAM's own definitions, and fails by name for each
# shared library that calls one of UNCOVERED, ways to start a child that PROGRAM does not cover. The
# program is loaded and bound at once, but not run: the libraries it is linked with are seen, one
# it would open at run time is not. Run with cmake -P: -DPROGRAM=...
# -DSYMBOLS=a,b -DUNCOVERED=c,d -DNM=... -DWORK=<dir>
cmake_policy(SET CMP0057 NEW)
foreach(v PROGRAM SYMBOLS UNCOVERED NM WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} is not given")
  endif()
endforeach()
string(REPLACE "," ";" SYMBOLS "${SYMBOLS}")
string(REPLACE "," ";" UNCOVERED "${UNCOVERED}")

execute_process(COMMAND ${NM} -D --defined-only ${PROGRAM}
  OUTPUT_VARIABLE defined RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}: ${err}")
endif()
set(failures "")
foreach(s ${SYMBOLS})
  if(NOT defined MATCHES "(^|\n)[0-9a-f]+ T ${s}\n")
    string(APPEND failures "${PROGRAM} does not define and export ${s}\n")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LD_TRACE_LOADED_OBJECTS=1 LD_WARN=yes LD_BIND_NOW=1
          LD_DEBUG=bindings LD_DEBUG_OUTPUT=${WORK}/bindings ${PROGRAM}
  OUTPUT_QUIET RESULT_VARIABLE rc ERROR_VARIABLE err)
file(GLOB logs ${WORK}/bindings.*)
if(NOT rc EQUAL 0 OR NOT logs)
  message(FATAL_ERROR "the loader could not bind ${PROGRAM}: ${err}")
endif()
list(JOIN SYMBOLS "|" names)
list(JOIN UNCOVERED "|" uncovered)
set(bound "")
foreach(log ${logs})
  file(STRINGS ${log} lines REGEX "binding file .* normal symbol `(${names}|${uncovered})'")
  list(APPEND bound ${lines})
endforeach()
file(REMOVE_RECURSE ${WORK})

set(spawns 0)
foreach(line ${bound})
  if(NOT line MATCHES "binding file (.*) \\[[0-9]+\\] to (.*) \\[[0-9]+\\]: normal symbol `([A-Za-z0-9_]+)'")
    continue()
  endif()
  set(from ${CMAKE_MATCH_1})
  set(to ${CMAKE_MATCH_2})
  set(symbol ${CMAKE_MATCH_3})
  if(symbol STREQUAL "posix_spawn")
    math(EXPR spawns "${spawns} + 1")
  endif()
  if(symbol IN_LIST UNCOVERED)
    # The libraries' calls: the program's own (a test framework's death tests) are its own choice.
    if(NOT from STREQUAL PROGRAM)
      string(APPEND failures "${from} calls ${symbol}, which ${PROGRAM} does not cover\n")
    endif()
  elseif(NOT to STREQUAL PROGRAM)
    string(APPEND failures "${from}'s ${symbol} is bound to ${to}\n")
  endif()
endforeach()
# GLib calls posix_spawn: no binding at all means the loader's view was not seen.
if(spawns EQUAL 0)
  string(APPEND failures "no library of ${PROGRAM} was seen binding posix_spawn\n")
endif()

if(failures)
  message(NOTICE "${failures}")  # one line each, as written
  message(FATAL_ERROR "the spawn bindings of ${PROGRAM} do not hold")
endif()
list(LENGTH bound count)
list(JOIN SYMBOLS ", " names)
message(STATUS "${PROGRAM}: ${names} are its own; ${count} bindings to them")
