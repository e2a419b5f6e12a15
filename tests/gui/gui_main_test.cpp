/*
 * Drives a whole main window and compares what its widgets, menus and dialogs hold, and also
 * checks how the help folder is looked up. Window tests get their window from make_window(), so
 * anything it reads at start, such as the settings file, must be in place before that call.
 * Dialogs, warnings, file prompts and desktop links leave their traces in fake, which the tests
 * read afterwards. A handler in fake.on_exec must be set before the menu entry is triggered,
 * because it runs while that trigger is still on the stack.
 */
#include "app/gui/gui_main.h"
#include "app/actions.h"
#include "app/gui/canvas3d.h"
#include "app/gui/help.h"
#include "app/paths.h"
#include "app/settings.h"
#include "app/version.h"
#include "tests/gui/window_fixture.h"

#include <qcustomplot.h>
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QShortcut>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>

#include <stdexcept>

namespace tracemill::testing {
namespace {

// Keeps the index order, so a comparison fails on reordered items as well as on missing ones.
QStringList item_texts(const QComboBox* combo) {
  QStringList items;
  for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
  return items;
}

// Separators become "---", which lets one list comparison check the grouping along with the texts.
QStringList entry_texts(const QMenu* menu) {
  QStringList entries;
  for (const QAction* action : menu->actions()) entries << (action->isSeparator() ? "---" : action->text());
  return entries;
}

// Matches the whole title. The result is null when no menu fits, and callers use it unchecked, so
// the title they pass must exist.
QMenu* menu_named(GuiApp& window, const QString& title) {
  for (QAction* action : window.menuBar()->actions())
    if (action->text() == title) return action->menu();
  return nullptr;
}

// The text must match in full, including the single "…" character some entries end with. Null when
// nothing matches.
QAction* entry_named(QMenu* menu, const QString& text) {
  for (QAction* action : menu->actions())
    if (action->text() == text) return action;
  return nullptr;
}

// Redo succeeds so that push() can take the command; the failure then comes only from the undo
// step.
class ThrowingUndo : public Command {
 public:
  void redo() override {}
  void undo() override { throw InvalidValueError("map cell out of reach"); }
};

// Keeps a net count: 1 after push(), which runs redo(), 0 after an undo and 1 again after a redo.
// Any other value means a step ran twice or not at all.
class CountingCommand : public Command {
 public:
  void redo() override { ++applied; }
  void undo() override { --applied; }
  int applied = 0;
};

TEST_F(WindowTest, FirstStartBuildsAnEmptyHiddenWindow) {
  GuiApp& w = make_window();
  EXPECT_EQ(w.windowTitle(), "tracemill");
  EXPECT_EQ(w.size(), QSize(1300, 850));
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.parentWidget(), nullptr);
  ASSERT_NE(w.actions, nullptr);
  // The actions object must refer back to this very window, hence the comparison of addresses.
  EXPECT_EQ(&w.actions->app, &w);
  EXPECT_TRUE(static_cast<bool>(w.undo_stack.callback)) << "the facade listens to the undo history";
  EXPECT_FALSE(w.log_data || w.map_file_data || w.current_map || w.afr_target_map || w.afr_target_path);
  EXPECT_EQ(w.selected_map_cells_source, "map");
  EXPECT_EQ(w.cursor_index, 0);
  EXPECT_TRUE(w.selected_channels.empty());
  EXPECT_TRUE(w.undo_stack.stack.empty());
  EXPECT_EQ(w.settings, DEFAULT_SETTINGS);
  EXPECT_FALSE(fs::exists(settings_file)) << "building the window saves nothing";
  ASSERT_NE(w.shortcuts, nullptr);
  // Six is also the number of key combinations the About text lists, so a new shortcut touches
  // both tests.
  EXPECT_EQ(w.shortcuts->shortcuts.size(), 6u);
  // Nothing about a refresh of an empty state may fail.
  EXPECT_NO_THROW(w.undo_stack.flush_stack());
  EXPECT_TRUE(fake.warnings.empty());
}

TEST_F(WindowTest, WindowReadsTheSavedSettings) {
  // The compiler joins the two raw strings into one JSON object; the first piece ends in the comma
  // that separates the keys.
  write_text(settings_file, R"({"last_folder": "/logs", "wideband": {"source_channel": "AFR1"}, )"
                            R"("last_map_file": "/nowhere/deleted.msq"})");
  GuiApp& w = make_window();
  EXPECT_FALSE(w.map_file_data) << "a map file that is gone is skipped";
  EXPECT_TRUE(fake.warnings.empty());
  EXPECT_EQ(w.settings["last_folder"], "/logs");
  // Compares the whole object, so a default key merged into "wideband" would fail here too.
  EXPECT_EQ(w.settings["wideband"], (Json{{"source_channel", "AFR1"}}));
}

TEST_F(WindowTest, MenusHoldExactlyTheirEntries) {
  GuiApp& w = make_window();
  QStringList menus;
  for (const QAction* action : w.menuBar()->actions()) menus << action->text();
  EXPECT_EQ(menus, (QStringList{"File", "Edit", "Help"}));
  EXPECT_EQ(entry_texts(menu_named(w, "File")),
            (QStringList{"Open Log File…", "Open Map…", "Open .bin…", "Save Map As…", "---",
                         "Open AFR Target Map…", "Save AFR Target Map", "Save AFR Target Map As…"}));
  EXPECT_EQ(entry_texts(menu_named(w, "Edit")), (QStringList{"Undo", "Redo", "---", "Wideband AFR…"}));
  EXPECT_EQ(entry_texts(menu_named(w, "Help")),
            (QStringList{"Calculated values", "Fuel corrections", "Channels", "About"}));
  for (const char* title : {"File", "Edit", "Help"}) {
    for (const QAction* action : menu_named(w, title)->actions()) {
      // Qt treats a key sequence held by two active shortcuts as ambiguous and runs neither
      // normally, so the keys stay with w.shortcuts and the entries carry none.
      EXPECT_TRUE(action->shortcut().isEmpty()) << action->text().toStdString();
      EXPECT_FALSE(action->isCheckable());
      EXPECT_TRUE(action->isEnabled());
    }
  }
}

TEST_F(WindowTest, UndoAndRedoEntriesDriveTheHistory) {
  GuiApp& w = make_window();
  QMenu* edit = menu_named(w, "Edit");
  // Both entries are first triggered on an empty history, where they must do nothing and raise no
  // warning.
  entry_named(edit, "Undo")->trigger();
  entry_named(edit, "Redo")->trigger();
  EXPECT_TRUE(fake.warnings.empty());

  auto command = std::make_shared<CountingCommand>();
  ASSERT_TRUE(w.undo_stack.push(command));
  entry_named(edit, "Undo")->trigger();
  // push() had already applied the command once, so a single undo brings the count from 1 to 0.
  EXPECT_EQ(command->applied, 0);
  // The index moves back to 0 although the command stays in the history, which is what makes the
  // redo below possible.
  EXPECT_EQ(w.undo_stack.index, 0u);
  entry_named(edit, "Redo")->trigger();
  EXPECT_EQ(command->applied, 1);
  EXPECT_TRUE(fake.warnings.empty());
}

// Qt does not support exceptions that leave a slot, so the entry has to catch the error and turn
// its message into a warning titled after the action.
TEST_F(WindowTest, FailingUndoIsShownNotThrown) {
  GuiApp& w = make_window();
  ASSERT_TRUE(w.undo_stack.push(std::make_shared<ThrowingUndo>()));
  entry_named(menu_named(w, "Edit"), "Undo")->trigger();
  // An ASSERT, because the next lines index the first element.
  ASSERT_EQ(fake.warnings.size(), 1u);
  EXPECT_EQ(fake.warnings[0].title, "Undo");
  EXPECT_EQ(fake.warnings[0].text, "map cell out of reach");
}

TEST_F(WindowTest, UndoAndRedoWithAnEmptyHistoryAskNothing) {
  GuiApp& w = make_window();
  // Picks the two entries by text, which leaves the separator and the wideband entry of the same
  // menu untouched.
  for (QAction* action : menu_named(w, "Edit")->actions())
    if (action->text() == "Undo" || action->text() == "Redo") action->trigger();
  EXPECT_TRUE(fake.asked.empty());
  EXPECT_TRUE(fake.warnings.empty());
  EXPECT_EQ(fake.dialogs_run, 0);
}

TEST_F(WindowTest, FileEntriesWithNothingLoadedOnlyAskForFiles) {
  GuiApp& w = make_window();
  // Runs through all eight actions in menu order, separator included, so the recorded titles must
  // appear in that order too.
  for (QAction* action : menu_named(w, "File")->actions()) action->trigger();
  // The open entries ask and are cancelled; the save entries have nothing to save.
  EXPECT_EQ(fake.asked,
            (std::vector<QString>{"Open Log File", "Open Map", "Open .bin", "Open AFR Target Map"}));
  EXPECT_TRUE(fake.warnings.empty());
  EXPECT_EQ(fake.dialogs_run, 0);
}

TEST_F(WindowTest, WidgetsStartWithTheirFixedItemsAndValues) {
  GuiApp& w = make_window();
  EXPECT_EQ(w.channel_filter->text(), "");
  EXPECT_EQ(w.channel_filter->placeholderText(), "Filter channels…");
  EXPECT_EQ(w.channel_list->count(), 0);
  EXPECT_EQ(w.add_calculated_channel_button->text(), "Add calculated");
  EXPECT_EQ(w.select_none_button->text(), "Select none");
  EXPECT_EQ(w.spike_filter_checkbox->text(), "Remove spikes");
  EXPECT_TRUE(w.spike_filter_checkbox->isChecked());
  EXPECT_EQ(w.sample_filter_button->text(), "Filters…");
  EXPECT_EQ(w.sample_filter_status_label->text(), "Plot filters: off");

  // These combos take their items from loaded data, so before any file is open they have none.
  for (QComboBox* combo : {w.scatter3d_x_channel_combo, w.scatter3d_y_channel_combo,
                           w.scatter3d_z_channel_combo, w.scatter3d_color_channel_combo,
                           w.scatter_histogram_x_channel_combo, w.scatter_histogram_y_channel_combo,
                           w.scatter_histogram_value_channel_combo, w.map_combo, w.calculation_channel_combo})
    EXPECT_EQ(combo->count(), 0);
  EXPECT_EQ(item_texts(w.scatter_histogram_method_combo), (QStringList{"Count", "Mean", "Median"}));
  EXPECT_EQ(w.scatter_histogram_method_combo->currentText(), "Count");
  EXPECT_EQ(item_texts(w.calculation_method_combo), (QStringList{"Mean", "Median"}));
  EXPECT_EQ(w.calculation_method_combo->currentText(), "Mean");

  for (QSpinBox* bins : {w.scatter_histogram_x_bins_spinbox, w.scatter_histogram_y_bins_spinbox}) {
    EXPECT_EQ(bins->minimum(), 2);
    EXPECT_EQ(bins->maximum(), 200);
    EXPECT_EQ(bins->value(), 40);
  }
  // The Celsius and Fahrenheit limits and start values describe the same temperatures: 180 °C is
  // 180 × 1.8 + 32 = 356 °F, 250 °C is 482 °F, and -40 is equal on both scales. Change them in
  // pairs.
  EXPECT_EQ(w.min_temp_c_spinbox->minimum(), -40.0);
  EXPECT_EQ(w.min_temp_c_spinbox->maximum(), 250.0);
  EXPECT_EQ(w.min_temp_c_spinbox->suffix(), " °C");
  EXPECT_EQ(w.min_temp_c_spinbox->value(), 180.0);
  EXPECT_EQ(w.min_temp_f_spinbox->minimum(), -40.0);
  EXPECT_EQ(w.min_temp_f_spinbox->maximum(), 482.0);
  EXPECT_EQ(w.min_temp_f_spinbox->suffix(), " °F");
  EXPECT_EQ(w.min_temp_f_spinbox->value(), 356.0);
  EXPECT_EQ(w.min_hits_spinbox->minimum(), 0);
  EXPECT_EQ(w.min_hits_spinbox->maximum(), 1000000);
  EXPECT_EQ(w.min_hits_spinbox->value(), 0);
  // A spin box clamps what it is given, so 2000000 ends up as the maximum of 1000000.
  w.min_hits_spinbox->setValue(2000000);
  EXPECT_EQ(w.min_hits_spinbox->value(), 1000000);

  EXPECT_EQ(w.hits_label->text(), "0");
  EXPECT_EQ(w.map_file_label->text(), "—");
  EXPECT_EQ(w.map_status->text(), "Current Map Cell: —");
  EXPECT_EQ(w.min_temp_c_label->text(), "min temp C");
  EXPECT_EQ(w.min_temp_f_label->text(), "min temp F");
  for (QTableWidget* table : {w.map_table, w.calculation_table}) {
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(table->columnCount(), 0);
  }
  // With this policy Qt emits customContextMenuRequested instead of opening a menu of its own,
  // which lets the window supply the menu.
  for (QWidget* widget : {static_cast<QWidget*>(w.channel_list), static_cast<QWidget*>(w.map_table),
                          static_cast<QWidget*>(w.calculation_table)})
    EXPECT_EQ(widget->contextMenuPolicy(), Qt::CustomContextMenu);

  ASSERT_EQ(w.plot_tabs->count(), 3);
  EXPECT_EQ(w.plot_tabs->tabText(0), "Curve");
  EXPECT_EQ(w.plot_tabs->tabText(1), "Scatter Histogram");
  EXPECT_EQ(w.plot_tabs->tabText(2), "3D Scatter");
  EXPECT_EQ(w.plot_tabs->currentIndex(), 0);
  // isAncestorOf accepts any nesting depth, so layouts inside a tab may change as long as the
  // widget stays in that tab.
  EXPECT_TRUE(w.plot_tabs->widget(0)->isAncestorOf(w.canvas));
  EXPECT_TRUE(w.plot_tabs->widget(1)->isAncestorOf(w.scatter_histogram_canvas));
  EXPECT_TRUE(w.plot_tabs->widget(1)->isAncestorOf(w.scatter_histogram_x_bins_spinbox));
  EXPECT_TRUE(w.plot_tabs->widget(2)->isAncestorOf(w.scatter3d_canvas));
  EXPECT_TRUE(w.plot_tabs->widget(2)->isAncestorOf(w.scatter3d_color_channel_combo));

  EXPECT_EQ(w.time_label->text(), "Time: —");
  // The label exists and is kept up to date as text, but sits in no layout: it has no parent
  // widget.
  EXPECT_EQ(w.time_label->parentWidget(), nullptr);
  EXPECT_TRUE(w.cursor_value_labels.empty());
}

TEST_F(WindowTest, FiguresHoldOneEmptyAxesEach) {
  GuiApp& w = make_window();
  // The figure and its canvas are one object under two names, since a QCustomPlot is itself the
  // widget.
  EXPECT_EQ(w.figure, w.canvas);
  EXPECT_EQ(w.axes, w.canvas->axisRect());
  EXPECT_EQ(w.canvas->axisRectCount(), 1);
  EXPECT_EQ(w.canvas->plottableCount(), 0);
  EXPECT_EQ(w.scatter_histogram_axes, w.scatter_histogram_canvas->axisRect());
  EXPECT_NE(w.canvas, w.scatter_histogram_canvas);
  EXPECT_EQ(static_cast<QWidget*>(w.canvas)->sizeHint(), QSize(800, 500));
  EXPECT_EQ(w.map_plot_canvas->sizeHint(), QSize(500, 400));
  EXPECT_EQ(w.scatter3d_canvas->sizeHint(), QSize(800, 500));

  // Both 3-D views share the same mouse setup: right button rotates, middle button pans.
  for (Axes3D* axes : {w.scatter3d_axes.get(), w.map_plot_axes.get()}) {
    EXPECT_EQ(axes->rotate_buttons(), Qt::MouseButtons(Qt::RightButton));
    EXPECT_EQ(axes->pan_buttons(), Qt::MouseButtons(Qt::MiddleButton));
    EXPECT_EQ(axes->roll(), 0.0);
    EXPECT_TRUE(axes->point_sets().empty() && axes->surfaces().empty());
  }
  // The canvas must draw the same axes object the window holds. Two separate objects would let the
  // window fill one while the other is shown.
  EXPECT_EQ(&w.scatter3d_canvas->axes(), w.scatter3d_axes.get());
  EXPECT_EQ(&w.map_plot_canvas->axes(), w.map_plot_axes.get());
  EXPECT_EQ(Axes3D::rotation_style(), RotationStyle::AzimuthElevation);

  // Only the 3-D scatter is restyled.
  const Axes3D plain;
  // Goes through all three axes. The map plot is compared with a default-constructed Axes3D, so a
  // styling step applied to both views by mistake shows up here.
  for (int i = 0; i < 3; ++i) {
    const AxisStyle& styled = w.scatter3d_axes->axis(i);
    // Needs a tolerance because QColor stores each component as a 16-bit integer: 0.08 becomes
    // 5243 of 65535, which reads back as about 0.080003.
    EXPECT_NEAR(styled.pane_color.alphaF(), 0.08, 1e-3);
    EXPECT_EQ(styled.pane_edge_color, QColor("#888888"));
    EXPECT_EQ(styled.grid_color, QColor::fromRgbF(0.55f, 0.55f, 0.55f, 0.22f));
    EXPECT_EQ(styled.line_color, QColor::fromRgbF(0.35f, 0.35f, 0.35f, 0.45f));
    const AxisStyle& untouched = w.map_plot_axes->axis(i);
    EXPECT_EQ(untouched.pane_color, plain.axis(i).pane_color);
    EXPECT_EQ(untouched.grid_color, plain.axis(i).grid_color);
    EXPECT_EQ(untouched.line_color, plain.axis(i).line_color);
  }
}

TEST_F(WindowTest, PanesSitInTheirSplitters) {
  GuiApp& w = make_window();
  EXPECT_EQ(w.centralWidget()->layout()->itemAt(0)->widget(), w.main_splitter);
  EXPECT_EQ(w.main_splitter->orientation(), Qt::Vertical);
  ASSERT_EQ(w.main_splitter->count(), 2);
  EXPECT_EQ(w.main_splitter->widget(0), w.top_splitter);
  // The lower pane is a container, not the table splitter itself, because the status line has to
  // fit in there as well.
  EXPECT_TRUE(w.main_splitter->widget(1)->isAncestorOf(w.table_splitter));
  EXPECT_TRUE(w.main_splitter->widget(1)->isAncestorOf(w.map_status));
  EXPECT_EQ(w.top_splitter->orientation(), Qt::Horizontal);
  EXPECT_TRUE(w.top_splitter->widget(0)->isAncestorOf(w.channel_list));
  EXPECT_TRUE(w.top_splitter->widget(0)->isAncestorOf(w.sample_filter_status_label));
  EXPECT_TRUE(w.top_splitter->widget(1)->isAncestorOf(w.plot_tabs));
  EXPECT_TRUE(w.table_splitter->widget(0)->isAncestorOf(w.map_combo));
  EXPECT_TRUE(w.table_splitter->widget(0)->isAncestorOf(w.map_table_content_splitter));
  EXPECT_TRUE(w.table_splitter->widget(1)->isAncestorOf(w.calculation_table));
  EXPECT_TRUE(w.table_splitter->widget(1)->isAncestorOf(w.min_hits_spinbox));
  EXPECT_EQ(w.map_table_content_splitter->widget(0), w.map_table);
  EXPECT_EQ(w.map_table_content_splitter->widget(1), w.map_plot_canvas);

  // Stretch factors live in the panes' size policies.
  EXPECT_EQ(w.main_splitter->widget(0)->sizePolicy().verticalStretch(), 3);
  EXPECT_EQ(w.main_splitter->widget(1)->sizePolicy().verticalStretch(), 2);
  // Stretch 0 against 1 keeps the sidebar at its width when the window grows and gives the extra
  // room to the plots.
  EXPECT_EQ(w.top_splitter->widget(0)->sizePolicy().horizontalStretch(), 0);
  EXPECT_EQ(w.top_splitter->widget(1)->sizePolicy().horizontalStretch(), 1);
  for (QSplitter* s : {w.table_splitter, w.map_table_content_splitter}) {
    EXPECT_EQ(s->widget(0)->sizePolicy().horizontalStretch(), 1);
    EXPECT_EQ(s->widget(1)->sizePolicy().horizontalStretch(), 1);
  }
}

TEST_F(WindowTest, SidebarAndFieldsFollowTheirLayoutOrder) {
  GuiApp& w = make_window();
  QLayout* sidebar = w.top_splitter->widget(0)->layout();
  ASSERT_EQ(sidebar->count(), 5);
  EXPECT_EQ(sidebar->itemAt(1)->widget(), w.channel_filter);
  EXPECT_EQ(sidebar->itemAt(2)->widget(), w.channel_list);
  EXPECT_EQ(sidebar->itemAt(4)->widget(), w.sample_filter_status_label);
  // The first sidebar item is a widget with a layout of its own, so the header row is reached one
  // level further down.
  QLayout* header = sidebar->itemAt(0)->widget()->layout();
  ASSERT_EQ(header->count(), 4);
  EXPECT_EQ(qobject_cast<QLabel*>(header->itemAt(0)->widget())->text(), "Channels");
  // spacerItem() is non-null only for a spacer; this one separates the title from the controls to
  // its right.
  EXPECT_NE(header->itemAt(1)->spacerItem(), nullptr);
  EXPECT_EQ(header->itemAt(2)->widget(), w.sample_filter_button);
  EXPECT_EQ(header->itemAt(3)->widget(), w.spike_filter_checkbox);
  EXPECT_EQ(header->contentsMargins(), QMargins(0, 0, 0, 0));

  // The form has no member of its own, so it is found through the parent of one of its fields. A
  // null cast means the fields are no longer in a QFormLayout.
  auto* form = qobject_cast<QFormLayout*>(w.min_hits_spinbox->parentWidget()->layout());
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->rowCount(), 4);
  EXPECT_EQ(form->contentsMargins(), QMargins(8, 0, 0, 0));
  EXPECT_EQ(form->itemAt(0, QFormLayout::LabelRole)->widget(), w.min_temp_c_label);
  EXPECT_EQ(form->itemAt(1, QFormLayout::FieldRole)->widget(), w.min_temp_f_spinbox);
  EXPECT_EQ(qobject_cast<QLabel*>(form->itemAt(2, QFormLayout::LabelRole)->widget())->text(), "min hits");
  EXPECT_EQ(qobject_cast<QLabel*>(form->itemAt(3, QFormLayout::LabelRole)->widget())->text(), "hits");
  EXPECT_EQ(form->itemAt(3, QFormLayout::FieldRole)->widget(), w.hits_label);
}

