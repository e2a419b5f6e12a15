/*
 * Turns the UTF-8 text of one Python-style expression into a tree of nodes, or throws
 * ExpressionSyntaxError with a position. The text passes through three stages in order: decoding
 * to code points, a Tokenizer that builds the complete token list, and a recursive-descent Parser
 * that walks the list without going back and adds nodes to an ExpressionTree. The list ends in an
 * End token, which the parser relies on to stop. Parser methods are layered by precedence, looser
 * operators calling tighter ones, and atom() returns to the top layers for whatever stands in
 * brackets. The tree keeps the operands but drops some details once they are checked, such as
 * comparison operators, attribute names and parameter names.
 */
#include "app/expressions_parser.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <system_error>
#include <tuple>

namespace tracemill {

// Number and Constant share the word "Constant", so the word alone does not identify the kind. The
// switch has no default, which lets a compiler that checks enum switches point out a kind added
// without a word; "?" is left for values outside the listed cases.
const char* node_kind_word(NodeKind kind) {
  switch (kind) {
    case NodeKind::Number:
      return "Constant";
    case NodeKind::Name:
      return "Name";
    case NodeKind::BinOp:
      return "BinOp";
    case NodeKind::UnaryOp:
      return "UnaryOp";
    case NodeKind::Call:
      return "Call";
    case NodeKind::Constant:
      return "Constant";
    case NodeKind::JoinedStr:
      return "JoinedStr";
    case NodeKind::BoolOp:
      return "BoolOp";
    case NodeKind::Compare:
      return "Compare";
    case NodeKind::IfExp:
      return "IfExp";
    case NodeKind::Lambda:
      return "Lambda";
    case NodeKind::NamedExpr:
      return "NamedExpr";
    case NodeKind::Await:
      return "Await";
    case NodeKind::Yield:
      return "Yield";
    case NodeKind::YieldFrom:
      return "YieldFrom";
    case NodeKind::Attribute:
      return "Attribute";
    case NodeKind::Subscript:
      return "Subscript";
    case NodeKind::Tuple:
      return "Tuple";
    case NodeKind::List:
      return "List";
    case NodeKind::Set:
      return "Set";
    case NodeKind::Dict:
      return "Dict";
    case NodeKind::ListComp:
      return "ListComp";
    case NodeKind::SetComp:
      return "SetComp";
    case NodeKind::DictComp:
      return "DictComp";
    case NodeKind::GeneratorExp:
      return "GeneratorExp";
    case NodeKind::Starred:
      return "Starred";
  }
  return "?";
}

// ---------------------------------------------------------------- Unicode

namespace {

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Writes one to four bytes by the size of c, six payload bits in each byte after the first. U+20AC
// takes the three-byte branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, giving E2 82 AC. Callers pass
// nothing above 0x10FFFF, which is what the four-byte form relies on.
void append_code_point(std::string& out, char32_t c) {
  // A lone surrogate from an escape has no UTF-8 form.
  if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// ASCII text is already in NFKC, so it skips ICU altogether. If ICU reports an error, the input
// comes back unchanged instead of an exception, so a caller cannot tell that case from text that
// needed no change.
std::string nfkc_normalize(std::string_view utf8) {
  if (is_ascii(utf8)) return std::string(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(utf8);
  icu::UnicodeString normal =
      nfkc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), utf8.size())), status);
  if (U_FAILURE(status)) return std::string(utf8);
  return to_utf8(normal);
}

// ASCII text only has A-Z lowered; anything else gets ICU's full case folding, which can change
// the length, as "ß" becomes "ss". Results are therefore meant for comparing, and positions in
// them do not match positions in the input.
std::string fold_case(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), utf8.size()));
  s.foldCase(U_FOLD_CASE_DEFAULT);
  return to_utf8(s);
}

// ---------------------------------------------------------------- Tokens

namespace {

// Lies above 0x10FFFF, so no decoded character can equal it; a NUL in the text stays distinct from
// the end.
constexpr char32_t END_OF_TEXT = 0xFFFFFFFF;

enum class Tok { Name, Keyword, Number, String, Op, Newline, End };

// For a String token the text holds the value after escapes are resolved, without prefix or
// quotes. The offset counts code points from the start of the input, not bytes, and for a prefixed
// string it points at the prefix.
struct Token {
  Tok type = Tok::End;
  std::string text;  // Name: NFKC form; Keyword: the word; Op: the operator
  std::size_t offset = 0;
  // Number
  double number = 0.0;
  // Set only for whole numbers too large for a double, whose number is then 0. A literal with a
  // fraction or exponent becomes infinite instead and leaves this false.
  bool out_of_range = false;
  bool imaginary = false;
  // String
  bool bytes = false;
  bool formatted = false;
};

// The size must change together with the list: too small does not compile, too large leaves empty
// entries at the end.
constexpr std::array<std::string_view, 35> RESERVED = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

bool is_reserved(std::string_view word) {
  for (std::string_view r : RESERVED)
    if (r == word) return true;
  return false;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The 99 for a non-digit exceeds every base in use, so the single test digit_value(c) >= base
// rejects letters, punctuation and END_OF_TEXT as well as digits too high for the base.
int digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return 99;
}

// Beyond ASCII this asks ICU for the XID properties, the identifier sets designed to hold up under
// NFKC, which scan_name() applies to names afterwards.
bool is_name_start(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START);
}

bool is_name_continue(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || is_digit(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE);
}

// A decimal text (digits, point, exponent; no underscores) as the nearest
// double; beyond the range it is infinite, below it zero.
double decimal_to_double(const std::string& digits) {
  // from_chars ignores the locale, so the decimal point is "." whatever the process has set. It
  // leaves value alone when the number is out of range, and the code below has to find out in
  // which direction.
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return value;
  // Out of range: decide between overflow and underflow by the decimal exponent.
  long long magnitude = 0;
  // The scan finds the power of ten of the first nonzero digit. int_digits counts digits before
  // the point from that digit on; leading counts the zeros between the point and it.
  bool seen_nonzero = false, after_point = false;
  long long leading = 0, int_digits = 0;
  std::size_t i = 0;
  for (; i < digits.size(); ++i) {
    char c = digits[i];
    if (c == '.') {
      after_point = true;
    } else if (c == 'e' || c == 'E') {
      break;
    } else if (!seen_nonzero) {
      if (c != '0') {
        seen_nonzero = true;
        if (!after_point) int_digits = 1;
      } else if (after_point) {
        ++leading;
      }
    } else if (!after_point) {
      ++int_digits;
    }
  }
  // A zero stays zero whatever its exponent, so "0e999" must not reach the overflow decision.
  if (!seen_nonzero) return 0.0;
  // "123.4" has int_digits 3 and magnitude 2; "0.001" has leading 2 and magnitude -3.
  magnitude = int_digits > 0 ? int_digits - 1 : -(leading + 1);
  if (i < digits.size()) {
    long long exponent = 0;
    bool negative = false;
    std::size_t j = i + 1;
    if (j < digits.size() && (digits[j] == '+' || digits[j] == '-')) negative = digits[j++] == '-';
    // The cap keeps a very long exponent from overflowing the long long while leaving its size
    // decisive for the sign of magnitude.
    for (; j < digits.size(); ++j)
      exponent = std::min<long long>(exponent * 10 + (digits[j] - '0'), 1LL << 40);
    magnitude += negative ? -exponent : exponent;
  }
  // Only the sign matters here, as the value is already known not to fit: "1e400" gives magnitude
  // 400 and infinity, "0.001e-400" gives -403 and zero.
  return magnitude > 0 ? HUGE_VAL : 0.0;
}

