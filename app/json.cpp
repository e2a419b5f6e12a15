/*
 * Turns JSON text into Json values and back, and gives those values the number, text and truth
 * forms used elsewhere. Reading starts in parse_json, which checks the encoding and then runs a
 * recursive descent Reader over the text. Writing goes through two recursive dumpers, one for a
 * single line and one indented, which share the scalar and string escaping helpers. An integer too
 * large for 64 bits travels through all of this as a binary value that holds its decimal digits
 * under a private subtype, so reading and dumping it loses no digit.
 */
#include "app/json.h"

#include "app/errors.h"
#include "app/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <unordered_map>

namespace tracemill {

namespace {

// Binary subtype that marks the decimal digits of an integer outside 64 bits.
constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x42;

// Deep enough for any file the program writes, shallow enough for any stack.
constexpr int MAX_DEPTH = 512;

// Objects with more members than this are searched through a hash index.
constexpr std::size_t INDEXED_MEMBERS = 16;

// Recursive descent parser with a single cursor, pos_, that moves forward except when a surrogate
// lookahead is undone. Each parse method starts with the cursor on the first character of its
// construct and leaves it just past the last one; whitespace is skipped by the callers. The text
// is held as a view, so it must outlive the reader. Errors leave by exception, so no partial value
// is returned.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Reads exactly one value with optional whitespace around it. The end check is what rejects
  // leftovers: in "01" the number stops after the 0, and the 1 is then reported as extra data.
  Json document() {
    skip_space();
    Json value = parse_value(0);
    skip_space();
    if (pos_ != s_.size()) fail("extra data");
    return value;
  }

 private:
  // The offset is the byte position of the cursor at the time of the throw, which may lie just
  // past the offending character when that one was already consumed.
  [[noreturn]] void fail(const char* what) const {
    throw InvalidValueError(std::string("Invalid JSON: ") + what + " at offset " + std::to_string(pos_));
  }

