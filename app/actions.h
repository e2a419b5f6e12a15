// The one object through which the window's menus, signals and shortcuts reach
// the program's behaviour.
#pragma once

#include "app/action_modules/channels.h"
#include "app/action_modules/files.h"
#include "app/action_modules/maps.h"
#include "app/action_modules/plots.h"
#include "app/action_modules/selection.h"
#include "app/action_modules/value_table.h"

#include <optional>

namespace tracemill {

class GuiApp;

// The groups in their order of lookup: where two offer one name, the earlier wins.
class Actions : public FileActions,
                public ChannelActions,
                public PlotActions,
                public SelectionActions,
                public MapActions,
                public ValueTableActions {
 public:
  explicit Actions(GuiApp& app);
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  // Both groups offer it; the plot actions' copy answers.
  using PlotActions::_interpolated_value_at_time;

  // The undo history's change callback: with a log and an AFR target map the
  // built-in channels and the log views that read map values; always the map table and plot.
  void refresh_after_undo_stack_change();
  void undo();
  void redo();

  GuiApp& app;
  // The running background load, if any.
  std::optional<ActiveFileLoader> _active_file_loader;
};

template <class Group>
Actions& ActionGroup<Group>::facade() {
  return static_cast<Actions&>(static_cast<Group&>(*this));
}

template <class Group>
GuiApp& ActionGroup<Group>::window() {
  return facade().app;
}

}  // namespace tracemill
