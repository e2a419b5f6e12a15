/*
 * Pins down the expression language: what it accepts, what it computes and which error each
 * refused text gives. Most tests are tables whose rows go through expect_values or expect_errors,
 * usually over the small log made by test_log. The tables begin with syntax and literals, go on to
 * refusals, calls and arithmetic, and end with channel lookup, the entry points and the size
 * limits. Messages and the order in which errors appear are part of what is checked.
 */
#include "app/expressions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

namespace tracemill {
namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The result takes its length from the first channel, here RPM with three samples. One and Short
// have other lengths on purpose, for stretching a single sample and for length errors. A channel
// added at the end can change existing rows, since of two names that match equally the later one
// wins.
ChannelMap test_log() {
  ChannelMap m;
  m.set("RPM", Samples{1000, -2000, 0});
  m.set("TPS 10Bit", Samples{0, 511.5, 1023});
  m.set("EGO Corr.", Samples{100, 95, 110});
  m.set("speed km/h", Samples{10, 20, 30});
  m.set("Acceleration m/s\u00b2", Samples{0.5, 1, 1.5});
  m.set("3D", Samples{3, 4, 5});
  m.set("a_-_b", Samples{7, 8, 9});
  m.set("Temp \u00b0C", Samples{80, 85, 90});
  m.set("a\\b", Samples{1, 2, 3});
  // A reserved word in lower case, so an expression reaches this channel only as In, IN or through
  // channel('in').
  m.set("in", Samples{4, 5, 6});
  m.set("Stra\u00dfe", Samples{1, 1, 2});
  m.set("\u00e9t\u00e9", Samples{9, 9, 9});
  m.set("One", Samples{2});
  m.set("Short", Samples{1, 2});
  m.set("Gaps", Samples{NaN, 1, 5});
  return m;
}

// Plain == would reject NaN against NaN and accept 0.0 against -0.0; the tables need the opposite
// in both cases.
bool same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

std::string show(const Samples& v) {
  std::string out = "{";
  for (double x : v) out += std::to_string(x) + ",";
  return out + "}";
}

struct ValueCase {
  std::string expression;
  Samples expected;
};

// A row that throws is recorded and the next one still runs.
void expect_values(const std::vector<ValueCase>& cases, const ChannelMap& log) {
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.expression);
    Samples got;
    try {
      got = evaluate_channel_expression(c.expression, log);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw: " << e.what();
      continue;
    }
    // ASSERT protects the indexing below. It also leaves the function, so the rows after a wrong
    // size are not run.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(same(got[i], c.expected[i])) << show(got) << " expected " << show(c.expected);
  }
}

// What an expression without channels gives over test_log: its number repeated for the three
// samples. The parentheses matter, as Samples{3, v} would be the two samples 3 and v.
Samples all3(double v) { return Samples(3, v); }

enum class Kind { EXPRESSION, ZERO_DIVISION, OVERFLOW_, TYPE, INVALID_VALUE };

struct ErrorCase {
  std::string expression;
  Kind kind;
  const char* message;  // nullptr: any message
};

// Evaluates and reports which kind of error came out; the plain
// invalid-value kind must not be an ExpressionError.
void expect_errors(const std::vector<ErrorCase>& cases, const ChannelMap& log) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.expression);
    // Set by each handler below; when nothing is thrown, the loop moves on before it is read.
    Kind got;
    std::string message;
    try {
      evaluate_channel_expression(c.expression, log);
      ADD_FAILURE() << "no error";
      continue;
    } catch (const ExpressionError& e) {
      // Handlers are tried in order, so what the next one counts as INVALID_VALUE is certain not
      // to be an ExpressionError. A type that none of them names leaves the function and fails the
      // test.
      got = Kind::EXPRESSION;
      message = e.what();
    } catch (const InvalidValueError& e) {
      got = Kind::INVALID_VALUE;
      message = e.what();
    } catch (const ZeroDivisionError& e) {
      got = Kind::ZERO_DIVISION;
      message = e.what();
    } catch (const OverflowError& e) {
      got = Kind::OVERFLOW_;
      message = e.what();
    } catch (const TypeError& e) {
      got = Kind::TYPE;
      message = e.what();
    }
    EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.kind)) << message;
    if (c.message) {
      EXPECT_EQ(message, c.message);
    }
  }
}

const char* const INVALID = "Invalid expression syntax";

// Power binds tighter than a sign on its left but takes a signed exponent: -2 ** 2 is -(2 ** 2) =
// -4, and 2 ** -1 is 0.5. It groups from the right, so 2 ** 3 ** 2 is 2 ** 9 = 512, while 10 - 2 -
// 3 groups from the left and gives 5.
TEST(ExpressionSyntax, LevelsBindAsTheTableSays) {
  expect_values(
      {
          {"1 + 2 * 3", all3(7)},
          {"(1 + 2) * 3", all3(9)},
          {"10 - 2 - 3", all3(5)},
          {"8/2/2", all3(2)},
          {"2 * -3", all3(-6)},
          {"2 * 3 % 4", all3(2)},
          {"-2 ** 2", all3(-4)},
          {"2 ** -1", all3(0.5)},
          {"2 ** 3 ** 2", all3(512)},
          {"-2 ** -2", all3(-0.25)},
          {"--3", all3(3)},
          {"+-+3", all3(-3)},
          {"2 ** --2", all3(4)},
          {"(sqrt)(16)", all3(4)},
          {"True * 2", all3(2)},
          {"False + 1", all3(1)},
          {"RPM * 2", {2000, -4000, 0}},
          {"RPM - RPM / 2", {500, -1000, 0}},
      },
      test_log());
}

