// The map-shaped value table.
#pragma once

#include "app/action_modules/group.h"

namespace tracemill {

class ValueTableActions : public ActionGroup<ValueTableActions> {
 protected:
  ValueTableActions() = default;
  ~ValueTableActions() = default;
};

}  // namespace tracemill
