// The derived-channel sequence, the channels the views are about to read, the
// filter status line and the recomputation in place.
#include "app/action_modules/channels.h"

#include "app/action_modules/channels_cache.h"
#include "app/action_modules/channels_support.h"
#include "app/actions.h"
#include "app/afr_target.h"
#include "app/builtin_channels.h"
#include "app/errors.h"
#include "app/expressions.h"
#include "app/fuel_correction.h"
#include "app/gui/canvas3d.h"
#include "app/gui/gui_main.h"
#include "app/parallel.h"
#include "app/wideband.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace tracemill {

using namespace channel_support;
using namespace channel_cache;

// compute_builtin_channels starts by erasing these same ten names through a list of its own, so a
// name added to or removed from one place has to follow in the other.
const std::set<std::string> APP_CALCULATED_CHANNEL_NAMES = {
    ACCELERATION_CHANNEL_NAME,
    ENGINE_ACCELERATION_CHANNEL_NAME,
    GEAR_CHANNEL_NAME,
    SPEED_KMH_CHANNEL_NAME,
    AFR_TARGET_CHANNEL_NAME,
    FuelCorrection::channel_name,
    FuelCorrection::confidence_channel_name,
    FuelCorrection::affected_rpm_channel_name,
    AFR_CHANNEL_NAME,
    AFR_DELTA_CHANNEL_NAME,
};

namespace {

// The key takes the raw bytes, not a printed number, so nothing is lost to rounding. Equality is
// by bit pattern: 0.0 and -0.0 give different keys, while a NaN matches a NaN with the same bits.
void append_bits(std::string& key, double value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  key.append(bytes, sizeof value);
}

// The length goes first so that neighbouring vectors cannot run together: {1},{2,3} is stored as
// 1,1,2,2,3 and {1,2},{3} as 2,1,2,1,3, although their elements in a row are the same.
void append_bits(std::string& key, const std::vector<double>& values) {
  append_bits(key, static_cast<double>(values.size()));
  const std::size_t start = key.size();
  key.resize(start + values.size() * sizeof(double));
  if (!values.empty()) std::memcpy(key.data() + start, values.data(), values.size() * sizeof(double));
}

// Identifies the map by its contents and not by its address, so a table edited in place gets a new
// key. With 2 row bins, 3 column bins and 2 rows of 3 values the key holds 3 + 4 + 1 + 8 = 16
// doubles, or 128 bytes.
std::string afr_target_key(const MapData& map) {
  std::string key;
  append_bits(key, map.row_bins);
  append_bits(key, map.col_bins);
  append_bits(key, static_cast<double>(map.values.size()));
  for (const auto& row : map.values) append_bits(key, row);
  return key;
}

// Compared bitwise because == is false for NaN, which would make a series holding one look changed
// on each call. The empty test keeps a possibly null data() away from memcmp.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

using Results = std::vector<SharedSamples>;

// One built-in step: its earlier results when its inputs are the same, else
// its computation on a thread of its own. The memo is read and written on the
// calling thread only; a computation touches nothing but what it captured.
class BuiltinStep {
 public:
  // Either finds remembered results or starts the computation at once; results() collects it
  // later. A step that does not use the time axis gets generation 0, so a new time axis leaves its
  // remembered results usable. Without a memo nothing is looked up and the computation is started
  // in any case.
  BuiltinStep(DerivedChannelMemo* memo, const char* name, Results inputs, std::string parameters,
              bool uses_time, std::function<Results()> compute)
      : memo_(memo),
        name_(name),
        inputs_(std::move(inputs)),
        parameters_(std::move(parameters)),
        generation_(uses_time && memo ? memo->time_generation : 0) {
    if (memo_) results_ = reused();
    if (results_) return;
    try {
      // The function is passed as an lvalue and therefore copied, so it is still intact for the
      // fallback when no thread can be started.
      running_ = std::async(std::launch::async, compute);
    } catch (const std::system_error&) {
      // No thread to be had: the computation runs here.
      results_ = compute();
      computed_ = true;
    }
  }
  BuiltinStep(const BuiltinStep&) = delete;
  BuiltinStep& operator=(const BuiltinStep&) = delete;

