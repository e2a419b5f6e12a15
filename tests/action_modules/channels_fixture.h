// What the channel-action tests share: the real window with a log of their
// own, a count of the settings file's writes, and small readers of the widgets.
#pragma once

#include "app/action_modules/channels.h"
#include "app/actions.h"
#include "app/filters.h"
#include "app/gui/gui_main.h"
#include "tests/gui/window_fixture.h"
// GCC 12 at -O2 sees an impossible overlap in the map text's string joins (its bug 105329).
#include "tests/support/generated_files.h"
#include "tests/support/samples.h"
#include "tests/support/window_state.h"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QListWidget>
#include <QMenu>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tracemill::testing {

// Counts the times the settings file is replaced (one per save: the settings
// are written aside, then linked or renamed into place).
class SettingsWrites {
 public:
  explicit SettingsWrites(const fs::path& file) : name_(file.filename().string()) {
    fd_ = inotify_init1(IN_NONBLOCK);
    if (fd_ >= 0) inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO | IN_CREATE);
  }
  ~SettingsWrites() {
    if (fd_ >= 0) close(fd_);
  }
  SettingsWrites(const SettingsWrites&) = delete;
  SettingsWrites& operator=(const SettingsWrites&) = delete;

  bool watching() const { return fd_ >= 0; }
  // Writes since construction or the last reset.
  int count() {
    alignas(inotify_event) char buffer[4096];
    while (true) {
      const ssize_t length = read(fd_, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }
  void reset() {
    count();
    count_ = 0;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

// A log file from columns (Time first) and rows of numbers; "nan" for a blank cell.
inline void write_log(const fs::path& path, const std::vector<std::string>& columns,
                      const std::vector<std::vector<double>>& rows) {
  std::string text = "Test log\n";
  for (std::size_t c = 0; c < columns.size(); ++c) text += (c ? "\t" : "") + columns[c];
  text += '\n';
  char cell[64];
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (std::isnan(row[c])) {
        std::snprintf(cell, sizeof cell, "%s", c ? "\t" : "");
      } else {
        std::snprintf(cell, sizeof cell, "%s%.17g", c ? "\t" : "", row[c]);
      }
      text += cell;
    }
    text += '\n';
  }
  write_text(path, text);
}

inline QStringList list_texts(const QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
  return texts;
}

inline QStringList combo_texts(const QComboBox* combo) {
  QStringList texts;
  for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
  return texts;
}

inline QListWidgetItem* row_named(const QListWidget* list, const QString& text) {
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->text() == text) return list->item(i);
  return nullptr;
}

inline QStringList qstrings(const std::vector<std::string>& names) {
  QStringList texts;
  for (const auto& name : names) texts << QString::fromStdString(name);
  return texts;
}

// Every list shows the log as it is: each channel has one enabled row and
// every enabled row is a channel (in log order when the list was refilled),
// the selectors offer the channels in log order, the selection is the ticked
// rows, and every cached filtered channel was made from the current samples.
inline void expect_consistent(GuiApp& w, bool refilled = true) {
  ASSERT_TRUE(w.log_data.has_value());
  const QStringList names = [&] {
    QStringList texts;
    for (const auto& entry : w.log_data->channels) texts << QString::fromStdString(entry.first);
    return texts;
  }();
  QStringList enabled;
  QStringList ticked;
  for (int i = 0; i < w.channel_list->count(); ++i) {
    const QListWidgetItem* row = w.channel_list->item(i);
    if (row->checkState() == Qt::Checked) ticked << row->text();
    if (row->flags() & Qt::ItemIsEnabled) {
      enabled << row->text();
    } else {
      EXPECT_FALSE(names.contains(row->text())) << row->text().toStdString() << " is disabled";
    }
  }
  if (!refilled) {
    enabled.sort();
    QStringList sorted = names;
    sorted.sort();
    EXPECT_EQ(enabled, sorted);
  } else {
    EXPECT_EQ(enabled, names);
    EXPECT_EQ(combo_texts(w.calculation_channel_combo), names);
    EXPECT_EQ(combo_texts(w.scatter3d_x_channel_combo), names);
    EXPECT_EQ(combo_texts(w.scatter_histogram_y_channel_combo), names);
    EXPECT_EQ(combo_texts(w.scatter3d_color_channel_combo), QStringList({"Density", "None"}) + names);
    EXPECT_EQ(combo_texts(w.scatter_histogram_value_channel_combo), QStringList{"Hit count"} + names);
  }
  QStringList selected;
  for (const auto& name : w.selected_channels) selected << QString::fromStdString(name);
  EXPECT_EQ(selected, ticked);
  for (const auto& [key, filtered] : w.filtered_channels) {
    const std::string name = key.substr(0, key.size() - 2);
    ASSERT_TRUE(w.log_data->channels.contains(name)) << key;
    const Samples expected = spike_filter(w.log_data->channels.at(name), 3);
    SCOPED_TRACE(key);
    test::expect_samples(*filtered, expected);
  }
  EXPECT_EQ(w.actions->active_sample_mask().size(), w.log_data->time.size());
}

