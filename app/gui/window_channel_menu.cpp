// The channel list's pop-up menu.
#include "app/actions.h"
#include "app/gui/gui_main.h"

#include <QPoint>

namespace tracemill {

// Not built yet.
void GuiApp::_channel_list_context_menu_requested(const QPoint&) {}

}  // namespace tracemill