  // Waits for the computation; its failure is thrown here.
  const Results& results() {
    // A future gives its value once, so the value moves into results_ and later calls return that
    // same list. References handed out stay good as long as the step lives.
    if (!results_) {
      results_ = running_.get();
      computed_ = true;
    }
    return *results_;
  }

  // Remembers what a computation made from which inputs.
  void keep() {
    // Reused results are in the memo already and need no writing. computed_ is set when a fresh
    // result has been collected, so results() has to come before keep() for a started step.
    if (memo_ == nullptr || !computed_) return;
    DerivedChannelMemo::Step& held = memo_->steps[name_];
    held.inputs.assign(inputs_.begin(), inputs_.end());
    held.parameters = parameters_;
    held.time_generation = generation_;
    // An empty list is remembered like any other, so a step that found nothing to produce is not
    // run again for the same inputs.
    held.outputs.assign(results_->begin(), results_->end());
  }

 private:
  // A hit needs the same time generation, the same parameter bytes and the same input objects in
  // the same order. An engaged optional with an empty list is a hit as well, while nullopt means
  // the step must run.
  std::optional<Results> reused() const {
    auto it = memo_->steps.find(name_);
    if (it == memo_->steps.end()) return std::nullopt;
    const DerivedChannelMemo::Step& held = it->second;
    if (held.time_generation != generation_ || held.parameters != parameters_ ||
        held.inputs.size() != inputs_.size())
      return std::nullopt;
    for (std::size_t i = 0; i < inputs_.size(); ++i)
      if (!same_object(held.inputs[i], inputs_[i])) return std::nullopt;
    Results outputs;
    for (const auto& output : held.outputs) {
      // The memo does not keep outputs alive. Once the channels and other holders have dropped one
      // of them, the lock fails and the whole step is computed again, since a partial list would
      // be of no use.
      SharedSamples alive = output.lock();
      if (!alive) return std::nullopt;
      outputs.push_back(std::move(alive));
    }
    return outputs;
  }

  DerivedChannelMemo* memo_;
  std::string name_;
  Results inputs_;
  std::string parameters_;
  std::uint64_t generation_;
  std::optional<Results> results_;
  bool computed_ = false;
  std::future<Results> running_;
};

// Takes the vector over without copying the samples and makes them const, so the channel map, the
// memo and running steps can share one object without a lock.
SharedSamples shared_result(std::vector<double> values) {
  return std::make_shared<const Samples>(std::move(values));
}

}  // namespace

// Checks the whole list before returning a copy of it, so one bad entry rejects the setting before
// a caller has evaluated anything.
Json calculated_channel_definitions(const Json& settings) {
  const Json* definitions = settings_value(settings, "calculated_channels");
  if (definitions == nullptr || definitions->is_null()) return Json::array();
  if (definitions->is_object() && definitions->empty()) return Json::array();
  if (definitions->is_string() && definitions->get_ref<const std::string&>().empty()) return Json::array();
  if (!definitions->is_array())
    throw InvalidValueError("Calculated Channels in the settings must be a list.");
  // The test covers the shape of an entry and not its members. One whose name or expression comes
  // out blank passes here and is skipped by compute_calculated_channels.
  for (const Json& definition : *definitions) {
    if (!definition.is_object())
      throw InvalidValueError("Every Calculated Channel in the settings must have a name and an expression.");
  }
  return *definitions;
}

