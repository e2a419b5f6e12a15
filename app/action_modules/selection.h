// The cursor and the log samples in the selected map cells.
#pragma once

#include "app/action_modules/group.h"
#include "app/parsers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tracemill {

// Inclusive (start, end) index pairs of runs of equal values.
using SampleRuns = std::vector<std::pair<std::size_t, std::size_t>>;

class SelectionActions : public ActionGroup<SelectionActions> {
 public:
  // Clamps to the log's samples, moves the cursor line, the cursor values and the map cursor.
  void set_cursor_index(std::int64_t index);
  // The sample nearest in time (the first of equal distances).
  void set_cursor_from_time(double time_value);
  // To the start of the next (direction > 0) or the end of the previous run of
  // samples in the selected map cells, wrapping round; centres the time plot on it.
  void jump_to_selected_map_area(int direction);
  // True where the sample's nearest cell of map_data is selected; nothing when
  // it cannot be known (no log, no selection, no row channel or bins).
  std::optional<std::vector<bool>> _selected_log_sample_mask(const MapData* map_data);
  static SampleRuns _runs_matching(const std::vector<bool>& values, bool target);
  static SampleRuns _true_runs(const std::vector<bool>& values);
  static SampleRuns _false_runs(const std::vector<bool>& values);
  // Rebuilds the time plot, and with it the shading.
  void map_selection_visibility_changed();

 protected:
  SelectionActions() = default;
  ~SelectionActions() = default;
};

}  // namespace tracemill
