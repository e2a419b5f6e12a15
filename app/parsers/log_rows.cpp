/*
 * Turns one row of text into strings: the first byte of a cell decides whether it is read as
 * quoted or plain, and both kinds stop on the byte that next_cell then judges.
 */
#include "app/parsers/log_rows.h"

namespace tracemill::parsers {

std::string read_quoted_cell(const char*& p, const char* end) {
  std::string cell;
  ++p;
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
    if (!q) {  // unclosed: the cell holds the rest of the text
      cell.append(p, static_cast<std::size_t>(end - p));
      p = end;
      return cell;
    }
    cell.append(p, static_cast<std::size_t>(q - p));
    p = q + 1;
    if (p < end && *p == '"') {
      cell.push_back('"');
      ++p;
      continue;
    }
    break;
  }
  // Text after the closing quote joins the cell, so "a"b gives ab.
  const char* q = p;
  while (q < end && !is_stop(*q)) ++q;
  cell.append(p, static_cast<std::size_t>(q - p));
  p = q;
  return cell;
}

std::vector<std::string> read_text_row(const char*& p, const char* end, bool& ran_out) {
  std::vector<std::string> cells;
  ran_out = false;
  if (p < end && (*p == '\n' || *p == '\r')) {  // empty line: a row with no cells
    next_cell(p, end);
    return cells;
  }
  do {
    if (p < end && *p == '"') {
      cells.push_back(read_quoted_cell(p, end));
    } else {
      const char* q = p;
      while (q < end && !is_stop(*q)) ++q;
      cells.emplace_back(p, static_cast<std::size_t>(q - p));
      p = q;
    }
    // No row end was seen, so the last cell may be cut short; p is not set back, and a retry needs
    // the caller's own copy of the row's start.
    if (p >= end) {
      ran_out = true;
      break;
    }
  } while (next_cell(p, end));
  return cells;
}

}  // namespace tracemill::parsers