// Steps that depend only on logged channels start together, then their results are stored in a
// fixed order; AFR, AFR delta and fuel corrections follow, as they may read what was stored before
// them. The channel map and the memo are changed on the calling thread alone.
void compute_builtin_channels(ChannelMap& channels, const std::vector<double>& time, const Json& settings,
                              const MapData* afr_target_map, DerivedChannelMemo* memo) {
  // Erased first, so that a channel whose inputs have gone does not linger from an earlier run and
  // no later lookup, such as that of the wideband source, picks up an old result.
  for (const char* name :
       {ACCELERATION_CHANNEL_NAME, ENGINE_ACCELERATION_CHANNEL_NAME, GEAR_CHANNEL_NAME,
        SPEED_KMH_CHANNEL_NAME, AFR_TARGET_CHANNEL_NAME, AFR_CHANNEL_NAME, AFR_DELTA_CHANNEL_NAME,
        FuelCorrection::channel_name, FuelCorrection::confidence_channel_name,
        FuelCorrection::affected_rpm_channel_name}) {
    channels.erase(name);
  }
  // The time axis is compared once here and then stands in the steps as a number. The first use
  // moves the generation from 0 to 1 even for an empty axis, which keeps 0 for steps without time;
  // the same axis leaves it at 1, a different one makes it 2, and time-based results held under 1
  // no longer match.
  if (memo && (memo->time_generation == 0 || !same_bits(memo->time, time))) {
    memo->time = time;
    ++memo->time_generation;
  }
  // The steps run side by side where one cannot see what another makes; the
  // channels are stored in the order of the sequence all the same.
  const SharedSamples speed = channels.shared("speed mph");
  const SharedSamples rpm = channels.shared("RPM");
  const SharedSamples load = channels.shared("Load");
  // These locals also guard lifetimes. The destructor of a future from std::async waits for its
  // task, so when an exception leaves this function, the tasks that refer to time and the target
  // map have ended before the caller can release either.
  std::optional<BuiltinStep> kmh, acceleration, engine, gear, target, afr, delta, fuel;
  if (speed) {
    kmh.emplace(memo, "speed", Results{speed}, "", false,
                [speed] { return Results{shared_result(speed_kmh_from_mph(*speed))}; });
    // Marked as using time, so the same speed samples on another time axis are computed anew,
    // unlike the unit conversion above.
    acceleration.emplace(memo, "acceleration", Results{speed}, "", true, [speed, &time] {
      return Results{shared_result(acceleration_from_speed_mph(*speed, time))};
    });
  }
  if (rpm) {
    engine.emplace(memo, "engine acceleration", Results{rpm}, "", true,
                   [rpm, &time] { return Results{shared_result(engine_acceleration_from_rpm(*rpm, time))}; });
  }
  if (rpm && speed) {
    gear.emplace(memo, "gear", Results{rpm, speed}, "", false,
                 [rpm, speed] { return Results{shared_result(gear_from_rpm_and_speed_mph(*rpm, *speed))}; });
  }
  if (afr_target_map != nullptr && rpm && load) {
    // The map is not a shared sample object, so its contents go into the parameters. Building that
    // key reads the whole table and is left out when there is no memo to compare with.
    target.emplace(memo, "AFR target", Results{rpm, load}, memo ? afr_target_key(*afr_target_map) : "", false,
                   [afr_target_map, rpm, load] {
                     return Results{shared_result(afr_target_values_for_log(*afr_target_map, *rpm, *load))};
                   });
  }
  // Waits for the step, and a failure of its computation surfaces here. A reused result goes in as
  // the very object made before, so a later step fed by it can match its own remembered inputs
  // too.
  auto store = [&](std::optional<BuiltinStep>& step, const char* name) {
    if (step && !step->results().empty()) channels.set(name, step->results()[0]);
  };
  store(kmh, SPEED_KMH_CHANNEL_NAME);
  store(acceleration, ACCELERATION_CHANNEL_NAME);
  // Has to be stored before start_fuel runs, because the fuel step reads engine acceleration from
  // its copy of the channels.
  store(engine, ENGINE_ACCELERATION_CHANNEL_NAME);
  store(gear, GEAR_CHANNEL_NAME);
  store(target, AFR_TARGET_CHANNEL_NAME);

  const Json* wideband_value = settings_value(settings, "wideband");
  const WidebandSettings wideband = WidebandSettings::from_mapping(wideband_value ? *wideband_value : Json());
  const Json* fuel_value = settings_value(settings, "fuel_correction");
  const FuelCorrectionSettings fuel_settings =
      FuelCorrectionSettings::from_mapping(fuel_value ? *fuel_value : Json());

  // The estimator looks channels up by these names only (its input series and
  // acceptance rules, and its settings' feedback, O2 and excluded channels, in
  // log order); no other channel can change its result.
  std::vector<std::string> fuel_reads = {fuel_settings.source_channel,
                                         fuel_settings.o2_channel,
                                         "RPM",
                                         "TPS 10Bit",
                                         "TPS",
                                         "TPD",
                                         ENGINE_ACCELERATION_CHANNEL_NAME,
                                         "CLT",
                                         "CLT_F",
                                         "OL Corr.",
                                         "WOT Corr.",
                                         "Decel Corr.",
                                         "Load"};
  const std::vector<std::string>& excluded = fuel_settings.excluded_correction_channels;
  // The exclusions must stay at the end: start_fuel takes the first size() - excluded.size() names
  // as the fixed reads. With two exclusions the list has 15 entries and the first 13 are looked up
  // one by one.
  fuel_reads.insert(fuel_reads.end(), excluded.begin(), excluded.end());
  auto start_fuel = [&] {
    Results inputs;
    std::string parameters;
    if (memo) {
      parameters = dump_json_line(fuel_settings.to_mapping());
      // A fixed channel the log lacks still takes its place in the inputs, so positions line up
      // and its later appearance counts as a change.
      for (std::size_t i = 0; i < fuel_reads.size() - excluded.size(); ++i)
        inputs.push_back(channels.shared(fuel_reads[i]));
      // Walks the channels and not the exclusion list, because their order in the log matters and
      // a name excluded twice must count once. The names go into the parameters as well, each
      // after a null byte, so the key records which of the excluded channels were present and in
      // what order.
      for (const auto& [name, samples] : channels) {
        if (std::find(excluded.begin(), excluded.end(), name) == excluded.end()) continue;
        parameters.push_back('\0');
        parameters += name;
        inputs.push_back(samples);
      }
    }
    // The step works on its own copy of the channel list, since the calling thread may store AFR
    // and AFR delta in the map while the estimator is still reading.
    fuel.emplace(memo, "fuel corrections", std::move(inputs), std::move(parameters), true,
                 [snapshot = channels, &time, fuel_settings]() -> Results {
                   FuelCorrection estimator(fuel_settings);
                   std::optional<Samples> result = estimator.calculate(snapshot, time);
                   if (!result) return {};
                   // The order correction, confidence, affected RPM is what the store below relies
                   // on by index. A step without a result returns an empty list instead, so the
                   // size is 3 or 0.
                   return {shared_result(std::move(*result)),
                           shared_result(std::move(estimator.confidence_values)),
                           shared_result(std::move(estimator.affected_rpm_values))};
                 });
  };
  // The fuel step can overlap the AFR steps unless its settings name one of their outputs. With
  // "AFR" as the O2 channel, for example, it must wait until AFR is stored. Exactly one of the two
  // start_fuel calls runs, so fuel is engaged when its results are read.
  const bool fuel_sees_afr =
      std::find(fuel_reads.begin(), fuel_reads.end(), AFR_CHANNEL_NAME) != fuel_reads.end() ||
      std::find(fuel_reads.begin(), fuel_reads.end(), AFR_DELTA_CHANNEL_NAME) != fuel_reads.end();
  if (!fuel_sees_afr) start_fuel();

  // Looked up after the steps above were stored and before AFR exists. Without the source channel
  // neither AFR nor AFR delta is made, even when a target is available.
  if (const SharedSamples source = channels.shared(wideband.source_channel)) {
    // The key holds the two points of the voltage line. The sensor delay is in the key of the
    // delta step instead, so changing the delay alone reuses the AFR and recomputes the delta.
    std::string line;
    for (double v : {wideband.voltage_low, wideband.afr_low, wideband.voltage_high, wideband.afr_high})
      append_bits(line, v);
    afr.emplace(memo, "AFR", Results{source}, std::move(line), false, [source, wideband]() -> Results {
      std::optional<std::vector<double>> values = afr_from_voltage(*source, wideband);
      if (!values) return {};
      return {shared_result(std::move(*values))};
    });
    store(afr, AFR_CHANNEL_NAME);
    const SharedSamples target_samples = channels.shared(AFR_TARGET_CHANNEL_NAME);
    // The delta needs both sides: a conversion that gave values and a target, which in turn needed
    // a map, RPM and Load.
    if (!afr->results().empty() && target_samples) {
      const SharedSamples afr_samples = afr->results()[0];
      std::string delay;
      append_bits(delay, wideband.sensor_delay_s);
      delta.emplace(memo, "AFR delta", Results{afr_samples, target_samples}, std::move(delay), true,
                    [afr_samples, target_samples, &time, wideband] {
                      return Results{shared_result(
                          afr_delta_values(*afr_samples, *target_samples, time, wideband.sensor_delay_s))};
                    });
      store(delta, AFR_DELTA_CHANNEL_NAME);
    }
  }
  if (fuel_sees_afr) start_fuel();
  const Results& corrections = fuel->results();
  if (corrections.size() == 3) {
    channels.set(FuelCorrection::channel_name, corrections[0]);
    channels.set(FuelCorrection::confidence_channel_name, corrections[1]);
    channels.set(FuelCorrection::affected_rpm_channel_name, corrections[2]);
  }
  // The memo's steps are written once everything has succeeded. An exception further up leaves the
  // earlier entries in place, and they are still checked against their inputs on the next run.
  for (std::optional<BuiltinStep>* step : {&kmh, &acceleration, &engine, &gear, &target, &afr, &delta, &fuel})
    if (*step) (*step)->keep();
}