// Digits of a power-of-two base as the nearest double, rounding half to even.
std::optional<double> binary_digits_to_double(const std::vector<int>& digits, int bits_per_digit) {
  // Holds the value's bits from the highest down. Leading zeros are skipped so that the first
  // stored bit is always 1 and the length is the true bit width: hex 1F gives 0001 1111, stored as
  // five ones.
  std::vector<bool> bits;
  for (int d : digits)
    for (int b = bits_per_digit - 1; b >= 0; --b) {
      bool bit = (d >> b) & 1;
      if (bits.empty() && !bit) continue;
      bits.push_back(bit);
    }
  if (bits.empty()) return 0.0;
  const std::size_t n = bits.size();
  // A number of more than 1025 bits is at least 2^1025, past the largest double. One of exactly
  // 1025 bits goes on and is caught by the isinf test at the end.
  if (n > 1024 + 1) return std::nullopt;
  std::uint64_t mantissa = 0;
  // A double has 53 significant bits. The first 53 go into mantissa and exponent records how many
  // were left off.
  const std::size_t keep = std::min<std::size_t>(n, 53);
  for (std::size_t i = 0; i < keep; ++i) mantissa = (mantissa << 1) | (bits[i] ? 1 : 0);
  int exponent = static_cast<int>(n - keep);
  if (n > 53) {
    // The first dropped bit is worth half a unit of the last kept place, and sticky tells whether
    // anything lies below it. Exactly half rounds to the even mantissa: 2^53+1 has 54 bits,
    // mantissa 2^52, round bit 1 and sticky false, so it stays at 2^53.
    bool round_bit = bits[53];
    bool sticky = false;
    for (std::size_t i = 54; i < n; ++i) sticky = sticky || bits[i];
    if (round_bit && (sticky || (mantissa & 1))) {
      ++mantissa;
      // Rounding up 53 ones carries into a 54th bit; halving the mantissa and raising the exponent
      // keeps the same value in 53 bits.
      if (mantissa == (std::uint64_t{1} << 53)) {
        mantissa >>= 1;
        ++exponent;
      }
    }
  }
  double value = std::ldexp(static_cast<double>(mantissa), exponent);
  // Reached by 1025-bit numbers and by 1024-bit ones that round up to 2^1024.
  if (std::isinf(value)) return std::nullopt;
  return value;
}

// Splits the text into tokens in one pass over i_. It holds only a view, so the text must outlive
// it; the tokens own their strings and do not depend on the text afterwards. run() moves the
// result out, so one object serves for one run.
class Tokenizer {
 public:
  explicit Tokenizer(std::u32string_view text) : s_(text) {}