// ---- help pages ----

QString browser_text(QDialog& dialog) {
  // Falls back to a marker text, so a dialog without a browser fails a text comparison legibly
  // instead of dereferencing null.
  auto* browser = dialog.findChild<QTextBrowser*>();
  return browser ? browser->toPlainText() : QString("<no browser>");
}

// Creates the folders in reverse order of priority. After each step the newly made folder must win
// over those already there, which proves the order without ever deleting one.
TEST(DocumentationDirTest, FirstExistingCandidateWins) {
  const fs::path root = gui_test_home() / "docu-lookup";
  const fs::path exe = root / "bin", cwd = root / "cwd";
  const fs::path source = root / "checkout" / "src" / "app" / "gui" / "gui_main.cpp";
  const auto candidates = documentation_dir_candidates(exe, source, cwd);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], exe / "docu");
  // The checkout root lies four levels above the source path, past gui_main.cpp, gui, app and src.
  EXPECT_EQ(candidates[1], root / "checkout" / "docu");
  EXPECT_EQ(candidates[2], cwd / "docu");

  EXPECT_EQ(first_existing_dir(candidates), exe / "docu")
      << "none exists: the executable's folder all the same";
  fs::create_directories(cwd / "docu");
  EXPECT_EQ(first_existing_dir(candidates), cwd / "docu");
  fs::create_directories(root / "checkout" / "docu");
  EXPECT_EQ(first_existing_dir(candidates), root / "checkout" / "docu");
  fs::create_directories(exe / "docu");
  EXPECT_EQ(first_existing_dir(candidates), exe / "docu");
  // Clears the tree so that the next run again starts with no candidate present, as the first
  // lookup requires.
  fs::remove_all(root);
}