// Runs without a memo, so each step whose inputs are there is computed.
void compute_builtin_channels(LogData& log_data, const Json& settings, const MapData* afr_target_map) {
  compute_builtin_channels(log_data.channels, log_data.time, settings, afr_target_map);
}

void compute_calculated_channels(ChannelMap& channels, const Json& settings, std::set<std::string>& names,
                                 std::map<std::string, std::string>& errors) {
  // Must come before the two clears: when the list is malformed this throws, and the caller's
  // names and errors are still what they were.
  const Json definitions = calculated_channel_definitions(settings);
  names.clear();
  errors.clear();
  // The name test sees the channels made before the first definition only.
  std::set<std::string> base_names;
  for (const auto& entry : channels) base_names.insert(entry.first);

  for (const Json& definition : definitions) {
    const std::string name = trimmed(member_text(definition, "name"));
    const std::string expression = trimmed(member_text(definition, "expression"));
    // A blank name or expression is passed over without an entry in errors, so nothing reports it.
    if (name.empty() || expression.empty()) continue;
    // Two definitions with the same new name both pass, as base_names is not extended in the loop.
    // The second may read the first one's samples in its expression and then replaces them.
    if (base_names.count(name)) {
      errors[name] = "Name already exists in Log File";
      continue;
    }
    try {
      // Evaluated in full before the channel is set, so a failing expression leaves no half-made
      // channel. Earlier definitions are already in the map, so a definition can use those above
      // it but not those below. Exceptions other than the two kinds caught here leave the function
      // with the map partly extended.
      Samples values = evaluate_channel_expression(expression, channels);
      channels.set(name, std::move(values));
      names.insert(name);
    } catch (const Error& error) {
      // Every failure of one definition stays with that definition: a
      // division of two constants by zero must not fail the whole log.
      errors[name] = error.what();
    } catch (const std::bad_alloc&) {
      errors[name] = "Not enough memory to calculate this Channel";
    }
  }
}

