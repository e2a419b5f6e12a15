// The selector lists of the value table and both scatter tabs: their fill,
// the saved or default choice, and the saving of the user's choices.
#include "tests/action_modules/channels_fixture.h"

#include "app/settings.h"

#include <QSignalSpy>
#include <QSpinBox>

namespace tracemill::testing {
namespace {

// The order of the members matters: both scatter3d_choice and the expected values in the cases
// fill them by position.
struct Choice {
  QString x, y, z, color;
};

Choice scatter3d_choice(const GuiApp& w) {
  return {w.scatter3d_x_channel_combo->currentText(), w.scatter3d_y_channel_combo->currentText(),
          w.scatter3d_z_channel_combo->currentText(), w.scatter3d_color_channel_combo->currentText()};
}

TEST_F(ChannelsTest, ValueChannelPrefersFuelCorrectionsThenFeedbackChannels) {
  struct Case {
    std::vector<std::string> columns;
    const char* current;
  };
  // Each case takes away the choice that won before. "fuel_corrections" is not a column of the
  // file but a channel added on loading. Gego wins over O2 although it comes later in the file,
  // and without any of these the first channel after Time is taken.
  const Case cases[] = {
      {{"Time", "RPM", "EGO Corr.", "O2"}, "fuel_corrections"},
      {{"Time", "RPM", "O2", "Gego"}, "Gego"},
      {{"Time", "CLT", "O2"}, "O2"},
      {{"Time", "CLT", "Load"}, "CLT"},
  };
  GuiApp& w = make_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns.back());
    // Two rows are written, all ones and then all 1.1, with the first column overwritten by rising
    // times. The values do not matter here, only the column names do.
    std::vector<double> row(c.columns.size(), 1.0);
    row[0] = 0.0;
    std::vector<double> next(c.columns.size(), 1.1);
    next[0] = 0.1;
    write_log(dir / "v.msl", c.columns, {row, next});
    window_with_log_file(dir / "v.msl");
    EXPECT_EQ(w.calculation_channel_combo->currentText(), c.current);
    EXPECT_EQ(combo_texts(w.calculation_channel_combo), qstrings(w.log_data->channel_names()));
  }
  // The user's choice is not kept: a reload picks the preferred channel again.
  w.calculation_channel_combo->setCurrentText("Load");
  w.actions->reload_calculated_channels();
  EXPECT_EQ(w.calculation_channel_combo->currentText(), "CLT");
}

// Time is not offered as a channel, so lists made up of channels alone end up empty, while the
// entries that name no channel remain and the first of them is selected.
TEST_F(ChannelsTest, ALogWithoutChannelsLeavesOnlyTheFixedItems) {
  GuiApp& w = make_window();
  write_log(dir / "time.msl", {"Time"}, {{0.0}, {0.1}});
  window_with_log_file(dir / "time.msl");
  EXPECT_EQ(w.calculation_channel_combo->count(), 0);
  EXPECT_EQ(w.scatter3d_x_channel_combo->count(), 0);
  EXPECT_EQ(combo_texts(w.scatter3d_color_channel_combo), (QStringList{"Density", "None"}));
  EXPECT_EQ(w.scatter3d_color_channel_combo->currentText(), "Density");
  EXPECT_EQ(combo_texts(w.scatter_histogram_value_channel_combo), QStringList{"Hit count"});
}

TEST_F(ChannelsTest, SavedChoicesWinWhereTheLogHasThemAndStaySavedWhereNot) {
  struct Case {
    const char* what;
    Json saved;
    std::vector<std::string> columns;
    Choice expected;
  };
  // By default x is RPM and y is Load. Without RPM, x takes the first channel, as in the log with
  // O2 and Load. For z the order is a TPS channel, then O2, then the first channel. An empty text,
  // zero, false or a name in other letter case counts as no saved choice.
  const Case cases[] = {
      {"saved names",
       Json::object({{"x", "Load"}, {"y", "RPM"}, {"z", "CLT"}, {"color", "None"}}),
       {"Time", "RPM", "Load", "TPS 10Bit", "CLT"},
       {"Load", "RPM", "CLT", "None"}},
      {"missing z falls back",
       Json::object({{"z", "Gone"}}),
       {"Time", "RPM", "Load", "TPS", "O2"},
       {"RPM", "Load", "TPS", "Density"}},
      {"then O2", Json::object({{"z", "Gone"}}), {"Time", "O2", "Load"}, {"O2", "Load", "O2", "Density"}},
      {"then the first",
       Json::object({{"z", "Gone"}, {"color", "Gone"}}),
       {"Time", "CLT", "Load"},
       {"CLT", "Load", "CLT", "Density"}},
      {"names match exactly",
       Json::object({{"x", "LOAD"}}),
       {"Time", "RPM", "Load"},
       {"RPM", "Load", "RPM", "Density"}},
      {"not saved: empty, zero, false",
       Json::object({{"x", ""}, {"y", 0}, {"z", false}}),
       {"Time", "RPM", "Load", "O2"},
       {"RPM", "Load", "O2", "Density"}},
      {"a colour channel",
       Json::object({{"color", "Load"}}),
       {"Time", "RPM", "Load"},
       {"RPM", "Load", "RPM", "Load"}},
      {"not a mapping", Json("RPM"), {"Time", "Load", "RPM"}, {"RPM", "Load", "Load", "Density"}},
  };
  GuiApp& w = make_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    w.settings["scatter3d_channels"] = c.saved;
    std::vector<double> row(c.columns.size(), 1.0), next(c.columns.size(), 2.0);
    row[0] = 0.0;
    next[0] = 0.1;
    write_log(dir / "s.msl", c.columns, {row, next});
    // Created anew for each case and before the log is opened, so that it covers just the writes
    // this fill could cause.
    SettingsWrites writes(settings_file);
    window_with_log_file(dir / "s.msl");
    const Choice got = scatter3d_choice(w);
    EXPECT_EQ(got.x, c.expected.x);
    EXPECT_EQ(got.y, c.expected.y);
    EXPECT_EQ(got.z, c.expected.z);
    EXPECT_EQ(got.color, c.expected.color);
    // The fallback is shown but not stored: a saved "Gone" stays in the settings and can apply
    // again when a log has that channel.
    EXPECT_EQ(w.settings["scatter3d_channels"], c.saved);
    EXPECT_EQ(writes.count(), 0);
  }
}

