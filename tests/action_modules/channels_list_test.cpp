// The channel checklist: rows and their order, placeholders and their
// reasons, colours in both themes, the text filter, the selection with its
// saving and restoring, and the list's pop-up menu.
#include "tests/action_modules/channels_fixture.h"

#include "app/settings.h"
#include "app/wideband.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QSignalSpy>

#include <cmath>
#include <limits>
#include <optional>

namespace tracemill::testing {
namespace {

// The enabled rows expected for the default generated ride, in list order: the eight logged
// channels first, then those the app calculates. AFR_delta is left out because no AFR target is
// loaded, which makes its row a disabled placeholder.
const QStringList RIDE = {"RPM",
                          "Load",
                          "TPS 10Bit",
                          "speed mph",
                          "EGO Corr.",
                          "BAS",
                          "CLT",
                          "Extra 1",
                          "speed km/h",
                          "Acceleration m/s\u00b2",
                          "engine_acceleration",
                          "Gear",
                          "AFR",
                          "fuel_corrections",
                          "fuel_corrections_confidence",
                          "fuel_corrections_affected_rpm"};

// Reads the ticks from the rows themselves, disabled and hidden ones included, so a test can
// compare them with selected_channels, which the window keeps separately.
QStringList checked_rows(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->checkState() == Qt::Checked) texts << list->item(i)->text();
  return texts;
}

// Tells a row without a brush of its own ("default") from one painted in a colour, which comes
// back as lowercase #rrggbb. The row must exist, since the result of row_named is used without a
// null check.
QString color_of(const QListWidget* list, const QString& row) {
  const QBrush brush = row_named(list, row)->foreground();
  return brush.style() == Qt::NoBrush ? QStringLiteral("default") : brush.color().name();
}

TEST_F(ChannelsTest, StartsEmptyEvenWithDefinitionsAndAWidebandChannel) {
  GuiApp& w = make_window();
  EXPECT_EQ(w.channel_list->count(), 0);
  EXPECT_TRUE(w.selected_channels.empty());
  w.settings["calculated_channels"] = Json::array({definition("A", "RPM")});
  // A stale selection is planted with no log loaded, so the empty result below shows that the
  // refill rebuilds the selection instead of leaving it alone.
  w.selected_channels = {"RPM"};
  w.actions->populate_channel_list();
  EXPECT_EQ(w.channel_list->count(), 0);
  EXPECT_TRUE(w.selected_channels.empty());
}

// Expects enabled rows first (logged, app-calculated, then user-defined), then the app's own
// placeholders, and last the definitions that failed, in the order they have in the settings.
TEST_F(ChannelsTest, RowsFollowTheLogThenPlaceholdersThenFailedDefinitions) {
  GuiApp& w = make_window();
  w.settings["wideband"]["source_channel"] = "Lambda";
  // Five kinds of definition: Bad uses an unknown channel, Half works, Empty has no expression,
  // the fourth has no name, and the last reuses the name of a logged channel. Only the first three
  // add a row; RPM still appears once.
  w.settings["calculated_channels"] =
      Json::array({definition("Bad", "Nope + 1"), definition("Half", "RPM / 2"), definition("Empty", ""),
                   definition("", "RPM"), definition("RPM", "2")});
  w.settings["selected_channels"] = Json::array({"RPM", "AFR", "Bad"});
  window_with_log();
  w.actions->reload_calculated_channels();

  QStringList expected = RIDE;
  // With a wideband source the log lacks, AFR cannot be made. It leaves its place among the
  // enabled rows and returns after Half as a placeholder.
  expected.removeAll("AFR");
  expected << "Half"
           << "AFR"
           << "AFR_delta"
           << "Bad"
           << "Empty";
  EXPECT_EQ(list_texts(w.channel_list), expected);
  struct Disabled {
    const char* row;
    const char* tip;
  };
  // A definition that fails for a known cause shows that cause, as Bad does with the name Nope,
  // while an empty expression gets the general text.
  for (const Disabled& d :
       {Disabled{"AFR", "Configured wideband Channel 'Lambda' is not in the Log File."},
        Disabled{"AFR_delta", "AFR Delta needs the AFR Channel."}, Disabled{"Bad", "Unknown Channel: Nope"},
        Disabled{"Empty", "Calculated Channel has an error"}}) {
    QListWidgetItem* row = row_named(w.channel_list, d.row);
    ASSERT_NE(row, nullptr) << d.row;
    EXPECT_FALSE(row->flags() & Qt::ItemIsEnabled) << d.row;
    // Only the enabled flag is taken away. The row stays checkable, so it can carry a tick from
    // the saved selection although the user cannot click it.
    EXPECT_TRUE(row->flags() & Qt::ItemIsUserCheckable) << d.row;
    EXPECT_EQ(row->toolTip(), d.tip);
  }
  EXPECT_TRUE(row_named(w.channel_list, "Half")->flags() & Qt::ItemIsEnabled);
  EXPECT_TRUE(row_named(w.channel_list, "Half")->toolTip().isEmpty());
  // Disabled rows are ticked from the saved selection and belong to it.
  EXPECT_EQ(checked_rows(w.channel_list), (QStringList{"RPM", "AFR", "Bad"}));
  EXPECT_EQ(qstrings(w.selected_channels), (QStringList{"RPM", "AFR", "Bad"}));
}

TEST_F(ChannelsTest, PlaceholderReasonsFollowTheWidebandAndTheTarget) {
  GuiApp& w = window_with_log();
  // The two voltages differ by 1e-13 and still count as the same, so the check works with a
  // tolerance and not with exact equality.
  w.settings["wideband"]["voltage_high"] = 1e-13;
  w.settings["wideband"]["voltage_low"] = 0.0;
  w.actions->reload_calculated_channels();
  EXPECT_EQ(row_named(w.channel_list, "AFR")->toolTip(), "Wideband voltage low and high cannot be the same.");
  // Neither AFR nor a target exists here, and the tip names AFR: the missing channel is reported
  // ahead of the missing target.
  EXPECT_EQ(row_named(w.channel_list, "AFR_delta")->toolTip(), "AFR Delta needs the AFR Channel.");

  // AFR made, no target: only the delta is missing.
  w.settings["wideband"]["voltage_high"] = 5.0;
  w.actions->reload_calculated_channels();
  EXPECT_TRUE(row_named(w.channel_list, "AFR")->flags() & Qt::ItemIsEnabled);
  EXPECT_EQ(row_named(w.channel_list, "AFR_delta")->toolTip(),
            "AFR Delta needs an AFR Target Map loaded for the current Map File.");

  // AFR and a target present but no delta.
  w.log_data->channels.set("AFR Target", Samples(w.log_data->time.size(), 14.7));
  w.actions->populate_channel_list();
  EXPECT_EQ(row_named(w.channel_list, "AFR_delta")->toolTip(), "App-calculated Channel is not available");
}

TEST_F(ChannelsTest, ColoursMarkCalculatedAndShiftedChannelsInBothThemes) {
  GuiApp& w = make_window();
  // CLT is also a logged channel, so its definition tests that the colour is chosen by name,
  // whatever the samples came from.
  w.settings["calculated_channels"] = Json::array({definition("Half", "RPM / 2"), definition("CLT", "1")});
  window_with_log();
  w.actions->reload_calculated_channels();
  // Three offsets for three outcomes: 0.001 s on a logged channel gives the offset colour, 1e-9 s
  // is too small to count, and 2 s on Half loses to the user colour, because being calculated
  // ranks above being shifted.
  w.channel_time_offsets_s = {{"Load", 0.001}, {"TPS 10Bit", 1e-9}, {"Half", 2.0}};
  w.actions->apply_channel_list_colors();

  const QPalette light = w.channel_list->palette();
  struct Theme {
    QColor background;
    const char* app;
    const char* user;
    const char* offset;
  };
  // The theme is judged by the lightness of the list's background, and the last two cases pin the
  // limit: 128 takes the dark text colours meant for a light background, 127 the pale ones.
  for (const Theme& theme : {Theme{QColor("#ffffff"), "#00008b", "#8b0000", "#b00020"},
                             Theme{QColor("#202124"), "#64b5f6", "#ef9a9a", "#ff8a80"},
                             // Lightness 128 is a light background.
                             Theme{QColor::fromHsl(0, 0, 128), "#00008b", "#8b0000", "#b00020"},
                             Theme{QColor::fromHsl(0, 0, 127), "#64b5f6", "#ef9a9a", "#ff8a80"}}) {
    SCOPED_TRACE(theme.background.name().toStdString());
    QPalette palette = light;
    // The colour is set under the list's own background role, so the test does not depend on which
    // palette role the widget uses.
    palette.setColor(w.channel_list->backgroundRole(), theme.background);
    w.channel_list->setPalette(palette);
    w.actions->apply_channel_list_colors();
    EXPECT_EQ(color_of(w.channel_list, "AFR"), theme.app);
    EXPECT_EQ(color_of(w.channel_list, "fuel_corrections"), theme.app);
    EXPECT_EQ(color_of(w.channel_list, "Half"), theme.user);
    // A logged channel named like a definition takes the user colour.
    EXPECT_EQ(color_of(w.channel_list, "CLT"), theme.user);
    EXPECT_EQ(color_of(w.channel_list, "Load"), theme.offset);
    EXPECT_EQ(color_of(w.channel_list, "TPS 10Bit"), "default");
    EXPECT_EQ(color_of(w.channel_list, "RPM"), "default");
  }
  // A cleared offset gives the default colour back.
  w.channel_list->setPalette(light);
  // No call to apply_channel_list_colors follows, so the setter has to repaint the row itself.
  w.actions->set_channel_time_offset("Load", 0.0);
  EXPECT_EQ(color_of(w.channel_list, "Load"), "default");
}

TEST_F(ChannelsTest, FilterHidesRowsAndKeepsTheirTicks) {
  GuiApp& w = window_with_log();
  const QStringList ticked = checked_rows(w.channel_list);
  // Filtered rows stay in the list and are merely hidden, which is why their ticks can outlive the
  // filter.
  auto shown = [&] {
    QStringList texts;
    for (int i = 0; i < w.channel_list->count(); ++i)
      if (!w.channel_list->item(i)->isHidden()) texts << w.channel_list->item(i)->text();
    return texts;
  };
  // Matching is by substring and ignores case: "rpm" finds RPM at the start of a name and
  // fuel_corrections_affected_rpm at its end.
  w.channel_filter->setText("rpm");
  EXPECT_EQ(shown(), (QStringList{"RPM", "fuel_corrections_affected_rpm"}));
  // A single space is a real search text. If it were trimmed to nothing, every row would show, and
  // names such as RPM would fail the check for a space.
  w.channel_filter->setText(" ");
  for (const QString& text : shown()) EXPECT_TRUE(text.contains(' ')) << text.toStdString();
  EXPECT_TRUE(shown().contains("TPS 10Bit"));
  w.channel_filter->setText("");
  EXPECT_EQ(shown(), list_texts(w.channel_list));
  EXPECT_EQ(checked_rows(w.channel_list), ticked);
  // A refill keeps the filter.
  w.channel_filter->setText("SPEED");
  w.actions->populate_channel_list();
  EXPECT_EQ(shown(), (QStringList{"speed mph", "speed km/h"}));
}

TEST_F(ChannelsTest, TickingSavesOnceInRowOrderAndRefillsNeverRewriteTheSavedSelection) {
  GuiApp& w = make_window();
  // Names this log lacks stay saved until the user changes the selection.
  w.settings["selected_channels"] = Json::array({"Gego", "Load", "RPM"});
  // Saved before the watcher exists, so this write is not counted and the zero below covers the
  // loading, the recalculation and the offset alone.
  save_settings(w.settings);
  // The spy catches changes to rows made by code. Refilling and recolouring must keep the list's
  // signal quiet, or the handler for user ticks would run and overwrite the saved names.
  QSignalSpy changes(w.channel_list, &QListWidget::itemChanged);
  SettingsWrites writes(settings_file);
  ASSERT_TRUE(writes.watching());
  window_with_log();
  w.actions->reload_calculated_channels();
  w.actions->set_channel_time_offset("CLT", 1.0);
  EXPECT_EQ(changes.count(), 0);
  EXPECT_EQ(writes.count(), 0);
  EXPECT_EQ(w.settings["selected_channels"], Json::array({"Gego", "Load", "RPM"}));
  // Saved as Gego, Load, RPM but selected as RPM, Load: the selection follows the rows, and a name
  // without a row is left out.
  EXPECT_EQ(qstrings(w.selected_channels), (QStringList{"RPM", "Load"}));

  // A tick by the user reaches the handler through the list's signal.
  row_named(w.channel_list, "CLT")->setCheckState(Qt::Checked);
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(qstrings(w.selected_channels), (QStringList{"RPM", "Load", "CLT"}));
  // The user's change replaces the saved list with the current selection, so Gego is gone from the
  // file from here on.
  EXPECT_EQ(parse_json(read_text(settings_file))["selected_channels"], Json::array({"RPM", "Load", "CLT"}));

  writes.reset();
  w.select_none_button->click();
  // Three rows lose their ticks in one click, yet the file is written once, so the save must come
  // after the whole batch and not per row.
  EXPECT_EQ(writes.count(), 1);
  EXPECT_TRUE(w.selected_channels.empty());
  EXPECT_TRUE(checked_rows(w.channel_list).isEmpty());
  EXPECT_EQ(w.settings["selected_channels"], Json::array());
}

// One saved name found in the list is enough to prevent the fallback. The common set is ticked
// only when none is found or nothing was saved, and it never replaces the saved value.
TEST_F(ChannelsTest, RestoreTicksSavedNamesOrFallsBackToTheCommonSetUnsaved) {
  struct Case {
    Json saved;
    QStringList ticked;
  };
  const Case cases[] = {
      {Json::array({"RPM", "Gego"}), {"RPM"}},
      {Json::array({"Gego"}),
       {"RPM", "TPS 10Bit", "speed mph", "EGO Corr.", "CLT", "speed km/h", "fuel_corrections"}},
      {Json::array(),
       {"RPM", "TPS 10Bit", "speed mph", "EGO Corr.", "CLT", "speed km/h", "fuel_corrections"}},
  };
  GuiApp& w = window_with_log();
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_json_line(c.saved));
    w.settings["selected_channels"] = c.saved;
    w.actions->restore_or_select_common_channels();
    EXPECT_EQ(checked_rows(w.channel_list), c.ticked);
    EXPECT_EQ(qstrings(w.selected_channels), c.ticked);
    EXPECT_EQ(w.settings["selected_channels"], c.saved);
  }
  // A name only a disabled row carries counts as restored.
  w.settings["wideband"]["source_channel"] = "Lambda";
  w.settings["selected_channels"] = Json::array({"AFR"});
  // The window's selection is still the common set from the last case, so a lone AFR tick shows
  // that the reload restores from the saved names. With Lambda missing, the AFR row is disabled
  // but still holds off the fallback.
  w.actions->reload_calculated_channels();
  EXPECT_EQ(checked_rows(w.channel_list), QStringList{"AFR"});
  // A log with none of the common names ends with nothing ticked.
  write_log(dir / "odd.msl", {"Time", "Volts"}, {{0.0, 1.0}, {0.1, 1.2}});
  w.settings["selected_channels"] = Json::array();
  window_with_log_file(dir / "odd.msl");
  EXPECT_TRUE(checked_rows(w.channel_list).isEmpty());
}

