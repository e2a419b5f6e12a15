// The estimator on a 1,000,000-sample log at 20 Hz with the default settings,
// on a well-behaved time base and on the two time bases that would make a
// per-sample scan of the delay span quadratic: a time base that resets to zero
// every 10,000 samples, and one where every tenth time is NaN (whose producer
// is the last sample of the log).
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>

#include "app/builtin_channels.h"
#include "app/fuel_correction.h"

namespace tracemill {
namespace {

constexpr std::size_t SAMPLES = 1'000'000;

enum class TimeBase { Regular, ResetEvery10000, NaNTimes };

struct Log {
  ChannelMap channels;
  Samples time;
};

Log make_log(TimeBase base, bool with_engine_acceleration) {
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 1.0);
  Samples ego(SAMPLES), rpm(SAMPLES), tps(SAMPLES), o2(SAMPLES), clt(SAMPLES), load(SAMPLES), accel(SAMPLES),
      wue(SAMPLES), time(SAMPLES), regular_time(SAMPLES);
  for (std::size_t i = 0; i < SAMPLES; ++i) {
    const double t = static_cast<double>(i) * 0.05;
    // Slow cruise phases with occasional throttle blips.
    const double phase = std::sin(t * 0.05);
    rpm[i] = 3000.0 + 1500.0 * phase + 20.0 * noise(rng);
    tps[i] = 20.0 + 10.0 * phase + ((i / 400) % 7 == 0 ? 5.0 * noise(rng) : 0.2 * noise(rng));
    load[i] = 45.0 + 15.0 * phase + 0.5 * noise(rng);
    ego[i] = 100.0 + 4.0 * std::sin(t * 1.3) + 0.5 * noise(rng);
    o2[i] = std::sin(t * 2.1) > 0.0 ? 0.75 : 0.15;
    clt[i] = std::min(95.0, 40.0 + t * 0.1);
    accel[i] = (i / 1000) % 13 == 0 ? 5.0 : 0.0;
    wue[i] = t < 600.0 ? 110.0 : 100.0;
    regular_time[i] = t;
    switch (base) {
      case TimeBase::Regular:
        time[i] = t;
        break;
      case TimeBase::ResetEvery10000:
        time[i] = static_cast<double>(i % 10'000) * 0.05;
        break;
      case TimeBase::NaNTimes:
        time[i] = i % 10 == 5 ? std::numeric_limits<double>::quiet_NaN() : t;
        break;
    }
  }
  Log log;
  log.channels.set("EGO Corr.", ego);
  log.channels.set("RPM", rpm);
  log.channels.set("TPS", tps);
  log.channels.set("O2", o2);
  log.channels.set("CLT", clt);
  log.channels.set("Load", load);
  log.channels.set("Accel Corr.", accel);
  log.channels.set("WUE", wue);
  // Made over the regular time base, so that the odd time bases do not reject
  // every sample by their RPM rate and the delay spans are really searched.
  if (with_engine_acceleration) {
    log.channels.set(ENGINE_ACCELERATION_CHANNEL_NAME, engine_acceleration_from_rpm(rpm, regular_time));
  }
  log.time = std::move(time);
  return log;
}

// The log as the derived-channel sequence hands it over, with engine acceleration made.
void BM_Calculate(benchmark::State& state, TimeBase base) {
  const Log log = make_log(base, true);
  std::size_t accepted = 0;
  for (auto _ : state) {
    FuelCorrection estimator;
    auto result = estimator.calculate(log.channels, log.time);
    accepted = 0;
    for (double f : *result) accepted += std::isnan(f) ? 0 : 1;
    benchmark::DoNotOptimize(result);
  }
  state.counters["accepted"] = static_cast<double>(accepted);
}

// Without the channel the estimator computes engine acceleration itself.
void BM_CalculateWithOwnAcceleration(benchmark::State& state, TimeBase base) {
  const Log log = make_log(base, false);
  for (auto _ : state) {
    FuelCorrection estimator;
    auto result = estimator.calculate(log.channels, log.time);
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK_CAPTURE(BM_Calculate, regular, TimeBase::Regular)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Calculate, reset_every_10000, TimeBase::ResetEvery10000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Calculate, nan_times, TimeBase::NaNTimes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CalculateWithOwnAcceleration, regular, TimeBase::Regular)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CalculateWithOwnAcceleration, reset_every_10000, TimeBase::ResetEvery10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CalculateWithOwnAcceleration, nan_times, TimeBase::NaNTimes)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tracemill
