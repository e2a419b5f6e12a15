/*
 * Exercises AFR target maps through their JSON form, their per-sample lookup and the standard map
 * kept as a resource. Most cases start from a small fuel map, because a target takes its shape,
 * bins and axis units from one and the loader compares a file's bins with it. Text cases go to a
 * scratch file, through the loader, and come back as either an error message or a success marker,
 * so whole tables of inputs compare as strings. The scratch directory outlives a run, so tests
 * that need a path to be absent remove it first.
 */
#include "app/afr_target.h"

#include "app/errors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tracemill {
namespace {

namespace fs = std::filesystem;

// NaN marks a cell without a target. It never compares equal, not even to itself, so the tests
// check for it with std::isnan instead of EXPECT_EQ.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

fs::path scratch_dir() {
  const fs::path dir = fs::path(TRACEMILL_BUILD_DIR) / "test_scratch" / "afr_target";
  fs::create_directories(dir);
  return dir;
}

// Binary mode keeps the bytes exactly as given, which the encoding and byte-for-byte cases depend
// on. The stream closes on return, so the content is on disk before the caller opens the path.
fs::path write_file(const std::string& name, const std::string& bytes) {
  const fs::path path = scratch_dir() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return path;
}

// A file that can't be opened gives an empty string instead of an error, so a missing file shows
// up as a text mismatch.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two load rows by two RPM columns, with distinct values on each axis so that swapped axes would
// show.
MapData fuel_map_2x2() {
  MapData m;
  m.name = "veBins1";
  m.values = {{50.0, 55.0}, {60.0, 65.0}};
  m.row_bins = {20.0, 40.0};
  m.col_bins = {1000.0, 2000.0};
  m.row_units = "kPa";
  m.col_units = "RPM";
  m.units = "VE";
  return m;
}

// Returns the loader's message, or "(loaded)" when nothing was thrown. Only AfrTargetError is
// caught; another exception type escapes and fails the test. Each call overwrites the same
// case.json, so calls must not overlap.
std::string load_error(const std::string& text, const MapData& fuel = fuel_map_2x2()) {
  const fs::path path = write_file("case.json", text);
  try {
    load_afr_target_json(path, fuel);
  } catch (const AfrTargetError& e) {
    return e.what();
  }
  return "(loaded)";
}

// The exact layout the writer must produce: two-space steps, one number per line, null for a NaN
// cell and no newline after the last brace.
const char* const EXAMPLE_TEXT = R"({
  "name": "AFR Target",
  "version": 1,
  "axis_source": "fuel_map_bins",
  "row_source": "Load",
  "fuel_map_name": "veBins1",
  "row_bins": [
    20.0,
    40.0
  ],
  "rpm_bins": [
    1000.0,
    2000.0
  ],
  "values": [
    [
      13.5,
      null
    ],
    [
      14.7,
      13.2
    ]
  ]
})";

TEST(AfrTargetFile, WritesTheExampleTextByteForByte) {
  MapData target = blank_afr_target_for_fuel_map(fuel_map_2x2());
  target.values = {{13.5, NaN}, {14.7, 13.2}};
  const fs::path path = scratch_dir() / "nested" / "deeper" / "example.json";
  // Removing the tree left by an earlier run means the save has to create both parent directories
  // itself.
  fs::remove_all(scratch_dir() / "nested");
  save_afr_target_json(path, target, fuel_map_2x2());
  EXPECT_EQ(read_file(path), EXAMPLE_TEXT);
}

