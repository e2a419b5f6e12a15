// Derived channels on the window: the shared sequence, the user channels and
// their errors, bad settings, the in-place recomputations and their reuse of
// unchanged results.
#include "tests/action_modules/channels_fixture.h"

#include "app/afr_target.h"
#include "app/builtin_channels.h"
#include "app/errors.h"
#include "app/fuel_correction.h"
#include "app/gui/time_plot_items.h"
#include "app/settings.h"
#include "app/undo.h"
#include "app/wideband.h"
#include "tests/support/samples.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <QTimer>

#include <gmock/gmock.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace tracemill::testing {
namespace {

using ::testing::ElementsAre;

// Checks the derived channels of the window against a plain rerun of the same steps on the same
// log, bit for bit. A test changes the settings, the target map or the channels, calls
// reload_calculated_channels or apply_builtin_channels, and compares the result with
// literal_builtin_channels, followed by compute_calculated_channels where the user channels count
// too. Shared pointers taken before a change tell a reused result from one that was computed again
// with equal values. The window, the log and the settings file come from the fixture, so a test
// sets its definitions first and reloads afterwards.
const std::vector<std::string> LOGGED = {"RPM",       "Load", "TPS 10Bit", "speed mph",
                                         "EGO Corr.", "BAS",  "CLT",       "Extra 1"};
// These are the built-in channels in the order they are made without an AFR target map. With a map
// and the columns RPM and Load, "AFR Target" comes before "AFR" and "AFR_delta" after it. Names
// are compared as ordered lists, so the order here matters.
const std::vector<std::string> BUILT_IN = {
    "speed km/h", "Acceleration m/s\u00b2", "engine_acceleration",         "Gear",
    "AFR",        "fuel_corrections",       "fuel_corrections_confidence", "fuel_corrections_affected_rpm"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool same_samples(const Samples& a, const Samples& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// The built-in steps written out one after the other, as the sequence defines them.
void literal_builtin_channels(LogData& log, const Json& settings, const MapData* afr_target_map) {
  ChannelMap& c = log.channels;
  // The old results go first, for two reasons. Each step appends its channel again behind whatever
  // is left, which fixes the order, and no step can read a result of an earlier run: a wideband
  // source of "fuel_corrections" finds nothing, because that channel is made further down.
  for (const char* name :
       {"Acceleration m/s\u00b2", "engine_acceleration", "Gear", "speed km/h", "AFR Target", "AFR",
        "AFR_delta", "fuel_corrections", "fuel_corrections_confidence", "fuel_corrections_affected_rpm"})
    c.erase(name);
  if (c.contains("speed mph")) {
    c.set("speed km/h", speed_kmh_from_mph(c.at("speed mph")));
    c.set("Acceleration m/s\u00b2", acceleration_from_speed_mph(c.at("speed mph"), log.time));
  }
  if (c.contains("RPM")) c.set("engine_acceleration", engine_acceleration_from_rpm(c.at("RPM"), log.time));
  if (c.contains("RPM") && c.contains("speed mph"))
    c.set("Gear", gear_from_rpm_and_speed_mph(c.at("RPM"), c.at("speed mph")));
  // Without a map there is no "AFR Target", and so no "AFR_delta" below either.
  if (afr_target_map && c.contains("RPM") && c.contains("Load"))
    c.set("AFR Target", afr_target_values_for_log(*afr_target_map, c.at("RPM"), c.at("Load")));
  const WidebandSettings wideband =
      WidebandSettings::from_mapping(settings.contains("wideband") ? settings["wideband"] : Json());
  // The source is looked up at this point of the sequence, so a channel made above, such as "speed
  // km/h", can serve as the source, and one made below cannot. The conversion may also give no
  // result, and then neither AFR nor its delta is set.
  if (c.contains(wideband.source_channel)) {
    if (auto afr = afr_from_voltage(c.at(wideband.source_channel), wideband)) {
      c.set("AFR", std::move(*afr));
      if (c.contains("AFR Target"))
        c.set("AFR_delta",
              afr_delta_values(c.at("AFR"), c.at("AFR Target"), log.time, wideband.sensor_delay_s));
    }
  }
  FuelCorrection estimator(FuelCorrectionSettings::from_mapping(
      settings.contains("fuel_correction") ? settings["fuel_correction"] : Json()));
  // The estimator reads the channels as they stand now, including an AFR made just above. It
  // returns the corrections and leaves the confidence and the affected RPM in its own members,
  // which is why those are moved out only after a successful calculate.
  if (auto corrections = estimator.calculate(c, log.time)) {
    c.set("fuel_corrections", std::move(*corrections));
    c.set("fuel_corrections_confidence", std::move(estimator.confidence_values));
    c.set("fuel_corrections_affected_rpm", std::move(estimator.affected_rpm_values));
  }
}

// The window's channels equal, in names, order and every bit, the sequence run afresh on `logged`.
void expect_matches_fresh_run(const GuiApp& w, LogData logged, bool with_user_channels = true) {
  // The log was taken by value, so the steps can add their channels to this copy while the caller
  // keeps the bare logged channels for the next comparison.
  literal_builtin_channels(logged, w.settings, w.afr_target_map);
  std::set<std::string> names;
  std::map<std::string, std::string> errors;
  if (with_user_channels) compute_calculated_channels(logged, w.settings, names, errors);
  // A mismatch in the names ends this helper here, as the lookups by name below rely on both logs
  // holding the same channels.
  ASSERT_EQ(w.log_data->channel_names(), logged.channel_names());
  for (const auto& [name, samples] : logged.channels)
    EXPECT_TRUE(same_samples(w.log_data->channels.at(name), *samples)) << name;
  if (with_user_channels) {
    EXPECT_EQ(w.calculated_channel_names, names);
    EXPECT_EQ(w.calculated_channel_errors, errors);
  }
}

// After a reload: the channels as a fresh run makes them, and every list and view following.
void expect_reloaded(GuiApp& w, const LogData& logged) {
  expect_matches_fresh_run(w, logged);
  // Views read through the cache; some reads, then the lists.
  for (const char* name : {"RPM", "AFR", "Half"})
    if (w.log_data->channels.contains(name)) w.actions->active_channel_values(name);
  expect_consistent(w);
}

// A command that writes one AFR target cell, so the undo history's callback runs.
class AfrCellCommand : public Command {
 public:
  // The old cell value is read on construction, so the command has to be built before the cell
  // changes. It keeps a reference to the map, which must outlive the command in the undo history.
  AfrCellCommand(MapData& map, double value) : map_(map), value_(value), before_(map.values[5][7]) {}
  void redo() override { map_.values[5][7] = value_; }
  void undo() override { map_.values[5][7] = before_; }

 private:
  MapData& map_;
  double value_;
  double before_;
};

TEST_F(ChannelsTest, ReloadOrdersLoggedBuiltInThenUserChannelsAndRecordsClashes) {
  GuiApp& w = make_window();
  // The entries cover the rules for names. B reads A, defined before it; "rpm" differs from the
  // logged "RPM" by case and is allowed; "  C " is stored as "C"; the entry without a name and the
  // one with a blank expression are passed over without an error; "RPM" and "Gear" clash with a
  // logged and a built-in channel.
  w.settings["calculated_channels"] =
      Json::array({definition("A", "RPM / 2"), definition("B", "A * 2"), definition("rpm", "RPM + 1"),
                   definition("RPM", "1"), definition("  C ", "Load"), definition("", "RPM"),
                   definition("D", "  "), definition("Gear", "1")});
  window_with_log();
  w.actions->reload_calculated_channels();

  EXPECT_EQ(w.log_data->channel_names(), concat(concat(LOGGED, BUILT_IN), {"A", "B", "rpm", "C"}));
  EXPECT_EQ(w.calculated_channel_names, (std::set<std::string>{"A", "B", "rpm", "C"}));
  EXPECT_EQ(w.calculated_channel_errors,
            (std::map<std::string, std::string>{{"RPM", "Name already exists in Log File"},
                                                {"Gear", "Name already exists in Log File"}}));
  // B is RPM / 2 * 2. Halving and doubling are exact in binary floating point, so it must give
  // back RPM, which also shows that B was computed from A.
  test::expect_samples(w.log_data->channels.at("B"), w.log_data->channels.at("RPM"));
  // The log load runs the same sequence.
  LogLoadResult loaded = load_log(log_path, w.settings, nullptr);
  EXPECT_EQ(loaded.log_data.channel_names(), w.log_data->channel_names());
  EXPECT_EQ(loaded.calculated_channel_names, w.calculated_channel_names);
  EXPECT_EQ(loaded.calculated_channel_errors, w.calculated_channel_errors);
}

TEST_F(ChannelsTest, EveryFailingUserChannelKeepsItsErrorAndTheReloadGoesOn) {
  // Builds a valid expression of exactly 10000 characters: "RPM" and 2499 times " + 0" make 3 +
  // 9996 = 9999, and one space fills it up. The case table uses it as it is, where it makes a
  // channel, and with one more "0", where it is an error.
  const std::string long_sum = [] {
    std::string text = "RPM";
    while (text.size() + 4 <= 10000) text += " + 0";
    while (text.size() < 10000) text += " ";
    return text;
  }();
  ASSERT_EQ(long_sum.size(), 10000u);
  struct Case {
    std::string expression;
    const char* error;  // nullptr: a channel is made
  };
  const Case cases[] = {
      {"1 / 0", "Division by zero"},
      {"10 ** 400", "Result of a power is too large"},
      {"Nope * 2", "Unknown Channel: Nope"},
      {"sqrt(1, 2)", "sqrt() takes 1 argument (2 given)"},
      {"(-8) ** 0.5", "Expression result is not a real number"},
      {long_sum + "0", "Invalid expression syntax"},
      {"RPM / (RPM - RPM)", nullptr},
      {"RPM / 0", nullptr},
      {long_sum, nullptr},
  };
  GuiApp& w = window_with_log();
  for (const Case& c : cases) {
    // The trace is cut to 40 characters because some of the expressions are about 10000 long.
    SCOPED_TRACE(c.expression.substr(0, 40));
    // "After" stands behind the tested definition, so its presence shows that an error in one
    // entry does not stop the ones that follow.
    w.settings["calculated_channels"] =
        Json::array({definition("Bad", c.expression), definition("After", "Load * 2")});
    ASSERT_NO_THROW(w.actions->reload_calculated_channels());
    EXPECT_TRUE(w.log_data->channels.contains("After"));
    // A definition that failed still has its row in the list, disabled and with the error as its
    // tool tip, so the user can see why the channel is missing.
    QListWidgetItem* row = row_named(w.channel_list, "Bad");
    ASSERT_NE(row, nullptr);
    if (c.error) {
      EXPECT_EQ(w.calculated_channel_errors.at("Bad"), c.error);
      EXPECT_FALSE(w.log_data->channels.contains("Bad"));
      EXPECT_FALSE(row->flags() & Qt::ItemIsEnabled);
      EXPECT_EQ(row->toolTip(), c.error);
    } else {
      EXPECT_FALSE(w.calculated_channel_errors.count("Bad"));
      EXPECT_EQ(w.log_data->channels.at("Bad").size(), w.log_data->time.size());
      EXPECT_TRUE(row->flags() & Qt::ItemIsEnabled);
    }
  }
  // Division by a zero sample or a literal zero over samples gives non-finite samples, not an error.
  w.settings["calculated_channels"] = Json::array({definition("Bad", "RPM / 0")});
  w.actions->reload_calculated_channels();
  // This holds as long as the first RPM sample is not zero, since 0 / 0 would give NaN and not an
  // infinity.
  EXPECT_TRUE(std::isinf(w.log_data->channels.at("Bad")[0]));
}

TEST_F(ChannelsTest, ChannelsOfDifferentLengthsGiveTheirErrorText) {
  GuiApp& w = make_window();
  // The log is put together by hand to get a channel with 3 samples beside 5 times. Both numbers
  // come back in the error text, in the order in which the expression names the channels.
  LogData log;
  log.time = {0.0, 0.1, 0.2, 0.3, 0.4};
  log.channels.set("RPM", Samples{1000, 1100, 1200, 1300, 1400});
  log.channels.set("Short", Samples{1, 2, 3});
  w.log_data = std::move(log);
  w.settings["calculated_channels"] = Json::array({definition("Sum", "RPM + Short")});
  w.actions->reload_calculated_channels();
  EXPECT_EQ(w.calculated_channel_errors.at("Sum"),
            "Channels of different lengths cannot be combined (5 and 3 samples)");
}

TEST_F(ChannelsTest, MalformedDefinitionsFailTheReloadWithTheLogLeftWhole) {
  const char* const not_a_list = "Calculated Channels in the settings must be a list.";
  const char* const not_a_mapping =
      "Every Calculated Channel in the settings must have a name and an expression.";
  // The first three values are not arrays, and an object is no list even with a "name" in it. The
  // last one starts with a valid entry: the reload must still fail as a whole, without leaving a
  // channel "A" behind.
  const std::pair<Json, const char*> malformed[] = {
      {Json("RPM * 2"), not_a_list},
      {Json(5), not_a_list},
      {Json::object({{"name", "A"}}), not_a_list},
      {Json::array({1}), not_a_mapping},
      {Json::array({definition("A", "RPM"), Json("B")}), not_a_mapping}};
  GuiApp& w = make_window();
  w.settings["calculated_channels"] = Json::array({definition("Half", "RPM / 2")});
  window_with_log();
  w.actions->reload_calculated_channels();
  const ChannelMap before = w.log_data->channels;
  for (const auto& [value, text] : malformed) {
    SCOPED_TRACE(dump_json_line(value));
    w.settings["calculated_channels"] = value;
    // Written with try and catch because the text of the error is checked too; ADD_FAILURE reports
    // a reload that goes through.
    try {
      w.actions->reload_calculated_channels();
      ADD_FAILURE() << "no error";
    } catch (const InvalidValueError& error) {
      EXPECT_EQ(std::string(error.what()), text);
    }
    ASSERT_EQ(w.log_data->channel_names(), before.names());
    // Compares pointers and not samples, so a channel that was made again with equal values would
    // also fail. A failed reload has to leave the very same objects in the log.
    for (const auto& [name, samples] : before) EXPECT_EQ(w.log_data->channels.shared(name), samples) << name;
    EXPECT_EQ(w.calculated_channel_names, std::set<std::string>{"Half"});
  }
  // Absent, null, "" and {} are no definitions.
  for (const Json& none : {Json(), Json(""), Json::object()}) {
    // In contrast to the malformed values, these go through, and the "Half" that outlived the
    // failed reloads is now removed.
    w.settings["calculated_channels"] = none;
    ASSERT_NO_THROW(w.actions->reload_calculated_channels());
    EXPECT_FALSE(w.log_data->channels.contains("Half"));
    EXPECT_TRUE(w.calculated_channel_names.empty());
  }
}

TEST_F(ChannelsTest, AFailedReloadFromADialogIsAWarningAndSavesOnlyTheDialogsEntry) {
  GuiApp& w = window_with_log();
  w.settings["calculated_channels"] = "RPM * 2";
  // The bad definitions are stored in the file as well, so that the check at the end can tell that
  // saving the dialog's section left them as they were.
  save_settings(w.settings);
  const std::vector<std::string> names = w.log_data->channel_names();
  // Each dialog that opens is accepted at once with its fields untouched, which is why the saved
  // wideband section is expected to equal the defaults.
  ui.on_exec = [](QDialog& dialog) { dialog.accept(); };
  QAction* entry = nullptr;
  for (QAction* menu : w.menuBar()->actions())
    if (menu->text() == "Edit")
      for (QAction* action : menu->menu()->actions())
        if (action->text() == "Wideband AFR…") entry = action;
  ASSERT_NE(entry, nullptr);
  // The accepted dialog leads to a reload, which fails on the definitions. From here the error
  // must arrive as one warning under the dialog's title and not as an exception, with the channels
  // unchanged.
  entry->trigger();
  ASSERT_EQ(ui.warnings.size(), 1u);
  EXPECT_EQ(ui.warnings[0].title, "Wideband AFR");
  EXPECT_EQ(ui.warnings[0].text, "Calculated Channels in the settings must be a list.");
  EXPECT_EQ(w.log_data->channel_names(), names);
  const Json saved = parse_json(read_text(settings_file));
  EXPECT_EQ(saved["calculated_channels"], "RPM * 2");
  EXPECT_EQ(saved["wideband"], WidebandSettings{}.to_mapping());
}

TEST_F(ChannelsTest, SettingsOfTheWrongTypeFailOrFallBackWithoutHarm) {
  GuiApp& w = window_with_log();
  w.actions->reload_calculated_channels();
  const ChannelMap before = w.log_data->channels;

  // A text in place of this number is an error, while a wideband field of the wrong type falls
  // back to its default further down.
  w.settings["fuel_correction"] = Json::object({{"min_engine_temp_c", "warm"}});
  try {
    w.actions->reload_calculated_channels();
    ADD_FAILURE() << "no error";
  } catch (const InvalidValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Fuel-correction setting \"min_engine_temp_c\": \"warm\" is not a number.");
  }
  // The steps begin by dropping the built-in channels and the estimator comes last. The error it
  // raises must therefore not reach the window's log half way: the same objects are expected as
  // before the reload.
  for (const auto& [name, samples] : before) EXPECT_EQ(w.log_data->channels.shared(name), samples) << name;
  EXPECT_EQ(w.log_data->channels.size(), before.size());

  // Not a mapping: every field takes its default.
  w.settings["fuel_correction"] = "junk";
  w.settings["wideband"] = Json::array({1, 2});
  ASSERT_NO_THROW(w.actions->reload_calculated_channels());
  EXPECT_TRUE(w.log_data->channels.contains("fuel_corrections"));
  EXPECT_TRUE(w.log_data->channels.contains("AFR"));

  // A wideband field of the wrong type takes its default; a number as source name is its text.
  w.settings["wideband"] = Json::object({{"voltage_low", "x"}, {"source_channel", 5}});
  // The number 5 becomes the channel name "5", which the log lacks, so AFR is not made. Its row
  // stays in the list with a tool tip that names the missing source.
  w.actions->reload_calculated_channels();
  EXPECT_FALSE(w.log_data->channels.contains("AFR"));
  EXPECT_EQ(row_named(w.channel_list, "AFR")->toolTip(),
            "Configured wideband Channel '5' is not in the Log File.");
}

TEST_F(ChannelsTest, ReusedResultsEqualAFreshRunAfterEveryChange) {
  GuiApp& w = make_window();
  load_maps_and_target(w);
  w.settings["calculated_channels"] =
      Json::array({definition("Half", "RPM / 2"), definition("Lean", "channel(\"AFR Target\") + 1")});
  window_with_log(400);
  // This is a separate copy of the bare log for the fresh runs. Whatever the test later changes in
  // the window's logged channels or times, it must change here too, or the comparison is with
  // another log.
  LogData logged = parse_msl(log_path);

  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);
  // Holding these pointers keeps the old samples alive, so a new result cannot land at the same
  // address and the later EXPECT_NE checks mean what they say.
  const SharedSamples corrections = w.log_data->channels.shared("fuel_corrections");
  const SharedSamples afr = w.log_data->channels.shared("AFR");

  // Definitions only: the built-in channels are the same objects.
  w.settings["calculated_channels"].push_back(definition("Double", "Load * 2"));
  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);
  EXPECT_EQ(w.log_data->channels.shared("fuel_corrections"), corrections);
  EXPECT_EQ(w.log_data->channels.shared("AFR"), afr);