  std::vector<Token> run() {
    // line_start asks for the indentation check at the next character, while line_has_tokens tells
    // whether the current logical line has produced anything. Blank lines and lines with only a
    // comment leave the latter false and so yield no Newline token.
    bool line_start = true;
    bool line_has_tokens = false;
    for (;;) {
      // Inside brackets a line may be indented freely, so the check is limited to the outermost
      // level. The first line is checked too: "  1" fails, while "  # note" passes.
      if (line_start && brackets_.empty()) {
        // Indentation counts only on a line that holds tokens; a form feed resets it.
        std::size_t col = 0, j = i_;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t' || s_[j] == '\f')) {
          col = s_[j] == '\f' ? 0 : col + 1;
          ++j;
        }
        // Fails at the first character after the indentation, not at the start of the line.
        if (j < s_.size() && s_[j] != '#' && !is_newline(s_[j]) && col > 0) fail("unexpected indent", j);
        i_ = j;
        line_start = false;
      }
      const char32_t c = peek();
      if (c == END_OF_TEXT) break;
      if (c == ' ' || c == '\t' || c == '\f') {
        ++i_;
        continue;
      }
      if (c == '#') {
        while (peek() != END_OF_TEXT && !is_newline(peek())) ++i_;
        continue;
      }
      // A newline in brackets is plain spacing. Elsewhere it ends the logical line and re-arms the
      // indentation check.
      if (is_newline(c)) {
        const std::size_t at = i_;
        skip_newline();
        if (!brackets_.empty()) continue;
        if (line_has_tokens) push_simple(Tok::Newline, "", at);
        line_has_tokens = false;
        line_start = true;
        continue;
      }
      // A backslash joins lines only when the newline follows it at once. line_start stays false,
      // so the continued line may be indented.
      if (c == '\\') {
        if (is_newline(peek(1))) {
          ++i_;
          skip_newline();
          continue;
        }
        fail("unexpected character after line continuation", i_);
      }
      // Only one logical line may hold tokens. Anything other than spacing, comments and line
      // joins after its Newline is refused here, before the parser sees it.
      if (!line_has_tokens && !tokens_.empty() && tokens_.back().type == Tok::Newline)
        fail("text after the end of the expression", i_);
      line_has_tokens = true;
      if (is_name_start(c)) {
        // Names are tried first because string prefixes look like names; scan_name() hands over to
        // scan_string() when a quote follows a known prefix.
        scan_name();
      } else if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
        scan_number();
      } else if (c == '\'' || c == '"') {
        scan_string(false, false, false, i_);
      } else {
        scan_operator();
      }
    }
    // The innermost open bracket is reported, as it is the last one pushed.
    if (!brackets_.empty()) fail("unclosed bracket", bracket_offsets_.back());
    // Text without a final newline still gets a Newline token, so the parser sees the same shape
    // in both cases. Empty text yields End alone.
    if (line_has_tokens) push_simple(Tok::Newline, "", i_);
    push_simple(Tok::End, "", i_);
    return std::move(tokens_);
  }

 private:
  // Being [[noreturn]], it may end a function that has to return a value, as in named_escape().
  [[noreturn]] void fail(const std::string& why, std::size_t at) { throw ExpressionSyntaxError(why, at); }

  char32_t peek(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : END_OF_TEXT; }
  static bool is_newline(char32_t c) { return c == '\n' || c == '\r'; }
  // Counts "\r\n" as one line break; a lone "\r" or "\n" also counts as one.
  void skip_newline() {
    if (peek() == '\r' && peek(1) == '\n') ++i_;
    ++i_;
  }

  void push_simple(Tok type, std::string text, std::size_t at) {
    Token t;
    t.type = type;
    t.text = std::move(text);
    t.offset = at;
    tokens_.push_back(std::move(t));
  }

  void scan_name() {
    const std::size_t start = i_;
    std::string raw;
    while (peek() != END_OF_TEXT && is_name_continue(peek())) append_code_point(raw, s_[i_++]);
    // The quote must touch the word: f"x" is a formatted string, whereas f "x" is a name followed
    // by a string. Prefix letters may be in either case, and an unlisted word such as "bu" is kept
    // as a name, after which the quote starts a plain string.
    if (peek() == '\'' || peek() == '"') {
      std::string lower = raw;
      for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (lower == "r" || lower == "u" || lower == "b" || lower == "f" || lower == "br" || lower == "rb" ||
          lower == "fr" || lower == "rf") {
        const bool raw_string = lower.find('r') != std::string::npos;
        scan_string(raw_string, lower.find('b') != std::string::npos, lower.find('f') != std::string::npos,
                    start);
        return;
      }
    }
    // Reserved words are compared in the spelling as typed, before normalization, so a word that
    // only turns into one through NFKC is still a Name.
    if (is_reserved(raw)) {
      push_simple(Tok::Keyword, raw, start);
    } else {
      push_simple(Tok::Name, nfkc_normalize(raw), start);
    }
  }

  // Digits of one base with single underscores between them (and, after a
  // base prefix, before the first). Returns the digits without underscores.
  std::string digit_part(int base, bool underscore_first) {
    std::string out;
    for (;;) {
      // Each underscore must be followed by a digit of the base, so "1__0" and "1_" both fail here
      // while "1_000" returns "1000". Clearing underscore_first does no harm to later underscores,
      // since by then out holds a digit.
      if (peek() == '_' && (!out.empty() || underscore_first)) {
        const std::size_t at = i_;
        ++i_;
        if (digit_value(peek()) >= base) fail("invalid number literal", at);
        underscore_first = false;
        continue;
      }
      if (peek() == END_OF_TEXT || digit_value(peek()) >= base) break;
      out += static_cast<char>(s_[i_++]);
    }
    return out;
  }

  // Handles prefixed integers, decimal integers, and decimals with a fraction or exponent. A sign
  // is not part of the literal; the parser reads it as a unary operator.
  void scan_number() {
    const std::size_t start = i_;
    Token t;
    t.type = Tok::Number;
    t.offset = start;
    const char32_t second = peek(1);
    if (peek() == '0' && (second == 'x' || second == 'X' || second == 'o' || second == 'O' || second == 'b' ||
                          second == 'B')) {
      const int base = (second == 'x' || second == 'X') ? 16 : (second == 'o' || second == 'O') ? 8 : 2;
      i_ += 2;
      const std::string digits = digit_part(base, true);
      if (digits.empty()) fail("invalid number literal", start);
      // digit_part() stops at the first character outside the base. Without this test "0b102"
      // would split into the numbers 2 and 2 instead of failing as one literal.
      if (is_digit(peek())) fail("invalid digit in number literal", i_);
      std::vector<int> values;
      for (char d : digits) values.push_back(digit_value(static_cast<char32_t>(d)));
      // The bits per digit follow from the base: 4 for 16, 3 for 8, 1 for 2. For "0x1F" the values
      // are 1 and 15, which give 31.
      const std::optional<double> value = binary_digits_to_double(values, base == 16 ? 4 : base == 8 ? 3 : 1);
      t.number = value.value_or(0.0);
      t.out_of_range = !value;
    } else {
      std::string text = digit_part(10, false);
      // Kept apart from text, which goes on to collect the point and exponent.
      const std::string integer = text;
      bool fraction = false;
      // Digits may be missing on one side of the point: "1." and ".5" both pass, since run() sends
      // a point here only when a digit follows it.
      if (peek() == '.') {
        ++i_;
        text += '.';
        if (peek() == '_') fail("invalid number literal", i_);
        text += digit_part(10, false);
        fraction = true;
      }
      if (peek() == 'e' || peek() == 'E') {
        // k is the distance to where the exponent's digits must begin. With no digit there the "e"
        // is left for the next token, so "1else" reads as 1 and then the keyword else.
        std::size_t k = 1;
        if (peek(1) == '+' || peek(1) == '-') k = 2;
        if (is_digit(peek(k))) {
          text += 'e';
          if (k == 2) text += static_cast<char>(peek(1));
          i_ += k;
          text += digit_part(10, false);
          fraction = true;
        }
      }
      if (peek() == 'j' || peek() == 'J') {
        ++i_;
        t.imaginary = true;
      }
      if (!fraction && !t.imaginary) {
        // Refuses "007" but allows "00". Fractions and imaginary numbers skip the test, so "007.5"
        // and "007j" pass.
        if (integer.size() > 1 && integer[0] == '0' && integer.find_first_not_of('0') != std::string::npos)
          fail("leading zeros in a decimal integer", start);
        // The digits go straight into a double, so integers above 2^53 are rounded to the nearest
        // one; from_chars fails only when the value is beyond the range.
        double value = 0.0;
        auto [ptr, ec] = std::from_chars(integer.data(), integer.data() + integer.size(), value);
        (void)ptr;
        t.number = ec == std::errc() ? value : 0.0;
        t.out_of_range = ec != std::errc();
      } else {
        t.number = decimal_to_double(text);
      }
    }
    // One suffix only: a based integer may take it here, a decimal one took it above.
    if (!t.imaginary && (peek() == 'j' || peek() == 'J')) {
      ++i_;
      t.imaginary = true;
    }
    tokens_.push_back(std::move(t));
  }

  // Wants exactly count digits. The errors point at the backslash, passed as at, rather than at
  // the offending digit. Eight digits, the largest count used, just fit the 32-bit result.
  std::uint32_t hex_escape(int count, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < count; ++k) {
      const int d = digit_value(peek());
      if (peek() == END_OF_TEXT || d >= 16) fail("malformed escape in a string", at);
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++i_;
    }
    return v;
  }

  // Reads from the opening quote to the closing one and stores the decoded value. A formatted
  // string is read like any other: braces mean nothing here. In a bytes literal, values from 0x80
  // up are stored as the UTF-8 form of that code point, so the escape \xff takes two bytes in
  // text.
  void scan_string(bool raw, bool bytes, bool formatted, std::size_t start) {
    const char32_t quote = peek();
    // An empty string '' is not mistaken for a triple quote, because the third character must
    // match as well; the loop then meets the second quote and ends at once.
    const bool triple = peek(1) == quote && peek(2) == quote;
    i_ += triple ? 3 : 1;
    std::string value;
    for (;;) {
      const char32_t c = peek();
      if (c == END_OF_TEXT) fail("unterminated string", start);
      // Inside a triple-quoted string one or two quotes are ordinary text; it takes three in a row
      // to close it.
      if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
        i_ += triple ? 3 : 1;
        break;
      }
      if (is_newline(c)) {
        if (!triple) fail("unterminated string", start);
        // Any line break in the source is stored as a single "\n", so the value does not depend on
        // the file's line endings.
        skip_newline();
        value += '\n';
        continue;
      }
      if (bytes && c >= 0x80) fail("bytes can only hold ASCII characters", i_);
      // In a raw string a backslash is an ordinary character: it does not
      // keep a following quote from ending the string.
      if (c != '\\' || raw) {
        append_code_point(value, c);
        ++i_;
        continue;
      }
      // Remembers the backslash so that a malformed escape can be reported at its start, even
      // after several digits have been read.
      const std::size_t at = i_;
      ++i_;
      const char32_t e = peek();
      if (e == END_OF_TEXT) fail("unterminated string", start);
      // An escaped newline adds nothing to the value, which is how a single-quoted string can span
      // lines.
      if (is_newline(e)) {
        skip_newline();
        continue;
      }
      // From here i_ stands behind the escape letter, where hex_escape() and named_escape() expect
      // it.
      ++i_;
      switch (e) {
        case '\\':
          value += '\\';
          break;
        case '\'':
          value += '\'';
          break;
        case '"':
          value += '"';
          break;
        case 'a':
          value += '\a';
          break;
        case 'b':
          value += '\b';
          break;
        case 'f':
          value += '\f';
          break;
        case 'n':
          value += '\n';
          break;
        case 'r':
          value += '\r';
          break;
        case 't':
          value += '\t';
          break;
        case 'v':
          value += '\v';
          break;
        case 'x':
          append_code_point(value, hex_escape(2, at));
          break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
          // Takes up to three octal digits, the first already read: \101 goes 1, 8, 65 and gives
          // "A". Three digits reach 511, so bytes keep the low eight bits while text takes the
          // code point as it is.
          std::uint32_t v = e - '0';
          for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) v = v * 8 + (s_[i_++] - '0');
          append_code_point(value, bytes ? (v & 0xFF) : v);
          break;
        }
        case 'u':
        case 'U':
        case 'N':
          // These three escapes have no meaning in bytes; the backslash and letter are kept as
          // written, and what follows is read as ordinary characters.
          if (bytes) {
            value += '\\';
            append_code_point(value, e);
          } else if (e == 'u') {
            append_code_point(value, hex_escape(4, at));
          } else if (e == 'U') {
            const std::uint32_t v = hex_escape(8, at);
            // Eight hex digits can exceed the last code point, which append_code_point() could not
            // encode.
            if (v > 0x10FFFF) fail("malformed escape in a string", at);
            append_code_point(value, v);
          } else {
            append_code_point(value, named_escape(at));
          }
          break;
        default:
          // i_ has already moved past the character, hence the minus one for its position. Unknown
          // escapes are otherwise kept with their backslash, so "\d" stays two characters.
          if (bytes && e >= 0x80) fail("bytes can only hold ASCII characters", i_ - 1);
          value += '\\';
          append_code_point(value, e);
      }
    }
    Token t;
    t.type = Tok::String;
    t.text = std::move(value);
    t.offset = start;
    t.bytes = bytes;
    t.formatted = formatted;
    tokens_.push_back(std::move(t));
  }

  char32_t named_escape(std::size_t at) {
    if (peek() != '{') fail("malformed escape in a string", at);
    ++i_;
    std::string name;
    while (peek() != '}') {
      const char32_t c = peek();
      // Bounds the scan when the closing brace is missing. The name ends up in a C string, so a
      // NUL would cut it short, and the limit to ASCII makes the cast to char exact.
      if (c == END_OF_TEXT || c == 0 || is_newline(c) || c >= 0x80 || name.size() > 200)
        fail("malformed escape in a string", at);
      name += static_cast<char>(c);
      ++i_;
    }
    ++i_;
    if (name.empty()) fail("malformed escape in a string", at);
    // Looks among the standard character names first and then among the aliases; either a failure
    // status or a negative result moves on to the next choice.
    for (UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
      UErrorCode status = U_ZERO_ERROR;
      const UChar32 c = u_charFromName(choice, name.c_str(), &status);
      if (U_SUCCESS(status) && c >= 0) return static_cast<char32_t>(c);
    }
    fail("unknown character name in a string", at);
  }

  // Tries the longer operators before the single characters, so "**" is not read as two "*". "->"
  // and ";" become tokens too, but no parser rule accepts them and they end in a syntax error
  // there.
  void scan_operator() {
    static constexpr std::array<std::u32string_view, 11> LONG = {U"...", U"**", U"//", U"<<", U">>", U"<=",
                                                                 U">=",  U"==", U"!=", U":=", U"->"};
    const std::size_t start = i_;
    for (std::u32string_view op : LONG) {
      if (s_.substr(i_, op.size()) == op) {
        i_ += op.size();
        std::string text;
        for (char32_t ch : op) text += static_cast<char>(ch);
        push_simple(Tok::Op, text, start);
        return;
      }
    }
    const char32_t c = peek();
    static constexpr std::u32string_view SINGLE = U"+-*/%@&|^~<>()[]{},:.;=";
    // "!" is valid only as part of "!=", so alone it ends up here, as does a NUL, because the view
    // leaves out the literal's terminator.
    if (SINGLE.find(c) == std::u32string_view::npos) fail("invalid character", start);
    ++i_;
    if (c == '(' || c == '[' || c == '{') {
      // The two stacks are pushed and popped together: one gives the bracket to match, the other
      // the position to report.
      brackets_.push_back(c);
      bracket_offsets_.push_back(start);
    } else if (c == ')' || c == ']' || c == '}') {
      const char32_t open = c == ')' ? '(' : c == ']' ? '[' : '{';
      if (brackets_.empty() || brackets_.back() != open) fail("unmatched bracket", start);
      brackets_.pop_back();
      bracket_offsets_.pop_back();
    }
    push_simple(Tok::Op, std::string(1, static_cast<char>(c)), start);
  }

  std::u32string_view s_;
  std::size_t i_ = 0;
  std::vector<char32_t> brackets_;
  std::vector<std::size_t> bracket_offsets_;
  std::vector<Token> tokens_;
};

