// The read path every view takes: spike-filtered samples and their cache, the
// plot-filter mask (reused while its inputs stay), the filter status line and
// the "Remove spikes" switch.
#include "tests/action_modules/channels_fixture.h"

#include "app/errors.h"
#include "app/filters.h"
#include "tests/support/samples.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <random>

namespace tracemill::testing {
namespace {

// Builds one stored filter record. The bounds are taken as Json so a case can pass a number, a
// text or null, and they are written even when null. A null `enabled` leaves the key out, which is
// not the same as false: literal_mask counts a record without the key as active.
Json filter(const std::string& channel, Json min, Json max, Json enabled = Json()) {
  Json record = Json::object();
  if (!enabled.is_null()) record["enabled"] = enabled;
  record["channel"] = channel;
  record["min"] = std::move(min);
  record["max"] = std::move(max);
  return record;
}

std::size_t passing(const SampleMask& mask) {
  return static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
}

// 1000 samples: A counts up from 0 with one lone spike at 500; B cycles 0, 1, 2, 3.
LogData counting_log(std::size_t count = 1000) {
  // The spike exists only when count is above 500. With 1000 samples A passes through 0 to 999
  // apart from index 500, and each value of B occurs 250 times; the expected counts in the tests
  // rest on these numbers.
  LogData log;
  Samples a, b;
  for (std::size_t i = 0; i < count; ++i) {
    log.time.push_back(0.05 * static_cast<double>(i));
    a.push_back(i == 500 ? 10000.0 : static_cast<double>(i));
    b.push_back(static_cast<double>(i % 4));
  }
  log.channels.set("A", std::move(a));
  log.channels.set("B", std::move(b));
  return log;
}

// The mask as the filters define it, worked out here from the samples the views read.
SampleMask literal_mask(GuiApp& w) {
  // Serves as the reference for active_sample_mask: it keeps nothing between calls, so it cannot
  // repeat a stale result. Without a log the mask is empty, as it is from the window.
  if (!w.log_data) return {};
  const std::size_t count = w.log_data->time.size();
  std::vector<Json> active;
  const Json& stored = w.settings["sample_filters"];
  if (stored.is_array())
    for (const Json& entry : stored)
      if (entry.is_object() && (!entry.contains("enabled") || json_truth(entry["enabled"])))
        active.push_back(entry);
  // Holds just the channels that the active filters name. A name the log lacks is left out here
  // while its filter stays in `active`, so sample_filter_mask still sees a filter without samples;
  // the "missing channel" case below expects such a filter to pass nothing.
  ChannelMap tested;
  for (const Json& f : active) {
    const std::string name = f.contains("channel") ? json_text_form(f["channel"]) : std::string();
    const Samples* samples = w.log_data->channels.find(name);
    if (samples == nullptr) continue;
    // The 3 has to match the one in the cache keys such as "RPM:3", or the reference would judge
    // other samples than the views read.
    tested.set(name, w.spike_filter_checkbox->isChecked() ? spike_filter(*samples, 3) : *samples);
  }
  return sample_filter_mask(tested, active, count);
}

// The lists are compared as shared handles, so equality means that no second list was made. The
// contents are checked separately through expect_samples, against a filter run done here.
TEST_F(ChannelsTest, SamplesAreTheLogsOwnOrFilteredOnceAndShared) {
  GuiApp& w = window_with_log();
  EXPECT_THROW(w.actions->active_channel_values("Nope"), LookupError);
  {
    // Blocked so that the switch's handler does not run. With the switch off a read hands out the
    // log's own list and must leave the cache empty.
    const QSignalBlocker quiet(w.spike_filter_checkbox);
    w.spike_filter_checkbox->setChecked(false);
  }
  EXPECT_EQ(w.actions->active_channel_values("RPM"), w.log_data->channels.shared("RPM"));
  EXPECT_TRUE(w.filtered_channels.empty());

  {
    // Quietly: the switch's own refresh would let every view fill the cache.
    const QSignalBlocker quiet(w.spike_filter_checkbox);
    w.spike_filter_checkbox->setChecked(true);
  }
  // The first read fills the cache and the second must return the same handle. A cache size of one
  // also shows that reading RPM filtered no other channel.
  const SharedSamples first = w.actions->active_channel_values("RPM");
  EXPECT_EQ(w.actions->active_channel_values("RPM"), first);
  ASSERT_EQ(w.filtered_channels.size(), 1u);
  EXPECT_EQ(w.filtered_channels.at("RPM:3"), first);
  test::expect_samples(*first, spike_filter(w.log_data->channels.at("RPM"), 3));

  // Emptied by a recomputation; unchanged samples give back the same filtered list.
  w.actions->apply_builtin_channels();
  // The cache is empty, yet the next read returns the handle from before: a filtered list can be
  // found again outside `filtered_channels` as long as the samples it was made from are unchanged.
  EXPECT_TRUE(w.filtered_channels.empty());
  EXPECT_EQ(w.actions->active_channel_values("RPM"), first);
  Samples changed = w.log_data->channels.at("RPM");
  // One altered sample is enough to make the earlier result invalid. The read must then give a new
  // list, although the channel's name and length are the same.
  changed[3] = 99999.0;
  w.log_data->channels.set("RPM", changed);
  w.actions->apply_builtin_channels();
  const SharedSamples again = w.actions->active_channel_values("RPM");
  EXPECT_NE(again, first);
  test::expect_samples(*again, spike_filter(changed, 3));

  // The window behind `w` ends here, so `w` must not be used below. Without a log, reading a
  // channel throws, while asking for the mask gives an empty one.
  window.reset();
  GuiApp& bare = make_window();
  EXPECT_THROW(bare.actions->active_channel_values("RPM"), LookupError);
  EXPECT_TRUE(bare.actions->active_sample_mask().empty());
}

// The views' channels filtered ahead, on other threads while the caller's
// wait runs, are the very lists the views then read, filtered once.
TEST_F(ChannelsTest, PreparedChannelsAreTheOnesTheViewsRead) {
  GuiApp& w = window_with_log(300, 10);
  w.selected_channels = {"Load", "Extra 2"};
  w.scatter3d_color_channel_combo->setCurrentText("Extra 3");
  w.calculation_channel_combo->setCurrentText("EGO Corr.");
  // Asks for the list anew at each call, because the answer changes with the tab that is shown.
  const auto viewed = [&](const char* name) {
    const std::vector<std::string> on_view = w.actions->_channels_on_view();
    return std::find(on_view.begin(), on_view.end(), name) != on_view.end();
  };
  for (const char* name : {"Load", "Extra 2", "EGO Corr.", "RPM"}) EXPECT_TRUE(viewed(name)) << name;
  EXPECT_FALSE(viewed("Extra 1"));
  // The 3-D scatter's colour channel counts while its tab is shown.
  EXPECT_FALSE(viewed("Extra 3"));
  w.plot_tabs->setCurrentIndex(2);
  EXPECT_TRUE(viewed("Extra 3"));
  // Taken after the tab change, so it includes "Extra 3". It is the exact set that the preparation
  // has to filter.
  const std::vector<std::string> on_view = w.actions->_channels_on_view();

  {
    const QSignalBlocker quiet(w.spike_filter_checkbox);
    w.spike_filter_checkbox->setChecked(false);
  }
  // The choices and the tab change above may already have filled the cache. It is emptied so that
  // what is found afterwards comes from prepare_active_channels alone, which has nothing to do
  // while spikes are kept.
  w.filtered_channels.clear();
  w.actions->prepare_active_channels();
  EXPECT_TRUE(w.filtered_channels.empty());

  {
    const QSignalBlocker quiet(w.spike_filter_checkbox);
    w.spike_filter_checkbox->setChecked(true);
  }
  // Counts how often the caller's wait runs. The number is not checked for this first call; the
  // second call below, with nothing to filter, has a definite answer of zero.
  int waits = 0;
  w.actions->prepare_active_channels([&] { ++waits; });
  // Equal sizes mean that no channel outside the views was filtered and that the list on view
  // names none twice.
  ASSERT_EQ(w.filtered_channels.size(), on_view.size());
  for (const std::string& name : on_view) {
    SCOPED_TRACE(name);
    const SharedSamples prepared = w.filtered_channels.at(name + ":3");
    EXPECT_EQ(w.actions->active_channel_values(name), prepared);
    test::expect_samples(*prepared, spike_filter(w.log_data->channels.at(name), 3));
  }
  // Nothing left to filter: the same lists again, and no wait.
  const auto before = w.filtered_channels;
  waits = 0;
  w.actions->prepare_active_channels([&] { ++waits; });
  EXPECT_EQ(w.filtered_channels, before);
  EXPECT_EQ(waits, 0);
}

// Switching "Remove spikes" off and on again filters nothing twice: the
// earlier results come back, and every channel on view is ready at once.
TEST_F(ChannelsTest, RemoveSpikesOffAndOnKeepsTheFilteredChannels) {
  GuiApp& w = window_with_log(300, 10);
  w.selected_channels = {"Load"};
  // Relies on the switch being on in a new window: this handle is a filtered one, as the lookup of
  // "Load:3" further down confirms.
  const SharedSamples load = w.actions->active_channel_values("Load");
  // No signal blocker here, unlike in the tests above: the handler that empties and refills the
  // cache is what is being tested.
  w.spike_filter_checkbox->setChecked(false);
  EXPECT_TRUE(w.filtered_channels.empty());
  EXPECT_EQ(w.actions->active_channel_values("Load"), w.log_data->channels.shared("Load"));
  w.spike_filter_checkbox->setChecked(true);
  // Looked up before any read of Load, so the entry must have been put back by the switch's
  // handler itself. A lookup after active_channel_values would prove nothing, since that call
  // fills the cache too.
  EXPECT_EQ(w.filtered_channels.at("Load:3"), load);
  EXPECT_EQ(w.actions->active_channel_values("Load"), load);
  for (const std::string& name : w.actions->_channels_on_view())
    EXPECT_EQ(w.filtered_channels.count(name + ":3"), 1u) << name;
}

// Both definitions use the name "Calc" and therefore the same cache key, "Calc:3". An entry found
// by its name alone would return the samples of the old formula.
TEST_F(ChannelsTest, ARedefinedChannelIsReadFromItsNewSamples) {
  GuiApp& w = make_window();
  w.settings["calculated_channels"] = Json::array({definition("Calc", "RPM / 2")});
  window_with_log();
  w.actions->reload_calculated_channels();
  const SharedSamples before = w.actions->active_channel_values("Calc");
  w.settings["calculated_channels"] = Json::array({definition("Calc", "Load * 3")});
  w.actions->reload_calculated_channels();
  const SharedSamples after = w.actions->active_channel_values("Calc");
  EXPECT_NE(after, before);
  test::expect_samples(*after, spike_filter(w.log_data->channels.at("Calc"), 3));
}

TEST_F(ChannelsTest, MaskAndStatusFollowTheEnabledFilters) {
  struct Case {
    const char* what;
    Json filters;
    std::size_t passing;
    const char* status;
  };
  // In "two filters" A up to 499 leaves 500 samples and B up to 1 keeps half of them, 250; the
  // third filter is disabled. An empty or null bound sets no limit, the text "1" counts as a
  // number, and "abc" and "inf" limit nothing. A filter without a usable channel is still counted
  // as active, but passes no sample.
  const Case cases[] = {
      {"two filters",
       Json::array({filter("A", "", 499), filter("B", Json(), "1"), filter("B", "3", "", false)}), 250,
       "Plot filters: 2 active, 250/1000 samples"},
      {"no filters", Json::array(), 1000, "Plot filters: off"},
      {"only disabled", Json::array({filter("A", 1, 2, false), filter("B", 1, 2, 0)}), 1000,
       "Plot filters: off"},
      {"not a list", Json("A"), 1000, "Plot filters: off"},
      {"entries not mappings", Json::array({"A", 5}), 1000, "Plot filters: off"},
      {"missing channel", Json::array({filter("Nope", "", "")}), 0, "Plot filters: 1 active, 0/1000 samples"},
      {"empty channel", Json::array({Json::object({{"min", 1}})}), 0,
       "Plot filters: 1 active, 0/1000 samples"},
      {"bounds that are no numbers", Json::array({filter("A", "abc", "inf")}), 1000,
       "Plot filters: 1 active, 1000/1000 samples"},
      // The lone spike is judged by its replacement.
      {"spike", Json::array({filter("A", 400, 999)}), 600, "Plot filters: 1 active, 600/1000 samples"},
  };
  GuiApp& w = make_window();
  w.log_data = counting_log();
  // One window and one log serve all cases, so each case also checks that a mask kept from the
  // case before is dropped when the stored filters change.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w.settings["sample_filters"] = c.filters;
    const SampleMask mask = w.actions->active_sample_mask();
    // Without active filters the mask still has one entry per sample, all true; it is empty just
    // when there is no log.
    EXPECT_EQ(mask.size(), 1000u);
    EXPECT_EQ(passing(mask), c.passing);
    w.actions->refresh_sample_filter_status();
    EXPECT_EQ(w.sample_filter_status_label->text(), c.status);
    EXPECT_EQ(w.sample_filter_button->styleSheet().isEmpty(), std::string(c.status) == "Plot filters: off");
  }
  // Spikes kept: the spike fails the bound.
  w.spike_filter_checkbox->setChecked(false);
  EXPECT_EQ(passing(w.actions->active_sample_mask()), 599u);
  EXPECT_EQ(w.sample_filter_status_label->text(), "Plot filters: 1 active, 599/1000 samples");

