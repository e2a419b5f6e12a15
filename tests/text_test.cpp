/*
 * Pins down, case by case, how text becomes a number, how a double becomes text, and how UTF-8 is
 * checked, repaired and converted. Most tests walk a table of input and expected result, so a new
 * rule usually means a new row. The number tests lean on each other: what the formatter writes for
 * a finite value must parse back to the same double. Malformed input is expected to give an empty
 * result, -1 or U+FFFD rather than an exception.
 */
#include "app/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tracemill {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// An empty expectation and a NaN expectation differ: the first says the text is refused, the
// second that it is accepted and means NaN.
struct NumberCase {
  const char* text;
  std::optional<double> expected;  // nullopt: no number form; NAN: NaN
};

TEST(NumberForm, Table) {
  // Rows whose literal is split in two do so because a hex escape takes every hex digit after it:
  // "\xA0" directly followed by 7 would be read as one oversized escape. The rows allow an
  // underscore only singly and between two digits, and white space only at the ends. Overflow and
  // underflow still count as numbers, giving infinity and 0.0.
  const NumberCase cases[] = {
      {"12", 12.0},
      {"  12\t", 12.0},
      {"1e3", 1000.0},
      {"-.5", -0.5},
      {"5.", 5.0},
      {".5", 0.5},
      {"+5", 5.0},
      {"1_000", 1000.0},
      {"1_000.000_5", 1000.0005},
      {"1e1_0", 1e10},
      {"1E-2", 0.01},
      {"5.e3", 5000.0},
      {"016", 16.0},
      {"1e400", INF},
      {"-1e400", -INF},
      {"1e-400", 0.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"0.1", 0.1},
      {"inf", INF},
      {"-Infinity", -INF},
      {"INF", INF},
      {"nan", NAN},
      {"NaN", NAN},
      {"\xC2\xA0"
       "7\xE2\x80\x83",
       7.0},                               // no-break space, em space
      {"\xD9\xA1\xD9\xA2", 12.0},          // Arabic-Indic digits 1 2
      {"\xE0\xA5\xA9.\xE0\xA5\xAB", 3.5},  // Devanagari 3 . 5
      // An underscore before a digit of another script: 1_\u0662 3, 1.5_\u0662 3, 4e1_\u0663 0.
      {"1_\xD9\xA2"
       "3",
       123.0},
      {"1.5_\xD9\xA2"
       "3",
       1.523},
      {"4e1_\xD9\xA3"
       "0",
       4e130},
      {"\xD9\xA1_\xD9\xA2", 12.0},
      {"1__\xD9\xA2", std::nullopt},
      {"1_\xC2\xB2", std::nullopt},
      {"1._\xD9\xA2", std::nullopt},
      {"1x\xD9\xA2", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"1,5", std::nullopt},
      {"12 rpm", std::nullopt},
      {"0x10", std::nullopt},
      {"1 000", std::nullopt},
      {"1__000", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1_.5", std::nullopt},
      {"1._5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1e_5", std::nullopt},
      {"e5", std::nullopt},
      {"++1", std::nullopt},
      {"infinit", std::nullopt},
      {"nana", std::nullopt},
      {"1\xC2\xA0"
       "0",
       std::nullopt},              // white space inside
      {"\xC2\xB2", std::nullopt},  // superscript two is no decimal digit
      {"1\xFF", std::nullopt},
      {"\x1C"
       "1",
       std::nullopt},  // file separator is not White_Space
  };
  for (const auto& c : cases) {
    // Every row fails at the same source line, so the trace is what tells which text was at fault.
    SCOPED_TRACE(std::string("text: ") + c.text);
    auto got = parse_number_form(c.text);
    if (!c.expected) {
      EXPECT_FALSE(got.has_value());
    } else if (std::isnan(*c.expected)) {
      // An assertion rather than an expectation, because reading an empty optional is undefined.
      // It ends the whole test, so later rows do not run after such a failure.
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(std::isnan(*got));
    } else {
      ASSERT_TRUE(got.has_value());
      // Exact on purpose: the parsed value must be the very double the compiler makes of the
      // literal, with no tolerance for rounding.
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(NumberForm, NegativeZeroKeepsSign) {
  auto v = parse_number_form("-0");
  ASSERT_TRUE(v);
  // The sign bit has to be read directly, since -0.0 == 0.0 holds and an equality check would
  // accept a lost sign.
  EXPECT_TRUE(std::signbit(*v));
}

TEST(FormatDouble, Table) {
  // The rows fix where the notation changes: 9999999999999998.0 is written out while 1e16 takes an
  // exponent, and 0.0001 is written out while 1e-5 becomes "1e-05". Whole numbers keep a ".0", and
  // an exponent has at least two digits.
  const std::pair<double, const char*> cases[] = {
      {14.7, "14.7"},
      {1000.0, "1000.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e-5, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {0.0001, "0.0001"},
      {0.013, "0.013"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {INF, "inf"},
      {-INF, "-inf"},
      {NAN, "nan"},
  };
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(format_double(v), text);
    // NaN never equals itself, so non-finite values are checked by their text alone.
    if (std::isfinite(v)) {
      // Proves that enough digits are written: 0.1 + 0.2 needs all of 0.30000000000000004, as
      // "0.3" would parse to a neighbouring double.
      EXPECT_EQ(*parse_number_form(format_double(v)), v) << text;
    }
  }
}

TEST(UnicodeSpace, StripAndClass) {
  EXPECT_TRUE(is_unicode_space(U' '));
  EXPECT_TRUE(is_unicode_space(0x3000));
  EXPECT_TRUE(is_unicode_space(0x85));
  EXPECT_FALSE(is_unicode_space(0x200B));  // zero width space is not White_Space
  EXPECT_FALSE(is_unicode_space(U'x'));
  // Multi-byte spaces go from both ends: U+3000 after the tab in front, U+00A0 behind the plain
  // space at the back.
  EXPECT_EQ(strip_unicode_space(" \t\xE3\x80\x80RPM \xC2\xA0"), "RPM");
  EXPECT_EQ(strip_unicode_space("  "), "");
  EXPECT_EQ(strip_unicode_space("a b"), "a b");
  // A stray continuation byte at the end is not white space and stays.
  EXPECT_EQ(strip_unicode_space("a\x80 "), "a\x80");
}

TEST(DecimalDigit, Scripts) {
  // The result is the digit's value from 0 to 9, or -1 for a character that is no decimal digit,
  // so 0 must not be read as failure.
  EXPECT_EQ(decimal_digit_value(U'7'), 7);
  EXPECT_EQ(decimal_digit_value(0x0663), 3);   // Arabic-Indic three
  EXPECT_EQ(decimal_digit_value(0xFF19), 9);   // fullwidth nine
  EXPECT_EQ(decimal_digit_value(0x00B2), -1);  // superscript two
  EXPECT_EQ(decimal_digit_value(U'a'), -1);
}

TEST(Utf8, ValidityAndReplacement) {
  const std::pair<const char*, bool> validity[] = {
      {"plain", true},
      {"m/s\xC2\xB2", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"abcdefgh\x80", false},
  };
  for (const auto& [bytes, ok] : validity) EXPECT_EQ(is_valid_utf8(bytes), ok) << bytes;

  EXPECT_EQ(sanitize_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A truncated sequence is one replacement, then the next character.
  EXPECT_EQ(sanitize_utf8("\xE2\x82"
                          "x"),
            "\xEF\xBF\xBD"
            "x");
  // Two replacements here but one for the truncated sequence above: 0xC0 can never begin a
  // character, so it and the stray 0xAF are replaced separately, whereas E2 82 is a proper
  // beginning cut short.
  EXPECT_EQ(sanitize_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(sanitize_utf8("ok\xC2\xB2"), "ok\xC2\xB2");
}

TEST(Utf8, RoundTripThroughUtf32) {
  // One character of each encoded length, from one byte to four: ten bytes that become four code
  // points.
  std::string text = "A\xC2\xB2\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::u32string cps = utf8_to_u32(text);
  EXPECT_EQ(cps, (std::u32string{U'A', 0xB2, 0x20AC, 0x1F600}));
  EXPECT_EQ(u32_to_utf8(cps), text);
  // Conversion does not fail on bad input but substitutes U+FFFD, so only valid text survives the
  // round trip unchanged.
  EXPECT_EQ(utf8_to_u32("\xFF"), std::u32string(1, char32_t{0xFFFD}));
  // A lone surrogate has no UTF-8 form, so it is written as the three bytes of U+FFFD.
  EXPECT_EQ(u32_to_utf8(std::u32string(1, char32_t{0xD800})), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tracemill
