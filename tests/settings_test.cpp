/*
 * Exercises loading and saving of settings through real files and a real QSettings store, all kept
 * in a temporary home folder. Settings can come from three places: the file named by
 * CORVANTA_SETTINGS, the native store, or an older JSON file under the home's Library folder.
 * Tests fill these directly, then compare what load_settings returns and what save_settings leaves
 * on disk. The environment variable and the store are shared by the whole process, so the fixture
 * resets both before each test. The temporary home must be set before the first QSettings object
 * is made, which a namespace-level initialiser sees to.
 */
#include "app/settings.h"

#include "app/errors.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/unwritable_folder.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tracemill {
namespace {

namespace fs = std::filesystem;

// A home of our own for the whole program, set before anything asks Qt for
// the settings location, so no test reaches the real user's settings.
const fs::path& test_home() {
  static const fs::path home = [] {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tracemill-settings-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    // Going on without a folder of our own would leave HOME pointing at the real user's home.
    if (made == nullptr) std::abort();
    fs::path dir(made);
    setenv("HOME", dir.c_str(), 1);
    // On Linux, Qt prefers XDG_CONFIG_HOME to HOME, so a value inherited from the shell would lead
    // out of the temporary home.
    setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
    unsetenv("CORVANTA_SETTINGS");
    return dir;
  }();
  return home;
}
// Runs test_home() during static initialisation, so the environment is changed before a test body
// starts. SetUp asserts it.
const bool home_is_ready = !test_home().empty();

// GoogleTest tears environments down after the last test, so the folder outlives every fixture
// that uses it.
class HomeCleanup : public ::testing::Environment {
 public:
  void TearDown() override { fs::remove_all(test_home()); }
};
// GoogleTest takes ownership of the environment and deletes it; deleting it here too would free it
// twice.
const auto* const cleanup = ::testing::AddGlobalTestEnvironment(new HomeCleanup);

// A file that is missing or can't be opened reads as an empty string, so tests for which that
// matters check existence or non-emptiness separately.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces old content. The temporary stream is closed at the
// end of the statement, so the text is on disk before the next load.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The exact text of a saved default set: adjacent literals join into one line without a newline.
// Key order, spacing and number form all count, for example 40 for a bin count but 0.0 for a
// voltage.
const char* const DEFAULTS_TEXT =
    R"({"selected_channels": [], "last_map_file": "", "last_afr_target_file": "", "last_folder": "", )"
    R"("calculated_channels": [], "wideband": {"source_channel": "BAS", "voltage_low": 0.0, "afr_low": 10.0, )"
    R"("voltage_high": 5.0, "afr_high": 20.0, "sensor_delay_s": 0.0}, "scatter3d_channels": {"x": "RPM", )"
    R"("y": "Load", "z": "TPS 10Bit", "color": "Density"}, "scatter_histogram": {"x": "RPM", "y": "Load", )"
    R"("value": "Hit count", "method": "Count", "x_bins": 40, "y_bins": 40}, "fuel_correction": )"
    R"({"source_channel": "EGO Corr.", "o2_switch_voltage": 0.5, "o2_lean_voltage": 0.35, )"
    R"("o2_rich_voltage": 0.65, "neutral_enrichment_value": 0.0, "excluded_correction_channels": )"
    R"(["Accel Corr.", "WUE"], "neutral_enrichment_values": {"Accel Corr.": 0.0, "WUE": 100.0}, )"
    R"("correction_epsilon": 0.0, "ecu_update_period_s": 0.2, "expected_ego_step_factor": 0.013, )"
    R"("controller_bias": 0.0, "crossed_bias": 0.0, "idle_delay_s": 0.9, "cruise_delay_s": 0.6, )"
    R"("high_rpm_delay_s": 0.4}, "splitter_sizes": {}, "sample_filters": []})";

class SettingsTest : public ::testing::Test {
 protected:
  // Gives each test an empty native store, no override file and no legacy file. The files of an
  // earlier test are removed here and not in TearDown, so they stay until the next test starts.
  void SetUp() override {
    ASSERT_TRUE(home_is_ready);
    unsetenv("CORVANTA_SETTINGS");
    QSettings store("tracemill", "tracemill");
    store.clear();
    // Writes the cleared state to disk, so that tests reading the store's file directly don't meet
    // old entries.
    store.sync();
    fs::remove_all(test_home() / "Library");
    fs::remove_all(test_home() / "files");
  }
  void TearDown() override { unsetenv("CORVANTA_SETTINGS"); }