TEST_F(ChannelsTest, SelectionSurvivesAReloadAndFollowsRenamesAndDeletes) {
  GuiApp& w = make_window();
  w.settings["calculated_channels"] = Json::array({definition("Half", "RPM / 2")});
  window_with_log();
  w.actions->reload_calculated_channels();
  // Clears the common set ticked on loading, so that only the three rows below are selected.
  w.actions->select_no_channels();
  for (const char* name : {"Load", "Half", "AFR"})
    row_named(w.channel_list, name)->setCheckState(Qt::Checked);
  // Ticked as Load, Half, AFR but expected in row order, where user-defined channels come after
  // the app's own.
  const QStringList ticked = {"Load", "AFR", "Half"};
  EXPECT_EQ(qstrings(w.selected_channels), ticked);

  // Changes the scale used for AFR, so the reload has new values to calculate while the ticks must
  // stay as they were.
  w.settings["wideband"]["afr_low"] = 9.0;
  w.actions->reload_calculated_channels();
  EXPECT_EQ(checked_rows(w.channel_list), ticked);
  EXPECT_EQ(qstrings(w.selected_channels), ticked);

  // Renamed in the dialog: the new name takes the old one's place.
  ui.on_exec = [](QDialog& dialog) {
    dialog.findChildren<QLineEdit*>()[0]->setText("Halved");
    dialog.accept();
  };
  // The definition is called Half; the lookup ignores case, as the delete by HALVED does further
  // down.
  w.actions->edit_calculated_channel_dialog("half");
  EXPECT_EQ(checked_rows(w.channel_list), (QStringList{"Load", "AFR", "Halved"}));
  EXPECT_FALSE(w.log_data->channels.contains("Half"));
  w.actions->delete_calculated_channel("HALVED");
  EXPECT_EQ(checked_rows(w.channel_list), (QStringList{"Load", "AFR"}));
  EXPECT_EQ(row_named(w.channel_list, "Halved"), nullptr);
  // Deleting must refill the selectors as well as the checklist, or they would go on offering a
  // channel without samples. findText returns -1 when there is no such entry.
  EXPECT_EQ(w.scatter3d_x_channel_combo->findText("Halved"), -1);
  EXPECT_EQ(w.calculation_channel_combo->findText("Halved"), -1);
}