  // The wideband line: AFR and AFR_delta change.
  w.settings["wideband"]["afr_high"] = 21.5;
  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);
  EXPECT_NE(w.log_data->channels.shared("AFR"), afr);

  w.settings["wideband"]["sensor_delay_s"] = 0.25;
  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);

  // A target cell edited in place, then the built-in steps alone.
  // A changed target map, refreshed as the file actions do after loading one.
  for (auto& row : w.afr_target_map->values)
    for (double& cell : row) cell += 0.5;
  // The cells were changed in place, so the map's address is the same as before. A reuse check
  // that looked at the pointer alone would keep the old "AFR Target".
  w.actions->apply_builtin_channels();
  w.actions->populate_channel_list();
  w.actions->populate_calculation_channels();
  w.actions->populate_scatter_channels();
  expect_consistent(w);
  {
    // Alone, the user channels stay first with their earlier values.
    LogData fresh = logged;
    literal_builtin_channels(fresh, w.settings, w.afr_target_map);
    // The first entry behind the logged columns is the user channel: the built-in ones were
    // dropped and appended again after it. A full reload restores the usual order with the user
    // channels last.
    EXPECT_EQ(w.log_data->channel_names()[LOGGED.size()], "Half");
    for (const auto& [name, samples] : fresh.channels)
      EXPECT_TRUE(same_samples(w.log_data->channels.at(name), *samples)) << name;
  }
  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);

  w.settings["fuel_correction"]["idle_delay_s"] = 1.2;
  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);
  EXPECT_NE(w.log_data->channels.shared("fuel_corrections"), corrections);

  // A logged channel replaced.
  Samples rpm = logged.channels.at("RPM");
  for (double& v : rpm) v += 100.0;
  logged.channels.set("RPM", rpm);
  // The same change goes into both logs, so each channel derived from RPM has to be made again,
  // among them engine acceleration, the gear and the target.
  w.log_data->channels.set("RPM", rpm);
  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);

  // The same samples on another time base.
  LogData stretched;
  // The channel map is copied as it is and the times alone are doubled, so the reuse must also
  // depend on the time base. Accelerations, for example, change although their input samples do
  // not.
  stretched.channels = w.log_data->channels;
  for (double t : w.log_data->time) stretched.time.push_back(t * 2.0);
  logged.time = stretched.time;
  w.log_data = std::move(stretched);
  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);

  // Back on the first time base; an edit then a return to the earlier value.
  for (double& t : logged.time) t /= 2.0;
  // Halving undoes the doubling exactly, so these are the first times again, bit for bit.
  w.log_data->time = logged.time;
  w.settings["wideband"]["afr_high"] = 20.0;
  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);
  // Without a map "AFR Target" and "AFR_delta" must vanish and not be reused, and "Lean", which
  // reads the target, turns into an error. The comparison covers the errors as well.
  w.afr_target_map = nullptr;
  w.actions->reload_calculated_channels();
  expect_reloaded(w, logged);
}

