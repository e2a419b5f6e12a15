#include "app/builtin_channels.h"
#include "app/filters.h"
#include "app/wideband.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr std::size_t SAMPLES = 1'000'000;

// A 20 Hz ride: RPM and speed with noise, a few missing samples.
struct Log {
  std::vector<double> time, rpm, speed_mph, afr, target;
};

const Log& ride() {
  static const Log log = [] {
    Log l;
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t i = 0; i < SAMPLES; ++i) {
      const double t = 0.05 * static_cast<double>(i);
      l.time.push_back(t);
      const double rpm = 4000.0 + 2500.0 * std::sin(t / 7.0) + 30.0 * noise(rng);
      l.rpm.push_back(i % 997 == 0 ? NAN : std::round(rpm));
      l.speed_mph.push_back(std::round(std::max(0.0, 50.0 + 40.0 * std::sin(t / 23.0))));
      l.afr.push_back(13.5 + 0.8 * std::sin(t / 3.0) + 0.1 * noise(rng) + (i % 5003 == 0 ? 6.0 : 0.0));
      l.target.push_back(i % 40 < 20 ? 14.6 : 13.2);
    }
    return l;
  }();
  return log;
}

void BM_SpeedAccelerationEngineAccelerationGear(benchmark::State& state) {
  const Log& log = ride();
  for (auto _ : state) {
    auto kmh = tracemill::speed_kmh_from_mph(log.speed_mph);
    auto acceleration = tracemill::acceleration_from_speed_mph(log.speed_mph, log.time);
    auto engine = tracemill::engine_acceleration_from_rpm(log.rpm, log.time);
    auto gear = tracemill::gear_from_rpm_and_speed_mph(log.rpm, log.speed_mph);
    benchmark::DoNotOptimize(kmh.data());
    benchmark::DoNotOptimize(acceleration.data());
    benchmark::DoNotOptimize(engine.data());
    benchmark::DoNotOptimize(gear.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SAMPLES));
}
BENCHMARK(BM_SpeedAccelerationEngineAccelerationGear)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AfrDelta(benchmark::State& state) {
  const Log& log = ride();
  for (auto _ : state) {
    auto delta = tracemill::afr_delta_values(log.afr, log.target, log.time, 0.15);
    benchmark::DoNotOptimize(delta.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SAMPLES));
}
BENCHMARK(BM_AfrDelta)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpikeFilter(benchmark::State& state) {
  const Log& log = ride();
  for (auto _ : state) {
    auto filtered = tracemill::spike_filter(log.afr, 3);
    benchmark::DoNotOptimize(filtered.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SAMPLES));
}
BENCHMARK(BM_SpikeFilter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
