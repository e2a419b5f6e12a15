// The map table, the 3-D map plot and map-cell editing.
#pragma once

#include "app/action_modules/group.h"

namespace tracemill {

class MapActions : public ActionGroup<MapActions> {
 protected:
  MapActions() = default;
  ~MapActions() = default;
};

}  // namespace tracemill
