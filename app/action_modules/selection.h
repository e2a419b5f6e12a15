// The cursor and the log samples in the selected map cells.
#pragma once

#include "app/action_modules/group.h"

namespace tracemill {

class SelectionActions : public ActionGroup<SelectionActions> {
 protected:
  SelectionActions() = default;
  ~SelectionActions() = default;
};

}  // namespace tracemill
