/*
 * Turns ranges of a column's room into page-aligned address ranges for madvise, whose result is
 * ignored, so a refused call leaves the column's values and size as they were.
 */
#include "app/parsers/log_columns.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tracemill::parsers {

void make_resident(std::vector<double>& column, std::size_t from, std::size_t to) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(column.data());
  // The page where the room starts may hold other data; the page where the
  // last step ended is this column's and is taken now.
  const std::uintptr_t b =
      std::max((first + page - 1) & ~(page - 1), (first + from * sizeof(double)) & ~(page - 1));
  // Rounded down, so a last page only partly in the range is left to be faulted in: with 4096-byte
  // pages, data at 0x1010 and samples 0 to 1024, b is 0x2000 and e 0x3000, one page.
  const std::uintptr_t e = (first + to * sizeof(double)) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
}

void release_unused(std::vector<double>& column) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto* data = reinterpret_cast<const char*>(column.data());
  // Rounded up, because MADV_DONTNEED discards contents and the page holding the last sample must
  // keep them.
  const std::uintptr_t b =
      (reinterpret_cast<std::uintptr_t>(data + column.size() * sizeof(double)) + page - 1) & ~(page - 1);
  const std::uintptr_t e =
      reinterpret_cast<std::uintptr_t>(data + column.capacity() * sizeof(double)) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

void prefer_huge_pages(double* data, std::size_t count) {
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  // Both ends round inwards: 4 MiB of room starting at 1 MiB gives 2 to 4 MiB, and room without a
  // whole aligned 2 MiB gives no call.
  const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t e = reinterpret_cast<std::uintptr_t>(data + count) & ~(HUGE_PAGE - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_HUGEPAGE);
}

}  // namespace tracemill::parsers
