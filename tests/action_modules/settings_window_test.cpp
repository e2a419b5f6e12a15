// The settings as the window uses them: a file that cannot be read is moved
// aside and the user told once; a store that cannot be written stops no open
// and no view, and is told once.
#include "tests/action_modules/integration_fixture.h"

#include <QComboBox>
#include <QListWidget>
#include <QTest>

#include <string>

namespace tracemill::testing {
namespace {

class SettingsWindowTest : public IntegrationTest {
 protected:
  std::vector<Warning> settings_boxes() const {
    std::vector<Warning> boxes;
    for (const Warning& box : script.warnings)
      if (box.title == "Settings") boxes.push_back(box);
    return boxes;
  }
};

TEST_F(SettingsWindowTest, AnUnreadableSettingsFileIsMovedAsideAndTheUserToldWhere) {
  // Cut short by a crash: the user's calculated channel and wideband calibration.
  const std::string truncated =
      R"({"calculated_channels": [{"name": "lambda", "expression": "AFR / 14.7"}], )"
      R"("wideband": {"source_channel": "BAS", "voltage_low": 0.2, "afr_low": 9.8, "voltage_hi)";
  write_text(settings_file, truncated);
  GuiApp& w = shown_window();
  spin_until([&] { return !script.warnings.empty(); }, 2000);
  QApplication::processEvents();

  const fs::path aside = dir / "settings.json.unreadable";
  ASSERT_EQ(script.warnings.size(), 1u);
  EXPECT_EQ(script.warnings[0].title, "Settings");
  EXPECT_TRUE(script.warnings[0].text.contains(qpath(settings_file)))
      << script.warnings[0].text.toStdString();
  EXPECT_TRUE(script.warnings[0].text.contains(qpath(aside))) << script.warnings[0].text.toStdString();
  EXPECT_EQ(read_text(aside), truncated);
  EXPECT_EQ(w.settings, DEFAULT_SETTINGS) << "the program starts with the defaults";

  // Opening a log remembers its folder: a new settings file, the old one kept.
  open_log(ride(200));
  ASSERT_TRUE(w.log_data);
  EXPECT_EQ(saved_settings().value("last_folder", ""), dir.string());
  EXPECT_EQ(read_text(aside), truncated);
  EXPECT_EQ(script.warnings.size(), 1u) << "told once";
}

TEST_F(SettingsWindowTest, ASettingsFileThatCannotBeWrittenStopsNoOpenAndNoView) {
  // The settings path is a folder: every save fails.
  fs::create_directories(settings_file);
  GuiApp& w = shown_window();
  const fs::path log = ride(200);
  open_log(log);
  ASSERT_TRUE(w.log_data);
  EXPECT_EQ(w.log_data->path, log);
  EXPECT_EQ(w.windowTitle(), "Corvanta — ride.msl");
  EXPECT_GT(w.channel_list->count(), 0);
  EXPECT_EQ(w.cursor_index, 0);
  EXPECT_EQ(w.settings["last_folder"], dir.string()) << "remembered for this run";
  ASSERT_EQ(script.warnings.size(), 1u) << "one box: " << script.warnings.back().title.toStdString();
  const std::vector<Warning> told = settings_boxes();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].text.contains(qpath(settings_file))) << told[0].text.toStdString();
  EXPECT_TRUE(told[0].text.contains("folder")) << told[0].text.toStdString();

  const fs::path map_file = maps();
  open_map(map_file);
  ASSERT_TRUE(w.map_file_data);
  EXPECT_EQ(w.map_file_data->path, map_file);
  EXPECT_GE(w.map_combo->count(), 4);
  EXPECT_EQ(w.map_combo->currentText(), "veBins1");
  EXPECT_EQ(w.settings["last_map_file"], map_file.string());

  // Ticking a channel redraws the time plot although its choice cannot be kept.
  int row = 0;
  while (row < w.channel_list->count() && w.channel_list->item(row)->checkState() == Qt::Checked) ++row;
  ASSERT_LT(row, w.channel_list->count());
  const std::string channel = w.channel_list->item(row)->text().toStdString();
  const std::size_t before = w.selected_channels.size();
  w.channel_list->setFocus();
  w.channel_list->setCurrentRow(row);
  QTest::keyClick(w.channel_list, Qt::Key_Space);
  QApplication::processEvents();
  EXPECT_EQ(w.selected_channels.size(), before + 1) << channel;
  EXPECT_EQ(w.plot_lines.size(), w.selected_channels.size());

  EXPECT_EQ(script.warnings.size(), 1u) << "told once in the window's life";
  EXPECT_TRUE(fs::is_directory(settings_file));
}

}  // namespace
}  // namespace tracemill::testing
