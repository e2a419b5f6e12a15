// The channel-expression evaluator as it stood before it read channels in
// place and ran in blocks: every reference copies its channel, every
// operation makes or rewrites a whole array. Kept as the reference that the
// evaluator must match bit for bit, error for error.
#pragma once

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/expressions.h"

namespace tracemill::reference {

using tracemill::_ALLOWED_FUNCTIONS;
using tracemill::_BINARY_OPERATORS;
using tracemill::_UNARY_OPERATORS;
using tracemill::AllowedFunction;
using tracemill::ExpressionFunction;
using tracemill::ExpressionOperator;

// One value during evaluation.
struct ExpressionValue {
  // The kind picks the arithmetic. Two LITERAL operands go through literal_binary, which throws on
  // a zero divisor; as soon as one side is COMPUTED or ARRAY, ieee_binary applies plain
  // floating-point rules. So 1 / 0 throws, while abs(1) / 0 gives infinity.
  enum class Kind {
    LITERAL,   // made from number literals by operators alone
    COMPUTED,  // one number that a function produced
    ARRAY,     // one double per sample
  };
  Kind kind = Kind::LITERAL;
  double number = 0.0;
  // Set by non_real_value() alone, so the kind is LITERAL and number is NaN. The flag has to be
  // tested before number is used, or the NaN would pass as an ordinary result.
  bool non_real = false;  // a literal power with no real value, such as (-8) ** 0.5
  // Filled for ARRAY only, and number then stays 0.0 and means nothing.
  Samples samples;

  bool is_array() const { return kind == Kind::ARRAY; }
};

// Case-insensitive lookup of the caller's channels, made for one evaluation.
class ChannelLookup {
 public:
  // Keeps a reference to the map and pointers to its entries, so the map must outlive the lookup
  // and stay unchanged while it is in use.
  explicit ChannelLookup(const ChannelMap& channels);

  // A fresh copy of the samples of the channel that `name` denotes; throws
  // ExpressionError "Unknown Channel: <name>" when there is none.
  Samples array(const std::string& name) const;
  // The name of the channel `name` denotes, or nullptr.
  const std::string* find(const std::string& name) const;

  // Full Unicode case folding.
  static std::string _key(std::string_view name);
  // Folded, runs of non-word characters as one "_", no "_" at either end,
  // "_" in front of a leading digit.
  static std::string _identifier(std::string_view name);

  const ChannelMap& channels;

 private:
  // Asked first. The identifier index below is the fallback that lets "speed mph" be written as
  // speed_mph in an expression.
  std::unordered_map<std::string, const ChannelMap::Entry*> _by_key;
  std::unordered_map<std::string, const ChannelMap::Entry*> _by_identifier;
};

class _ExpressionEvaluator {
 public:
  // Only a reference is kept, so the lookup must outlive the evaluator.
  explicit _ExpressionEvaluator(const ChannelLookup& lookup) : lookup(lookup) {}

  // Parses the text and evaluates it. A text that does not parse throws
  // ExpressionError "Invalid expression syntax" with the parser's
  // ExpressionSyntaxError nested as its cause.
  ExpressionValue evaluate(std::string_view expression) const;
  // Recurses for unary operands, call arguments and right operands; chains of left operands go to
  // eval_binary_chain.
  ExpressionValue _eval(const ExpressionNode& node) const;
  ExpressionValue _eval_call(const ExpressionNode& node) const;

  const ChannelLookup& lookup;

