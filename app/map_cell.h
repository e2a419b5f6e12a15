// One cell of a map, addressed in map-file order.
#pragma once

#include <compare>

namespace tracemill {

struct MapCell {
  int row = 0;
  int col = 0;
  auto operator<=>(const MapCell&) const = default;
};

}  // namespace tracemill
