#include "app/expressions.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <type_traits>
#include <utility>
#include <vector>

namespace tracemill {

const std::array<AllowedFunction, 10> _ALLOWED_FUNCTIONS = {{
    {"abs", ExpressionFunction::ABS, 1},
    {"sqrt", ExpressionFunction::SQRT, 1},
    {"log", ExpressionFunction::LOG, 1},
    {"log10", ExpressionFunction::LOG10, 1},
    {"sin", ExpressionFunction::SIN, 1},
    {"cos", ExpressionFunction::COS, 1},
    {"tan", ExpressionFunction::TAN, 1},
    {"round", ExpressionFunction::ROUND, 1},
    {"min", ExpressionFunction::MIN, 2},
    {"max", ExpressionFunction::MAX, 2},
}};

const std::array<ExpressionOperator, 6> _BINARY_OPERATORS = {{
    {"+", Operator::Add},
    {"-", Operator::Sub},
    {"*", Operator::Mult},
    {"/", Operator::Div},
    {"**", Operator::Pow},
    {"%", Operator::Mod},
}};

const std::array<ExpressionOperator, 2> _UNARY_OPERATORS = {{
    {"+", Operator::UAdd},
    {"-", Operator::USub},
}};

// ---------------------------------------------------------------- Lookup

namespace {

// Every reader of an error's what() stops at a NUL, so a NUL in a name goes
// into a message as the symbol for NUL (U+2400) and the whole name is shown.
std::string shown_name(const std::string& name) {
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

}  // namespace

ChannelLookup::ChannelLookup(const ChannelMap& channels) : channels(channels) {
  for (const ChannelMap::Entry& entry : channels) {
    _by_key[_key(entry.first)] = &entry;
    _by_identifier[_identifier(entry.first)] = &entry;
  }
}

std::string ChannelLookup::_key(std::string_view name) { return fold_case(name); }

std::string ChannelLookup::_identifier(std::string_view name) {
  const std::string folded = fold_case(name);
  std::string out;
  bool in_gap = false;
  for (std::size_t i = 0; i < folded.size();) {
    const std::size_t start = i;
    UChar32 c = 0;
    U8_NEXT(folded.data(), i, folded.size(), c);
    const bool word = c == '_' || (c >= 0 && (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0);
    if (!word) {
      if (!in_gap) out += '_';
      in_gap = true;
      continue;
    }
    in_gap = false;
    out.append(folded, start, i - start);
  }
  const std::size_t first = out.find_first_not_of('_');
  if (first == std::string::npos) return {};
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  std::size_t i = 0;
  UChar32 lead = 0;
  U8_NEXT(out.data(), i, out.size(), lead);
  const int numeric = u_getIntPropertyValue(lead, UCHAR_NUMERIC_TYPE);
  if (numeric == U_NT_DECIMAL || numeric == U_NT_DIGIT) out.insert(out.begin(), '_');
  return out;
}

const std::string* ChannelLookup::find(const std::string& name) const {
  auto by_key = _by_key.find(_key(name));
  if (by_key != _by_key.end()) return &by_key->second->first;
  auto by_identifier = _by_identifier.find(_identifier(name));
  if (by_identifier != _by_identifier.end()) return &by_identifier->second->first;
  return nullptr;
}

const Samples& ChannelLookup::samples(const std::string& name) const {
  const ChannelMap::Entry* entry = nullptr;
  auto by_key = _by_key.find(_key(name));
  if (by_key != _by_key.end()) {
    entry = by_key->second;
  } else {
    auto by_identifier = _by_identifier.find(_identifier(name));
    if (by_identifier != _by_identifier.end()) entry = by_identifier->second;
  }
  if (!entry) throw ExpressionError("Unknown Channel: " + shown_name(name));
  static const Samples none;
  return entry->second ? *entry->second : none;
}

Samples ChannelLookup::array(const std::string& name) const { return samples(name); }

// ---------------------------------------------------------------- Arithmetic

namespace {

using Kind = ExpressionValue::Kind;

ExpressionValue literal(double v) {
  ExpressionValue out;
  out.number = v;
  return out;
}

ExpressionValue computed(double v) {
  ExpressionValue out;
  out.kind = Kind::COMPUTED;
  out.number = v;
  return out;
}

ExpressionValue non_real_value() {
  ExpressionValue out;
  out.non_real = true;
  out.number = std::nan("");
  return out;
}

// The remainder of floored division: the sign of the divisor.
double floored_mod(double x, double y) {
  double r = std::fmod(x, y);
  if (r != 0.0) {
    if ((r < 0.0) != (y < 0.0)) r += y;
  } else {
    r = std::copysign(0.0, y);
  }
  return r;
}

bool is_integral(double v) { return std::floor(v) == v; }

ExpressionValue literal_power(double x, double y) {
  if (y == 0.0) return literal(1.0);
  if (std::isnan(x) || std::isnan(y) || std::isinf(x) || std::isinf(y)) return literal(std::pow(x, y));
  if (x == 0.0 && y < 0.0) throw ZeroDivisionError("Zero cannot be raised to a negative power");
  if (x < 0.0 && !is_integral(y)) return non_real_value();
  const double r = std::pow(x, y);
  if (std::isinf(r)) throw OverflowError("Result of a power is too large");
  return literal(r);
}

ExpressionValue literal_binary(Operator op, double x, bool x_non_real, double y, bool y_non_real) {
  if (x_non_real || y_non_real) {
    // Stays non-real up to the result, which then fails as a type error.
    if ((op == Operator::Div || op == Operator::Mod) && !y_non_real && y == 0.0)
      throw ZeroDivisionError("Division by zero");
    if (op == Operator::Mod) throw TypeError("The remainder of a non-real value is undefined");
    return non_real_value();
  }
  switch (op) {
    case Operator::Add:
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

[[noreturn]] void length_mismatch(std::size_t a, std::size_t b) {
  throw InvalidValueError("Channels of different lengths cannot be combined (" + std::to_string(a) + " and " +
                          std::to_string(b) + " samples)");
}

// The element-wise operations of IEEE arithmetic. One function object each,
// so a single number and a block of samples go through the same code and a
// block loop inlines it.
enum class Code : unsigned char {
  ADD,
  SUB,
  MUL,
  DIV,
  MOD,
  POW,
  MIN,
  MAX,
  NEG,
  ABS,
  SQRT,
  LOG,
  LOG10,
  SIN,
  COS,
  TAN,
  ROUND,
};

// clang-format off
struct Add { double operator()(double x, double y) const { return x + y; } };
struct Sub { double operator()(double x, double y) const { return x - y; } };
struct Mul { double operator()(double x, double y) const { return x * y; } };
struct Div { double operator()(double x, double y) const { return x / y; } };
struct Mod { double operator()(double x, double y) const { return floored_mod(x, y); } };
struct Pow { double operator()(double x, double y) const { return std::pow(x, y); } };
// min and max let NaN through from either side.
struct Min { double operator()(double x, double y) const { return std::isnan(x) || std::isnan(y) ? x + y : (y < x ? y : x); } };
struct Max { double operator()(double x, double y) const { return std::isnan(x) || std::isnan(y) ? x + y : (y > x ? y : x); } };
struct Neg { double operator()(double x) const { return -x; } };
struct Abs { double operator()(double x) const { return std::fabs(x); } };
struct Sqrt { double operator()(double x) const { return std::sqrt(x); } };
struct Log { double operator()(double x) const { return std::log(x); } };
struct Log10 { double operator()(double x) const { return std::log10(x); } };
struct Sin { double operator()(double x) const { return std::sin(x); } };
struct Cos { double operator()(double x) const { return std::cos(x); } };
struct Tan { double operator()(double x) const { return std::tan(x); } };
// The program never leaves the default rounding mode, so this is half to even.
struct Round { double operator()(double x) const { return std::nearbyint(x); } };
// clang-format on

template <class Visit>
decltype(auto) with_operation(Code code, Visit&& visit) {
  switch (code) {
    case Code::ADD:
      return visit(Add{});
    case Code::SUB:
      return visit(Sub{});
    case Code::MUL:
      return visit(Mul{});
    case Code::DIV:
      return visit(Div{});
    case Code::MOD:
      return visit(Mod{});
    case Code::POW:
      return visit(Pow{});
    case Code::MIN:
      return visit(Min{});
    case Code::MAX:
      return visit(Max{});
    case Code::NEG:
      return visit(Neg{});
    case Code::ABS:
      return visit(Abs{});
    case Code::SQRT:
      return visit(Sqrt{});
    case Code::LOG:
      return visit(Log{});
    case Code::LOG10:
      return visit(Log10{});
    case Code::SIN:
      return visit(Sin{});
    case Code::COS:
      return visit(Cos{});
    case Code::TAN:
      return visit(Tan{});
    case Code::ROUND:
      break;
  }
  return visit(Round{});
}

template <class F>
constexpr bool TWO_OPERANDS = std::is_invocable_v<F, double, double>;

double apply_to_numbers(Code code, double x, double y) {
  return with_operation(code, [&](auto f) -> double {
    if constexpr (TWO_OPERANDS<decltype(f)>) {
      return f(x, y);
    } else {
      return f(x);
    }
  });
}

Code function_code(ExpressionFunction function) {
  switch (function) {
    case ExpressionFunction::ABS:
      return Code::ABS;
    case ExpressionFunction::SQRT:
      return Code::SQRT;
    case ExpressionFunction::LOG:
      return Code::LOG;
    case ExpressionFunction::LOG10:
      return Code::LOG10;
    case ExpressionFunction::SIN:
      return Code::SIN;
    case ExpressionFunction::COS:
      return Code::COS;
    case ExpressionFunction::TAN:
      return Code::TAN;
    case ExpressionFunction::ROUND:
      return Code::ROUND;
    case ExpressionFunction::MIN:
      return Code::MIN;
    case ExpressionFunction::MAX:
      break;
  }
  return Code::MAX;
}

// ---------------------------------------------------------------- Plan

// A value while the tree is walked. Numbers, and arrays of one sample (which
// stand for every element wherever they meet a longer array), are worked out
// at once; a longer array is a channel read in place or a temporary that a
// planned step fills.
struct Operand {
  Kind kind = Kind::LITERAL;
  double number = 0.0;  // a number, or the sample of a one-sample array
  bool non_real = false;
  std::size_t length = 0;           // arrays
  const double* channel = nullptr;  // an array read in place
  int slot = -1;                    // an array in a temporary

  bool is_array() const { return kind == Kind::ARRAY; }
  bool is_temporary() const { return slot >= 0; }
  // An array that is walked element by element rather than broadcast.
  bool streams() const { return is_array() && length != 1; }
};

Operand number_operand(const ExpressionValue& value) {
  Operand out;
  out.kind = value.kind;
  out.number = value.number;
  out.non_real = value.non_real;
  return out;
}

Operand one_sample(double v) {
  Operand out;
  out.kind = Kind::ARRAY;
  out.length = 1;
  out.number = v;
  return out;
}

// Where a step reads an operand from.
struct Input {
  enum class From : unsigned char { NUMBER, CHANNEL, SLOT };
  From from = From::NUMBER;
  double number = 0.0;
  const double* channel = nullptr;
  int slot = -1;
};

Input input_of(const Operand& operand) {
  Input in;
  if (!operand.streams()) {
    in.number = operand.number;
  } else if (operand.is_temporary()) {
    in.from = Input::From::SLOT;
    in.slot = operand.slot;
  } else {
    in.from = Input::From::CHANNEL;
    in.channel = operand.channel;
  }
  return in;
}

// One whole-array operation: target = code(a, b) element by element.
struct Step {
  Code code;
  int target;
  std::size_t length;
  Input a, b;
};

// The steps run a block of samples at a time, each step over the whole
// block before the next, so temporaries stay in the first-level cache and
// only the result is as long as the log.
constexpr std::size_t BLOCK = 512;

// The block loops are forced inline so that each copy of run_blocks below
// compiles them for its own instruction set.
#define TRACEMILL_BLOCK_INLINE [[gnu::always_inline]] inline

#if defined(__SSE2__)
// Min and Max over two samples at once. The compiler keeps the NaN test
// scalar, which made them the slowest steps; MINPD and MAXPD select exactly
// as y < x ? y : x and y > x ? y : x do.
template <class F>
TRACEMILL_BLOCK_INLINE __m128d select_pair(__m128d x, __m128d y) {
  const __m128d picked = std::is_same_v<F, Min> ? _mm_min_pd(y, x) : _mm_max_pd(y, x);
  const __m128d nan = _mm_cmpunord_pd(x, y);
  return _mm_or_pd(_mm_and_pd(nan, _mm_add_pd(x, y)), _mm_andnot_pd(nan, picked));
}

template <class F>
TRACEMILL_BLOCK_INLINE void run_selection(F f, double* out, const double* a, const double* b,
                                          const Step& step, std::size_t m) {
  std::size_t i = 0;
  if (a && b) {
    for (; i + 2 <= m; i += 2)
      _mm_storeu_pd(out + i, select_pair<F>(_mm_loadu_pd(a + i), _mm_loadu_pd(b + i)));
    for (; i < m; ++i) out[i] = f(a[i], b[i]);
  } else if (a) {
    const double y = step.b.number;
    const __m128d ys = _mm_set1_pd(y);
    for (; i + 2 <= m; i += 2) _mm_storeu_pd(out + i, select_pair<F>(_mm_loadu_pd(a + i), ys));
    for (; i < m; ++i) out[i] = f(a[i], y);
  } else {
    const double x = step.a.number;
    const __m128d xs = _mm_set1_pd(x);
    for (; i + 2 <= m; i += 2) _mm_storeu_pd(out + i, select_pair<F>(xs, _mm_loadu_pd(b + i)));
    for (; i < m; ++i) out[i] = f(x, b[i]);
  }
}
#endif

// out = f(a, b) over m samples; a null a or b stands for the step's number.
template <class F>
TRACEMILL_BLOCK_INLINE void run_block(F f, double* out, const double* a, const double* b, const Step& step,
                                      std::size_t m) {
#if defined(__SSE2__)
  if constexpr (std::is_same_v<F, Min> || std::is_same_v<F, Max>) {
    run_selection(f, out, a, b, step, m);
    return;
  }
#endif
  if constexpr (TWO_OPERANDS<F>) {
    if (a && b) {
#pragma GCC unroll 4
      for (std::size_t i = 0; i < m; ++i) out[i] = f(a[i], b[i]);
    } else if (a) {
      const double y = step.b.number;
#pragma GCC unroll 4
      for (std::size_t i = 0; i < m; ++i) out[i] = f(a[i], y);
    } else {
      const double x = step.a.number;
#pragma GCC unroll 4
      for (std::size_t i = 0; i < m; ++i) out[i] = f(x, b[i]);
    }
  } else {
    (void)b;
    (void)step;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < m; ++i) out[i] = f(a[i]);
  }
}

TRACEMILL_BLOCK_INLINE void run_step(const Step& step, double* out, const double* a, const double* b,
                                     std::size_t m) {
  switch (step.code) {
    case Code::ADD:
      return run_block(Add{}, out, a, b, step, m);
    case Code::SUB:
      return run_block(Sub{}, out, a, b, step, m);
    case Code::MUL:
      return run_block(Mul{}, out, a, b, step, m);
    case Code::DIV:
      return run_block(Div{}, out, a, b, step, m);
    case Code::MOD:
      return run_block(Mod{}, out, a, b, step, m);
    case Code::POW:
      return run_block(Pow{}, out, a, b, step, m);
    case Code::MIN:
      return run_block(Min{}, out, a, b, step, m);
    case Code::MAX:
      return run_block(Max{}, out, a, b, step, m);
    case Code::NEG:
      return run_block(Neg{}, out, a, b, step, m);
    case Code::ABS:
      return run_block(Abs{}, out, a, b, step, m);
    case Code::SQRT:
      return run_block(Sqrt{}, out, a, b, step, m);
    case Code::LOG:
      return run_block(Log{}, out, a, b, step, m);
    case Code::LOG10:
      return run_block(Log10{}, out, a, b, step, m);
    case Code::SIN:
      return run_block(Sin{}, out, a, b, step, m);
    case Code::COS:
      return run_block(Cos{}, out, a, b, step, m);
    case Code::TAN:
      return run_block(Tan{}, out, a, b, step, m);
    case Code::ROUND:
      return run_block(Round{}, out, a, b, step, m);
  }
}

struct Blocks {
  const std::vector<Step>* steps;
  int slot_count;
  int root;  // the slot that holds the result
  std::size_t length;
  Samples* out;     // reserved; each block is appended, so no sample is written twice
  double* scratch;  // BLOCK doubles per slot
};

TRACEMILL_BLOCK_INLINE void run_blocks_inline(const Blocks& run) {
  auto slot = [&](int k) { return run.scratch + static_cast<std::size_t>(k) * BLOCK; };
  for (std::size_t start = 0; start < run.length; start += BLOCK) {
    const std::size_t end = std::min(run.length, start + BLOCK);
    auto stream = [&](const Input& in) -> const double* {
      switch (in.from) {
        case Input::From::CHANNEL:
          return in.channel + start;
        case Input::From::SLOT:
          return slot(in.slot);
        case Input::From::NUMBER:
          break;
      }
      return nullptr;
    };
    for (const Step& step : *run.steps) {
      if (step.length <= start) continue;
      const std::size_t m = std::min(end, step.length) - start;
      run_step(step, slot(step.target), stream(step.a), stream(step.b), m);
    }
    const double* result = slot(run.root);
    run.out->insert(run.out->end(), result, result + (end - start));
  }
}

void run_blocks_baseline(const Blocks& run) { run_blocks_inline(run); }

#if defined(__x86_64__) && defined(__GNUC__)
// The baseline x86-64 instruction set works on two doubles at a time, and a
// division step takes most of the time; AVX2 does four. Every operation
// that is not a library call is exactly rounded, so the results are the
// same bits either way.
#define TRACEMILL_WIDE_VECTORS 1
[[gnu::target("avx2")]] void run_blocks_avx2(const Blocks& run) { run_blocks_inline(run); }

std::atomic<bool> wide_vectors_allowed{true};

bool use_wide_vectors() {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  return has_avx2 && wide_vectors_allowed.load(std::memory_order_relaxed);
}
#endif

class Plan {
 public:
  int take_slot() {
    if (!free_.empty()) {
      const int slot = free_.back();
      free_.pop_back();
      return slot;
    }
    return slot_count_++;
  }
  void release(int slot) { free_.push_back(slot); }
  void add(const Step& step) { steps_.push_back(step); }

  // Runs the steps that fill `root`, appending its `length` doubles to `out`.
  void run(int root, std::size_t length, Samples& out) const {
    std::vector<double> scratch(static_cast<std::size_t>(slot_count_) * BLOCK);
    const Blocks blocks{&steps_, slot_count_, root, length, &out, scratch.data()};
#if defined(TRACEMILL_WIDE_VECTORS)
    if (use_wide_vectors()) {
      run_blocks_avx2(blocks);
      return;
    }
#endif
    run_blocks_baseline(blocks);
  }

 private:
  std::vector<Step> steps_;
  std::vector<int> free_;
  int slot_count_ = 0;
};

// Walks a parsed tree in the language's order of evaluation, so every
// failure comes where and as it always did: no failure depends on a sample,
// so the walk meets them all before a single step runs. Arrays become steps
// of a plan; a step whose operand is a temporary writes into it.
class Compiler {
 public:
  explicit Compiler(const ChannelLookup& lookup) : lookup_(lookup) {}

  Operand eval(const ExpressionNode& node);
  Operand eval_call(const ExpressionNode& node);

  // The samples of an array operand, in a new list.
  Samples samples(const Operand& value) const {
    if (value.length == 1) return Samples{value.number};
    if (!value.is_temporary()) return Samples(value.channel, value.channel + value.length);
    Samples out;
    out.reserve(value.length);
    plan_.run(value.slot, value.length, out);
    return out;
  }

  ExpressionValue value(const Operand& operand) const {
    ExpressionValue out;
    out.kind = operand.kind;
    if (!operand.is_array()) {
      out.number = operand.number;
      out.non_real = operand.non_real;
    } else {
      out.samples = samples(operand);
    }
    return out;
  }

 private:
  Operand binary_chain(const ExpressionNode& node);
  Operand channel(const std::string& name);
  Operand apply_binary(Operator op, const Operand& a, const Operand& b);
  Operand apply_unary(Operator op, const Operand& a);
  Operand apply_function(const AllowedFunction& fn, const std::vector<Operand>& args);
  Operand elementwise(Code code, const Operand& a, const Operand& b);
  Operand elementwise(Code code, const Operand& a);

  const ChannelLookup& lookup_;
  Plan plan_;
};

Operand Compiler::channel(const std::string& name) {
  const Samples& stored = lookup_.samples(name);
  if (stored.size() == 1) return one_sample(stored[0]);
  Operand out;
  out.kind = Kind::ARRAY;
  out.length = stored.size();
  out.channel = stored.data();
  return out;
}

// f over two values of which at least one is not a literal; over arrays
// element by element, a single number or an array of one sample standing
// for every element.
Operand Compiler::elementwise(Code code, const Operand& a, const Operand& b) {
  if (!a.is_array() && !b.is_array())
    return number_operand(computed(apply_to_numbers(code, a.number, b.number)));
  std::size_t length = 0;
  if (a.is_array() && b.is_array()) {
    if (a.length == b.length) {
      length = a.length;
    } else if (a.length == 1) {
      length = b.length;
    } else if (b.length == 1) {
      length = a.length;
    } else {
      length_mismatch(a.length, b.length);
    }
  } else {
    length = a.is_array() ? a.length : b.length;
  }
  if (length == 1) return one_sample(apply_to_numbers(code, a.number, b.number));
  Operand out;
  out.kind = Kind::ARRAY;
  out.length = length;
  out.slot = a.is_temporary() ? a.slot : b.is_temporary() ? b.slot : plan_.take_slot();
  plan_.add(Step{code, out.slot, length, input_of(a), input_of(b)});
  if (a.is_temporary() && b.is_temporary()) plan_.release(b.slot);
  return out;
}

Operand Compiler::elementwise(Code code, const Operand& a) {
  if (!a.is_array()) return number_operand(computed(apply_to_numbers(code, a.number, 0.0)));
  if (a.length == 1) return one_sample(apply_to_numbers(code, a.number, 0.0));
  Operand out;
  out.kind = Kind::ARRAY;
  out.length = a.length;
  out.slot = a.is_temporary() ? a.slot : plan_.take_slot();
  plan_.add(Step{code, out.slot, a.length, input_of(a), Input{}});
  return out;
}

Code binary_code(Operator op) {
  switch (op) {
    case Operator::Add:
      return Code::ADD;
    case Operator::Sub:
      return Code::SUB;
    case Operator::Mult:
      return Code::MUL;
    case Operator::Div:
      return Code::DIV;
    case Operator::Mod:
      return Code::MOD;
    default:
      break;
  }
  return Code::POW;
}

Operand Compiler::apply_binary(Operator op, const Operand& a, const Operand& b) {
  if (a.kind == Kind::LITERAL && b.kind == Kind::LITERAL)
    return number_operand(literal_binary(op, a.number, a.non_real, b.number, b.non_real));
  if (a.non_real || b.non_real) throw TypeError("A non-real value cannot be combined with computed values");
  return elementwise(binary_code(op), a, b);
}

Operand Compiler::apply_unary(Operator op, const Operand& a) {
  if (op == Operator::UAdd) return a;
  if (a.kind == Kind::LITERAL) {
    Operand out = a;
    out.number = -a.number;
    return out;
  }
  return elementwise(Code::NEG, a);
}

Operand Compiler::apply_function(const AllowedFunction& fn, const std::vector<Operand>& args) {
  if (static_cast<int>(args.size()) != fn.arity)
    throw TypeError(std::string(fn.name) + "() takes " + std::to_string(fn.arity) +
                    (fn.arity == 1 ? " argument (" : " arguments (") + std::to_string(args.size()) +
                    " given)");
  for (const Operand& arg : args)
    if (arg.non_real) throw TypeError(std::string(fn.name) + "() cannot take a non-real value");
  const Code code = function_code(fn.function);
  if (fn.arity == 2) return elementwise(code, args[0], args[1]);
  return elementwise(code, args[0]);
}

bool is_evaluated_binary(Operator op) {
  for (const ExpressionOperator& entry : _BINARY_OPERATORS)
    if (entry.op == op) return true;
  return false;
}

bool is_evaluated_unary(Operator op) {
  for (const ExpressionOperator& entry : _UNARY_OPERATORS)
    if (entry.op == op) return true;
  return false;
}

[[noreturn]] void refuse(const ExpressionNode& node) {
  throw ExpressionError(std::string("Unsupported expression element: ") + node_kind_word(node.kind));
}

double to_real(const Operand& value) {
  if (value.non_real) throw TypeError("Expression result is not a real number");
  return value.number;
}

Operand Compiler::eval(const ExpressionNode& node) {
  switch (node.kind) {
    case NodeKind::Number:
      if (node.out_of_range) throw OverflowError("Integer literal is too large for a number");
      return number_operand(literal(node.number));
    case NodeKind::Name:
      return channel(node.text);
    case NodeKind::BinOp:
      if (!is_evaluated_binary(node.op)) refuse(node);
      return binary_chain(node);
    case NodeKind::UnaryOp: {
      if (!is_evaluated_unary(node.op)) refuse(node);
      return apply_unary(node.op, eval(*node.children[0]));
    }
    case NodeKind::Call:
      return eval_call(node);
    default:
      refuse(node);
  }
}

// A left-leaning chain such as a + b + c + ... is walked down its left
// operands without recursion, so a long sum cannot exhaust the stack; the
// order of evaluation stays left operand first, then right.
Operand Compiler::binary_chain(const ExpressionNode& node) {
  std::vector<const ExpressionNode*> spine;
  const ExpressionNode* bottom = &node;
  while (bottom->kind == NodeKind::BinOp && is_evaluated_binary(bottom->op)) {
    spine.push_back(bottom);
    bottom = bottom->children[0];
  }
  Operand acc = eval(*bottom);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    const Operand right = eval(*(*it)->children[1]);
    acc = apply_binary((*it)->op, acc, right);
  }
  return acc;
}

Operand Compiler::eval_call(const ExpressionNode& node) {
  const ExpressionNode& callee = *node.children[0];
  if (callee.kind != NodeKind::Name) throw ExpressionError("Only simple function calls are allowed");
  const std::string name = fold_case(callee.text);
  const std::size_t positional = node.children.size() - 1;
  if (name == "channel") {
    const ExpressionNode* arg = positional == 1 ? node.children[1] : nullptr;
    if (!arg || arg->kind != NodeKind::Constant || arg->constant != ConstantKind::Str)
      throw ExpressionError("channel() expects one Channel name string");
    return channel(arg->text);
  }
  const AllowedFunction* fn = nullptr;
  for (const AllowedFunction& entry : _ALLOWED_FUNCTIONS)
    if (name == entry.name) fn = &entry;
  if (!fn) throw ExpressionError("Unsupported function: " + callee.text);
  // Keyword arguments are dropped without being looked at.
  std::vector<Operand> args;
  args.reserve(positional);
  for (std::size_t i = 1; i < node.children.size(); ++i) args.push_back(eval(*node.children[i]));
  return apply_function(*fn, args);
}

ExpressionTree parse(std::string_view expression) {
  try {
    return parse_expression(expression);
  } catch (const ExpressionSyntaxError&) {
    std::throw_with_nested(ExpressionError("Invalid expression syntax"));
  }
}

}  // namespace

// ---------------------------------------------------------------- Evaluator

ExpressionValue _ExpressionEvaluator::evaluate(std::string_view expression) const {
  const ExpressionTree tree = parse(expression);
  return _eval(*tree.root);
}

ExpressionValue _ExpressionEvaluator::_eval(const ExpressionNode& node) const {
  Compiler compiler(lookup);
  return compiler.value(compiler.eval(node));
}

ExpressionValue _ExpressionEvaluator::_eval_call(const ExpressionNode& node) const {
  Compiler compiler(lookup);
  return compiler.value(compiler.eval_call(node));
}

// ---------------------------------------------------------------- Entry points

void _allow_wide_vectors(bool allow) {
#if defined(TRACEMILL_WIDE_VECTORS)
  wide_vectors_allowed.store(allow, std::memory_order_relaxed);
#else
  (void)allow;
#endif
}

Samples evaluate_channel_expression(std::string_view expression, const ChannelMap& channels) {
  if (channels.empty()) throw ExpressionError("No Log File Channels are loaded");
  const ChannelLookup lookup(channels);
  const ExpressionTree tree = parse(expression);
  Compiler compiler(lookup);
  const Operand value = compiler.eval(*tree.root);
  const SharedSamples& first = channels.begin()->second;
  const std::size_t n = first ? first->size() : 0;
  if (!value.is_array()) return Samples(n, to_real(value));
  if (value.length != n) throw ExpressionError("Calculated Channel length does not match Log File");
  return compiler.samples(value);
}

double evaluate_numeric_expression(std::string_view expression) {
  const ChannelMap none;
  const ChannelLookup lookup(none);
  const _ExpressionEvaluator evaluator(lookup);
  const ExpressionValue value = evaluator.evaluate(expression);
  if (value.is_array()) throw ExpressionError("Expression did not produce one value");
  if (value.non_real) throw TypeError("Expression result is not a real number");
  const double result = value.number;
  if (!std::isfinite(result)) throw ExpressionError("Expression result is not finite");
  return result;
}

}  // namespace tracemill
