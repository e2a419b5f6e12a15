#include "app/version.h"

namespace tracemill {

// Built during static initialization, so initializers in other source files cannot rely on it
// being ready.
const std::string COPYRIGHT =
    std::string("Copyright \u00A9 ") + std::string(COPYRIGHT_YEAR) + " " + std::string(AUTHOR);

std::vector<std::pair<std::string, std::string>> metadata() {
  return {
      {"name", std::string(APP_NAME)},
      {"display_name", std::string(APP_DISPLAY_NAME)},
      {"description", std::string(APP_DESCRIPTION)},
      {"organization", std::string(ORGANIZATION_NAME)},
      {"version", std::string(VERSION)},
      {"author", std::string(AUTHOR)},
      {"copyright", COPYRIGHT},
      {"license_name", std::string(LICENSE_NAME)},
      {"license_spdx", std::string(LICENSE_SPDX)},
      {"license_url", std::string(LICENSE_URL)},
  };
}

}  // namespace tracemill
