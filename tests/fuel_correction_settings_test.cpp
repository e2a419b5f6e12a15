/*
 * Checks how estimator settings are read from JSON and written back. Nearly every test passes JSON
 * text through one helper, which parses it and converts the result, then compares the record with
 * defaults or expected fields. The conversions follow Python-like rules for truth, text and
 * numbers, and differ between fields: some replace an unusable value with the default, others
 * throw. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "app/errors.h"
#include "app/fuel_correction.h"
#include "app/json.h"

namespace tracemill {
namespace {

// Errors from the parser and from the conversion both pass through to the caller, so an
// EXPECT_THROW around this covers both steps.
FuelCorrectionSettings read(const std::string& json_text) {
  return FuelCorrectionSettings::from_mapping(parse_json(json_text));
}

TEST(FuelCorrectionSettings, NonObjectsAndEmptyObjectGiveDefaults) {
  const FuelCorrectionSettings defaults;
  // Valid JSON that is not an object is not an error: it is treated like an object without keys.
  for (const char* text : {"null", "[1, 2]", "\"EGO Corr.\"", "{}", "12"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read(text), defaults);
  }
}

TEST(FuelCorrectionSettings, DefaultsStoredInDeclarationOrder) {
  // The stored form is compared as text, so key order and number format are fixed too: 70.0 must
  // not turn into 70. A new field has to be added here in its place and to the count below.
  const std::string expected =
      "{\"source_channel\": \"EGO Corr.\", \"o2_channel\": \"O2\", \"o2_switch_voltage\": 0.5, "
      "\"o2_lean_voltage\": 0.35, \"o2_rich_voltage\": 0.65, \"neutral_enrichment_value\": 0.0, "
      "\"excluded_correction_channels\": [\"Accel Corr.\", \"WUE\"], "
      "\"neutral_enrichment_values\": {\"Accel Corr.\": 0.0, \"WUE\": 100.0}, \"correction_epsilon\": 0.0, "
      "\"min_engine_temp_c\": 70.0, \"max_tps_rate_percent_per_s\": 25.0, "
      "\"max_load_change_during_delay\": 5.0, \"max_rpm_rate_per_s\": 1500.0, "
      "\"stable_tps_rate_percent_per_s\": 3.0, \"stable_rpm_rate_per_s\": 300.0, \"min_weight\": 0.05, "
      "\"ecu_update_period_s\": 0.2, \"expected_ego_step_factor\": 0.013, \"controller_bias\": 0.0, "
      "\"crossed_bias\": 0.0, \"min_correction_factor\": 0.75, \"max_correction_factor\": 1.25, "
      "\"idle_delay_s\": 0.9, \"cruise_delay_s\": 0.6, \"high_rpm_delay_s\": 0.4, \"idle_rpm\": 1200.0, "
      "\"high_rpm\": 4000.0, \"require_closed_loop\": true}";
  const Json stored = FuelCorrectionSettings().to_mapping();
  EXPECT_EQ(stored.size(), 28u);
  EXPECT_EQ(dump_json_line(stored), expected);
}

TEST(FuelCorrectionSettings, RoundTripKeepsEveryField) {
  // Each value differs from its default. If to_mapping left a field out, reading it back would
  // restore the default and the comparison would fail.
  const FuelCorrectionSettings original = read(R"({
    "source_channel": "AFV", "o2_channel": "O2 rear", "o2_switch_voltage": 0.45, "o2_lean_voltage": 0.3,
    "o2_rich_voltage": 0.7, "neutral_enrichment_value": 1.5, "excluded_correction_channels": ["WUE", "X"],
    "neutral_enrichment_values": {"X": 2.5, "WUE": 99}, "correction_epsilon": 0.25,
    "min_engine_temp_c": 60, "max_tps_rate_percent_per_s": 20, "max_load_change_during_delay": 4,
    "max_rpm_rate_per_s": 1000, "stable_tps_rate_percent_per_s": 2, "stable_rpm_rate_per_s": 200,
    "min_weight": 0.1, "ecu_update_period_s": 0.1, "expected_ego_step_factor": 0.02, "controller_bias": 0.1,
    "crossed_bias": -0.1, "min_correction_factor": 0.8, "max_correction_factor": 1.2, "idle_delay_s": 1.0,
    "cruise_delay_s": 0.7, "high_rpm_delay_s": 0.3, "idle_rpm": 1000, "high_rpm": 5000,
    "require_closed_loop": false})");
  // The round trip alone would not notice a key that from_mapping ignores, since both records
  // would then hold the same default. These fields are therefore checked directly.
  EXPECT_EQ(original.source_channel, "AFV");
  EXPECT_EQ(original.high_rpm, 5000.0);
  EXPECT_FALSE(original.require_closed_loop);
  const FuelCorrectionSettings again = FuelCorrectionSettings::from_mapping(original.to_mapping());
  EXPECT_EQ(again, original);
  // Equality of the neutral values ignores order, so the entries are compared as a vector to prove
  // that their order survives as well.
  EXPECT_EQ(again.neutral_enrichment_values.entries, original.neutral_enrichment_values.entries);
  // The stored form is a copy: changing it leaves the record alone.
  Json stored = original.to_mapping();
  stored["excluded_correction_channels"].push_back("Y");
  EXPECT_EQ(original.excluded_correction_channels.size(), 2u);
}

// An empty array is a valid choice and excludes nothing, whereas a plain string restores the
// default list. Inside an array, empty names are dropped and the number 5 becomes the name "5".
TEST(FuelCorrectionSettings, ExcludedChannelsFallBackOnlyForNonArrays) {
  EXPECT_TRUE(read(R"({"excluded_correction_channels": []})").excluded_correction_channels.empty());
  EXPECT_EQ(read(R"({"excluded_correction_channels": "WUE"})").excluded_correction_channels,
            (std::vector<std::string>{"Accel Corr.", "WUE"}));
  EXPECT_EQ(read(R"({"excluded_correction_channels": ["WUE", "", 5]})").excluded_correction_channels,
            (std::vector<std::string>{"WUE", "5"}));
}

TEST(FuelCorrectionSettings, NeutralValuesMergeIntoDefaults) {
  // Given keys overwrite defaults in place and new ones are appended: "WUE" stays second with 101,
  // "Accel Corr." keeps 0.0 and "Decel Corr." comes last, its text "0" read as a number.
  const FuelCorrectionSettings s = read(R"({"neutral_enrichment_values": {"WUE": 101, "Decel Corr.": "0"}})");
  const std::vector<std::pair<std::string, double>> expected{
      {"Accel Corr.", 0.0}, {"WUE", 101.0}, {"Decel Corr.", 0.0}};
  EXPECT_EQ(s.neutral_enrichment_values.entries, expected);
  EXPECT_EQ(read(R"({"neutral_enrichment_values": [1]})").neutral_enrichment_values,
            FuelCorrectionSettings().neutral_enrichment_values);
  EXPECT_THROW(read(R"({"neutral_enrichment_values": {"WUE": "lots"}})"), InvalidValueError);
  // Null is a type error here, although for a field such as min_weight it selects the default.
  EXPECT_THROW(read(R"({"neutral_enrichment_values": {"WUE": null}})"), TypeError);
}

// The same pairs in another order are equal, but one differing value, 1.5 against 1.0, is enough
// to make them unequal.
TEST(FuelCorrectionSettings, NeutralValuesCompareLikeADictionary) {
  NeutralEnrichmentValues a{{{"A", 1.0}, {"B", 2.0}}};
  NeutralEnrichmentValues b{{{"B", 2.0}, {"A", 1.0}}};
  NeutralEnrichmentValues c{{{"B", 2.0}, {"A", 1.5}}};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
}

// Pairs JSON text with a condition on the resulting record, so one table can check fields of
// different types.
struct FieldCase {
  const char* stored;
  std::function<bool(const FuelCorrectionSettings&)> holds;
};

TEST(FuelCorrectionSettings, FieldConversions) {
  // The source channel falls back for anything false in the Python sense: "", null, false and 0.
  // The O2 channel falls back on null but turns true into "True". For the closed-loop flag, the
  // text "false" is true because it isn't empty. Epsilon is raised to 0 when negative, and NaN
  // gives 0 too. Numeric text may have spaces around it or underscores between digits. Unknown
  // keys are ignored.
  const std::vector<FieldCase> cases{
      {R"({"correction_epsilon": -1})", [](auto& s) { return s.correction_epsilon == 0.0; }},
      {R"({"correction_epsilon": "2"})", [](auto& s) { return s.correction_epsilon == 2.0; }},
      {R"({"correction_epsilon": NaN})", [](auto& s) { return s.correction_epsilon == 0.0; }},
      {R"({"source_channel": ""})", [](auto& s) { return s.source_channel == "EGO Corr."; }},
      {R"({"source_channel": null})", [](auto& s) { return s.source_channel == "EGO Corr."; }},
      {R"({"source_channel": false})", [](auto& s) { return s.source_channel == "EGO Corr."; }},
      {R"({"source_channel": 0})", [](auto& s) { return s.source_channel == "EGO Corr."; }},
      {R"({"source_channel": "AFV"})", [](auto& s) { return s.source_channel == "AFV"; }},
      {R"({"source_channel": 7})", [](auto& s) { return s.source_channel == "7"; }},
      {R"({"require_closed_loop": 0})", [](auto& s) { return !s.require_closed_loop; }},
      {R"({"require_closed_loop": false})", [](auto& s) { return !s.require_closed_loop; }},
      {R"({"require_closed_loop": "false"})", [](auto& s) { return s.require_closed_loop; }},
      {R"({"require_closed_loop": null})", [](auto& s) { return s.require_closed_loop; }},
      {R"({"require_closed_loop": NaN})", [](auto& s) { return s.require_closed_loop; }},
      {R"({"min_weight": "0.1"})", [](auto& s) { return s.min_weight == 0.1; }},
      {R"({"min_weight": true})", [](auto& s) { return s.min_weight == 1.0; }},
      {R"({"min_weight": " -inf "})", [](auto& s) { return s.min_weight == -INFINITY; }},
      {R"({"min_weight": null})", [](auto& s) { return s.min_weight == 0.05; }},
      {R"({"idle_rpm": "1_000"})", [](auto& s) { return s.idle_rpm == 1000.0; }},
      {R"({"o2_channel": 5})", [](auto& s) { return s.o2_channel == "5"; }},
      {R"({"o2_channel": 2.0})", [](auto& s) { return s.o2_channel == "2.0"; }},
      {R"({"o2_channel": true})", [](auto& s) { return s.o2_channel == "True"; }},
      {R"({"o2_channel": null})", [](auto& s) { return s.o2_channel == "O2"; }},
      {R"({"neutral_enrichment_value": "3"})", [](auto& s) { return s.neutral_enrichment_value == 3.0; }},
      {R"({"unknown": [1, 2], "high_rpm": 4500})", [](auto& s) { return s.high_rpm == 4500.0; }},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_TRUE(c.holds(read(c.stored)));
  }
}

TEST(FuelCorrectionSettings, ValuesWithoutNumberFormFail) {
  // A 1 followed by 400 zeros exceeds the largest double, about 1.8e308, and must raise an
  // overflow instead of becoming infinity.
  const std::string huge = "1" + std::string(400, '0');
  struct Failure {
    std::string stored;
    int kind;  // 0 invalid value, 1 type, 2 overflow
  };
  // Bad text is an invalid value, while arrays, objects and null are type errors. Null throws only
  // for some number fields: the epsilon and the single neutral value reject it, but min_weight
  // takes its default.
  const std::vector<Failure> failures{
      {R"({"min_weight": "heavy"})", 0},
      {R"({"o2_lean_voltage": ""})", 0},
      {R"({"idle_rpm": [1200]})", 1},
      {R"({"high_rpm": {"v": 1}})", 1},
      {R"({"correction_epsilon": null})", 1},
      {R"({"correction_epsilon": "small"})", 0},
      {R"({"neutral_enrichment_value": null})", 1},
      {R"({"neutral_enrichment_value": "none"})", 0},
      {"{\"max_rpm_rate_per_s\": " + huge + "}", 2},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.stored);
    const Json data = parse_json(f.stored);
    // EXPECT_THROW needs the exception type at compile time, so the table stores a number and each
    // kind has its own branch.
    switch (f.kind) {
      case 0:
        EXPECT_THROW(FuelCorrectionSettings::from_mapping(data), InvalidValueError);
        break;
      case 1:
        EXPECT_THROW(FuelCorrectionSettings::from_mapping(data), TypeError);
        break;
      default:
        EXPECT_THROW(FuelCorrectionSettings::from_mapping(data), OverflowError);
    }
  }
}

// The type of the second argument selects the conversion, and its value is returned only for null.
// So "no" gives true as non-empty text despite a default of false, and an empty array gives false
// despite a default of true.
TEST(FuelCorrectionSettings, CoerceFollowsTheDefaultsKind) {
  EXPECT_EQ(FuelCorrectionSettings::_coerce(Json(), 2.5), 2.5);
  EXPECT_EQ(FuelCorrectionSettings::_coerce(Json("7e1"), 2.5), 70.0);
  EXPECT_TRUE(FuelCorrectionSettings::_coerce(Json("no"), false));
  EXPECT_FALSE(FuelCorrectionSettings::_coerce(Json::array(), true));
  EXPECT_EQ(FuelCorrectionSettings::_coerce(Json(false), std::string("x")), "False");
  EXPECT_EQ(FuelCorrectionSettings::_coerce(Json(), std::string("x")), "x");
  EXPECT_THROW(FuelCorrectionSettings::_coerce(Json::object(), 1.0), TypeError);
}

}  // namespace
}  // namespace tracemill
