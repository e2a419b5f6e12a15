/*
 * Checks how EEPROM images become maps, from single values up to a full read over a simulated
 * line. The first tests call the decoding helpers on hand-made variables; the next run whole
 * extractions and dump files against a small fixture database, with ab100_image() as the usual
 * image. The last two use the shipped definitions: one checks their layout, the other writes known
 * raw values into an image, reads it back through EcmClient and EcmSimulator and compares the
 * decoded maps. Refused values are compared by their exact message through invalid_value().
 */
#include "app/ecm/extract_maps.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "app/ecm/client.h"
#include "app/errors.h"
#include "tests/ecm/ecm_simulator.h"

namespace tracemill {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;
using Axis = std::vector<double>;

// Loaded on first use and then shared by the tests as a const object, so no test can alter it for
// another.
const EcmDefinitionDatabase& fixture_db() {
  static const EcmDefinitionDatabase db(fs::path(TRACEMILL_TEST_DATA) / "ecm" / "definitions.json");
  return db;
}

// Tests set rows, cols, skip, elements or size themselves where they matter. The name "Probe" is
// what the expected error messages begin with.
EepromVariable make_variable(std::int64_t offset, std::int64_t element_size, double scale = 1.0,
                             double translate = 0.0) {
  EepromVariable v{};
  v.name = "Probe";
  v.offset = offset;
  v.element_size = element_size;
  v.scale = scale;
  v.translate = translate;
  return v;
}

// Returns the message so that a test can compare it whole. If nothing is thrown, the marker text
// matches no expected message; an exception of an unrelated type passes through and fails the
// test.
std::string invalid_value(const std::function<void()>& f) {
  try {
    f();
  } catch (const InvalidValueError& error) {
    return error.what();
  }
  return "<no invalid-value error>";
}

// A negative offset counts back from the end: 512 - 256 = 256, and element 3 of two bytes lies at
// 256 + 6 = 262. Bytes 02 01 give 0x0102 = 258, and 258 x 0.5 - 10 = 119.
TEST(ExtractMaps, ReadValueIsUnsignedLittleEndianScaled) {
  Bytes image(512, 0);
  image[262] = 0x02;
  image[263] = 0x01;
  EXPECT_EQ(_read_value(image, make_variable(-256, 2, 0.5, -10.0), 3), 119.0);
  image[510] = 0xFF;
  image[511] = 0xFF;
  EXPECT_EQ(_read_value(image, make_variable(510, 2, 0.25, 1.0), 0), 65535 * 0.25 + 1.0);
  // Element size 0 reads single bytes; the element that ends at the end is read.
  EXPECT_EQ(_read_value(image, make_variable(0, 0), 511), 255.0);
  // A width that is no power of two is put together byte by byte in the same way, lowest byte
  // first.
  image[0] = 1;
  image[1] = 2;
  image[2] = 3;
  EXPECT_EQ(_read_value(image, make_variable(0, 3), 0), 0x030201);
}

TEST(ExtractMaps, ElementsOutsideTheImageAreRefused) {
  Bytes image(16, 0);
  const std::string outside = "Probe points outside EEPROM data";
  // Element 1 begins at 14 + 2 = 16, the first position past the 16-byte image.
  EXPECT_EQ(invalid_value([&] { _read_value(image, make_variable(14, 2), 1); }), outside);
  EXPECT_EQ(invalid_value([&] { _read_value(image, make_variable(15, 2), 0); }), outside);  // one byte past
  // Offset -1 resolves to 15, so the second byte of the element would be at 16.
  EXPECT_EQ(invalid_value([&] { _read_value(image, make_variable(-1, 2), 0); }), outside);
  // Offset -17 resolves to -1, before the start of the image.
  EXPECT_EQ(invalid_value([&] { _read_value(image, make_variable(-17, 1), 0); }), outside);
  EXPECT_EQ(invalid_value([&] { _read_value(image, make_variable(0, 1), -1); }), outside);
  // Offset plus index times width does not fit in 64 bits here. The bounds check must refuse it
  // without a wrapped sum landing inside the image.
  EXPECT_EQ(invalid_value([&] { _read_value(image, make_variable(INT64_MAX, 2), INT64_MAX); }), outside);
  // The image has 32 bytes, so nine of them are present and only the width can be the cause.
  EXPECT_EQ(invalid_value([&] { _read_value(Bytes(32, 0), make_variable(0, 9), 0); }),
            "Probe has elements wider than 8 bytes");
}

// A row starts cols + skip elements after the one before. With 3 columns and skip 1 the second row
// starts at element 4 and element 3 is left out; with skip 0 it starts at element 3.
TEST(ExtractMaps, TableRowsSkipTheirTrailingElements) {
  Bytes image(16);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  EepromVariable table = make_variable(0, 1);
  table.rows = 2;
  table.cols = 3;
  table.skip = 1;
  EXPECT_EQ(_table_values(image, table), (Rows{{0, 1, 2}, {4, 5, 6}}));
  table.skip = 0;
  EXPECT_EQ(_table_values(image, table), (Rows{{0, 1, 2}, {3, 4, 5}}));
  table.rows = 0;
  EXPECT_TRUE(_table_values(image, table).empty());
}

TEST(ExtractMaps, TableSizesBeyondTheImageFailBeforeAnyRoomIsMade) {
  // Counts from a corrupt definitions file: each fails with a message naming
  // the variable instead of making a trillion rows.
  Bytes image(16, 0);
  struct Case {
    std::int64_t rows, cols, skip, element_size;
    const char* message;
  };
  // A row without cells reads nothing, so the bounds check on cells cannot stop a huge row count;
  // the count itself is held against the 16 bytes of the image, and 17 is already too many. The
  // cases with INT64_MAX make the cell position overflow unless it is checked first. The last case
  // is also out of bounds, which shows that the width is judged before the position.
  const Case cases[] = {
      {1'000'000'000'000, 0, 0, 1, "Probe is larger than the EEPROM image"},
      {17, 0, 0, 1, "Probe is larger than the EEPROM image"},
      {1'000'000'000'000, 2, -2, 1, "Probe is larger than the EEPROM image"},  // every row the same cells
      {1'000'000'000'000, 2, 0, 1, "Probe points outside EEPROM data"},
      {3, INT64_MAX, 0, 1, "Probe points outside EEPROM data"},
      {INT64_MAX, 2, INT64_MAX - 2, 1, "Probe points outside EEPROM data"},
      {1'000'000'000'000, 2, 0, 9, "Probe has elements wider than 8 bytes"},
  };
  for (const Case& c : cases) {
    EepromVariable table = make_variable(0, c.element_size);
    table.rows = c.rows;
    table.cols = c.cols;
    table.skip = c.skip;
    EXPECT_EQ(invalid_value([&] { _table_values(image, table); }), c.message) << c.rows << " x " << c.cols;
  }
  // What fits keeps its shape: rows without cells, and rows that share cells.
  EepromVariable table = make_variable(0, 1);
  // Sixteen rows equal the image size, the largest count that is still accepted, and give sixteen
  // empty rows.
  table.rows = 16;
  EXPECT_EQ(_table_values(image, table), Rows(16));
  table.rows = 4;
  table.cols = 2;
  // Skip -2 cancels the two columns, so the step between rows is 0 and all four rows read cells 0
  // and 1.
  table.skip = -2;
  EXPECT_EQ(_table_values(image, table), Rows(4, {0, 0}));

  EepromVariable axis = make_variable(0, 1);
  axis.elements = 1'000'000'000'000;
  EXPECT_EQ(invalid_value([&] { _linear_values(image, axis); }), "Probe points outside EEPROM data");
  // A negative count is no error and gives an empty axis.
  axis.elements = -5;
  EXPECT_TRUE(_linear_values(image, axis).empty());
}

// Without an element count the size decides: 7 bytes hold three 2-byte entries and the odd byte is
// dropped. Once elements is set it takes precedence, so 2 gives two entries although the size has
// room for three.
TEST(ExtractMaps, AxisEntriesFromElementsOrSize) {
  Bytes image(16);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
  EepromVariable axis = make_variable(0, 2);
  axis.size = 7;
  EXPECT_EQ(_linear_values(image, axis), (Axis{0x0100, 0x0302, 0x0504}));
  axis.elements = 2;
  EXPECT_EQ(_linear_values(image, axis), (Axis{0x0100, 0x0302}));
}

// An axis is reversed when its first entry is greater than its last, and the table's columns or
// rows are reversed with it so that each cell keeps its axis values. In the third case {1, 2, 3}
// becomes {3, 2, 1} by columns, and then the two rows change places.
TEST(ExtractMaps, TurningReversesDescendingAxesColumnsFirst) {
  struct Case {
    Axis rows_in, cols_in;
    Rows values_in;
    Axis rows_out, cols_out;
    Rows values_out;
  };
  const Rows v = {{1, 2, 3}, {4, 5, 6}};
  const Case cases[] = {
      {{10, 20}, {30, 20, 10}, v, {10, 20}, {10, 20, 30}, {{3, 2, 1}, {6, 5, 4}}},
      {{20, 10}, {1, 2, 3}, v, {10, 20}, {1, 2, 3}, {{4, 5, 6}, {1, 2, 3}}},
      {{20, 10}, {3, 2, 1}, v, {10, 20}, {1, 2, 3}, {{6, 5, 4}, {3, 2, 1}}},
      // Only the ends count, strictly; short or empty axes stay.
      {{5, 5}, {10, 50, 20}, v, {5, 5}, {10, 50, 20}, v},
      {{7}, {}, v, {7}, {}, v},
      {{}, {3, 9, 1}, v, {}, {1, 9, 3}, {{3, 2, 1}, {6, 5, 4}}},
  };
  for (const Case& c : cases) {
    auto [values, rows, cols] = _normalize_map_orientation(c.values_in, c.rows_in, c.cols_in);
    EXPECT_EQ(values, c.values_out);
    EXPECT_EQ(rows, c.rows_out);
    EXPECT_EQ(cols, c.cols_out);
  }
}

// A size can match either a family's EEPROM or its full image. 576 belongs to AB100 alone, while
// 512 fits two families, so the caller must choose. An empty id given to extract_eeprom_maps()
// takes the same path and fails with the same message.
TEST(ExtractMaps, DetectsTheFamilyBySizeOrSaysWhyNot) {
  EXPECT_EQ(_detect_ecm_id(fixture_db(), 576), "AB100");
  EXPECT_EQ(invalid_value([] { _detect_ecm_id(fixture_db(), 512); }),
            "EEPROM size matches multiple ECM types: AB100, AB200. Pass ecm_id explicitly.");
  EXPECT_EQ(invalid_value([] { _detect_ecm_id(fixture_db(), 12345); }),
            "No supported ECM type has EEPROM size 12345 bytes");
  EXPECT_EQ(invalid_value([] { extract_eeprom_maps(Bytes(12345, 0), "", &fixture_db()); }),
            "No supported ECM type has EEPROM size 12345 bytes");
}

// The fixture family AB100 (576 bytes): a 2 x 3 front fuel table of 16-bit
// cells with one skipped element per row at 320, both axes descending.
Bytes ab100_image() {
  // The filler differs from the values written below, so a read from a wrong position shows up in
  // the expected results.
  Bytes image(576, 0xEE);
  // The fourth value of each row is the skipped element; 999 must not turn up in a decoded map.
  const int cells[2][4] = {{100, 102, 104, 999}, {200, 202, 204, 999}};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) {
      // Each row takes four elements of two bytes, so the second row starts at 320 + 8 = 328.
      std::size_t at = 320 + static_cast<std::size_t>((r * 4 + c) * 2);
      image[at] = static_cast<std::uint8_t>(cells[r][c] & 0xFF);
      image[at + 1] = static_cast<std::uint8_t>(cells[r][c] >> 8);
    }
  }
  const int rpm[3] = {3000, 2000, 1000};
  for (int i = 0; i < 3; ++i) {
    image[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(rpm[i] & 0xFF);
    image[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(rpm[i] >> 8);
  }
  // The row axis of the front fuel table, one byte per entry and descending, so extraction has to
  // turn the rows.
  image[10] = 80;
  image[11] = 20;
  image[20] = 5;  // Short_Axis, two entries of one byte, scale 100
  image[21] = 9;
  // The 2 x 2 rear fuel table; the loop after it fills the 2 x 3 front spark table with 0 to 50.
  for (std::size_t i = 0; i < 4; ++i) image[100 + i] = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < 6; ++i) image[110 + i] = static_cast<std::uint8_t>(10 * i);
  return image;
}

