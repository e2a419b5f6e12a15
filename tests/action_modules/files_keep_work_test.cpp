// Opening files without losing work: unsaved map edits are asked about, files
// that hold nothing usable are refused, busy dialogs stay up until their work
// is done, and progress texts end with their operation.
#include "app/action_modules/files.h"

#include "app/afr_target.h"
#include "app/gui/canvas3d.h"
#include "app/wideband.h"
#include "tests/action_modules/files_test_support.h"
#include "tests/support/generated_files.h"

#include <QComboBox>
#include <QListWidget>
#include <QPointer>
#include <QProgressDialog>
#include <QStatusBar>
#include <QTest>
#include <QThread>
#include <QWindow>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace tracemill::testing {
namespace {

using ::testing::HasSubstr;

// Fixture whose tests compare `map_file_data->path` with `maps_path`: while the two are equal, no
// other map set has been installed, whatever else the command did.
class KeepWorkTest : public FilesTest {
 protected:
  // The generated map file installed as a menu open leaves it (standard AFR target map included).
  GuiApp& window_with_maps() {
    GuiApp& w = make_window();
    maps_path = dir / "base.msq";
    write_generated_map(maps_path);
    // `true` also brings in the AFR target map and writes settings, which is why the tests below
    // count five entries in the map list.
    w.actions->load_map_file(maps_path, true);
    return w;
  }
  // One undoable edit of a cell of `map`, as the map table's Modify makes it.
  void edit(GuiApp& w, const std::string& map, const std::string& expression = "+1") {
    // `apply_map_value_expression` takes cells but no map name, so the map has to be selected
    // first, or the edit would land in whichever map was selected before.
    w.actions->select_map(map);
    w.actions->apply_map_value_expression({{0, 0}}, expression);
  }
  double cell(GuiApp& w, const std::string& map) { return w.map_file_data->maps.find(map)->values[0][0]; }
  // Each call writes the same path, so a later dump replaces an earlier one. Tests choose `bytes`
  // for its effect on the ECM type dialog: 576 fits one type, 100 fits none.
  fs::path dump(std::size_t bytes) {
    const fs::path path = dir / "dumps" / "ride.bin";
    write_text(path, std::string(bytes, '\x10'));
    return path;
  }