// ---------------------------------------------------------------- Parser

class Parser {
 public:
  Parser(std::vector<Token> tokens, ExpressionTree& tree) : t_(std::move(tokens)), tree_(tree) {}

  const ExpressionNode* parse() {
    // Calls expressions() rather than named_expression(), so a bare "x := 1" is refused at the top
    // level and needs parentheses.
    const ExpressionNode* root = expressions();
    while (at(Tok::Newline)) ++p_;
    if (!at(Tok::End)) fail("unexpected text after the expression");
    return root;
  }

 private:
  // Counts one level of nesting for as long as it lives.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      if (++p_.depth_ > MAX_EXPRESSION_NESTING) p_.fail("expression is nested too deeply");
    }
    ~Nest() { --p_.depth_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  [[noreturn]] void fail(const std::string& why) { throw ExpressionSyntaxError(why, cur().offset); }

  const Token& cur() const { return t_[p_]; }
  // Looking past the end yields the last token, which is End, so callers need no bounds check.
  const Token& ahead(std::size_t k) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool at(Tok type) const { return cur().type == type; }
  bool at_op(std::string_view op) const { return cur().type == Tok::Op && cur().text == op; }
  bool at_kw(std::string_view kw) const { return cur().type == Tok::Keyword && cur().text == kw; }
  bool accept_op(std::string_view op) {
    if (!at_op(op)) return false;
    ++p_;
    return true;
  }
  bool accept_kw(std::string_view kw) {
    if (!at_kw(kw)) return false;
    ++p_;
    return true;
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) fail("expected \"" + std::string(op) + "\"");
  }

  // Hands out the address of an element inside tree_.nodes, and parents store such addresses as
  // children. The container must therefore keep its elements in place while it grows and when the
  // tree is returned.
  ExpressionNode* make(NodeKind kind, std::size_t offset) {
    ExpressionNode& n = tree_.nodes.emplace_back();
    n.kind = kind;
    n.offset = offset;
    return &n;
  }
  // The children in the braces are built before this call, whereas other callers make the parent
  // first and append later. The order of tree_.nodes thus says nothing about which node is the
  // parent.
  ExpressionNode* make(NodeKind kind, std::size_t offset, std::initializer_list<const ExpressionNode*> kids) {
    ExpressionNode* n = make(kind, offset);
    n->children.assign(kids);
    return n;
  }

  // expressions: expression ("," expression)* [","]; a comma makes a tuple.
  const ExpressionNode* expressions() {
    const std::size_t start = cur().offset;
    const ExpressionNode* first = expression();
    if (!at_op(",")) return first;
    ExpressionNode* tuple = make(NodeKind::Tuple, start, {first});
    while (accept_op(",")) {
      // Allows a trailing comma: after "1," no expression starts, so the result is a Tuple with
      // one child.
      if (!starts_expression()) break;
      tuple->children.push_back(expression());
    }
    return tuple;
  }

  // Must agree with what expression() can begin with: a token missing here would make the tuple
  // stop at its comma, leaving the rest as unexpected text.
  bool starts_expression() const {
    const Token& k = cur();
    switch (k.type) {
      case Tok::Name:
      case Tok::Number:
      case Tok::String:
        return true;
      case Tok::Keyword:
        return k.text == "True" || k.text == "False" || k.text == "None" || k.text == "not" ||
               k.text == "lambda" || k.text == "await";
      case Tok::Op:
        return k.text == "(" || k.text == "[" || k.text == "{" || k.text == "-" || k.text == "+" ||
               k.text == "~" || k.text == "...";
      default:
        return false;
    }
  }

  const ExpressionNode* expression() {
    const std::size_t start = cur().offset;
    if (at_kw("lambda")) return lambda();
    const ExpressionNode* body = disjunction();
    if (!accept_kw("if")) return body;
    // The else branch recurses into expression(), so "a if c else b if d else e" nests to the
    // right, one level for each "if".
    Nest nest(*this);
    const ExpressionNode* test = disjunction();
    if (!accept_kw("else")) fail("expected \"else\"");
    const ExpressionNode* orelse = expression();
    // The test comes first in the children, unlike in the source: "a if c else b" stores c, a, b.
    return make(NodeKind::IfExp, start, {test, body, orelse});
  }

  // NAME ":=" expression, or an expression.
  const ExpressionNode* named_expression() {
    // Two tokens of lookahead decide the case before anything is consumed. The value is read by
    // expression(), so ":=" cannot be chained without parentheses.
    if (at(Tok::Name) && ahead(1).type == Tok::Op && ahead(1).text == ":=") {
      const std::size_t start = cur().offset;
      ExpressionNode* target = make(NodeKind::Name, start);
      target->text = cur().text;
      p_ += 2;
      return make(NodeKind::NamedExpr, start, {target, expression()});
    }
    const ExpressionNode* e = expression();
    if (at_op(":=")) fail("cannot assign to an expression");
    return e;
  }

  // "*" bitwise_or, or a named expression.
  const ExpressionNode* star_named_expression() {
    if (at_op("*")) {
      const std::size_t start = cur().offset;
      ++p_;
      return make(NodeKind::Starred, start, {bitwise_or()});
    }
    return named_expression();
  }

  // Parameter names are checked but not stored. The children are the default values in order and
  // then the body, so "lambda x, y=1: x" has the children 1 and x, and the last child is always
  // the body.
  const ExpressionNode* lambda() {
    Nest nest(*this);
    const std::size_t start = cur().offset;
    ++p_;
    ExpressionNode* node = make(NodeKind::Lambda, start);
    // Parameters: name ["=" default], "*" [name], "**" name, "/"; loosely checked.
    bool first = true;
    while (!at_op(":")) {
      if (!first) expect_op(",");
      // Reached after a comma, so the parameter list may end in one.
      if (at_op(":")) break;
      first = false;
      if (accept_op("**")) {
        if (!at(Tok::Name)) fail("expected a parameter name");
        ++p_;
      } else if (accept_op("*")) {
        if (at(Tok::Name)) ++p_;
      } else if (accept_op("/")) {
      } else {
        if (!at(Tok::Name)) fail("expected a parameter name");
        ++p_;
        if (accept_op("=")) node->children.push_back(expression());
      }
    }
    expect_op(":");
    node->children.push_back(expression());
    return node;
  }

  // A run of "or" becomes one flat node: "a or b or c" has three children. conjunction() makes the
  // same kind of node for "and", and neither sets op.
  const ExpressionNode* disjunction() {
    const std::size_t start = cur().offset;
    const ExpressionNode* first = conjunction();
    if (!at_kw("or")) return first;
    ExpressionNode* node = make(NodeKind::BoolOp, start, {first});
    while (accept_kw("or")) node->children.push_back(conjunction());
    return node;
  }

  const ExpressionNode* conjunction() {
    const std::size_t start = cur().offset;
    const ExpressionNode* first = inversion();
    if (!at_kw("and")) return first;
    ExpressionNode* node = make(NodeKind::BoolOp, start, {first});
    while (accept_kw("and")) node->children.push_back(inversion());
    return node;
  }

  // "not" binds looser than comparisons, so "not a == b" negates the whole comparison.
  const ExpressionNode* inversion() {
    if (at_kw("not")) {
      Nest nest(*this);
      const std::size_t start = cur().offset;
      ++p_;
      ExpressionNode* node = make(NodeKind::UnaryOp, start, {inversion()});
      node->op = Operator::Not;
      return node;
    }
    return comparison();
  }

  bool accept_comparison_operator() {
    for (std::string_view op : {"==", "!=", "<", "<=", ">", ">="})
      if (accept_op(op)) return true;
    if (accept_kw("in")) return true;
    // Both words must be there before either is consumed. A lone "not" after an operand is left in
    // place and ends the comparison.
    if (at_kw("not") && ahead(1).type == Tok::Keyword && ahead(1).text == "in") {
      p_ += 2;
      return true;
    }
    if (accept_kw("is")) {
      accept_kw("not");
      return true;
    }
    return false;
  }

  // "a < b < c" gives one Compare node with three children, not two nested ones. Which operators
  // stood between them is not recorded.
  const ExpressionNode* comparison() {
    const std::size_t start = cur().offset;
    const ExpressionNode* first = bitwise_or();
    if (!accept_comparison_operator()) return first;
    ExpressionNode* node = make(NodeKind::Compare, start, {first, bitwise_or()});
    while (accept_comparison_operator()) node->children.push_back(bitwise_or());
    return node;
  }

  // The two-operand levels from "|" (1) to the products (6), left to right,
  // by precedence climbing: one frame per operand instead of one per level.
  static int binary_level(const Token& k, Operator& op) {
    if (k.type != Tok::Op) return 0;
    static constexpr std::array<std::tuple<std::string_view, Operator, int>, 12> TABLE = {{
        {"|", Operator::BitOr, 1},
        {"^", Operator::BitXor, 2},
        {"&", Operator::BitAnd, 3},
        {"<<", Operator::LShift, 4},
        {">>", Operator::RShift, 4},
        {"+", Operator::Add, 5},
        {"-", Operator::Sub, 5},
        {"*", Operator::Mult, 6},
        {"/", Operator::Div, 6},
        {"//", Operator::FloorDiv, 6},
        {"%", Operator::Mod, 6},
        {"@", Operator::MatMult, 6},
    }};
    for (const auto& [text, o, level] : TABLE)
      if (k.text == text) {
        op = o;
        return level;
      }
    return 0;
  }

  // The right operand is read with level + 1, so an equal operator ends it and the loop takes
  // over: "1 - 2 - 3" becomes (1 - 2) - 3. In "1 + 2 * 3" the right side is read with minimum 6,
  // which accepts "*", giving 1 + (2 * 3). The minimum rises at each call and no level exceeds 6,
  // so this recursion needs no Nest.
  const ExpressionNode* binary(int min_level) {
    const std::size_t start = cur().offset;
    const ExpressionNode* left = factor();
    for (;;) {
      Operator op = Operator::Add;
      const int level = binary_level(cur(), op);
      if (level == 0 || level < min_level) return left;
      ++p_;
      ExpressionNode* node = make(NodeKind::BinOp, start, {left, binary(level + 1)});
      node->op = op;
      left = node;
    }
  }

  const ExpressionNode* bitwise_or() { return binary(1); }

  // A sign applies to the whole power: "-2 ** 2" is the negation of 2 ** 2, because factor() leads
  // to power() only after the sign is taken.
  const ExpressionNode* factor() {
    Operator op;
    if (at_op("+")) {
      op = Operator::UAdd;
    } else if (at_op("-")) {
      op = Operator::USub;
    } else if (at_op("~")) {
      op = Operator::Invert;
    } else {
      return power();
    }
    Nest nest(*this);
    const std::size_t start = cur().offset;
    ++p_;
    ExpressionNode* node = make(NodeKind::UnaryOp, start, {factor()});
    node->op = op;
    return node;
  }

  const ExpressionNode* power() {
    const std::size_t start = cur().offset;
    const ExpressionNode* base = await_primary();
    if (!accept_op("**")) return base;
    Nest nest(*this);
    // The exponent goes back to factor(), which allows "2 ** -1" and groups "2 ** 3 ** 2" as 2 **
    // (3 ** 2).
    ExpressionNode* node = make(NodeKind::BinOp, start, {base, factor()});
    node->op = Operator::Pow;
    return node;
  }

  const ExpressionNode* await_primary() {
    if (at_kw("await")) {
      Nest nest(*this);
      const std::size_t start = cur().offset;
      ++p_;
      return make(NodeKind::Await, start, {primary()});
    }
    return primary();
  }

  // Trailers are applied in a loop, each wrapping the node so far: "a.b(c)" is a Call whose callee
  // is an Attribute holding a. All these nodes carry the offset of the first atom. The attribute's
  // name is checked but not stored.
  const ExpressionNode* primary() {
    const std::size_t start = cur().offset;
    const ExpressionNode* node = atom();
    for (;;) {
      if (accept_op(".")) {
        if (!at(Tok::Name)) fail("expected an attribute name");
        ++p_;
        node = make(NodeKind::Attribute, start, {node});
      } else if (at_op("(")) {
        node = call(node, start);
      } else if (at_op("[")) {
        node = subscript(node, start);
      } else {
        return node;
      }
    }
  }

  // The first child is the callee and positional arguments follow it. The values of "name=" and
  // "**" arguments go to keywords, without their names.
  const ExpressionNode* call(const ExpressionNode* callee, std::size_t start) {
    Nest nest(*this);
    ++p_;  // "("
    ExpressionNode* node = make(NodeKind::Call, start, {callee});
    bool seen_keyword = false, seen_double_star = false;
    while (!at_op(")")) {
      if (at_op("*")) {
        const std::size_t at = cur().offset;
        ++p_;
        node->children.push_back(make(NodeKind::Starred, at, {expression()}));
      } else if (accept_op("**")) {
        node->keywords.push_back(expression());
        seen_double_star = true;
      } else if (at(Tok::Name) && ahead(1).type == Tok::Op && ahead(1).text == "=") {
        p_ += 2;
        node->keywords.push_back(expression());
        seen_keyword = true;
      } else {
        // Starred arguments are handled above without this check, so "f(a=1, *b)" is accepted.
        if (seen_keyword || seen_double_star) fail("positional argument follows keyword argument");
        const std::size_t at = cur().offset;
        const ExpressionNode* arg = named_expression();
        if (at_kw("for") || at_kw("async")) {
          // A bare comprehension must be the only argument.
          if (node->children.size() != 1 || !node->keywords.empty())
            fail("comprehension must be parenthesized");
          arg = comprehension(NodeKind::GeneratorExp, at, {arg});
          // Lets "f(x for x in y,)" pass, while a comma followed by another argument is refused.
          const bool trailing_comma = at_op(",") && ahead(1).type == Tok::Op && ahead(1).text == ")";
          if (!at_op(")") && !trailing_comma) fail("comprehension must be parenthesized");
        }
        node->children.push_back(arg);
      }
      if (!accept_op(",")) break;
    }
    expect_op(")");
    return node;
  }

  // Index and slice parts are appended flat after the value: "a[1:2]" and "a[1, 2]" both hold a,
  // 1, 2, and "a[:]" holds only a.
  const ExpressionNode* subscript(const ExpressionNode* value, std::size_t start) {
    Nest nest(*this);
    ++p_;  // "["
    ExpressionNode* node = make(NodeKind::Subscript, start, {value});
    if (at_op("]")) fail("empty subscript");
    do {
      // Ends the loop after a trailing comma. A continue further down jumps to the loop's
      // condition, so the comma is still tested.
      if (at_op("]")) break;
      if (at_op("*")) {
        node->children.push_back(star_named_expression());
        continue;
      }
      // slice: [lower] ":" [upper] [":" [step]], or a named expression
      if (!at_op(":")) {
        node->children.push_back(named_expression());
        if (!at_op(":")) continue;
      }
      accept_op(":");
      // Each slice part is optional. For "a[::2]" the first colon is taken above, the second keeps
      // this line from reading an upper bound, and the next line reads 2 as the step.
      if (!at_op(":") && !at_op(",") && !at_op("]")) node->children.push_back(expression());
      if (accept_op(":") && !at_op(",") && !at_op("]")) node->children.push_back(expression());
    } while (accept_op(","));
    expect_op("]");
    return node;
  }

  // for_if_clauses after the element(s) of a comprehension.
  const ExpressionNode* comprehension(NodeKind kind, std::size_t start,
                                      std::initializer_list<const ExpressionNode*> elements) {
    // Children are flat: the elements, then for each clause its targets, the iterable and the
    // conditions. "[x for x in y if z]" stores x, x, y, z, with no marks between the groups.
    ExpressionNode* node = make(kind, start, elements);
    while (at_kw("for") || at_kw("async")) {
      if (accept_kw("async") && !at_kw("for")) fail("expected \"for\"");
      ++p_;  // "for"
      do {
        // Permits a comma before "in", as in "for a, in b".
        if (at_kw("in")) break;
        if (accept_op("*")) {
        }
        // Targets are read below the comparison level; otherwise "x in y" would be taken as one
        // membership test and the "in" would be gone.
        node->children.push_back(bitwise_or());
      } while (accept_op(","));
      if (!accept_kw("in")) fail("expected \"in\"");
      // Read as a disjunction so that a following "if" starts a condition instead of a conditional
      // expression.
      node->children.push_back(disjunction());
      while (accept_kw("if")) node->children.push_back(disjunction());
    }
    return node;
  }

  const ExpressionNode* atom() {
    const Token& k = cur();
    const std::size_t start = k.offset;
    switch (k.type) {
      case Tok::Name: {
        ExpressionNode* node = make(NodeKind::Name, start);
        node->text = k.text;
        ++p_;
        return node;
      }
      case Tok::Number: {
        // The kind separates the two cases: an imaginary literal becomes a Constant, every other
        // one a Number. The constant field below is filled in for both, so it means something only
        // when the kind is Constant.
        ExpressionNode* node = make(k.imaginary ? NodeKind::Constant : NodeKind::Number, start);
        node->constant = ConstantKind::Imaginary;
        node->number = k.number;
        node->out_of_range = k.out_of_range;
        ++p_;
        return node;
      }
      case Tok::String:
        return strings();
      case Tok::Keyword:
        if (k.text == "True" || k.text == "False") {
          // Truth values become plain numbers, 1.0 and 0.0, and cannot be told from the literals 1
          // and 0 afterwards.
          ExpressionNode* node = make(NodeKind::Number, start);
          node->number = k.text == "True" ? 1.0 : 0.0;
          ++p_;
          return node;
        }
        if (k.text == "None") {
          ExpressionNode* node = make(NodeKind::Constant, start);
          node->constant = ConstantKind::None;
          ++p_;
          return node;
        }
        // fail() does not return, so control cannot fall through into the next case.
        fail("reserved word \"" + k.text + "\" where a value is expected");
      case Tok::Op:
        if (k.text == "...") {
          ExpressionNode* node = make(NodeKind::Constant, start);
          node->constant = ConstantKind::Ellipsis;
          ++p_;
          return node;
        }
        if (k.text == "(") return parenthesized();
        if (k.text == "[") return bracketed();
        if (k.text == "{") return braced();
        fail("unexpected \"" + k.text + "\"");
      case Tok::Newline:
        fail("unexpected end of line");
      case Tok::End:
        fail("unexpected end of the expression");
    }
    fail("unexpected token");
  }

  // Adjacent literals join into one value: "a" "b" gives "ab". One formatted part turns the whole
  // run into a JoinedStr without text or children, so what its braces contain is neither parsed
  // nor checked.
  const ExpressionNode* strings() {
    const std::size_t start = cur().offset;
    bool any_bytes = false, any_text = false, any_formatted = false;
    std::string value;
    while (at(Tok::String)) {
      (cur().bytes ? any_bytes : any_text) = true;
      any_formatted = any_formatted || cur().formatted;
      value += cur().text;
      ++p_;
    }
    if (any_bytes && any_text) throw ExpressionSyntaxError("cannot join bytes and text strings", start);
    if (any_formatted) return make(NodeKind::JoinedStr, start);
    ExpressionNode* node = make(NodeKind::Constant, start);
    node->constant = any_bytes ? ConstantKind::Bytes : ConstantKind::Str;
    node->text = std::move(value);
    return node;
  }

  // Items up to the closing bracket: star_named_expression ("," ...)* [","].
  void items(ExpressionNode* node, std::string_view close) {
    while (accept_op(",")) {
      if (at_op(close)) break;
      node->children.push_back(star_named_expression());
    }
    expect_op(close);
  }

  const ExpressionNode* parenthesized() {
    Nest nest(*this);
    const std::size_t start = cur().offset;
    ++p_;
    // Parentheses mean a tuple only when empty or when a comma follows: "()" and "(x,)" are
    // tuples, "(x)" is x itself.
    if (accept_op(")")) return make(NodeKind::Tuple, start);
    // The only place where "yield" is accepted; elsewhere atom() refuses it as a reserved word.
    if (at_kw("yield")) {
      const ExpressionNode* y = yield_expression();
      expect_op(")");
      return y;
    }
    const ExpressionNode* first = star_named_expression();
    if (at_kw("for") || at_kw("async")) {
      if (first->kind == NodeKind::Starred) fail("starred expression in a comprehension");
      const ExpressionNode* gen = comprehension(NodeKind::GeneratorExp, start, {first});
      expect_op(")");
      return gen;
    }
    if (at_op(",")) {
      ExpressionNode* tuple = make(NodeKind::Tuple, start, {first});
      items(tuple, ")");
      return tuple;
    }
    if (first->kind == NodeKind::Starred) fail("starred expression outside a display");
    expect_op(")");
    // Returns the inner node unchanged, so its offset is that of the content, not of the
    // parenthesis.
    return first;  // grouping only
  }

  // The caller consumes the closing parenthesis. Several values become children of the Yield
  // itself, not of a Tuple: "(yield a, b)" has two children and "(yield)" none.
  const ExpressionNode* yield_expression() {
    const std::size_t start = cur().offset;
    ++p_;  // "yield"
    if (accept_kw("from")) return make(NodeKind::YieldFrom, start, {expression()});
    ExpressionNode* node = make(NodeKind::Yield, start);
    if (at_op(")")) return node;
    const auto star_expression = [this]() -> const ExpressionNode* {
      if (at_op("*")) {
        const std::size_t at = cur().offset;
        ++p_;
        return make(NodeKind::Starred, at, {bitwise_or()});
      }
      return expression();
    };
    node->children.push_back(star_expression());
    while (accept_op(",")) {
      if (at_op(")")) break;
      node->children.push_back(star_expression());
    }
    return node;
  }

  const ExpressionNode* bracketed() {
    Nest nest(*this);
    const std::size_t start = cur().offset;
    ++p_;
    if (accept_op("]")) return make(NodeKind::List, start);
    const ExpressionNode* first = star_named_expression();
    if (at_kw("for") || at_kw("async")) {
      if (first->kind == NodeKind::Starred) fail("starred expression in a comprehension");
      const ExpressionNode* comp = comprehension(NodeKind::ListComp, start, {first});
      expect_op("]");
      return comp;
    }
    ExpressionNode* list = make(NodeKind::List, start, {first});
    items(list, "]");
    return list;
  }

  const ExpressionNode* braced() {
    Nest nest(*this);
    const std::size_t start = cur().offset;
    ++p_;
    if (accept_op("}")) return make(NodeKind::Dict, start);
    if (at_op("**")) return dict_items(make(NodeKind::Dict, start));
    // Noted before parsing because the node cannot tell afterwards: "{(x := 1): 2}" also yields a
    // NamedExpr as key but is allowed thanks to its parentheses.
    const bool walrus = at(Tok::Name) && ahead(1).type == Tok::Op && ahead(1).text == ":=";
    const ExpressionNode* first = star_named_expression();
    // The token after the first item decides: a colon makes it a dict, "for" or "async" a set
    // comprehension, anything else a set. "{}" was already taken as an empty dict.
    if (at_op(":")) {
      if (first->kind == NodeKind::Starred || walrus) fail("invalid dict key");
      ++p_;
      const ExpressionNode* value = expression();
      if (at_kw("for") || at_kw("async")) {
        const ExpressionNode* comp = comprehension(NodeKind::DictComp, start, {first, value});
        expect_op("}");
        return comp;
      }
      ExpressionNode* dict = make(NodeKind::Dict, start, {first, value});
      if (!accept_op(",")) {
        expect_op("}");
        return dict;
      }
      return dict_items(dict);
    }
    if (at_kw("for") || at_kw("async")) {
      if (first->kind == NodeKind::Starred) fail("starred expression in a comprehension");
      const ExpressionNode* comp = comprehension(NodeKind::SetComp, start, {first});
      expect_op("}");
      return comp;
    }
    ExpressionNode* set = make(NodeKind::Set, start, {first});
    items(set, "}");
    return set;
  }

  // Key-value pairs and "**" items up to "}", the opening already read.
  const ExpressionNode* dict_items(ExpressionNode* dict) {
    while (!at_op("}")) {
      if (accept_op("**")) {
        dict->children.push_back(bitwise_or());
      } else {
        dict->children.push_back(expression());
        expect_op(":");
        dict->children.push_back(expression());
      }
      if (!accept_op(",")) break;
    }
    expect_op("}");
    return dict;
  }

  std::vector<Token> t_;
  std::size_t p_ = 0;
  int depth_ = 0;
  ExpressionTree& tree_;
};

}  // namespace

