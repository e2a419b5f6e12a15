// What both readers need of a file: its bytes read whole, the errors that
// name it, and the memory one file may take.
#pragma once

#include "app/errors.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tracemill::parsers {

[[noreturn]] void throw_io(const std::filesystem::path& path, int error);

[[noreturn]] void throw_out_of_memory(const std::filesystem::path& path);

// Runs a reader, turning what the standard library throws into our errors naming the file.
template <class Reader>
auto read_reporting(const std::filesystem::path& path, Reader read) {
  try {
    return read(path);
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw_out_of_memory(path);
  } catch (const std::length_error&) {
    throw_out_of_memory(path);
  } catch (const std::exception& e) {
    throw IoError("Cannot read " + path.string() + ": " + e.what());
  }
}

// The most memory a reader takes for one file: half of the machine's memory,
// or of a lower limit set on the process. A file that needs more (a sparse
// file of a terabyte, a row without end) fails with a message instead of
// exhausting the system.
std::size_t memory_budget();

// A file's bytes, in a buffer that is not zero-filled before the read.
struct FileBytes {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
};

// Reads the whole file (no directory) into one buffer; the file may grow
// or be no regular file. Throws IoError.
FileBytes read_whole_file(const std::filesystem::path& path);

}  // namespace tracemill::parsers