TEST_F(WindowTest, HelpFolderIsTheOneBesideTheExecutable) {
  EXPECT_EQ(documentation_dir(), executable_dir() / "docu");
  EXPECT_TRUE(fs::is_directory(documentation_dir()));
}

// Opens the three page entries one after another and checks each dialog from inside its handler,
// because the dialog is only known to exist while that handler runs.
TEST_F(WindowTest, HelpEntriesOpenTheirPages) {
  GuiApp& w = make_window();
  struct Page {
    const char* entry;
    const char* file;
    QSize size;
  };
  const Page pages[] = {{"Calculated values", "EXPRESSIONS.md", {760, 620}},
                        {"Fuel corrections", "FUEL_CORRECTIONS.md", {820, 700}},
                        {"Channels", "channels.md", {820, 700}}};
  for (const Page& page : pages) {
    QString title, text;
    QSize size;
    bool has_ok = false;
    // Set anew for every page, since the lambda captures variables that live for one round of the
    // loop only.
    fake.on_exec = [&](QDialog& dialog) {
      title = dialog.windowTitle();
      size = dialog.size();
      text = browser_text(dialog);
      auto* buttons = dialog.findChild<QDialogButtonBox*>();
      // Compares the full set of buttons, so an additional one next to OK fails too.
      has_ok = buttons && buttons->standardButtons() == QDialogButtonBox::Ok;
      EXPECT_EQ(dialog.parentWidget(), &w);
    };
    entry_named(menu_named(w, "Help"), page.entry)->trigger();
    EXPECT_EQ(title, page.entry);
    EXPECT_EQ(size, page.size) << page.entry;
    EXPECT_TRUE(has_ok);
    const fs::path path = documentation_dir() / page.file;
    // The expected text depends on whether the page is present in the help folder: real content if
    // it is, otherwise the exact error with the full path.
    if (fs::exists(path)) {
      EXPECT_FALSE(text.startsWith("Could not load help file:")) << page.file;
      EXPECT_FALSE(text.trimmed().isEmpty());
    } else {
      EXPECT_EQ(text, "Could not load help file:\n" + QString::fromStdString(path.string()));
    }
  }
  EXPECT_EQ(fake.dialogs_run, 3);
}

