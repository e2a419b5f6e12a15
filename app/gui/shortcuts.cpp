#include "app/gui/shortcuts.h"

#include "app/actions.h"
#include "app/gui/guard.h"
#include "app/gui/gui_main.h"

#include <QShortcut>

#include <utility>

namespace tracemill {

ShortcutManager::ShortcutManager(GuiApp& window) : window(window) { _register_shortcuts(); }

void ShortcutManager::_register_shortcuts() {
  Actions& actions = *window.actions;
  // Opening files and jumping between selected map areas come with their action groups.
  _add(QKeySequence(QStringLiteral("Ctrl+O")), {});
  _add(QKeySequence(QStringLiteral("Ctrl+Shift+O")), {});
  QWidget* parent = &window;
  _add(QKeySequence(QStringLiteral("Ctrl+Z")),
       [&actions, parent] { guarded(parent, QStringLiteral("Undo"), [&] { actions.undo(); }); });
  _add(QKeySequence(QStringLiteral("Ctrl+Y")),
       [&actions, parent] { guarded(parent, QStringLiteral("Redo"), [&] { actions.redo(); }); });
  _add(QKeySequence(Qt::Key_Left), {});
  _add(QKeySequence(Qt::Key_Right), {});
}

void ShortcutManager::_add(const QKeySequence& key, std::function<void()> callback) {
  auto* shortcut = new QShortcut(key, &window);
  shortcut->setContext(Qt::WindowShortcut);
  // Callbacks come guarded: they are entry points from the event loop.
  if (callback) QObject::connect(shortcut, &QShortcut::activated, &window, std::move(callback));
  shortcuts.push_back(shortcut);
}

}  // namespace tracemill
