# The replay test: every seed and every kept finding of every fuzz target,
# run once through the target's entry function by the project's own compiler
# (under the test preset's sanitizers), no libFuzzer needed. Inputs listed in
# fuzz/regressions/PENDING are left out (see there).
include(${CMAKE_CURRENT_LIST_DIR}/targets.cmake)
set(tm_fuzz_sources)
foreach(target IN LISTS TRACEMILL_FUZZ_TARGETS)
  list(APPEND tm_fuzz_sources ${CMAKE_CURRENT_LIST_DIR}/targets/${target}.cpp)
endforeach()
add_executable(test_fuzz_replay ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp ${CMAKE_CURRENT_LIST_DIR}/support.cpp
               ${tm_fuzz_sources})
target_compile_definitions(test_fuzz_replay PRIVATE TRACEMILL_FUZZ_REPLAY
                           TRACEMILL_FUZZ_DIR="${CMAKE_CURRENT_LIST_DIR}")
target_include_directories(test_fuzz_replay PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(test_fuzz_replay PRIVATE tm_shell GTest::gtest)
add_dependencies(test_fuzz_replay tm_data)
add_test(NAME fuzz_replay COMMAND test_fuzz_replay WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