TEST_F(WindowTest, MissingPageSaysWhereItLooked) {
  GuiApp& w = make_window();
  QString text;
  fake.on_exec = [&](QDialog& dialog) { text = browser_text(dialog); };
  // Called directly, as a file name that does not exist cannot be reached through a menu entry.
  w._show_markdown_help("Missing", "no_such_page.md");
  EXPECT_EQ(text, "Could not load help file:\n" +
                      QString::fromStdString((documentation_dir() / "no_such_page.md").string()));
}

// Sets up a small tree of pages and loads the first one into a browser. Every link in the tests is
// then resolved from that starting point.
class HelpLinkTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    help = dir / "help";
    // The upper-case ending in other.MD makes the tests cover a page suffix that is not written in
    // lower case.
    write_text(help / "start.md", "# Start\n\n[other](other.MD)\n");
    write_text(help / "other.MD", "# Other page\n");
    write_text(help / "top.md", "# Top level\n");
    write_text(help / "sub" / "inner.md", "# Inner\n");
    write_text(help / "pic.png", "not really a picture");
    make_window();
    // The window is the parent and deletes the browser with itself, so the raw pointer needs no
    // clean-up and must not outlive the window.
    browser = new QTextBrowser(window.get());
    window->_load_markdown_help(browser, help / "start.md");
  }
  // Emits the signal itself, which spares the test from finding the link's position and clicking
  // there. The URL is passed on unresolved, so relative links are left to the connected handler.
  void click(const QString& link) { emit browser->anchorClicked(QUrl(link)); }

  fs::path help;
  QTextBrowser* browser = nullptr;
};

