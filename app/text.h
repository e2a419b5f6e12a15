// Text and number rules shared by every reader: Unicode white space, the
// number form of a text, the shortest round-trip text of a double, UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tracemill {

// Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Value 0-9 of a decimal digit of any script (general category Nd), else -1.
int decimal_digit_value(char32_t c);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view strip_unicode_space(std::string_view utf8);

// The number form of a text: white space around it ignored, an optional sign,
// then a decimal number (digits of any script, single underscores between
// digits, optional point with a digit on at least one side, optional
// exponent) or inf / infinity / nan in any letter case. nullopt when the
// text has no number form.
std::optional<double> parse_number_form(std::string_view utf8);

// Shortest text that reads back as the same double, always marked as a real:
// "14.7", "1000.0", "-0.0", "1e+16", "1e-05", "nan", "inf", "-inf".
// Exponent form when |v| >= 1e16 or 0 < |v| < 1e-4.
std::string format_double(double v);

// The text in double quotes for a message; beyond `max_chars` code points
// it is cut, and "..." before the closing quote marks the cut.
std::string quoted_excerpt(std::string_view utf8, std::size_t max_chars = 60);

// True when the bytes are valid UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// UTF-8 <-> UTF-32 (decoding replaces invalid sequences by U+FFFD).
std::u32string utf8_to_u32(std::string_view utf8);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t c);

// Decodes the code point at `pos` (pos < size) into `out` and returns the
// bytes it took; an invalid sequence gives U+FFFD and its maximal subpart.
std::size_t decode_utf8(std::string_view bytes, std::size_t pos, char32_t& out);

}  // namespace tracemill
