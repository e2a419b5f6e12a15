// One fuzz target: a function that feeds one input to a reader of outside
// input. The same target file builds two ways: as a libFuzzer program (clang,
// fuzz/CMakeLists.txt) and, with TRACEMILL_FUZZ_REPLAY, into the test program
// that replays the seeds and the kept findings (fuzz/replay.cmake).
//
// The program's own error kinds (tracemill::Error) are expected outcomes of
// bad input; any other exception leaves the target and counts as a finding,
// as do sanitizer reports, hangs and runaway memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors.h"

namespace tracemill::fuzz {

using Entry = void (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  const char* name;
  Entry entry;
};

// The targets linked into this program, in registration order (replay only).
std::vector<Target>& targets();

struct Registration {
  Registration(const char* name, Entry entry) { targets().push_back({name, entry}); }
};

// The input as text (bytes unchanged).
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Writes the input to this process's scratch file for `target` and returns
// its path; readers that take a path read it from there.
std::filesystem::path input_file(std::string_view target, const std::uint8_t* data, std::size_t size);

// Runs `body`; the program's own error kinds are swallowed.
template <class F>
void expect_own_errors(F&& body) {
  try {
    body();
  } catch (const Error&) {
  }
}

// A broken promise of a reader (such as a round trip that changes the text):
// reported on standard error and aborted, so both modes stop on it.
[[noreturn]] void fail(const std::string& what);

}  // namespace tracemill::fuzz

#if defined(TRACEMILL_FUZZ_REPLAY)
#define TRACEMILL_FUZZ_TARGET(name)                                                                       \
  static void tracemill_fuzz_##name(const std::uint8_t* data, std::size_t size);                          \
  static const ::tracemill::fuzz::Registration tracemill_fuzz_registration_##name(#name,                  \
                                                                                  tracemill_fuzz_##name); \
  static void tracemill_fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define TRACEMILL_FUZZ_TARGET(name)                                                   \
  static void tracemill_fuzz_##name(const std::uint8_t* data, std::size_t size);      \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    ::tracemill::fuzz::expect_own_errors([&] { tracemill_fuzz_##name(data, size); }); \
    return 0;                                                                         \
  }                                                                                   \
  static void tracemill_fuzz_##name(const std::uint8_t* data, std::size_t size)
#endif