  fs::path maps_path;
};

// ---------------------------------------------------------------------------
// Unsaved map edits.

TEST_F(KeepWorkTest, ClosingTheShownWindowAsksWhileEditsAreUnsaved) {
  GuiApp& w = window_with_maps();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const double loaded = cell(w, "veBins1");
  edit(w, "veBins1");

  // Cancel keeps the window, the edit and its undo.
  files.discard_answers = {false};
  // Closes through the native window rather than `QWidget::close()`, as a window manager would.
  // The false result shows that the refusal travels back to the caller.
  EXPECT_FALSE(w.windowHandle()->close());
  QCoreApplication::processEvents();
  ASSERT_EQ(files.questions.size(), 1u);
  EXPECT_EQ(files.questions[0].title, "Quit");
  EXPECT_EQ(files.questions[0].text, "veBins1 has edits that were not saved. Discard them and quit?");
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(cell(w, "veBins1"), loaded + 1);
  EXPECT_EQ(w.undo_stack.index, 1u);

  // An undo back to the loaded values leaves nothing unsaved.
  w.actions->undo();
  // The undone command is still on the stack, since `redo` uses it below. A check that merely
  // looked for a non-empty stack would ask here, so unsaved work has to be judged by the state of
  // the maps.
  EXPECT_TRUE(w.close());
  EXPECT_EQ(files.questions.size(), 1u);
  EXPECT_FALSE(w.isVisible());

  // Saved edits are not asked about; an undo after the save is.
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  w.actions->redo();
  files.save_answers = {qpath(dir / "saved.msq")};
  w.actions->save_map_file_as();
  ASSERT_TRUE(files.warnings.empty());
  EXPECT_TRUE(w.close());
  EXPECT_EQ(files.questions.size(), 1u);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // The cell returns to the value first loaded, but saved.msq now holds that value plus one.
  // Unsaved therefore means different from the last save, not from the file first opened.
  w.actions->undo();
  edit(w, AFR_TARGET_MAP_NAME);
  files.discard_answers = {true};
  EXPECT_TRUE(w.close());
  ASSERT_EQ(files.questions.size(), 2u);
  EXPECT_EQ(files.questions[1].text,
            "veBins1 and AFR Target have edits that were not saved. Discard them and quit?");
  EXPECT_FALSE(w.isVisible());
}

TEST_F(KeepWorkTest, InstallingAnotherMapSetAsksFirstAndCancelKeepsEverything) {
  GuiApp& w = window_with_maps();
  const fs::path other = dir / "other.msq";
  write_generated_map(other);
  // 576 bytes fit a single ECM type, which the type dialog preselects, so confirming it unchanged
  // is enough to get as far as the question about edits.
  const fs::path bin = dump(576);
  struct Case {
    const char* entry;
    fs::path file;
    const char* title;
  };
  for (const Case& c : {Case{"Open Map…", other, "Open Map"}, Case{"Open .bin…", bin, "Open .bin"}}) {
    SCOPED_TRACE(c.entry);
    // The pass before ended with another set installed. Loading base.msq again restarts from the
    // same values and an empty undo stack, which the count of two commands below depends on.
    w.actions->load_map_file(maps_path, true);
    files.questions.clear();
    edit(w, "veBins2", "+3");
    edit(w, AFR_TARGET_MAP_NAME);
    const double target = cell(w, AFR_TARGET_MAP_NAME);
    const std::set<MapCell> marked = w.modified_map_cells.at("veBins2");

    files.discard_answers = {false};
    files.open_answers = {qpath(c.file)};
    trigger(w, c.entry);
    ASSERT_TRUE(wait_for_load(w));
    ASSERT_EQ(files.questions.size(), 1u);
    EXPECT_EQ(files.questions[0].title, c.title);
    EXPECT_EQ(files.questions[0].text,
              "veBins2 and AFR Target have edits that were not saved. Discard them and open the new maps?");
    EXPECT_EQ(w.map_file_data->path, maps_path);
    // The generated file puts 40 in this cell of veBins1 and 42 in veBins2, so after "+3" the cell
    // must still read 45: 40 + 2 + 3.
    EXPECT_EQ(cell(w, "veBins2"), cell(w, "veBins1") + 2 + 3);
    EXPECT_EQ(cell(w, AFR_TARGET_MAP_NAME), target);
    EXPECT_NE(w.afr_target_map, nullptr);
    EXPECT_EQ(w.modified_map_cells.at("veBins2"), marked);
    EXPECT_EQ(w.undo_stack.stack.size(), 2u);
    EXPECT_TRUE(w.statusBar()->currentMessage().isEmpty()) << "nothing installed, nothing loading";

    files.discard_answers = {true};
    files.open_answers = {qpath(c.file)};
    trigger(w, c.entry);
    ASSERT_TRUE(wait_for_load(w));
    EXPECT_EQ(files.questions.size(), 2u);
    EXPECT_EQ(w.map_file_data->path, c.file);
    EXPECT_TRUE(w.undo_stack.stack.empty());
    EXPECT_TRUE(files.warnings.empty());
  }

  // With the AFR target map saved and nothing else edited, nothing asks.
  w.actions->load_map_file(maps_path, true);
  files.questions.clear();
  edit(w, AFR_TARGET_MAP_NAME);
  files.save_answers = {qpath(dir / "target.json")};
  // The target map is saved to a file of its own, without writing the map file. Its edits then
  // count as saved, which leaves the following open nothing to ask about.
  w.actions->save_afr_target_map();
  files.open_answers = {qpath(other)};
  trigger(w, "Open Map…");
  ASSERT_TRUE(wait_for_load(w));
  EXPECT_TRUE(files.questions.empty());
  EXPECT_EQ(w.map_file_data->path, other);
}

// ---------------------------------------------------------------------------
// Files that hold nothing to install.

TEST_F(KeepWorkTest, AnUnknownEcmTypeIsNamedAndNothingIsLost) {
  struct Case {
    const char* typed;      // typed into the family list; empty: leave the preselection
    const char* remembered; // eeprom_ecm_id before the command
    std::size_t bytes;
    const char* named;
  };
  // Two ways to an unknown type. With 576 bytes a valid type is preselected and the typed text
  // overrides it; with 100 bytes nothing matches, so the remembered ZZ999 stands in the edit field
  // and is confirmed as it is.
  for (const Case& c : {Case{"TM1A3", "", 576, "TM1A3"}, Case{"", "ZZ999", 100, "ZZ999"}}) {
    SCOPED_TRACE(c.named);
    GuiApp& w = window_with_maps();
    // Set in memory only. If the command saved its settings before checking the type, the unknown
    // id would turn up in the file read at the end of the pass.
    w.settings["eeprom_ecm_id"] = c.remembered;
    edit(w, "veBins1");
    files.warnings.clear();
    const std::string typed = c.typed;
    files.on_exec = [typed](QDialog& dialog) {
      // `setEditText` leaves the current index on the preselected entry, so the text has to win
      // over the data of that entry.
      if (!typed.empty()) dialog.findChild<QComboBox*>()->setEditText(QString::fromStdString(typed));
    };
    files.open_answers = {qpath(dump(c.bytes))};
    trigger(w, "Open .bin…");
    // Checked without waiting: the type is asked for and rejected inside the command, before a
    // worker is started.
    EXPECT_FALSE(w.actions->_active_file_loader) << "nothing is read";
    ASSERT_EQ(files.warnings.size(), 1u);
    EXPECT_EQ(files.warnings[0].title, "Open .bin");
    EXPECT_THAT(files.warnings[0].text.toStdString(), HasSubstr(c.named));
    EXPECT_TRUE(files.questions.empty());
    EXPECT_EQ(w.map_file_data->path, maps_path);
    EXPECT_EQ(w.map_combo->count(), 5);
    EXPECT_EQ(w.undo_stack.stack.size(), 1u);
    EXPECT_EQ(saved_settings().value("eeprom_ecm_id", ""), "") << "a type that does not exist is not kept";
  }
}

TEST_F(KeepWorkTest, AMapFileWithoutMapsIsRefusedAndTheLoadedSetStays) {
  GuiApp& w = window_with_maps();
  edit(w, "veBins1");
  // All three are well-formed XML, so they fail for what they hold: a map with a negative row
  // count, a list without columns beside a single number, and a page with no constants at all.
  const std::pair<const char*, std::string> files_without_maps[] = {
      {"negative.msq", "<msq><constant name=\"veBins1\" rows=\"-5\" cols=\"4\">1 2 3 4</constant></msq>"},
      {"flat.msq",
       "<msq><constant name=\"tpsBins1\" rows=\"3\">10 20 30</constant>"
       "<constant name=\"z_factor\">4.00</constant></msq>"},
      {"nothing.msq", "<msq><page number=\"0\"/></msq>"},
  };
  for (const auto& [name, text] : files_without_maps) {
    SCOPED_TRACE(name);
    files.warnings.clear();
    write_text(dir / name, text);
    files.open_answers = {qpath(dir / name)};
    trigger(w, "Open Map…");
    ASSERT_TRUE(wait_for_load(w));
    ASSERT_EQ(files.warnings.size(), 1u);
    EXPECT_EQ(files.warnings[0].title, "Open Map");
    EXPECT_THAT(files.warnings[0].text.toStdString(), HasSubstr(std::string(name) + " holds no maps"));
    EXPECT_TRUE(files.questions.empty()) << "nothing to install, nothing to ask";
    EXPECT_EQ(w.map_file_data->path, maps_path);
    EXPECT_EQ(w.map_combo->count(), 5);
    EXPECT_EQ(w.undo_stack.stack.size(), 1u);
    EXPECT_TRUE(w.statusBar()->currentMessage().isEmpty());
  }
}

// ---------------------------------------------------------------------------
// Busy dialogs and one file action at a time.

TEST_F(KeepWorkTest, BusyDialogsStayUpAndNoFileActionStartsMeanwhile) {
  GuiApp& w = window_with_maps();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  std::atomic<bool> open{false};
  bool installed = false;
  w.actions->_run_file_loader(
      dir / "slow.msq", "Open Map", "Parsing Map File…",
      [&](const fs::path&) {
        while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::make_shared<FileLoadPayload>(MapFileData{});
      },
      [&](FileLoadResult) { installed = true; });
  // A guarded pointer, because the dialog may be deleted when the load ends; the later check
  // accepts either a null pointer or a hidden dialog.
  QPointer<QProgressDialog> busy = w.actions->_active_file_loader->progress;
  ASSERT_TRUE(QTest::qWaitForWindowExposed(busy));
  // Three ways to dismiss a dialog: the Escape key, which normally cancels a `QProgressDialog`,
  // closing the widget, and closing its native window. Events are processed afterwards so that a
  // deferred hide would show.
  QTest::keyClick(busy, Qt::Key_Escape);
  busy->close();
  busy->windowHandle()->close();
  QCoreApplication::processEvents();
  EXPECT_TRUE(busy->isVisible());

  for (const char* entry : {"Open Log File…", "Open Map…", "Open .bin…", "Save Map As…", "Open AFR Target Map…",
                            "Save AFR Target Map", "Save AFR Target Map As…"})
    trigger(w, entry);
  EXPECT_TRUE(files.asked.empty()) << "no file dialog while a file loads";
  ASSERT_EQ(files.informations.size(), 7u);
  for (const Warning& box : files.informations) EXPECT_EQ(box.text, "Another file is still loading.");
  EXPECT_EQ(files.informations[0].title, "Loading Log File");

  open = true;
  ASSERT_TRUE(wait_for_load(w));
  EXPECT_TRUE(installed);
  EXPECT_TRUE(busy.isNull() || !busy->isVisible());

  // The twelve-step install processes events; the end of its thread comes
  // among them, and a file action arriving then is refused as well.
  const fs::path log = dir / "ride.msl";
  write_generated_log(log, 200);
  files.informations.clear();
  QPointer<QThread> thread;
  // Set before the handler starts spinning events, so that the same status text arriving again
  // during the spin does not start a second attempt.
  bool tried = false;
  bool install_dialog_stayed = false;
  // Status texts serve as hooks into the install: the slot runs directly inside the step that
  // shows the text, so whatever it does happens while the install is still under way.
  QObject::connect(w.statusBar(), &QStatusBar::messageChanged, &w, [&](const QString& text) {
    if (text == "Remembering folder…") {
      for (QProgressDialog* install : w.findChildren<QProgressDialog*>()) {
        if (!install->isVisible() || install->labelText() != "Preparing Log File…") continue;
        QTest::keyClick(install, Qt::Key_Escape);
        install->close();
        install_dialog_stayed = install->isVisible();
      }
    }
    if (text != "Refreshing Map cursor…" || tried) return;
    tried = true;
    // Waits for the worker thread to end; the next line then delivers the events its end has
    // queued. Being idle must not be concluded from the finished thread, because the last install
    // step is still running here.
    spin_until([&] { return thread.isNull() || thread->isFinished(); });
    QCoreApplication::processEvents();
    // An answer is ready on purpose: if the open were not refused, a second file dialog would be
    // counted in `open_asks`.
    files.open_answers = {qpath(log)};
    trigger(w, "Open Log File…");
  });
  files.open_answers = {qpath(log)};
  trigger(w, "Open Log File…");
  ASSERT_TRUE(w.actions->_active_file_loader);
  thread = w.actions->_active_file_loader->thread;
  ASSERT_TRUE(wait_for_load(w));
  EXPECT_TRUE(tried);
  EXPECT_TRUE(install_dialog_stayed);
  EXPECT_EQ(files.open_asks.size(), 1u) << "the second open was refused";
  ASSERT_EQ(files.informations.size(), 1u);
  EXPECT_EQ(files.informations[0].text, "Another file is still loading.");
  EXPECT_EQ(w.log_data->path, log);
}

// ---------------------------------------------------------------------------
// Channels made from the AFR target map go with it.

TEST_F(KeepWorkTest, AfrTargetChannelsGoWithTheAfrTargetMap) {
  GuiApp& w = window_with_maps();
  // `delta_x2` hangs on AFR_delta, which itself hangs on the AFR target map, so dropping the map
  // has to work through two levels. It is set before the log is opened because a load computes
  // with the settings of its request.
  w.settings["calculated_channels"] =
      Json::array({Json::object({{"name", "delta_x2"}, {"expression", "AFR_delta * 2"}})});
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  const fs::path log = dir / "ride.msl";
  write_generated_log(log, 300);
  files.open_answers = {qpath(log)};
  trigger(w, "Open Log File…");
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(w.log_data->channels.contains(AFR_TARGET_CHANNEL_NAME));
  ASSERT_TRUE(w.log_data->channels.contains(AFR_DELTA_CHANNEL_NAME));
  ASSERT_TRUE(w.log_data->channels.contains("delta_x2"));
  // The 3-D scatter coloured by AFR_delta, chosen by typing its name into the shown selector.
  w.plot_tabs->setCurrentIndex(2);
  w.scatter3d_color_channel_combo->setFocus();
  QTest::keyClicks(w.scatter3d_color_channel_combo, QString::fromUtf8(AFR_DELTA_CHANNEL_NAME));
  QCoreApplication::processEvents();
  ASSERT_TRUE(w.scatter3d_axes->colorbar());
  ASSERT_EQ(w.scatter3d_axes->colorbar()->label, AFR_DELTA_CHANNEL_NAME);

  // Bins no AFR target map file here shares, opened with its key.
  const fs::path other = dir / "other_bins.msq";
  // The load bins start at 20 where the standard AFR target map starts at 10, so the two do not
  // fit and the install ends without an AFR target map.
  write_generated_map(other, {20, 40, 60, 80}, {1000, 3000, 5000, 7000});
  files.open_answers = {qpath(other)};
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QTest::keyClick(&w, Qt::Key_O, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_EQ(w.map_file_data->path, other);
  EXPECT_EQ(w.afr_target_map, nullptr);
  EXPECT_FALSE(w.log_data->channels.contains(AFR_TARGET_CHANNEL_NAME));
  EXPECT_FALSE(w.log_data->channels.contains(AFR_DELTA_CHANNEL_NAME));
  EXPECT_TRUE(w.log_data->channels.contains(AFR_CHANNEL_NAME)) << "the wideband channel stays";
  for (int i = 0; i < w.channel_list->count(); ++i) {
    const QListWidgetItem* item = w.channel_list->item(i);
    if (item->text() == AFR_TARGET_CHANNEL_NAME || item->text() == AFR_DELTA_CHANNEL_NAME ||
        item->text() == "delta_x2") {
      EXPECT_FALSE(item->flags() & Qt::ItemIsEnabled) << item->text().toStdString();
    }
  }
  for (const std::string& name : w.selected_channels) {
    EXPECT_NE(name, AFR_TARGET_CHANNEL_NAME);
    EXPECT_NE(name, AFR_DELTA_CHANNEL_NAME);
  }
  // A channel of the user's made from them goes too, and no view keeps drawing them.
  EXPECT_FALSE(w.log_data->channels.contains("delta_x2"));
  // The failure is recorded under the definition's name, as its expression names a channel that is
  // gone.
  EXPECT_TRUE(w.calculated_channel_errors.contains("delta_x2"));
  EXPECT_NE(w.scatter3d_color_channel_combo->currentText(), QString::fromUtf8(AFR_DELTA_CHANNEL_NAME));
  ASSERT_TRUE(w.scatter3d_axes->colorbar());
  EXPECT_NE(w.scatter3d_axes->colorbar()->label, AFR_DELTA_CHANNEL_NAME);
}

// ---------------------------------------------------------------------------
// Progress texts.

TEST_F(KeepWorkTest, ProgressTextsEndWithTheirOperation) {
  GuiApp& w = window_with_maps();
  files.open_answers = {qpath(maps_path)};
  trigger(w, "Open Map…");
  ASSERT_TRUE(wait_for_load(w));
  EXPECT_EQ(w.statusBar()->currentMessage(), "Map File loaded");

  files.open_answers = {qpath(dump(576))};
  trigger(w, "Open .bin…");
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_TRUE(files.warnings.empty());
  EXPECT_EQ(w.statusBar()->currentMessage(), "EEPROM dump loaded");

  // An empty log fails to parse. Neither the progress text nor the earlier "EEPROM dump loaded"
  // may remain once the warning has been shown.
  write_text(dir / "broken.msl", "");
  files.open_answers = {qpath(dir / "broken.msl")};
  trigger(w, "Open Log File…");
  ASSERT_TRUE(wait_for_load(w));
  ASSERT_EQ(files.warnings.size(), 1u);
  EXPECT_TRUE(w.statusBar()->currentMessage().isEmpty());
}

}  // namespace
}  // namespace tracemill::testing