  // Takes the four whitespace characters JSON allows; a form feed or a no-break space is left for
  // the caller to reject.
  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Moves the cursor only on a match. What follows the word is not examined, so "truex" passes
  // here and fails in the caller, which finds an x where a separator or the end must be.
  bool take_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  // Chooses the parser by the first character. NaN, Infinity and -Infinity are accepted beyond
  // standard JSON, matching what append_real writes. A case whose word does not match breaks out
  // to the failure at the end.
  Json parse_value(int depth) {
    if (pos_ >= s_.size()) fail("unexpected end of text");
    char c = s_[pos_];
    switch (c) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return Json(parse_string());
      case 't':
        if (take_word("true")) return Json(true);
        break;
      case 'f':
        if (take_word("false")) return Json(false);
        break;
      case 'n':
        if (take_word("null")) return Json(nullptr);
        break;
      case 'N':
        if (take_word("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (take_word("Infinity")) return Json(std::numeric_limits<double>::infinity());
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
    }
    fail("unexpected character");
  }

  Json parse_object(int depth) {
    // A top-level container arrives with depth 1, so 512 nested levels pass and the 513th fails.
    // The check comes before any recursion into the members.
    if (depth > MAX_DEPTH) fail("nesting too deep");
    ++pos_;
    Json obj = Json::object();
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return obj;
    }
    // The ordered object finds a key by a linear search; past a few members
    // an index of our own into its vector of members keeps the reading of
    // many keys linear.
    Json::object_t::Container& members = obj.get_ref<Json::object_t&>();
    // Stays empty while the object is small; being empty is also the sign that it has not been
    // built yet.
    std::unordered_map<std::string, std::size_t> index;
    while (true) {
      skip_space();
      // A comma leads back here, so a trailing comma as in {"a": 1,} fails for want of a key.
      if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a key");
      std::string key = parse_string();
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail("expected ':'");
      ++pos_;
      skip_space();
      Json value = parse_value(depth);
      // A repeated key takes the later value and keeps the first one's place.
      std::size_t found = members.size();
      // With 16 members or fewer the search is linear. The first key read when 17 members are
      // present builds the index from all of them, and later keys use it.
      if (members.size() <= INDEXED_MEMBERS) {
        for (std::size_t i = 0; i < members.size(); ++i)
          if (members[i].first == key) {
            found = i;
            break;
          }
      } else {
        if (index.empty())
          for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
        auto it = index.find(key);
        if (it != index.end()) found = it->second;
      }
      // Reading {"a": 1, "b": 2, "a": 3} gives a = 3 followed by b = 2.
      if (found < members.size()) {
        members[found].second = std::move(value);
      } else {
        // The index must be updated before the member is appended: members.size() is still the new
        // member's position, and key has not yet been moved from.
        if (!index.empty()) index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(value));
      }
      skip_space();
      if (pos_ >= s_.size()) fail("unterminated object");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return obj;
      }
      fail("expected ',' or '}'");
    }
  }

  Json parse_array(int depth) {
    if (depth > MAX_DEPTH) fail("nesting too deep");
    ++pos_;
    Json arr = Json::array();
    skip_space();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return arr;
    }
    // After a comma a value is required, so the bracket in [1,] reaches parse_value and fails
    // there as an unexpected character.
    while (true) {
      skip_space();
      arr.push_back(parse_value(depth));
      skip_space();
      if (pos_ >= s_.size()) fail("unterminated array");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return arr;
      }
      fail("expected ',' or ']'");
    }
  }

  // Reads exactly four hex digits of either case, the first being the most significant, so the
  // result lies between 0 and 0xFFFF. The length is checked up front, which lets the loop index
  // without a bounds test.
  unsigned hex4() {
    if (pos_ + 4 > s_.size()) fail("bad \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("bad \\u escape");
    }
    return v;
  }

  std::string parse_string() {
    ++pos_;  // opening quote
    std::string out;
    // Start of the plain characters not yet copied. They are appended as one block when an escape
    // or the closing quote is met, rather than byte by byte.
    std::size_t run = pos_;
    while (true) {
      if (pos_ >= s_.size()) fail("unterminated string");
      // As a signed char, a byte of a multibyte UTF-8 sequence would be negative and would be
      // taken for a control character below. Such bytes are copied unchanged, since parse_json has
      // already validated the text.
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.substr(run, pos_ - run));
        ++pos_;
        return out;
      }
      if (c < 0x20) fail("control character in string");
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(s_.substr(run, pos_ - run));
      ++pos_;
      if (pos_ >= s_.size()) fail("unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            std::size_t save = pos_;
            pos_ += 2;
            unsigned lo = hex4();
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;  // a lone high surrogate; the next escape stands alone
            }
          }
          append_utf8(out, cp);  // a lone surrogate becomes U+FFFD
          break;
        }
        default:
          fail("bad escape");
      }
      // The next run begins after the escape, so the escape's own characters are not copied to the
      // output.
      run = pos_;
    }
  }

  // Walks the JSON number grammar first and converts afterwards, so the converters see only text
  // of a known shape. A fraction or an exponent makes the value a double, even for 1.0 or 1e2;
  // otherwise it stays an integer.
  Json parse_number() {
    std::size_t start = pos_;
    bool negative = s_[pos_] == '-';
    if (negative) {
      ++pos_;
      if (take_word("Infinity")) return Json(-std::numeric_limits<double>::infinity());
    }
    auto digit_at = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    if (!digit_at(pos_)) fail("bad number");
    // A leading zero ends the integer part, as JSON allows no further digits after it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit_at(pos_)) ++pos_;
    }
    bool real = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit_at(pos_)) fail("bad number");
      while (digit_at(pos_)) ++pos_;
      real = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit_at(pos_)) fail("bad number");
      while (digit_at(pos_)) ++pos_;
      real = true;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // Integers take the first form that holds them: signed 64 bits, then unsigned, then the digits
    // themselves. Thus 9223372036854775807 is signed, 9223372036854775808 is unsigned, and
    // 18446744073709551616 becomes a big integer. The shape is already checked, so from_chars can
    // fail here only on range.
    if (!real) {
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) return Json(v);
      } else {
        std::uint64_t v;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        if (r.ec == std::errc()) {
          if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return Json(static_cast<std::int64_t>(v));
          return Json(v);
        }
      }
      return make_big_integer(std::string(text));
    }
    // The number form rule gives +-infinity for too large an exponent.
    std::optional<double> v = parse_number_form(text);
    if (!v) fail("bad number");
    return Json(*v);
  }

  std::string_view s_;
  // Never exceeds s_.size(); take_word relies on this, because substr throws for a start past the
  // end.
  std::size_t pos_ = 0;
};

