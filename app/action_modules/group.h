// What every action group reaches: the facade it is part of and the window.
#pragma once

namespace tracemill {

class Actions;
class GuiApp;

// Groups keep no state; Group is the deriving group, so the cast to the facade is static.
template <class Group>
class ActionGroup {
 protected:
  ActionGroup() = default;
  ~ActionGroup() = default;

  // Defined in app/actions.h, where the facade is complete.
  Actions& facade();
  GuiApp& window();
};

}  // namespace tracemill
