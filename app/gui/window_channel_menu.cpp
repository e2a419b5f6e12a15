// The channel list's pop-up menu.
#include "app/actions.h"
#include "app/fuel_correction.h"
#include "app/gui/dialogs.h"
#include "app/gui/guard.h"
#include "app/gui/gui_main.h"
#include "app/wideband.h"

#include <QAction>
#include <QListWidget>
#include <QMenu>
#include <QPoint>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tracemill {

// Builds and runs the pop-up menu for the channel row under the pointer; a request outside the
// rows opens nothing. The row's name, the calculated channels in the settings and the channel's
// stored time offset decide which entries appear and whether the offset can be cleared. Each entry
// is paired with a command that hands the work to Actions. The menu runs to its end first, and
// only then does the chosen entry's command run, inside guarded.
void GuiApp::_channel_list_context_menu_requested(const QPoint& position) {
  const QModelIndex index = channel_list->indexAt(position);
  if (!index.isValid()) return;
  const QListWidgetItem* item = channel_list->item(index.row());
  if (item == nullptr) return;
  // Taken now: the command acts on this row even if the list is refilled while the menu is open.
  const std::string channel = item->text().toStdString();

  std::set<std::string> user_names;
  if (settings.is_object()) {
    auto definitions = settings.find("calculated_channels");
    if (definitions != settings.end() && definitions->is_array()) {
      for (const Json& definition : *definitions) {
        if (!definition.is_object()) continue;
        auto name = definition.find("name");
        if (name == definition.end()) {
          // A definition without a name goes in as the empty string, and a name that is not a
          // string goes in as its JSON text.
          user_names.insert(std::string());
        } else {
          user_names.insert(name->is_string() ? name->get<std::string>() : json_text_form(*name));
        }
      }
    }
  }
  auto offset = channel_time_offsets_s.find(channel);
  const double seconds = offset == channel_time_offsets_s.end() ? 0.0 : offset->second;

  Actions& facade = *actions;
  QMenu menu(this);
  // Each entry's command, run under a box titled after the entry.
  std::vector<std::pair<QAction*, std::function<void()>>> commands;
  // The commands capture locals by reference, which holds because they run before this function
  // returns. The entry is handed back so that the caller can disable it.
  auto add = [&](const QString& label, std::function<void()> command) {
    QAction* entry = menu.addAction(label);
    commands.emplace_back(entry, std::move(command));
    return entry;
  };
  add(QStringLiteral("Set Value time offset…"), [&] { facade.prompt_channel_time_offset(channel); });
  QAction* clear =
      add(QStringLiteral("Clear Value time offset"), [&] { facade.set_channel_time_offset(channel, 0.0); });
  // An offset within 1e-9 of zero counts as none, so there is nothing to clear.
  clear->setEnabled(std::fabs(seconds) > 1e-9);
  if (channel == FuelCorrection::channel_name) {
    menu.addSeparator();
    add(QStringLiteral("Edit fuel correction"), [&] { facade.edit_fuel_correction_dialog(); });
  }
  if (channel == AFR_CHANNEL_NAME || channel == AFR_DELTA_CHANNEL_NAME) {
    menu.addSeparator();
    add(QStringLiteral("Edit wideband AFR"), [&] { facade.wideband_dialog(); });
  }
  if (user_names.count(channel)) {
    menu.addSeparator();
    add(QStringLiteral("Edit calculated Channel"), [&] { facade.edit_calculated_channel_dialog(channel); });
    add(QStringLiteral("Delete calculated Channel"), [&] { facade.delete_calculated_channel(channel); });
  }

  // Items map their viewport's coordinates, which is what the request gives.
  QAction* chosen = dialogs().exec_menu(menu, channel_list->viewport()->mapToGlobal(position));
  if (chosen == nullptr) return;
  for (auto& [entry, command] : commands) {
    if (entry != chosen) continue;
    QString title = entry->text();
    // 0x2026 is the ellipsis: the entry "Set Value time offset…" gives the title "Set Value time
    // offset".
    if (title.endsWith(QChar(0x2026))) title.chop(1);
    guarded(this, title, command);
    return;
  }
}

}  // namespace tracemill
