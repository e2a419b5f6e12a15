/*
 * Reads a file whole into one heap buffer while capping the memory it may take. read_whole_file
 * asks memory_budget for the cap on each call, so a value from _set_memory_budget counts from the
 * next read on. Failed system calls leave through throw_io and sizes over the cap through
 * throw_out_of_memory, both as IoError.
 */
#include "app/parsers/file_bytes.h"

#include "app/parsers.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace tracemill {
namespace parsers {

[[noreturn]] void throw_io(const std::filesystem::path& path, int error) {
  throw IoError(std::string(std::strerror(error)) + ": " + path.string());
}

[[noreturn]] void throw_out_of_memory(const std::filesystem::path& path) {
  throw IoError("Not enough memory to read " + path.string());
}

namespace {
std::size_t budget_for_tests = 0;
}  // namespace

std::size_t memory_budget() {
  if (budget_for_tests != 0) return budget_for_tests;
  // Computed on the first call without a test budget, then kept: limits changed later have no
  // effect.
  static const std::size_t budget = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    // If sysconf cannot tell, 4 GiB is assumed, which gives a budget of 2 GiB.
    std::uint64_t total = pages > 0 && page > 0
                              ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                              : std::uint64_t{1} << 32;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
      struct rlimit limit {};
      if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        total = std::min<std::uint64_t>(total, limit.rlim_cur);
    }
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(total / 2, std::numeric_limits<std::size_t>::max()));
  }();
  return budget;
}

FileBytes read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_io(path, errno);
  // Closes the descriptor on every way out, including the throws below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_io(path, errno);
  // Opening a directory read-only succeeds, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) throw_io(path, EISDIR);
  auto read_some = [&](char* into, std::size_t room) -> std::size_t {
    while (true) {
      ssize_t n = ::read(fd, into, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw_io(path, errno);
    }
  };
  // The XML reader takes several times the file's size on top of it.
  const std::size_t limit = memory_budget() / 8;
  FileBytes out;
  // One byte more than the file, so that the end shows without regrowing.
  std::size_t capacity =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 1 << 16;
  if (capacity > limit) throw_out_of_memory(path);
  out.data.reset(new char[capacity]);
  while (true) {
    if (out.size == capacity) {  // the file grew, or is no regular file
      // Checked before doubling, so capacity neither passes limit nor overflows.
      if (capacity > limit / 2) throw_out_of_memory(path);
      capacity *= 2;
      std::unique_ptr<char[]> bigger(new char[capacity]);
      std::memcpy(bigger.get(), out.data.get(), out.size);
      out.data = std::move(bigger);
    }
    std::size_t n = read_some(out.data.get() + out.size, capacity - out.size);
    // The growth step above keeps the room above zero, so 0 means end of file. A 100-byte file
    // gets capacity 101: one read may return 100, the next, with room for 1, returns 0.
    if (n == 0) break;
    out.size += n;
  }
  return out;
}

}  // namespace parsers

void _set_memory_budget(std::size_t bytes) { parsers::budget_for_tests = bytes; }

}  // namespace tracemill
