/*
 * Checks how the definition database turns JSON into family records, page layouts and variables.
 * Definitions come from the fixture file, from JSON text inside a test, from temporary files or
 * from the program's own resource, and most checks compare returned fields or exact error texts.
 * Family lookup comes first in the page and variable queries, since the category found there
 * selects the rest. The later tests cover loading: resource definitions are shared between
 * databases, an explicit file is read at each construction, and a failed load leaves the cache
 * ready to try again.
 */
#include "app/ecm/definitions.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "app/errors.h"

namespace tracemill {
namespace {

namespace fs = std::filesystem;

const fs::path FIXTURE = fs::path(TRACEMILL_TEST_DATA) / "ecm" / "definitions.json";

EcmDefinitionDatabase fixture() { return EcmDefinitionDatabase(FIXTURE); }

// Goes straight from text to a database without a file, so each test shows the definitions it
// depends on.
EcmDefinitionDatabase inline_db(const char* text) {
  return EcmDefinitionDatabase(std::make_shared<const Json>(parse_json(text)));
}

// Catches LookupError alone; another exception type escapes and fails the test. The marker text
// stands for a call that did not throw, so it can't be mistaken for an expected message.
template <typename F>
std::string lookup_error(F&& f) {
  try {
    f();
  } catch (const LookupError& error) {
    return error.what();
  }
  return "<no lookup error>";
}

// A folder of its own under the test temp folder, removed afterwards.
class TempFolder {
 public:
  // The process id keeps test programs running side by side apart, and the removal clears what an
  // earlier process with the same id may have left. Two of these objects in one process share a
  // path, so they must not be alive together.
  TempFolder() : path(fs::path(::testing::TempDir()) / ("tm_ecm_defs_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempFolder() { fs::remove_all(path); }
  void write(const fs::path& file, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the file is complete when write
    // returns. Binary mode keeps the bytes as given, and an existing file is replaced.
    std::ofstream(path / file, std::ios::binary) << text;
  }
  fs::path path;
};

TEST(EcmDefinitions, FamilyFromTheFirstFiveCharacters) {
  auto db = fixture();
  EepromInfo info = db.eeprom_info("AB100-version 3.2");
  EXPECT_EQ(info.ecm_id, "AB100");
  EXPECT_EQ(info.category, 7);
  EXPECT_EQ(info.size, 512);
  EXPECT_EQ(info.xsize, 576);
  EXPECT_EQ(info.ecm_type, "EEPROM size 512");
  EXPECT_EQ(lookup_error([&] { db.eeprom_info("XY9999 rest"); }), "Unsupported ECM type: XY999");
  // A text shorter than five characters is used whole as the family.
  EXPECT_EQ(lookup_error([&] { db.eeprom_info("AB1"); }), "Unsupported ECM type: AB1");
  // Characters, not bytes: a non-ASCII character counts once.
  EXPECT_EQ(_family_id("\xC3\xA9"
                       "ABCDEF"),
            "\xC3\xA9"
            "ABCD");
}

TEST(EcmDefinitions, NullOrIncompleteFamilyEntries) {
  // Three kinds of bad entry: null counts as an unknown family, a missing member is a lookup error
  // whose text is just the member name, and a member of the wrong type is an InvalidValueError.
  auto db = inline_db(R"({"eeprom": {"GONE1": null, "NOTYP": {"category": 1, "size": 5, "xsize": 5},
                                      "TEXTS": {"category": "1", "size": 5, "xsize": 5, "type": "t"}}})");
  EXPECT_EQ(lookup_error([&] { db.eeprom_info("GONE1"); }), "Unsupported ECM type: GONE1");
  EXPECT_EQ(lookup_error([&] { db.eeprom_info("NOTYP"); }), "type");
  EXPECT_THROW(db.eeprom_info("TEXTS"), InvalidValueError);
  EXPECT_EQ(lookup_error([&] { inline_db("{}").eeprom_info("AB100"); }), "eeprom");
}

TEST(EcmDefinitions, IdsForSizeMatchEitherSizeOnceAscending) {
  auto db = fixture();
  EXPECT_EQ(db.eeprom_ids_for_size(512), (std::vector<std::string>{"AB100", "AB200"}));
  EXPECT_EQ(db.eeprom_ids_for_size(300), (std::vector<std::string>{"ab300"}));
  // The member name comes back whole here, whereas eeprom_infos reports it cut to LONGE.
  EXPECT_EQ(db.eeprom_ids_for_size(1000), (std::vector<std::string>{"LONGERID"}));
  EXPECT_TRUE(db.eeprom_ids_for_size(7777).empty());
}

TEST(EcmDefinitions, InfosInCharacterCodeOrder) {
  // Listed out of order on purpose: by character code digits come before capitals, and capitals
  // before small letters.
  auto db = inline_db(R"({"eeprom": {"b0001": {"category": 1, "size": 1, "xsize": 1, "type": "b"},
                                      "Q0001": {"category": 1, "size": 1, "xsize": 1, "type": "Q"},
                                      "90001": {"category": 1, "size": 1, "xsize": 1, "type": "9"},
                                      "A0001": {"category": 1, "size": 1, "xsize": 1, "type": "A"}}})");
  std::vector<std::string> ids;
  for (const EepromInfo& info : db.eeprom_infos()) ids.push_back(info.ecm_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"90001", "A0001", "Q0001", "b0001"}));
  EXPECT_TRUE(inline_db(R"({"eeprom": {}})").eeprom_infos().empty());

  // A longer member name is looked up by its first five characters.
  std::vector<std::string> fixture_ids;
  for (const EepromInfo& info : fixture().eeprom_infos()) fixture_ids.push_back(info.ecm_id);
  // LONGE appears twice because entries are not merged when their names shorten to the same five
  // characters. BROKN is listed as well, although reading its pages fails.
  EXPECT_EQ(fixture_ids, (std::vector<std::string>{"12345", "AB100", "AB200", "BROKN", "LONGE", "LONGE",
                                                   "NOPGS", "Zq123", "ab300"}));
}