  // No log: the count alone.
  w.settings["sample_filters"] = cases[0].filters;
  w.log_data.reset();
  w.actions->refresh_sample_filter_status();
  EXPECT_EQ(w.sample_filter_status_label->text(), "Plot filters: 2 active");
}

TEST_F(ChannelsTest, StatusWritesLargeCountsInTheGeneralFormat) {
  GuiApp& w = make_window();
  // The general format keeps six significant digits, so 1234567 is written as 1.23457e+06. The
  // filter on B has no bounds and passes every sample.
  w.log_data = counting_log(1234567);
  w.settings["sample_filters"] = Json::array({filter("B", "", "")});
  w.actions->refresh_sample_filter_status();
  EXPECT_EQ(w.sample_filter_status_label->text(), "Plot filters: 1 active, 1.23457e+06/1.23457e+06 samples");
  // Another log of another length, here without the install's emptying of the cache.
  w.log_data = counting_log(1000000);
  w.settings["sample_filters"] = Json::array({filter("B", "", 0)});
  w.actions->refresh_sample_filter_status();
  EXPECT_EQ(w.sample_filter_status_label->text(), "Plot filters: 1 active, 250000/1e+06 samples");
}

TEST_F(ChannelsTest, AReusedMaskEqualsTheFiltersWorkedOutAfresh) {
  GuiApp& w = make_window();
  w.settings["calculated_channels"] = Json::array({definition("Calc", "RPM / 10")});
  window_with_log(600);
  w.actions->reload_calculated_channels();
  // A fixed seed lets a failing step be repeated with the same build, and the trace names that
  // step.
  std::mt19937 random(5);
  const std::vector<std::string> channels = {"RPM", "Load", "Calc", "Nope", "AFR"};
  auto random_filters = [&] {
    Json filters = Json::array();
    const int count = static_cast<int>(random() % 3);
    for (int i = 0; i < count; ++i) {
      const std::string& channel = channels[random() % channels.size()];
      // The lower bound is taken from the channel's own samples, so that a filter is likely to
      // split the log and not pass or reject everything. Index 599 is the highest drawn, so each
      // log used here needs 600 samples. A bound of 20 gets an upper limit of 40 or none.
      const double lo =
          w.log_data->channels.contains(channel) ? w.log_data->channels.at(channel)[random() % 600] : 0.0;
      filters.push_back(
          filter(channel, lo, random() % 2 ? Json("") : Json(lo * 1.5 + 10), random() % 4 != 0));
    }
    return filters;
  };
  // Each step changes one input of the mask and keeps the effects of the steps before. Changes
  // therefore meet in many combinations, including steps that happen to change nothing.
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    switch (random() % 6) {
      case 0:
        w.settings["sample_filters"] = random_filters();
        break;
      case 1:
        w.spike_filter_checkbox->setChecked(!w.spike_filter_checkbox->isChecked());
        break;
      case 2:
        w.settings["calculated_channels"] = Json::array(
            {definition("Calc", random() % 2 ? "RPM / 10" : "Load + " + std::to_string(random() % 50))});
        w.actions->reload_calculated_channels();
        break;
      // Samples are swapped behind the window's back, with no recomputation, so the cache has to
      // be emptied by hand. Calc keeps the values worked out from the old Load, which the
      // reference reads as well.
      case 3: {
        Samples load = w.log_data->channels.at("Load");
        load[random() % load.size()] = static_cast<double>(random() % 200);
        w.log_data->channels.set("Load", std::move(load));
        w.filtered_channels.clear();
        break;
      }
      case 4:
        // Another log of the same length.
        write_generated_log(log_path, 600, 8, 20.0, static_cast<unsigned>(random()));
        put_log(w, log_path);
        break;
      default:
        w.settings["wideband"]["afr_high"] = 15.0 + static_cast<double>(random() % 10);
        w.actions->reload_calculated_channels();
        break;
    }
    // The first call follows the change and must not reuse a stale mask. The second has unchanged
    // inputs, where reuse is possible, and must give the same result.
    const SampleMask first = w.actions->active_sample_mask();
    EXPECT_EQ(first, literal_mask(w));
    EXPECT_EQ(w.actions->active_sample_mask(), first);
  }
}