TEST_F(HelpLinkTest, PagesShowInTheSameBrowser) {
  // With openLinks off, QTextBrowser does not navigate by itself and only emits anchorClicked.
  // Otherwise it would load the target in addition to the handler.
  EXPECT_FALSE(browser->openLinks());
  EXPECT_TRUE(browser->toPlainText().startsWith("Start"));
  // The trailing slash matters: without it, URL resolution would treat "help" as a file name and
  // replace it, so other.MD would be sought one folder too high.
  EXPECT_EQ(browser->document()->baseUrl(), QUrl::fromLocalFile(QString::fromStdString(help.string()) + "/"));
  click("other.MD");
  EXPECT_TRUE(browser->toPlainText().startsWith("Other page"));
  // Moves to a page in a subfolder to prepare the next click: resolved against sub, top.md would
  // be sub/top.md, which does not exist, and the error text would show.
  click("sub/inner.md");
  EXPECT_TRUE(browser->toPlainText().startsWith("Inner"));
  // Still resolved against the first page's folder.
  click("top.md");
  EXPECT_TRUE(browser->toPlainText().startsWith("Top level"));
  click("gone.md");
  EXPECT_EQ(browser->toPlainText(),
            "Could not load help file:\n" + QString::fromStdString((help / "gone.md").string()));
  EXPECT_TRUE(fake.opened.empty());
}