TEST_F(ChannelsTest, AnEstimatorThatReadsWhatTheWidebandMakesSeesIt) {
  GuiApp& w = make_window();
  load_maps_and_target(w);
  window_with_log(300);
  const LogData logged = parse_msl(log_path);
  struct Case {
    const char* key;
    Json value;
  };
  for (const Case& c : {Case{"o2_channel", "AFR"}, Case{"source_channel", "AFR_delta"},
                        Case{"excluded_correction_channels", Json::array({"AFR", "WUE"})},
                        Case{"source_channel", "speed km/h"}}) {
    SCOPED_TRACE(c.key);
    // The section starts from the defaults for each case, so that one key at a time differs. The
    // values name channels that do not come from the log but are made earlier in the same run, so
    // reuse must follow those as inputs too.
    w.settings["fuel_correction"] = DEFAULT_SETTINGS["fuel_correction"];
    w.settings["fuel_correction"][c.key] = c.value;
    w.actions->reload_calculated_channels();
    expect_matches_fresh_run(w, logged);
    // The log load's copy, without reuse, gives the same.
    LogData loaded = logged;
    compute_builtin_channels(loaded, w.settings, w.afr_target_map);
    for (const auto& [name, samples] : loaded.channels)
      EXPECT_TRUE(same_samples(w.log_data->channels.at(name), *samples)) << name;
  }
}

