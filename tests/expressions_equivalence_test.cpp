// The evaluator against the one it replaced (tests/support/reference_expressions.h)
// on random expressions over random channels: the same bits for every sample,
// the same error kind and message for every failure.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "app/expressions.h"
#include "tests/support/reference_expressions.h"

namespace tracemill {
namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Restores the default instruction set when a test ends.
struct WideVectors {
  explicit WideVectors(bool allow) { _allow_wide_vectors(allow); }
  // Sets true whatever was in force before, so two of these must not be nested: the inner one
  // would end the outer one's setting.
  ~WideVectors() { _allow_wide_vectors(true); }
};

// Stricter than == for zeros, since 0.0 and -0.0 have different bits, and looser for NaN, where
// sign and payload are ignored and two NaNs count as equal.
bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// What one evaluation gave: samples, or the error's type and message.
struct Outcome {
  bool failed = false;
  std::string error;
  Samples samples;
};

template <class Evaluate>
Outcome outcome_of(Evaluate evaluate) {
  Outcome out;
  try {
    out.samples = evaluate();
  } catch (const std::exception& e) {
    out.failed = true;
    // typeid of the caught reference gives the type that was really thrown, so two errors with the
    // same text but different classes still differ.
    out.error = std::string(typeid(e).name()) + ": " + e.what();
  }
  return out;
}

// Empty when equal, else what differs.
std::string difference(const Outcome& got, const Outcome& want) {
  // Errors are compared first, then sizes, so the loop below can index both sample lists. A failed
  // evaluation leaves its samples empty.
  if (got.failed != want.failed || got.error != want.error)
    return "error \"" + got.error + "\" where the reference gave \"" + want.error + "\"";
  if (got.samples.size() != want.samples.size())
    return std::to_string(got.samples.size()) + " samples where the reference gave " +
           std::to_string(want.samples.size());
  // Stops at the first differing sample. std::to_string prints six decimals, so the two values in
  // the message can look alike although their bits differ.
  for (std::size_t i = 0; i < got.samples.size(); ++i)
    if (!same_bits(got.samples[i], want.samples[i]))
      return "sample " + std::to_string(i) + " is " + std::to_string(got.samples[i]) +
             " where the reference gave " + std::to_string(want.samples[i]);
  return {};
}

// Random logs and expression texts from one seeded engine. The standard fixes the engine's numbers
// but not what the distributions make of them, so a seed repeats its cases only with the same
// standard library.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }
  // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap round to the largest size; pick
  // therefore needs a list that is not empty.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

  // Mostly ordinary numbers, often the values that IEEE arithmetic treats
  // apart: NaN, infinities, signed zeros, the largest and the smallest.
  double sample() {
    // 5e-324 is the smallest subnormal double and 2.2250738585072014e-308 the smallest normal one.
    // 9007199254740993.0 has no double of its own and is stored as 9007199254740992.
    static const std::vector<double> odd = {
        NaN,  -NaN, INF, -INF, 0.0, -0.0, 1e308, -1e308, 5e-324, -5e-324, 2.2250738585072014e-308, 0.5,
        -0.5, 1.5,  2.5, -2.5, 1.0, -1.0, 3.0,   1023.0, 1e-300, 1e300,   9007199254740993.0};
    // One draw selects the band, so the limits add up: 25% odd values, 20% whole numbers from -100
    // to 100, 15% with powers of ten from -20 to 19, and the remaining 40% between -1500 and 3500.
    const double r = unit();
    if (r < 0.25) return pick(odd);
    if (r < 0.45) return std::round(unit() * 200.0 - 100.0);
    if (r < 0.6) return (unit() - 0.5) * std::pow(10.0, std::floor(unit() * 40.0 - 20.0));
    return (unit() - 0.3) * 5000.0;
  }

  Samples samples(std::size_t n) {
    Samples out(n);
    for (double& v : out) v = sample();
    return out;
  }

  // A log whose first channel has n samples, with channels of one sample,
  // of no samples and of another length beside the ordinary ones.
  ChannelMap log(std::size_t n) {
    ChannelMap m;
    m.set("Time", samples(n));
    m.set("RPM", samples(n));
    m.set("TPS 10Bit", samples(n));
    m.set("EGO Corr.", samples(n));
    m.set("One", samples(1));
    if (unit() < 0.3) m.set("None Yet", Samples{});
    // The length never equals n: 10 gives 7 and 2 gives 4. Up to 3 the count goes up instead,
    // because n - 3 would leave nothing or wrap below zero.
    if (unit() < 0.3) m.set("Short", samples(n > 3 ? n - 3 : n + 2));
    return m;
  }