// Each click must yield one entry in fake.opened, in click order, while the browser keeps its
// page.
TEST_F(HelpLinkTest, OtherLinksGoToTheDesktop) {
  click("pic.png");
  click("https://example.org/a b?x=1");
  click("mailto:someone@example.org");
  // With a fragment attached, the link counts as a desktop link even though it names a Markdown
  // page; the fragment stays in the path handed over.
  click("top.md#part");
  // The detour through sub is collapsed before the file is opened, so this gives the same URL as
  // the plain pic.png.
  click("sub/../pic.png");
  ASSERT_EQ(fake.opened.size(), 5u);
  EXPECT_EQ(fake.opened[0], QUrl::fromLocalFile(QString::fromStdString((help / "pic.png").string())));
  EXPECT_EQ(fake.opened[1], QUrl("https://example.org/a b?x=1"));
  EXPECT_EQ(fake.opened[2], QUrl("mailto:someone@example.org"));
  EXPECT_TRUE(fake.opened[3].isLocalFile());
  EXPECT_TRUE(fake.opened[3].toLocalFile().endsWith("/help/top.md#part"))
      << fake.opened[3].toString().toStdString();
  EXPECT_EQ(fake.opened[4], fake.opened[0]);
  EXPECT_TRUE(browser->toPlainText().startsWith("Start")) << "the page on show stays";
}