 private:
  // The caller has already checked that the node is a binary operation with an evaluated operator,
  // so at least one operator is on the spine.
  ExpressionValue eval_binary_chain(const ExpressionNode& node) const;
};

// ---------------------------------------------------------------- Lookup

namespace detail {

// Every reader of an error's what() stops at a NUL, so a NUL in a name goes
// into a message as the symbol for NUL (U+2400) and the whole name is shown.
inline std::string shown_name(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\0') {
      out += "\u2400";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace detail

inline ChannelLookup::ChannelLookup(const ChannelMap& channels) : channels(channels) {
  for (const ChannelMap::Entry& entry : channels) {
    // Assignment replaces, so when two names fold to the same text the one later in map order
    // wins. The identifier index does the same: "speed mph" and "speed-mph" both become speed_mph.
    _by_key[_key(entry.first)] = &entry;
    _by_identifier[_identifier(entry.first)] = &entry;
  }
}

inline std::string ChannelLookup::_key(std::string_view name) { return fold_case(name); }

inline std::string ChannelLookup::_identifier(std::string_view name) {
  const std::string folded = fold_case(name);
  // Traced for "EGO Corr.": folding gives "ego corr.", the space and the full stop each become "_"
  // to give "ego_corr_", and the trim below leaves "ego_corr".
  std::string out;
  bool in_gap = false;
  for (std::size_t i = 0; i < folded.size();) {
    const std::size_t start = i;
    UChar32 c = 0;
    // Advances i past one whole code point and sets c negative for ill-formed UTF-8. Such bytes
    // must not reach the property lookup, so they count as non-word.
    U8_NEXT(folded.data(), i, folded.size(), c);
    // Word characters are letters and numbers of any script plus "_". Combining marks and
    // punctuation are not.
    const bool word = c == '_' || (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0);
    if (!word) {
      // Only the first character of a gap writes "_". An underscore in the name itself counts as a
      // word character, so "a__b" keeps both.
      if (!in_gap) out += '_';
      in_gap = true;
      continue;
    }
    in_gap = false;
    out.append(folded, start, i - start);
  }
  const std::size_t first = out.find_first_not_of('_');
  // A name with no letter or number at all has the empty identifier.
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  std::size_t i = 0;
  UChar32 lead = 0;
  U8_NEXT(out.data(), i, out.size(), lead);
  const int numeric = u_getIntPropertyValue(lead, UCHAR_NUMERIC_TYPE);
  // An identifier cannot start with a digit, so "2nd gear" becomes _2nd_gear. The numeric type
  // also catches digits outside 0 to 9, such as a superscript two.
  if (numeric == U_NT_DECIMAL || numeric == U_NT_DIGIT) out.insert(out.begin(), '_');
  return out;
}

// Tries the two indexes in the same order as array(), so both settle on the same channel. The
// pointer leads into the caller's map and lives no longer than that entry.
inline const std::string* ChannelLookup::find(const std::string& name) const {
  auto by_key = _by_key.find(_key(name));
  if (by_key != _by_key.end()) return &by_key->second->first;
  auto by_identifier = _by_identifier.find(_identifier(name));
  if (by_identifier != _by_identifier.end()) return &by_identifier->second->first;
  return nullptr;
}

inline Samples ChannelLookup::array(const std::string& name) const {
  const ChannelMap::Entry* entry = nullptr;
  auto by_key = _by_key.find(_key(name));
  if (by_key != _by_key.end()) {
    entry = by_key->second;
  } else {
    auto by_identifier = _by_identifier.find(_identifier(name));
    if (by_identifier != _by_identifier.end()) entry = by_identifier->second;
  }
  if (!entry) throw ExpressionError("Unknown Channel: " + detail::shown_name(name));
  // The copy is needed because combine() and map_value() overwrite samples in place, which would
  // otherwise change the log's own data. A channel with a null pointer counts as having no
  // samples.
  return entry->second ? *entry->second : Samples{};
}

// ---------------------------------------------------------------- Arithmetic

namespace detail {

inline ExpressionValue literal(double v) {
  ExpressionValue out;
  out.number = v;
  return out;
}

inline ExpressionValue computed(double v) {
  ExpressionValue out;
  out.kind = ExpressionValue::Kind::COMPUTED;
  out.number = v;
  return out;
}

inline ExpressionValue array_value(Samples samples) {
  ExpressionValue out;
  out.kind = ExpressionValue::Kind::ARRAY;
  out.samples = std::move(samples);
  return out;
}

// The kind stays LITERAL, so further literal operators carry the flag on instead of failing at
// once.
inline ExpressionValue non_real_value() {
  ExpressionValue out;
  out.non_real = true;
  out.number = std::nan("");
  return out;
}

// The remainder of floored division: the sign of the divisor.
inline double floored_mod(double x, double y) {
  double r = std::fmod(x, y);
  if (r != 0.0) {
    // fmod takes the sign of x, so a result on the wrong side is moved by one divisor: -7 mod 3
    // gives -1, then 2; 7 mod -3 gives 1, then -2. With y zero, r is NaN and passes through
    // unchanged.
    if ((r < 0.0) != (y < 0.0)) r += y;
  } else {
    // An exact multiple gives a zero with the divisor's sign, so -6 mod 3 is +0.0, where fmod
    // alone gives -0.0.
    r = std::copysign(0.0, y);
  }
  return r;
}

// True for infinities and false for NaN; literal_power handles both before it asks.
inline bool is_integral(double v) { return std::floor(v) == v; }

inline ExpressionValue literal_power(double x, double y) {
  // Comes first, so any real base to the power zero is 1, zero and NaN included.
  if (y == 0.0) return literal(1.0);
  // Must precede the overflow check below, where an infinite result is taken as proof that finite
  // operands overflowed.
  if (std::isnan(x) || std::isnan(y) || std::isinf(x) || std::isinf(y)) return literal(std::pow(x, y));
  if (x == 0.0 && y < 0.0) throw ZeroDivisionError("Zero cannot be raised to a negative power");
  // (-8) ** 0.5 has no real value, but (-8) ** 3 goes on to give -512.
  if (x < 0.0 && !is_integral(y)) return non_real_value();
  const double r = std::pow(x, y);
  // 10 ** 400 ends here. A result too small, such as 10 ** -400, becomes 0 without an error.
  if (std::isinf(r)) throw OverflowError("Result of a power is too large");
  return literal(r);
}

inline ExpressionValue literal_binary(Operator op, const ExpressionValue& a, const ExpressionValue& b) {
  const double x = a.number, y = b.number;
  if (a.non_real || b.non_real) {
    // Stays non-real up to the result, which then fails as a type error.
    if ((op == Operator::Div || op == Operator::Mod) && !b.non_real && y == 0.0)
      throw ZeroDivisionError("Division by zero");
    // The zero divisor is tested first, so ((-8) ** 0.5) % 0 is a division error and ((-8) ** 0.5)
    // % 3 a type error.
    if (op == Operator::Mod) throw TypeError("The remainder of a non-real value is undefined");
    // Holds for a zero exponent too: ((-8) ** 0.5) ** 0 stays non-real and does not become 1.
    return non_real_value();
  }
  switch (op) {
    case Operator::Add:
      // Unlike powers, sums, differences and products are not checked for overflow: 1e308 * 10 is
      // a literal infinity.
      return literal(x + y);
    case Operator::Sub:
      return literal(x - y);
    case Operator::Mult:
      return literal(x * y);
    case Operator::Div:
      if (y == 0.0) throw ZeroDivisionError("Division by zero");
      return literal(x / y);
    case Operator::Mod:
      if (y == 0.0) throw ZeroDivisionError("Remainder of a division by zero");
      return literal(floored_mod(x, y));
    case Operator::Pow:
      return literal_power(x, y);
    default:
      break;
  }
  return literal(std::nan(""));
}

// Must not return, as combine() would then go on and treat the second array as a single number.
[[noreturn]] inline void length_mismatch(std::size_t a, std::size_t b) {
  throw InvalidValueError("Channels of different lengths cannot be combined (" + std::to_string(a) + " and " +
                          std::to_string(b) + " samples)");
}

// Element-wise f over two values of which at least one is a sample array; a
// single number, or an array of one sample, stands for every element.
template <class F>
ExpressionValue combine(ExpressionValue a, ExpressionValue b, F f) {
  // Both values are owned here, so the result is written into one of the operands and no third
  // array is allocated.
  if (a.is_array() && b.is_array()) {
    Samples& xs = a.samples;
    Samples& ys = b.samples;
    // Tested before the one-sample cases. Lengths 500 and 500 pair up, 1 and 500 stretch the
    // single sample, 2 and 500 throw.
    if (xs.size() == ys.size()) {
      const std::size_t n = xs.size();
      double* x = xs.data();
      const double* y = ys.data();
      for (std::size_t i = 0; i < n; ++i) x[i] = f(x[i], y[i]);
      return a;
    }
    if (xs.size() == 1) {
      const double x = xs[0];
      // The array is now the right operand but f still gets the left one first, which matters for
      // subtraction, division, remainder and powers.
      for (double& v : ys) v = f(x, v);
      return b;
    }
    if (ys.size() == 1) {
      const double y = ys[0];
      for (double& v : xs) v = f(v, y);
      return a;
    }
    length_mismatch(xs.size(), ys.size());
  }
  if (a.is_array()) {
    const double y = b.number;
    for (double& v : a.samples) v = f(v, y);
    return a;
  }
  const double x = a.number;
  for (double& v : b.samples) v = f(x, v);
  return b;
}

template <class F>
ExpressionValue map_value(ExpressionValue a, F f) {
  // A single number comes out as COMPUTED even when it went in as a literal, so later arithmetic
  // on it no longer throws.
  if (!a.is_array()) return computed(f(a.number));
  for (double& v : a.samples) v = f(v);
  return a;
}

// min and max let NaN through from either side.
inline double nan_min(double x, double y) { return std::isnan(x) || std::isnan(y) ? x + y : (y < x ? y : x); }
inline double nan_max(double x, double y) { return std::isnan(x) || std::isnan(y) ? x + y : (y > x ? y : x); }

template <class F>
ExpressionValue apply_two(ExpressionValue a, ExpressionValue b, F f) {
  // combine() needs at least one array, so two single numbers are settled here.
  if (!a.is_array() && !b.is_array()) return computed(f(a.number, b.number));
  return combine(std::move(a), std::move(b), f);
}

// Nothing here throws for a value: dividing by zero gives infinity or NaN, and a negative base
// with a fractional exponent gives NaN. One such sample therefore does not fail a whole channel.
inline ExpressionValue ieee_binary(Operator op, ExpressionValue a, ExpressionValue b) {
  switch (op) {
    case Operator::Add:
      return apply_two(std::move(a), std::move(b), [](double x, double y) { return x + y; });
    case Operator::Sub:
      return apply_two(std::move(a), std::move(b), [](double x, double y) { return x - y; });
    case Operator::Mult:
      return apply_two(std::move(a), std::move(b), [](double x, double y) { return x * y; });
    case Operator::Div:
      return apply_two(std::move(a), std::move(b), [](double x, double y) { return x / y; });
    case Operator::Mod:
      return apply_two(std::move(a), std::move(b), floored_mod);
    case Operator::Pow:
      return apply_two(std::move(a), std::move(b), [](double x, double y) { return std::pow(x, y); });
    default:
      break;
  }
  return computed(std::nan(""));
}

inline ExpressionValue apply_binary(Operator op, ExpressionValue a, ExpressionValue b) {
  using Kind = ExpressionValue::Kind;
  if (a.kind == Kind::LITERAL && b.kind == Kind::LITERAL) return literal_binary(op, a, b);
  // Without this the NaN held in number would spread through the samples as if it were data.
  if (a.non_real || b.non_real) throw TypeError("A non-real value cannot be combined with computed values");
  return ieee_binary(op, std::move(a), std::move(b));
}

inline ExpressionValue apply_unary(Operator op, ExpressionValue a) {
  if (op == Operator::UAdd) return a;
  // Negation keeps a literal a literal, so 1 / -0 still throws as a division by zero. The non-real
  // flag is kept too, as only number changes.
  if (a.kind == ExpressionValue::Kind::LITERAL) {
    a.number = -a.number;
    return a;
  }
  return map_value(std::move(a), [](double x) { return -x; });
}

inline ExpressionValue apply_function(const AllowedFunction& fn, std::vector<ExpressionValue> args) {
  // Checked before the switch, which reads args[0] and args[1] without looking at the size.
  if (static_cast<int>(args.size()) != fn.arity)
    throw TypeError(std::string(fn.name) + "() takes " + std::to_string(fn.arity) +
                    (fn.arity == 1 ? " argument (" : " arguments (") + std::to_string(args.size()) +
                    " given)");
  for (const ExpressionValue& arg : args)
    if (arg.non_real) throw TypeError(std::string(fn.name) + "() cannot take a non-real value");
  switch (fn.function) {
    case ExpressionFunction::ABS:
      return map_value(std::move(args[0]), [](double x) { return std::fabs(x); });
    case ExpressionFunction::SQRT:
      return map_value(std::move(args[0]), [](double x) { return std::sqrt(x); });
    case ExpressionFunction::LOG:
      return map_value(std::move(args[0]), [](double x) { return std::log(x); });
    case ExpressionFunction::LOG10:
      return map_value(std::move(args[0]), [](double x) { return std::log10(x); });
    case ExpressionFunction::SIN:
      return map_value(std::move(args[0]), [](double x) { return std::sin(x); });
    case ExpressionFunction::COS:
      return map_value(std::move(args[0]), [](double x) { return std::cos(x); });
    case ExpressionFunction::TAN:
      return map_value(std::move(args[0]), [](double x) { return std::tan(x); });
    // The program never leaves the default rounding mode, so this is half to even.
    case ExpressionFunction::ROUND:
      // round(2.5) gives 2 and round(3.5) gives 4.
      return map_value(std::move(args[0]), [](double x) { return std::nearbyint(x); });
    case ExpressionFunction::MIN:
      return apply_two(std::move(args[0]), std::move(args[1]), nan_min);
    case ExpressionFunction::MAX:
      return apply_two(std::move(args[0]), std::move(args[1]), nan_max);
  }
  return computed(std::nan(""));
}

// The operator table decides what is evaluated; an operator that parses but is not listed is
// refused by _eval.
inline bool is_evaluated_binary(Operator op) {
  for (const ExpressionOperator& entry : _BINARY_OPERATORS)
    if (entry.op == op) return true;
  return false;
}

inline bool is_evaluated_unary(Operator op) {
  for (const ExpressionOperator& entry : _UNARY_OPERATORS)
    if (entry.op == op) return true;
  return false;
}

[[noreturn]] inline void refuse(const ExpressionNode& node) {
  throw ExpressionError(std::string("Unsupported expression element: ") + node_kind_word(node.kind));
}

// Only for single numbers: callers test is_array() first, since an array would yield its unused
// 0.0.
inline double to_real(const ExpressionValue& value) {
  if (value.non_real) throw TypeError("Expression result is not a real number");
  return value.number;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------- Evaluator

inline ExpressionValue _ExpressionEvaluator::evaluate(std::string_view expression) const {
  ExpressionTree tree;
  try {
    // Only syntax errors are wrapped; anything else thrown here or during evaluation reaches the
    // caller as it is.
    tree = parse_expression(expression);
  } catch (const ExpressionSyntaxError&) {
    std::throw_with_nested(ExpressionError("Invalid expression syntax"));
  }
  return _eval(*tree.root);
}

inline ExpressionValue _ExpressionEvaluator::_eval(const ExpressionNode& node) const {
  switch (node.kind) {
    case NodeKind::Number:
      // Raised when evaluation reaches the number, not by the parse, so an unknown channel to its
      // left is reported first.
      if (node.out_of_range) throw OverflowError("Integer literal is too large for a number");
      return literal(node.number);
    case NodeKind::Name:
      return array_value(lookup.array(node.text));
    case NodeKind::BinOp:
      // Refused before either operand is evaluated, so this error comes ahead of any error inside
      // them.
      if (!is_evaluated_binary(node.op)) refuse(node);
      return eval_binary_chain(node);
    case NodeKind::UnaryOp: {
      if (!is_evaluated_unary(node.op)) refuse(node);
      return apply_unary(node.op, _eval(*node.children[0]));
    }
    case NodeKind::Call:
      return _eval_call(node);
    default:
      refuse(node);
  }
}

// A left-leaning chain such as a + b + c + ... is walked down its left
// operands without recursion, so a long sum cannot exhaust the stack; the
// order of evaluation stays left operand first, then right.
inline ExpressionValue _ExpressionEvaluator::eval_binary_chain(const ExpressionNode& node) const {
  // For 10 - 4 + 3 the spine holds "+" then "-", and bottom ends at 10. Reading it backwards gives
  // 10, then 6, then 9.
  std::vector<const ExpressionNode*> spine;
  const ExpressionNode* bottom = &node;
  // Stops at an operator that is not evaluated; the _eval of bottom below then refuses it.
  while (bottom->kind == NodeKind::BinOp && is_evaluated_binary(bottom->op)) {
    spine.push_back(bottom);
    bottom = bottom->children[0];
  }
  ExpressionValue acc = _eval(*bottom);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    // Each right operand is evaluated only after everything to its left has been combined, so 1 /
    // 0 + Missing reports the division, not the unknown channel.
    ExpressionValue right = _eval(*(*it)->children[1]);
    acc = apply_binary((*it)->op, std::move(acc), std::move(right));
  }
  return acc;
}

inline ExpressionValue _ExpressionEvaluator::_eval_call(const ExpressionNode& node) const {
  // Child 0 is what is called; the positional arguments follow it.
  const ExpressionNode& callee = *node.children[0];
  if (callee.kind != NodeKind::Name) throw ExpressionError("Only simple function calls are allowed");
  // Folding lets ABS(x) match abs, and means the names in the function table must themselves be in
  // folded form.
  const std::string name = fold_case(callee.text);
  const std::size_t positional = node.children.size() - 1;
  // Handled before any argument is evaluated, because its string argument is a Constant node,
  // which _eval refuses.
  if (name == "channel") {
    const ExpressionNode* arg = positional == 1 ? node.children[1] : nullptr;
    if (!arg || arg->kind != NodeKind::Constant || arg->constant != ConstantKind::Str)
      throw ExpressionError("channel() expects one Channel name string");
    return array_value(lookup.array(arg->text));
  }
  const AllowedFunction* fn = nullptr;
  for (const AllowedFunction& entry : _ALLOWED_FUNCTIONS)
    if (name == entry.name) fn = &entry;
  if (!fn) throw ExpressionError("Unsupported function: " + callee.text);
  // Keyword arguments are dropped without being looked at.
  std::vector<ExpressionValue> args;
  args.reserve(positional);
  // Arguments are evaluated left to right before apply_function counts them, so abs(Missing, 1)
  // reports the unknown channel rather than the wrong number of arguments.
  for (std::size_t i = 1; i < node.children.size(); ++i) args.push_back(_eval(*node.children[i]));
  return apply_function(*fn, std::move(args));
}

// ---------------------------------------------------------------- Entry points

inline Samples evaluate_channel_expression(std::string_view expression, const ChannelMap& channels) {
  // Comes before parsing, so it wins over a syntax error, and it makes reading channels.begin()
  // below valid.
  if (channels.empty()) throw ExpressionError("No Log File Channels are loaded");
  const ChannelLookup lookup(channels);
  const _ExpressionEvaluator evaluator(lookup);
  ExpressionValue value = evaluator.evaluate(expression);
  const SharedSamples& first = channels.begin()->second;
  // The first channel's length stands for the log's length; a null one counts as zero samples.
  const std::size_t n = first ? first->size() : 0;
  // A single number is repeated for every sample: 2 * 3 on a log of 500 rows gives 500 sixes.
  // Infinity and NaN are let through here.
  if (!value.is_array()) return Samples(n, to_real(value));
  // A one-sample result is not stretched at this point, so on a longer log it fails.
  if (value.samples.size() != n) throw ExpressionError("Calculated Channel length does not match Log File");
  // samples is a member of a local, not a local itself, so without the move it would be copied.
  return std::move(value.samples);
}

inline double evaluate_numeric_expression(std::string_view expression) {
  // With no channels, any name or channel() call fails as an unknown channel, leaving numbers,
  // operators and functions.
  const ChannelMap none;
  const ChannelLookup lookup(none);
  const _ExpressionEvaluator evaluator(lookup);
  const ExpressionValue value = evaluator.evaluate(expression);
  if (value.is_array()) throw ExpressionError("Expression did not produce one value");
  const double result = to_real(value);
  // A single value must be usable as a number, so sqrt(-1), which is NaN, and 1e308 * 10, which is
  // infinite, are both refused.
  if (!std::isfinite(result)) throw ExpressionError("Expression result is not finite");
  return result;
}

}  // namespace tracemill::reference
