// The quote states of a log's rows, so that a chunk cut from anywhere in the
// text can be read once the state at its start is known: only quotes carry
// a state further than the last byte says.
#pragma once

#include <cstdint>

namespace tracemill::parsers {

// Where the row structure stands between two bytes.
enum RowState : std::uint8_t {
  AT_ROW,       // a row begins
  AT_CELL,      // a cell begins after a tab
  IN_TEXT,      // within a cell that is not quoted, or after a quoted cell's closing quote
  IN_QUOTES,    // within a quoted cell
  AFTER_QUOTE,  // within a quoted cell after a quote: a second one stands for a quote, else the cell closed
};
constexpr int ROW_STATES = 5;

// The state after the byte c, not a quote, from any state but IN_QUOTES.
inline RowState after_plain(char c) {
  return c == '\t' ? AT_CELL : c == '\n' || c == '\r' ? AT_ROW : IN_TEXT;
}

inline RowState after_quote(RowState s) {
  switch (s) {
    case IN_TEXT:
      return IN_TEXT;  // a quote inside a cell is an ordinary character
    case IN_QUOTES:
      return AFTER_QUOTE;
    default:
      return IN_QUOTES;
  }
}

// Follows the states `s` (one walk per entry) over [p, e). Only the quotes
// need a step each: over a stretch without quotes, every state but IN_QUOTES
// ends where the stretch's last byte leads.
void follow_quotes(const char* p, const char* e, RowState* s, int count);

// From state s, just past the first line end outside quotes in [p, e), where
// the next row begins; nullptr (s the state at e) when there is none.
const char* next_row_start(RowState& s, const char* p, const char* e);

}  // namespace tracemill::parsers
