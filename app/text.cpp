/*
 * Turns text into numbers and doubles into text, and decodes, checks, repairs and encodes UTF-8.
 * One internal decoder decides what a well-formed sequence is, so validation, repair, conversion
 * and trimming agree on where a bad sequence ends. Number parsing reads the bytes as ASCII first
 * and goes through UTF-32 only when a byte beyond ASCII could still change the answer. Formatting
 * takes the shortest digits from to_chars and places the point or exponent itself. Nothing is kept
 * between calls.
 */
#include "app/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace tracemill {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Tab to carriage return and the space are the whole ASCII part of Unicode White_Space, so the
// ASCII shortcuts trim the same characters as the ICU test.
inline bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Decodes one well-formed UTF-8 sequence at p; returns its length, or 0 with
// `bad` set to the length of the maximal ill-formed subpart (at least 1).
std::size_t decode_one(const unsigned char* p, const unsigned char* end, char32_t& out, std::size_t& bad) {
  // Read without a bounds check, so callers must pass p < end.
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t need;
  char32_t cp;
  // Only the second byte can have a narrower range: E0 and F0 raise the lower limit to rule out
  // overlong forms, ED lowers the upper one to keep out surrogates, and F4 lowers it to stay
  // within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end) break;
    unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (i <= need) {
    // i counts the lead byte and the continuation bytes accepted so far. E2 82 41 gives 2, so
    // decoding resumes at 41 instead of swallowing it.
    bad = i;
    return 0;
  }
  out = cp;
  return need + 1;
}

// not_ascii is no refusal: it leaves the text undecided and sends parse_number_form on to the
// Unicode route.
enum class AsciiResult { ok, not_a_number, not_ascii };

// Decimal exponent of the first significant digit of a validated, cleaned
// decimal text (digits, optional point, optional exponent); used to tell an
// overflow from an underflow when from_chars reports a result out of range.
bool magnitude_is_large(std::string_view t) {
  std::size_t epos = t.find_first_of("eE");
  std::string_view mant = t.substr(0, epos);
  long long exp = 0;
  if (epos != std::string_view::npos) {
    std::size_t i = epos + 1;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Digits are ignored once exp has reached this bound, so a very long exponent cannot
      // overflow it.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  std::size_t point = mant.find('.');
  std::size_t int_len = point == std::string_view::npos ? mant.size() : point;
  long long pos = 0;  // power of ten of the first nonzero digit
  bool found = false;
  for (std::size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] == '.' || mant[i] == '0') continue;
    // In 250 the 2 stands at index 0 of three integer digits, giving 2. In 0.0025 the point is at
    // 1 and the 2 at 4, giving -3.
    pos = i < int_len ? static_cast<long long>(int_len - i - 1) : -static_cast<long long>(i - int_len);
    found = true;
    break;
  }
  return found && pos + exp > 0;
}

// Converts a cleaned decimal text (no sign, no underscores) to a double.
double convert_decimal(std::string_view t) {
  double v = 0.0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  // from_chars leaves v unchanged here and reports the same error for too large and too small, so
  // the side must be worked out: 1e400 gives infinity, 1e-400 gives 0.
  if (res.ec == std::errc::result_out_of_range)
    return magnitude_is_large(t) ? std::numeric_limits<double>::infinity() : 0.0;
  return v;
}