TEST_F(ChannelsTest, TheBuiltInStepsAloneEqualTheLiteralStepsOnTheSameChannels) {
  struct Case {
    const char* what;
    std::vector<Json> definitions;
    Json wideband;         // members over the defaults
    Json fuel_correction;  // members over the defaults
  };
  const Case cases[] = {
      {"a user channel named like a built-in one",
       {definition("AFR", "BAS * 3")},
       Json::object({{"voltage_high", 0.0}}),
       Json::object()},
      {"wideband from a user channel",
       {definition("Volts", "BAS * 0.5")},
       Json::object({{"source_channel", "Volts"}}),
       Json::object()},
      {"wideband from engine acceleration",
       {},
       Json::object({{"source_channel", "engine_acceleration"}}),
       Json::object()},
      {"wideband from the AFR target", {}, Json::object({{"source_channel", "AFR Target"}}), Json::object()},
      {"wideband from the gear", {}, Json::object({{"source_channel", "Gear"}}), Json::object()},
      {"wideband from a correction, made later",
       {},
       Json::object({{"source_channel", "fuel_corrections"}}),
       Json::object()},
      {"estimator from a user channel",
       {definition("Feedback", "channel(\"EGO Corr.\") * 1.01")},
       Json::object(),
       Json::object({{"source_channel", "Feedback"}})},
      {"estimator O2 from a user channel",
       {definition("Probe", "BAS / 10")},
       Json::object(),
       Json::object({{"o2_channel", "Probe"}})},
      {"estimator O2 from the wideband", {}, Json::object(), Json::object({{"o2_channel", "AFR"}})},
      {"a user channel standing in for a throttle",
       {definition("TPS", "Load / 2")},
       Json::object(),
       Json::object()},
  };
  GuiApp& w = make_window();
  load_maps_and_target(w);
  window_with_log(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w.settings["calculated_channels"] = Json::array();
    for (const Json& d : c.definitions) w.settings["calculated_channels"].push_back(d);
    w.settings["wideband"] = WidebandSettings{}.to_mapping();
    // Members given by the case replace the defaults and the others stay, so an empty object means
    // the plain default section.
    merge_json_members(w.settings["wideband"], c.wideband);
    w.settings["fuel_correction"] = DEFAULT_SETTINGS["fuel_correction"];
    merge_json_members(w.settings["fuel_correction"], c.fuel_correction);
    w.actions->reload_calculated_channels();
    // Twice: the second run reuses what the first made, then once more after a target cell changed.
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      if (run == 2) w.afr_target_map->values[4][6] += 1.5;
      // Copied before the call, as the window's channels change in it. The copy includes the user
      // channels of the last reload, which the steps may read as sources, and one named like a
      // built-in channel is dropped by both sides.
      LogData expected;
      expected.time = w.log_data->time;
      expected.channels = w.log_data->channels;
      literal_builtin_channels(expected, w.settings, w.afr_target_map);
      w.actions->apply_builtin_channels();
      ASSERT_EQ(w.log_data->channel_names(), expected.channel_names());
      for (const auto& [name, samples] : expected.channels)
        EXPECT_TRUE(same_samples(w.log_data->channels.at(name), *samples)) << name;
    }
    // Takes back the edit of the last run, so that it does not add up from case to case.
    w.afr_target_map->values[4][6] -= 1.5;
  }
}

