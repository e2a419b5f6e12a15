/*
 * Carries row states across raw text, stepping only at quotes where it can, so that a walk begun
 * in mid-file can tell a row's line end from one inside a quoted cell.
 */
#include "app/parsers/log_row_states.h"

#include <cstddef>
#include <cstring>

namespace tracemill::parsers {

void follow_quotes(const char* p, const char* e, RowState* s, int count) {
  const char* from = p;
  while (p < e) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
    if (!q) break;
    for (int i = 0; i < count; ++i) {
      // Between two adjacent quotes q equals from: no plain byte lies there, and q[-1] would be
      // the earlier quote or lie before the range.
      if (q > from && s[i] != IN_QUOTES) s[i] = after_plain(q[-1]);
      s[i] = after_quote(s[i]);
    }
    p = from = q + 1;
  }
  if (e > from)
    for (int i = 0; i < count; ++i)
      if (s[i] != IN_QUOTES) s[i] = after_plain(e[-1]);
}

const char* next_row_start(RowState& s, const char* p, const char* e) {
  while (p < e) {
    if (s == IN_QUOTES) {
      const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(e - p)));
      // s stays IN_QUOTES, so a call on the bytes that follow can go on from there.
      if (!q) return nullptr;
      s = AFTER_QUOTE;
      p = q + 1;
      continue;
    }
    const char c = *p++;
    s = c == '"' ? after_quote(s) : after_plain(c);
    if (s == AT_ROW) return p;
  }
  return nullptr;
}

}  // namespace tracemill::parsers