// Only `a` is folded, so `lower` must already be in lower case.
bool equals_ignore_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// The number form over ASCII text.
AsciiResult parse_ascii(std::string_view s, double& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e && is_ascii_space(static_cast<unsigned char>(*b))) ++b;
  while (e > b && is_ascii_space(static_cast<unsigned char>(e[-1]))) --e;
  // A byte beyond ASCII at either edge may belong to white space such as U+00A0 or to a digit of
  // another script, so this route cannot decide.
  if (b < e && static_cast<unsigned char>(*b) >= 0x80) return AsciiResult::not_ascii;
  if (e > b && static_cast<unsigned char>(e[-1]) >= 0x80) return AsciiResult::not_ascii;
  bool negative = false;
  // The sign comes off here because from_chars refuses a leading plus. It is applied to the
  // finished value, so "-0" gives -0.0.
  if (b < e && (*b == '+' || *b == '-')) negative = *b++ == '-';
  if (b == e) return AsciiResult::not_a_number;
  if (!is_ascii_digit(*b) && *b != '.') {
    std::string_view word(b, static_cast<std::size_t>(e - b));
    for (char c : word)
      if (static_cast<unsigned char>(c) >= 0x80) return AsciiResult::not_ascii;
    // The words are matched whole and never reach from_chars, so a form such as "nan(1)", which it
    // would take, is refused.
    if (equals_ignore_case(word, "inf") || equals_ignore_case(word, "infinity")) {
      out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
      return AsciiResult::ok;
    }
    if (equals_ignore_case(word, "nan")) {
      out = negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
      return AsciiResult::ok;
    }
    return AsciiResult::not_a_number;
  }
  // Validate the grammar and note whether from_chars can take the text as is.
  const char* p = b;
  // Where the ASCII grammar stops, a byte beyond ASCII may be a digit of
  // another script ("1_\u0662"): the Unicode route decides then.
  auto refuse = [&]() {
    for (const char* q = p; q < e; ++q)
      if (static_cast<unsigned char>(*q) >= 0x80) return AsciiResult::not_ascii;
    return AsciiResult::not_a_number;
  };
  // While `clean` holds, from_chars can take the text untouched. A leading point, an underscore or
  // a point without a digit after it clears the flag and forces a rewritten copy.
  bool clean = *p != '.';
  int int_digits = 0, frac_digits = 0;
  // Steps over an underscore only between two digits. "1_000" counts four digits, while "1__0" and
  // "1_" stop at the underscore and are refused by the end check below.
  auto digits = [&](int& count) -> bool {
    while (p < e) {
      if (is_ascii_digit(*p)) {
        ++count;
        ++p;
      } else if (*p == '_' && count > 0 && p + 1 < e && is_ascii_digit(p[1])) {
        clean = false;
        ++p;
      } else {
        break;
      }
    }
    return true;
  };
  digits(int_digits);
  if (p < e && *p == '.') {
    ++p;
    if (p < e && *p == '_') return refuse();
    digits(frac_digits);
    if (frac_digits == 0) clean = false;
  }
  // Refuses "." and ".e5", while "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return refuse();
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < e && (*p == '+' || *p == '-')) ++p;
    if (p < e && *p == '_') return refuse();
    int exp_digits = 0;
    digits(exp_digits);
    if (exp_digits == 0) return refuse();
  }
  // Leftover characters fail the whole text, so "12abc" is not read as 12.
  if (p != e) return refuse();
  double v;
  if (clean) {
    v = convert_decimal(std::string_view(b, static_cast<std::size_t>(e - b)));
  } else {
    // The copy holds only what from_chars needs: ".5" becomes "0.5" and "1_000.e3" becomes
    // "1000e3".
    std::string t;
    t.reserve(static_cast<std::size_t>(e - b) + 2);
    if (*b == '.') t.push_back('0');
    for (const char* q = b; q < e; ++q) {
      if (*q == '_') continue;
      if (*q == '.' && (q + 1 == e || !is_ascii_digit(q[1]))) continue;  // "5." and "5.e3"
      t.push_back(*q);
    }
    v = convert_decimal(t);
  }
  out = negative ? -v : v;
  return AsciiResult::ok;
}

}  // namespace

bool is_unicode_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