// `escape_del`: the AFR target file is printable ASCII only (U+0020 to
// U+007E); the settings text escapes only what JSON and ASCII require, so
// DEL stays as it is there.
void append_escaped(std::string& out, std::string_view utf8, bool escape_del) {
  static const char* HEX = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* begin = p;
  const auto* end = p + utf8.size();
  // Writes exactly four digits, so the argument must be below 0x10000; larger code points are
  // split into two calls.
  auto u_escape = [&](unsigned v) {
    out += "\\u";
    out.push_back(HEX[(v >> 12) & 0xF]);
    out.push_back(HEX[(v >> 8) & 0xF]);
    out.push_back(HEX[(v >> 4) & 0xF]);
    out.push_back(HEX[v & 0xF]);
  };
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x20 && (c < 0x7F || (c == 0x7F && !escape_del)) && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    if (c < 0x80) {
      ++p;
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          u_escape(c);
      }
      continue;
    }
    char32_t cp;
    p += decode_utf8(utf8, static_cast<std::size_t>(p - begin), cp);
    // Splits a code point above U+FFFF into a surrogate pair, the reverse of the joining in
    // parse_string. For U+1F600, v is 0xF600, which gives d83d and de00.
    if (cp >= 0x10000) {
      unsigned v = static_cast<unsigned>(cp - 0x10000);
      u_escape(0xD800 + (v >> 10));
      u_escape(0xDC00 + (v & 0x3FF));
    } else {
      u_escape(static_cast<unsigned>(cp));
    }
  }
  out.push_back('"');
}

// Non-finite values get the spellings that Reader accepts, so they survive being written and read
// again.
void append_real(std::string& out, double v) {
  if (std::isnan(v))
    out += "NaN";
  else if (std::isinf(v))
    out += v < 0 ? "-Infinity" : "Infinity";
  else
    out += format_double(v);
}

// Expects a value that is neither array nor object, since the dumpers handle those themselves. Big
// integers are written as bare digits without quotes, so they read back as numbers; other binary
// data throws.
void append_scalar(std::string& out, const Json& v, bool escape_del) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_real(out, v.get<double>());
      break;
    case Json::value_t::string:
      append_escaped(out, v.get_ref<const std::string&>(), escape_del);
      break;
    case Json::value_t::binary:
      if (is_big_integer(v)) {
        out += big_integer_digits(v);
        break;
      }
      throw TypeError("binary data has no JSON text");
    default:
      throw TypeError("value has no JSON text");
  }
}

// Writes a space after each comma and colon, as in {"a": [1, 2]}, and keeps the members in stored
// order. DEL is left unescaped at every level.
void dump_line(std::string& out, const Json& v) {
  if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& item : v) {
      if (!first) out += ", ";
      first = false;
      dump_line(out, item);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      append_escaped(out, it.key(), false);
      out += ": ";
      dump_line(out, it.value());
    }
    out.push_back('}');
  } else {
    append_scalar(out, v, false);
  }
}

// The level counts the enclosing containers: children are indented by level + 1 and the closing
// bracket by level. With indent 2, a number in a list that is itself a member of the top object
// stands after four spaces.
void dump_indented(std::string& out, const Json& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  if (v.is_array()) {
    // Returns early so that an empty container stays on one line; the general path would put a
    // line break between the brackets.
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const Json& item : v) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      dump_indented(out, item, indent, level + 1);
    }
    newline(level);
    out.push_back(']');
  } else if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out.push_back(',');
      first = false;
      newline(level + 1);
      append_escaped(out, it.key(), true);
      out += ": ";
      dump_indented(out, it.value(), indent, level + 1);
    }
    newline(level);
    out.push_back('}');
  } else {
    append_scalar(out, v, true);
  }
}

// A string inside a list or object shows in single quotes, or in double quotes
// when it holds a single quote and no double quote.
void append_repr_string(std::string& out, const std::string& s) {
  // Text holding both kinds of quote gets single quotes, with the inner single quotes escaped. So
  // it's becomes "it's" without a backslash. Bytes from 0x80 up pass through unchanged, which
  // keeps UTF-8 text readable.
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  out.push_back(quote);
  static const char* HEX = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    } else
      out.push_back(static_cast<char>(c));
  }
  out.push_back(quote);
}

