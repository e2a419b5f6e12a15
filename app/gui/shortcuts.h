// The main window's window-wide keyboard shortcuts.
#pragma once

#include <QKeySequence>
#include <QString>

#include <functional>
#include <vector>

class QShortcut;

namespace tracemill {

class GuiApp;

class ShortcutManager {
 public:
  // The window's facade must exist already.
  explicit ShortcutManager(GuiApp& window);

  void _register_shortcuts();
  // A window-wide shortcut that runs `callback`, which must come guarded.
  void _add(const QKeySequence& key, std::function<void()> callback);

  GuiApp& window;
  // Children of the window, in registration order.
  std::vector<QShortcut*> shortcuts;
};

}  // namespace tracemill
