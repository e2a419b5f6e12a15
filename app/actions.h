// The one object through which the window's menus, signals and shortcuts reach
// the program's behaviour.
#pragma once

#include "app/action_modules/channels.h"
#include "app/action_modules/files.h"
#include "app/action_modules/maps.h"
#include "app/action_modules/plots.h"
#include "app/action_modules/selection.h"
#include "app/action_modules/value_table.h"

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

  void refresh_after_undo_stack_change();
  void undo();
  void redo();

  GuiApp& app;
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