TEST_F(ChannelsTest, HistogramChoicesAndBinCountsComeFromTheSettings) {
  struct Case {
    Json saved;
    QString x, value, method;
    int x_bins, y_bins;
  };
  // Bin counts are held between 2 and 200, so 500 becomes 200 and 1 becomes 2. The text "25" is
  // read as a number, while "many" and null give the default of 40. A method that the list does
  // not offer, such as "Mode", falls back to Count.
  const Case cases[] = {
      {Json::object({{"x", "Load"}, {"value", "RPM"}, {"method", "Median"}, {"x_bins", 500}, {"y_bins", 1}}),
       "Load", "RPM", "Median", 200, 2},
      {Json::object({{"x_bins", 40.9}, {"y_bins", "25"}, {"method", "Mode"}}), "RPM", "Hit count", "Count",
       40, 25},
      {Json::object({{"x_bins", "many"}, {"y_bins", Json()}}), "RPM", "Hit count", "Count", 40, 40},
      {Json::array(), "RPM", "Hit count", "Count", 40, 40},
  };
  GuiApp& w = make_window();
  // Watches the spin box through all the cases. Its value goes from 200 back to 40 after the first
  // case, so a count of zero means that the fill changes it with signals held back.
  QSignalSpy redraws(w.scatter_histogram_x_bins_spinbox, &QSpinBox::valueChanged);
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_json_line(c.saved));
    w.settings["scatter_histogram"] = c.saved;
    window_with_log();
    EXPECT_EQ(w.scatter_histogram_x_channel_combo->currentText(), c.x);
    EXPECT_EQ(w.scatter_histogram_y_channel_combo->currentText(), "Load");
    EXPECT_EQ(w.scatter_histogram_value_channel_combo->currentText(), c.value);
    EXPECT_EQ(w.scatter_histogram_method_combo->currentText(), c.method);
    EXPECT_EQ(combo_texts(w.scatter_histogram_method_combo), (QStringList{"Count", "Mean", "Median"}));
    EXPECT_EQ(w.scatter_histogram_x_bins_spinbox->value(), c.x_bins);
    EXPECT_EQ(w.scatter_histogram_y_bins_spinbox->value(), c.y_bins);
  }
  EXPECT_EQ(redraws.count(), 0) << "a fill runs no handler";
}

TEST_F(ChannelsTest, EachUserChangeSavesTheWholeChoiceOnce) {
  GuiApp& w = window_with_log();
  // An incomplete record with a foreign key. The save builds the record anew from the four lists,
  // so y, z and color appear and "extra" is gone.
  w.settings["scatter3d_channels"] = Json::object({{"x", "RPM"}, {"extra", 1}});
  SettingsWrites writes(settings_file);
  w.scatter3d_x_channel_combo->setCurrentText("CLT");
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(parse_json(read_text(settings_file))["scatter3d_channels"],
            Json::object({{"x", "CLT"}, {"y", "Load"}, {"z", "TPS 10Bit"}, {"color", "Density"}}));

  writes.reset();
  // Each step is a change of its own and saves once, so two steps from the default of 40 give two
  // writes and end at 42.
  w.scatter_histogram_y_bins_spinbox->stepUp();
  w.scatter_histogram_y_bins_spinbox->stepUp();
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(w.settings["scatter_histogram"], Json::object({{"x", "RPM"},
                                                           {"y", "Load"},
                                                           {"value", "Hit count"},
                                                           {"method", "Count"},
                                                           {"x_bins", 40},
                                                           {"y_bins", 42}}));

  // Without a log the lists are empty, the method and bins stay, nothing is saved by the fill.
  window.reset();
  GuiApp& bare = make_window();
  bare.scatter_histogram_method_combo->setCurrentText("Mean");
  bare.scatter_histogram_x_bins_spinbox->setValue(77);
  // Choosing the method and the bins above counts as user changes and may write the file. The
  // count starts again here so that it covers the two fills alone.
  writes.reset();
  bare.actions->populate_scatter_channels();
  bare.actions->populate_calculation_channels();
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(bare.scatter_histogram_method_combo->currentText(), "Mean");
  EXPECT_EQ(bare.scatter_histogram_x_bins_spinbox->value(), 77);
  // These values were stored when the method and bins were changed: a list without entries has no
  // current text, and the record is still saved as a whole.
  EXPECT_EQ(bare.settings["scatter_histogram"]["x"], "");
  EXPECT_EQ(bare.settings["scatter_histogram"]["value"], "");
  EXPECT_EQ(bare.settings["scatter_histogram"]["method"], "Mean");
}

}  // namespace
}  // namespace tracemill::testing