TEST_F(ChannelsTest, RemoveSpikesEmptiesTheCacheAndRefreshesTheStatus) {
  GuiApp& w = make_window();
  w.log_data = counting_log();
  w.settings["sample_filters"] = Json::array({filter("A", 400, 999)});
  // B is used by no filter, so this puts an entry in the cache that does not come from working out
  // the mask.
  w.actions->active_channel_values("B");
  ASSERT_FALSE(w.filtered_channels.empty());
  w.spike_filter_checkbox->setChecked(false);
  EXPECT_TRUE(w.filtered_channels.empty());
  EXPECT_EQ(w.sample_filter_status_label->text(), "Plot filters: 1 active, 599/1000 samples");
  w.spike_filter_checkbox->setChecked(true);
  EXPECT_EQ(w.sample_filter_status_label->text(), "Plot filters: 1 active, 600/1000 samples");
  // A is back in the cache although the test did not read it: the status refresh behind the switch
  // needs the mask, and the mask needs A filtered.
  EXPECT_EQ(w.filtered_channels.count("A:3"), 1u);

  // Without a log every refresh copes.
  window.reset();
  GuiApp& bare = make_window();
  bare.spike_filter_checkbox->setChecked(false);
  EXPECT_TRUE(ui.warnings.empty());
  EXPECT_EQ(bare.sample_filter_status_label->text(), "Plot filters: off");
}

}  // namespace
}  // namespace tracemill::testing