// Turns each page into a (number, start, length) tuple, so whole layouts can be compared with one
// ==.
std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> layout(
    const std::vector<EepromPage>& pages) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
  for (const EepromPage& p : pages) out.emplace_back(p.number, p.start, p.length);
  return out;
}

TEST(EcmDefinitions, PageZeroSitsAtTheEndWhereverItIsListed) {
  using L = std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>;
  const char* base = R"({"eeprom": {"FAM01": {"category": 3, "size": 512, "xsize": 576, "type": "t"}},
                         "pages": {"3": [%s]}})";
  // Page 0 starts at xsize minus its size, 576 - 64 = 512. The others are stacked from 0 in listed
  // order and page 0 does not move them on: in the last case page 2 starts at 100, right after
  // page 1. The result keeps the listed order.
  const std::pair<std::string, L> cases[] = {
      {R"({"page": 1, "size": 256}, {"page": 2, "size": 256}, {"page": 0, "size": 64})",
       {{1, 0, 256}, {2, 256, 256}, {0, 512, 64}}},
      {R"({"page": 0, "size": 64}, {"page": 1, "size": 256}, {"page": 2, "size": 256})",
       {{0, 512, 64}, {1, 0, 256}, {2, 256, 256}}},
      {R"({"page": 1, "size": 100}, {"page": 0, "size": 64}, {"page": 2, "size": 30})",
       {{1, 0, 100}, {0, 512, 64}, {2, 100, 30}}},
  };
  for (const auto& [pages, expected] : cases) {
    char text[1024];
    std::snprintf(text, sizeof text, base, pages.c_str());
    EXPECT_EQ(layout(inline_db(text).pages("FAM01")), expected) << pages;
  }
  EXPECT_EQ(layout(fixture().pages("ab300 v1")), (L{{0, 297, 3}, {1, 0, 20}}));
  EXPECT_TRUE(fixture().pages("NOPGS").empty());
  EXPECT_EQ(lookup_error([] { fixture().pages("QQQQQ"); }), "Unsupported ECM type: QQQQQ");
  // The family is found here, so the error names the missing pages section and not the family.
  EXPECT_EQ(lookup_error([] {
              inline_db(R"({"eeprom": {"FAM01": {"category": 3, "size": 1, "xsize": 1, "type": "t"}}})")
                  .pages("FAM01");
            }),
            "pages");
}