class ChannelMenuTest : public ChannelsTest {
 protected:
  // Sets up a definition that works, one that fails on the unknown name Nope, and one that shares
  // the name AFR with a built-in channel, so each kind of row has a menu to test.
  void SetUp() override {
    ChannelsTest::SetUp();
    GuiApp& w = make_window();
    w.settings["calculated_channels"] = Json::array(
        {definition("Half", "RPM / 2"), definition("Broken", "Nope"), definition("AFR", "BAS * 3")});
    w.settings["wideband"]["voltage_high"] = 0.0;
    // Three logged channels keep the list short, leaving free space under the last row for the
    // click that must open no menu.
    write_log(dir / "short.msl", {"Time", "RPM", "EGO Corr.", "BAS"},
              {{0.0, 1000, 100, 2.0}, {0.1, 1100, 101, 2.1}, {0.2, 1200, 99, 2.2}, {0.3, 1300, 100, 2.3}});
    window_with_log_file(dir / "short.msl");
    w.actions->reload_calculated_channels();
    // Menu positions come from the rows' rectangles, so the window needs a size and has to be
    // shown and laid out before any test asks for them.
    w.resize(1300, 850);
    w.show();
    QApplication::processEvents();
  }
  // Right-click on a row; nothing when the row is missing.
  QStringList menu_for(const QString& row, const QString& pick = {}) {
    menus.pick = pick;
    menus.entries.clear();
    QListWidgetItem* item = row_named(window->channel_list, row);
    if (item == nullptr) return {"no row"};
    window->_channel_list_context_menu_requested(window->channel_list->visualItemRect(item).center());
    return menus.entries;
  }

