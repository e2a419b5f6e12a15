#include "app/parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tracemill {
namespace {

MapData map_named(const std::string& name, double value) {
  MapData map;
  map.name = name;
  map.values = {{value}};
  return map;
}

TEST(MapSet, KeepsOrderReplacesInPlaceAndErases) {
  MapSet maps;
  maps.set("veBins1", map_named("veBins1", 1.0));
  maps.set("veBins2", map_named("veBins2", 2.0));
  maps.set("veBins1", map_named("veBins1", 3.0));
  EXPECT_EQ(maps.names(), (std::vector<std::string>{"veBins1", "veBins2"}));
  EXPECT_EQ(maps.find("veBins1")->values[0][0], 3.0);
  EXPECT_TRUE(maps.erase("veBins1"));
  EXPECT_FALSE(maps.erase("veBins1"));
  EXPECT_EQ(maps.names(), (std::vector<std::string>{"veBins2"}));
  EXPECT_EQ(maps.find("missing"), nullptr);
}

// The window keeps pointers to the map on view and to the AFR target map
// while maps join and leave the set.
TEST(MapSet, MapsStayAtTheirAddressWhileOthersComeAndGo) {
  MapSet maps;
  maps.set("veBins1", map_named("veBins1", 1.0));
  MapData* shown = maps.find("veBins1");
  for (int i = 0; i < 100; ++i) maps.set("extra" + std::to_string(i), map_named("x", i));
  maps.set("AFR Target", map_named("AFR Target", 14.7));
  for (int i = 0; i < 100; i += 2) maps.erase("extra" + std::to_string(i));
  EXPECT_EQ(maps.find("veBins1"), shown);
  EXPECT_EQ(shown->values[0][0], 1.0);
}

}  // namespace
}  // namespace tracemill