  std::string literal() {
    static const std::vector<std::string> literals = {"0",      "1",
                                                      "2",      "3",
                                                      "100",    "1023",
                                                      "0.5",    "2.5",
                                                      "-0.0",   "0.0",
                                                      "1e308",  "1e400",
                                                      "5e-324", "1e-320",
                                                      "0x10",   "0b11",
                                                      "True",   "False",
                                                      "3.5",    "0.1",
                                                      "7",      "9007199254740993"};
    return pick(literals);
  }

  std::string channel_reference() {
    // The same channels in several spellings, by name in either case, in identifier form and
    // through channel(), so that the lookup rules are compared along with the arithmetic.
    static const std::vector<std::string> references = {
        "RPM",  "rpm", "TPS_10Bit", "channel(\"TPS 10Bit\")", "EGO_Corr", "channel('EGO Corr.')",
        "Time", "One", "ONE"};
    // Rarely a channel of another length, or none at all: either ends the
    // evaluation, so often they would leave little else to compare.
    static const std::vector<std::string> rare = {"None_Yet", "Short", "Missing", "channel('One')"};
    return unit() < 0.04 ? pick(rare) : pick(references);
  }

  std::string function(bool channels, int depth) {
    static const std::vector<std::string> one = {"abs", "sqrt", "log", "log10", "sin", "cos", "tan", "round"};
    static const std::vector<std::string> two = {"min", "max"};
    const bool pair = unit() < 0.35;
    std::string name = pair ? pick(two) : pick(one);
    // Function names are matched without regard to case, and a capital now and then keeps that
    // covered. The shift relies on the names starting with a lower-case ASCII letter.
    if (unit() < 0.1) name[0] = static_cast<char>(name[0] - 'a' + 'A');
    std::size_t arity = pair ? 2 : 1;
    if (unit() < 0.03) arity = below(4);  // a wrong number of arguments
    std::string text = name + "(";
    for (std::size_t i = 0; i < arity; ++i) text += (i ? ", " : "") + expression(channels, depth - 1);
    return text + ")";
  }

  // Builds a text by recursion; each level passes on depth - 1, and at 0 only a literal or channel
  // reference is left, so it ends. Without channels every leaf is a literal. About half of the
  // signed and binary forms go without brackets, which leaves the grouping to the precedence rules
  // of both evaluators.
  std::string expression(bool channels, int depth) {
    const double r = unit();
    if (depth <= 0 || r < 0.2) return channels && unit() < 0.6 ? channel_reference() : literal();
    if (r < 0.3) {
      const std::string text = (unit() < 0.7 ? "-" : "+") + expression(channels, depth - 1);
      return unit() < 0.5 ? "(" + text + ")" : text;
    }
    if (r < 0.45) return function(channels, depth);
    if (r < 0.47) {
      // These parse but are refused in evaluation, so both evaluators must give the same refusal.
      static const std::vector<std::string> refused = {" // ", " < ", " & "};
      return "(" + expression(channels, depth - 1) + pick(refused) + expression(channels, depth - 1) + ")";
    }
    static const std::vector<std::string> operators = {" + ", " - ", " * ", " / ", " % ", " ** "};
    // C++ leaves open which operand of + is evaluated first, so the text made from a seed can also
    // depend on the compiler.
    std::string text = expression(channels, depth - 1) + pick(operators) + expression(channels, depth - 1);
    return unit() < 0.5 ? "(" + text + ")" : text;
  }

 private:
  std::mt19937_64 rng_;
};

// Bit patterns of every sample of every channel, to see that none changed.
std::vector<std::uint64_t> fingerprint(const ChannelMap& log) {
  // Bits instead of doubles, because a NaN sample would make two equal lists compare unequal.
  std::vector<std::uint64_t> out;
  for (const auto& [name, samples] : log)
    for (double v : *samples) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

void compare_channel_expressions(bool wide, std::uint64_t seed) {
  // Held by name until the function returns, which includes the early return of a failing ASSERT,
  // so the setting never leaks into the next test.
  const WideVectors vectors(wide);
  Generator gen(seed);
  // Lengths below, at and across block boundaries of the evaluator.
  const std::vector<std::size_t> lengths = {0,   1,   2,   3,   5,    17,   40,   255, 256,
                                            257, 511, 512, 513, 1023, 1024, 1025, 2500};
  int failures = 0, arrays = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    // Every third trial takes a length from the list; the others have 0 to 11 samples, which keeps
    // them quick.
    const std::size_t n = trial % 3 == 0 ? gen.pick(lengths) : gen.below(12);
    const ChannelMap log = gen.log(n);
    const std::vector<std::uint64_t> before = fingerprint(log);
    const std::string text = gen.expression(true, 1 + static_cast<int>(gen.below(5)));
    SCOPED_TRACE(text + " over " + std::to_string(n) + " samples, trial " + std::to_string(trial));
    const Outcome got = outcome_of([&] { return evaluate_channel_expression(text, log); });
    const Outcome want = outcome_of([&] { return reference::evaluate_channel_expression(text, log); });
    // ASSERT leaves the function at the first mismatch, and the trace above then shows the
    // expression, length and trial.
    ASSERT_EQ(difference(got, want), "");
    ASSERT_EQ(fingerprint(log), before) << "a channel was written";
    failures += got.failed;
    arrays += !got.failed;
  }
  // The mix must exercise both results and failures.
  EXPECT_GT(failures, 300);
  EXPECT_GT(arrays, 1000);
}

