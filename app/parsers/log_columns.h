// The columns a log is read into, and hints to the system about their pages.
#pragma once

#include <cstddef>
#include <vector>

namespace tracemill::parsers {

using Columns = std::vector<std::vector<double>>;

// Makes the room of a column's samples `from` to `to` resident at once: a
// page fault per page costs more than reading the cells. Only a hint: where
// the system refuses, pages are faulted in as they are written.
void make_resident(std::vector<double>& column, std::size_t from, std::size_t to);

// Gives the whole pages of a column's unused room back to the system (a
// guess that was too large made them resident). The room stays reserved, so
// nothing is copied.
void release_unused(std::vector<double>& column);

// Asks for huge pages for the room of `count` samples at `data`: the columns
// of a large log are faulted in many times faster, and read faster too.
// Only a hint.
void prefer_huge_pages(double* data, std::size_t count);

}  // namespace tracemill::parsers