// An underscore may stand between two digits or right after a base prefix, and nowhere else.
// Leading zeros are allowed for zero itself and where a fraction follows, so 00 and 09.5 pass
// while 01 does not.
TEST(ExpressionLexical, NumberLiterals) {
  // A decimal with an exponent runs out of range without an error: 1e400 is infinity and 1e-400 is
  // zero. Whole numbers are rounded to the nearest double, so 9007199254740993, halfway between
  // two of them, goes to the even 9007199254740992.
  expect_values(
      {
          {"0x_ff", all3(255)},
          {"0XfF", all3(255)},
          {"0o17", all3(15)},
          {"0O_7", all3(7)},
          {"0b101", all3(5)},
          {"0B_1_0", all3(2)},
          {"1_000", all3(1000)},
          {"1_000.000_1", all3(1000.0001)},
          {"5.", all3(5)},
          {".5", all3(0.5)},
          {"1.e1", all3(10)},
          {"2e3", all3(2000)},
          {"2E-3", all3(0.002)},
          {"2e+3", all3(2000)},
          {"09.5", all3(9.5)},
          {"00", all3(0)},
          {"0_0", all3(0)},
          {"0e0", all3(0)},
          {"1e400", all3(INF)},
          {"1e-400", all3(0)},
          // nearest double, ties to even
          {"9007199254740993", all3(9007199254740992.0)},
          {"0x1fffffffffffff1", all3(static_cast<double>(0x1fffffffffffff1ULL))},
          {"0b100000000000000000000000000000000000000000000000000011",
           all3(static_cast<double>(0b100000000000000000000000000000000000000000000000000011ULL))},
          {"0.1", all3(0.1)},
      },
      test_log());
  // A whole number too large for a double is an overflow, not infinity: 1 followed by 256
  // hexadecimal zeros is 2 to the power 1024, just past the largest double. A number with the
  // suffix j is well formed and is refused only as a Constant, even 01j, whose digits alone would
  // be a syntax error.
  expect_errors(
      {
          {"01", Kind::EXPRESSION, INVALID},
          {"0_1", Kind::EXPRESSION, INVALID},
          {"1_", Kind::EXPRESSION, INVALID},
          {"1__0", Kind::EXPRESSION, INVALID},
          {"1e", Kind::EXPRESSION, INVALID},
          {"1e+", Kind::EXPRESSION, INVALID},
          {"1._5", Kind::EXPRESSION, INVALID},
          {"0x", Kind::EXPRESSION, INVALID},
          {"0x__1", Kind::EXPRESSION, INVALID},
          {"0b2", Kind::EXPRESSION, INVALID},
          {"0o8", Kind::EXPRESSION, INVALID},
          {"1.2.3", Kind::EXPRESSION, INVALID},
          {"2abc", Kind::EXPRESSION, INVALID},
          {"1j", Kind::EXPRESSION, "Unsupported expression element: Constant"},
          {"2.5J", Kind::EXPRESSION, "Unsupported expression element: Constant"},
          {"01j", Kind::EXPRESSION, "Unsupported expression element: Constant"},
          {"1jj", Kind::EXPRESSION, INVALID},  // one suffix, then the name j
          {"2.5jJ", Kind::EXPRESSION, INVALID},
          {"0x1jj", Kind::EXPRESSION, INVALID},
          {"1" + std::string(400, '0'), Kind::OVERFLOW_, nullptr},
          {"0x1" + std::string(256, '0'), Kind::OVERFLOW_, nullptr},
      },
      test_log());
}