TEST(EcmDefinitions, LayoutArithmeticAndImageSizeAreChecked) {
  // A definitions file the user may replace: sizes that overflow the layout,
  // or an image too large to make, fail naming the entry.
  const char* base = R"({"eeprom": {"FAM01": {"category": 3, "size": 512, "xsize": %s, "type": "t"}},
                         "pages": {"3": [%s]}})";
  // The first case overflows in 576 minus the lowest integer. In the second, -2 -
  // 9223372036854775807 is one below the lowest integer. In the third, page 1 fits exactly up to
  // the highest integer, so it is page 2 with its 1 byte that goes over and is named. The last has
  // a harmless page size but too large an image.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"576", R"({"page": 0, "size": -9223372036854775808})",
       "EEPROM page 0 of FAM01 has an invalid size: -9223372036854775808"},
      {"-2", R"({"page": 0, "size": 9223372036854775807})",
       "EEPROM page 0 of FAM01 has an invalid size: 9223372036854775807"},
      {"576", R"({"page": 1, "size": 9223372036854775807}, {"page": 2, "size": 1})",
       "EEPROM page 2 of FAM01 has an invalid size: 1"},
      {"9000000000000000000", R"({"page": 1, "size": 256})",
       "EEPROM image size of FAM01 is too large: 9000000000000000000 bytes"},
  };
  for (const auto& [xsize, pages, message] : cases) {
    char text[1024];
    std::snprintf(text, sizeof text, base, xsize, pages);
    try {
      inline_db(text).pages("FAM01");
      ADD_FAILURE() << "no error for " << pages;
    } catch (const InvalidValueError& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  // The family itself still reads, and 16 MiB is no limit yet.
  char text[1024];
  std::snprintf(text, sizeof text, base, "9000000000000000000", "");
  // eeprom_info returns the huge size unchecked; the limit applies when the pages are laid out.
  EXPECT_EQ(inline_db(text).eeprom_info("FAM01").xsize, 9000000000000000000);
  std::snprintf(text, sizeof text, base, "16777216", R"({"page": 0, "size": 64})");
  // 16 MiB is 16777216 bytes, so page 0 starts at 16777216 - 64 = 16777152.
  EXPECT_EQ(layout(inline_db(text).pages("FAM01")), (decltype(layout({})){{0, 16777152, 64}}));
}

TEST(EcmDefinitions, VariableWithItsDisplayNameAndUnits) {
  EepromVariable v = fixture().variable("AB100 full version text", "Tab_Fuel_Front");
  EXPECT_EQ(v.name, "Tab_Fuel_Front");
  EXPECT_EQ(v.label, "Front fuel");
  EXPECT_EQ(v.units, "VE");
  // The offset stays negative; the lookup does not turn it into a position in the image.
  EXPECT_EQ(v.offset, -256);
  EXPECT_EQ(v.size, 14);
  EXPECT_EQ(v.rows, 2);
  EXPECT_EQ(v.cols, 3);
  EXPECT_EQ(v.elements, 0);
  EXPECT_EQ(v.element_size, 2);
  EXPECT_EQ(v.skip, 1);
  EXPECT_EQ(v.scale, 0.5);
  EXPECT_EQ(v.translate, -10.0);
  EXPECT_EQ(v.axis_scale, 2.0);
  EXPECT_EQ(v.axis_translate, 3.0);
  EXPECT_EQ(v.xaxis, std::optional<std::string>("RPM_Desc"));
  EXPECT_EQ(v.yaxis, std::optional<std::string>("Load_Desc"));
}

TEST(EcmDefinitions, DefaultsForMembersThatCountAsNotGiven) {
  auto db = fixture();
  EepromVariable nulls = db.variable("AB100", "Nulls");
  EXPECT_EQ(nulls.rows, 0);
  EXPECT_EQ(nulls.cols, 0);
  EXPECT_EQ(nulls.elements, 0);
  EXPECT_EQ(nulls.skip, 0);
  // The element size falls back to 1, unlike the counts above, which fall back to 0.
  EXPECT_EQ(nulls.element_size, 1);
  EXPECT_EQ(nulls.scale, 1.0);           // null
  EXPECT_EQ(nulls.translate, 0.0);       // a text without a number
  EXPECT_EQ(nulls.axis_scale, 0.5);      // a text with one
  EXPECT_EQ(nulls.axis_translate, 0.0);  // the integer 0
  EXPECT_FALSE(nulls.xaxis.has_value());
  EXPECT_EQ(nulls.label, "Nulls");
  EXPECT_EQ(nulls.units, "");

  EepromVariable zeros = db.variable("AB100", "Zeros");
  // The element size is 1 here too, while the scale below keeps its 0.0: the whole-number and
  // floating-point members follow different rules for what counts as given.
  EXPECT_EQ(zeros.element_size, 1);
  EXPECT_EQ(zeros.scale, 0.0);  // 0 is a number and kept
  EXPECT_EQ(zeros.translate, 1.0);
  EXPECT_EQ(zeros.axis_scale, 2.5);
  EXPECT_EQ(zeros.axis_translate, 0.0);  // an array is no number

  // An empty display name or no names entry at all: the variable's own name.
  EXPECT_EQ(db.variable("AB100", "RPM_Desc").label, "RPM_Desc");
  EXPECT_EQ(db.variable("AB100", "RPM_Desc").units, "");
  EXPECT_EQ(db.variable("AB100", "Short_Axis").label, "Short_Axis");
  EXPECT_EQ(db.variable("AB100", "Load_Desc").units, "kPa");
}

TEST(EcmDefinitions, FloatConversion) {
  // The fallback of 1.0 differs from the expected 0.0, so a zero mistaken for a missing value
  // would show.
  EXPECT_EQ(_float(parse_json("0"), 1.0), 0.0);
  EXPECT_EQ(_float(parse_json("-2.25"), 1.0), -2.25);
  EXPECT_EQ(_float(parse_json("false"), 1.0), 0.0);
  // White space around a number in a text is accepted, but a unit after it, as in the next check,
  // makes the whole text count as no number.
  EXPECT_EQ(_float(Json(" 7.5\n"), 1.0), 7.5);
  EXPECT_EQ(_float(parse_json("\"7.5 kPa\""), 1.0), 1.0);
  EXPECT_EQ(_float(parse_json("null"), 3.0), 3.0);
  EXPECT_EQ(_float(parse_json("{}"), 3.0), 3.0);
}

TEST(EcmDefinitions, VariableLookupErrors) {
  auto db = fixture();
  struct Case {
    std::string family, name, message;
  };
  // The messages show the order of the checks: an unknown family is reported before the variable
  // is looked for, and a missing member of a variable that was found gives the bare member name.
  // The family is named by its five characters, so AB100 v2 becomes AB100.
  const Case cases[] = {
      {"AB100", "No_Skip", "skip"},
      {"AB100 v2", "Only_Here", "Only_Here is not defined for AB100"},
      {"AB100", "Gone", "Gone is not defined for AB100"},
      {"NOPGS", "Tab_Fuel_Front", "Tab_Fuel_Front is not defined for NOPGS"},
      {"QQQQQ", "Tab_Fuel_Front", "Unsupported ECM type: QQQQQ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup_error([&] { db.variable(c.family, c.name); }), c.message) << c.name;
  }
  EXPECT_THROW(db.variable("AB100", "Text_Rows"), InvalidValueError);

  // V is complete, but the file has no names section. That is an error, unlike a missing entry
  // within the section, which falls back to the variable's own name. Asking for W shows that the
  // variable is looked up before the names.
  const char* no_names = R"({"eeprom": {"FAM01": {"category": 3, "size": 1, "xsize": 1, "type": "t"}},
      "variables": {"3": {"V": {"offset": 0, "size": 1, "rows": null, "cols": null, "elements": null,
      "element_size": 1, "skip": null, "scale": 1, "translate": 0, "axis_scale": 1, "axis_translate": 0,
      "xaxis": null, "yaxis": null}}}})";
  EXPECT_EQ(lookup_error([&] { inline_db(no_names).variable("FAM01", "V"); }), "names");
  EXPECT_EQ(lookup_error([&] { inline_db(no_names).variable("FAM01", "W"); }), "W is not defined for FAM01");
  EXPECT_EQ(lookup_error([] {
              inline_db(R"({"eeprom": {"FAM01": {"category": 3, "size": 1, "xsize": 1, "type": "t"}}})")
                  .variable("FAM01", "V");
            }),
            "variables");
}

