#include "app/app.h"

#include "app/actions.h"
#include "app/settings.h"

namespace tracemill {

App::App() : QMainWindow(nullptr) { settings = load_settings(&settings_load_notice); }

// Out of line so that Actions is complete where the facade is destroyed.
App::~App() = default;

}  // namespace tracemill
