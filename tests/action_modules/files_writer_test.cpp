// The map-file writer: both forms byte for byte, the value texts in any
// locale, round trips through the reader, and saves that cannot be done.
#include "app/action_modules/files.h"

#include "app/afr_target.h"
#include "app/errors.h"
#include "tests/action_modules/files_test_support.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/generated_files.h"
#include "tests/support/unwritable_folder.h"
#include "tests/support/window_state.h"

#include <QApplication>
#include <QLocale>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <thread>

namespace tracemill::testing {
namespace {

// It compares unequal to itself, so the tests that use it look at the written text "nan" and do
// not compare cell values.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The German number format, in the C library and in Qt, for one scope.
class GermanLocale {
 public:
  // setlocale with a null name reports the current locale without changing it. The text is copied
  // into a string because a later setlocale call may overwrite the buffer it points to. Both old
  // formats are taken here, before the body replaces them.
  GermanLocale() : previous_c_(std::setlocale(LC_ALL, nullptr)), previous_qt_(QLocale()) {
    // A null result means the locale is not installed, and the C library then keeps its former
    // one. Qt brings its own number formats, so the next line works either way.
    c_locale_set_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  }
  // Also runs when a failed ASSERT leaves the test early, so the German format does not leak into
  // the tests that follow in the same process.
  ~GermanLocale() {
    std::setlocale(LC_ALL, previous_c_.c_str());
    QLocale::setDefault(previous_qt_);
  }
  // False means printf-style output still uses the former format, so a caller must not expect a
  // decimal comma from it.
  bool c_locale_set() const { return c_locale_set_; }

