#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "app/expressions.h"

namespace {

using tracemill::ChannelMap;
using tracemill::Samples;

ChannelMap make_log(std::size_t n) {
  ChannelMap log;
  Samples time(n), rpm(n), tps(n), ego(n);
  for (std::size_t i = 0; i < n; ++i) {
    time[i] = 0.01 * static_cast<double>(i);
    rpm[i] = 3000.0 + 2000.0 * std::sin(0.001 * static_cast<double>(i));
    tps[i] = static_cast<double>(i % 1024);
    ego[i] = 90.0 + static_cast<double>(i % 21);
  }
  log.set("Time", std::move(time));
  log.set("RPM", std::move(rpm));
  log.set("TPS 10Bit", std::move(tps));
  log.set("EGO Corr.", std::move(ego));
  for (int k = 0; k < 40; ++k) log.set("Channel " + std::to_string(k), Samples(n, 1.0));
  return log;
}

void BM_ChannelExpressionMillionSamples(benchmark::State& state) {
  const ChannelMap log = make_log(1000000);
  const std::string text = "(RPM * 2 + channel(\"TPS 10Bit\") / 1023 * 100) / 3 - min(EGO_Corr, 100)";
  for (auto _ : state) {
    Samples out = tracemill::evaluate_channel_expression(text, log);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_ChannelExpressionMillionSamples)->Unit(benchmark::kMillisecond);

// The same on the baseline instruction set, as on a processor without AVX2.
void BM_ChannelExpressionMillionSamplesBaseline(benchmark::State& state) {
  tracemill::_allow_wide_vectors(false);
  BM_ChannelExpressionMillionSamples(state);
  tracemill::_allow_wide_vectors(true);
}
BENCHMARK(BM_ChannelExpressionMillionSamplesBaseline)->Unit(benchmark::kMillisecond);

// About 10,000 characters of one flat sum: parsed, then walked once.
void BM_LongFlatSum(benchmark::State& state) {
  std::string text = "1";
  while (text.size() + 4 <= tracemill::MAX_EXPRESSION_LENGTH) text += "+1.5";
  for (auto _ : state) benchmark::DoNotOptimize(tracemill::evaluate_numeric_expression(text));
  state.SetLabel(std::to_string(text.size()) + " characters");
}
BENCHMARK(BM_LongFlatSum)->Unit(benchmark::kMillisecond);

// The same length of sums nested in brackets: refused beyond the nesting limit.
void BM_LongNestedSumRefused(benchmark::State& state) {
  std::string text;
  const int depth = static_cast<int>(tracemill::MAX_EXPRESSION_LENGTH / 5);
  for (int i = 0; i < depth; ++i) text += "(";
  text += "1";
  for (int i = 0; i < depth; ++i) text += "+1)";
  text.resize(std::min(text.size(), tracemill::MAX_EXPRESSION_LENGTH));
  for (auto _ : state) {
    try {
      tracemill::evaluate_numeric_expression(text);
      state.SkipWithError("not refused");
    } catch (const tracemill::ExpressionError&) {
    }
  }
  state.SetLabel(std::to_string(text.size()) + " characters");
}
BENCHMARK(BM_LongNestedSumRefused)->Unit(benchmark::kMillisecond);

// A 10,000-character sum of channel references over a short log.
void BM_LongChannelSum(benchmark::State& state) {
  const ChannelMap log = make_log(1000);
  std::string text = "RPM";
  while (text.size() + 11 <= tracemill::MAX_EXPRESSION_LENGTH) text += "+TPS_10Bit";
  for (auto _ : state) {
    Samples out = tracemill::evaluate_channel_expression(text, log);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(text.size()) + " characters");
}
BENCHMARK(BM_LongChannelSum)->Unit(benchmark::kMillisecond);

}  // namespace