TEST(ExpressionEquivalence, ChannelExpressionsMatchTheCopyingEvaluator) {
  compare_channel_expressions(true, 107);
}

TEST(ExpressionEquivalence, BaselineInstructionSetMatchesToo) { compare_channel_expressions(false, 1107); }

// The evaluator's own values: kind, number or samples, and the non-real mark.
TEST(ExpressionEquivalence, EvaluatorValuesMatch) {
  Generator gen(7);
  for (int trial = 0; trial < 2000; ++trial) {
    const ChannelMap log = gen.log(gen.below(700));
    const std::string text = gen.expression(gen.unit() < 0.7, 1 + static_cast<int>(gen.below(4)));
    SCOPED_TRACE(text);
    const ChannelLookup lookup(log);
    const reference::ChannelLookup reference_lookup(log);
    std::string got_error, want_error;
    ExpressionValue got;
    reference::ExpressionValue want;
    try {
      got = _ExpressionEvaluator(lookup).evaluate(text);
    } catch (const std::exception& e) {
      got_error = std::string(typeid(e).name()) + ": " + e.what();
    }
    try {
      want = reference::_ExpressionEvaluator(reference_lookup).evaluate(text);
    } catch (const std::exception& e) {
      want_error = std::string(typeid(e).name()) + ": " + e.what();
    }
    ASSERT_EQ(got_error, want_error);
    // The two errors were just found equal, so an empty one means that both evaluations succeeded
    // and both values are set.
    if (!got_error.empty()) continue;
    // The two kinds are separate enum types and are compared by number, so their enumerators must
    // keep the same order.
    ASSERT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind));
    ASSERT_EQ(got.non_real, want.non_real);
    if (!got.is_array()) {
      ASSERT_TRUE(same_bits(got.number, want.number)) << got.number << " vs " << want.number;
    } else {
      // Wrapped as successful outcomes only to reuse the sample comparison of difference().
      Outcome g, w;
      g.samples = got.samples;
      w.samples = want.samples;
      ASSERT_EQ(difference(g, w), "");
    }
  }
}

// Numbers alone: literal arithmetic with its errors, and computed numbers.
TEST(ExpressionEquivalence, NumericExpressionsMatch) {
  Generator gen(11);
  int values = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const std::string text = gen.expression(false, 1 + static_cast<int>(gen.below(6)));
    SCOPED_TRACE(text);
    const Outcome got = outcome_of([&] { return Samples{evaluate_numeric_expression(text)}; });
    const Outcome want = outcome_of([&] { return Samples{reference::evaluate_numeric_expression(text)}; });
    ASSERT_EQ(difference(got, want), "");
    values += !got.failed;
  }
  EXPECT_GT(values, 1000);
}

// Long flat chains near the length limit, mixing channels and numbers.
TEST(ExpressionEquivalence, LongChainsMatch) {
  Generator gen(13);
  static const std::vector<std::string> operators = {"+", "-", "*", "/"};
  for (int trial = 0; trial < 20; ++trial) {
    const ChannelMap log = gen.log(trial % 2 ? 600 : 3);
    std::string text = "RPM";
    // One round adds at most 21 characters, an operator and the 20 of channel('EGO Corr.'), so
    // stopping 40 short keeps the text within the limit.
    while (text.size() < MAX_EXPRESSION_LENGTH - 40) {
      text += gen.pick(operators);
      static const std::vector<std::string> references = {"RPM", "TPS_10Bit", "channel('EGO Corr.')", "One"};
      text += gen.unit() < 0.5 ? gen.pick(references) : gen.literal();
    }
    SCOPED_TRACE(trial);
    const Outcome got = outcome_of([&] { return evaluate_channel_expression(text, log); });
    const Outcome want = outcome_of([&] { return reference::evaluate_channel_expression(text, log); });
    ASSERT_EQ(difference(got, want), "");
  }
}

}  // namespace
}  // namespace tracemill