TEST_F(ChannelsTest, EachBuiltInStepRunsOnlyWhenItsInputsAreLogged) {
  struct Case {
    std::vector<std::string> columns;
    std::vector<std::string> made;
  };
  // The made lists are written by hand, so an error shared by both implementations would still
  // show. With RPM and BAS, for example, AFR comes from the voltage, but there is no "AFR_delta":
  // the target it needs is missing for want of Load.
  const Case cases[] = {
      {{"speed mph"}, {"speed km/h", "Acceleration m/s\u00b2"}},
      {{"RPM"}, {"engine_acceleration"}},
      {{"RPM", "BAS"}, {"engine_acceleration", "AFR"}},
      {{"RPM", "Load"}, {"engine_acceleration", "AFR Target"}},
      {{"Load", "BAS"}, {"AFR"}},
      {{"RPM", "speed mph", "Load", "BAS", "EGO Corr."},
       {"speed km/h", "Acceleration m/s\u00b2", "engine_acceleration", "Gear", "AFR Target", "AFR",
        "AFR_delta", "fuel_corrections", "fuel_corrections_confidence", "fuel_corrections_affected_rpm"}},
      // Logged columns named like built-in channels are dropped, and made again only from their inputs.
      {{"AFR", "Gear", "fuel_corrections", "RPM"}, {"engine_acceleration"}},
  };
  GuiApp& w = make_window();
  load_maps_and_target(w);
  // The log file is written inside the lambda, so that it exists when parse_msl opens it.
  const LogData ride = parse_msl([&] {
    write_generated_log(dir / "all.msl", 120);
    return dir / "all.msl";
  }());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns.back());
    LogData log;
    log.time = ride.time;
    for (const std::string& name : c.columns)
      log.channels.set(name, ride.channels.contains(name) ? ride.channels.at(name) : ride.channels.at("BAS"));
    LogData expected = log;
    literal_builtin_channels(expected, w.settings, w.afr_target_map);
    w.log_data = std::move(log);
    w.actions->apply_builtin_channels();
    std::vector<std::string> names;
    // Columns that carry a built-in name are left out of the expected order. In the last case
    // "AFR", "Gear" and "fuel_corrections" go and RPM stays, which gives "RPM" followed by
    // "engine_acceleration". Their samples are borrowed from BAS where the ride has no such
    // channel.
    for (const std::string& name : c.columns)
      if (!APP_CALCULATED_CHANNEL_NAMES.count(name)) names.push_back(name);
    EXPECT_EQ(w.log_data->channel_names(), concat(names, c.made));
    ASSERT_EQ(w.log_data->channel_names(), expected.channel_names());
    for (const auto& [name, samples] : expected.channels)
      EXPECT_TRUE(same_samples(w.log_data->channels.at(name), *samples)) << name;
  }
}