void compute_calculated_channels(LogData& log_data, const Json& settings, std::set<std::string>& names,
                                 std::map<std::string, std::string>& errors) {
  compute_calculated_channels(log_data.channels, settings, names, errors);
}

void ChannelActions::apply_builtin_channels() {
  GuiApp& app = window();
  if (!app.log_data) return;
  // This cache goes by channel name and not by samples, so its entries would outlive the channels
  // they were made from. Emptying it before a step that may fail costs no more than filling it
  // again.
  app.filtered_channels.clear();
  // Worked on a copy of the channel list (the samples are shared), so a
  // failing step leaves the log as it was.
  ChannelMap channels = app.log_data->channels;
  compute_builtin_channels(channels, app.log_data->time, app.settings, app.afr_target_map,
                           &cache_of(app).builtin);
  app.log_data->channels = std::move(channels);
}

// The header only declares the memo type, so code that sees nothing else can still obtain one here
// and pass the pointer on.
std::shared_ptr<DerivedChannelMemo> new_derived_channel_memo() {
  return std::make_shared<DerivedChannelMemo>();
}

// Moves the contents out, so other holders of the pointer should not count on them afterwards. It
// writes the window's cache and belongs on the GUI thread; a null pointer leaves the cache as it
// is.
void ChannelActions::_keep_builtin_results(std::shared_ptr<DerivedChannelMemo> memo) {
  if (memo) cache_of(window()).builtin = std::move(*memo);
}

