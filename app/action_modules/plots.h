// The time plot, the scatter histogram and the 3-D scatter.
#pragma once

#include "app/action_modules/group.h"

namespace tracemill {

class PlotActions : public ActionGroup<PlotActions> {
 protected:
  PlotActions() = default;
  ~PlotActions() = default;
};

}  // namespace tracemill