TEST_F(ChannelsTest, ChannelsSharingOneOwnerAreNeverTakenForEachOther) {
  GuiApp& w = window_with_log();
  Samples first = w.log_data->channels.at("BAS");
  Samples second = first;
  for (double& v : second) v = v * 0.5 + 0.25;
  auto block = std::make_shared<std::pair<Samples, Samples>>(first, second);
  // This shared_ptr constructor shares ownership of the pair but points at one member of it. Both
  // channels thus have the same owner and different addresses, so a cache that told samples apart
  // by owner would mix them up.
  w.log_data->channels.set("BAS", SharedSamples(block, &block->first));
  w.log_data->channels.set("Other", SharedSamples(block, &block->second));
  block.reset();
  w.actions->reload_calculated_channels();
  // BAS is read first, so that its filtered samples are already cached when "Other" is asked for.
  const SharedSamples from_first = w.actions->active_channel_values("BAS");
  test::expect_samples(*w.actions->active_channel_values("Other"), spike_filter(second, 3));
  test::expect_samples(*from_first, spike_filter(first, 3));

  // The source moves from BAS to the channel with the same owner. The AFR made from BAS must not
  // be taken for this one.
  w.settings["wideband"]["source_channel"] = "Other";
  w.actions->reload_calculated_channels();
  const WidebandSettings wideband = WidebandSettings::from_mapping(w.settings["wideband"]);
  EXPECT_TRUE(same_samples(w.log_data->channels.at("AFR"), *afr_from_voltage(second, wideband)));
}

