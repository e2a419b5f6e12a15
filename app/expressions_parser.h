// Tokenizer and parser of the channel-expression grammar. The parser admits
// the whole grammar, refused constructs included, so the evaluator can name
// what it refuses; nothing here evaluates.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "app/errors.h"

namespace tracemill {

// Longer or deeper texts are refused as invalid syntax rather than risking
// the stack of a worker thread or minutes of array work.
constexpr std::size_t MAX_EXPRESSION_LENGTH = 10000;  // characters
constexpr int MAX_EXPRESSION_NESTING = 100;           // brackets, prefix operators, powers

// The parser's own complaint. It travels as the nested cause of the
// user-facing "Invalid expression syntax" error.
class ExpressionSyntaxError : public Error {
 public:
  ExpressionSyntaxError(const std::string& what, std::size_t offset)
      : Error(what + " (at character " + std::to_string(offset + 1) + ")"), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

enum class NodeKind {
  Number,  // number literals, True and False
  Name,
  BinOp,
  UnaryOp,
  Call,
  Constant,  // strings, bytes, None, "...", imaginary literals
  JoinedStr,
  BoolOp,
  Compare,
  IfExp,
  Lambda,
  NamedExpr,
  Await,
  Yield,
  YieldFrom,
  Attribute,
  Subscript,
  Tuple,
  List,
  Set,
  Dict,
  ListComp,
  SetComp,
  DictComp,
  GeneratorExp,
  Starred,
};

// The kind word the refusal message names.
const char* node_kind_word(NodeKind kind);

enum class Operator {
  Add,
  Sub,
  Mult,
  Div,
  Mod,
  Pow,
  FloorDiv,
  MatMult,
  LShift,
  RShift,
  BitOr,
  BitXor,
  BitAnd,
  UAdd,
  USub,
  Invert,
  Not,
};

enum class ConstantKind { None, Ellipsis, Str, Bytes, Imaginary };

struct ExpressionNode {
  NodeKind kind = NodeKind::Number;
  Operator op = Operator::Add;                 // BinOp, UnaryOp
  ConstantKind constant = ConstantKind::None;  // Constant
  double number = 0.0;                         // Number
  bool out_of_range = false;                   // Number: an integer literal beyond the double range
  std::string text;                            // Name (NFKC form), Constant Str (joined value)
  // BinOp: left, right. UnaryOp: operand. Call: callee, then the positional
  // arguments (starred ones included). Others: their parts, in text order.
  std::vector<const ExpressionNode*> children;
  std::vector<const ExpressionNode*> keywords;  // Call: keyword and ** argument values
  std::size_t offset = 0;                       // character offset in the text
};

// Nodes live in one arena, so neither building nor dropping a deep tree
// recurses. Not copyable: nodes point at each other.
struct ExpressionTree {
  ExpressionTree() = default;
  ExpressionTree(const ExpressionTree&) = delete;
  ExpressionTree& operator=(const ExpressionTree&) = delete;
  ExpressionTree(ExpressionTree&&) = default;
  ExpressionTree& operator=(ExpressionTree&&) = default;

  std::deque<ExpressionNode> nodes;
  const ExpressionNode* root = nullptr;
};

// Throws ExpressionSyntaxError when the text is not one expression.
ExpressionTree parse_expression(std::string_view utf8);

// Unicode services of the language (invalid UTF-8 is read as U+FFFD).
std::string nfkc_normalize(std::string_view utf8);
std::string fold_case(std::string_view utf8);  // full case folding

}  // namespace tracemill