  ChannelDialogs& menus = ui;
};

TEST_F(ChannelMenuTest, EntriesFollowTheKindOfRow) {
  GuiApp& w = *window;
  // Guards the Broken case below, which is there to show that a disabled row still offers its full
  // menu.
  ASSERT_FALSE(row_named(w.channel_list, "Broken")->flags() & Qt::ItemIsEnabled);
  const QStringList offsets = {"Set Value time offset…", "Clear Value time offset (off)"};
  auto with = [&](const QStringList& more) { return offsets + more; };
  EXPECT_EQ(menu_for("RPM"), offsets);
  // Of the three fuel correction channels only the main one leads to the editor; confidence and
  // affected rpm get just the offset entries.
  EXPECT_EQ(menu_for("fuel_corrections"), with({"---", "Edit fuel correction"}));
  EXPECT_EQ(menu_for("fuel_corrections_confidence"), offsets);
  EXPECT_EQ(menu_for("fuel_corrections_affected_rpm"), offsets);
  EXPECT_EQ(menu_for("AFR_delta"), with({"---", "Edit wideband AFR"}));
  EXPECT_EQ(menu_for("Half"), with({"---", "Edit calculated Channel", "Delete calculated Channel"}));
  EXPECT_EQ(menu_for("Broken"), with({"---", "Edit calculated Channel", "Delete calculated Channel"}));
  // Named like a built-in channel and a definition: both groups, each behind its separator.
  EXPECT_EQ(menu_for("AFR"), with({"---", "Edit wideband AFR", "---", "Edit calculated Channel",
                                   "Delete calculated Channel"}));

  // Below the last row: no menu.
  const int shown = menus.menus;
  const QRect last = w.channel_list->visualItemRect(w.channel_list->item(w.channel_list->count() - 1));
  // Makes sure the point 10 pixels below the last row is still inside the visible list, so the
  // click lands on empty space.
  ASSERT_LT(last.bottom() + 10, w.channel_list->viewport()->height());
  w._channel_list_context_menu_requested(QPoint(last.center().x(), last.bottom() + 10));
  EXPECT_EQ(menus.menus, shown);
}

