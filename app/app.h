// The application state: the main window's plain fields.
#pragma once

#include "app/json.h"
#include "app/map_cell.h"
#include "app/parsers.h"
#include "app/undo.h"

#include <QMainWindow>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QCPAbstractPlottable;
class QCPAbstractItem;

namespace tracemill {

class Actions;
struct ChannelActionsCache;
struct SampleCellIndex;
struct Scatter3dBuild;

// The nearest bin of every sample of one channel, with the samples and bins it was found from.
struct SampleBinIndex {
  SharedSamples samples;
  std::vector<double> bins;
  std::vector<std::uint32_t> indices;
};

class App : public QMainWindow {
  Q_OBJECT
 public:
  App();
  ~App() override;

  std::optional<LogData> log_data;
  std::optional<MapFileData> map_file_data;
  // Both point into map_file_data->maps, whose maps keep their address while
  // others come and go; replacing or erasing the map itself needs a re-point.
  MapData* current_map = nullptr;
  MapData* afr_target_map = nullptr;
  std::optional<std::filesystem::path> afr_target_path;
  bool afr_target_modified = false;
  std::int64_t cursor_index = 0;
  std::vector<std::string> selected_channels;
  std::map<std::string, SharedSamples> filtered_channels;
  std::vector<QCPAbstractPlottable*> plot_lines;
  QCPAbstractItem* cursor_line = nullptr;
  // The shaded time ranges (left, right) in seconds, ascending; one overlay draws them all.
  std::vector<std::pair<double, double>> map_selection_spans;
  bool map_plot_has_data = false;
  // Counted up by every install of a map set and of an AFR target map: a map read
  // anew is another map, under the same name and from the same file too.
  std::uint64_t map_set_loads = 0;
  std::uint64_t afr_target_loads = 0;
  // The map the map plot's limits were fitted to: its name and the install that brought it.
  std::pair<std::string, std::uint64_t> map_plot_map;
  // Everything the map plot was last drawn from; a refresh from the same draws nothing.
  std::string map_plot_drawn;
  std::unique_ptr<Actions> actions;
  // Pointer X in data coordinates and the X range when a middle-button drag began.
  std::optional<std::pair<double, std::pair<double, double>>> pan_start;
  std::optional<MapCell> cursor_map_cell;
  std::optional<MapCell> selected_map_cell;
  std::set<MapCell> selected_map_cells;
  std::string selected_map_cells_source = "map";
  std::map<std::string, std::vector<std::vector<double>>> original_map_values;
  std::map<std::string, std::set<MapCell>> modified_map_cells;
  // The values last written to a map file, for the maps saved since they were
  // loaded; a map without an entry counts as saved at its original values.
  std::map<std::string, std::vector<std::vector<double>>> saved_map_values;
  std::vector<std::vector<std::int64_t>> calculation_hits;
  std::map<std::string, double> channel_time_offsets_s;
  double value_table_time_offset_s = 0.0;
  std::vector<std::size_t> scatter3d_sample_indices;
  std::map<std::pair<int, int>, std::vector<std::size_t>> scatter_histogram_bin_samples;
  std::set<std::string> calculated_channel_names;
  std::map<std::string, std::string> calculated_channel_errors;
  CommandStack undo_stack;
  Json settings;
  // What loading the settings has to tell the user (an unreadable file moved aside).
  std::string settings_load_notice;
  // A failed settings write is told in a box once per window; later ones go to standard error.
  bool settings_save_failure_told = false;

  // The 3-D scatter's last cloud and its inputs, taken over by a rebuild from the same inputs.
  std::shared_ptr<Scatter3dBuild> scatter3d_last_cloud;

  // The channel actions' caches (built-in results, spike filter, plot-filter mask), made on first use.
  std::shared_ptr<ChannelActionsCache> channel_actions_cache;

  // The value table's placement of samples on the map's row and column bins, kept while they stay the same.
  SampleBinIndex value_table_row_bin_index;
  SampleBinIndex value_table_col_bin_index;

  // The time plot's shading of map_selection_spans; gone with the plot it was drawn on.
  QPointer<QCPAbstractPlottable> map_selection_overlay;
  // The map cell of every log sample for the last map and channels asked about,
  // so a cell selection or a jump does not place every sample again.
  std::shared_ptr<SampleCellIndex> sample_cell_index;
};

}  // namespace tracemill
