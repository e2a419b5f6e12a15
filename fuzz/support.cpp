/*
 * Provides the shared state and helpers behind the fuzz targets: the registration list, the
 * scratch files and the fatal report. The list is a function-local static, so it exists as soon as
 * the first static Registration asks for it, whatever the initialization order. A scratch file is
 * named after its target, so a second write under the same name replaces the first.
 */
#include "fuzz/fuzz_target.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace tracemill::fuzz {

std::vector<Target>& targets() {
  static std::vector<Target> all;
  return all;
}

namespace {

// One scratch folder per process, removed at exit. Never destroyed, so the
// clean-up at exit can still name it.
const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path* dir = [] {
    auto* path = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("tracemill-fuzz-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*path);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return path;
  }();
  return *dir;
}

}  // namespace

std::filesystem::path input_file(std::string_view target, const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path path = scratch_dir() / std::string(target);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing first flushes the buffer, so the check below also sees a write that fails only then.
  out.close();
  if (!out) fail("cannot write the scratch file " + path.string());
  return path;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz target finding: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tracemill::fuzz