TEST_F(ChannelMenuTest, OffsetEntriesSetAndClear) {
  GuiApp& w = *window;
  // An offset of 5e-10 s counts as none, so there is nothing to clear although the map holds an
  // entry.
  w.channel_time_offsets_s["RPM"] = 5e-10;
  EXPECT_EQ(menu_for("RPM")[1], "Clear Value time offset (off)");
  w.channel_time_offsets_s["RPM"] = 0.6;
  EXPECT_EQ(menu_for("RPM")[1], "Clear Value time offset");
  menu_for("RPM", "Clear Value time offset");
  // Clearing removes the entry from the map; it does not store a zero.
  EXPECT_FALSE(w.channel_time_offsets_s.count("RPM"));

  menus.answer = 0.6;
  menu_for("Broken", "Set Value time offset…");
  EXPECT_EQ(menus.asked.back(), "Channel time offset");
  EXPECT_EQ(menus.prompt,
            "Offset Broken in the Curve view by seconds\n(positive displays later samples earlier):");
  // Broken has no offset yet, so 0.6 is the prompt's own starting value. A stored offset takes its
  // place, as the -1.25 for RPM shows below.
  EXPECT_DOUBLE_EQ(menus.shown, 0.6);
  EXPECT_EQ(menus.range, (std::pair<double, double>{-30.0, 30.0}));
  EXPECT_EQ(menus.shown_decimals, 2);
  // Stored under the row's name even without samples.
  EXPECT_DOUBLE_EQ(w.channel_time_offsets_s.at("Broken"), 0.6);

  w.channel_time_offsets_s["RPM"] = -1.25;
  // An empty answer stands for a cancelled prompt, which must leave the stored offset alone.
  menus.answer = std::nullopt;
  menu_for("RPM", "Set Value time offset…");
  EXPECT_DOUBLE_EQ(menus.shown, -1.25);
  EXPECT_DOUBLE_EQ(w.channel_time_offsets_s.at("RPM"), -1.25);

  // A value no dialog gives is a warning titled after the entry, and nothing changes.
  for (double bad : {std::nan(""), -std::numeric_limits<double>::infinity()}) {
    menus.answer = bad;
    menus.warnings.clear();
    menu_for("RPM", "Set Value time offset…");
    ASSERT_EQ(menus.warnings.size(), 1u);
    EXPECT_EQ(menus.warnings[0].title, "Set Value time offset");
    EXPECT_EQ(menus.warnings[0].text, "A Channel time offset must be a number of seconds.");
    EXPECT_DOUBLE_EQ(w.channel_time_offsets_s.at("RPM"), -1.25);
  }
}

