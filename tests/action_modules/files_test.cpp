// The file commands on the real window: background loads, logs, map sets,
// AFR target maps, EEPROM dumps and the start folder.
#include "app/action_modules/files.h"

#include "app/afr_target.h"
#include "app/builtin_channels.h"
#include "app/errors.h"
#include "app/fuel_correction.h"
#include "app/settings.h"
#include "app/wideband.h"
#include "tests/action_modules/files_test_support.h"
#include "tests/support/generated_files.h"
#include "tests/support/window_state.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QStatusBar>
#include <QThread>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <tuple>

namespace tracemill::testing {
namespace {

using ::testing::ElementsAre;

// Wraps a map set that holds nothing but `name` as its path, so an installer can tell by the path
// which load reached it.
FileLoadResult map_payload(const std::string& name) {
  MapFileData data;
  data.path = name;
  return std::make_shared<FileLoadPayload>(std::move(data));
}

// A loader that runs until the test lets it go.
struct Gate {
  // Both flags cross threads: the test sets `open` for the worker to see, and the worker sets
  // `entered` for the test.
  std::atomic<bool> open{false};
  std::atomic<bool> entered{false};
  // The returned function captures `this`, so the gate must outlive the worker that runs it. It
  // hands back the prepared `result` without looking at the path.
  FileLoader loader(FileLoadResult result) {
    return [this, result](const fs::path&) {
      entered = true;
      while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return result;
    };
  }
};

MapData named(const std::string& name) {
  MapData map;
  map.name = name;
  return map;
}

// Names in the channel map's own order, so comparing the list also checks where derived channels
// are placed.
std::vector<std::string> names_of(const ChannelMap& channels) { return channels.names(); }

// ---------------------------------------------------------------------------
// Background loading.

TEST_F(FilesTest, OneLoadAtATimeBehindABusyDialog) {
  GuiApp& w = make_window();
  Gate gate;
  std::vector<std::string> installed;
  w.actions->_run_file_loader(dir / "a.msq", "Open Map", "Parsing Map File…", gate.loader(map_payload("a")),
                              [&](FileLoadResult r) { installed.push_back(std::get<MapFileData>(*r).path); });
  ASSERT_TRUE(w.actions->_active_file_loader);
  // Copied because `_active_file_loader` is emptied when the load ends; the pointers are compared
  // while the load is still running.
  const ActiveFileLoader running = *w.actions->_active_file_loader;
  QPointer<QProgressDialog> busy = running.progress;
  EXPECT_TRUE(busy->isVisible());
  EXPECT_EQ(busy->windowTitle(), "Open Map");
  EXPECT_EQ(busy->labelText(), "Parsing Map File…");
  EXPECT_EQ(busy->windowModality(), Qt::WindowModal);
  EXPECT_EQ(busy->parentWidget(), &w);
  // Minimum and maximum both 0 make Qt show an endless busy bar. A minimum duration of 0 shows the
  // dialog at once instead of after Qt's default delay.
  EXPECT_EQ(busy->minimum(), 0);
  EXPECT_EQ(busy->maximum(), 0);
  EXPECT_EQ(busy->minimumDuration(), 0);
  // With auto-close or auto-reset on, Qt could hide or reset the dialog by itself; its end has to
  // come from the load.
  EXPECT_FALSE(busy->autoClose());
  EXPECT_FALSE(busy->autoReset());
  EXPECT_EQ(busy->findChild<QPushButton*>(), nullptr) << "no cancel button";
  EXPECT_EQ(w.statusBar()->currentMessage(), "Parsing Map File…");
  EXPECT_EQ(running.thread->parent(), &w);
  EXPECT_EQ(running.controller->parent(), &w);
  // A `QObject` with a parent cannot be moved to another thread, so the worker must have none,
  // while the thread and the controller belong to the window.
  EXPECT_EQ(running.worker->parent(), nullptr);
  EXPECT_EQ(running.worker->thread(), running.thread);

  // Waits until the loader is really running in the worker, so the second request meets a load in
  // progress and not one merely scheduled.
  ASSERT_TRUE(spin_until([&] { return gate.entered.load(); }));
  w.actions->_run_file_loader(dir / "b.msl", "Loading Log File", "Parsing and calculating Channels…",
                              gate.loader(map_payload("b")),
                              [&](FileLoadResult) { installed.push_back("b"); });
  ASSERT_EQ(files.informations.size(), 1u);
  EXPECT_EQ(files.informations[0].title, "Loading Log File");
  EXPECT_EQ(files.informations[0].text, "Another file is still loading.");
  EXPECT_EQ(w.actions->_active_file_loader->thread, running.thread) << "the running load is not touched";

  gate.open = true;
  ASSERT_TRUE(wait_for_load(w));
  EXPECT_THAT(installed, ElementsAre("a"));
  EXPECT_TRUE(busy.isNull() || !busy->isVisible());
  EXPECT_TRUE(files.warnings.empty());
  EXPECT_TRUE(w.statusBar()->currentMessage().isEmpty()) << "the loading message ends with the load";

  // Idle again: the next request runs.
  w.actions->_run_file_loader(
      dir / "c.msq", "Open Map", "Parsing Map File…",
      [](const fs::path& p) { return map_payload(p.string()); },
      [&](FileLoadResult r) { installed.push_back(std::get<MapFileData>(*r).path); });
  ASSERT_TRUE(wait_for_load(w));
  // The list still lacks "b": the refused request was dropped, not queued to run once the first
  // had finished.
  EXPECT_THAT(installed, ElementsAre("a", (dir / "c.msq").string()));
}

TEST_F(FilesTest, FailedLoaderOrInstallerEndsInAWarningAndLeavesTheWindowIdle) {
  GuiApp& w = make_window();
  // The path serves as a marker: no failure below may replace this set.
  put_maps(w, MapFileData{"kept.msq", {}});
  struct Case {
    FileLoader loader;
    FileInstaller installer;
    QString expected;
  };
  // Two failures happen in the loader and one in the installer, yet each must end in one warning
  // under the caller's title. The empty message shows that a failure without a text still brings a
  // box.
  const Case cases[] = {
      {[](const fs::path&) -> FileLoadResult { throw InvalidValueError("Log File has no header row"); },
       [](FileLoadResult) { FAIL() << "no install after a failed read"; }, "Log File has no header row"},
      {[](const fs::path&) -> FileLoadResult { throw std::runtime_error(""); },
       [](FileLoadResult) { FAIL(); }, ""},
      {[](const fs::path&) { return map_payload("x"); },
       [](FileLoadResult) { throw IoError("Cannot write the settings"); }, "Cannot write the settings"},
  };
  for (const Case& c : cases) {
    files.warnings.clear();
    w.actions->_run_file_loader(dir / "x", "Open .bin", "Reading .bin…", c.loader, c.installer);
    // Fetched before waiting, as the loader record, and with it this pointer, is gone once the
    // load is over.
    QPointer<QProgressDialog> busy = w.actions->_active_file_loader->progress;
    ASSERT_TRUE(wait_for_load(w));
    ASSERT_EQ(files.warnings.size(), 1u) << c.expected.toStdString();
    EXPECT_EQ(files.warnings[0].title, "Open .bin");
    EXPECT_EQ(files.warnings[0].text, c.expected);
    EXPECT_TRUE(busy.isNull() || !busy->isVisible());
    EXPECT_TRUE(w.statusBar()->currentMessage().isEmpty());
    EXPECT_EQ(w.map_file_data->path, "kept.msq");
  }
}

TEST_F(FilesTest, ClosingTheWindowWaitsForARunningWorker) {
  GuiApp& w = make_window();
  std::atomic<bool> finished{false};
  bool installed = false;
  w.actions->_run_file_loader(
      dir / "slow.msl", "Loading Log File", "Parsing and calculating Channels…",
      [&](const fs::path&) {
        // Long enough for the window to be destroyed while the worker still sleeps. `finished` can
        // then be true after `reset()` only if the destruction waited for the worker.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
        return map_payload("slow");
      },
      [&](FileLoadResult) { installed = true; });
  window.reset();  // must neither crash nor leave the thread running
  // `w` refers to the destroyed window from here on, so the rest uses locals only.
  EXPECT_TRUE(finished);
  // Gives a result already queued for the window the chance to arrive, which is what the next
  // check must rule out.
  QCoreApplication::processEvents();
  EXPECT_FALSE(installed) << "no result reaches a destroyed window";
}

// ---------------------------------------------------------------------------
// Derived channels of a freshly read log.

TEST(CalculateLogChannels, BuiltInAndUserChannelsInTheirOrder) {
  LogData log;
  log.time = {0.0, 0.05, 0.1, 0.15};
  // Set first on purpose: a column merely overwritten would keep first place, but the computed
  // Gear is expected after the other built-in channels.
  log.channels.set("Gear", Samples{9, 9, 9, 9});
  log.channels.set("RPM", Samples{2000, 2100, 2200, 2300});
  log.channels.set("speed mph", Samples{20, 21, 22, 23});
  log.channels.set("Load", Samples{30, 31, 32, 33});
  log.channels.set("AFR", Samples{1, 1, 1, 1});
  // Definitions are worked off in order, each seeing the channels made before it. B can use A,
  // while C fails because D comes after it. "  A " is trimmed to A, and "rpm" is allowed beside
  // RPM because letter case counts.
  Json settings = {{"wideband", {{"source_channel", "AFR"}}},
                   {"calculated_channels", Json::array({{{"name", "  A "}, {"expression", "RPM / 2"}},
                                                        {{"name", "B"}, {"expression", "A * 2"}},
                                                        {{"name", "C"}, {"expression", "D + 1"}},
                                                        {{"name", "D"}, {"expression", "RPM"}},
                                                        {{"name", "RPM"}, {"expression", "1"}},
                                                        {{"name", "speed km/h"}, {"expression", "1"}},
                                                        {{"name", "rpm"}, {"expression", "RPM + 1"}},
                                                        {{"name", "Z"}, {"expression", "1 / 0"}},
                                                        {{"name", " "}, {"expression", "RPM"}},
                                                        {{"name", "E"}, {"expression", ""}}})}};
  LogLoadResult result = _calculate_log_channels(log, settings, nullptr);
  // "Gear" and "AFR" columns are replaced or dropped; the wideband source was
  // the dropped "AFR", so no AFR is made; no AFR target map, no "AFR Target".
  EXPECT_THAT(names_of(result.log_data.channels),
              ElementsAre("RPM", "speed mph", "Load", SPEED_KMH_CHANNEL_NAME, ACCELERATION_CHANNEL_NAME,
                          ENGINE_ACCELERATION_CHANNEL_NAME, GEAR_CHANNEL_NAME, "A", "B", "D", "rpm"));
  // A is RPM / 2 and B is A * 2, so the first sample goes 2000, 1000, 2000 and B equals RPM again.
  EXPECT_EQ(result.log_data.channels.at("B"), result.log_data.channels.at("RPM"));
  // The definition called RPM must not overwrite the logged column with ones.
  EXPECT_EQ(result.log_data.channels.at("RPM"), (Samples{2000, 2100, 2200, 2300}));
  EXPECT_EQ(result.calculated_channel_names, (std::set<std::string>{"A", "B", "D", "rpm"}));
  // Of the ten definitions four become channels and four fail. The other two, one with a blank
  // name and one with an empty expression, are skipped without an error.
  ASSERT_EQ(result.calculated_channel_errors.size(), 4u);
  EXPECT_EQ(result.calculated_channel_errors.at("RPM"), "Name already exists in Log File");
  // This name was not logged but derived from "speed mph" before the user's definitions ran;
  // built-in channels block a name just as logged ones do.
  EXPECT_EQ(result.calculated_channel_errors.at("speed km/h"), "Name already exists in Log File");
  EXPECT_FALSE(result.calculated_channel_errors.at("C").empty());
  // A constant division by zero stays with its definition; the load goes on.
  EXPECT_FALSE(result.calculated_channel_errors.at("Z").empty());
}

TEST(CalculateLogChannels, AfrTargetAndDeltaNeedTheMapAndLoad) {
  LogData log;
  log.time = {0.0, 0.05, 0.1};
  // With the Load samples below, the first two samples sit on opposite corners of the 2 by 2 map,
  // and the third lies between the bins.
  log.channels.set("RPM", Samples{800, 8000, 5000});
  log.channels.set("Load", Samples{10, 150, 60});
  log.channels.set("BAS", Samples{2.5, 2.5, 2.5});
  // Supplies a target map with the bins of the fuel map, 10 and 150 for load and 800 and 8000 for
  // RPM; the values are then overwritten with four distinct ones to tell the cells apart.
  MapData afr = blank_afr_target_for_fuel_map(
      MapData{"veBins1", {{1, 2}, {3, 4}}, {10, 150}, {800, 8000}, "kPa", "rpm", "%"});
  afr.values = {{12.5, 13.0}, {13.5, 14.0}};
  LogLoadResult with_map = _calculate_log_channels(log, Json::object(), &afr);
  // The third sample gets the cell of the nearest bins: load 60 is closer to 10 than to 150, and
  // 5000 rpm is closer to 8000 than to 800, hence 13.0 from row 0, column 1. Bilinear
  // interpolation would give about 13.15.
  EXPECT_EQ(with_map.log_data.channels.at(AFR_TARGET_CHANNEL_NAME), (Samples{12.5, 14.0, 13.0}));
  EXPECT_TRUE(with_map.log_data.channels.contains(AFR_CHANNEL_NAME));
  EXPECT_TRUE(with_map.log_data.channels.contains(AFR_DELTA_CHANNEL_NAME));

  LogLoadResult without_map = _calculate_log_channels(log, Json::object(), nullptr);
  // AFR needs no target map, but the delta is a comparison with it and falls away.
  EXPECT_TRUE(without_map.log_data.channels.contains(AFR_CHANNEL_NAME));
  EXPECT_FALSE(without_map.log_data.channels.contains(AFR_DELTA_CHANNEL_NAME));

  // Equal voltages leave no span to scale a reading over, so no AFR is made; without AFR there is
  // no delta either, even though the target map is given.
  const Json equal_volts = {{"wideband", {{"voltage_low", 1.0}, {"voltage_high", 1.0}}}};
  LogLoadResult no_afr = _calculate_log_channels(log, equal_volts, &afr);
  EXPECT_FALSE(no_afr.log_data.channels.contains(AFR_CHANNEL_NAME));
  EXPECT_FALSE(no_afr.log_data.channels.contains(AFR_DELTA_CHANNEL_NAME));

  // A malformed definitions list fails the whole load.
  EXPECT_THROW(_calculate_log_channels(log, Json{{"calculated_channels", 5}}, nullptr), InvalidValueError);
}

TEST(CalculateLogChannels, EdgeLogsAndRepeatedNames) {
  struct Case {
    const char* what;
    std::vector<std::string> logged;
    Json definitions;
    // Expected names in order, built-in channels included; `names` holds the user's calculated
    // ones only, and `failed` those with an error.
    std::vector<std::string> channels;
    std::set<std::string> names;
    std::vector<std::string> failed;
  };
  // A repeated name keeps the place of its first definition: A stays ahead of B although its final
  // expression comes third. In the failing repeat A is listed both as calculated and as failed,
  // because the earlier channel survives. With no logged channels even the constant 1 fails.
  const Case cases[] = {
      {"nothing to derive", {"TPS", "MAP"}, Json::array(), {"TPS", "MAP"}, {}, {}},
      {"a later definition replaces an earlier one in its place",
       {"RPM"},
       Json::array({{{"name", "A"}, {"expression", "RPM"}},
                    {{"name", "B"}, {"expression", "1"}},
                    {{"name", "A"}, {"expression", "RPM * 3"}}}),
       {"RPM", ENGINE_ACCELERATION_CHANNEL_NAME, "A", "B"},
       {"A", "B"},
       {}},
      {"a failing repeat keeps the earlier channel",
       {"RPM"},
       Json::array({{{"name", "A"}, {"expression", "RPM"}}, {{"name", "A"}, {"expression", "nothing"}}}),
       {"RPM", ENGINE_ACCELERATION_CHANNEL_NAME, "A"},
       {"A"},
       {"A"}},
      {"a Time column only", {}, Json::array({{{"name", "A"}, {"expression", "1"}}}), {}, {}, {"A"}},
  };
  for (const Case& c : cases) {
    LogData log;
    log.time = {0.0, 0.05, 0.1};
    for (const std::string& name : c.logged) log.channels.set(name, Samples{1000, 2000, 3000});
    const LogLoadResult result =
        _calculate_log_channels(log, Json{{"calculated_channels", c.definitions}}, nullptr);
    EXPECT_EQ(names_of(result.log_data.channels), c.channels) << c.what;
    EXPECT_EQ(result.calculated_channel_names, c.names) << c.what;
    std::vector<std::string> failed;
    for (const auto& entry : result.calculated_channel_errors) failed.push_back(entry.first);
    EXPECT_EQ(failed, c.failed) << c.what;
  }
  LogData log;
  log.time = {0.0, 0.05};
  log.channels.set("RPM", Samples{1000, 2000});
  const LogLoadResult repeated = _calculate_log_channels(
      log,
      Json{{"calculated_channels", Json::array({{{"name", "A"}, {"expression", "RPM"}},
                                                {{"name", "A"}, {"expression", "RPM * 3"}}})}},
      nullptr);
  // The table above cannot show which definition supplied the values. Here 1000 and 2000 become
  // 3000 and 6000, so it was the later one.
  EXPECT_EQ(repeated.log_data.channels.at("A"), (Samples{3000, 6000}));
  const LogLoadResult time_only = _calculate_log_channels(
      LogData{}, Json{{"calculated_channels", Json::array({{{"name", "A"}, {"expression", "1"}}})}}, nullptr);
  EXPECT_EQ(time_only.calculated_channel_errors.at("A"), "No Log File Channels are loaded");
}

// ---------------------------------------------------------------------------
// Logs.

TEST_F(FilesTest, OpenLogFromTheMenuInstallsItInTwelveSteps) {
  GuiApp& w = make_window();
  const fs::path log = dir / "rides" / "ride1.msl";
  fs::create_directories(log.parent_path());
  write_generated_log(log, 400);
  std::vector<QString> messages;
  QObject::connect(w.statusBar(), &QStatusBar::messageChanged,
                   [&](const QString& text) { messages.push_back(text); });
  // Leftovers of an earlier log: a cursor position and a cached filter result. The empty samples
  // cannot pass the later check for 400 entries, so an entry that was kept would be noticed.
  w.cursor_index = 57;
  w.filtered_channels["RPM:3"] = std::make_shared<const Samples>();
  files.open_answers = {qpath(log)};

  trigger(w, "Open Log File…");
  ASSERT_EQ(files.open_asks.size(), 1u);
  EXPECT_EQ(files.open_asks[0].title, "Open Log File");
  EXPECT_EQ(files.open_asks[0].start, qpath(fs::current_path()));
  EXPECT_EQ(files.open_asks[0].filter, "Log Files (*.msl);;All Files (*)");
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(spin_until([&] { return w.log_data.has_value(); }));

  EXPECT_TRUE(files.warnings.empty());
  EXPECT_EQ(w.windowTitle(), "Corvanta — ride1.msl");
  EXPECT_EQ(w.log_data->path, log);
  EXPECT_EQ(w.log_data->time.size(), 400u);
  EXPECT_TRUE(w.log_data->channels.contains(FuelCorrection::channel_name));
  EXPECT_TRUE(w.log_data->channels.contains(AFR_CHANNEL_NAME));
  EXPECT_EQ(w.cursor_index, 0);
  // The stale entry is gone; the views may have filtered the new log's samples since.
  for (const auto& [key, samples] : w.filtered_channels) EXPECT_EQ(samples->size(), 400u) << key;
  EXPECT_EQ(saved_settings().value("last_folder", ""), log.parent_path().string());
  // The first two texts belong to the worker and the preparation; the twelve install steps run
  // from "Remembering folder…" to "Refreshing Map cursor…", and the last text announces the end.
  const std::vector<QString> expected = {"Parsing and calculating Channels…",
                                         "Preparing Log File…",
                                         "Remembering folder…",
                                         "Resetting view state…",
                                         "Populating Channels…",
                                         "Populating Value selector…",
                                         "Populating Scatter selectors…",
                                         "Restoring selected Channels…",
                                         "Drawing Curve view…",
                                         "Drawing 3D Scatter view…",
                                         "Drawing Scatter Histogram view…",
                                         "Refreshing cursor values…",
                                         "Refreshing Value Table…",
                                         "Refreshing Map cursor…",
                                         "Log File loaded"};
  std::vector<QString> shown;
  // Empty texts are the moments when a message was cleared; they are skipped so that only the
  // order of the visible ones counts.
  for (const QString& m : messages)
    if (!m.isEmpty()) shown.push_back(m);
  EXPECT_EQ(shown, expected);
  for (QProgressDialog* dialog : w.findChildren<QProgressDialog*>()) EXPECT_FALSE(dialog->isVisible());

  // Ctrl+O asks again; a second log puts the cursor back.
  const fs::path second = dir / "ride2.msl";
  // 50 samples against 400 let the wait below tell the second log from the first, which is still
  // installed while the worker reads.
  write_generated_log(second, 50, 8, 20.0, 7);
  files.open_answers = {qpath(second)};
  w.cursor_index = 30;
  emit w.shortcuts->shortcuts[0]->activated();
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(spin_until([&] { return w.log_data->time.size() == 50u; }));
  EXPECT_EQ(files.open_asks.back().start, qpath(log.parent_path()));
  EXPECT_EQ(w.cursor_index, 0);
  EXPECT_EQ(w.windowTitle(), "Corvanta — ride2.msl");
}

TEST_F(FilesTest, LogFileLoadedGoesAfterThreeSeconds) {
  GuiApp& w = make_window();
  const fs::path log = dir / "ride.msl";
  write_generated_log(log, 40);
  // Stays invalid until the text appears, so the assertion after `load_log_file` also proves that
  // this call installs the log before it returns.
  QElapsedTimer shown;
  QObject::connect(w.statusBar(), &QStatusBar::messageChanged, [&](const QString& text) {
    if (text == "Log File loaded") shown.start();
  });
  w.actions->load_log_file(log);
  ASSERT_TRUE(shown.isValid());
  ASSERT_TRUE(spin_until([&] { return w.statusBar()->currentMessage().isEmpty(); }, 10000));
  // Qt's coarse timers keep within five percent, about 150 ms of 3 seconds, hence a lower limit of
  // 2800.
  EXPECT_GE(shown.elapsed(), 2800) << "a coarse timer may fire a little early";
  EXPECT_LT(shown.elapsed(), 4500);
}

TEST_F(FilesTest, BadLogsEndInABoxAndKeepThePreviousLog) {
  GuiApp& w = make_window();
  const fs::path good = dir / "good.msl";
  write_generated_log(good, 20);
  w.actions->load_log_file(good);
  ASSERT_TRUE(w.log_data);
  const QString title = w.windowTitle();

  struct Case {
    const char* name;
    std::string text;
    QString message;
  };
  const Case cases[] = {
      {"empty.msl", "", "Log File has no header row"},
      {"notime.txt", "Title\nRPM\tLoad\n1000\t20\n", "Log File does not contain a Time channel"},
  };
  for (const Case& c : cases) {
    files.warnings.clear();
    write_text(dir / c.name, c.text);
    files.open_answers = {qpath(dir / c.name)};
    w.actions->open_log_file();
    ASSERT_TRUE(wait_for_load(w));
    ASSERT_EQ(files.warnings.size(), 1u) << c.name;
    EXPECT_EQ(files.warnings[0].title, "Loading Log File");
    EXPECT_EQ(files.warnings[0].text, c.message);
    EXPECT_EQ(w.log_data->path, good);
    EXPECT_EQ(w.windowTitle(), title);
    EXPECT_TRUE(w.statusBar()->currentMessage().isEmpty());
  }
  files.warnings.clear();
  files.open_answers = {qpath(dir / "missing.msl")};
  w.actions->open_log_file();
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_FALSE(files.warnings[0].text.isEmpty());
  EXPECT_EQ(w.log_data->path, good);

  // Cancelled: nothing at all.
  files.warnings.clear();
  // Each prepared answer serves one dialog; with none left the dialog counts as cancelled.
  w.actions->open_log_file();
  EXPECT_FALSE(w.actions->_active_file_loader);
  EXPECT_TRUE(files.warnings.empty());
}

TEST_F(FilesTest, SettingsThatCannotBeSavedStopNoInstallStep) {
  GuiApp& w = make_window();
  const fs::path log = dir / "ride.msl";
  write_generated_log(log, 30);
  // Saving the settings (step 1) cannot work: the settings file's folder is a file.
  write_text(dir / "blocker", "x");
  // The variable changes after the window was made, so the save has to look the path up again to
  // run into the blocked folder.
  setenv("CORVANTA_SETTINGS", (dir / "blocker" / "settings.json").c_str(), 1);
  files.open_answers = {qpath(log)};
  w.actions->open_log_file();
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(spin_until([&] { return !files.warnings.empty(); }));
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_EQ(files.warnings[0].title, "Settings");
  ASSERT_TRUE(w.log_data);
  EXPECT_EQ(w.log_data->path, log);
  EXPECT_EQ(w.windowTitle(), "Corvanta — ride.msl") << "the steps after the first ran";
  EXPECT_EQ(w.statusBar()->currentMessage(), "Log File loaded");
  for (QProgressDialog* dialog : w.findChildren<QProgressDialog*>()) EXPECT_FALSE(dialog->isVisible());
}

TEST_F(FilesTest, TheWorkerComputesWithTheSettingsAndTargetMapOfTheRequest) {
  GuiApp& w = make_window();
  const fs::path maps = dir / "maps.msq";
  write_generated_map(maps);
  // `false` installs the maps without an AFR target map, so the next call fetches it; it falls
  // back to the standard one here because no file is remembered.
  w.actions->load_map_file(maps, false);
  w.actions->load_last_afr_target_map();
  ASSERT_NE(w.afr_target_map, nullptr);
  const fs::path log = dir / "ride.msl";
  write_generated_log(log, 20000);

  w.actions->_load_log_file_in_worker(log);
  // Changes made after the request must not reach the running load.
  w.settings["calculated_channels"] = Json::array({{{"name", "X"}, {"expression", "RPM * 2"}}});
  // The map is altered in place, through the pointer the window uses. The worker therefore needs
  // its own copy of the values, not a pointer to the same map; if they were shared, 99.0 could
  // appear in the channel.
  for (auto& row : w.afr_target_map->values)
    for (double& v : row) v = 99.0;
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(spin_until([&] { return w.log_data.has_value(); }));
  EXPECT_FALSE(w.log_data->channels.contains("X"));
  const Samples& target = w.log_data->channels.at(AFR_TARGET_CHANNEL_NAME);
  EXPECT_EQ(std::count(target.begin(), target.end(), 99.0), 0);
}

// ---------------------------------------------------------------------------
// Map sets.

TEST_F(FilesTest, OpenMapFromTheMenuInstallsAndRemembers) {
  GuiApp& w = make_window();
  const fs::path maps = dir / "tunes" / "base.MSQ";
  fs::create_directories(maps.parent_path());
  write_generated_map(maps);
  w.undo_stack.stack.push_back(std::make_shared<Command>());
  w.undo_stack.index = 1;
  files.open_answers = {qpath(maps)};

  trigger(w, "Open Map…");
  ASSERT_EQ(files.open_asks.size(), 1u);
  EXPECT_EQ(files.open_asks[0].title, "Open Map");
  EXPECT_EQ(files.open_asks[0].filter, "Map Files (*.msq);;All Files (*)");
  EXPECT_EQ(saved_settings().value("last_folder", ""), maps.parent_path().string()) << "before the read";
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(spin_until([&] { return w.map_file_data.has_value(); }));

  EXPECT_TRUE(files.warnings.empty());
  EXPECT_EQ(combo_items(w.map_combo),
            (QStringList{"veBins1", "veBins2", "advTable1", "advTable2", "AFR Target"}));
  EXPECT_EQ(w.map_file_label->text(), qpath(maps));
  EXPECT_EQ(w.map_file_label->toolTip(), qpath(maps));
  EXPECT_TRUE(w.undo_stack.stack.empty());
  ASSERT_NE(w.afr_target_map, nullptr) << "the standard AFR target map shares the bins";
  // The path names a file the user opened or saved. The standard map has none, which later makes
  // Save ask for a name.
  EXPECT_FALSE(w.afr_target_path);
  // The pointer leads into the loaded map set and is no separate copy, so it becomes invalid when
  // the set is replaced and has to be set again or cleared.
  EXPECT_EQ(w.afr_target_map, w.map_file_data->maps.find(AFR_TARGET_MAP_NAME));
  EXPECT_EQ(w.original_map_values.at("veBins1"), w.map_file_data->maps.find("veBins1")->values);
  EXPECT_TRUE(w.modified_map_cells.at("veBins1").empty());
  const Json saved = saved_settings();
  EXPECT_EQ(saved.value("last_map_file", ""), maps.string()) << "the suffix counts in any letter case";
  EXPECT_EQ(saved.value("last_folder", ""), maps.parent_path().string());

  // Edits are dropped by opening the file again.
  w.map_file_data->maps.find("veBins1")->values[0][0] = -5;
  w.modified_map_cells["veBins1"].insert({0, 0});
  files.open_answers = {qpath(maps)};
  emit w.shortcuts->shortcuts[1]->activated();
  ASSERT_TRUE(wait_for_load(w));
  EXPECT_EQ(w.map_file_data->maps.find("veBins1")->values[0][0], 40);
  EXPECT_EQ(w.original_map_values.at("veBins1")[0][0], 40);
  EXPECT_TRUE(w.modified_map_cells.at("veBins1").empty());
}

TEST_F(FilesTest, OtherSuffixesInstallWithoutBecomingTheLastMapFile) {
  // Written before the window is made, because start-up reads it. The path does not exist, so
  // nothing is opened then.
  write_settings({{"last_map_file", "/nowhere/old.msq"}});
  GuiApp& w = make_window();
  // The content is an ordinary map file. The suffix alone keeps it from becoming the file start-up
  // reopens, while its folder is remembered.
  const fs::path maps = dir / "sub" / "export.xml";
  fs::create_directories(maps.parent_path());
  write_generated_map(maps);
  files.open_answers = {qpath(maps)};
  w.actions->open_map_file();
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(w.map_file_data);
  EXPECT_EQ(w.map_combo->count(), 5);
  const Json saved = saved_settings();
  EXPECT_EQ(saved.value("last_map_file", ""), "/nowhere/old.msq");
  EXPECT_EQ(saved.value("last_folder", ""), maps.parent_path().string());
}

TEST_F(FilesTest, BrokenMapFilesEndInABoxAndKeepTheLoadedMaps) {
  GuiApp& w = make_window();
  const fs::path good = dir / "good.msq";
  write_generated_map(good);
  w.actions->load_map_file(good, false);
  const QStringList before = combo_items(w.map_combo);
  const std::string text = generated_map_text();
  struct Case {
    const char* name;
    std::string content;
  };
  // A closing tag out of place, a file cut in half and a word among the numbers. The first two
  // fail as XML, the third only when its values are read.
  const Case cases[] = {
      {"malformed.msq", "<msq><page><constant name=\"a\" rows=\"2\" cols=\"2\">1 2 3 4</page></msq>"},
      {"truncated.msq", text.substr(0, text.size() / 2)},
      {"words.msq", "<msq><constant name=\"veBins1\" rows=\"2\" cols=\"2\">1 two 3 4</constant></msq>"},
  };
  for (const Case& c : cases) {
    files.warnings.clear();
    write_text(dir / c.name, c.content);
    files.open_answers = {qpath(dir / c.name)};
    w.actions->open_map_file();
    ASSERT_TRUE(wait_for_load(w));
    ASSERT_EQ(files.warnings.size(), 1u) << c.name;
    EXPECT_EQ(files.warnings[0].title, "Open Map");
    EXPECT_FALSE(files.warnings[0].text.isEmpty());
    EXPECT_EQ(w.map_file_data->path, good) << c.name;
    EXPECT_EQ(combo_items(w.map_combo), before);
  }
  // Warnings are cleared in each pass, so this one comes from words.msq, the last case; its text
  // has to name the word that is no number.
  EXPECT_NE(files.warnings[0].text.indexOf("two"), -1) << files.warnings[0].text.toStdString();
}

TEST_F(FilesTest, StartUpReopensTheLastMapFileSilently) {
  const fs::path maps = dir / "last.msq";
  write_generated_map(maps);
  // The settings must exist before `make_window`, as the file is reopened while the window is
  // being made.
  write_settings({{"last_map_file", maps.string()}});
  {
    GuiApp& w = make_window();
    EXPECT_EQ(combo_items(w.map_combo),
              (QStringList{"veBins1", "veBins2", "advTable1", "advTable2", "AFR Target"}));
    EXPECT_NE(w.afr_target_map, nullptr);
  }
  // A missing file, a folder and a broken file. A broken file opened from the menu brings a box;
  // at start-up the window just comes up without maps.
  for (const std::string& stored : {(dir / "gone.msq").string(), dir.string(), (dir / "bad.msq").string()}) {
    write_text(dir / "bad.msq", "<msq><constant");
    write_settings({{"last_map_file", stored}});
    GuiApp& w = make_window();
    EXPECT_FALSE(w.map_file_data) << stored;
    EXPECT_EQ(w.map_combo->count(), 0);
    EXPECT_TRUE(files.warnings.empty());
  }
}

TEST_F(FilesTest, InstallWithoutRememberingWritesNoSettings) {
  GuiApp& w = make_window();
  const fs::path maps = dir / "m.msq";
  write_generated_map(maps);
  w.actions->load_map_file(maps, true);
  ASSERT_NE(w.afr_target_map, nullptr);
  const std::string settings_before = read_text(settings_file);

  // The same content under another path. Its bins would fit the standard AFR target map, so the
  // map's absence afterwards comes from `false` and not from a mismatch.
  MapFileData other = parse_msq(maps);
  other.path = dir / "other.msq";
  w.actions->load_map_data(std::move(other), false);
  EXPECT_EQ(w.afr_target_map, nullptr) << "dropped and not tried again";
  EXPECT_FALSE(w.map_file_data->maps.contains(AFR_TARGET_MAP_NAME));
  EXPECT_EQ(combo_items(w.map_combo), (QStringList{"veBins1", "veBins2", "advTable1", "advTable2"}));
  EXPECT_EQ(read_text(settings_file), settings_before);

  // A set without maps: empty list, and the old map is no longer shown.
  w.current_map = w.map_file_data->maps.find("veBins2");
  w.actions->load_map_data(MapFileData{dir / "empty.msq", {}}, false);
  EXPECT_EQ(w.map_combo->count(), 0);
  EXPECT_EQ(w.current_map, nullptr);
}

TEST_F(FilesTest, AnInstallWhoseSettingsFailLeavesNoPointerIntoTheOldMaps) {
  GuiApp& w = make_window();
  const fs::path maps = dir / "m.msq";
  write_generated_map(maps);
  w.actions->load_map_file(maps, false);
  // Aims `current_map` at a map that the next load replaces. That load fails to save its settings
  // midway, and the pointer must by then be null or lead into the new set.
  w.current_map = w.map_file_data->maps.find("veBins2");
  write_text(dir / "blocker", "x");
  setenv("CORVANTA_SETTINGS", (dir / "blocker" / "settings.json").c_str(), 1);
  // Saving the settings fails after the new maps went in, before one was selected;
  // the install goes on.
  EXPECT_NO_THROW(w.actions->load_map_file(maps, true));
  ASSERT_TRUE(w.map_file_data);
  EXPECT_EQ(w.map_combo->currentText(), "veBins1");
  // Reading the name of a freed map would stop the test under ASan.
  EXPECT_TRUE(w.current_map == nullptr || w.map_file_data->maps.find(w.current_map->name) == w.current_map);
}

TEST_F(FilesTest, MapListPutsTheAfrTargetMapLast) {
  GuiApp& w = make_window();
  w.actions->_populate_map_combo();
  EXPECT_EQ(w.map_combo->count(), 0);
  MapFileData data;
  data.path = "x.msq";
  // The target map goes in first, so its last place in the list cannot come from the order of the
  // set. "b" before "a" shows that the others keep that order and are not sorted.
  data.maps.set(AFR_TARGET_MAP_NAME, named(AFR_TARGET_MAP_NAME));
  data.maps.set("b", named("b"));
  data.maps.set("a", named("a"));
  put_maps(w, std::move(data));
  w.actions->_populate_map_combo();
  // The set contains a map of this name, but it is not listed until `afr_target_map` points to it.
  EXPECT_EQ(combo_items(w.map_combo), (QStringList{"b", "a"}));
  w.afr_target_map = w.map_file_data->maps.find(AFR_TARGET_MAP_NAME);
  w.actions->_populate_map_combo();
  EXPECT_EQ(combo_items(w.map_combo), (QStringList{"b", "a", "AFR Target"}));
}

// ---------------------------------------------------------------------------
// AFR target maps.

class AfrTargetTest : public FilesTest {
 protected:
  // Loads with `false`, so there is no AFR target map and no settings file yet; tests below rely
  // on both.
  GuiApp& window_with_maps() {
    GuiApp& w = make_window();
    maps_path = dir / "maps.msq";
    write_generated_map(maps_path);
    w.actions->load_map_file(maps_path, false);
    return w;
  }
  // A file of the user's own with the standard content, so its bins fit the generated maps.
  // Overwriting lets a name be used again.
  fs::path standard_copy(const std::string& name) {
    const fs::path copy = dir / "targets" / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(STANDARD_AFR_TARGET_PATH, copy, fs::copy_options::overwrite_existing);
    return copy;
  }
  fs::path maps_path;
};

TEST_F(AfrTargetTest, OpeningWithoutMapsAsksThenWarns) {
  GuiApp& w = make_window();
  trigger(w, "Open AFR Target Map…");
  EXPECT_TRUE(files.warnings.empty()) << "cancelled";
  // A valid file, so the warning can only be about the missing fuel map. The check comes after the
  // dialog, which is why this attempt is counted in `open_asks` too.
  files.open_answers = {qpath(STANDARD_AFR_TARGET_PATH)};
  trigger(w, "Open AFR Target Map…");
  ASSERT_EQ(files.open_asks.size(), 2u);
  EXPECT_EQ(files.open_asks[1].title, "Open AFR Target Map");
  EXPECT_EQ(files.open_asks[1].filter, "AFR Target Maps (*.json);;All Files (*)");
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_EQ(files.warnings[0].title, "AFR Target Map");
  EXPECT_EQ(files.warnings[0].text, "Open a fuel Map before loading an AFR Target Map.");
  EXPECT_EQ(w.afr_target_map, nullptr);
}

TEST_F(AfrTargetTest, ALoadedTargetMapJoinsTheMapsAndTheLog) {
  GuiApp& w = window_with_maps();
  const fs::path log = dir / "ride.msl";
  write_generated_log(log, 100);
  // Puts the log in place without an AFR target channel, so its later presence shows that loading
  // the target map recomputes the log's channels.
  put_log(w, log);
  ASSERT_FALSE(w.log_data->channels.contains(AFR_TARGET_CHANNEL_NAME));
  const fs::path target = standard_copy("mine.json");
  files.open_answers = {qpath(target)};
  trigger(w, "Open AFR Target Map…");
  EXPECT_TRUE(files.warnings.empty());
  ASSERT_NE(w.afr_target_map, nullptr);
  EXPECT_EQ(w.afr_target_path, target);
  EXPECT_EQ(w.afr_target_map->row_bins, STANDARD_LOAD_BINS);
  EXPECT_EQ(combo_items(w.map_combo).back(), "AFR Target");
  EXPECT_EQ(w.original_map_values.at(AFR_TARGET_MAP_NAME), w.afr_target_map->values);
  EXPECT_TRUE(w.log_data->channels.contains(AFR_TARGET_CHANNEL_NAME));
  EXPECT_TRUE(w.log_data->channels.contains(AFR_DELTA_CHANNEL_NAME));
  const Json saved = saved_settings();
  EXPECT_EQ(saved.value("last_afr_target_file", ""), target.string());
  EXPECT_EQ(saved.value("last_folder", ""), target.parent_path().string());

  // A rejected file keeps the map installed before it, with its edits.
  w.afr_target_map->values[0][0] = 11.1;
  w.modified_map_cells[AFR_TARGET_MAP_NAME].insert({0, 0});
  // A copy that will differ in one load bin, 11 where the standard has 10. It is passed for both
  // map arguments, so the file itself is consistent and is refused only for not fitting the fuel
  // map.
  MapData wrong = *w.afr_target_map;
  wrong.row_bins[0] = 11.0;
  const fs::path other = dir / "targets" / "other_bins.json";
  save_afr_target_json(other, wrong, wrong);
  files.open_answers = {qpath(other)};
  trigger(w, "Open AFR Target Map…");
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_EQ(files.warnings[0].title, "AFR Target Map");
  EXPECT_EQ(files.warnings[0].text, "AFR Target Map Load bins do not match the selected fuel Map");
  EXPECT_EQ(w.afr_target_path, target);
  EXPECT_EQ(w.afr_target_map->values[0][0], 11.1);
  EXPECT_EQ(saved_settings().value("last_afr_target_file", ""), target.string());

  // Loading again replaces the values and, since the edits were of the map it replaces, their marks.
  files.open_answers = {qpath(target)};
  trigger(w, "Open AFR Target Map…");
  EXPECT_NE(w.afr_target_map->values[0][0], 11.1);
  EXPECT_TRUE(w.modified_map_cells.at(AFR_TARGET_MAP_NAME).empty());
}

TEST_F(AfrTargetTest, TheFuelMapOnViewOrTheFirstOneIsMatched) {
  GuiApp& w = make_window();
  EXPECT_EQ(w.actions->_selected_fuel_map_for_afr_target(), nullptr) << "no map set";
  auto map_on = [](const std::string& name, std::vector<double> rows) {
    MapData map{name, {}, std::move(rows), STANDARD_RPM_BINS, "kPa", "rpm", "%"};
    map.values.assign(map.row_bins.size(), std::vector<double>(map.col_bins.size(), 50.0));
    return map;
  };
  std::vector<double> other_rows = STANDARD_LOAD_BINS;
  other_rows[0] = 5.0;
  MapFileData data;
  data.path = dir / "two.msq";
  // The spark map goes in first, so picking the first map of the set would be wrong; the first
  // fuel map is veBins1.
  data.maps.set("advTable1", map_on("advTable1", STANDARD_LOAD_BINS));
  data.maps.set("veBins1", map_on("veBins1", STANDARD_LOAD_BINS));
  data.maps.set("Rear_Fuel", map_on("Rear_Fuel", other_rows));
  put_maps(w, std::move(data));
  ASSERT_TRUE(w.actions->load_afr_target_map(STANDARD_AFR_TARGET_PATH, false, true));
  const QString rejected = "AFR Target Map Load bins do not match the selected fuel Map";
  // The map on view, the AFR target map loaded or not, a spark map or none.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"veBins1", "veBins1", true},   {"Rear_Fuel", "Rear_Fuel", false},
      {"advTable1", "veBins1", true}, {AFR_TARGET_MAP_NAME, "veBins1", true},
      {nullptr, "veBins1", true},
  };
  for (const auto& [on_view, matched, loads] : cases) {
    files.warnings.clear();
    // Looked up anew in each pass, because loading a target map can replace the one the pointer
    // led to.
    w.current_map = on_view ? w.map_file_data->maps.find(on_view) : nullptr;
    EXPECT_EQ(w.actions->_selected_fuel_map_for_afr_target(), w.map_file_data->maps.find(matched))
        << (on_view ? on_view : "none");
    EXPECT_EQ(w.actions->load_afr_target_map(STANDARD_AFR_TARGET_PATH, false, true), loads);
    if (loads) {
      EXPECT_TRUE(files.warnings.empty());
    } else {
      ASSERT_EQ(files.warnings.size(), 1u);
      EXPECT_EQ(files.warnings[0].title, "AFR Target Map");
      EXPECT_EQ(files.warnings[0].text, rejected);
    }
  }
  // Without any fuel map the first map but the AFR target map counts.
  MapFileData spark;
  // The target map comes first with unfitting bins, then advTable2 with fitting ones. Picking the
  // target map, or advTable1, would make the final load fail.
  spark.path = dir / "spark.msq";
  spark.maps.set(AFR_TARGET_MAP_NAME, map_on(AFR_TARGET_MAP_NAME, other_rows));
  spark.maps.set("advTable2", map_on("advTable2", STANDARD_LOAD_BINS));
  spark.maps.set("advTable1", map_on("advTable1", other_rows));
  put_maps(w, std::move(spark));
  w.current_map = w.map_file_data->maps.find(AFR_TARGET_MAP_NAME);
  EXPECT_EQ(w.actions->_selected_fuel_map_for_afr_target(), w.map_file_data->maps.find("advTable2"));
  EXPECT_TRUE(w.actions->load_afr_target_map(STANDARD_AFR_TARGET_PATH, false, true));
}

TEST_F(AfrTargetTest, RestoreFallsBackToTheStandardMapSilently) {
  GuiApp& w = window_with_maps();
  // Nothing remembered, a missing file and a folder: in each case the standard map steps in, with
  // no path and no box.
  for (const std::string& stored : {std::string(), (dir / "gone.json").string(), dir.string()}) {
    w.settings["last_afr_target_file"] = stored;
    w.actions->load_last_afr_target_map();
    ASSERT_NE(w.afr_target_map, nullptr) << stored;
    EXPECT_FALSE(w.afr_target_path);
  }
  const fs::path mine = standard_copy("mine.json");
  w.settings["last_afr_target_file"] = mine.string();
  w.actions->load_last_afr_target_map();
  // The second call must replace the map and not add another "AFR Target" entry to the list.
  w.actions->load_last_afr_target_map();
  EXPECT_EQ(w.afr_target_path, mine);
  EXPECT_EQ(combo_items(w.map_combo).count("AFR Target"), 1);
  EXPECT_TRUE(files.warnings.empty());
  EXPECT_FALSE(fs::exists(settings_file)) << "a restore writes no settings";

  // Maps whose bins match neither: no AFR target map at all.
  const fs::path odd = dir / "odd.msq";
  // Three load bins and two rpm bins, which fit neither the remembered mine.json nor the standard
  // map, so the fallback fails as well.
  write_generated_map(odd, {1, 2, 3}, {100, 200});
  w.actions->load_map_file(odd, false);
  w.actions->load_last_afr_target_map();
  EXPECT_EQ(w.afr_target_map, nullptr);
  EXPECT_EQ(combo_items(w.map_combo).count("AFR Target"), 0);
  EXPECT_TRUE(files.warnings.empty());
}

TEST_F(AfrTargetTest, SavingAsksForANameOnlyWhileTheMapHasNone) {
  GuiApp& w = window_with_maps();
  w.actions->load_last_afr_target_map();
  ASSERT_FALSE(w.afr_target_path);
  // Builds an edit by hand: the value, the mark of its cell and the flag for unsaved changes. A
  // save has to clear the last two and take the value over as the original.
  w.afr_target_map->values[1][2] = 15.25;
  w.modified_map_cells[AFR_TARGET_MAP_NAME] = {{1, 2}};
  w.afr_target_modified = true;
  w.settings["last_folder"] = dir.string();

  trigger(w, "Save AFR Target Map");  // the standard map: Save As, cancelled
  ASSERT_EQ(files.save_asks.size(), 1u);
  EXPECT_EQ(files.save_asks[0].title, "Save AFR Target Map As");
  EXPECT_EQ(files.save_asks[0].start, qpath(dir / "afr_target.json"));
  EXPECT_EQ(files.save_asks[0].filter, "AFR Target Maps (*.json);;All Files (*)");
  EXPECT_FALSE(w.afr_target_path);

  // The folder "out" is not made by the test, so the save has to create it.
  const fs::path chosen = dir / "out" / "mine";  // no suffix is added
  files.save_answers = {qpath(chosen)};
  trigger(w, "Save AFR Target Map");
  EXPECT_TRUE(files.warnings.empty());
  ASSERT_TRUE(fs::exists(chosen));
  EXPECT_EQ(w.afr_target_path, chosen);
  EXPECT_FALSE(w.afr_target_modified);
  EXPECT_TRUE(w.modified_map_cells.at(AFR_TARGET_MAP_NAME).empty());
  EXPECT_EQ(w.original_map_values.at(AFR_TARGET_MAP_NAME)[1][2], 15.25);
  const Json saved = saved_settings();
  EXPECT_EQ(saved.value("last_afr_target_file", ""), chosen.string());
  EXPECT_EQ(saved.value("last_folder", ""), chosen.parent_path().string());
  EXPECT_EQ(load_afr_target_json(chosen, *w.map_file_data->maps.find("veBins1")).values[1][2], 15.25);

  // With a file of its own: written there without a dialog.
  w.afr_target_map->values[0][0] = 9.5;
  trigger(w, "Save AFR Target Map");
  EXPECT_EQ(files.save_asks.size(), 2u);
  EXPECT_EQ(load_afr_target_json(chosen, *w.map_file_data->maps.find("veBins1")).values[0][0], 9.5);
  // Save As proposes the file itself.
  trigger(w, "Save AFR Target Map As…");
  ASSERT_EQ(files.save_asks.size(), 3u);
  EXPECT_EQ(files.save_asks[2].start, qpath(chosen));
}

TEST_F(AfrTargetTest, SavingWritesTheBinsTheTargetMapCarries) {
  GuiApp& w = make_window();
  // veBins1 on the standard bins, veBins2 on other bins.
  MapFileData data;
  data.path = dir / "two.msq";
  MapData front{"veBins1", {}, STANDARD_LOAD_BINS, STANDARD_RPM_BINS, "kPa", "rpm", "%"};
  front.values.assign(13, std::vector<double>(20, 50.0));
  MapData rear = front;
  rear.name = "veBins2";
  rear.row_bins[0] = 5.0;
  data.maps.set("veBins1", front);
  data.maps.set("veBins2", rear);
  put_maps(w, std::move(data));
  ASSERT_TRUE(w.actions->load_afr_target_map(STANDARD_AFR_TARGET_PATH, false, true));
  // Put on view only after the target map was matched with veBins1. A save that went by the view
  // would write veBins2 and 5.0, where the checks below want veBins1 and 10.0.
  w.current_map = w.map_file_data->maps.find("veBins2");

  const fs::path out = dir / "saved.json";
  w.actions->_save_afr_target_map_to_path(out);
  const Json written = parse_json(read_text(out));
  EXPECT_EQ(written["fuel_map_name"], "veBins1");
  EXPECT_EQ(written["row_bins"][0], 10.0);
  EXPECT_NO_THROW(load_afr_target_json(out, front));
}

TEST_F(AfrTargetTest, AFailedSaveShowsABoxAndChangesNothing) {
  GuiApp& w = window_with_maps();
  w.actions->load_last_afr_target_map();
  w.modified_map_cells[AFR_TARGET_MAP_NAME] = {{0, 1}};
  w.afr_target_modified = true;
  write_text(dir / "file", "not a folder");
  // A path below an ordinary file, where no folder can be made, so the write fails on every
  // attempt.
  const fs::path impossible = dir / "file" / "target.json";
  files.save_answers = {qpath(impossible)};
  trigger(w, "Save AFR Target Map As…");
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_EQ(files.warnings[0].title, "Save AFR Target Map As");
  EXPECT_FALSE(files.warnings[0].text.isEmpty());
  // Path, flag and marks stay as they were, so the edits still count as unsaved and the next Save
  // would ask for a name again.
  EXPECT_FALSE(w.afr_target_path);
  EXPECT_TRUE(w.afr_target_modified);
  EXPECT_EQ(w.modified_map_cells.at(AFR_TARGET_MAP_NAME).size(), 1u);
  EXPECT_FALSE(fs::exists(settings_file));

  // With a path set, plain Save writes without asking, and its box carries its own title instead
  // of that of Save As.
  w.afr_target_path = impossible;
  trigger(w, "Save AFR Target Map");
  ASSERT_EQ(files.warnings.size(), 2u);
  EXPECT_EQ(files.warnings[1].title, "Save AFR Target Map");
}

// ---------------------------------------------------------------------------
// EEPROM dumps.

class DumpTest : public FilesTest {
 protected:
  fs::path dump(std::size_t bytes, const std::string& name = "ride.bin") {
    const fs::path path = dir / "dumps" / name;
    write_text(path, std::string(bytes, '\x10'));
    return path;
  }
  // The dialog as shown: its size row (if any) and its list.
  struct Seen {
    QString size_row;
    QStringList items;
    QStringList data;
    // No combo box reports -2, since -1 stands for no selection, so a dialog that did not run is
    // recognisable.
    int current = -2;
    QString edit_text;
  };
  // `seen` is captured by reference and must live until the last dialog it watches has run. The
  // state is recorded before `act` changes it; with no `act` the dialog is confirmed or rejected
  // as it opened, according to `exec_result`.
  void watch(Seen& seen, std::function<void(QComboBox&)> act = {}) {
    files.on_exec = [&seen, act](QDialog& dialog) {
      EXPECT_EQ(dialog.windowTitle(), "ECM Type");
      auto* combo = dialog.findChild<QComboBox*>();
      ASSERT_NE(combo, nullptr);
      EXPECT_TRUE(combo->isEditable());
      EXPECT_EQ(combo->insertPolicy(), QComboBox::NoInsert);
      for (QLabel* label : dialog.findChildren<QLabel*>())
        if (label->text().contains("bytes;")) seen.size_row = label->text();
      for (int i = 0; i < combo->count(); ++i) {
        seen.items << combo->itemText(i);
        seen.data << combo->itemData(i).toString();
      }
      seen.current = combo->currentIndex();
      seen.edit_text = combo->currentText();
      if (act) act(*combo);
    };
  }
};

TEST_F(DumpTest, OneMatchingFamilyIsListedFirstAndPreselected) {
  GuiApp& w = make_window();
  Seen seen;
  watch(seen);
  // A type matches with its bare EEPROM size or with that of its full image. 576 is the image size
  // of TM1A2 and fits no other type, so no placeholder is needed and it can be confirmed directly.
  const std::optional<std::string> id = w.actions->_ask_ecm_id_for_eeprom_dump(dump(576));
  EXPECT_EQ(seen.size_row, "576 bytes; matching ECM types are shown first.");
  EXPECT_EQ(seen.items, (QStringList{"TM1A2 — Stock ECM, 512-byte EEPROM, 512/576 bytes (matches file size)",
                                     "TM2B4 — Stock ECM, 768-byte EEPROM, 768/800 bytes",
                                     "TM2B7 — Sport ECM, 768-byte EEPROM, 768/800 bytes"}));
  EXPECT_EQ(seen.current, 0);
  EXPECT_EQ(id, "TM1A2");
  EXPECT_EQ(saved_settings().value("eeprom_ecm_id", ""), "TM1A2");
}

TEST_F(DumpTest, SeveralOrNoMatchesStartWithThePlaceholder) {
  GuiApp& w = make_window();
  Seen two;
  watch(two);
  // 768 fits two types, so the size alone decides nothing. The remembered TM2B7 settles the
  // choice: index 2, after the placeholder and TM2B4.
  w.settings["eeprom_ecm_id"] = "TM2B7";
  EXPECT_EQ(w.actions->_ask_ecm_id_for_eeprom_dump(dump(768)), "TM2B7");
  EXPECT_EQ(two.items, (QStringList{"Choose ECM type…",
                                    "TM2B4 — Stock ECM, 768-byte EEPROM, 768/800 bytes (matches file size)",
                                    "TM2B7 — Sport ECM, 768-byte EEPROM, 768/800 bytes (matches file size)",
                                    "TM1A2 — Stock ECM, 512-byte EEPROM, 512/576 bytes"}));
  EXPECT_EQ(two.data, (QStringList{"", "TM2B4", "TM2B7", "TM1A2"}));
  EXPECT_EQ(two.current, 2) << "the family confirmed last";

  // A remembered family the definitions lack shows as typed text; confirming it is refused by name.
  Seen unknown;
  watch(unknown);
  // Six characters are remembered and shown in the edit field, but the message names only the
  // first five, ZZ999. The index stays on the placeholder, so the text alone carries the id.
  w.settings["eeprom_ecm_id"] = "ZZ9990";
  EXPECT_EQ(w.actions->_ask_ecm_id_for_eeprom_dump(dump(768)), std::nullopt);
  EXPECT_EQ(unknown.current, 0);
  EXPECT_EQ(unknown.edit_text, "ZZ9990");
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_EQ(files.warnings[0].title, "Open .bin");
  EXPECT_EQ(files.warnings[0].text, "Unsupported ECM type: ZZ999");
  files.warnings.clear();

  Seen none;
  watch(none);
  w.settings.erase("eeprom_ecm_id");
  const std::string stored_before = saved_settings().value("eeprom_ecm_id", "");
  EXPECT_EQ(w.actions->_ask_ecm_id_for_eeprom_dump(dump(100)), std::nullopt);
  EXPECT_EQ(none.size_row, "100 bytes; no exact size match found. Pick the ECM type manually.");
  EXPECT_EQ(none.items.front(), "Choose ECM type…");
  EXPECT_EQ(none.data, (QStringList{"", "TM1A2", "TM2B4", "TM2B7"}));
  EXPECT_EQ(none.current, 0);
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_EQ(files.warnings[0].title, "Open .bin");
  EXPECT_EQ(files.warnings[0].text, "Choose an ECM type first.");
  EXPECT_EQ(saved_settings().value("eeprom_ecm_id", ""), stored_before);

  Seen empty;
  watch(empty);
  // Rejecting ends the dialog before its choice is looked at: no type is returned, and the warning
  // count stays at the one from the step before.
  files.exec_result = QDialog::Rejected;
  EXPECT_EQ(w.actions->_ask_ecm_id_for_eeprom_dump(dump(0)), std::nullopt);
  EXPECT_TRUE(empty.size_row.isEmpty()) << "no size row for an empty file";
  EXPECT_EQ(empty.items.size(), 4);
  EXPECT_EQ(files.warnings.size(), 1u) << "cancelled silently";
}

TEST_F(DumpTest, TypedFamilyIdsAreCutAtTheDash) {
  QComboBox combo;
  combo.setEditable(true);
  // The placeholder carries no data. Its text would yield "Choose" if it were cut like typed text,
  // so the last check shows that it is recognised as no choice.
  combo.addItem("Choose ECM type…", QString());
  combo.addItem("TM1A2 — Stock ECM, 512-byte EEPROM, 512/576 bytes", "TM1A2");
  const std::pair<QString, std::string> typed[] = {
      {"TM2B4", "TM2B4"},
      {"  TM2B4 and more ", "TM2B4"},
      {"TM2B7 — Sport ECM, 768-byte EEPROM, 768/800 bytes", "TM2B7"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [text, id] : typed) {
    combo.setCurrentIndex(0);
    combo.setEditText(text);
    EXPECT_EQ(FileActions::_selected_ecm_id(&combo), id) << text.toStdString();
  }
  combo.setCurrentIndex(1);
  EXPECT_EQ(FileActions::_selected_ecm_id(&combo), "TM1A2");
  combo.setCurrentIndex(0);
  EXPECT_EQ(FileActions::_selected_ecm_id(&combo), "");
}

TEST_F(DumpTest, OpeningADumpInstallsItsMapsWithoutRememberingThem) {
  write_settings({{"last_map_file", "/kept/last.msq"}});
  GuiApp& w = make_window();
  const fs::path path = dump(576);
  files.open_answers = {qpath(path)};
  trigger(w, "Open .bin…");
  ASSERT_EQ(files.open_asks.size(), 1u);
  EXPECT_EQ(files.open_asks[0].title, "Open .bin");
  EXPECT_EQ(files.open_asks[0].filter, "BIN/XPR Files (*.bin *.xpr);;All Files (*)");
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(spin_until([&] { return w.map_file_data.has_value(); }));
  EXPECT_TRUE(files.warnings.empty());
  EXPECT_EQ(combo_items(w.map_combo), (QStringList{"veBins1", "veBins2", "advTable1", "advTable2"}));
  EXPECT_EQ(w.map_file_data->path, path);
  EXPECT_EQ(w.map_file_label->text(), qpath(path));
  const Json saved = saved_settings();
  // The dump does not become the last map file, which start-up would reopen as a map file. Its
  // folder and ECM type are remembered, for the next file dialog and type dialog.
  EXPECT_EQ(saved.value("last_map_file", ""), "/kept/last.msq");
  EXPECT_EQ(saved.value("last_folder", ""), path.parent_path().string());
  EXPECT_EQ(saved.value("eeprom_ecm_id", ""), "TM1A2");
}

TEST_F(DumpTest, ADumpOfTheWrongSizeEndsInABoxThatSaysSo) {
  GuiApp& w = make_window();
  const fs::path maps = dir / "kept.msq";
  write_generated_map(maps);
  w.actions->load_map_file(maps, false);
  // Neither size matches a family; TM1A2 is chosen by hand.
  files.on_exec = [](QDialog& dialog) { dialog.findChild<QComboBox*>()->setCurrentIndex(1); };
  const fs::path huge = dir / "dumps" / "huge.bin";
  write_text(huge, "");
  // 2 to the power of 31 is 2147483648, one more than a signed 32-bit integer holds, so the
  // message also proves that the size is not kept in one.
  fs::resize_file(huge, std::uintmax_t{1} << 31);  // sparse: refused before it is read
  const std::pair<fs::path, QString> cases[] = {
      {dump(100), "ride.bin is 100 bytes, but an EEPROM of ECM type TM1A2 (Stock ECM, 512-byte EEPROM) "
                  "has 512 bytes (576 as a full image)."},
      {huge, "huge.bin is 2147483648 bytes, but an EEPROM of ECM type TM1A2 (Stock ECM, 512-byte EEPROM) "
             "has 512 bytes (576 as a full image)."},
  };
  for (const auto& [path, text] : cases) {
    files.warnings.clear();
    files.open_answers = {qpath(path)};
    w.actions->open_eeprom_dump_file();
    ASSERT_TRUE(wait_for_load(w));
    ASSERT_EQ(files.warnings.size(), 1u);
    EXPECT_EQ(files.warnings[0].title, "Open .bin");
    ASSERT_EQ(files.warnings[0].text, text);
    EXPECT_EQ(w.map_file_data->path, maps);
    // Open .bin remembers the folder only after a good decode, unlike Open Map, which does so as
    // soon as a file is chosen.
    EXPECT_EQ(saved_settings().value("last_folder", ""), "") << "not remembered after a failed decode";
  }
}

TEST_F(FilesTest, CancelledFileDialogsChangeNothing) {
  GuiApp& w = make_window();
  const fs::path maps = dir / "maps.msq";
  write_generated_map(maps);
  put_maps(w, maps);
  w.actions->load_last_afr_target_map();
  ASSERT_NE(w.afr_target_map, nullptr);
  // No answers are prepared, so each of the seven dialogs is cancelled. The plain AFR save asks
  // too, because the standard map has no path.
  for (const char* entry : {"Open Log File…", "Open Map…", "Open .bin…", "Save Map As…",
                            "Open AFR Target Map…", "Save AFR Target Map", "Save AFR Target Map As…"}) {
    trigger(w, entry);
    EXPECT_FALSE(w.actions->_active_file_loader) << entry;
  }
  EXPECT_EQ(files.asked.size(), 7u);
  EXPECT_EQ(files.dialogs_run, 0) << "no family asked for";
  EXPECT_TRUE(files.warnings.empty());
  EXPECT_FALSE(fs::exists(settings_file)) << "no settings written";
  EXPECT_FALSE(w.log_data);
  EXPECT_EQ(w.map_file_data->path, maps);
  EXPECT_FALSE(w.afr_target_path);
}

// ---------------------------------------------------------------------------
// Start folder.

TEST_F(FilesTest, StartFolderFollowsTheSettings) {
  GuiApp& w = make_window();
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(w.actions->_last_folder(), cwd);
  fs::create_directories(dir / "maps");
  // Only the parent folder of the map file counts; m.msq itself does not exist, and the folder is
  // used all the same.
  w.settings["last_map_file"] = (dir / "maps" / "m.msq").string();
  EXPECT_EQ(w.actions->_last_folder(), dir / "maps");
  // A remembered folder comes first but must exist and be a folder. One deleted, or a plain file
  // as tried next, leads on to the map file's folder and from there to the working directory.
  w.settings["last_folder"] = (dir / "deleted").string();
  EXPECT_EQ(w.actions->_last_folder(), dir / "maps");
  write_text(dir / "a_file", "x");
  w.settings["last_folder"] = (dir / "a_file").string();
  EXPECT_EQ(w.actions->_last_folder(), dir / "maps");
  w.settings["last_map_file"] = (dir / "gone" / "m.msq").string();
  EXPECT_EQ(w.actions->_last_folder(), cwd);
  w.settings["last_folder"] = dir.string();
  EXPECT_EQ(w.actions->_last_folder(), dir);

  // `false` updates the settings in memory only. The folder x does not exist and is stored without
  // a check; `_last_folder` does the checking when it reads.
  w.actions->_remember_last_folder(dir / "x" / "y.msl", false);
  EXPECT_EQ(w.settings["last_folder"], (dir / "x").string());
  EXPECT_FALSE(fs::exists(settings_file)) << "not saved yet";
  // A name without a folder has an empty parent path, which is stored as "." so that it still
  // names a folder.
  w.actions->_remember_last_folder("bare.msl");
  EXPECT_EQ(saved_settings().value("last_folder", ""), ".");
  EXPECT_EQ(w.actions->_last_folder(), ".");
}

// ---------------------------------------------------------------------------
// The whole road: a log and a map file from the menu, the map saved and opened again.

TEST_F(FilesTest, OpenSaveAndReopenFromTheFileMenu) {
  GuiApp& w = make_window();
  const fs::path log = dir / "ride.msl";
  const fs::path maps = dir / "base.msq";
  write_generated_log(log, 500);
  write_generated_map(maps);

  // The log goes in before any maps, so its AFR target channel cannot come from the load itself;
  // opening the map file has to recompute the channels.
  files.open_answers = {qpath(log)};
  trigger(w, "Open Log File…");
  ASSERT_TRUE(wait_for_load(w));
  files.open_answers = {qpath(maps)};
  trigger(w, "Open Map…");
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(spin_until([&] { return w.map_combo->count() == 5; }));
  EXPECT_EQ(w.windowTitle(), "Corvanta — ride.msl");
  EXPECT_TRUE(w.log_data->channels.contains(AFR_TARGET_CHANNEL_NAME)) << "recomputed with the AFR target map";

  // Written straight into the map and away from the first cell; the value survives only if the
  // save wrote the loaded maps out and the last open read them back.
  w.map_file_data->maps.find("veBins2")->values[3][4] = 77.5;
  const fs::path saved = dir / "out" / "base_modified.msq";
  fs::create_directories(saved.parent_path());
  files.save_answers = {qpath(saved)};
  trigger(w, "Save Map As…");
  ASSERT_EQ(files.save_asks.size(), 1u);
  // The proposed name is the opened file's with "_modified" before the suffix, in the same folder,
  // so accepting it does not overwrite the original.
  EXPECT_EQ(files.save_asks[0].start, qpath(dir / "base_modified.msq"));
  EXPECT_TRUE(files.warnings.empty());

  files.open_answers = {qpath(saved)};
  trigger(w, "Open Map…");
  ASSERT_TRUE(wait_for_load(w));
  EXPECT_TRUE(files.warnings.empty());
  EXPECT_EQ(w.map_file_data->path, saved);
  EXPECT_EQ(w.map_file_data->maps.find("veBins2")->values[3][4], 77.5);
  EXPECT_EQ(combo_items(w.map_combo),
            (QStringList{"veBins1", "veBins2", "advTable1", "advTable2", "AFR Target"}));
}

}  // namespace
}  // namespace tracemill::testing
