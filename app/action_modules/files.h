// The file commands: logs, map files, EEPROM dumps and AFR target maps.
#pragma once

#include "app/action_modules/group.h"

namespace tracemill {

class FileActions : public ActionGroup<FileActions> {
 protected:
  FileActions() = default;
  ~FileActions() = default;
};

}  // namespace tracemill