TEST_F(ChannelMenuTest, CommandsReachTheirDialogsAndTheDelete) {
  GuiApp& w = *window;
  std::vector<QString> titles;
  // Every dialog is rejected after its title is noted, so the three edit commands change nothing
  // and the delete below starts from all three definitions.
  menus.on_exec = [&](QDialog& dialog) {
    titles.push_back(dialog.windowTitle());
    dialog.reject();
  };
  menu_for("fuel_corrections", "Edit fuel correction");
  menu_for("AFR_delta", "Edit wideband AFR");
  menu_for("Broken", "Edit calculated Channel");
  EXPECT_EQ(titles,
            (std::vector<QString>{"Edit fuel correction", "Wideband AFR", "Edit Calculated Channel"}));

  menu_for("Half", "Delete calculated Channel");
  // The count stays at the three edit dialogs: the delete runs without opening another. Of three
  // definitions two remain, and the channel and its row go with the deleted one.
  EXPECT_EQ(menus.dialogs_run, 3);
  EXPECT_EQ(w.settings["calculated_channels"].size(), 2u);
  EXPECT_FALSE(w.log_data->channels.contains("Half"));
  EXPECT_EQ(row_named(w.channel_list, "Half"), nullptr);
}

}  // namespace
}  // namespace tracemill::testing