// Expects a log that does not yet hold the user's channels. Those of an earlier evaluation would
// count as base names, and their definitions would fail with "Name already exists in Log File";
// reload_calculated_channels erases them first for that reason.
void ChannelActions::apply_calculated_channels() {
  GuiApp& app = window();
  if (!app.log_data) {
    app.calculated_channel_names.clear();
    app.calculated_channel_errors.clear();
    return;
  }
  ChannelMap channels = app.log_data->channels;
  std::set<std::string> names;
  std::map<std::string, std::string> errors;
  compute_calculated_channels(channels, app.settings, names, errors);
  // Channels, names and errors are replaced together after the evaluation, so an exception cannot
  // leave the lists describing channels the log does not have.
  app.log_data->channels = std::move(channels);
  app.calculated_channel_names = std::move(names);
  app.calculated_channel_errors = std::move(errors);
}

void ChannelActions::reload_calculated_channels() {
  GuiApp& app = window();
  Actions& actions = facade();
  if (app.log_data) {
    // The user channels of the last evaluation go, then the built-in and the
    // user channels are made again; all on a copy that replaces the log's
    // channels only when every step succeeded.
    ChannelMap channels = app.log_data->channels;
    // Without this the previous user channels would be taken for channels of the log file, and
    // their own definitions would be refused.
    for (const std::string& name : app.calculated_channel_names) channels.erase(name);
    compute_builtin_channels(channels, app.log_data->time, app.settings, app.afr_target_map,
                             &cache_of(app).builtin);
    std::set<std::string> names;
    std::map<std::string, std::string> errors;
    compute_calculated_channels(channels, app.settings, names, errors);
    // Emptied after the steps that may throw, so on failure both the old channels and their
    // filtered versions remain.
    app.filtered_channels.clear();
    app.log_data->channels = std::move(channels);
    app.calculated_channel_names = std::move(names);
    app.calculated_channel_errors = std::move(errors);
  }
  actions.populate_channel_list();
  actions.populate_calculation_channels();
  actions.populate_scatter_channels();
  actions.restore_or_select_common_channels();
  // Comes after the lists and the selection are restored, because it reads the ticked channels and
  // the combos, and before the redraws, which then find the filtered samples ready.
  actions.prepare_active_channels();
  actions.refresh_plot();
  actions.refresh_scatter3d_plot();
  actions.refresh_scatter_histogram_plot();
  actions.refresh_value_table();
  actions.refresh_map_cursor();
}

