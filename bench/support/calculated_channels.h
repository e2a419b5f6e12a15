// The calculated channels the channel and load benchmarks define, as a tuner
// might: one over a logged channel, one over RPM, one over two derived channels.
#pragma once

#include "app/json.h"

#include <utility>

namespace tracemill::bench {

// The settings value of `calculated_channels` with those three definitions.
inline Json bench_calculated_channels() {
  Json definitions = Json::array();
  for (auto [name, expression] :
       {std::pair{"TPS percent", "channel(\"TPS 10Bit\") / 1023 * 100"}, std::pair{"Half RPM", "RPM / 2"},
        std::pair{"Lean", "AFR - channel(\"AFR Target\")"}}) {
    Json entry = Json::object();
    entry["name"] = name;
    entry["expression"] = expression;
    definitions.push_back(entry);
  }
  return definitions;
}

}  // namespace tracemill::bench
