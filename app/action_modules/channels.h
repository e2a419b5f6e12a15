// The channel list, calculated channels and the channel settings dialogs.
#pragma once

#include "app/action_modules/group.h"

namespace tracemill {

class ChannelActions : public ActionGroup<ChannelActions> {
 protected:
  ChannelActions() = default;
  ~ChannelActions() = default;
};

}  // namespace tracemill