// Returns names the log has, each once and in the order first met. Placeholder texts and stale
// choices in a combo drop out because they name no channel of the log.
std::vector<std::string> ChannelActions::_channels_on_view() {
  GuiApp& app = window();
  std::vector<std::string> names;
  if (!app.log_data) return names;
  const ChannelMap& channels = app.log_data->channels;
  const auto add = [&](const std::string& name) {
    if (channels.contains(name) && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  };
  const auto add_choice = [&](const QComboBox* combo) {
    if (combo != nullptr) add(combo->currentText().toStdString());
  };
  for (const std::string& name : app.selected_channels) add(name);
  add_choice(app.calculation_channel_combo);
  // A scatter view's channels only while its tab is the one shown.
  const QString tab =
      app.plot_tabs != nullptr ? app.plot_tabs->tabText(app.plot_tabs->currentIndex()) : QString();
  // The tab is recognised by its title, so a renamed tab needs the same text here or its channels
  // are no longer prepared ahead.
  if (tab == QStringLiteral("3D Scatter"))
    for (const QComboBox* combo : {app.scatter3d_x_channel_combo, app.scatter3d_y_channel_combo,
                                   app.scatter3d_z_channel_combo, app.scatter3d_color_channel_combo})
      add_choice(combo);
  if (tab == QStringLiteral("Scatter Histogram"))
    for (const QComboBox* combo :
         {app.scatter_histogram_x_channel_combo, app.scatter_histogram_y_channel_combo,
          app.scatter_histogram_value_channel_combo})
      add_choice(combo);
  // Where the cursor and the samples stand on the map; the value table places
  // fuel corrections by their own RPM and tests the others' temperature.
  add("RPM");
  if (app.current_map != nullptr)
    if (const std::optional<std::string> row = facade()._map_row_source(*app.current_map)) add(*row);
  const bool corrections = app.calculation_channel_combo != nullptr &&
                           app.calculation_channel_combo->currentText() == FuelCorrection::channel_name;
  if (corrections)
    add(FuelCorrection::affected_rpm_channel_name);
  else
    add(channels.contains("CLT") ? "CLT" : "CLT_F");
  return names;
}

// Works in two stages: missing results are computed from the samples and kept by sample object,
// then each name is read once. It returns at once without a log or with spike removal off.
void ChannelActions::prepare_active_channels(const std::function<void()>& while_waiting) {
  GuiApp& app = window();
  if (!app.log_data || !spike_removal_on(app)) return;
  ChannelActionsCache& cache = cache_of(app);
  const std::vector<std::string> names = _channels_on_view();
  std::vector<SharedSamples> missing;
  for (const std::string& name : names) {
    SharedSamples samples = app.log_data->channels.shared(name);
    // Two names can refer to the same samples object; comparing pointers filters it once.
    if (!spike_result_for(cache, samples) &&
        std::find(missing.begin(), missing.end(), samples) == missing.end())
      missing.push_back(std::move(samples));
  }
  if (!missing.empty()) {
    // The filtering touches nothing but its samples and results, so it may
    // run on threads of its own while the caller keeps the window turning.
    std::vector<SharedSamples> filtered(missing.size());
    // Uses no more chunks than there are channels or hardware threads: 3 channels on 8 threads
    // give 3 chunks, 10 channels on 4 give 4. hardware_concurrency may return 0 when the number is
    // unknown, hence the lower bound of 1. Results go into slots sized beforehand, so the vector
    // does not grow while threads write to it.
    const auto filter_all = [&missing, &filtered] {
      const std::size_t chunks =
          std::min<std::size_t>(missing.size(), std::max(1u, std::thread::hardware_concurrency()));
      parallel_chunked(missing.size(), chunks, [&](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c)
          filtered[c] = std::make_shared<const Samples>(spike_filter(*missing[c], 3));
      });
    };
    // Declared after missing and filtered, and so destroyed before them. If while_waiting throws,
    // the future's destructor waits for the task, which still refers to both vectors.
    std::future<void> running;
    if (while_waiting) {
      try {
        running = std::async(std::launch::async, filter_all);
      } catch (const std::system_error&) {
        // No thread to be had: the filtering runs here.
      }
    }
    // The future is invalid both when no callback was given and when no thread could be started;
    // either way the filtering runs on this thread.
    if (running.valid()) {
      while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) while_waiting();
      // Passes on an exception from the filtering, before any result is kept.
      running.get();
    } else {
      filter_all();
    }
    // The cache is filled here on the calling thread, after the workers have finished, so it needs
    // no lock.
    for (std::size_t c = 0; c < missing.size(); ++c)
      keep_spike_result(cache, missing[c], std::move(filtered[c]));
  }
  // The return value is dropped on purpose: the call is made so that the per-name cache holds the
  // samples when the views ask for them.
  for (const std::string& name : names) active_channel_values(name);
}

