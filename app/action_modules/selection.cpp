/*
 * Moves the log cursor and finds which log samples fall into the selected map cells. Cursor
 * changes, whether by index, by time or by a jump, end in one clamping setter that stores the
 * index and then has the views refreshed. A jump builds a mask with one flag per sample and walks
 * it from the cursor to the edge of a neighbouring run. Masks rest on a per-sample cell index kept
 * in the application object, so a changed selection on the same map and data skips the nearest-bin
 * search.
 */
#include "app/action_modules/selection.h"

#include "app/actions.h"
#include "app/fuel_correction.h"
#include "app/gui/gui_main.h"

#include <QComboBox>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

namespace tracemill {

namespace {

// Cells beyond this are not numbered (a map of that size is no engine map).
constexpr std::size_t MAX_NUMBERED_CELLS = std::size_t{1} << 24;

// A sample without a row value or a column value (RPM) lies in no cell, nor, in
// the fuel-correction case, one without a correction; the nearest-bin rule
// would put the first two in the first row or column.
bool sample_has_cell(const Samples& row, const Samples& column, const SharedSamples& corrections,
                     std::size_t i) {
  // Reads both series unchecked, so i must be below the size of each; only the corrections may be
  // shorter, and a sample past their end has no cell.
  if (!std::isfinite(row[i]) || !std::isfinite(column[i])) return false;
  return !corrections || (i < corrections->size() && std::isfinite((*corrections)[i]));
}

}  // namespace

void SelectionActions::set_cursor_index(std::int64_t index) {
  GuiApp& app = window();
  if (!app.log_data) return;
  const auto count = static_cast<std::int64_t>(app.log_data->time.size());
  // Out-of-range requests land on the first or last sample. An empty log gives min(index, -1) and
  // then 0, so the stored index is never negative.
  app.cursor_index = std::max<std::int64_t>(0, std::min(index, count - 1));
  Actions& actions = facade();
  actions.move_cursor_line();
  actions.refresh_values();
  actions.refresh_map_cursor();
}

void SelectionActions::set_cursor_from_time(double time_value) {
  GuiApp& app = window();
  if (!app.log_data) return;
  const std::vector<double>& times = app.log_data->time;
  if (times.empty()) return;
  // A sample whose time is not a number is never nearer than one that has a
  // time; with none comparable the first sample stays.
  std::size_t best = 0;
  // Scans the whole log, so times need not be sorted. The strict comparison below keeps the
  // earlier of two equally near samples: with times 1 and 3, asking for 2 picks the first.
  double best_distance = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < times.size(); ++i) {
    const double distance = std::fabs(times[i] - time_value);
    if (distance < best_distance) {
      best_distance = distance;
      best = i;
    }
  }
  set_cursor_index(static_cast<std::int64_t>(best));
}

// A positive direction goes forward, zero or negative goes back. Without a usable selection or a
// further run, cursor and view stay as they are.
void SelectionActions::jump_to_selected_map_area(int direction) {
  GuiApp& app = window();
  const std::optional<std::vector<bool>> mask = _selected_log_sample_mask(app.current_map);
  if (!mask) return;
  const std::optional<std::size_t> target = _jump_target(*mask, app.cursor_index, direction);
  if (!target) return;
  set_cursor_index(static_cast<std::int64_t>(*target));
  facade().center_plot_on_cursor();
}

// Leaves the run the cursor is in and does not wrap round. With the mask 0 1 1 0 1, forward from 1
// skips 2, whose predecessor is set, and gives 4; backward from 4 gives 2, the last sample of its
// run.
std::optional<std::size_t> SelectionActions::_jump_target(const std::vector<bool>& mask, std::int64_t current,
                                                          int direction) {
  // Walks from the cursor to the nearest run start (forward) or run end
  // (backward) instead of cutting the whole mask into runs: the same target.
  const auto count = static_cast<std::int64_t>(mask.size());
  if (direction > 0) {
    for (std::int64_t i = std::max<std::int64_t>(current + 1, 0); i < count; ++i)
      if (mask[static_cast<std::size_t>(i)] && (i == 0 || !mask[static_cast<std::size_t>(i - 1)]))
        return static_cast<std::size_t>(i);
  } else {
    // An empty mask starts this loop at -1 or below, so it ends at once with no target.
    for (std::int64_t i = std::min(current - 1, count - 1); i >= 0; --i)
      if (mask[static_cast<std::size_t>(i)] && (i == count - 1 || !mask[static_cast<std::size_t>(i + 1)]))
        return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

// The application object owns the result, so the pointer holds only until a call with other inputs
// replaces the index.
const SampleCellIndex* SelectionActions::_sample_cell_index(const MapData& map_data,
                                                            const SharedSamples& row_values,
                                                            const SharedSamples& column_values,
                                                            const SharedSamples& corrections) {
  const std::size_t rows = map_data.row_bins.size();
  const std::size_t cols = map_data.col_bins.size();
  // Dividing instead of multiplying keeps the size test from overflowing. The limit also lets each
  // cell number fit the 32-bit entries below.
  if (rows == 0 || cols == 0 || rows > MAX_NUMBERED_CELLS / cols) return nullptr;
  GuiApp& app = window();
  const std::shared_ptr<SampleCellIndex>& cached = app.sample_cell_index;
  // The sample series are compared by pointer, which costs nothing per sample; the index holds on
  // to them, so an address cannot be reused by other data while it is cached.
  if (cached && cached->row_values == row_values && cached->column_values == column_values &&
      cached->corrections == corrections && same_samples(cached->row_bins, map_data.row_bins) &&
      same_samples(cached->col_bins, map_data.col_bins))
    return cached.get();
  auto index = std::make_shared<SampleCellIndex>();
  index->row_values = row_values;
  index->column_values = column_values;
  index->corrections = corrections;
  index->row_bins = map_data.row_bins;
  index->col_bins = map_data.col_bins;
  const std::vector<double>& row = *row_values;
  const std::vector<double>& column = *column_values;
  const std::size_t count = std::min(row.size(), column.size());
  index->cells.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!sample_has_cell(row, column, corrections, i)) {
      index->cells[i] = -1;
      continue;
    }
    const std::size_t r = MapActions::_nearest_bin_index(map_data.row_bins, row[i]);
    const std::size_t c = MapActions::_nearest_bin_index(map_data.col_bins, column[i]);
    // Cells are numbered row by row: with 16 columns, row 2 and column 5 give 2 * 16 + 5 = 37. The
    // -1 above marks a sample without a cell.
    index->cells[i] = static_cast<std::int32_t>(r * cols + c);
  }
  app.sample_cell_index = std::move(index);
  return app.sample_cell_index.get();
}

