// AFR target map files, read against a small fuel map; what loads must save
// and load again to the same cells.
#include <bit>
#include <cmath>
#include <cstdint>

#include "app/afr_target.h"
#include "fuzz/fuzz_target.h"

using namespace tracemill;

namespace {

// Three rows by four columns, so swapped axes cannot pass for each other by size. Built once and
// used for loading and saving alike.
const MapData& fuel_map() {
  static const MapData map = [] {
    MapData m;
    m.name = "veBins1";
    m.row_bins = {20.0, 60.0, 100.0};
    m.col_bins = {1000.0, 2500.0, 4000.0, 6000.0};
    m.values.assign(3, std::vector<double>(4, 50.0));
    m.row_units = "kPa";
    m.col_units = "RPM";
    m.units = "VE";
    return m;
  }();
  return map;
}

// Comparing bits tells 0.0 from -0.0, which == would call equal; two NaNs match whatever their
// bits.
bool same_cell(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

TRACEMILL_FUZZ_TARGET(afr_target) {
  // A refused file throws here and ends the run for this input; the round trip below needs a
  // loaded map.
  const MapData target = load_afr_target_json(fuzz::input_file("afr_target", data, size), fuel_map());
  (void)afr_target_values_for_log(target, {800.0, 2500.0, 7000.0, NAN}, {10.0, 60.0, 200.0, 50.0});

  // Writing no bytes under a second name just yields a path in the scratch folder, apart from the
  // input's own file.
  const auto saved = fuzz::input_file("afr_target_saved", nullptr, 0);
  save_afr_target_json(saved, target, fuel_map());
  const MapData again = load_afr_target_json(saved, fuel_map());
  // Row and column counts are compared before the cells, so the indexing below stays in range for
  // both maps.
  if (again.values.size() != target.values.size()) fuzz::fail("a saved target map loads with other rows");
  for (std::size_t r = 0; r < target.values.size(); ++r) {
    if (again.values[r].size() != target.values[r].size())
      fuzz::fail("a saved target map loads with other columns");
    for (std::size_t c = 0; c < target.values[r].size(); ++c)
      if (!same_cell(again.values[r][c], target.values[r][c]))
        fuzz::fail("a saved target map loads other cells");
  }
}