// Uses None, True and False rather than the JSON words. The nested flag affects strings alone: at
// the top level one is written as it is, while inside a list or object it is quoted. Each
// recursive call passes true, and keys are always quoted, giving for example {'a': [None, 'x']}.
void append_text_form(std::string& out, const Json& v, bool nested) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "None";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "True" : "False";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      out += format_double(v.get<double>());
      break;
    case Json::value_t::string:
      if (nested)
        append_repr_string(out, v.get_ref<const std::string&>());
      else
        out += v.get_ref<const std::string&>();
      break;
    case Json::value_t::binary:
      out += is_big_integer(v) ? big_integer_digits(v) : std::string("b''");
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out += ", ";
        first = false;
        append_text_form(out, item, true);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_repr_string(out, it.key());
        out += ": ";
        append_text_form(out, it.value(), true);
      }
      out.push_back('}');
      break;
    }
    default:
      out += "None";
  }
}

}  // namespace

Json parse_json(std::string_view text) {
  // Must come before the Reader, which copies bytes from 0x80 up into strings without checking
  // them.
  if (!is_valid_utf8(text)) throw InvalidValueError("Invalid JSON: text is not valid UTF-8");
  return Reader(text).document();
}

// Replaces at the top level only: a nested object in source takes the place of the old value
// whole. Merging {"b": 3, "c": 4} into {"a": 1, "b": 2} gives a = 1, b = 3, c = 4, with existing
// keys keeping their places and new ones following in source order. The index avoids a linear
// search for each key.
void merge_json_members(Json& target, const Json& source) {
  if (!target.is_object()) throw TypeError("members can be merged only into an object");
  Json::object_t::Container& members = target.get_ref<Json::object_t&>();
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
  for (const auto& [key, value] : source.items()) {
    // One call both looks up and registers the key. If the key exists, the stored position stays
    // untouched and is used for the replacement; if not, members.size() is the position the append
    // below fills.
    auto [it, added] = index.emplace(key, members.size());
    if (added)
      members.emplace_back(key, value);
    else
      members[it->second].second = value;
  }
}

bool is_big_integer(const Json& value) {
  // The kind is tested first because get_binary throws for a value that is not binary.
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

// Returns a copy of the digits, with the leading minus sign if the number has one.
std::string big_integer_digits(const Json& value) {
  if (!is_big_integer(value)) throw TypeError("not a big integer");
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

// Does not check its argument. The dumpers write these characters unquoted, so the caller must
// pass plain decimal digits with at most a leading minus sign.
Json make_big_integer(std::string digits) {
  Json::binary_t::container_type bytes(digits.begin(), digits.end());
  return Json::binary(std::move(bytes), BIG_INTEGER_SUBTYPE);
}

// Covers signed, unsigned and big integers. A double such as 1.0 does not count, nor does a
// boolean.
bool is_json_integer(const Json& value) { return value.is_number_integer() || is_big_integer(value); }

std::string dump_json_line(const Json& value) {
  std::string out;
  dump_line(out, value);
  return out;
}

std::string dump_json_indented(const Json& value, int indent) {
  std::string out;
  dump_indented(out, value, indent, 0);
  return out;
}

// An empty result means the value has no number form, as for null, lists and objects. Booleans
// count as 1 and 0, and strings follow parse_number_form. Integers beyond 2^53 may be rounded to
// the nearest double.
std::optional<double> json_number_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string:
      return parse_number_form(value.get_ref<const std::string&>());
    case Json::value_t::binary: {
      if (!is_big_integer(value)) return std::nullopt;
      std::string digits = big_integer_digits(value);
      std::string_view t = digits;
      bool negative = !t.empty() && t.front() == '-';
      // from_chars accepts no plus sign, so the sign is taken off here and a minus is applied
      // again at the end.
      if (negative || (!t.empty() && t.front() == '+')) t.remove_prefix(1);
      double d;
      auto r = std::from_chars(t.data(), t.data() + t.size(), d);
      // A number too large for a double, such as one of 400 digits, reports a range error and so
      // yields no value instead of infinity. The pointer test requires that every character was
      // used.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
      return negative ? -d : d;
    }
    default:
      return std::nullopt;
  }
}

std::string json_text_form(const Json& value) {
  std::string out;
  append_text_form(out, value, false);
  return out;
}

// Zero, null and whatever is empty are false. The string "0" is true because it is not empty, and
// NaN is true because it compares unequal to zero.
bool json_truth(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary: {
      if (!is_big_integer(value)) return !value.get_binary().empty();
      std::string d = big_integer_digits(value);
      // True as soon as there is a character other than a sign or a zero, which avoids converting
      // digits that may not fit any number type.
      return d.find_first_not_of("+-0") != std::string::npos;
    }
    default:
      return true;
  }
}

}  // namespace tracemill
