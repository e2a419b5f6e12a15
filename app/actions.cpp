#include "app/actions.h"

#include "app/gui/gui_main.h"

namespace tracemill {

Actions::Actions(GuiApp& app) : app(app) {
  app.undo_stack.callback = [this] { refresh_after_undo_stack_change(); };
}

void Actions::refresh_after_undo_stack_change() {
  // The map views and the log views that read map values join this refresh
  // as their action groups arrive; until then no view shows map values.
}

void Actions::undo() { app.undo_stack.undo(); }

void Actions::redo() { app.undo_stack.redo(); }

}  // namespace tracemill