  // setenv copies the string, so a temporary path may be passed.
  static void use_file(const fs::path& path) { setenv("CORVANTA_SETTINGS", path.c_str(), 1); }
  static fs::path legacy_path() {
    return test_home() / "Library" / "Application Support" / "tracemill" / "settings.json";
  }
  // Returns the raw stored text, undecoded: a JSON string keeps its quotes, and a missing key
  // gives an empty string.
  static QString native(const char* key) { return QSettings("tracemill", "tracemill").value(key).toString(); }
  // Stores the value as given, with no JSON encoding. To store a JSON string the caller must
  // include the quotes, as in R"("/native")".
  static void set_native(const char* key, const QVariant& value) {
    QSettings store("tracemill", "tracemill");
    store.setValue(key, value);
    store.sync();
  }
};

TEST_F(SettingsTest, NothingStoredGivesIndependentDefaults) {
  Json settings = load_settings();
  EXPECT_EQ(settings, DEFAULT_SETTINGS);
  EXPECT_EQ(dump_json_line(settings), DEFAULTS_TEXT);
  // The JSON library compares 40 and 40.0 as equal, so the number types need checks of their own.
  EXPECT_TRUE(settings["scatter_histogram"]["x_bins"].is_number_integer());
  EXPECT_TRUE(settings["wideband"]["voltage_low"].is_number_float());
  // Changes a nested array and a nested object, because a shallow copy would let these edits reach
  // the shared defaults.
  settings["selected_channels"].push_back("RPM");
  settings["wideband"]["afr_low"] = 11.0;
  EXPECT_TRUE(DEFAULT_SETTINGS["selected_channels"].empty());
  EXPECT_EQ(load_settings(), DEFAULT_SETTINGS);
}

TEST_F(SettingsTest, SettingsFileHoldsTheExactOneLineText) {
  // Three folder levels are missing here, so the save has to create them.
  const fs::path path = test_home() / "files" / "deep" / "er" / "settings.json";
  use_file(path);
  EXPECT_EQ(settings_path(), path);
  Json settings = load_settings();
  EXPECT_EQ(settings, DEFAULT_SETTINGS);
  EXPECT_FALSE(fs::exists(path)) << "loading never creates the file";
  settings["ecu_baudrate"] = 38400;
  save_settings(settings);
  const std::string defaults(DEFAULTS_TEXT);
  // Drops the closing brace of the defaults and appends the new key, so "...[]}" becomes "...[],
  // "ecu_baudrate": 38400}". The comparison also rules out a trailing newline.
  EXPECT_EQ(read_file(path), defaults.substr(0, defaults.size() - 1) + R"(, "ecu_baudrate": 38400})");
  EXPECT_EQ(load_settings()["ecu_baudrate"], 38400);
}

TEST_F(SettingsTest, NonAsciiNamesAreEscapedAndComeBack) {
  const fs::path path = test_home() / "files" / "settings.json";
  use_file(path);
  Json settings = load_settings();
  settings["selected_channels"] = Json::array({"Acceleration m/s²", "Zündung 🏍"});
  save_settings(settings);
  const std::string text = read_file(path);
  // Code points above U+FFFF need two escapes: U+1F3CD becomes the surrogate pair d83c and dfcd,
  // while U+00B2 fits in one.
  EXPECT_NE(text.find(R"(["Acceleration m/s\u00b2", "Z\u00fcndung \ud83c\udfcd"])"), std::string::npos)
      << text;
  // The loop variable is unsigned because plain char may be signed, and then a byte such as 0xC2
  // would be negative and pass the check.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(load_settings()["selected_channels"], settings["selected_channels"]);

  // The native store keeps the same text per key.
  unsetenv("CORVANTA_SETTINGS");
  save_settings(settings);
  EXPECT_EQ(native("selected_channels"), R"(["Acceleration m/s\u00b2", "Z\u00fcndung \ud83c\udfcd"])");
  // An empty string is stored as its JSON text, two quote characters, which differs from an absent
  // entry.
  EXPECT_EQ(native("last_folder"), R"("")");
  EXPECT_EQ(load_settings()["selected_channels"], settings["selected_channels"]);
}

TEST_F(SettingsTest, UnusableSettingsFilesGiveDefaults) {
  const fs::path path = test_home() / "files" / "settings.json";
  // The first three are valid JSON but not objects; then come a cut-off object, an empty file and
  // bytes that are not valid UTF-8.
  const std::vector<std::string> contents = {
      "[1, 2]", "\"text\"", "42", "{\"last_folder\": ", "", "{\"last_folder\": \"\xff\xfe\"}"};
  for (const std::string& content : contents) {
    write_file(path, content);
    use_file(path);
    EXPECT_EQ(load_settings(), DEFAULT_SETTINGS) << content;
  }
}

TEST_F(SettingsTest, FileWithManyKeysMergesInOrder) {
  // A damaged settings file with tens of thousands of keys: stored defaults
  // keep their places, the other keys follow in the file's order, and the
  // whole comes back unchanged from a save.
  const fs::path path = test_home() / "files" / "settings.json";
  std::string text = "{";
  for (int i = 0; i < 30000; ++i) {
    text += "\"extra" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // Puts a default key after "extra100", so the order check below fails if stored keys simply
    // keep their file positions.
    if (i == 100) text += "\"last_folder\": \"/stored\", ";
  }
  // Closes the object after the loop's last comma, with a key that comes first in the defaults but
  // last in this file.
  text += "\"selected_channels\": [\"RPM\"]}";
  write_file(path, text);
  use_file(path);
  Json settings = load_settings();
  // The file holds 30002 keys, but two of them are default keys and replace values without adding
  // entries.
  ASSERT_EQ(settings.size(), DEFAULT_SETTINGS.size() + 30000);
  auto it = settings.begin();
  // The iterator is declared outside the loop, so it ends on the first key after the defaults,
  // where the loop over the extra keys takes over.
  for (auto want = DEFAULT_SETTINGS.begin(); want != DEFAULT_SETTINGS.end(); ++want, ++it)
    ASSERT_EQ(it.key(), want.key());
  EXPECT_EQ(settings["last_folder"], "/stored");
  EXPECT_EQ(settings["selected_channels"], Json::array({"RPM"}));
  for (int i = 0; i < 30000; ++i, ++it) {
    ASSERT_EQ(it.key(), "extra" + std::to_string(i));
    ASSERT_EQ(it.value(), i);
  }
  save_settings(settings);
  EXPECT_EQ(load_settings(), settings);
}

TEST_F(SettingsTest, OverrideFileReplacesStoreAndLegacyFile) {
  write_file(legacy_path(), R"({"last_folder": "/legacy"})");
  set_native("last_folder", R"("/native")");
  // Both other sources hold a value, yet naming a file that doesn't exist gives the plain default:
  // there is no falling back.
  use_file(test_home() / "files" / "missing.json");
  EXPECT_EQ(load_settings()["last_folder"], "");

  write_file(test_home() / "files" / "settings.json",
             R"({"last_folder": "/file", "wideband": {"afr_low": 9}})");
  use_file(test_home() / "files" / "settings.json");
  Json settings = load_settings();
  EXPECT_EQ(settings["last_folder"], "/file");
  // Merging stops at the top level. The stored object has only afr_low, so source_channel and the
  // other default wideband entries are gone.
  EXPECT_EQ(settings["wideband"], (Json{{"afr_low", 9}})) << "a stored value replaces the default whole";
  save_settings(settings);
  EXPECT_EQ(native("last_folder"), R"("/native")") << "the native store is not touched";
}

TEST_F(SettingsTest, EmptyOverrideVariableMeansTheNativeStore) {
  // A variable that is set but empty differs from an unset one to getenv; both must select the
  // native store.
  setenv("CORVANTA_SETTINGS", "", 1);
  Json settings = load_settings();
  settings["last_folder"] = "/data/logs";
  save_settings(settings);
  EXPECT_EQ(native("last_folder"), R"("/data/logs")");
  EXPECT_EQ(settings_path(), fs::path(QSettings("tracemill", "tracemill").fileName().toStdString()));
  // rfind with position 0 returns 0 only when the path starts with the home folder, which confirms
  // that the store lies inside it.
  EXPECT_EQ(settings_path().string().rfind(test_home().string(), 0), 0u) << settings_path();
}

TEST_F(SettingsTest, NativeEntriesDecodeAsJsonOrText) {
  // Four kinds of entry: JSON text is decoded, text that isn't JSON is kept as a plain string, a
  // bare number gives a number, and a key outside the defaults is ignored.
  set_native("wideband", R"({"source_channel": "AFR1"})");
  set_native("last_folder", "/home/rider/logs");
  set_native("last_map_file", 7);
  set_native("unknown_key", R"("never read")");
  Json settings = load_settings();
  EXPECT_EQ(settings["wideband"], (Json{{"source_channel", "AFR1"}}));
  EXPECT_EQ(settings["last_folder"], "/home/rider/logs");
  EXPECT_EQ(settings["last_map_file"], 7);
  EXPECT_FALSE(settings.contains("unknown_key"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : settings.items()) keys.push_back(key);
  std::vector<std::string> default_keys;
  for (const auto& [key, value] : DEFAULT_SETTINGS.items()) default_keys.push_back(key);
  EXPECT_EQ(keys, default_keys) << "stored keys keep the defaults' order";
}

TEST_F(SettingsTest, KeysAddedByFileActionsNeedASettingsFile) {
  Json settings = load_settings();
  settings["ecu_baudrate"] = 19200;
  settings["ecu_serial_port"] = "/dev/ttyUSB0";
  save_settings(settings);
  // The save does write the extra key to the native store; it's the load that passes it over, as
  // it isn't among the defaults.
  EXPECT_EQ(native("ecu_baudrate"), "19200");
  EXPECT_FALSE(load_settings().contains("ecu_baudrate"));

  // The same settings object now goes to a file, from which keys outside the defaults are read
  // back.
  use_file(test_home() / "files" / "settings.json");
  save_settings(settings);
  Json reloaded = load_settings();
  EXPECT_EQ(reloaded["ecu_baudrate"], 19200);
  EXPECT_EQ(reloaded["ecu_serial_port"], "/dev/ttyUSB0");
}

TEST_F(SettingsTest, OldFuelCorrectionKeyMigrates) {
  write_file(legacy_path(), R"({"last_folder": "/legacy"})");
  // One entry under the old key is enough for the store to count as filled, so the legacy file
  // above stays unread.
  set_native("ve_correction", R"({"source_channel": "O2"})");
  Json settings = load_settings();
  EXPECT_EQ(settings["fuel_correction"], (Json{{"source_channel", "O2"}}));
  EXPECT_FALSE(settings.contains("ve_correction"));
  EXPECT_EQ(settings["last_folder"], "") << "the legacy file is read only when the store holds nothing";

  // Puts the old key back by hand to show that saving drops it, and removes the entry already in
  // the store.
  settings["ve_correction"] = "must not be written";
  save_settings(settings);
  EXPECT_FALSE(QSettings("tracemill", "tracemill").contains("ve_correction"));

  // With both keys stored, the new key wins and the old one is discarded, not merged.
  set_native("fuel_correction", R"({"source_channel": "kept"})");
  set_native("ve_correction", R"({"source_channel": "O2"})");
  Json both = load_settings();
  EXPECT_EQ(both["fuel_correction"], (Json{{"source_channel", "kept"}}));
  EXPECT_FALSE(both.contains("ve_correction"));
}

TEST_F(SettingsTest, LegacyFileServesWhenTheStoreIsEmpty) {
  write_file(
      legacy_path(),
      R"({"last_calibration_file": "/maps/old.msq", "ve_correction": {"source_channel": "O2"}, "extra": 1})");
  // Unlike the native store, the legacy file keeps keys outside the defaults, such as "extra", and
  // both old key names are still understood in it.
  Json settings = load_settings();
  EXPECT_EQ(settings["last_map_file"], "/maps/old.msq");
  EXPECT_EQ(settings["last_calibration_file"], "/maps/old.msq");
  EXPECT_EQ(settings["fuel_correction"], (Json{{"source_channel", "O2"}}));
  EXPECT_EQ(settings["extra"], 1);
  EXPECT_FALSE(settings.contains("ve_correction"));
  save_settings(settings);
  EXPECT_TRUE(fs::exists(legacy_path())) << "the legacy file is never removed";
  // Saving goes to the native store, so the values from the legacy file are carried over,
  // including the old map file key.
  EXPECT_EQ(native("last_calibration_file"), R"("/maps/old.msq")");
}

TEST_F(SettingsTest, OldMapFileKeyFillsOnlyAnEmptyMapFile) {
  struct Case {
    const char* stored;
    Json expected;
  };
  // A missing, empty or null last_map_file takes the old key's value; "/b.msq" is already set and
  // stays. With both empty the result is empty.
  const std::vector<Case> cases = {
      {R"({"last_calibration_file": "/a.msq"})", "/a.msq"},
      {R"({"last_map_file": "", "last_calibration_file": "/a.msq"})", "/a.msq"},
      {R"({"last_map_file": null, "last_calibration_file": "/a.msq"})", "/a.msq"},
      {R"({"last_map_file": "/b.msq", "last_calibration_file": "/a.msq"})", "/b.msq"},
      {R"({"last_calibration_file": ""})", ""},
  };
  const fs::path path = test_home() / "files" / "settings.json";
  use_file(path);
  for (const Case& c : cases) {
    write_file(path, c.stored);
    Json settings = load_settings();
    EXPECT_EQ(settings["last_map_file"], c.expected) << c.stored;
    // The old key survives the load here, whereas ve_correction is removed once it has been
    // migrated.
    EXPECT_TRUE(settings.contains("last_calibration_file")) << c.stored;
  }
  // The file still holds the last case, an old key with an empty value, and a round trip must keep
  // that key.
  save_settings(load_settings());
  EXPECT_NE(read_file(path).find(R"("last_calibration_file": "")"), std::string::npos);
}

TEST_F(SettingsTest, FailedWriteIsAnIoError) {
  // A regular file stands where the parent folder should be, so the folder can't be created.
  write_file(test_home() / "files" / "plain", "not a folder");
  use_file(test_home() / "files" / "plain" / "settings.json");
  EXPECT_THROW(save_settings(DEFAULT_SETTINGS), IoError);

  // A failed write leaves the old file whole.
  const fs::path dir = test_home() / "files" / "locked";
  write_file(dir / "settings.json", R"({"last_folder": "/kept"})");
  use_file(dir / "settings.json");
  // Replaces the folder's permissions with read and search: the old file can still be read, but no
  // file can be created or renamed there.
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  // Root may write regardless of the permission bits, so the check is made only if the folder
  // really refuses writes.
  if (::access(dir.c_str(), W_OK) != 0) {
    EXPECT_THROW(save_settings(DEFAULT_SETTINGS), IoError);
    EXPECT_EQ(read_file(dir / "settings.json"), R"({"last_folder": "/kept"})");
  }
  // Without write permission the folder's content couldn't be deleted, and the next SetUp would
  // fail.
  fs::permissions(dir, fs::perms::owner_all);
}

TEST_F(SettingsTest, AFullDiskKeepsTheOldSettingsFile) {
  const fs::path dir = test_home() / "files" / "full";
  const std::string old_text =
      R"({"last_folder": "/kept", "calculated_channels": [{"name": "a", "expression": "1"}]})";
  write_file(dir / "settings.json", old_text);
  use_file(dir / "settings.json");
  Json settings = load_settings();
  settings["last_folder"] = "/new";
  // A try block instead of EXPECT_THROW, because the message must be examined too.
  try {
    // The limit of 16 is far below the length of the settings text. The guard's scope ends with
    // the try block, ahead of the checks and the second save.
    testing::FileSizeLimit full(16);
    save_settings(settings);
    ADD_FAILURE() << "the save reported success";
  } catch (const IoError& error) {
    EXPECT_NE(std::string(error.what()).find(testing::FileSizeLimit::reason().toStdString()),
              std::string::npos)
        << error.what();
  }
  EXPECT_EQ(read_file(dir / "settings.json"), old_text);
  // Counts the folder's entries: just settings.json may remain, so a partly written helper file
  // would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "no temporary file left";
  save_settings(settings);
  EXPECT_EQ(load_settings()["last_folder"], "/new");
}

TEST_F(SettingsTest, AFullDiskKeepsTheNativeStore) {
  Json settings = load_settings();
  settings["calculated_channels"] =
      Json::array({Json::object({{"name", "lambda"}, {"expression", "AFR / 14.7"}})});
  save_settings(settings);
  const fs::path store = QSettings("tracemill", "tracemill").fileName().toStdString();
  const std::string before = read_file(store);
  // An empty string would also come from a missing file, and the later comparison with it would
  // then prove nothing.
  ASSERT_FALSE(before.empty());
  // The new entries need more room than is left; the old ones would fit.
  for (int i = 0; i < 100; ++i) settings["selected_channels"].push_back("Extra " + std::to_string(i));
  settings["last_folder"] = "/new";
  try {
    // Leaves 64 bytes beyond the present size, while the hundred names alone, "Extra 0" to "Extra
    // 99", take 790 characters.
    testing::FileSizeLimit full(before.size() + 64);
    save_settings(settings);
    ADD_FAILURE() << "the save reported success";
  } catch (const IoError& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find(store.string()), std::string::npos) << text;
    EXPECT_NE(text.find(testing::FileSizeLimit::reason().toStdString()), std::string::npos) << text;
  }
  EXPECT_EQ(read_file(store), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(store.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left";

  // With room again the same save goes through.
  save_settings(settings);
  EXPECT_EQ(load_settings()["last_folder"], "/new");
  // The last added name shows that the list was written to its end.
  EXPECT_NE(read_file(store).find("Extra 99"), std::string::npos);
}

TEST_F(SettingsTest, AnUnreadableSettingsFileIsMovedAsideNeverWrittenOver) {
  const fs::path dir = test_home() / "files" / "unreadable";
  const fs::path path = dir / "settings.json";
  use_file(path);
  const std::string truncated =
      R"({"calculated_channels": [{"name": "lambda", "expression": "AFR / 14.7"}], "sample_filters": [{"ena)";
  const bool root = ::geteuid() == 0;
  // One kind of unusable file, with the words its notice must contain. no_permission defaults to
  // false, so the plain cases can leave it out.
  struct Case {
    const char* what;
    std::string content;
    const char* says;  // why, in the notice
    bool no_permission = false;
  };
  // "ermission" lacks its first letter so that it matches with either a capital or a small one.
  const Case cases[] = {
      {"truncated", truncated, "it is cut short or damaged"},
      {"an array", "[1, 2]", "it holds no settings"},
      {"not UTF-8", "{\"last_folder\": \"\xff\xfe\"}", "it is not UTF-8 text"},
      {"empty", "", "it is empty"},
      {"not readable", R"({"last_folder": "/mine"})", "ermission", true},
  };
  for (const Case& c : cases) {
    if (c.no_permission && root) continue;  // root reads any file
    // Removes the copy moved aside by the previous case, so the name without a number is free
    // again.
    fs::remove_all(dir);
    write_file(path, c.content);
    if (c.no_permission) fs::permissions(path, fs::perms::none);
    std::string told;
    EXPECT_EQ(load_settings(&told), DEFAULT_SETTINGS) << c.what;
    EXPECT_NE(told.find(c.says), std::string::npos) << told;
    const fs::path aside = dir / "settings.json.unreadable";
    ASSERT_TRUE(fs::exists(aside)) << c.what;
    EXPECT_FALSE(fs::exists(path)) << c.what;
    // The moved file keeps its mode, so the case without permissions must be opened up before its
    // content can be compared.
    fs::permissions(aside, fs::perms::owner_all);
    EXPECT_EQ(read_file(aside), c.content) << c.what;
    // The save creates a fresh settings.json at the freed path and must leave the moved copy
    // alone.
    save_settings(DEFAULT_SETTINGS);
    EXPECT_EQ(read_file(aside), c.content) << c.what;
    EXPECT_EQ(load_settings(), DEFAULT_SETTINGS) << c.what;
  }

  // An earlier one moved aside is kept too.
  write_file(path, truncated);
  std::string notice;
  load_settings(&notice);
  EXPECT_EQ(read_file(dir / "settings.json.unreadable-2"), truncated);
  EXPECT_NE(notice.find(path.string()), std::string::npos) << notice;
  EXPECT_NE(notice.find((dir / "settings.json.unreadable-2").string()), std::string::npos) << notice;

  // A readable file is left where it is, and tells nothing.
  save_settings(DEFAULT_SETTINGS);
  // Emptied first so that the check reflects this load alone and not text left from the one
  // before.
  notice.clear();
  load_settings(&notice);
  EXPECT_TRUE(notice.empty()) << notice;
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(SettingsTest, AnUnreadableFileThatCannotBeMovedIsNotWrittenOver) {
  const fs::path dir = test_home() / "files" / "stuck";
  write_file(dir / "settings.json", "{\"last_folder\": ");
  use_file(dir / "settings.json");
  // Declared outside the block because it's read after the folder has been unlocked.
  std::string notice;
  {
    testing::UnwritableFolder locked(dir);
    // Where the lock has no effect the move would succeed, so the situation under test can't
    // arise.
    if (!locked.holds()) GTEST_SKIP() << "this user can write into any folder";
    EXPECT_EQ(load_settings(&notice), DEFAULT_SETTINGS);
  }
  EXPECT_NE(notice.find("could not be moved aside"), std::string::npos) << notice;
  // The folder can be written again, but the file is still not written over in this run.
  EXPECT_THROW(save_settings(DEFAULT_SETTINGS), IoError);
  EXPECT_EQ(read_file(dir / "settings.json"), "{\"last_folder\": ");
}

// Neither a folder nor a pipe is treated as a damaged file: the load gives defaults without a
// notice and moves nothing, while a save is refused.
TEST_F(SettingsTest, AFolderOrAPipeAsTheSettingsFile) {
  const fs::path folder = test_home() / "files" / "folder.json";
  fs::create_directories(folder);
  const fs::path pipe = test_home() / "files" / "pipe.json";
  // Opening a pipe for reading normally waits for a writer. There is none here, so a load that
  // simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const fs::path& path : {folder, pipe}) {
    use_file(path);
    std::string notice;
    EXPECT_EQ(load_settings(&notice), DEFAULT_SETTINGS) << path;
    EXPECT_TRUE(notice.empty()) << notice;
    EXPECT_THROW(save_settings(DEFAULT_SETTINGS), IoError) << path;
  }
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_fifo(pipe));
  // The refused save must not have left a file inside the folder either.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 0);
}

}  // namespace
}  // namespace tracemill