 private:
  std::string previous_c_;
  QLocale previous_qt_;
  bool c_locale_set_ = false;
};

// Runs one table of values twice, first in the locale the process started with and then under
// GermanLocale. A formatter that followed the locale would pass the first round and write
// "12,3457" in the second.
TEST(MapFileValue, TextsAreTheSameInEveryLocale) {
  // Whole values keep their full digits, so 2^70 stays 1180591620717411303424, while others get
  // six significant digits: -999999.75 rounds to -1000000 and becomes "-1e+06", and 3.0000001
  // shrinks to "3". Negative zero and negative NaN lose their sign.
  const std::pair<double, const char*> cases[] = {
      {14.0, "14"},
      {-0.0, "0"},
      {12.345678, "12.3457"},
      {-2.25, "-2.25"},
      {0.00001, "1e-05"},
      {3.0000001, "3"},
      {NaN, "nan"},
      {-NaN, "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {0.0001, "0.0001"},
      {1234567.5, "1.23457e+06"},
      {-999999.75, "-1e+06"},
      {1180591620717411303424.0, "1180591620717411303424"},
      {-7.0, "-7"},
      {0.1, "0.1"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FileActions::_format_map_file_value(value), text) << text;
  // Stays in force until the test ends, so the second pass over the cases runs under it.
  GermanLocale german;
  if (german.c_locale_set()) {
    // Proves that the C library really prints a comma now. Without this the second pass could
    // succeed just because the locale had no effect.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.2f", 1.5);
    ASSERT_STREQ(probe, "1,50") << "the German C locale is in force";
  } else {
    std::fprintf(stderr, "de_DE.UTF-8 is not installed; only Qt's locale is German\n");
  }
  EXPECT_EQ(QLocale().toString(1.5), "1,5");
  for (const auto& [value, text] : cases) EXPECT_EQ(FileActions::_format_map_file_value(value), text) << text;
}

// Shorthand for one table. The braces fill MapData by position, so the order here has to follow
// its members. The values hold one inner vector per row, so their count matches `rows` and the
// length of each matches `cols`.
MapData map(const std::string& name, std::vector<std::vector<double>> values, std::vector<double> rows,
            std::vector<double> cols, std::string row_units, std::string col_units, std::string units) {
  return MapData{name,
                 std::move(values),
                 std::move(rows),
                 std::move(cols),
                 std::move(row_units),
                 std::move(col_units),
                 std::move(units)};
}

// The map set behind GENERATED_EXAMPLE. advTable1 goes in before veBins2 to show that the written
// order does not come from the set, and veBins2 is 2 by 3 so that swapped rows and columns would
// show.
MapFileData read_from_ecu() {
  MapFileData data;
  data.path = "ECU-ABCDE.eeprom";
  // Neither this map nor the AFR target map below appears in the expected text, because the
  // generated form has room for the four standard tables alone.
  data.maps.set("other", map("other", {{1, 2}, {3, 4}}, {1, 2}, {1, 2}, "a", "b", "c"));
  data.maps.set("advTable1", map("advTable1", {{10, 10.5}, {-2.25, 3.0000001}}, {0, 50}, {1000, 6000}, "TPS",
                                 "RPM", "deg & <x>"));
  data.maps.set("veBins2", map("veBins2", {{50, 12.345678, NaN}, {60, -0.0, 0.00001}}, {20, 80.5},
                               {1000, 2000, 3000}, "kPa", "rpm", "%"));
  data.maps.set(AFR_TARGET_MAP_NAME, map(AFR_TARGET_MAP_NAME, {{13, 14}, {13, 14}}, {20, 80.5}, {1000, 2000},
                                         "kPa", "rpm", "AFR"));
  return data;
}

// The axes are numbered by the table's place among those written, not by the digit in its name:
// veBins2 comes first and gets tpsBins1 and rpmBins1, advTable1 comes second and gets tpsBins2 and
// rpmBins2. The signature is the source's stem without "ECU-". The text ends without a line feed.
const char* const GENERATED_EXAMPLE =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<msq xmlns=\"urn:tracemill:map-file\">\n"
    "  <bibliography author=\"tracemill\" writeDate=\"\" />\n"
    "  <versionInfo fileFormat=\"4\" nPages=\"1\" signature=\"ABCDE\" />\n"
    "  <page number=\"0\">\n"
    "    <constant name=\"z_factor\">4.00</constant>\n"
    "    <constant name=\"tpsBins1\" rows=\"2\" units=\"kPa\">\n"
    "      20\n"
    "      80.5\n"
    "</constant>\n"
    "    <constant name=\"rpmBins1\" rows=\"3\" units=\"rpm\">\n"
    "      1000\n"
    "      2000\n"
    "      3000\n"
    "</constant>\n"
    "    <constant name=\"veBins2\" rows=\"2\" cols=\"3\" units=\"%\">\n"
    "      50 12.3457 nan\n"
    "      60 0 1e-05\n"
    "</constant>\n"
    "    <constant name=\"tpsBins2\" rows=\"2\" units=\"TPS\">\n"
    "      0\n"
    "      50\n"
    "</constant>\n"
    "    <constant name=\"rpmBins2\" rows=\"2\" units=\"RPM\">\n"
    "      1000\n"
    "      6000\n"
    "</constant>\n"
    "    <constant name=\"advTable1\" rows=\"2\" cols=\"2\" units=\"deg &amp; &lt;x&gt;\">\n"
    "      10 10.5\n"
    "      -2.25 3\n"
    "</constant>\n"
    "  </page>\n"
    "</msq>";

// Saves the same set twice, the second time under the German locale, and expects identical bytes.
// This covers the whole path to the file, where the value test above covers the formatter alone.
TEST_F(FilesTest, GeneratedFormByteForByte) {
  GuiApp& w = make_window();
  put_maps(w, read_from_ecu());
  const fs::path out = dir / "generated.msq";
  w.actions->save_map_file(out);
  EXPECT_EQ(read_text(out), GENERATED_EXAMPLE);
  {
    GermanLocale german;
    w.actions->save_map_file(dir / "german.msq");
  }
  EXPECT_EQ(read_text(dir / "german.msq"), GENERATED_EXAMPLE);
}

// Uses sources that do not end in .msq, so each save takes the generated form. The first part
// varies the path with no maps at all, the second puts in the four tables in mixed order.
TEST_F(FilesTest, GeneratedFormSignatureAndTables) {
  GuiApp& w = make_window();
  // The signature is the file stem with "ECU-" taken out, cut to five characters. The removal is a
  // single pass: "ECECU-U-AB" becomes "ECU-AB", which is not searched again, and the cut gives
  // "ECU-A". The umlaut case shows that characters are counted, not bytes.
  const std::pair<const char*, const char*> signatures[] = {
      {"/dumps/r1.bin", "signature=\"r1\""},
      {"/dumps/ECU-ECU-XYZ12345.eeprom", "signature=\"XYZ12\""},
      {"ECU-ÄÖÜßé9.eeprom", "signature=\"ÄÖÜßé\""},
      {"/dumps/.bin", "signature=\".bin\""},
      {"/dumps/ECECU-U-AB.bin", "signature=\"ECU-A\""},
  };
  for (const auto& [path, signature] : signatures) {
    put_maps(w, MapFileData{path, {}});
    w.actions->save_map_file(dir / "s.msq");
    const std::string text = read_text(dir / "s.msq");
    EXPECT_NE(text.find(signature), std::string::npos) << path;
    // No standard table: the frame and z_factor alone.
    EXPECT_NE(
        text.find(
            "  <page number=\"0\">\n    <constant name=\"z_factor\">4.00</constant>\n  </page>\n</msq>"),
        std::string::npos)
        << text;
  }
  // All four tables, numbered by their position.
  MapFileData four;
  four.path = "x.bin";
  // Deliberately not the order in which the tables are written, so the check below fails if the
  // writer simply follows the set.
  for (const char* name : {"advTable2", "veBins2", "advTable1", "veBins1"})
    four.maps.set(name, map(name, {{1, 2}, {3, 4}}, {1, 2}, {3, 4}, "r", "c", "u"));
  put_maps(w, std::move(four));
  w.actions->save_map_file(dir / "four.msq");
  const std::string text = read_text(dir / "four.msq");
  std::vector<std::string> order;
  // Collects the constants' names in file order. The 6 is the length of name=" and is added to
  // reach the first letter of the name, then again to move the search past the match.
  for (std::size_t at = 0; (at = text.find("name=\"", at)) != std::string::npos; at += 6)
    order.push_back(text.substr(at + 6, text.find('"', at + 6) - at - 6));
  // The order is fixed: fuel tables first, then advance tables, each behind its two axes.
  // advTable1 is the third table here, so its axes are tpsBins3 and rpmBins3.
  EXPECT_EQ(order, (std::vector<std::string>{"z_factor", "tpsBins1", "rpmBins1", "veBins1", "tpsBins2",
                                             "rpmBins2", "veBins2", "tpsBins3", "rpmBins3", "advTable1",
                                             "tpsBins4", "rpmBins4", "advTable2"}));
}

// A map file with the XML features a rewrite could spoil: two namespaces, an entity, an attribute
// default from the DOCTYPE, character references, comments, a processing instruction and an empty
// element. It also has two constants called veBins1, one in each namespace.
const char* const TEMPLATE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- saved by hand -->\n"
    "<!DOCTYPE msq [<!ENTITY deg \"°\"><!ATTLIST page kind CDATA \"fuel\">]>\n"
    "<msq xmlns=\"http://example.invalid/map\" xmlns:x=\"http://example.invalid/extra\" xml:lang=\"de\">\n"
    "  <bibliography author=\"A &amp; B\" writeDate=\"2026-01-01\"/>\n"
    "  <?app keep?>\n"
    "  <page number=\"0\">\n"
    "    <!-- front -->\n"
    "    <constant name=\"rpmBins1\" rows=\"3\" units=\"rpm\">\n"
    "      1000\n"
    "      2000\n"
    "      3000\n"
    "    </constant>\n"
    "    <constant name=\"veBins1\" rows=\"2\" cols=\"3\" units=\"&deg;\" x:note=\"a&#10;b\">\n"
    "      1 2 3\n"
    "      4 5 6\n"
    "    </constant>\n"
    "    <x:constant name=\"veBins1\" rows=\"2\" cols=\"3\"/>\n"
    "    <constant name=\"label\">&lt;keep&gt; &#x41;</constant>\n"
    "    <empty></empty>\n"
    "  </page>\n"
    "</msq>\n"
    "<!-- trailing -->\n";

// What TEMPLATE becomes. Comments, the processing instruction and the DOCTYPE go, but the
// whitespace around those inside the root stays, which leaves the blank-looking lines. The default
// kind="fuel" and the degree sign are written out. Both veBins1 constants take the new values on
// one line, while the axis and the label keep their text.
const char* const TEMPLATE_WRITTEN =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<ns0:msq xmlns:ns0=\"http://example.invalid/map\" xmlns:ns1=\"http://example.invalid/extra\" "
    "xml:lang=\"de\">\n"
    "  <ns0:bibliography author=\"A &amp; B\" writeDate=\"2026-01-01\" />\n"
    "  \n"
    "  <ns0:page number=\"0\" kind=\"fuel\">\n"
    "    \n"
    "    <ns0:constant name=\"rpmBins1\" rows=\"3\" units=\"rpm\">\n"
    "      1000\n"
    "      2000\n"
    "      3000\n"
    "    </ns0:constant>\n"
    "    <ns0:constant name=\"veBins1\" rows=\"2\" cols=\"3\" units=\"°\" ns1:note=\"a&#10;b\">1 2.5 3 4 5 "
    "1e-05</ns0:constant>\n"
    "    <ns1:constant name=\"veBins1\" rows=\"2\" cols=\"3\">1 2.5 3 4 5 1e-05</ns1:constant>\n"
    "    <ns0:constant name=\"label\">&lt;keep&gt; A</ns0:constant>\n"
    "    <ns0:empty />\n"
    "  </ns0:page>\n"
    "</ns0:msq>";

// veBins1 matches the 2 by 3 constants in TEMPLATE. advTable9 has no constant there and so must
// leave no trace. The AFR target map finds its constant just in the second, plain template of the
// test.
MapFileData template_maps(const fs::path& path) {
  MapFileData data;
  data.path = path;
  data.maps.set("veBins1",
                map("veBins1", {{1, 2.5, 3}, {4, 5, 0.00001}}, {1, 2}, {1000, 2000, 3000}, "%", "rpm", "°"));
  data.maps.set("advTable9", map("advTable9", {{1, 1}, {1, 1}}, {1, 2}, {1, 2}, "", "", ""));
  data.maps.set(AFR_TARGET_MAP_NAME, map(AFR_TARGET_MAP_NAME, {{NaN, 13}}, {1}, {1, 2}, "", "", "AFR"));
  return data;
}

// Checks the template form, where the source file is parsed and written again with the values of
// the maps it names. The first half uses TEMPLATE, the second a small file without namespaces.
TEST_F(FilesTest, TemplateFormByteForByte) {
  GuiApp& w = make_window();
  const fs::path tune = dir / "tune.msq";
  write_text(tune, TEMPLATE);
  put_maps(w, template_maps(tune));
  w.actions->save_map_file(dir / "out.msq");
  EXPECT_EQ(read_text(dir / "out.msq"), TEMPLATE_WRITTEN);

  // Plain elements stay unprefixed; a constant named after the AFR target map takes its values.
  write_text(tune,
             "<msq>\r\n <constant name=\"AFR Target\" rows=\"1\" cols=\"2\">\r\n  x\r\n </constant>\r\n"
             " <constant name=\"z\" units=\"a&#9;b&quot;\">\t1 \r\n 2</constant></msq>");
  // The map set still names `tune` as its source, so rewriting that file is enough to change the
  // template. Carriage returns come out as plain line feeds, and a tab is written as &#09; in an
  // attribute but stays a raw tab in text.
  w.actions->save_map_file(dir / "plain.msq");
  EXPECT_EQ(read_text(dir / "plain.msq"),
            "<?xml version='1.0' encoding='utf-8'?>\n"
            "<msq>\n <constant name=\"AFR Target\" rows=\"1\" cols=\"2\">nan 13</constant>\n"
            " <constant name=\"z\" units=\"a&#09;b&quot;\">\t1 \n 2</constant></msq>");
}

// The writer must take the frame from the file as it is at save time and the values from memory.
// The page number is changed on disk and a cell in memory, and both have to show up in the result.
TEST_F(FilesTest, TemplateIsReadAgainAtSaveTime) {
  GuiApp& w = make_window();
  const fs::path tune = dir / "base.msq";
  write_generated_map(tune);
  put_maps(w, tune);
  w.map_file_data->maps.find("veBins1")->values[0][0] = 12.5;

  // Changed on disk after loading: the new content is the template.
  std::string changed = generated_map_text();
  // 17 is the length of the page tag being replaced. If the generated text had no such tag, find
  // would give npos and replace would throw, so the test cannot pass without the change.
  changed.replace(changed.find("<page number=\"1\">"), 17, "<page number=\"7\">");
  write_text(tune, changed);
  // Saving over the template itself works.
  w.actions->save_map_file(tune);
  const std::string text = read_text(tune);
  // The ns0 prefix shows the template form was used, and the 7 shows the file was read afresh.
  EXPECT_NE(text.find("<ns0:page number=\"7\">"), std::string::npos);
  const MapFileData again = parse_msq(tune);
  EXPECT_EQ(again.maps.find("veBins1")->values[0][0], 12.5);
  EXPECT_EQ(again.maps.find("veBins2")->values, w.map_file_data->maps.find("veBins2")->values);
  EXPECT_EQ(text.back(), '>') << "no line feed at the end";
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// The same content is saved from four file names, so a difference in the output can come from the
// name alone.
TEST_F(FilesTest, TheSourceSuffixInAnyCaseDecidesTheForm) {
  GuiApp& w = make_window();
  // A file called just "msq" has no suffix, so it counts as a foreign source and gets the
  // generated form.
  const std::pair<const char*, bool> sources[] = {
      {"BASE.MSQ", true}, {"tune.Msq", true}, {"export.xml", false}, {"msq", false}};
  for (const auto& [name, template_form] : sources) {
    write_generated_map(dir / name);
    put_maps(w, dir / name);
    w.actions->save_map_file(dir / "out.msq");
    const std::string text = read_text(dir / "out.msq");
    // Two marks of the generated form: its own namespace, and a z_factor constant without a
    // prefix. In the template form the constants of this file carry ns0, so the unprefixed text is
    // not found. Both searches therefore have to agree with `template_form`.
    EXPECT_EQ(text.find(MAP_FILE_NAMESPACE) == std::string::npos, template_form) << name;
    EXPECT_EQ(text.find("<constant name=\"z_factor\">") == std::string::npos, template_form) << name;
  }
}

// Equal to 6 significant digits, whole values exactly.
void expect_close(const std::vector<std::vector<double>>& actual,
                  const std::vector<std::vector<double>>& expected, const std::string& what) {
  // The size checks protect the indexing below. A failed ASSERT leaves this helper but not the
  // calling test, which goes on to its next check.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t r = 0; r < expected.size(); ++r) {
    ASSERT_EQ(actual[r].size(), expected[r].size()) << what;
    for (std::size_t c = 0; c < expected[r].size(); ++c) {
      const double e = expected[r][c];
      // Six significant digits are off by at most half a unit in the sixth, which is 5e-6 of the
      // value in the worst case. 61.123456 is written as 61.1235, off by 0.000044 where about
      // 0.0003 is allowed.
      if (std::trunc(e) == e)
        EXPECT_EQ(actual[r][c], e) << what << " " << r << "," << c;
      else
        EXPECT_NEAR(actual[r][c], e, std::abs(e) * 5e-6) << what << " " << r << "," << c;
    }
  }
}

// Four full 16 by 16 tables under a source that leads to the generated form. The fixed seed makes
// a failing run repeatable.
MapFileData random_tables(unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-50.0, 250.0);
  MapFileData data;
  data.path = "/dumps/ride.xpr";
  std::vector<double> rows, cols, spark_rows;
  for (int i = 0; i < 16; ++i) {
    // Fuel rows run from 10 to 122.5, columns from 800 to 8300 and spark rows from 0.25 to 30.25.
    // The fractions make the axes pass through the rounding too.
    rows.push_back(10.0 + 7.5 * i);
    cols.push_back(800.0 + 500.0 * i);
    spark_rows.push_back(2.0 * i + 0.25);
  }
  for (const char* name : {"veBins1", "veBins2", "advTable1", "advTable2"}) {
    std::vector<std::vector<double>> values(16, std::vector<double>(16));
    for (auto& row : values)
      for (double& v : row) v = value(random);
    // A random value is hardly ever whole, so this cell makes sure the exact comparison in
    // expect_close is used.
    values[2][3] = 42.0;
    // The names starting with "a" are the advance tables, which get other rows and units than the
    // fuel tables.
    const bool spark = name[0] == 'a';
    data.maps.set(name, map(name, std::move(values), spark ? spark_rows : rows, cols, spark ? "TPS" : "kPa",
                            "RPM", spark ? "deg" : "%"));
  }
  return data;
}

// Writes the generated form and reads it with parse_msq, so writer and reader have to agree on
// names, units, shapes and values. Values are compared with expect_close because the file holds
// six digits.
TEST_F(FilesTest, GeneratedFileReadsBackWithTheSameTables) {
  GuiApp& w = make_window();
  put_maps(w, random_tables(3));
  const fs::path out = dir / "round.msq";
  w.actions->save_map_file(out);
  const MapFileData back = parse_msq(out);
  EXPECT_EQ(back.maps.names(), (std::vector<std::string>{"veBins1", "veBins2", "advTable1", "advTable2"}));
  for (const auto& [name, original] : w.map_file_data->maps) {
    const MapData* read = back.maps.find(name);
    ASSERT_NE(read, nullptr) << name;
    EXPECT_EQ(read->units, original.units) << name;
    expect_close(read->values, original.values, name);
  }
  // The fuel tables stand on their own axes.
  for (const char* name : {"veBins1", "veBins2"}) {
    const MapData& original = *w.map_file_data->maps.find(name);
    const MapData& read = *back.maps.find(name);
    // Packs the two axes as the rows of one table, so the same helper can compare them.
    expect_close({read.row_bins, read.col_bins}, {original.row_bins, original.col_bins}, name);
    EXPECT_EQ(read.row_units, original.row_units);
    EXPECT_EQ(read.col_units, original.col_units);
  }
}

// The same round trip through the template form, starting from a map file on disk with two edited
// cells in one table.
TEST_F(FilesTest, TemplateFileReadsBackWithTheEdits) {
  GuiApp& w = make_window();
  const fs::path tune = dir / "base.msq";
  write_generated_map(tune);
  put_maps(w, tune);
  MapData& rear = *w.map_file_data->maps.find("veBins2");
  // Too many digits for the file, so it comes back rounded, while the whole -3 below must come
  // back exactly.
  rear.values[4][7] = 61.123456;
  rear.values[0][19] = -3;
  w.actions->save_map_file(dir / "edited.msq");
  const MapFileData back = parse_msq(dir / "edited.msq");
  const MapFileData original = parse_msq(tune);
  ASSERT_EQ(back.maps.names(), original.maps.names());
  for (const auto& [name, map] : w.map_file_data->maps) {
    const MapData& read = *back.maps.find(name);
    expect_close(read.values, map.values, name);
    // Exact comparison is right here: the template form leaves the axis constants as they stand,
    // so the axes are read from the same text as before.
    EXPECT_EQ(read.row_bins, map.row_bins);
    EXPECT_EQ(read.col_bins, map.col_bins);
    EXPECT_EQ(read.units, map.units);
    EXPECT_EQ(read.row_units, map.row_units);
  }
}

// A save that fails has to show one box, leave the old file alone and keep the remembered folder.
// It is tried with a missing folder and with one that refuses writing.
TEST_F(FilesTest, FailedSavesKeepTheOldFileAndShowABox) {
  GuiApp& w = make_window();
  const fs::path tune = dir / "base.msq";
  write_generated_map(tune);
  put_maps(w, tune);
  // A known value, so a failed save that remembered its target folder would be noticed below.
  w.settings["last_folder"] = dir.string();

  // A folder that does not exist: a box titled after the command, the folder not remembered.
  files.save_answers = {qpath(dir / "missing" / "new.msq")};
  trigger(w, "Save Map As…");
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_EQ(files.warnings[0].title, "Save Map As");
  EXPECT_NE(files.warnings[0].text.indexOf("missing"), -1) << files.warnings[0].text.toStdString();
  EXPECT_EQ(w.settings["last_folder"], dir.string());

  const fs::path old_file = dir / "keep" / "old.msq";
  write_text(old_file, "old content");

  // A folder that cannot be written: the old file stays whole.
  {
    UnwritableFolder locked(old_file.parent_path());
    // Skipping leaves the whole test, but the checks for the missing folder have already run by
    // then.
    if (!locked.holds()) GTEST_SKIP() << "this user can write into any folder";
    files.warnings.clear();
    files.save_answers = {qpath(old_file)};
    trigger(w, "Save Map As…");
    ASSERT_EQ(files.warnings.size(), 1u);
    EXPECT_EQ(files.warnings[0].title, "Save Map As");
  }
  EXPECT_EQ(read_text(old_file), "old content");
  EXPECT_EQ(w.settings["last_folder"], dir.string());
}

// The window shown, a map file and the standard AFR target map loaded, both edited.
void show_with_edits(GuiApp& w, const fs::path& tune) {
  // Loading comes before the edits because it fills the tables they change. The edits go straight
  // into the data, so the modified flag and the cell mark of the AFR target map are set by hand.
  // The tests later look for 77.5 and 9.75 to tell edited from loaded values.
  w.show();
  QApplication::processEvents();
  write_generated_map(tune);
  w.actions->load_map_file(tune, false);
  w.actions->load_last_afr_target_map();
  w.map_file_data->maps.find("veBins1")->values[0][0] = 77.5;
  w.afr_target_map->values[0][0] = 9.75;
  w.afr_target_modified = true;
  w.modified_map_cells[AFR_TARGET_MAP_NAME] = {{0, 0}};
}

// Four save commands run against a limit on file size that stands in for a full disk. A failed
// save must change neither the old files nor what the window remembers about its file and its
// unsaved edits.
TEST_F(FilesTest, AFullDiskKeepsTheOldFileAndSaysWhy) {
  GuiApp& w = make_window();
  const fs::path tune = dir / "base.msq";
  show_with_edits(w, tune);
  ASSERT_NE(w.afr_target_map, nullptr);
  const fs::path kept = dir / "kept";
  // This folder holds the two old files and nothing else, so a forgotten temporary file shows up
  // as a third entry.
  fs::create_directories(kept);
  const fs::path old_map = kept / "old.msq";
  write_generated_map(old_map);
  const fs::path old_target = kept / "old.json";
  fs::copy_file(STANDARD_AFR_TARGET_PATH, old_target);
  const std::string map_before = read_text(old_map);
  const std::string target_before = read_text(old_target);
  w.afr_target_path = old_target;
  w.settings["last_folder"] = dir.string();

  struct Case {
    QString entry;
    fs::path source;  // of the map set; empty: as loaded
    fs::path target;
  };
  const Case cases[] = {
      {"Save Map As…", tune, old_map},
      {"Save Map As…", dir / "ride.bin", old_map},  // the generated form
      {"Save AFR Target Map", {}, old_target},
      {"Save AFR Target Map As…", {}, old_target},
  };
  for (const Case& c : cases) {
    files.warnings.clear();
    // The path set by the second case stays for the two after it, which save the AFR target map
    // instead.
    if (!c.source.empty()) w.map_file_data->path = c.source;
    files.save_answers = {qpath(c.target)};
    {
      // The block ends the limit before the checks. The events are processed inside it, so work
      // the command leaves to the event loop meets the limit as well.
      FileSizeLimit full(64);
      trigger(w, c.entry);
      QApplication::processEvents();
    }
    // The box is titled after the menu entry without its ellipsis, the character 0x2026.
    QString title = c.entry;
    title.remove(QChar(0x2026));
    ASSERT_EQ(files.warnings.size(), 1u) << c.entry.toStdString();
    EXPECT_EQ(files.warnings[0].title, title);
    EXPECT_TRUE(files.warnings[0].text.contains(FileSizeLimit::reason()))
        << files.warnings[0].text.toStdString();
    EXPECT_TRUE(files.warnings[0].text.contains(qpath(c.target))) << files.warnings[0].text.toStdString();
    EXPECT_EQ(read_text(old_map), map_before) << c.entry.toStdString();
    EXPECT_EQ(read_text(old_target), target_before) << c.entry.toStdString();
    EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 2)
        << "no temporary file is left behind";
    // The failed save is not taken as done: folder, last file, path, modified flag and cell mark
    // all stand as they did before, so the edits still count as unsaved.
    EXPECT_EQ(w.settings["last_folder"], dir.string());
    EXPECT_EQ(w.settings["last_afr_target_file"], "");
    EXPECT_EQ(w.afr_target_path, old_target);
    EXPECT_TRUE(w.afr_target_modified);
    EXPECT_EQ(w.modified_map_cells.at(AFR_TARGET_MAP_NAME).size(), 1u);
  }
  EXPECT_FALSE(fs::exists(settings_file));

  // With room again the same command saves.
  files.warnings.clear();
  // The chooser's answers are used up by now and a chooser would count as cancelled, so this
  // command must write to `afr_target_path` without asking.
  trigger(w, "Save AFR Target Map");
  EXPECT_TRUE(files.warnings.empty());
  EXPECT_EQ(load_afr_target_json(old_target, *w.map_file_data->maps.find("veBins1")).values[0][0], 9.75);
}

// Replacing the target by a renamed temporary file would turn a pipe into an ordinary file, and
// opening it for writing could wait for a reader. Both save commands have to refuse with a box and
// leave the pipe in place.
TEST_F(FilesTest, APipeIsNeverReplacedBySaving) {
  GuiApp& w = make_window();
  show_with_edits(w, dir / "base.msq");
  const fs::path pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  w.settings["last_folder"] = dir.string();
  for (const QString& entry : {QStringLiteral("Save Map As…"), QStringLiteral("Save AFR Target Map As…")}) {
    files.warnings.clear();
    files.save_answers = {qpath(pipe)};
    trigger(w, entry);
    QApplication::processEvents();
    QString title = entry;
    title.remove(QChar(0x2026));
    ASSERT_EQ(files.warnings.size(), 1u) << entry.toStdString();
    EXPECT_EQ(files.warnings[0].title, title);
    EXPECT_TRUE(files.warnings[0].text.contains("not a regular file"))
        << files.warnings[0].text.toStdString();
    EXPECT_TRUE(fs::is_fifo(pipe)) << entry.toStdString();
  }
  // The standard map was loaded and the save failed, so the window must not take the pipe as the
  // target map's file.
  EXPECT_FALSE(w.afr_target_path);
  EXPECT_EQ(w.settings["last_folder"], dir.string());
  EXPECT_FALSE(fs::exists(settings_file));
}

// Opens the writing end of a pipe as soon as someone waits to read it, so a
// reader that would wait for ever is freed, and seen.
class PipeWatch {
 public:
  // A non-blocking open for writing fails while nobody has the pipe open for reading, so success
  // means a reader is there. The thread tries again every 5 milliseconds until that happens or it
  // is told to stop.
  explicit PipeWatch(const fs::path& pipe)
      : thread_([this, pipe] {
          while (!stop_) {
            const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
              // Set before the close. Someone reading to the end gets there after the close, so
              // the flag is already up when that read returns.
              reader_waited_ = true;
              ::close(fd);
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  // The flag has to be set before the join, or the loop would go on and the join would wait for
  // ever if no reader came.
  ~PipeWatch() {
    stop_ = true;
    thread_.join();
  }
  bool reader_waited() const { return reader_waited_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> reader_waited_{false};
  // Declared last because members are built in this order: the thread starts at once and uses both
  // flags, which must exist by then.
  std::thread thread_;
};

// When the template cannot be used, the save falls back to the generated form so the edits are not
// lost. One box then names the source file, the lost content and the map that form cannot hold,
// yet the save counts as done.
TEST_F(FilesTest, EditsAreSavedWhenTheirMapFileIsGoneOrDamaged) {
  GuiApp& w = make_window();
  const fs::path tune = dir / "base.msq";
  show_with_edits(w, tune);
  // A map no generated file holds: the box names it.
  MapData extra = *w.map_file_data->maps.find("veBins1");
  extra.name = "wueTable";
  w.map_file_data->maps.set("wueTable", extra);
  w.settings["last_folder"] = dir.string();

  // Ten entities, each ten times the one before: a stands for 10 characters, b for 100, and j,
  // which the label uses, for 10^10. Expanding it would exhaust memory, so the parser has to give
  // up.
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE msq [<!ENTITY a \"aaaaaaaaaa\">";
  for (int level = 1; level <= 9; ++level) {
    const std::string previous = "&" + std::string(1, static_cast<char>('a' + level - 1)) + ";";
    laughs += "<!ENTITY " + std::string(1, static_cast<char>('a' + level)) + " \"";
    for (int i = 0; i < 10; ++i) laughs += previous;
    laughs += "\">";
  }
  laughs += "]>\n<msq><constant name=\"label\">&j;</constant></msq>";
  // Within Qt's limit for each entity, but far more text than the file holds.
  std::string expanding = "<?xml version=\"1.0\"?>\n<!DOCTYPE msq [<!ENTITY b \"" + std::string(4000, 'b') +
                          "\">]>\n<msq><constant name=\"label\">";
  // 2000 uses of a 4000 character entity make 8,000,000 characters out of a file of about 10,000.
  for (int i = 0; i < 2000; ++i) expanding += "&b;";
  expanding += "</constant></msq>";
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    std::string content;  // empty: the file is gone
    bool unreadable = false;
    bool pipe = false;
  };
  const Case cases[] = {
      {"gone", ""},
      {"not well-formed", "<msq><page></msq>"},
      {"entities without end", laughs},
      {"entities too large", expanding},
      {"unreadable", generated_map_text(), true},
      {"a pipe", "", false, true},
  };
  for (const Case& c : cases) {
    if (c.unreadable && root) continue;  // root reads any file
    // Clears what the last case left, whether a file or nothing. Deleting depends on the folder's
    // rights, so an unreadable file would be no obstacle.
    fs::remove(tune);
    if (!c.content.empty()) write_text(tune, c.content);
    if (c.unreadable) fs::permissions(tune, fs::perms::none);
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(tune.c_str(), 0600), 0);
    }
    files.warnings.clear();
    // A separate name for each case, so a file from an earlier one cannot satisfy the check that
    // this save wrote something.
    const fs::path out = dir / "saved" / (std::string(c.what) + ".msq");
    fs::create_directories(out.parent_path());
    files.save_answers = {qpath(out)};
    {
      std::optional<PipeWatch> watch;
      // Started before the command, so a save that opened the pipe and waited would be released
      // and reported instead of hanging the test.
      if (c.pipe) watch.emplace(tune);
      trigger(w, "Save Map As…");
      QApplication::processEvents();
      if (watch) {
        EXPECT_FALSE(watch->reader_waited()) << "the save waited for someone to write into the pipe";
      }
    }
    if (c.unreadable) fs::permissions(tune, fs::perms::owner_all);

    ASSERT_EQ(files.warnings.size(), 1u) << c.what;
    EXPECT_EQ(files.warnings[0].title, "Save Map As");
    const QString text = files.warnings[0].text;
    EXPECT_TRUE(text.contains(qpath(tune))) << text.toStdString();
    EXPECT_TRUE(text.contains("without the original file's other content")) << text.toStdString();
    EXPECT_TRUE(text.contains("wueTable")) << text.toStdString();
    ASSERT_TRUE(fs::exists(out)) << c.what;
    const MapFileData back = parse_msq(out);
    // wueTable is missing here, just as the box said, and the four standard tables are complete.
    EXPECT_EQ(back.maps.names(), (std::vector<std::string>{"veBins1", "veBins2", "advTable1", "advTable2"}));
    EXPECT_EQ(back.maps.find("veBins1")->values[0][0], 77.5) << c.what;
    EXPECT_EQ(saved_settings().value("last_folder", ""), out.parent_path().string()) << "a save that worked";
  }
}

// The source file is swapped for a valid one that lacks a map or has other sizes. Maps that no
// longer fit must be left out, named in the box and still treated as unsaved.
TEST_F(FilesTest, ATemplateReplacedByAnotherMapFileTakesOnlyTheMapsItStillHolds) {
  GuiApp& w = make_window();
  const fs::path tune = dir / "base.msq";
  std::string without_advtable2 = generated_map_text();
  const std::size_t from = without_advtable2.find("    <constant name=\"advTable2\"");
  // Cuts the constant from its indentation to the end of its closing line. The 12 is the length of
  // the closing tag with its line feed.
  without_advtable2.erase(from, without_advtable2.find("</constant>\n", from) + 12 - from);
  struct Case {
    const char* what;
    std::string replacement;
    std::vector<std::string> not_saved;
  };
  // The first replacement lacks advTable2 and keeps the other three. The second has axes of 5 and
  // 4 entries, so no table in memory fits it and none is saved.
  const Case cases[] = {
      {"one map less", without_advtable2, {"advTable2"}},
      {"other sizes",
       generated_map_text({10, 20, 30, 40, 50}, {1000, 2000, 3000, 4000}),
       {"veBins1", "veBins2", "advTable1", "advTable2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show_with_edits(w, tune);
    w.actions->select_map("advTable2");
    // This edit goes through the window's own action, unlike those in show_with_edits, and the
    // unsaved-changes question below has to name its map.
    w.actions->apply_map_value_expression({{0, 0}}, "+5");
    const double edited = w.map_file_data->maps.find("advTable2")->values[0][0];
    write_text(tune, c.replacement);
    files.warnings.clear();
    files.questions.clear();
    const fs::path out = dir / "out.msq";
    files.save_answers = {qpath(out)};
    trigger(w, "Save Map As…");
    QApplication::processEvents();

    ASSERT_EQ(files.warnings.size(), 1u);
    EXPECT_EQ(files.warnings[0].title, "Save Map As");
    const QString text = files.warnings[0].text;
    EXPECT_TRUE(text.contains(qpath(tune))) << text.toStdString();
    for (const std::string& name : c.not_saved)
      EXPECT_TRUE(text.contains(QString::fromStdString(name))) << text.toStdString();
    // Every constant keeps as many values as its rows and columns say.
    const MapFileData back = parse_msq(out);
    const MapFileData replacement = parse_msq(tune);
    for (const auto& [name, map] : back.maps) {
      // A map that was saved must hold the values from memory, and one that was not must keep
      // those of the replacement file. Comparing with the wrong side would hide a partly written
      // table.
      const bool saved = std::find(c.not_saved.begin(), c.not_saved.end(), name) == c.not_saved.end();
      EXPECT_EQ(map.values,
                saved ? w.map_file_data->maps.find(name)->values : replacement.maps.find(name)->values)
          << name;
    }
    if (c.not_saved.size() == 1) {
      EXPECT_EQ(back.maps.find("veBins1")->values[0][0], 77.5);
    }
    EXPECT_EQ(w.map_file_data->maps.find("advTable2")->values[0][0], edited);

    // What was not written is still asked about.
    files.discard_answers = {false};
    // Answering no to discarding keeps the window open, so the next case can load its maps into it
    // again.
    EXPECT_FALSE(w.close());
    ASSERT_EQ(files.questions.size(), 1u);
    EXPECT_TRUE(files.questions[0].text.contains("advTable2")) << files.questions[0].text.toStdString();
    // With one map missing, veBins1 went into the file and the question leaves it out. With other
    // sizes it was not written and has to be listed.
    EXPECT_EQ(files.questions[0].text.contains("veBins1"), c.not_saved.size() > 1);
  }
}

// Looks at the name offered in the chooser, then at what a successful save changes: the remembered
// folder moves, while the cell marks and the source stay.
TEST_F(FilesTest, SaveMapAsProposesTheSourceNameAndKeepsTheMarks) {
  GuiApp& w = make_window();
  trigger(w, "Save Map As…");
  EXPECT_TRUE(files.save_asks.empty()) << "no map set: no dialog";

  w.settings["last_folder"] = dir.string();
  // The proposal joins the remembered folder with the source's stem and "_modified.msq". The
  // source's own folder plays no part, so /elsewhere/base.msq is offered inside the test folder.
  const std::pair<fs::path, std::string> sources[] = {
      {"/elsewhere/base.msq", "base_modified.msq"},
      {"ECU-ABCDE.eeprom", "ECU-ABCDE_modified.msq"},
      {"/dumps/ride.bin", "ride_modified.msq"},
  };
  for (const auto& [source, proposed] : sources) {
    put_maps(w, MapFileData{source, {}});
    // No answer is queued, so the chooser counts as cancelled. The proposal is recorded and no
    // file is written.
    trigger(w, "Save Map As…");
    ASSERT_FALSE(files.save_asks.empty());
    EXPECT_EQ(files.save_asks.back().title, "Save Map As");
    EXPECT_EQ(files.save_asks.back().start, qpath(dir / proposed));
    EXPECT_EQ(files.save_asks.back().filter, "Map Files (*.msq);;All Files (*)");
  }

  put_maps(w, read_from_ecu());
  w.modified_map_cells["veBins2"] = {{0, 1}};
  const fs::path out = dir / "sub" / "chosen";  // no suffix is added
  fs::create_directories(out.parent_path());
  files.save_answers = {qpath(out)};
  trigger(w, "Save Map As…");
  EXPECT_TRUE(files.warnings.empty());
  EXPECT_EQ(read_text(out), GENERATED_EXAMPLE);
  // Saving under another name does not clear the marks, so the edited cell still shows as changed
  // against the source.
  EXPECT_EQ(w.modified_map_cells.at("veBins2").size(), 1u);
  EXPECT_EQ(saved_settings().value("last_folder", ""), out.parent_path().string());
  trigger(w, "Save Map As…");
  // The folder is the one just used, but the name still comes from ECU-ABCDE and not from
  // "chosen": the saved file does not become the source.
  EXPECT_EQ(files.save_asks.back().start, qpath(out.parent_path() / "ECU-ABCDE_modified.msq"));
}

}  // namespace
}  // namespace tracemill::testing
