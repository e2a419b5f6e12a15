// The channel-expression language: arithmetic over a log's channels for
// calculated channels, and over numbers alone for typed map-cell values.
//
// Failures: ExpressionError for everything the language refuses; the
// arithmetic of number literals raises ZeroDivisionError and OverflowError,
// too few function arguments and non-real results raise TypeError, and two
// sample arrays of different lengths raise a plain InvalidValueError.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/channel_map.h"
#include "app/errors.h"
#include "app/expressions_parser.h"

namespace tracemill {

// One value during evaluation.
struct ExpressionValue {
  enum class Kind {
    LITERAL,   // made from number literals by operators alone
    COMPUTED,  // one number that a function produced
    ARRAY,     // one double per sample
  };
  Kind kind = Kind::LITERAL;
  double number = 0.0;
  bool non_real = false;  // a literal power with no real value, such as (-8) ** 0.5
  Samples samples;

  bool is_array() const { return kind == Kind::ARRAY; }
};

// Case-insensitive lookup of the caller's channels, made for one evaluation.
class ChannelLookup {
 public:
  explicit ChannelLookup(const ChannelMap& channels);

  // A fresh copy of the samples of the channel that `name` denotes; throws
  // ExpressionError "Unknown Channel: <name>" when there is none.
  Samples array(const std::string& name) const;
  // The stored samples of that channel, read in place (valid while the
  // caller's map is unchanged); throws like array().
  const Samples& samples(const std::string& name) const;
  // The name of the channel `name` denotes, or nullptr.
  const std::string* find(const std::string& name) const;

  // Full Unicode case folding.
  static std::string _key(std::string_view name);
  // Folded, runs of non-word characters as one "_", no "_" at either end,
  // "_" in front of a leading digit.
  static std::string _identifier(std::string_view name);

  const ChannelMap& channels;

 private:
  std::unordered_map<std::string, const ChannelMap::Entry*> _by_key;
  std::unordered_map<std::string, const ChannelMap::Entry*> _by_identifier;
};

enum class ExpressionFunction { ABS, SQRT, LOG, LOG10, SIN, COS, TAN, ROUND, MIN, MAX };

struct AllowedFunction {
  const char* name;  // lower case
  ExpressionFunction function;
  int arity;
};

struct ExpressionOperator {
  const char* symbol;
  Operator op;
};

extern const std::array<AllowedFunction, 10> _ALLOWED_FUNCTIONS;
extern const std::array<ExpressionOperator, 6> _BINARY_OPERATORS;
extern const std::array<ExpressionOperator, 2> _UNARY_OPERATORS;

class _ExpressionEvaluator {
 public:
  explicit _ExpressionEvaluator(const ChannelLookup& lookup) : lookup(lookup) {}

  // Parses the text and evaluates it. A text that does not parse throws
  // ExpressionError "Invalid expression syntax" with the parser's
  // ExpressionSyntaxError nested as its cause.
  ExpressionValue evaluate(std::string_view expression) const;
  // The value of one node of a parsed tree, and of one call node.
  ExpressionValue _eval(const ExpressionNode& node) const;
  ExpressionValue _eval_call(const ExpressionNode& node) const;

  const ChannelLookup& lookup;
};

// Whether evaluation may use AVX2 where the processor has it (the default).
// The results are the same bits either way; tests switch it off to run the
// baseline code too.
void _allow_wide_vectors(bool allow);

// One double per sample of the first channel of `channels`.
Samples evaluate_channel_expression(std::string_view expression, const ChannelMap& channels);

// One finite double from an expression that names no channel.
double evaluate_numeric_expression(std::string_view expression);

}  // namespace tracemill