TEST(ExpressionLexical, StringsOnlyNameChannels) {
  // Neighbouring literals are joined before the lookup, also across a line break or comment inside
  // the brackets, so "EGO" ' Corr.' finds EGO Corr. Octal and hexadecimal escapes give code
  // points: \260 is 2*64 + 6*8 = 176, the degree sign, and \x52\120\115 spells RPM.
  expect_values(
      {
          {"channel('RPM')", {1000, -2000, 0}},
          {R"(channel("""RPM"""))", {1000, -2000, 0}},
          {"channel('''RPM''')", {1000, -2000, 0}},
          {R"(channel(r'RPM') + channel(R"RPM") + channel(u'RPM') + channel(U'RPM'))", {4000, -8000, 0}},
          {R"(channel("EGO" ' Corr.'))", {100, 95, 110}},
          {"channel(\"EGO\"\n \" Corr.\")", {100, 95, 110}},
          {"channel(\"EGO\" # first half\n \" Corr.\")", {100, 95, 110}},
          {R"(channel('Temp \N{DEGREE SIGN}C'))", {80, 85, 90}},
          {R"(channel('Temp \N{degree sign}C'))", {80, 85, 90}},
          {R"(channel('Temp \u00b0C'))", {80, 85, 90}},
          {R"(channel('Temp \U000000B0C'))", {80, 85, 90}},
          {R"(channel('Temp \xb0C'))", {80, 85, 90}},
          {R"(channel('Temp \260C'))", {80, 85, 90}},
          {R"(channel('\x52\120\115'))", {1000, -2000, 0}},
          {R"(channel('a\\b'))", {1, 2, 3}},
          {R"(channel(r'a\b'))", {1, 2, 3}},
          {"channel('RP\\\nM')", {1000, -2000, 0}},
      },
      test_log());
  // Channel names with quotes, control characters, backslashes and a NUL, which can be reached
  // only if each escape is decoded exactly.
  ChannelMap quoted;
  quoted.set("say \"hi\" \\ 'x'\t\a\b\f\v\r\n!", Samples{1});
  quoted.set(R"(odd\q)", Samples{2});
  quoted.set("R\nPM", Samples{3});
  quoted.set("C:\\", Samples{4});
  // The explicit length is needed: a string built from the bare literal would end at the NUL.
  quoted.set(std::string("a\0b", 3), Samples{5});
  // Inside triple quotes a carriage return with line feed counts as one line feed, so both
  // spellings find the channel R\nPM.
  expect_values(
      {
          {R"(channel('say "hi" \\ \'x\'\t\a\b\f\v\r\n!'))", {1}},
          {R"(channel("say \"hi\" \\ 'x'\t\a\b\f\v\r\n!"))", {1}},
          {R"(channel('odd\q'))", {2}},  // an unknown escape keeps its backslash
          {"channel('''R\nPM''')", {3}},
          {"channel('''R\r\nPM''')", {3}},
          // a raw backslash stands for itself and does not protect the quote
          {R"(channel(r"C:\"))", {4}},
          {R"(channel(r'''C:\'''))", {4}},
          {std::string("channel('a\0b')", 14), {5}},
          {R"(channel('a\0b'))", {5}},
          {R"(channel("a\x00b"))", {5}},
      },
      quoted);
  // In an ordinary literal \b is a backspace, so 'a\b' does not find the channel whose name holds
  // a backslash. In a raw literal the quote after a backslash closes the string, which leaves
  // stray text behind r"a\" and makes it a syntax error. Byte strings and text cannot be joined,
  // and a NUL in an unknown name is shown as the visible symbol U+2400.
  expect_errors(
      {
          {R"(channel('a\b'))", Kind::EXPRESSION, "Unknown Channel: a\b"},
          {"'RPM'", Kind::EXPRESSION, "Unsupported expression element: Constant"},
          {"b'RPM'", Kind::EXPRESSION, "Unsupported expression element: Constant"},
          {"rb'RPM' b'x'", Kind::EXPRESSION, "Unsupported expression element: Constant"},
          {"f'RPM'", Kind::EXPRESSION, "Unsupported expression element: JoinedStr"},
          {"'a' F'{RPM}'", Kind::EXPRESSION, "Unsupported expression element: JoinedStr"},
          {"channel(b'RPM')", Kind::EXPRESSION, "channel() expects one Channel name string"},
          {"channel(f'RPM')", Kind::EXPRESSION, "channel() expects one Channel name string"},
          {"b'a' 'b'", Kind::EXPRESSION, INVALID},
          {"ur'RPM'", Kind::EXPRESSION, INVALID},
          {R"(channel('\x4'))", Kind::EXPRESSION, INVALID},
          {R"(channel('\x4g'))", Kind::EXPRESSION, INVALID},
          {R"(channel('\u12'))", Kind::EXPRESSION, INVALID},
          {R"(channel('\U00110000'))", Kind::EXPRESSION, INVALID},
          {R"(channel('\N{NO SUCH CHARACTER}'))", Kind::EXPRESSION, INVALID},
          {R"(channel('\N{}'))", Kind::EXPRESSION, INVALID},
          {R"(channel('\NDEGREE'))", Kind::EXPRESSION, INVALID},
          {R"(channel(r'\'))", Kind::EXPRESSION, "Unknown Channel: \\"},
          {R"(r"a\"b")", Kind::EXPRESSION, INVALID},
          {R"(channel(r"a\"b"))", Kind::EXPRESSION, INVALID},
          // the message keeps what follows a NUL in the name
          {std::string("channel('x\0y')", 14), Kind::EXPRESSION, "Unknown Channel: x\u2400y"},
          {std::string("channel('Temp \\N{DEGREE SIGN\0}C')", 33), Kind::EXPRESSION, INVALID},
          {"channel('RPM)", Kind::EXPRESSION, INVALID},
          {"channel('R\nPM')", Kind::EXPRESSION, INVALID},
          {"channel('''RPM)", Kind::EXPRESSION, INVALID},
          {"b'\u00e9'", Kind::EXPRESSION, INVALID},
      },
      test_log());
}

TEST(ExpressionLexical, LinesCommentsAndWhiteSpace) {
  const ChannelMap log = test_log();
  // A line break is ignored inside brackets, after a backslash, and before lines that are blank or
  // hold only a comment. A form feed counts as white space, even in front of the expression, and a
  // NUL is accepted within a comment.
  expect_values(
      {
          {"RPM # note", {1000, -2000, 0}},
          {"(RPM +\n 1)", {1001, -1999, 1}},
          {"(RPM +  # a comment inside\n\n 1)", {1001, -1999, 1}},
          {"RPM + \\\n 1", {1001, -1999, 1}},
          {"RPM + \\\r\n 1", {1001, -1999, 1}},
          {"RPM\n# a comment line", {1000, -2000, 0}},
          {"RPM\n  # an indented comment\n\n", {1000, -2000, 0}},
          {"# leading comment\nRPM", {1000, -2000, 0}},
          {"\fRPM", {1000, -2000, 0}},
          {"RPM\t*\f2", {2000, -4000, 0}},
          {"sqrt(\n16\n)", all3(4)},
          {std::string("RPM # a\0b", 9), {1000, -2000, 0}},
      },
      log);
  // One logical line is allowed and it must start at the margin, so a leading blank or tab fails,
  // and so does a second line with content. Vertical tab and no-break space are not white space
  // here. A superscript two cannot be part of a bare name, so the acceleration channel needs
  // channel().
  expect_errors(
      {
          {"", Kind::EXPRESSION, INVALID},
          {"# only a comment", Kind::EXPRESSION, INVALID},
          {"\n\n", Kind::EXPRESSION, INVALID},
          {" RPM", Kind::EXPRESSION, INVALID},
          {"\tRPM", Kind::EXPRESSION, INVALID},
          {"RPM +\n 1", Kind::EXPRESSION, INVALID},
          {"RPM\n+ 1", Kind::EXPRESSION, INVALID},
          {"RPM\n2", Kind::EXPRESSION, INVALID},
          {"RPM\n  2", Kind::EXPRESSION, INVALID},
          {"RPM \\ + 1", Kind::EXPRESSION, INVALID},
          {"RPM + \\", Kind::EXPRESSION, INVALID},
          {"RPM TPS", Kind::EXPRESSION, INVALID},
          {"x = 1", Kind::EXPRESSION, INVALID},
          {"RPM +", Kind::EXPRESSION, INVALID},
          {"RPM;", Kind::EXPRESSION, INVALID},
          {"(RPM", Kind::EXPRESSION, INVALID},
          {"RPM)", Kind::EXPRESSION, INVALID},
          {"[1)", Kind::EXPRESSION, INVALID},
          {"RPM $ 2", Kind::EXPRESSION, INVALID},
          {"RPM ? 2", Kind::EXPRESSION, INVALID},
          {"`RPM`", Kind::EXPRESSION, INVALID},
          {"!RPM", Kind::EXPRESSION, INVALID},
          {"RPM <> 2", Kind::EXPRESSION, INVALID},
          {"RPM\u00a0+ 1", Kind::EXPRESSION, INVALID},  // no-break space
          {"RPM\v+ 1", Kind::EXPRESSION, INVALID},
          {std::string("RPM\0", 4), Kind::EXPRESSION, INVALID},
          {"acceleration_m_s\u00b2", Kind::EXPRESSION, INVALID},
          {"RPM\xff", Kind::EXPRESSION, INVALID},  // not UTF-8
      },
      log);
}

TEST(ExpressionLexical, ReservedWordsAndNames) {
  const ChannelMap log = test_log();
  // Reserved words are matched in their exact case, so In and IN are names: 4 + 4 + 4 = 12 for the
  // first sample. Names are normalised with NFKC and case-folded before the lookup, which brings
  // full-width letters to RPM and both spellings of the street to the same channel.
  expect_values(
      {
          {"In + IN + channel('in')", {12, 15, 18}},
          {"\u00e9t\u00e9 * 1", all3(9)},
          {"e\u0301te\u0301 * 1", all3(9)},          // NFKC composes the name first
          {"\uff32\uff30\uff2d", {1000, -2000, 0}},  // full-width letters
          {"STRASSE + stra\u00dfe", {2, 2, 4}},
      },
      log);
  std::vector<ErrorCase> errors;
  for (const char* word : {"and",    "as",   "assert", "async",  "await",  "break",   "class",    "continue",
                           "def",    "del",  "elif",   "else",   "except", "finally", "for",      "from",
                           "global", "if",   "import", "in",     "is",     "lambda",  "nonlocal", "not",
                           "or",     "pass", "raise",  "return", "try",    "while",   "with",     "yield"})
    errors.push_back({word, Kind::EXPRESSION, INVALID});
  // Only the lower-case spelling is reserved; this one is an ordinary name and fails in the
  // lookup, with its own spelling in the message.
  errors.push_back({"If", Kind::EXPRESSION, "Unknown Channel: If"});
  errors.push_back({"pi", Kind::EXPRESSION, "Unknown Channel: pi"});
  errors.push_back({"\uff50\uff49", Kind::EXPRESSION, "Unknown Channel: pi"});
  // These four words are plain names as well, and the leftmost one is the first to be looked up.
  errors.push_back({"match + case + type + _", Kind::EXPRESSION, "Unknown Channel: match"});
  errors.push_back({"channel('nope')", Kind::EXPRESSION, "Unknown Channel: nope"});
  expect_errors(errors, log);
}

// Constructs that parse but are not supported must be refused with the word for their kind; the
// words are the node names of Python's ast module. The refusal comes before names inside are
// looked up: (x := 1) reports NamedExpr although no channel x exists. In RPM + None the sum itself
// is allowed, so the word is that of the operand.
TEST(ExpressionRefusals, EveryKindWord) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"RPM if TPS else 0", "IfExp"},
      {"lambda: 1", "Lambda"},
      {"lambda x, *a, y=2, **k: x", "Lambda"},
      {"lambda a, /, b: a", "Lambda"},
      {"(x := 1)", "NamedExpr"},
      {"sqrt(x := 4)", "NamedExpr"},
      {"RPM and 1", "BoolOp"},
      {"RPM or 1 or 2", "BoolOp"},
      {"not RPM", "UnaryOp"},
      {"~RPM", "UnaryOp"},
      {"-~RPM", "UnaryOp"},
      {"RPM > 3000", "Compare"},
      {"1 < RPM <= 3 == 4 != 5 >= 6", "Compare"},
      {"RPM in 1", "Compare"},
      {"RPM not in 1", "Compare"},
      {"RPM is 1", "Compare"},
      {"RPM is not 1", "Compare"},
      {"RPM // 2", "BinOp"},
      {"RPM @ 2", "BinOp"},
      {"RPM << 1", "BinOp"},
      {"RPM >> 1", "BinOp"},
      {"RPM & 1", "BinOp"},
      {"RPM | 1", "BinOp"},
      {"RPM ^ 1", "BinOp"},
      {"1 + 2 // 3", "BinOp"},
      {"await RPM", "Await"},
      {"(yield)", "Yield"},
      {"(yield 1, *RPM)", "Yield"},
      {"(yield from RPM)", "YieldFrom"},
      {"RPM.real", "Attribute"},
      {"RPM .real.imag", "Attribute"},
      {"1 .real", "Attribute"},
      {"RPM[0]", "Subscript"},
      {"RPM[1:2, ::3, :]", "Subscript"},
      {"RPM[a:=1]", "Subscript"},
      {"(1, 2)", "Tuple"},
      {"(1,)", "Tuple"},
      {"()", "Tuple"},
      {"(*RPM, 1)", "Tuple"},
      {"1,", "Tuple"},
      {"1, 2", "Tuple"},
      {"[1]", "List"},
      {"[]", "List"},
      {"[*RPM, 2,]", "List"},
      {"[1,\n 2]", "List"},
      {"{1}", "Set"},
      {"{*RPM}", "Set"},
      {"{lambda: 1}", "Set"},
      {"{1: 2}", "Dict"},
      {"{}", "Dict"},
      {"{**RPM, 1: 2}", "Dict"},
      {"{1: 2, **RPM}", "Dict"},
      {"[x for x in RPM]", "ListComp"},
      {"[x async for x, *y in RPM if x if y for z in x]", "ListComp"},
      {"{x for x in RPM if x}", "SetComp"},
      {"{x: 1 for x, y in RPM}", "DictComp"},
      {"(x for x in RPM)", "GeneratorExp"},
      {"sqrt(x for x in RPM)", "GeneratorExp"},
      {"sqrt(v for v in RPM,)", "GeneratorExp"},
      {"f'{RPM}'", "JoinedStr"},
      {"sqrt(*RPM)", "Starred"},
      {"min(1, *RPM)", "Starred"},
      {"sqrt(**k, *a)", "Starred"},
      {"sqrt(k=1, *a)", "Starred"},
      {"'RPM'", "Constant"},
      {"None", "Constant"},
      {"...", "Constant"},
      {"3j", "Constant"},
      {"b'RPM'", "Constant"},
      {"RPM + None", "Constant"},
  };
  const ChannelMap log = test_log();
  for (const auto& [expression, word] : cases) {
    SCOPED_TRACE(expression);
    try {
      evaluate_channel_expression(expression, log);
      ADD_FAILURE() << "no error";
    } catch (const ExpressionError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unsupported expression element: ") + word);
    }
  }
}

// Near misses of the constructs refused by kind in the test above, which must fail in the parser
// instead. (x := 1) is a NamedExpr but a bare x := 1 is not an expression; (*RPM, 1) is a Tuple
// but (*RPM) is nothing; and in a call no positional argument may follow a keyword one. Statements
// such as def f(): 1 belong here too.
TEST(ExpressionRefusals, MalformedConstructsAreInvalidSyntax) {
  std::vector<ErrorCase> errors;
  for (const char* text : {"x := 1",
                           "sqrt(a=1, 2)",
                           "sqrt(**a, 2)",
                           "sqrt(x for x in y, 1)",
                           "sqrt(1, x for x in y)",
                           "sqrt(x for x in y,,)",
                           "1 if 2",
                           "(*RPM)",
                           "*RPM",
                           "[*RPM for x in y]",
                           "lambda",
                           "lambda x",
                           "{1: 2, 3}",
                           "{1, 2: 3}",
                           "{a := 1: 2}",
                           "RPM.1",
                           "RPM.",
                           "RPM[]",
                           "(1 := 2)",
                           "[x for x]",
                           "[x for x in]",
                           "a not b",
                           "RPM ** ",
                           "not",
                           "await",
                           "(yield",
                           "sqrt(True=1)",
                           "def f(): 1",
                           "RPM -> 1",
                           "RPM += 1",
                           "..."
                           "."}) {
    errors.push_back({text, Kind::EXPRESSION, INVALID});
  }
  expect_errors(errors, test_log());
}

// With two faults in one text, the order of evaluation decides which is reported. Operands go left
// to right, so [1] + 1/0 complains about the List and 1/0 + [1] about the division. An unsupported
// operator is refused before its operands are looked at, which is why Nope // 2 reports BinOp.
TEST(ExpressionEvaluation, FailuresComeDepthFirstLeftToRight) {
  // A call checks its function name first, then evaluates the arguments, then counts them:
  // foo(Nope) reports foo, and max(Nope) reports Nope, not the missing argument. RPM + Short +
  // Nope fails on the lengths of the first sum before Nope is reached.
  expect_errors(
      {
          {"Nope + [1]", Kind::EXPRESSION, "Unknown Channel: Nope"},
          {"Nope // 2", Kind::EXPRESSION, "Unsupported expression element: BinOp"},
          {"1/0 + [1]", Kind::ZERO_DIVISION, nullptr},
          {"[1] + 1/0", Kind::EXPRESSION, "Unsupported expression element: List"},
          {"Nope + 1/0", Kind::EXPRESSION, "Unknown Channel: Nope"},
          {"sqrt(Nope, [1])", Kind::EXPRESSION, "Unknown Channel: Nope"},
          {"sqrt([1], Nope)", Kind::EXPRESSION, "Unsupported expression element: List"},
          {"max(Nope)", Kind::EXPRESSION, "Unknown Channel: Nope"},
          {"foo(Nope)", Kind::EXPRESSION, "Unsupported function: foo"},
          {"foo(Nope)(1)", Kind::EXPRESSION, "Only simple function calls are allowed"},
          {"-Nope", Kind::EXPRESSION, "Unknown Channel: Nope"},
          {"(1 if 1 else 2) + Nope", Kind::EXPRESSION, "Unsupported expression element: IfExp"},
          {"RPM + Short + Nope", Kind::INVALID_VALUE, nullptr},
          {"10 ** 400 + 1/0", Kind::OVERFLOW_, nullptr},
      },
      test_log());
}

TEST(ExpressionEvaluation, Calls) {
  // Function names ignore case and are normalised like channel names. Keyword arguments are
  // neither evaluated nor counted: sqrt(16, x=[1]) gives 4, although a list as a positional
  // argument would be refused.
  expect_values(
      {
          {"SQRT(16)", all3(4)},
          {"Log10(100)", all3(2)},
          {"CHANNEL('RPM')", {1000, -2000, 0}},
          {"ChAnNeL(('RPM'))", {1000, -2000, 0}},
          {"\uff33\uff31\uff32\uff34(16)", all3(4)},
          {"sqrt(16, x=[1])", all3(4)},
          {"sqrt(16, **{1: Nope})", all3(4)},
          {"sqrt(16,)", all3(4)},
          {"channel('RPM', x=[1])", {1000, -2000, 0}},
          {"min(RPM, 0, key=Nope)", {0, -2000, 0}},
      },
      test_log());
  // What is called must be a bare name, so an attribute, a call result or a string is refused
  // before anything else. channel() wants one positional string literal, not a channel or a
  // keyword. As keywords do not count, sqrt(x=RPM) has no argument at all and is a TypeError, like
  // any wrong number of them.
  expect_errors(
      {
          {"math.sqrt(4)", Kind::EXPRESSION, "Only simple function calls are allowed"},
          {"sqrt(4)(1)", Kind::EXPRESSION, "Only simple function calls are allowed"},
          {"(lambda: 1)()", Kind::EXPRESSION, "Only simple function calls are allowed"},
          {"'sqrt'(4)", Kind::EXPRESSION, "Only simple function calls are allowed"},
          {"RPM[0](1)", Kind::EXPRESSION, "Only simple function calls are allowed"},
          {"foo(RPM)", Kind::EXPRESSION, "Unsupported function: foo"},
          {"foo(**k, *a)", Kind::EXPRESSION, "Unsupported function: foo"},
          {"Foo()", Kind::EXPRESSION, "Unsupported function: Foo"},
          {"RPM(1)", Kind::EXPRESSION, "Unsupported function: RPM"},
          {"\uff46\uff4f\uff4f(1)", Kind::EXPRESSION, "Unsupported function: foo"},
          {"pow(2, 3)", Kind::EXPRESSION, "Unsupported function: pow"},
          {"channel(RPM)", Kind::EXPRESSION, "channel() expects one Channel name string"},
          {"channel()", Kind::EXPRESSION, "channel() expects one Channel name string"},
          {"channel('a', 'b')", Kind::EXPRESSION, "channel() expects one Channel name string"},
          {"channel(name='RPM')", Kind::EXPRESSION, "channel() expects one Channel name string"},
          {"channel(*'RPM')", Kind::EXPRESSION, "channel() expects one Channel name string"},
          {"channel(None)", Kind::EXPRESSION, "channel() expects one Channel name string"},
          {"sqrt(x=RPM)", Kind::TYPE, nullptr},
          {"sqrt()", Kind::TYPE, nullptr},
          {"sqrt(1, 2)", Kind::TYPE, nullptr},
          {"max(RPM)", Kind::TYPE, nullptr},
          {"min(1, 2, 3)", Kind::TYPE, nullptr},
          {"round(RPM, 1)", Kind::TYPE, nullptr},
      },
      test_log());
}

TEST(ExpressionEvaluation, Functions) {
  // Halves are rounded to the even neighbour, so 2.5 gives 2, 3.5 gives 4 and the sample 511.5
  // gives 512; round(-0.4) keeps its sign as -0.0. Values outside a function's domain give NaN or
  // infinity without an error. min and max pass on a NaN from either side, and a channel with one
  // sample is stretched to the length of the other.
  expect_values(
      {
          {"abs(RPM)", {1000, 2000, 0}},
          {"abs(-3)", all3(3)},
          {"sqrt(TPS_10Bit * 0 + 4)", all3(2)},
          {"sqrt(-8)", all3(NaN)},
          {"sqrt(RPM)", {std::sqrt(1000.0), NaN, 0}},
          {"log(0)", all3(-INF)},
          {"log(-1)", all3(NaN)},
          {"log(RPM)", {std::log(1000.0), NaN, -INF}},
          {"log10(1000)", all3(3)},
          {"log10(RPM)", {3, NaN, -INF}},
          {"sin(RPM) + cos(RPM) + tan(RPM)",
           {std::sin(1000.0) + std::cos(1000.0) + std::tan(1000.0),
            std::sin(-2000.0) + std::cos(-2000.0) + std::tan(-2000.0), 1}},
          {"round(2.5)", all3(2)},
          {"round(3.5)", all3(4)},
          {"round(-2.5)", all3(-2)},
          {"round(0.5)", all3(0)},
          {"round(-0.4)", all3(-0.0)},
          {"round(TPS_10Bit)", {0, 512, 1023}},
          {"round(1e400)", all3(INF)},
          {"min(RPM, 500)", {500, -2000, 0}},
          {"max(RPM, 500)", {1000, 500, 500}},
          {"min(1, 2)", all3(1)},
          {"max(Gaps, 2)", {NaN, 2, 5}},
          {"min(2, Gaps)", {NaN, 1, 2}},
          {"min(log(-1), 2)", all3(NaN)},
          {"max(RPM, One)", {1000, 2, 2}},
          {"abs(Gaps)", {NaN, 1, 5}},
      },
      test_log());
}

// The remainder takes the sign of the divisor: 7 % -3 is -2, because 7 = -3 * -3 - 2, and -7 % 3
// is 2. An exact division keeps that sign in the zero, so 6 % -3 is -0.0.
TEST(ExpressionEvaluation, LiteralArithmetic) {
  // Multiplying or subtracting past the largest double gives infinity, as 1e308 * 10 shows,
  // whereas a power of finite numbers that grows too large is an error, as 10 ** 400 shows further
  // down. A power that becomes too small is simply 0.
  expect_values(
      {
          {"7 % -3", all3(-2)},
          {"-7 % 3", all3(2)},
          {"7.5 % 2", all3(1.5)},
          {"6 % 3", all3(0)},
          {"6 % -3", all3(-0.0)},
          {"-1 % 1e400", all3(INF)},
          {"0 ** 0", all3(1)},
          {"(-8) ** 3", all3(-512)},
          {"(-8) ** 0", all3(1)},
          {"2 ** 0.5", all3(std::sqrt(2.0))},
          {"1e308 * 10", all3(INF)},
          {"-1e308 - 1e308", all3(-INF)},
          {"2.0 ** -1080", all3(0)},
          {"1e400 ** 0.5", all3(INF)},
          {"1e400 - 1e400", all3(NaN)},
          {"(-1) ** 1e400", all3(1)},
          {"0 ** 1e400 * -1", all3(-0.0)},
          {"-0.0", all3(-0.0)},
      },
      test_log());
  // Between plain numbers a zero divisor raises an error, and so does zero to a negative power.
  // The root of a negative number is not real, but the power alone does not raise the error: (-8)
  // ** 0.5 / 0 still gets as far as the division and reports that. If nothing else fails first,
  // the result ends in a TypeError.
  expect_errors(
      {
          {"1/0", Kind::ZERO_DIVISION, nullptr},
          {"1/-0.0", Kind::ZERO_DIVISION, nullptr},
          {"0/0", Kind::ZERO_DIVISION, nullptr},
          {"1 % 0", Kind::ZERO_DIVISION, nullptr},
          {"0 ** -1", Kind::ZERO_DIVISION, nullptr},
          {"0.0 ** -2.5", Kind::ZERO_DIVISION, nullptr},
          {"10 ** 400", Kind::OVERFLOW_, nullptr},
          {"2 ** 1024", Kind::OVERFLOW_, nullptr},
          {"(-8) ** 0.5", Kind::TYPE, nullptr},
          {"(-8) ** (1/3)", Kind::TYPE, nullptr},
          {"-((-8) ** 0.5) * 2 + 1", Kind::TYPE, nullptr},
          {"(-8) ** 0.5 / 0", Kind::ZERO_DIVISION, nullptr},
          {"sqrt((-8) ** 0.5)", Kind::TYPE, nullptr},
          {"(-8) ** 0.5 + RPM", Kind::TYPE, nullptr},
          {"abs(1) * (-8) ** 0.5", Kind::TYPE, nullptr},
      },
      test_log());
}

// Once a channel is involved, division by zero and overflow give infinity or NaN for the sample
// instead of an error. A number returned by a function follows the same rule, so abs(1) / 0 is
// infinity while 1/0 raises.
TEST(ExpressionEvaluation, ArrayArithmeticIsIeee) {
  // The sign of a zero matters here: 0 * -abs(1) is -0.0, whose power -1 is minus infinity and
  // whose power -2 is plus infinity. The remainder follows the divisor as it does for literals:
  // -2000 % 300 is 100, since -2000 = -7 * 300 + 100. Anything to the power 0 is 1, even NaN.
  expect_values(
      {
          {"RPM / 0", {INF, -INF, NaN}},
          {"RPM / -0.0", {-INF, INF, NaN}},
          {"abs(1) / 0", all3(INF)},
          {"abs(0) / 0", all3(NaN)},
          {"RPM % 0", all3(NaN)},
          {"RPM % 300", {100, 100, 0}},
          {"RPM % -300", {-200, -200, -0.0}},
          {"-abs(7) % 3", all3(2)},
          {"abs(0) ** -1", all3(INF)},
          {"(0 * -abs(1)) ** -1", all3(-INF)},
          {"(0 * -abs(1)) ** -2", all3(INF)},
          {"(-RPM) ** 0.5", {NaN, std::sqrt(2000.0), 0}},
          {"RPM ** 0", all3(1)},
          {"Gaps ** 0", all3(1)},
          {"RPM * 1e308", {INF, -INF, 0}},
          {"RPM ** 2 ** 0.5", {std::pow(1000.0, std::sqrt(2.0)), NaN, 0}},
          {"Gaps + 1", {NaN, 2, 6}},
          {"RPM + One", {1002, -1998, 2}},
          {"One * RPM", {2000, -4000, 0}},
          {"-RPM", {-1000, 2000, -0.0}},
          {"+RPM", {1000, -2000, 0}},
      },
      test_log());
  // Two lengths that do not fit fail in the operation itself, as an InvalidValueError. A result of
  // the wrong length fails only at the end, as an ExpressionError. A channel with one sample is
  // stretched only against a longer operand, so One alone or One + One stays at one sample and is
  // refused, unlike a plain number.
  expect_errors(
      {
          {"RPM + Short", Kind::INVALID_VALUE, nullptr},
          {"Short - RPM", Kind::INVALID_VALUE, nullptr},
          {"min(RPM, Short)", Kind::INVALID_VALUE, nullptr},
          {"One", Kind::EXPRESSION, "Calculated Channel length does not match Log File"},
          {"Short * 2", Kind::EXPRESSION, "Calculated Channel length does not match Log File"},
          {"One + One", Kind::EXPRESSION, "Calculated Channel length does not match Log File"},
      },
      test_log());
}

// A reference is compared with the case-folded channel names first and with their identifier forms
// only after that. Within either step the channel set last wins.
TEST(ExpressionLookup, ExactFoldBeatsIdentifierFormAndLaterChannelWins) {
  const ChannelMap log = test_log();
  expect_values(
      {
          {"EGO_Corr * 2", {200, 190, 220}},
          {"ego_corr * 2", {200, 190, 220}},
          {"channel('ego corr.') * 2", {200, 190, 220}},
          {"channel('Acceleration m/s\u00b2')", {0.5, 1, 1.5}},
          {"channel('ACCELERATION M/S\u00b2')", {0.5, 1, 1.5}},
          {"speed_km_h", {10, 20, 30}},
          {"channel('speed km/h')", {10, 20, 30}},
          {"TPS_10Bit", {0, 511.5, 1023}},
          {"_3D + channel('3D')", {6, 8, 10}},
          {"a___b", {7, 8, 9}},
          {"channel('a___b')", {7, 8, 9}},
          {"temp_c", {80, 85, 90}},
      },
      log);

  // Both names fold to rpm, so the later one is taken even though the reference is spelled exactly
  // like the first.
  ChannelMap folded;
  folded.set("RPM", Samples{1});
  folded.set("rpm", Samples{2});
  EXPECT_EQ(evaluate_channel_expression("RPM", folded), Samples{2});

  // Two different names with the same identifier form, ego_corr; again the later one wins.
  ChannelMap by_form;
  by_form.set("EGO Corr.", Samples{1});
  by_form.set("EGO-Corr", Samples{2});
  EXPECT_EQ(evaluate_channel_expression("EGO_Corr", by_form), Samples{2});

  // ego_corr matches by its folded name and EGO Corr. only by its form, so the first must win in
  // either order of setting. Here it comes first and below it comes last.
  ChannelMap exact_first;
  exact_first.set("ego_corr", Samples{3});
  exact_first.set("EGO Corr.", Samples{1});
  EXPECT_EQ(evaluate_channel_expression("EGO_Corr", exact_first), Samples{3});
  ChannelMap exact_last;
  exact_last.set("EGO Corr.", Samples{1});
  exact_last.set("ego_corr", Samples{3});
  EXPECT_EQ(evaluate_channel_expression("EGO_Corr", exact_last), Samples{3});

  const ChannelLookup lookup(exact_first);
  // find gives a pointer to the channel's own name, or null when nothing matches; the assertion
  // keeps the next line from dereferencing null.
  ASSERT_NE(lookup.find("Ego_Corr"), nullptr);
  EXPECT_EQ(*lookup.find("Ego_Corr"), "ego_corr");
  EXPECT_EQ(*lookup.find("ego corr."), "EGO Corr.");
  EXPECT_EQ(lookup.find("ego"), nullptr);
}

TEST(ExpressionLookup, KeyAndIdentifierForms) {
  // _key does full case folding, not just lower-casing: sharp s becomes ss in both its small and
  // capital form, and the final sigma becomes the ordinary one.
  EXPECT_EQ(ChannelLookup::_key("Stra\u00dfe"), "strasse");
  EXPECT_EQ(ChannelLookup::_key("\u1e9e"), "ss");  // capital sharp s
  EXPECT_EQ(ChannelLookup::_key("RPM"), "rpm");
  EXPECT_EQ(ChannelLookup::_key("\u03a3\u03c2"), "\u03c3\u03c3");
  // Characters that cannot be part of a word become underscores, and underscores at either end are
  // then dropped: EGO Corr. first becomes ego_corr_ and then ego_corr. A form that would begin
  // with a digit, the superscript two and other scripts' digits included, gets an underscore in
  // front, but one that begins with a fraction such as one half does not.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"EGO Corr.", "ego_corr"},
      {"speed km/h", "speed_km_h"},
      {"TPS 10Bit", "tps_10bit"},
      {"AFR_delta", "afr_delta"},
      {"Acceleration m/s\u00b2", "acceleration_m_s\u00b2"},
      {"3D", "_3d"},
      {"\u00b2nd", "_\u00b2nd"},
      {"a_-_b", "a___b"},
      {"__x__", "x"},
      {"  ", ""},
      {"", ""},
      {"Stra\u00dfe Nr.", "strasse_nr"},
      {"e\u0301", "e"},  // a combining mark is not a word character
      {"\u00bd load", "\u00bd_load"},
      {"\u0663x", "_\u0663x"},  // Arabic-Indic digit three
  };
  for (const auto& [name, form] : forms) EXPECT_EQ(ChannelLookup::_identifier(name), form) << name;
}

TEST(ExpressionLookup, ReferencesCopyTheSamples) {
  ChannelMap log;
  log.set("RPM", Samples{1, 2});
  const ChannelLookup lookup(log);
  // array() must hand out samples of its own, so the write below may not reach the log.
  Samples copy = lookup.array("rpm");
  copy[0] = 99;
  EXPECT_EQ(log.at("RPM"), (Samples{1, 2}));
  // Both operands come from the same channel, so an evaluator that reused the channel's storage
  // for the sum would show up in the check that follows.
  EXPECT_EQ(evaluate_channel_expression("RPM + RPM", log), (Samples{2, 4}));
  EXPECT_EQ(log.at("RPM"), (Samples{1, 2}));
  try {
    lookup.array("rpm2");
    ADD_FAILURE();
  } catch (const ExpressionError& e) {
    EXPECT_STREQ(e.what(), "Unknown Channel: rpm2");
  }
}

TEST(ExpressionEntryPoints, ChannelExpressionResult) {
  const ChannelMap none;
  // A log without channels is refused before the text is parsed or evaluated, so even broken
  // syntax and a division by zero give the same message.
  for (const char* text : {"RPM", "RPM +", "", "1/0"}) {
    try {
      evaluate_channel_expression(text, none);
      ADD_FAILURE() << text;
    } catch (const ExpressionError& e) {
      EXPECT_STREQ(e.what(), "No Log File Channels are loaded");
    }
  }
  // The first channel sets the length even when it is empty and others are not, so a plain 5 is
  // repeated zero times.
  ChannelMap empty_first;
  empty_first.set("Time", Samples{});
  empty_first.set("RPM", Samples{1, 2});
  EXPECT_EQ(evaluate_channel_expression("5", empty_first), Samples{});
  EXPECT_EQ(evaluate_channel_expression("Time * 2", empty_first), Samples{});

  ChannelMap log;
  log.set("RPM", Samples{1, 2, 3});
  EXPECT_EQ(evaluate_channel_expression("sqrt(16) / 2", log), (Samples{2, 2, 2}));
}

// The outer message is the same for all syntax errors; the position is found only in the nested
// cause. For 1 + the offset is 3, the end of the three characters, where an operand was expected.
TEST(ExpressionEntryPoints, SyntaxErrorCarriesTheParserCause) {
  try {
    evaluate_numeric_expression("1 +");
    ADD_FAILURE();
  } catch (const ExpressionError& e) {
    EXPECT_STREQ(e.what(), "Invalid expression syntax");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const ExpressionSyntaxError& cause) {
      EXPECT_EQ(cause.offset(), 3u);
    }
  }
}

TEST(ExpressionEntryPoints, NumericExpression) {
  // Compared exactly, without a tolerance: the evaluator must do the same double operations as the
  // C++ expression on the right.
  EXPECT_EQ(evaluate_numeric_expression("2 ** 0.5"), std::sqrt(2.0));
  EXPECT_EQ(evaluate_numeric_expression("14.7 * 1.05"), 14.7 * 1.05);
  EXPECT_EQ(evaluate_numeric_expression("round(-2.5)"), -2.0);
  EXPECT_EQ(evaluate_numeric_expression("max(1, 2)"), 2.0);
  // No channels exist for a numeric expression, so each name is unknown. NaN and infinity are fine
  // inside an evaluation but not as its result, and both get the same message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"RPM", "Unknown Channel: RPM"},
      {"channel('RPM')", "Unknown Channel: RPM"},
      {"sqrt(-8)", "Expression result is not finite"},
      {"1e400", "Expression result is not finite"},
      {"abs(1) / 0", "Expression result is not finite"},
      {"", "Invalid expression syntax"},
      {"None", "Unsupported expression element: Constant"},
  };
  for (const auto& [text, message] : refused) {
    try {
      evaluate_numeric_expression(text);
      ADD_FAILURE() << text;
    } catch (const ExpressionError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
  // Arithmetic errors come through with their own types, so a caller that handles only
  // ExpressionError does not see them.
  EXPECT_THROW(evaluate_numeric_expression("(-8) ** 0.5"), TypeError);
  EXPECT_THROW(evaluate_numeric_expression("1 % 0"), ZeroDivisionError);
  EXPECT_THROW(evaluate_numeric_expression("10 ** 400"), OverflowError);
}

TEST(ExpressionLimits, DeepAndLongInputsFailCleanly) {
  ChannelMap log;
  log.set("RPM", Samples{1, 2});
  // Repeats the opening and closing parts depth times around the core: depth 2 with brackets and
  // RPM gives ((RPM)).
  auto nested = [](int depth, const std::string& open, const std::string& core, const std::string& close) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += core;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Nesting up to the limit itself is accepted, and the value passes through the levels unchanged.
  EXPECT_EQ(evaluate_channel_expression(nested(MAX_EXPRESSION_NESTING, "(", "RPM", ")"), log),
            (Samples{1, 2}));
  EXPECT_EQ(evaluate_channel_expression(nested(MAX_EXPRESSION_NESTING - 1, "abs(", "RPM", ")"), log),
            (Samples{1, 2}));
  // The expected 1.0 holds only while MAX_EXPRESSION_NESTING is even; after an odd number of minus
  // signs the result would be -1.
  EXPECT_EQ(evaluate_numeric_expression(nested(MAX_EXPRESSION_NESTING, "-", "1", "")), 1.0);

  // One row for each construct that can contain itself, as a parser may recurse through each of
  // them separately. The first is a single level past the limit. All must end in the ordinary
  // syntax error and not in an exhausted stack.
  std::vector<std::string> too_deep = {
      nested(MAX_EXPRESSION_NESTING + 1, "(", "RPM", ")"),
      nested(3000, "(", "RPM", ")"),
      nested(3000, "[", "", "]"),
      nested(3000, "{", "", "}"),
      nested(3000, "sqrt(", "RPM", ")"),
      nested(3000, "-", "RPM", ""),
      nested(3000, "not ", "RPM", ""),
      nested(3000, "lambda: ", "1", ""),
      nested(3000, "1 if 1 else ", "1", ""),
      nested(3000, "RPM ** ", "1", ""),
      nested(3000, "(*", "RPM", ")"),
      nested(3000, "(", "", ""),
  };
  for (const std::string& text : too_deep) {
    try {
      evaluate_channel_expression(text, log);
      ADD_FAILURE() << text.substr(0, 20);
    } catch (const ExpressionError& e) {
      EXPECT_STREQ(e.what(), INVALID) << text.substr(0, 20);
    }
  }

  // Long flat chains are fine up to the length limit.
  std::string sum = "RPM";
  while (sum.size() + 4 <= MAX_EXPRESSION_LENGTH) sum += "+RPM";
  // RPM takes three characters and each further +RPM four, so (size + 1) / 4 counts the terms: 7
  // characters make 2. Adding the samples 1 and 2 that many times gives terms and 2 * terms.
  const double terms = static_cast<double>((sum.size() + 1) / 4);
  EXPECT_EQ(evaluate_channel_expression(sum, log), (Samples{terms, 2 * terms}));
  // A chain of operators that parse but are refused, as long as the limit allows. The attribute
  // chain below does the same with another construct; both must end in an ordinary
  // ExpressionError.
  std::string refused = "RPM";
  while (refused.size() + 5 <= MAX_EXPRESSION_LENGTH) refused += "//RPM";
  EXPECT_THROW(evaluate_channel_expression(refused, log), ExpressionError);
  std::string attributes = "RPM";
  while (attributes.size() + 2 <= MAX_EXPRESSION_LENGTH) attributes += ".a";
  EXPECT_THROW(evaluate_channel_expression(attributes, log), ExpressionError);

  // A sum of the form 1+11..., well formed but one character over the limit.
  std::string too_long(MAX_EXPRESSION_LENGTH + 1, '1');
  too_long[1] = '+';
  EXPECT_THROW(evaluate_channel_expression(too_long, log), ExpressionError);
  // The limit counts characters, not bytes.
  std::string wide = "channel('";
  while (wide.size() < 2 * (MAX_EXPRESSION_LENGTH - 20)) wide += "\u00e9";
  // Each repeated letter is one character but two bytes in UTF-8, so the text is far over the
  // limit in bytes and slightly under it in characters.
  wide += "')";
  try {
    evaluate_channel_expression(wide, log);
    ADD_FAILURE();
  } catch (const ExpressionError& e) {
    // Tests that the message starts with this text. Getting as far as the channel lookup shows
    // that the length check and the parser accepted the expression.
    EXPECT_EQ(std::string(e.what()).rfind("Unknown Channel: ", 0), 0u);
  }
}

}  // namespace
}  // namespace tracemill
