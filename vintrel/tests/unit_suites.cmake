# Writes the list of the unit-test program's suites, one CTest entry each, as a CMake file that the
# test directory includes: run after every link, so a new suite has its entry without configuring
# again. Typed and parameterised suites are listed as the program names them ("Int/Codec").
#   cmake -D PROGRAM=<unit test program> -D OUTPUT=<file> -P unit_suites.cmake
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot; its tests are indented.
  if(line MATCHES "^([^ #][^ .]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "^DISABLED_")
      list(APPEND suites "${suite}")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES suites)
if(NOT suites)
  message(FATAL_ERROR "${PROGRAM} lists no suite")
endif()
set(text "set(VINTREL_UNIT_SUITES \"${suites}\")\n")
# Written only when it changed, so ctest reads the same file between links.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