TEST_F(ChannelsTest, UndoRecomputesTheBuiltInChannelsBehindTheUserOnes) {
  GuiApp& w = make_window();
  load_maps_and_target(w);
  w.settings["calculated_channels"] = Json::array({definition("Target plus", "channel(\"AFR Target\") + 1")});
  window_with_log(300);
  w.actions->reload_calculated_channels();
  const Samples user_before = w.log_data->channels.at("Target plus");
  const QStringList rows_before = list_texts(w.channel_list);
  w.actions->active_channel_values("AFR Target");
  ASSERT_FALSE(w.filtered_channels.empty());

  // The key is the channel name, a colon and the width of the spike filter. Keeping the pointer
  // holds the old samples alive for the comparison below.
  const SharedSamples stale = w.filtered_channels.at("AFR Target:3");
  // The push carries out the command, which writes 99.0 into the target cell, and the history's
  // callback then runs the built-in steps alone. That is why the expected order has the user
  // channel in front of them.
  ASSERT_TRUE(w.undo_stack.push(std::make_shared<AfrCellCommand>(*w.afr_target_map, 99.0)));
  std::vector<std::string> expected = LOGGED;
  expected.push_back("Target plus");
  for (const char* name :
       {"speed km/h", "Acceleration m/s\u00b2", "engine_acceleration", "Gear", "AFR Target", "AFR",
        "AFR_delta", "fuel_corrections", "fuel_corrections_confidence", "fuel_corrections_affected_rpm"})
    expected.push_back(name);
  EXPECT_EQ(w.log_data->channel_names(), expected);
  // Emptied by the recompute; what the refreshed views filtered since is of the new samples.
  for (const auto& [key, samples] : w.filtered_channels) {
    // Cuts the ":3" off the key, two characters, to get the channel name back.
    const std::string name = key.substr(0, key.size() - 2);
    test::expect_samples(*samples, spike_filter(w.log_data->channels.at(name), 3));
  }
  for (const auto& entry : w.filtered_channels) EXPECT_NE(entry.second, stale) << entry.first;
  // The user channel reads "AFR Target" but keeps its earlier samples, as an undo step does not
  // compute user channels. The reload at the end brings it up to date.
  test::expect_samples(w.log_data->channels.at("Target plus"), user_before);
  // The list keeps its rows: every enabled row is a channel of the log and every channel has its row.
  EXPECT_EQ(list_texts(w.channel_list), rows_before);
  expect_consistent(w, false);
  for (const std::string& name : w.log_data->channel_names())
    EXPECT_NE(row_named(w.channel_list, QString::fromStdString(name)), nullptr);
  for (int i = 0; i < w.channel_list->count(); ++i) {
    const QListWidgetItem* row = w.channel_list->item(i);
    if (row->flags() & Qt::ItemIsEnabled) {
      EXPECT_TRUE(w.log_data->channels.contains(row->text().toStdString()));
    }
  }
  // The changed cell reaches the target channel; a reload brings the user channel along.
  LogData fresh = parse_msl(log_path);
  literal_builtin_channels(fresh, w.settings, w.afr_target_map);
  test::expect_samples(w.log_data->channels.at("AFR Target"), fresh.channels.at("AFR Target"));
  w.undo_stack.undo();
  w.actions->reload_calculated_channels();
  expect_matches_fresh_run(w, parse_msl(log_path));
}

// A reload makes its channels beside the window, which keeps turning its
// event loop meanwhile: what happens then (nothing, the window closed, another
// log opened) leaves the channels as a fresh run makes them, of the log the
// window holds at the end.
TEST_F(ChannelsTest, TheWindowTurnsWhileAReloadComputesAndWhatHappensMeanwhileHolds) {
  enum class Meanwhile { nothing, close_window, open_other_log };
  for (const Meanwhile meanwhile : {Meanwhile::nothing, Meanwhile::close_window, Meanwhile::open_other_log}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    // The window of the previous case is destroyed before the next one is made.
    window.reset();
    GuiApp& w = make_window();
    load_maps_and_target(w);
    w.settings["calculated_channels"] =
        Json::array({definition("Half", "RPM / 2"), definition("Lean", "channel(\"AFR Target\") + 1")});
    // Long enough that the making outlasts the first turn of the loop.
    window_with_log(60000);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const fs::path other = dir / "other.msl";
    write_generated_log(other, 700);

    bool turned = false;
    bool reloading = true;
    // The timer is set after the wait for the window, which turns the event loop and would have
    // fired it too early. Nothing between here and the reload turns the loop, so a callback that
    // sees reloading still true ran inside the reload.
    QTimer::singleShot(0, &w, [&] {
      turned = reloading;
      if (meanwhile == Meanwhile::close_window) w.close();
      if (meanwhile == Meanwhile::open_other_log) w.actions->load_log_file(other);
    });
    w.actions->reload_calculated_channels();
    reloading = false;
    EXPECT_TRUE(turned) << "the event loop stood still during the reload";
    EXPECT_EQ(w.isVisible(), meanwhile != Meanwhile::close_window);
    // If another log was opened during the reload, its channels must be in the window at the end.
    // Results computed for the first log may not overwrite them.
    expect_reloaded(w, parse_msl(meanwhile == Meanwhile::open_other_log ? other : log_path));
  }
}