TEST(EcmDefinitions, ResourceDefinitionsAreParsedOnceAndShared) {
  EcmDefinitionDatabase first;
  EcmDefinitionDatabase second;
  // Equal addresses prove that both databases use one parsed object, not two equal ones.
  EXPECT_EQ(&first.data(), &second.data());
  EXPECT_FALSE(first.path.has_value());
  EXPECT_GE(first.eeprom_infos().size(), 3u);
}

TEST(EcmDefinitions, ExplicitFileIsReadAtEachConstruction) {
  TempFolder folder;
  folder.write("defs.json", R"({"eeprom": {"OLD00": {"category": 1, "size": 1, "xsize": 1, "type": "t"}}})");
  EcmDefinitionDatabase before(folder.path / "defs.json");
  // The first database has already parsed its file, so rewriting it must not change what that
  // object returns.
  folder.write("defs.json", R"({"eeprom": {"NEW00": {"category": 1, "size": 1, "xsize": 1, "type": "t"}}})");
  EcmDefinitionDatabase after(folder.path / "defs.json");
  EXPECT_EQ(before.eeprom_infos().front().ecm_id, "OLD00");
  EXPECT_EQ(after.eeprom_infos().front().ecm_id, "NEW00");
  EXPECT_EQ(after.path, std::optional<fs::path>(folder.path / "defs.json"));
}

