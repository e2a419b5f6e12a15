// The cursor and the log samples in the selected map cells.
#pragma once

#include "app/action_modules/group.h"
#include "app/map_cell.h"
#include "app/parsers.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tracemill {

// Inclusive (start, end) index pairs of runs of equal values.
using SampleRuns = std::vector<std::pair<std::size_t, std::size_t>>;

// The map cell of every log sample, kept for the inputs it was made from
// (held, so a new channel can never be taken for the old one): row × column
// count + column, or -1 for a sample that is not placed.
struct SampleCellIndex {
  SharedSamples row_values;
  SharedSamples column_values;
  SharedSamples corrections;
  std::vector<double> row_bins;
  std::vector<double> col_bins;
  std::vector<std::int32_t> cells;
  // The mask of the last cell selection asked about: a jump or a redraw with
  // the same selection reads it instead of walking every sample again.
  mutable std::optional<std::set<MapCell>> mask_cells;
  mutable std::vector<bool> mask;
};

class SelectionActions : public ActionGroup<SelectionActions> {
 public:
  // Clamps to the log's samples, moves the cursor line, the cursor values and the map cursor.
  void set_cursor_index(std::int64_t index);
  // The sample nearest in time (the first of equal distances; samples without a time never win).
  void set_cursor_from_time(double time_value);
  // To the start of the next (direction > 0) or the end of the previous run of
  // samples in the selected map cells, no wrapping; centres the time plot on it.
  void jump_to_selected_map_area(int direction);
  // True where the sample's nearest cell of map_data is selected (a sample without an RPM or
  // row value has none); nothing when it cannot be known (no log, no selection, no row channel or bins).
  std::optional<std::vector<bool>> _selected_log_sample_mask(const MapData* map_data);
  static SampleRuns _runs_matching(const std::vector<bool>& values, bool target);
  static SampleRuns _true_runs(const std::vector<bool>& values);
  static SampleRuns _false_runs(const std::vector<bool>& values);
  // Rebuilds the time plot, and with it the shading.
  void map_selection_visibility_changed();

  // The sample a jump from `current` goes to: the start of the first true run
  // that starts after it (direction > 0), else the end of the last that ends before it.
  static std::optional<std::size_t> _jump_target(const std::vector<bool>& mask, std::int64_t current,
                                                 int direction);

  // The cell index for these samples and bins, from the window's cache when it
  // matches; nullptr for a map too large to number its cells.
  const SampleCellIndex* _sample_cell_index(const MapData& map_data, const SharedSamples& row_values,
                                            const SharedSamples& column_values,
                                            const SharedSamples& corrections);

 protected:
  SelectionActions() = default;
  ~SelectionActions() = default;
};

}  // namespace tracemill