TEST_F(ChannelsTest, WithoutALogNothingIsComputedAndEveryListIsEmptied) {
  GuiApp& w = make_window();
  w.settings["calculated_channels"] = Json::array({definition("A", "RPM")});
  // A planted cache entry shows that the built-in steps do nothing without a log: it is still
  // there after the call.
  w.filtered_channels["RPM:3"] = std::make_shared<const Samples>();
  w.actions->apply_builtin_channels();
  EXPECT_EQ(w.filtered_channels.size(), 1u);
  w.calculated_channel_names = {"old"};
  w.actions->apply_calculated_channels();
  EXPECT_TRUE(w.calculated_channel_names.empty());
  // Stale entries are put in by hand, so that the empty lists below prove a clearing and not just
  // that nothing was ever added.
  w.scatter3d_x_channel_combo->addItem("stale");
  w.channel_list->addItem("stale");
  ASSERT_NO_THROW(w.actions->reload_calculated_channels());
  EXPECT_EQ(w.channel_list->count(), 0);
  EXPECT_EQ(w.scatter3d_x_channel_combo->count(), 0);
  EXPECT_EQ(w.calculation_channel_combo->count(), 0);
  EXPECT_TRUE(w.selected_channels.empty());
}

TEST_F(ChannelsTest, WidebandFromAUserChannelFollowsTheRunThatMadeIt) {
  GuiApp& w = make_window();
  w.settings["calculated_channels"] = Json::array({definition("Volts", "BAS * 1")});
  w.settings["wideband"]["source_channel"] = "Volts";
  window_with_log();
  // A reload removes the user channel before the wideband step looks for it.
  w.actions->reload_calculated_channels();
  // The reload makes "Volts" again at its end, after the wideband step has passed. So the log
  // holds the source but no AFR until the built-in steps run once more.
  EXPECT_FALSE(w.log_data->channels.contains("AFR"));
  // The built-in steps alone still find it.
  w.actions->apply_builtin_channels();
  EXPECT_TRUE(w.log_data->channels.contains("AFR"));
  // A source made earlier in the same run.
  w.settings["wideband"]["source_channel"] = "speed km/h";
  w.actions->reload_calculated_channels();
  EXPECT_TRUE(w.log_data->channels.contains("AFR"));
}

TEST_F(ChannelsTest, ANewWidebandLineIsReadSpikeFilteredAfterTheReload) {
  GuiApp& w = window_with_log();
  ASSERT_TRUE(w.spike_filter_checkbox->isChecked());
  const SharedSamples before = w.actions->active_channel_values("AFR");
  w.settings["wideband"]["afr_high"] = 25.0;
  w.actions->reload_calculated_channels();
  const SharedSamples after = w.actions->active_channel_values("AFR");
  // The filtered samples are cached by name and width, which have not changed. A different object
  // shows that the reload dropped the old entry.
  EXPECT_NE(after, before);
  test::expect_samples(*after, spike_filter(w.log_data->channels.at("AFR"), 3));
}

// The log's times are held once beside the log, however many keep them: the
// derived channels' record of what they were made from and the time plot.
TEST_F(ChannelsTest, TheTimePlotAndTheDerivedChannelsShareOneCopyOfTheTimes) {
  GuiApp& w = make_window();
  const fs::path path = dir / "load.msl";
  write_generated_log(path, 300);
  w.actions->load_log_file(path);
  ASSERT_FALSE(w.plot_lines.empty());
  const auto* curve = dynamic_cast<const CurvePlottable*>(w.plot_lines.front());
  ASSERT_NE(curve, nullptr);
  // This copy of the pointer is the test's own share in the count of 3 below.
  const SharedSamples held = curve->shared_times()->held;
  // Asking for a shared copy of equal times has to give back the object already held. The pointer
  // returned here is gone by the end of the statement and does not add to the count.
  EXPECT_EQ(shared_copy(w.log_data->time), held);
  EXPECT_EQ(held.use_count(), 3) << "the time plot, the derived channels' record and this test";
}

// A log load computes the built-in channels on its worker; the first reload
// after the install takes those results over instead of computing them again.
TEST_F(ChannelsTest, TheFirstReloadAfterALoadReusesTheLoadsBuiltInResults) {
  GuiApp& w = make_window();
  const fs::path path = dir / "load.msl";
  write_generated_log(path, 300);
  w.actions->load_log_file(path);
  ASSERT_TRUE(w.log_data.has_value());
  const SharedSamples engine = w.log_data->channels.shared(ENGINE_ACCELERATION_CHANNEL_NAME);
  const SharedSamples corrections = w.log_data->channels.shared(FuelCorrection::channel_name);
  // Both must be set, since two null pointers would pass the equality checks below.
  ASSERT_TRUE(engine && corrections);

  w.settings["calculated_channels"] = Json::array({definition("Half RPM", "RPM / 2")});
  w.actions->reload_calculated_channels();
  EXPECT_EQ(w.log_data->channels.shared(ENGINE_ACCELERATION_CHANNEL_NAME), engine);
  EXPECT_EQ(w.log_data->channels.shared(FuelCorrection::channel_name), corrections);
  ASSERT_TRUE(w.log_data->channels.contains("Half RPM"));

  // Reused, yet what a fresh run gives.
  LogData fresh = parse_msl(path);
  compute_builtin_channels(fresh, w.settings, w.afr_target_map);
  for (const auto& [name, samples] : fresh.channels)
    EXPECT_TRUE(same_samples(w.log_data->channels.at(name), *samples)) << name;
}

}  // namespace
}  // namespace tracemill::testing