TEST(EcmDefinitions, FailedLoadsAreNotCached) {
  TempFolder folder;
  const fs::path file = folder.path / "ecm_definitions.json";
  _DefinitionsCache cache;
  // The same cache meets a missing file, bytes that are not UTF-8, JSON that breaks off, and then
  // a good file. Each later result is possible only if the failure before it stored nothing and
  // the file was read again.
  EXPECT_THROW(cache.get(file), IoError);
  folder.write("ecm_definitions.json", "\xFF\xFE not text");
  EXPECT_THROW(cache.get(file), InvalidValueError);
  folder.write("ecm_definitions.json", "{\"eeprom\": ");
  EXPECT_THROW(cache.get(file), InvalidValueError);
  folder.write("ecm_definitions.json", R"({"eeprom": {}})");
  auto loaded = cache.get(file);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)["eeprom"].empty());
  // Once loaded, later changes on disk are not seen.
  folder.write("ecm_definitions.json", R"({"eeprom": {"X0000": null}})");
  // Compares pointers, so even a fresh parse with equal content would fail.
  EXPECT_EQ(cache.get(file).get(), loaded.get());
}

TEST(EcmDefinitions, TwoThreadsFillingTheCacheShareOneCopy) {
  TempFolder folder;
  folder.write("ecm_definitions.json", R"({"eeprom": {}})");
  _DefinitionsCache cache;
  // Each thread writes its own pointer, and both are read only after the joins, so the test itself
  // needs no lock. Whichever thread comes first, the two addresses must match.
  std::shared_ptr<const Json> a, b;
  std::thread first([&] { a = cache.get(folder.path / "ecm_definitions.json"); });
  std::thread second([&] { b = cache.get(folder.path / "ecm_definitions.json"); });
  first.join();
  second.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
}

TEST(EcmDefinitions, MissingExplicitFileIsAnIoError) {
  // The error comes from the constructor itself, not from the first lookup.
  EXPECT_THROW(EcmDefinitionDatabase(fs::path(TRACEMILL_TEST_DATA) / "ecm" / "no_such_file.json"), IoError);
}

}  // namespace
}  // namespace tracemill