TEST_F(WindowTest, AboutNamesTheProductAndTheShortcuts) {
  GuiApp& w = make_window();
  QString title, text;
  // Points into the dialog and is used only within the handler; the text is copied out for the
  // comparison at the end.
  QLabel* seen = nullptr;
  fake.on_exec = [&](QDialog& dialog) {
    title = dialog.windowTitle();
    seen = dialog.findChild<QLabel*>();
    // An ASSERT inside the lambda leaves only the lambda. The test goes on, and the empty text
    // then fails the final comparison.
    ASSERT_NE(seen, nullptr);
    text = seen->text();
    EXPECT_EQ(seen->textFormat(), Qt::RichText);
    EXPECT_EQ(seen->textInteractionFlags(), Qt::TextBrowserInteraction);
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    EXPECT_EQ(buttons->standardButtons(), QDialogButtonBox::Ok);
  };
  entry_named(menu_named(w, "Help"), "About")->trigger();
  EXPECT_EQ(title, "About tracemill");
  // The description is passed with its length, so it need not end in a null character. The
  // shortcut list must match in wording and order.
  const QString expected =
      "tracemill 0.1.0 - " + QString::fromUtf8(APP_DESCRIPTION.data(), APP_DESCRIPTION.size()) + "<br>" +
      QString::fromStdString(COPYRIGHT) +
      "<br><a href='LICENSE'>GNU General Public License v3.0 or later</a>.<br><br>Keyboard shortcuts:<br>"
      "Ctrl+O - Open Log File<br>Ctrl+Shift+O - Open Map File<br>Ctrl+Z - Undo<br>Ctrl+Y - Redo<br>"
      "Left - Jump to previous selected Map Cell area<br>Right - Jump to next selected Map Cell area";
  EXPECT_EQ(text, expected);
}

