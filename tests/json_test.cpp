/*
 * Pins down how JSON text is read, written and converted. Parsing is strict about syntax but
 * accepts NaN and the infinities, keeps members in order and holds integers beyond 64 bits as
 * their digits. Many checks go through the one-line writer, because comparing its text shows
 * member order and number kind together. The last tests cover the conversions of a value to a
 * number, a text and a truth value, whose results look like those of Python's float, str and bool.
 */
#include "app/json.h"

#include "app/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tracemill {
namespace {

TEST(ParseJson, StandardValuesAndKinds) {
  Json v =
      parse_json(R"( {"a": [1, -2, 3.5, true, false, null], "s": "x\"\\\/\b\f\n\r\t\u00b2\ud83d\ude00"} )");
  ASSERT_TRUE(v.is_object());
  EXPECT_TRUE(v["a"][0].is_number_integer());
  EXPECT_EQ(v["a"][1].get<std::int64_t>(), -2);
  EXPECT_TRUE(v["a"][2].is_number_float());
  EXPECT_EQ(v["a"][3], true);
  EXPECT_TRUE(v["a"][5].is_null());
  EXPECT_EQ(v["s"].get<std::string>(), "x\"\\/\b\f\n\r\t\xC2\xB2\xF0\x9F\x98\x80");
  // 1.0 stays a real, 1 an integer.
  EXPECT_TRUE(parse_json("1.0").is_number_float());
  EXPECT_TRUE(parse_json("1").is_number_integer());
}