// Bins and cells treat non-finite numbers differently: bins keep them as NaN and Infinity, while
// cells become null. The target here has no bins of its own, so the ones found in the text can
// only come from the fuel map.
TEST(AfrTargetFile, WritesFuelMapBinsNonFiniteCellsAsNullAndEmptyValues) {
  MapData fuel = fuel_map_2x2();
  fuel.name = "veBins2 \"rear\"";
  fuel.row_bins = {NaN, 1e-05};
  fuel.col_bins = {INF, -0.0};
  MapData target;
  // One row of three cells doesn't fit the 2x2 fuel map, yet the save must accept it: shape is
  // checked on loading.
  target.values = {{INF, -INF, 1e16}};
  const fs::path path = scratch_dir() / "odd.json";
  save_afr_target_json(path, target, fuel);
  const std::string text = read_file(path);
  EXPECT_NE(text.find(R"("fuel_map_name": "veBins2 \"rear\"")"), std::string::npos) << text;
  // The leading spaces are part of the check: bins sit four spaces deep and cells six. The numbers
  // also pin the text form, such as 1e-05 with a two-digit exponent and -0.0 with its sign.
  EXPECT_NE(text.find("    NaN,\n    1e-05\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    Infinity,\n    -0.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("      null,\n      null,\n      1e+16\n"), std::string::npos) << text;

  // With no rows at all, the list stays on one line as [] instead of being opened and closed on
  // separate lines.
  target.values.clear();
  save_afr_target_json(path, target, fuel_map_2x2());
  const std::string empty = read_file(path);
  EXPECT_NE(empty.find("\"values\": []\n}"), std::string::npos) << empty;
  EXPECT_EQ(empty.back(), '}');
}

TEST(AfrTargetFile, FailedWriteKeepsTheOldFile) {
  // A directory already occupies the destination name, so the file can't be put there; the save
  // must throw and leave the directory in place.
  const fs::path dir = scratch_dir() / "is_a_folder.json";
  fs::create_directories(dir);
  MapData target = blank_afr_target_for_fuel_map(fuel_map_2x2());
  EXPECT_THROW(save_afr_target_json(dir, target, fuel_map_2x2()), IoError);
  EXPECT_TRUE(fs::is_directory(dir));

  // Here a regular file stands where a parent directory is needed, so creating the path fails
  // before there is a place to write.
  const fs::path blocker = write_file("blocker", "x");
  EXPECT_THROW(save_afr_target_json(blocker / "sub" / "t.json", target, fuel_map_2x2()), IoError);
  EXPECT_EQ(read_file(blocker), "x");
}

TEST(AfrTargetFile, RoundTripTurnsNonFiniteCellsIntoNaN) {
  MapData target = blank_afr_target_for_fuel_map(fuel_map_2x2());
  // INF is saved as null, and null loads as NaN, so a round trip loses the difference between the
  // two. Finite cells must come back as the identical double, hence the exact comparisons below.
  target.values = {{12.8, INF}, {NaN, 14.7}};
  const fs::path path = scratch_dir() / "round_trip.json";
  save_afr_target_json(path, target, fuel_map_2x2());
  const MapData back = load_afr_target_json(path, fuel_map_2x2());
  EXPECT_EQ(back.name, "AFR Target");
  EXPECT_EQ(back.units, "AFR");
  EXPECT_EQ(back.row_units, "kPa");
  EXPECT_EQ(back.col_units, "RPM");
  EXPECT_EQ(back.row_bins, fuel_map_2x2().row_bins);
  EXPECT_EQ(back.col_bins, fuel_map_2x2().col_bins);
  ASSERT_EQ(back.values.size(), 2u);
  EXPECT_EQ(back.values[0][0], 12.8);
  EXPECT_TRUE(std::isnan(back.values[0][1]));
  EXPECT_TRUE(std::isnan(back.values[1][0]));
  EXPECT_EQ(back.values[1][1], 14.7);
}

TEST(AfrTargetFile, SavingAgainstOtherBinsWritesThoseBinsAndTheCellsAsTheyAre) {
  MapData target = blank_afr_target_for_fuel_map(fuel_map_2x2());
  target.values = {{13.0, 13.1}, {13.2, 13.3}};
  MapData other = fuel_map_2x2();
  // Three load bins against two rows of cells. The save writes both as they are, and the load
  // against the same bins passes the bin check and then stops at the row count.
  other.row_bins = {10.0, 30.0, 50.0};
  const fs::path path = scratch_dir() / "other_bins.json";
  save_afr_target_json(path, target, other);
  const Json written = parse_json(read_file(path));
  EXPECT_EQ(written["row_bins"].size(), 3u);
  EXPECT_EQ(written["values"].size(), 2u);
  EXPECT_EQ(load_error(read_file(path), other), "AFR Target Map values must have 3 rows");
}

TEST(AfrTargetFile, LoadsLenientFiles) {
  const MapData fuel = fuel_map_2x2();
  {
    // Each key is optional. Without values the result is a grid of NaN in the fuel map's shape,
    // with units taken from the fuel map too.
    const MapData m = load_afr_target_json(write_file("empty.json", "{}"), fuel);
    ASSERT_EQ(m.values.size(), 2u);
    for (const auto& row : m.values) {
      ASSERT_EQ(row.size(), 2u);
      for (double v : row) EXPECT_TRUE(std::isnan(v));
    }
    EXPECT_EQ(m.row_units, "kPa");
  }
  // An empty bin list counts as absent, bins may be numeric strings with spaces around them, and
  // 20.0000005 is close enough to 20. A NaN bin passes the comparison although an infinite one is
  // refused. A null axis_source is accepted, but a null row_source is not.
  const char* accepted[] = {
      R"({"row_bins": [], "version": 2, "name": "x", "fuel_map_name": "y", "axis_source": null})",
      R"({"row_bins": [20.0000005, NaN], "rpm_bins": ["1000", " nan "]})",
      R"({"row_bins": [20, 40], "rpm_bins": [1000, 2000.0000005], "values": null, "extra": [1]})",
      R"({"values": [[true, false], ["13.5", NaN]], "row_source": "Load", "axis_source": "fuel_map_bins"})",
      R"({"values": [[1, 2], [3, 4]], "values": [[null, null], [Infinity, -Infinity]]})",
  };
  for (const char* text : accepted) EXPECT_EQ(load_error(text), "(loaded)") << text;

  // Booleans load as 1 and 0, and numeric strings as their number.
  const MapData cells = load_afr_target_json(
      write_file("cells.json", R"({"values": [[true, false], ["13.5", NaN]], "rpm_bins": ["1000", 2000]})"),
      fuel);
  EXPECT_EQ(cells.values[0][0], 1.0);
  EXPECT_EQ(cells.values[0][1], 0.0);
  EXPECT_EQ(cells.values[1][0], 13.5);
  EXPECT_TRUE(std::isnan(cells.values[1][1]));
  // An Infinity literal in a cell survives loading, although the writer would have put null there.
  const MapData infinite =
      load_afr_target_json(write_file("inf.json", R"({"values": [[Infinity, null], [1, 2]]})"), fuel);
  EXPECT_EQ(infinite.values[0][0], INF);
}

// Inputs with two faults fix the order: axis_source, row_source, both bin lists read, load bins
// compared, RPM bins compared, then values. For example, row_bins [1, 2, 3] with rpm_bins 5
// reports the RPM list, because neither axis is compared until both are read.
TEST(AfrTargetFile, RefusesInTheOrderOfTheChecks) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An integer of 400 digits is not accepted as a number, while 1e999999 is, and then fails the
  // comparison. 2000.000001 is refused because near 2000 the subtraction of doubles gives about
  // 1.0000001e-06, just over the tolerance. Value rows are handled one at a time, so "rich" in the
  // first row is reported before the short second row.
  const std::vector<Case> cases = {
      {"[1, 2]", "AFR Target Map must be a JSON object"},
      {R"({"axis_source": "own"})", "AFR Target Map axis_source must be fuel_map_bins"},
      {R"({"axis_source": ["fuel_map_bins"]})", "AFR Target Map axis_source must be fuel_map_bins"},
      {R"({"axis_source": 1, "row_source": null})", "AFR Target Map axis_source must be fuel_map_bins"},
      {R"({"row_source": null})", "AFR Target Map row_source must be Load"},
      {R"({"row_source": "load"})", "AFR Target Map row_source must be Load"},
      {R"({"row_source": "Load "})", "AFR Target Map row_source must be Load"},
      {R"({"row_source": "Load", "row_bins": {"a": 1}})", "AFR Target Map row_bins must be a list"},
      {R"({"row_bins": "20, 40"})", "AFR Target Map row_bins must be a list"},
      {R"({"row_bins": [20, null]})", "AFR Target Map row_bins must contain numbers"},
      {R"({"row_bins": [20, "x"], "rpm_bins": 5})", "AFR Target Map row_bins must contain numbers"},
      {R"({"row_bins": [1, 2, 3], "rpm_bins": 5})", "AFR Target Map rpm_bins must be a list"},
      {R"({"rpm_bins": [[1000], 2000]})", "AFR Target Map rpm_bins must contain numbers"},
      {R"({"rpm_bins": [1000, )" + std::string(400, '9') + "]}",
       "AFR Target Map rpm_bins must contain numbers"},
      {R"({"rpm_bins": [1000, 1e999999]})", "AFR Target Map RPM bins do not match the selected fuel Map"},
      {R"({"rpm_bins": [1000, 2000.000001]})", "AFR Target Map RPM bins do not match the selected fuel Map"},
      {R"({"row_bins": [20.00001, 40], "rpm_bins": [0, 0]})",
       "AFR Target Map Load bins do not match the selected fuel Map"},
      {R"({"row_bins": [20], "values": 1})", "AFR Target Map Load bins do not match the selected fuel Map"},
      {R"({"row_bins": [Infinity, 40]})", "AFR Target Map Load bins do not match the selected fuel Map"},
      {R"({"rpm_bins": [1000, 2000.00001], "values": 1})",
       "AFR Target Map RPM bins do not match the selected fuel Map"},
      {R"({"rpm_bins": [1000, 2000, 3000]})", "AFR Target Map RPM bins do not match the selected fuel Map"},
      {R"({"values": [[1, 2]]})", "AFR Target Map values must have 2 rows"},
      {R"({"values": {"0": [1, 2], "1": [3, 4]}})", "AFR Target Map values must have 2 rows"},
      {R"({"values": [[1, 2], [3]]})", "AFR Target Map values must have 2 columns per row"},
      {R"({"values": [[1, 2], 3]})", "AFR Target Map values must have 2 columns per row"},
      {R"({"values": [[1, "rich"], [3]]})", "AFR Target Map values must contain numbers or null"},
      {R"({"values": [[1, 2], [3, [4]]]})", "AFR Target Map values must contain numbers or null"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(c.text), c.message) << c.text;
}

TEST(AfrTargetFile, DifferenceOfExactly1e06Passes) {
  MapData fuel = fuel_map_2x2();
  // A bin at zero makes the subtraction exact, so the limit itself can be tested: 1e-06 passes on
  // either side and the slightly larger number does not.
  fuel.row_bins = {0.0, 40.0};
  EXPECT_EQ(load_error(R"({"row_bins": [1e-06, 40]})", fuel), "(loaded)");
  EXPECT_EQ(load_error(R"({"row_bins": [1.0000000000000002e-06, 40]})", fuel),
            "AFR Target Map Load bins do not match the selected fuel Map");
  EXPECT_EQ(load_error(R"({"row_bins": [-1e-06, 40]})", fuel), "(loaded)");
}

TEST(AfrTargetFile, RowCountMessageUsesTheFuelMapsRows) {
  MapData fuel = fuel_map_2x2();
  fuel.row_bins.assign(13, 0.0);
  // Thirteen rows make the number in the message differ from the usual 2, which shows that it
  // follows the fuel map. The text has no bins, so the check goes straight to the rows.
  for (int i = 0; i < 13; ++i) fuel.row_bins[i] = 10.0 * i;
  EXPECT_EQ(load_error(R"({"values": [[1, 2]]})", fuel), "AFR Target Map values must have 13 rows");
}

// Missing file, directory, invalid UTF-8, byte order mark, trailing second value, truncated text
// and empty file all share one message with the path. Text that parses but isn't an object gets
// its own message instead.
TEST(AfrTargetFile, UnreadableFilesAllGiveTheReadMessage) {
  const fs::path missing = scratch_dir() / "missing.json";
  fs::remove(missing);
  const fs::path folder = scratch_dir() / "a_folder";
  fs::create_directories(folder);
  const std::vector<fs::path> paths = {
      missing,
      folder,
      write_file("latin1.json", "{\"name\": \"caf\xE9\"}"),
      write_file("bom.json", "\xEF\xBB\xBF{}"),
      write_file("two.json", "{} {}"),
      write_file("broken.json", "{\"values\": [1,"),
      write_file("blank.json", ""),
  };
  for (const fs::path& path : paths) {
    try {
      load_afr_target_json(path, fuel_map_2x2());
      // Without this a file that loads would pass unnoticed, since the expectation sits in the
      // catch block.
      ADD_FAILURE() << path << " loaded";
    } catch (const AfrTargetError& e) {
      EXPECT_EQ(std::string(e.what()), "Could not read AFR Target Map: " + path.string());
    }
  }
}

TEST(AfrTargetLookup, NearestBinIndex) {
  struct Case {
    std::vector<double> bins;
    double value;
    std::size_t index;
  };
  // Ties go to the earlier index: 15 lies 5 from both 10 and 20 and gives 0. Bins need not be
  // sorted. A NaN in the first bin keeps index 0, but a later NaN is passed over. Empty bins and a
  // NaN value also give 0, so a caller must rule those out itself.
  const Case cases[] = {
      {{}, 5.0, 0},
      {{10, 20, 30}, 15.0, 0},
      {{10, 20, 30}, 25.0, 1},
      {{10, 20, 30}, 26.0, 2},
      {{10, 20, 30}, -100.0, 0},
      {{10, 20, 30}, 1e9, 2},
      {{30, 10, 20}, 19.0, 2},
      {{NaN, 10, 20}, 19.0, 0},
      {{10, NaN, 20}, 19.0, 2},
      {{10, 20}, NaN, 0},
      {{20, 20, 10}, 20.0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(_nearest_bin_index(c.bins, c.value), c.index) << c.value;
}

TEST(AfrTargetLookup, PerSampleTargets) {
  MapData target = blank_afr_target_for_fuel_map(fuel_map_2x2());
  target.values = {{13.5, NaN}, {14.7, INF}};
  // RPM has nine samples and load eight, so the result has eight. Samples outside the bins use the
  // edge cell: 500 RPM at load 45 gives row 1, column 0, which is 14.7. An infinite cell is passed
  // through, but a non-finite sample gives NaN rather than the cell at index 0.
  const std::vector<double> rpm{1000, 1500, 2600, 500, NaN, 1000, INF, 2000, 1000};
  const std::vector<double> load{20, 30, 40, 45, 20, NaN, 40, -INF};
  const auto out = afr_target_values_for_log(target, rpm, load);
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[0], 13.5);
  EXPECT_EQ(out[1], 13.5);  // halfway on both axes: lower bins
  EXPECT_EQ(out[2], INF);
  EXPECT_EQ(out[3], 14.7);
  for (std::size_t i : {4u, 5u, 6u, 7u}) EXPECT_TRUE(std::isnan(out[i])) << i;

  MapData ragged = target;
  // The bins still describe 2x2 but only one cell exists. The second sample falls on a missing
  // column and the third on a missing row, and both must give NaN.
  ragged.values = {{13.0}};
  const auto short_rows = afr_target_values_for_log(ragged, {1000, 2000, 1000}, {20, 20, 40});
  EXPECT_EQ(short_rows[0], 13.0);
  EXPECT_TRUE(std::isnan(short_rows[1]));
  EXPECT_TRUE(std::isnan(short_rows[2]));

  MapData no_bins = fuel_map_2x2();
  // Index 0 is returned for an empty axis, but there is no cell behind it, so the sample must give
  // NaN.
  no_bins.col_bins.clear();
  const auto none = afr_target_values_for_log(blank_afr_target_for_fuel_map(no_bins), {1000}, {20});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(std::isnan(none[0]));
}

TEST(AfrTargetMap, BlankMapHasTheFuelMapsShape) {
  const MapData blank = blank_afr_target_for_fuel_map(fuel_map_2x2(), "Spare");
  EXPECT_EQ(blank.name, "Spare");
  // Leaving out the name argument gives the default name.
  EXPECT_EQ(blank_afr_target_for_fuel_map(fuel_map_2x2()).name, AFR_TARGET_MAP_NAME);
  EXPECT_EQ(blank.units, AFR_TARGET_UNITS);
  EXPECT_EQ(blank.row_units, "kPa");
  EXPECT_EQ(blank.col_units, "RPM");
  ASSERT_EQ(blank.values.size(), 2u);
  for (const auto& row : blank.values) {
    ASSERT_EQ(row.size(), 2u);
    for (double v : row) EXPECT_TRUE(std::isnan(v));
  }
}

// The standard target map's fuel-map shape: engine load rows, RPM columns.
MapData standard_fuel_map() {
  MapData m;
  m.name = "veBins1";
  m.row_bins = {10, 15, 20, 30, 40, 50, 60, 70, 80, 90, 100, 125, 150};
  m.col_bins = {800,  1000, 1350, 1600, 1900, 2200, 2500, 2800, 3100, 3400,
                3700, 4000, 4500, 5000, 5500, 6000, 6500, 7000, 7500, 8000};
  // The 100.0 cells only fill the 13 by 20 shape; the target takes its bins from this map, not its
  // cells.
  m.values.assign(m.row_bins.size(), std::vector<double>(m.col_bins.size(), 100.0));
  return m;
}

// Stoichiometric at idle and light load where the ECM runs closed loop,
// richer with load and at high RPM for power and cooling.
MapData standard_afr_target() {
  const MapData fuel = standard_fuel_map();
  MapData target = blank_afr_target_for_fuel_map(fuel);
  for (std::size_t r = 0; r < fuel.row_bins.size(); ++r) {
    for (std::size_t c = 0; c < fuel.col_bins.size(); ++c) {
      const double load = fuel.row_bins[r];
      const double rpm = fuel.col_bins[c];
      double afr = 14.6;
      // At load 100 and 5000 RPM this takes off 60 * 0.025 = 1.5, leaving 13.1.
      if (load > 40) afr -= (load - 40) * 0.025;
      // Starts above load 30, one row earlier than the load term, and reaches its full 0.4 at 8000
      // RPM.
      if (rpm > 5000 && load > 30) afr -= (rpm - 5000) / 3000.0 * 0.4;
      // The floor is applied before rounding: load 150 at 8000 RPM comes to 14.6 - 2.75 - 0.4 =
      // 11.45 and is raised to 12.6. Rounding to tenths keeps the numbers in the file short.
      target.values[r][c] = std::round(std::max(afr, 12.6) * 10.0) / 10.0;
    }
  }
  return target;
}

TEST(StandardAfrTarget, ResourceIsWhatTheWriterWrites) {
  const fs::path source =
      fs::path(TRACEMILL_TEST_DATA) / ".." / ".." / "app" / "resources" / "afr_target_standard.json";
  // Setting this variable rewrites the resource in the source tree from the formula above, which
  // is needed after changing that formula or the writer's layout.
  if (std::getenv("TRACEMILL_WRITE_STANDARD_AFR_TARGET") != nullptr) {
    save_afr_target_json(source, standard_afr_target(), standard_fuel_map());
  }
  const fs::path fresh = scratch_dir() / "standard.json";
  save_afr_target_json(fresh, standard_afr_target(), standard_fuel_map());
  EXPECT_EQ(read_file(source), read_file(fresh));

  const fs::path copied = fs::path(TRACEMILL_BUILD_DIR) / "app" / "resources" / "afr_target_standard.json";
  // The program's path points to a copy under the build directory, so a regenerated resource must
  // reach that copy too before the loaded values can match.
  EXPECT_EQ(STANDARD_AFR_TARGET_PATH, fs::weakly_canonical(copied));
  const MapData loaded = load_afr_target_json(STANDARD_AFR_TARGET_PATH, standard_fuel_map());
  const MapData expected = standard_afr_target();
  // Whole-vector equality works because the standard map has no NaN cell; a single one would make
  // the comparison fail.
  EXPECT_EQ(loaded.values, expected.values);
  EXPECT_EQ(loaded.values[0][0], 14.6);
  EXPECT_LT(loaded.values.back().back(), 13.0);
}

}  // namespace
}  // namespace tracemill