int decimal_digit_value(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
  // Requires category Nd, so superscripts and fractions give -1 although they have numeric values.
  if (!u_isdigit(static_cast<UChar32>(c))) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

// Returns a view into the caller's bytes, valid only as long as they are. A malformed sequence at
// either end stops the trimming and stays in the result.
std::string_view strip_unicode_space(std::string_view utf8) {
  const auto* data = reinterpret_cast<const unsigned char*>(utf8.data());
  std::size_t begin = 0, end = utf8.size();
  while (begin < end) {
    if (data[begin] < 0x80) {
      if (!is_ascii_space(data[begin])) break;
      ++begin;
      continue;
    }
    char32_t c;
    std::size_t bad;
    std::size_t n = decode_one(data + begin, data + end, c, bad);
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    if (data[end - 1] < 0x80) {
      if (!is_ascii_space(data[end - 1])) break;
      --end;
      continue;
    }
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (data[start] & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t bad;
    std::size_t n = decode_one(data + start, data + end, c, bad);
    // The decoded length must cover every byte stepped back over. A stray continuation byte after
    // a complete space decodes shorter, so both are kept.
    if (n != end - start || !is_unicode_space(c)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

std::optional<double> parse_number_form(std::string_view utf8) {
  double v;
  AsciiResult r = parse_ascii(utf8, v);
  if (r == AsciiResult::ok) return v;
  if (r == AsciiResult::not_a_number) return std::nullopt;
  // Full Unicode rules: trim Unicode white space, map digits of any script to
  // ASCII, and refuse any other non-ASCII character.
  std::string_view core = strip_unicode_space(utf8);
  // Malformed bytes become U+FFFD here, which has no digit value, so the loop below refuses them.
  std::u32string cps = utf8_to_u32(core);
  std::string ascii;
  ascii.reserve(cps.size());
  for (char32_t c : cps) {
    if (c < 0x80) {
      ascii.push_back(static_cast<char>(c));
      continue;
    }
    int d = decimal_digit_value(c);
    if (d < 0) return std::nullopt;
    ascii.push_back(static_cast<char>('0' + d));
  }
  // The text is pure ASCII now, so not_ascii cannot come back. U+0661 U+0662 arrives as "12" and
  // gives 12.
  if (parse_ascii(ascii, v) == AsciiResult::ok) return v;
  return std::nullopt;
}

std::string format_double(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // 14.7 comes out as "1.47e+01": digits "147" and exponent 1, so the point goes after two digits.
  // The shortest form of a double takes at most 24 characters, which the buffer always holds.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  std::string_view es = sci.substr(epos + 1);
  bool eneg = es.front() == '-';
  // Starts behind the sign, because from_chars does not accept a plus.
  std::from_chars(es.data() + 1, es.data() + es.size(), exp);
  if (eneg) exp = -exp;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (negative) out.push_back('-');
  if (v != 0.0 && (exp < -4 || exp >= 16)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // Pads the exponent to at least two digits, as in "1e-05".
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // 0.05 has digits "5" and exponent -2, so point is -1 and one zero goes in before the 5.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1000.0 has the single digit "1" and point 4, so three zeros follow, then the ".0" that marks
    // a real.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point), std::string::npos);
  }
  return out;
}

std::string quoted_excerpt(std::string_view utf8, std::size_t max_chars) {
  std::size_t chars = 0, cut = 0;
  // Cuts only between decoded sequences, so no character is split. A malformed sequence counts as
  // one and its bytes are copied unchanged.
  while (cut < utf8.size() && chars < max_chars) {
    char32_t c;
    cut += decode_utf8(utf8, cut, c);
    ++chars;
  }
  std::string out;
  out.reserve(cut + 5);
  out.push_back('"');
  out.append(utf8.substr(0, cut));
  if (cut < utf8.size()) out.append("...");
  out.push_back('"');
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Skip ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A set top bit in one of the eight bytes means a byte beyond ASCII, so the careful path
      // below takes over.
      if (w & 0x8080808080808080ULL) break;
      p += 8;
    }
    // The skip may have ended exactly at the end, where *p must not be read.
    if (p >= end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    char32_t c;
    std::size_t bad;
    std::size_t n = decode_one(p, end, c, bad);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string sanitize_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // U+FFFD takes three bytes and may replace a single one, so the output can outgrow the input.
  out.reserve(bytes.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    char32_t c;
    std::size_t bad;
    std::size_t n = decode_one(p, end, c, bad);
    if (n == 0) {
      append_utf8(out, REPLACEMENT);
      // `bad` is at least 1, so the loop always advances.
      p += bad;
    } else {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    }
  }
  return out;
}

std::u32string utf8_to_u32(std::string_view utf8) {
  std::u32string out;
  // Each code point uses up at least one byte, so this reserve is enough.
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    char32_t c;
    std::size_t bad;
    std::size_t n = decode_one(p, end, c, bad);
    if (n == 0) {
      out.push_back(REPLACEMENT);
      p += bad;
    } else {
      out.push_back(c);
      p += n;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them keeps the appended
  // bytes valid.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = REPLACEMENT;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Returns at least 1 even for malformed input, so a caller adding the result to its position makes
// progress.
std::size_t decode_utf8(std::string_view bytes, std::size_t pos, char32_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t bad;
  std::size_t n = decode_one(p + pos, p + bytes.size(), out, bad);
  if (n != 0) return n;
  out = REPLACEMENT;
  return bad;
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

}  // namespace tracemill