TEST(ParseJson, ExtensionsAndExtremes) {
  EXPECT_TRUE(std::isnan(parse_json("NaN").get<double>()));
  EXPECT_EQ(parse_json("Infinity").get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_json("[-Infinity]")[0].get<double>(), -std::numeric_limits<double>::infinity());
  // The largest double is about 1.8e308, so a real beyond it becomes an infinity of the same sign
  // instead of an error.
  EXPECT_EQ(parse_json("1e400").get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(parse_json("-1e400").get<double>(), -std::numeric_limits<double>::infinity());
  // The two ends of the 64-bit range still fit the ordinary integer kinds; only integers outside
  // it take the big form tested below.
  EXPECT_EQ(parse_json("18446744073709551615").get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(parse_json("-9223372036854775808").get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());

  Json big = parse_json("123456789012345678901234567890");
  ASSERT_TRUE(is_big_integer(big));
  EXPECT_TRUE(is_json_integer(big));
  EXPECT_EQ(big_integer_digits(big), "123456789012345678901234567890");
  EXPECT_EQ(dump_json_line(big), "123456789012345678901234567890");
  // The digits stay exact, but the number form is the nearest double and so keeps only about 17
  // significant digits.
  EXPECT_EQ(*json_number_form(big), 1.2345678901234568e29);
  Json neg = parse_json("-99999999999999999999");
  EXPECT_EQ(big_integer_digits(neg), "-99999999999999999999");
  // Beyond the doubles: no number form.
  EXPECT_FALSE(json_number_form(make_big_integer("1" + std::string(400, '0'))).has_value());
}

TEST(ParseJson, LaterDuplicateKeyWinsInFirstPlace) {
  Json v = parse_json(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(dump_json_line(v), R"({"a": 3, "b": 2})");

  // Small objects and objects with many keys (searched another way), with
  // repeats of the first, a middle and the last key, and a repeat that comes
  // while the object is still small.
  for (int n : {5, 16, 17, 40000}) {
    SCOPED_TRACE(n);
    std::string text = "{";
    std::vector<int> want(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
      want[static_cast<std::size_t>(i)] = i;
      // This repeat of k1 arrives when the object holds just k0 to k3, so it is replaced while
      // small and must still be found after the object has grown.
      if (i == 3) text += "\"k1\": -1, ";
    }
    want[1] = -1;
    // For n = 5 this repeats k0, k2 and k4 with -10, -12 and -14. The new values are negative, so
    // a member that kept its first value cannot pass; k1 is not among the repeats for these sizes
    // and stays -1.
    for (int k : {0, n / 2, n - 1}) {
      text += "\"k" + std::to_string(k) + "\": " + std::to_string(-k - 10) + ", ";
      want[static_cast<std::size_t>(k)] = -k - 10;
    }
    // Each entry above ends in a comma, and a trailing comma is refused, so one more member has to
    // close the object.
    text += "\"last\": 0}";
    Json obj = parse_json(text);
    ASSERT_EQ(obj.size(), static_cast<std::size_t>(n) + 1);
    int i = 0;
    for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
      // The extra member stands at index n, one past the end of the expected values, so the loop
      // must stop before it reads them.
      if (i == n) {
        EXPECT_EQ(it.key(), "last");
        break;
      }
      ASSERT_EQ(it.key(), std::string("k").append(std::to_string(i)));
      ASSERT_EQ(it.value().get<int>(), want[static_cast<std::size_t>(i)]) << it.key();
    }
  }
}

TEST(MergeJsonMembers, ExistingKeysKeepTheirPlace) {
  Json target = parse_json(R"({"a": 1, "b": 2})");
  // The list replaces the old value of "a" in its place, without merging into it, and new keys
  // follow in the order of the source.
  merge_json_members(target, parse_json(R"({"c": 3, "a": [4], "d": 5})"));
  EXPECT_EQ(dump_json_line(target), R"({"a": [4], "b": 2, "c": 3, "d": 5})");
  Json list = Json::array();
  EXPECT_THROW(merge_json_members(list, target), TypeError);
}

TEST(ParseJson, RefusesAnythingButOneDocument) {
  // Near misses of accepted input: NaN is read, but not in lower case or with a minus sign. A raw
  // line break inside a string, a byte order mark, a byte that is not UTF-8 and a second document
  // are refused too.
  const char* bad[] = {"",         " ",       "{",         "[1,]",      "{\"a\":1,}",
                       "{'a': 1}", "01",      "1.",        ".5",        "+1",
                       "1e",       "nan",     "-NaN",      "tru",       "[1] [2]",
                       "\"a\nb\"", "\"\\x\"", "\"\\u12\"", "{\"a\" 1}", "\xEF\xBB\xBF{}",
                       "\"\xFF\"", "[1 2]"};
  for (const char* text : bad) EXPECT_THROW(parse_json(text), InvalidValueError) << text;
}

TEST(ParseJson, DeepNestingIsAnErrorNotACrash) {
  // A reader that recursed without a limit could exhaust the stack here, which no exception
  // handler would catch. The 200 levels below must still be read, so a limit cannot be lower than
  // that.
  std::string deep(100000, '[');
  EXPECT_THROW(parse_json(deep), InvalidValueError);
  std::string ok = std::string(200, '[') + std::string(200, ']');
  EXPECT_NO_THROW(parse_json(ok));
}

TEST(DumpJsonLine, SettingsLayout) {
  Json v = Json::object();
  v["x_bins"] = 40;
  // A whole real is written with its ".0", so that it reads back as a real and not as an integer.
  v["voltage"] = 0.0;
  v["high"] = 100.0;
  v["rate"] = 0.013;
  v["name"] = "Acceleration m/s\xC2\xB2";
  v["emoji"] = "\xF0\x9F\x98\x80";
  // Quote, backslash and control characters are escaped, while the slash and DEL (0x7F) go out as
  // they are.
  v["ctrl"] = "a\"b\\c/\x01\x7F\t";
  v["list"] = Json::array({true, false, nullptr, -3, 1e16, 1e-05});
  v["empty"] = Json::object();
  v["none"] = Json::array();
  v["odd"] = Json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(dump_json_line(v),
            "{\"x_bins\": 40, \"voltage\": 0.0, \"high\": 100.0, \"rate\": 0.013, "
            "\"name\": \"Acceleration m/s\\u00b2\", \"emoji\": \"\\ud83d\\ude00\", "
            "\"ctrl\": \"a\\\"b\\\\c/\\u0001\x7F\\t\", "
            "\"list\": [true, false, null, -3, 1e+16, 1e-05], \"empty\": {}, \"none\": [], "
            "\"odd\": [NaN, Infinity, -Infinity]}");
}

TEST(DumpJsonLine, ReadsBackToTheSameValue) {
  // The text already has the writer's own spacing, lower-case hex digits and signed exponent, so
  // it must come back byte for byte, including the sign of -0.0.
  const char* text = R"({"a": [1, 2.5, -0.0, "\u00e9"], "b": {"c": null}, "d": 1e+300})";
  EXPECT_EQ(dump_json_line(parse_json(text)), text);
}

TEST(DumpJsonIndented, AfrTargetFileLayout) {
  Json v = Json::object();
  v["name"] = "AFR Target";
  v["version"] = 1;
  v["axis_source"] = "fuel_map_bins";
  v["row_source"] = "Load";
  v["fuel_map_name"] = "veBins1";
  v["row_bins"] = Json::array({20.0, 40.0});
  v["rpm_bins"] = Json::array({1000.0, 2000.0});
  // Each level of nesting adds two spaces and puts every element on its own line, while an empty
  // list or object stays closed on one line.
  v["values"] = Json::array({Json::array({13.5, nullptr}), Json::array({14.7, 13.2})});
  v["empty"] = Json::array();
  const char* expected =
      "{\n"
      "  \"name\": \"AFR Target\",\n"
      "  \"version\": 1,\n"
      "  \"axis_source\": \"fuel_map_bins\",\n"
      "  \"row_source\": \"Load\",\n"
      "  \"fuel_map_name\": \"veBins1\",\n"
      "  \"row_bins\": [\n"
      "    20.0,\n"
      "    40.0\n"
      "  ],\n"
      "  \"rpm_bins\": [\n"
      "    1000.0,\n"
      "    2000.0\n"
      "  ],\n"
      "  \"values\": [\n"
      "    [\n"
      "      13.5,\n"
      "      null\n"
      "    ],\n"
      "    [\n"
      "      14.7,\n"
      "      13.2\n"
      "    ]\n"
      "  ],\n"
      "  \"empty\": []\n"
      "}";
  EXPECT_EQ(dump_json_indented(v), expected);
  EXPECT_EQ(dump_json_indented(Json::object()), "{}");
  EXPECT_EQ(dump_json_indented(Json("\xC3\xA9")), "\"\\u00e9\"");
  // Only printable ASCII in the file: DEL is escaped here, unlike in the settings text.
  EXPECT_EQ(dump_json_indented(Json("a\x7F")), "\"a\\u007f\"");
}

TEST(JsonNumberForm, Kinds) {
  EXPECT_EQ(*json_number_form(Json(3)), 3.0);
  EXPECT_EQ(*json_number_form(Json(2.5)), 2.5);
  EXPECT_EQ(*json_number_form(Json(true)), 1.0);
  EXPECT_EQ(*json_number_form(Json(false)), 0.0);
  // Text is read by a number rule that ignores outer white space and allows an underscore between
  // digits.
  EXPECT_EQ(*json_number_form(Json(" 1_000 ")), 1000.0);
  // The text "nan" does have a number form, which is NaN; "abc" has none, so callers must check
  // for a value before they use it.
  EXPECT_TRUE(std::isnan(*json_number_form(Json("nan"))));
  EXPECT_FALSE(json_number_form(Json("abc")).has_value());
  EXPECT_FALSE(json_number_form(Json(nullptr)).has_value());
  EXPECT_FALSE(json_number_form(Json::array({1})).has_value());
  EXPECT_FALSE(json_number_form(Json::object()).has_value());
}

TEST(JsonTextForm, Kinds) {
  // A string stands bare on its own but is quoted inside a list or object, in single quotes unless
  // it contains one, as "it's" shows.
  const std::pair<Json, const char*> cases[] = {
      {Json("AFR"), "AFR"},
      {Json(12), "12"},
      {Json(12.0), "12.0"},
      {Json(1e16), "1e+16"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(nullptr), "None"},
      {Json::array({"a", 1}), "['a', 1]"},
      {Json::array({"it's", nullptr, true}), "[\"it's\", None, True]"},
      {Json::object({{"k", 1.0}}), "{'k': 1.0}"},
      {make_big_integer("123456789012345678901234567890"), "123456789012345678901234567890"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_text_form(value), text);
}

TEST(JsonTruth, Kinds) {
  // Zero, null, false and whatever is empty count as false. The string "0" is true because it is
  // not empty, a list holding 0 because it has an element, and NaN because it is not equal to
  // zero.
  const std::pair<Json, bool> cases[] = {
      {Json(nullptr), false},
      {Json(false), false},
      {Json(0), false},
      {Json(0.0), false},
      {Json(-0.0), false},
      {Json(""), false},
      {Json::array(), false},
      {Json::object(), false},
      {Json(true), true},
      {Json(-1), true},
      {Json(0.5), true},
      {Json("0"), true},
      {Json::array({0}), true},
      {Json(std::nan("")), true},
      {make_big_integer("-1" + std::string(30, '0')), true},
  };
  for (const auto& [value, truth] : cases) EXPECT_EQ(json_truth(value), truth) << dump_json_line(value);
}

}  // namespace
}  // namespace tracemill