void ChannelActions::refresh_sample_filter_status() {
  GuiApp& app = window();
  if (app.sample_filter_status_label == nullptr) return;
  std::size_t active = 0;
  if (const Json* stored = settings_value(app.settings, "sample_filters"); stored && stored->is_array()) {
    for (const Json& entry : *stored) {
      if (!entry.is_object()) continue;
      auto enabled = entry.find("enabled");
      // A filter without an "enabled" member counts as on. The list [{}, {"enabled": false}, 5]
      // gives 1: the first counts, the second is off and the third is not an object.
      if (enabled == entry.end() || json_truth(*enabled)) ++active;
    }
  }
  if (app.sample_filter_button != nullptr) {
    // An empty style sheet takes the highlight off again once no filter is active.
    app.sample_filter_button->setStyleSheet(
        active > 0 ? QStringLiteral("background-color: #b00020; color: white; font-weight: bold;")
                   : QString());
  }
  const QString count = QString::number(active);
  // Without a log there are no samples to count, so the line gives the number of filters alone.
  if (!app.log_data) {
    app.sample_filter_status_label->setText(active > 0 ? "Plot filters: " + count + " active"
                                                       : QStringLiteral("Plot filters: off"));
    return;
  }
  const SampleMask mask = active_sample_mask();
  const std::size_t total = mask.size();
  const std::size_t included = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
  if (active > 0) {
    app.sample_filter_status_label->setText("Plot filters: " + count + " active, " +
                                            qstr(format_general(static_cast<double>(included))) + "/" +
                                            qstr(format_general(static_cast<double>(total))) + " samples");
  } else {
    app.sample_filter_status_label->setText(QStringLiteral("Plot filters: off"));
  }
}

// The switch changes how channels are read and not the channels themselves, so nothing is
// recomputed and no list is refilled. The per-name cache must go first, or the views could be
// given samples from the other setting.
void ChannelActions::spike_filter_changed() {
  GuiApp& app = window();
  Actions& actions = facade();
  app.filtered_channels.clear();
  // The results made from the channels as they are stay for the next time
  // the switch is on; those the views lack are made side by side first.
  actions.prepare_active_channels();
  actions.refresh_sample_filter_status();
  actions.refresh_plot();
  actions.refresh_scatter3d_plot();
  actions.refresh_scatter_histogram_plot();
  actions.refresh_values();
  actions.refresh_value_table();
  actions.refresh_map_cursor();
}

}  // namespace tracemill
