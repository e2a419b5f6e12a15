// How the point rasters share an image out among threads.
#pragma once

#include <cstdint>
#include <vector>

namespace tracemill {

// Bands of rows holding about as many points each, so a dense middle is shared
// out: band t is rows [bands[t], bands[t + 1]). rows_hit[t][y] counts the points
// worker t found on row y.
inline std::vector<int> balanced_row_bands(const std::vector<std::vector<std::int32_t>>& rows_hit, int workers,
                                           int height) {
  std::vector<int> band(workers + 1, height);
  band[0] = 0;
  std::int64_t total = 0;
  std::vector<std::int64_t> per_row(height, 0);
  for (int y = 0; y < height; ++y) {
    for (int t = 0; t < workers; ++t) per_row[y] += rows_hit[t][y];
    total += per_row[y];
  }
  std::int64_t seen = 0;
  int t = 1;
  for (int y = 0; y < height && t < workers; ++y) {
    seen += per_row[y];
    while (t < workers && seen * workers >= total * t) band[t++] = y + 1;
  }
  return band;
}

}  // namespace tracemill