ExpressionTree parse_expression(std::string_view utf8) {
  // A code point takes at most four bytes in UTF-8, so text over this size is surely too long and
  // is refused before any memory is reserved. The exact count is checked after decoding.
  if (utf8.size() > 4 * MAX_EXPRESSION_LENGTH)
    throw ExpressionSyntaxError(
        "expression is longer than " + std::to_string(MAX_EXPRESSION_LENGTH) + " characters", 0);
  std::u32string text;
  text.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    UChar32 c = 0;
    const std::size_t at = i;
    // U8_NEXT moves i past one sequence and sets c negative if it is malformed. The position then
    // reported is the number of code points decoded so far, in the same unit as token offsets.
    U8_NEXT(utf8.data(), i, utf8.size(), c);
    // A NUL is refused by the tokenizer where it stands outside a string or a comment.
    if (c < 0) throw ExpressionSyntaxError("text is not valid UTF-8", text.size());
    (void)at;
    text.push_back(static_cast<char32_t>(c));
  }
  if (text.size() > MAX_EXPRESSION_LENGTH)
    throw ExpressionSyntaxError(
        "expression is longer than " + std::to_string(MAX_EXPRESSION_LENGTH) + " characters",
        MAX_EXPRESSION_LENGTH);
  ExpressionTree tree;
  // The tokenizer finishes before the parser starts, so a bad character late in the text is
  // reported ahead of an earlier grammar error: "1 2 $" fails at the "$". The local text lives
  // throughout, as the tokenizer's view requires.
  Parser parser(Tokenizer(text).run(), tree);
  tree.root = parser.parse();
  return tree;
}

}  // namespace tracemill
