#include "app/action_modules/selection.h"

#include "app/actions.h"
#include "app/gui/gui_main.h"

namespace tracemill {

// Not built yet.
void SelectionActions::set_cursor_index(std::int64_t) {}
void SelectionActions::set_cursor_from_time(double) {}
void SelectionActions::jump_to_selected_map_area(int) {}
std::optional<std::vector<bool>> SelectionActions::_selected_log_sample_mask(const MapData*) { return {}; }
SampleRuns SelectionActions::_runs_matching(const std::vector<bool>&, bool) { return {}; }
SampleRuns SelectionActions::_true_runs(const std::vector<bool>&) { return {}; }
SampleRuns SelectionActions::_false_runs(const std::vector<bool>&) { return {}; }
void SelectionActions::map_selection_visibility_changed() {}

}  // namespace tracemill