// No value means that no mask can be formed, while a mask of all false means that no sample hit
// the selection. The mask is as long as the shorter of the two series, which may be less than the
// log.
std::optional<std::vector<bool>> SelectionActions::_selected_log_sample_mask(const MapData* map_data) {
  GuiApp& app = window();
  const std::set<MapCell>& cells = app.selected_map_cells;
  if (!app.log_data || map_data == nullptr || cells.empty()) return std::nullopt;
  Actions& actions = facade();
  const SharedSamples row_values = actions._map_row_values(*map_data);
  if (!row_values || map_data->row_bins.empty() || map_data->col_bins.empty()) return std::nullopt;
  const ChannelMap& channels = app.log_data->channels;
  std::string column_channel = "RPM";
  SharedSamples corrections;
  if (app.selected_map_cells_source == "value_table" && app.calculation_channel_combo != nullptr &&
      app.calculation_channel_combo->currentText().toStdString() == FuelCorrection::channel_name) {
    column_channel = FuelCorrection::affected_rpm_channel_name;
    // The combo offers log channels only; a stale entry is no correction channel to read.
    if (!channels.contains(FuelCorrection::channel_name)) return std::nullopt;
    // Stays null in the ordinary case, which switches off the correction test in sample_has_cell.
    corrections = actions.active_channel_values(FuelCorrection::channel_name);
  }
  if (!channels.contains(column_channel)) return std::nullopt;
  const SharedSamples column_values = actions.active_channel_values(column_channel);

  const std::size_t rows = map_data->row_bins.size();
  const std::size_t cols = map_data->col_bins.size();
  const SampleCellIndex* index = _sample_cell_index(*map_data, row_values, column_values, corrections);
  if (index == nullptr) {
    // A map too large to number: place every sample as it comes.
    const std::size_t count = std::min(row_values->size(), column_values->size());
    std::vector<bool> mask(count, false);
    for (std::size_t i = 0; i < count; ++i) {
      if (!sample_has_cell(*row_values, *column_values, corrections, i)) continue;
      const auto r = static_cast<int>(MapActions::_nearest_bin_index(map_data->row_bins, (*row_values)[i]));
      const auto c =
          static_cast<int>(MapActions::_nearest_bin_index(map_data->col_bins, (*column_values)[i]));
      // Same rule as the numbered path, but with a set lookup per sample and nothing cached.
      mask[i] = cells.count(MapCell{r, c}) > 0;
    }
    return mask;
  }
  // The selection is not empty here, so an index without a mask yet cannot match by having an
  // empty cell set.
  if (index->mask_cells == cells) return index->mask;
  std::vector<bool> selected(rows * cols, false);
  for (const MapCell& cell : cells) {
    // A cell outside this map must be dropped, not just kept in bounds: with 16 columns, row 1 and
    // column 18 would give 34, which is row 2, column 2.
    if (cell.row < 0 || cell.col < 0 || static_cast<std::size_t>(cell.row) >= rows ||
        static_cast<std::size_t>(cell.col) >= cols)
      continue;
    selected[static_cast<std::size_t>(cell.row) * cols + static_cast<std::size_t>(cell.col)] = true;
  }
  std::vector<bool> mask(index->cells.size(), false);
  for (std::size_t i = 0; i < index->cells.size(); ++i) {
    const std::int32_t code = index->cells[i];
    if (code >= 0 && selected[static_cast<std::size_t>(code)]) mask[i] = true;
  }
  // Kept with the index, so the mask is dropped together with the data it was made from.
  index->mask_cells = cells;
  index->mask = mask;
  return mask;
}

// Both ends of a run are inclusive: true, true, false, true with target true gives (0, 1) and (3,
// 3).
SampleRuns SelectionActions::_runs_matching(const std::vector<bool>& values, bool target) {
  SampleRuns runs;
  bool open = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] == target) {
      if (!open) start = i;
      open = true;
    } else if (open) {
      runs.emplace_back(start, i - 1);
      open = false;
    }
  }
  // Closes a run that reaches the last element. Empty input never opens one, so size() - 1 cannot
  // wrap.
  if (open) runs.emplace_back(start, values.size() - 1);
  return runs;
}

SampleRuns SelectionActions::_true_runs(const std::vector<bool>& values) {
  return _runs_matching(values, true);
}

// The exact complement of the true runs: together they cover each index once.
SampleRuns SelectionActions::_false_runs(const std::vector<bool>& values) {
  return _runs_matching(values, false);
}

void SelectionActions::map_selection_visibility_changed() { facade().refresh_plot(); }

}  // namespace tracemill