TEST(ExtractMaps, MapsWithTheirAxesAndUnits) {
  MapSet maps = extract_eeprom_maps(ab100_image(), "AB100", &fixture_db());
  // The fixture has no rear spark table.
  EXPECT_EQ(maps.names(), (std::vector<std::string>{"veBins1", "veBins2", "advTable1"}));

  const MapData& fuel = *maps.find("veBins1");
  EXPECT_EQ(fuel.name, "veBins1");
  // raw x 0.5 - 10, both axes turned so they ascend.
  EXPECT_EQ(fuel.col_bins, (Axis{1000, 2000, 3000}));
  EXPECT_EQ(fuel.row_bins, (Axis{20, 80}));
  // The stored rows decode to {40, 41, 42} and {90, 91, 92}, for example 104 x 0.5 - 10 = 42.
  // Turning the columns and then the rows puts 92 first.
  EXPECT_EQ(fuel.values, (Rows{{92, 91, 90}, {42, 41, 40}}));
  EXPECT_EQ(fuel.units, "VE");
  EXPECT_EQ(fuel.row_units, "kPa");
  EXPECT_EQ(fuel.col_units, "RPM");  // the axis has an empty unit text

  // This table names no axes, so its bins are empty while the axis units fall back to default
  // labels.
  const MapData& rear = *maps.find("veBins2");
  EXPECT_TRUE(rear.row_bins.empty());
  EXPECT_TRUE(rear.col_bins.empty());
  EXPECT_EQ(rear.values, (Rows{{1, 2}, {3, 4}}));
  EXPECT_EQ(rear.row_units, "Load");
  EXPECT_EQ(rear.col_units, "RPM");
  EXPECT_EQ(rear.units, "");

  // An undefined row axis is empty; a short column axis stays short.
  const MapData& spark = *maps.find("advTable1");
  EXPECT_TRUE(spark.row_bins.empty());
  EXPECT_EQ(spark.row_units, "Load");
  // The raw entries 5 and 9 times the scale 100. Two bins stand beside three columns of values;
  // the axis is not padded.
  EXPECT_EQ(spark.col_bins, (Axis{500, 900}));
  EXPECT_EQ(spark.values, (Rows{{0, 10, 20}, {30, 40, 50}}));
}