TEST_F(WindowTest, AboutLicenceLinkOpensTheLicenceBesideTheProgram) {
  GuiApp& w = make_window();
  fake.on_exec = [&](QDialog& dialog) {
    auto* label = dialog.findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    // The dialog is put on screen for the key presses because a hidden label cannot take the
    // focus.
    dialog.show();
    label->setFocus();
    // The keyboard way to the link: Tab onto it, Return to follow it.
    QTest::keyClick(label, Qt::Key_Tab);
    QTest::keyClick(label, Qt::Key_Return);
    dialog.hide();
  };
  entry_named(menu_named(w, "Help"), "About")->trigger();
  ASSERT_EQ(fake.opened.size(), 1u);
  // The link's href is just LICENSE; the handler has to turn it into a full path beside the
  // executable, whatever the working directory is.
  EXPECT_EQ(fake.opened[0],
            QUrl::fromLocalFile(QString::fromStdString((executable_dir() / "LICENSE").string())));
  EXPECT_TRUE(QFileInfo::exists(fake.opened[0].toLocalFile())) << "the build puts the licence there";
}

}  // namespace
}  // namespace tracemill::testing

namespace tracemill::testing {
namespace {

// The 2-D figures write their tick labels with a decimal point from the start,
// before any view is rebuilt, whatever the user's locale.
TEST_F(WindowTest, TwoDimensionalFiguresUseTheCLocaleForNumbers) {
  // A default-constructed QLocale copies the current default, so this holds the value to restore.
  const QLocale previous;
  // German writes a decimal comma, so a figure that took over the default locale would label a
  // tick "0,2" instead of "0.2".
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  GuiApp& w = make_window();
  // Restored right after construction and before the first check, so a failing ASSERT cannot leave
  // the German locale behind for later tests.
  QLocale::setDefault(previous);
  for (QCustomPlot* figure : {w.canvas, w.scatter_histogram_canvas}) {
    EXPECT_EQ(figure->locale(), QLocale::c());
    // A range from 0 to 1 forces fractional ticks; whole numbers would contain no decimal sign to
    // check.
    figure->xAxis->setRange(0.0, 1.0);
    // The tick labels are generated during a replot, so they must be read after it.
    figure->replot();
    const QVector<QString> labels = figure->xAxis->tickVectorLabels();
    // Without labels the loop below would pass without having checked anything.
    ASSERT_FALSE(labels.isEmpty());
    for (const QString& label : labels) EXPECT_FALSE(label.contains(QLatin1Char(','))) << label.toStdString();
  }
}

}  // namespace
}  // namespace tracemill::testing
