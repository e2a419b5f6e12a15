/*
 * Ties the undo stack to the display: undo and redo only drive the stack, and its change callback
 * does the redrawing.
 */
#include "app/actions.h"

#include "app/gui/gui_main.h"

namespace tracemill {

Actions::Actions(GuiApp& app) : app(app) {
  app.undo_stack.callback = [this] { refresh_after_undo_stack_change(); };
}

void Actions::refresh_after_undo_stack_change() {
  if (app.log_data && app.afr_target_map != nullptr) {
    // Runs first, so the views below read the recomputed channels.
    apply_builtin_channels();
    refresh_plot();
    refresh_value_table();
    // The 3-D scatter may show the recomputed target channels too.
    refresh_scatter3d_plot();
    refresh_scatter_histogram_plot();
  }
  refresh_map_table();
  refresh_map_plot();
}

void Actions::undo() { app.undo_stack.undo(); }

void Actions::redo() { app.undo_stack.redo(); }

}  // namespace tracemill
