/*
 * Binds keys to the window's actions, each run through guarded. The constructor calls
 * _register_shortcuts, which hands _add a key and a callback; _add creates the QShortcut as a
 * child of the window, connects it and records it.
 */
#include "app/gui/shortcuts.h"

#include "app/actions.h"
#include "app/gui/guard.h"
#include "app/gui/gui_main.h"

#include <QShortcut>

#include <utility>

namespace tracemill {

ShortcutManager::ShortcutManager(GuiApp& window) : window(window) { _register_shortcuts(); }

void ShortcutManager::_register_shortcuts() {
  // The callbacks keep this reference as long as the shortcuts live, so the object behind
  // window.actions must not be replaced meanwhile.
  Actions& actions = *window.actions;
  QWidget* parent = &window;
  _add(QKeySequence(QStringLiteral("Ctrl+O")), [&actions, parent] {
    guarded(parent, QStringLiteral("Open Log File"), [&] { actions.open_log_file(); });
  });
  _add(QKeySequence(QStringLiteral("Ctrl+Shift+O")),
       [&actions, parent] { guarded(parent, QStringLiteral("Open Map"), [&] { actions.open_map_file(); }); });
  _add(QKeySequence(QStringLiteral("Ctrl+Z")),
       [&actions, parent] { guarded(parent, QStringLiteral("Undo"), [&] { actions.undo(); }); });
  _add(QKeySequence(QStringLiteral("Ctrl+Y")),
       [&actions, parent] { guarded(parent, QStringLiteral("Redo"), [&] { actions.redo(); }); });
  // A focused text field claims the plain arrow keys for its caret before this shortcut sees them.
  _add(QKeySequence(Qt::Key_Left), [&actions, parent] {
    guarded(parent, QStringLiteral("Curve"), [&] { actions.jump_to_selected_map_area(-1); });
  });
  _add(QKeySequence(Qt::Key_Right), [&actions, parent] {
    guarded(parent, QStringLiteral("Curve"), [&] { actions.jump_to_selected_map_area(1); });
  });
}

void ShortcutManager::_add(const QKeySequence& key, std::function<void()> callback) {
  auto* shortcut = new QShortcut(key, &window);
  shortcut->setContext(Qt::WindowShortcut);
  // Callbacks come guarded: they are entry points from the event loop.
  QObject::connect(shortcut, &QShortcut::activated, &window, std::move(callback));
  // The list does not own the shortcuts; the window deletes them.
  shortcuts.push_back(shortcut);
}

}  // namespace tracemill
