#include "app/builtin_channels.h"
#include "app/filters.h"
#include "app/parsers.h"
#include "app/wideband.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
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

void derived_channels(benchmark::State& state, const std::vector<double>& time,
                      const std::vector<double>& rpm, const std::vector<double>& speed_mph) {
  for (auto _ : state) {
    auto kmh = tracemill::speed_kmh_from_mph(speed_mph);
    auto acceleration = tracemill::acceleration_from_speed_mph(speed_mph, time);
    auto engine = tracemill::engine_acceleration_from_rpm(rpm, time);
    auto gear = tracemill::gear_from_rpm_and_speed_mph(rpm, speed_mph);
    benchmark::DoNotOptimize(kmh.data());
    benchmark::DoNotOptimize(acceleration.data());
    benchmark::DoNotOptimize(engine.data());
    benchmark::DoNotOptimize(gear.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(time.size()));
}

// A 330 KB log from a logger sampling at 20 kHz: about one second of rows,
// so every fit window holds the whole log. Read through the log reader.
void BM_DenseLog330KB(benchmark::State& state) {
  static const tracemill::LogData log = [] {
    const std::filesystem::path path = std::filesystem::temp_directory_path() / "channels_bench_dense.msl";
    std::string text = "Bench log\nTime\tRPM\tspeed mph\n";
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    char row[64];
    for (int i = 0; text.size() < 330'000; ++i) {
      const double t = 0.00005 * i;
      std::snprintf(row, sizeof row, "%.5f\t%.0f\t%.0f\n", t, 4000.0 + 800.0 * t + 30.0 * noise(rng),
                    50.0 + 10.0 * t);
      text += row;
    }
    std::ofstream(path, std::ios::binary) << text;
    tracemill::LogData parsed = tracemill::parse_msl(path);
    std::filesystem::remove(path);
    return parsed;
  }();
  derived_channels(state, log.time, log.channels.at("RPM"), log.channels.at("speed mph"));
}
BENCHMARK(BM_DenseLog330KB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two hours at 20 Hz from a logger that wrote no time: the Time column is
// constant. Argument 1: the speed column is there but holds no numbers.
void BM_ConstantTimeTwoHours20Hz(benchmark::State& state) {
  const Log& log = ride();
  const std::size_t n = 2 * 3600 * 20;
  const std::vector<double> time(n, 0.0);
  const std::vector<double> rpm(log.rpm.begin(), log.rpm.begin() + n);
  std::vector<double> speed(log.speed_mph.begin(), log.speed_mph.begin() + n);
  if (state.range(0) == 1) speed.assign(n, NAN);
  derived_channels(state, time, rpm, speed);
}
BENCHMARK(BM_ConstantTimeTwoHours20Hz)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two hours at 20 Hz whose time base restarts at zero half-way, with the last
// ten seconds before the restart missing: the window start stays behind the
// restart while the window end runs on.
void BM_ResetTimeBaseTwoHours20Hz(benchmark::State& state) {
  const Log& log = ride();
  const std::size_t n = 2 * 3600 * 20;
  std::vector<double> time(n), rpm(n), speed(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = i < n / 2 ? i : i - n / 2;
    time[i] = 0.05 * static_cast<double>(k);
    const bool missing = i < n / 2 && i + 200 >= n / 2;
    rpm[i] = missing ? NAN : log.rpm[i];
    speed[i] = missing ? NAN : log.speed_mph[i];
  }
  derived_channels(state, time, rpm, speed);
}
BENCHMARK(BM_ResetTimeBaseTwoHours20Hz)->Unit(benchmark::kMillisecond)->UseRealTime();

// Cost per sample of the windowed fit by window size (pairs per two-second
// window), across the size where the literal sums give way to block statistics.
void BM_WindowedFitByWindowPairs(benchmark::State& state) {
  const std::size_t pairs = static_cast<std::size_t>(state.range(0));
  const double rate = static_cast<double>(pairs - 1) / 2.0;
  const std::size_t n = 200'000;
  std::mt19937_64 rng(5);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> time(n), rpm(n);
  for (std::size_t i = 0; i < n; ++i) {
    time[i] = static_cast<double>(i) / rate;
    rpm[i] = 4000.0 + 30.0 * noise(rng);
  }
  for (auto _ : state) {
    auto slopes = tracemill::windowed_derivative_per_second(rpm, time, 1.0);
    benchmark::DoNotOptimize(slopes.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_WindowedFitByWindowPairs)
    ->Arg(41)
    ->Arg(129)
    ->Arg(201)
    ->Arg(257)
    ->Arg(321)
    ->Arg(513)
    ->Arg(1025)
    ->Arg(4097)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AfrDelta(benchmark::State& state) {
  const Log& log = ride();
  for (auto _ : state) {
    auto delta = tracemill::afr_delta_values(log.afr, log.target, log.time, 0.15);
    benchmark::DoNotOptimize(delta.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SAMPLES));
}
BENCHMARK(BM_AfrDelta)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time bases that do not simply ascend, over a million samples. Argument:
// 0 ascending with repeated times, 1 shuffled, 2 coarse whole seconds in any
// order, 3 ascending with NaN and infinite times sprinkled in, 4 restarting at
// zero half-way, 5 restarting at zero every 1,000 samples.
void BM_AfrDeltaTimeBase(benchmark::State& state) {
  const Log& log = ride();
  const int kind = static_cast<int>(state.range(0));
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> time(SAMPLES);
  double t = 0.0;
  for (std::size_t i = 0; i < SAMPLES; ++i) {
    switch (kind) {
      case 0:
        t += unit(rng) < 0.3 ? 0.0 : 0.05;
        break;
      case 1:
        t = unit(rng) * 0.05 * static_cast<double>(SAMPLES);
        break;
      case 2:
        t = std::floor(unit(rng) * 6.0);
        break;
      case 3: {
        t += 0.05;
        const double r = unit(rng);
        time[i] = r < 0.05 ? NAN : r < 0.07 ? INFINITY : r < 0.08 ? -INFINITY : t;
        continue;
      }
      case 4:
        t = 0.05 * static_cast<double>(i < SAMPLES / 2 ? i : i - SAMPLES / 2);
        break;
      default:
        t = 0.05 * static_cast<double>(i % 1000);
        break;
    }
    time[i] = t;
  }
  for (auto _ : state) {
    auto delta = tracemill::afr_delta_values(log.afr, log.target, time, 0.15);
    benchmark::DoNotOptimize(delta.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(SAMPLES));
}
BENCHMARK(BM_AfrDeltaTimeBase)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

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