TEST(ExtractMaps, FamilyChoice) {
  const Bytes image = ab100_image();
  // Found by size, given whole as a version text, or unknown (no maps, no error).
  EXPECT_EQ(extract_eeprom_maps(image, "", &fixture_db()).size(), 3u);
  EXPECT_EQ(extract_eeprom_maps(image, "AB100 rev 7", &fixture_db()).find("veBins1")->values,
            extract_eeprom_maps(image, "", &fixture_db()).find("veBins1")->values);
  EXPECT_TRUE(extract_eeprom_maps(image, "QQQQQ", &fixture_db()).empty());
  // The last argument limits which tables are read. Names that the family does not define are
  // passed over, so only the rear fuel map remains.
  EXPECT_EQ(extract_eeprom_maps(image, "AB100", &fixture_db(), {"Tab_Fuel_Rear", "Tab_Spark_Rear", "Other"})
                .names(),
            (std::vector<std::string>{"veBins2"}));
}

TEST(ExtractMaps, AnythingOutsideTheImageFailsTheWholeExtraction) {
  // Offset -256 counts back past the start of a 200-byte image.
  EXPECT_EQ(invalid_value([] { extract_eeprom_maps(Bytes(200, 0), "AB100", &fixture_db()); }),
            "Tab_Fuel_Front points outside EEPROM data");

  // An axis is decoded whole before it is cut, so a surplus entry outside fails.
  auto db = EcmDefinitionDatabase(std::make_shared<const Json>(parse_json(R"({
    "eeprom": {"SMALL": {"category": 1, "size": 8, "xsize": 8, "type": "t"}},
    "variables": {"1": {
      "Tab_Fuel_Front": {"offset": 0, "size": 2, "rows": 1, "cols": 2, "elements": null, "element_size": 1,
        "skip": 0, "scale": 1, "translate": 0, "axis_scale": 1, "axis_translate": 0, "xaxis": "Long", "yaxis": null},
      "Long": {"offset": 4, "size": 5, "rows": null, "cols": null, "elements": null, "element_size": 1,
        "skip": null, "scale": 1, "translate": 0, "axis_scale": 1, "axis_translate": 0, "xaxis": null, "yaxis": null}}},
    "names": {}})")));
  // Long has five one-byte entries from offset 4, so its last is at 8, just past an 8-byte image.
  // The table needs only the first two, yet the extraction fails.
  EXPECT_EQ(invalid_value([&] { extract_eeprom_maps(Bytes(8, 0), "SMALL", &db); }),
            "Long points outside EEPROM data");
  // One more byte brings the last entry inside, and the axis is then cut to the table's two
  // columns. With an explicit id, extract_eeprom_maps() accepts an image whose size differs from
  // the definition.
  EXPECT_EQ(extract_eeprom_maps(Bytes(9, 0), "SMALL", &db).find("veBins1")->col_bins, (Axis{0, 0}));
}

TEST(ExtractMaps, DumpFileIsTheImage) {
  // The process id keeps test runs that share a temporary directory out of each other's files.
  const fs::path folder = fs::path(::testing::TempDir()) / ("tm_ecm_dump_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path dump = folder / "ecm.bin";
  const Bytes image = ab100_image();
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before it is loaded.
  std::ofstream(dump, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  MapFileData data = load_eeprom_maps(dump, "", &fixture_db());
  EXPECT_EQ(data.path, dump);
  EXPECT_EQ(data.maps.names(), (std::vector<std::string>{"veBins1", "veBins2", "advTable1"}));
  EXPECT_EQ(data.maps.find("veBins1")->values, (Rows{{92, 91, 90}, {42, 41, 40}}));
  EXPECT_THROW(load_eeprom_maps(folder / "missing.bin", "AB100", &fixture_db()), IoError);
  // A directory is reported as a read failure, just like a missing file, not as an empty dump.
  EXPECT_THROW(load_eeprom_maps(folder, "AB100", &fixture_db()), IoError);
  fs::remove_all(folder);
}

TEST(ExtractMaps, DumpFilesOfTheWrongSizeOrFamilyAreRefusedBeforeDecoding) {
  const fs::path folder = fs::path(::testing::TempDir()) / ("tm_ecm_sizes_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  // Writes a file of the given length filled with 0x01 and returns its path. These tests depend on
  // the length alone, and a repeated name overwrites the earlier file.
  auto file_of = [&](const std::string& name, std::size_t bytes) {
    const fs::path path = folder / name;
    std::ofstream(path, std::ios::binary) << std::string(bytes, '\x01');
    return path;
  };
  // The message names both accepted sizes, the bare EEPROM and the full image, so any other length
  // is refused with this text.
  const std::string ab100 = "an EEPROM of ECM type AB100 (EEPROM size 512) has 512 bytes (576 as a full image).";
  // The largest EEPROM the fixture knows is AB200's 600 bytes (LONGERID is looked up as LONGE).
  ASSERT_EQ(invalid_value([&] { load_eeprom_maps(file_of("short.bin", 300), "AB100", &fixture_db()); }),
            "short.bin is 300 bytes, but " + ab100);
  // 601 is one byte above the largest size known to the fixture, so the exact length can still be
  // reported.
  EXPECT_EQ(invalid_value([&] { load_eeprom_maps(file_of("long.bin", 601), "AB100", &fixture_db()); }),
            "long.bin is 601 bytes, but " + ab100);
  // Without an id there is no family to name, so the message gives the overall limit instead.
  EXPECT_EQ(invalid_value([&] { load_eeprom_maps(file_of("long.bin", 601), "", &fixture_db()); }),
            "long.bin is 601 bytes, but no ECM type has an EEPROM larger than 600 bytes.");
  // A device without end is read no further than that.
  EXPECT_EQ(invalid_value([&] { load_eeprom_maps("/dev/zero", "AB100", &fixture_db()); }),
            "zero is more than 600 bytes, but " + ab100);
  // A dump of the family's EEPROM size decodes.
  EXPECT_EQ(load_eeprom_maps(file_of("eeprom.bin", 512), "AB100", &fixture_db()).maps.size(), 3u);
  // LookupError is not what invalid_value() catches, hence the explicit try. extract_eeprom_maps()
  // returns no maps for the same id, but loading a file must report it.
  try {
    load_eeprom_maps(file_of("ok.bin", 576), "QQQQQ", &fixture_db());
    ADD_FAILURE() << "a family the definitions lack must not decode into no maps";
  } catch (const LookupError& error) {
    EXPECT_STREQ(error.what(), "Unsupported ECM type: QQQQQ");
  }
  fs::remove_all(folder);
}

// The shipped definitions: every family's pages tile its image, and every
// primary map and axis lies inside one page without overlapping another.
TEST(ShippedDefinitions, LayoutsAreConsistent) {
  EcmDefinitionDatabase db;
  std::set<std::int64_t> categories;
  for (const EepromInfo& info : db.eeprom_infos()) {
    categories.insert(info.category);
    // Page number that holds each byte of the full image, with -1 for a byte not yet covered.
    // Finding a number already there means two pages overlap, and a -1 left at the end means a
    // gap.
    std::vector<int> owner(static_cast<std::size_t>(info.xsize), -1);
    for (const EepromPage& page : db.pages(info.ecm_id)) {
      // A read request carries its offset in one byte, so a longer page could not be addressed.
      ASSERT_LE(page.length, 256);
      for (std::int64_t i = page.start; i < page.start + page.length; ++i) {
        ASSERT_EQ(owner.at(static_cast<std::size_t>(i)), -1) << info.ecm_id << " pages overlap";
        owner[static_cast<std::size_t>(i)] = static_cast<int>(page.number);
      }
    }
    for (int o : owner) ASSERT_NE(o, -1) << info.ecm_id << " has bytes outside every page";

    // Several tables can share one axis, so each axis is claimed only the first time it is named.
    std::set<std::string> seen;
    std::vector<std::string> claimed(static_cast<std::size_t>(info.xsize));
    // Marks count elements, starting at element first, as belonging to v. A failed ASSERT in here
    // leaves only the lambda, so the loops around it carry on.
    auto claim = [&](const EepromVariable& v, std::int64_t first, std::int64_t count) {
      std::int64_t base = v.offset >= 0 ? v.offset : info.xsize + v.offset;
      std::int64_t begin = base + first * v.element_size;
      std::int64_t end = begin + count * v.element_size;
      ASSERT_GE(begin, 0) << v.name;
      ASSERT_LE(end, info.xsize) << v.name;
      // Pages are contiguous and do not overlap, so the run lies inside one page if its first and
      // last bytes do.
      ASSERT_EQ(owner[static_cast<std::size_t>(begin)], owner[static_cast<std::size_t>(end - 1)]) << v.name;
      for (std::int64_t i = begin; i < end; ++i) {
        std::string& who = claimed[static_cast<std::size_t>(i)];
        // A variable may claim its own bytes again; only a different name counts as an overlap.
        ASSERT_TRUE(who.empty() || who == v.name) << v.name << " overlaps " << who;
        who = v.name;
      }
    };
    for (const std::string& name : PRIMARY_MAPS) {
      EepromVariable map = db.variable(info.ecm_id, name);
      // Only the cells are claimed, row by row. The skipped elements between rows stay free for
      // other variables.
      for (std::int64_t r = 0; r < map.rows; ++r) claim(map, r * (map.cols + map.skip), map.cols);
      for (const auto& axis_name : {map.xaxis, map.yaxis}) {
        ASSERT_TRUE(axis_name.has_value()) << name;
        if (!seen.insert(*axis_name).second) continue;
        EepromVariable axis = db.variable(info.ecm_id, *axis_name);
        std::int64_t count = axis.elements ? axis.elements : axis.size / axis.element_size;
        // An axis may be longer than the table side it serves, because extraction cuts it, but it
        // must not be shorter.
        ASSERT_GE(count, axis_name == map.xaxis ? map.cols : map.rows) << *axis_name;
        claim(axis, 0, count);
      }
    }
  }
  // Without these lower limits an empty database would pass, since the loops above would check
  // nothing.
  EXPECT_GE(db.eeprom_infos().size(), 3u);
  EXPECT_GE(categories.size(), 2u);
}

// Raw little-endian values of a variable, rows with their skip, written into an image.
void put(Bytes& image, const EepromVariable& v, const std::vector<std::uint64_t>& raw,
         std::int64_t per_row = 0) {
  std::int64_t base = v.offset >= 0 ? v.offset : static_cast<std::int64_t>(image.size()) + v.offset;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    std::int64_t index = static_cast<std::int64_t>(i);
    // Leaves the same gaps between rows that extraction skips. With 3 values per row and skip 1,
    // value 4 is row 1, column 1 and goes to element 1 x 4 + 1 = 5. A per_row of 0 writes the
    // values without gaps, as the axes need.
    if (per_row) index = (index / per_row) * (per_row + v.skip) + index % per_row;
    for (std::int64_t b = 0; b < v.element_size; ++b) {
      image[static_cast<std::size_t>(base + index * v.element_size + b)] =
          static_cast<std::uint8_t>(raw[i] >> (8 * b));
    }
  }
}

TEST(ShippedDefinitions, MapsReadFromTheSimulatedEcmAscend) {
  EcmDefinitionDatabase db;
  const std::string family = "TM2B4";
  const EepromInfo info = db.eeprom_info(family);
  Bytes image(static_cast<std::size_t>(info.xsize), 0xEE);  // skipped elements keep 0xEE

  EepromVariable fuel = db.variable(family, "Tab_Fuel_Front");
  EepromVariable rpm = db.variable(family, *fuel.xaxis);
  EepromVariable load = db.variable(family, *fuel.yaxis);
  std::vector<std::uint64_t> rpm_raw, load_raw, cells;
  // Descending, so that extraction must turn the columns; the load axis below ascends and its rows
  // stay in place.
  for (std::int64_t i = 0; i < rpm.elements; ++i) rpm_raw.push_back(static_cast<std::uint64_t>(160 - 9 * i));
  for (std::int64_t i = 0; i < load.elements; ++i) load_raw.push_back(static_cast<std::uint64_t>(20 + 6 * i));
  for (std::int64_t r = 0; r < fuel.rows; ++r) {
    // Each cell encodes its own row and column, distinct for up to 16 columns, so a misplaced cell
    // can be told from its value.
    for (std::int64_t c = 0; c < fuel.cols; ++c) cells.push_back(static_cast<std::uint64_t>(r * 16 + c));
  }
  put(image, rpm, rpm_raw);
  put(image, load, load_raw);
  put(image, fuel, cells, fuel.cols);

  std::vector<testing::EcmSimulator::Page> pages;
  for (const EepromPage& p : db.pages(family)) {
    pages.push_back(
        {static_cast<int>(p.number), static_cast<std::size_t>(p.start), static_cast<std::size_t>(p.length)});
  }
  // The client is given no family below and has to find it in this version text, so the text must
  // begin with the family id.
  testing::EcmSimulator ecm(image, pages, "TM2B4 sim 2.1");
  std::pair<std::string, Bytes> read;
  {
    // The inner scope destroys the client's transport before decoding starts and while the
    // simulator is still running.
    SerialTransport transport(ecm.port());
    read = EcmClient(transport).read_eeprom("", &db);
  }
  // One version request and 80 page reads. A retry or another read size in the client changes this
  // count.
  EXPECT_EQ(ecm.requests().size(), 1u + 32u + 3u * 16u);
  // Compares the 0xEE filler too, so a page read from the wrong place is caught before any
  // decoding.
  ASSERT_EQ(read.second, image);

  MapSet maps = extract_eeprom_maps(read.second, read.first, &db);
  ASSERT_EQ(maps.names(), (std::vector<std::string>{"veBins1", "veBins2", "advTable1", "advTable2"}));
  const MapData& ve = *maps.find("veBins1");
  ASSERT_EQ(ve.col_bins.size(), static_cast<std::size_t>(fuel.cols));
  EXPECT_TRUE(std::is_sorted(ve.col_bins.begin(), ve.col_bins.end()));
  // After turning, the first bin is the last raw entry. With 12 columns that would be 160 - 9 x 11
  // = 61, times the scale.
  EXPECT_EQ(ve.col_bins.front(), (160 - 9 * (fuel.cols - 1)) * rpm.scale);
  EXPECT_EQ(ve.row_bins.front(), 20.0);
  ASSERT_EQ(ve.values.size(), static_cast<std::size_t>(fuel.rows));
  // Columns turned: the first column holds what the ECM keeps last in a row.
  for (std::size_t r = 0; r < ve.values.size(); ++r) {
    ASSERT_EQ(ve.values[r].size(), static_cast<std::size_t>(fuel.cols));
    for (std::size_t c = 0; c < ve.values[r].size(); ++c) {
      // Column c holds the raw cell cols - 1 - c. With 12 columns, row 1 would start with 16 + 11
      // = 27 before scaling.
      EXPECT_EQ(ve.values[r][c],
                static_cast<double>(r * 16 + (static_cast<std::size_t>(fuel.cols) - 1 - c)) * fuel.scale);
    }
  }
  EXPECT_EQ(ve.units, "VE %");
  EXPECT_EQ(ve.row_units, "kPa");
  EXPECT_EQ(ve.col_units, "RPM");
  // The spark tables use the first rows of the same load axis.
  const MapData& spark = *maps.find("advTable1");
  EXPECT_EQ(spark.row_bins.size(), static_cast<std::size_t>(db.variable(family, "Tab_Spark_Front").rows));
  EXPECT_EQ(spark.row_bins, Axis(ve.row_bins.begin(),
                                 ve.row_bins.begin() + static_cast<std::ptrdiff_t>(spark.row_bins.size())));
  // The version text read from the simulator also supplies the family in the source name.
  EXPECT_EQ(ecu_map_source_name(read.first), "ECU-TM2B4.eeprom");
}

}  // namespace
}  // namespace tracemill
