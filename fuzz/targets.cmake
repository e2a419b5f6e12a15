# Reads fuzz/targets.txt into TRACEMILL_FUZZ_TARGETS (names) and
# TRACEMILL_FUZZ_DICT_<name> (dictionary name or "-").
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/targets.txt tm_fuzz_lines REGEX "^[a-z]")
set(TRACEMILL_FUZZ_TARGETS)
foreach(line IN LISTS tm_fuzz_lines)
  string(REGEX MATCH "^([a-z0-9_]+)[ \t]+([a-z0-9_-]+)" hit "${line}")
  if(NOT hit)
    message(FATAL_ERROR "fuzz/targets.txt: cannot read the line \"${line}\"")
  endif()
  list(APPEND TRACEMILL_FUZZ_TARGETS ${CMAKE_MATCH_1})
  set(TRACEMILL_FUZZ_DICT_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
# A new line in targets.txt configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/targets.txt)