inline Json definition(const std::string& name, const std::string& expression) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["expression"] = expression;
  return entry;
}

// Dialogs that end as the test makes them end (accept() or reject() in
// on_exec; neither is a cancel), menus that record their entries ("---" for a
// separator, " (off)" after a disabled entry) and pick the one named `pick`,
// and a number prompt that records what it shows and gives `answer`.
class ChannelDialogs : public RecordingDialogs {
 public:
  int exec_dialog(QDialog& dialog) override {
    ++dialogs_run;
    if (on_exec) on_exec(dialog);
    return dialog.result();
  }
  QAction* exec_menu(QMenu& menu, const QPoint&) override {
    ++menus;
    entries.clear();
    QAction* chosen = nullptr;
    for (QAction* action : menu.actions()) {
      entries << (action->isSeparator() ? QStringLiteral("---")
                                        : action->text() + (action->isEnabled() ? "" : " (off)"));
      if (!action->isSeparator() && action->text() == pick) chosen = action;
    }
    return chosen;
  }
  std::optional<double> get_double(QWidget*, const QString& title, const QString& label, double value,
                                   double min, double max, int decimals) override {
    asked.push_back(title);
    prompt = label;
    shown = value;
    range = {min, max};
    shown_decimals = decimals;
    return answer;
  }

  int menus = 0;
  QStringList entries;
  QString pick;
  QString prompt;
  double shown = 0.0;
  std::pair<double, double> range;
  int shown_decimals = 0;
  std::optional<double> answer;
};

class ChannelsTest : public WindowTest {
 protected:
  // The window over a generated ride of `rows` samples (Time, RPM, Load,
  // TPS 10Bit, speed mph, EGO Corr., BAS, CLT, Extra 1), with its channel list
  // and selectors filled as after a log install.
  GuiApp& window_with_log(std::size_t rows = 200, std::size_t channels = 8) {
    GuiApp& w = window ? *window : make_window();
    log_path = dir / "ride.msl";
    write_generated_log(log_path, rows, channels);
    put_log(w, log_path);
    fill_lists(w);
    return w;
  }
  GuiApp& window_with_log_file(const fs::path& path) {
    GuiApp& w = window ? *window : make_window();
    log_path = path;
    put_log(w, path);
    fill_lists(w);
    return w;
  }
  static void fill_lists(GuiApp& w) {
    w.actions->populate_channel_list();
    w.actions->populate_calculation_channels();
    w.actions->populate_scatter_channels();
    w.actions->restore_or_select_common_channels();
  }
  // The standard AFR target map over a generated map file.
  void load_maps_and_target(GuiApp& w) {
    const fs::path map = dir / "maps.msq";
    write_generated_map(map);
    put_maps(w, map);
    put_afr_target(w, STANDARD_AFR_TARGET_PATH);
  }

  fs::path log_path;
  ChannelDialogs ui;
  ScopedDialogs scoped_ui{ui};
};

}  // namespace tracemill::testing
