/*
 * Builds one expression tree from a formula's tokens by precedence climbing. Control starts in
 * run(); parse_expression folds infix operators around what parse_prefix, parse_primary and
 * parse_operand return, so signs, ':' and '%' bind tighter in that order, and parentheses, calls
 * and arrays recurse back into parse_expression. The methods share a token index that moves
 * forward and one error slot, filled before nullopt is returned. Recursion depth passed down and
 * tree height passed back up are both checked against kMaxFormulaDepth. The entry points differ in
 * who supplies the tokens and whether child nodes are built with a TreeArena.
 */
#include "calc/syntax/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "calc/catalog/catalog.hpp"
#include "calc/syntax/lexer.hpp"

namespace vantreo::calc {

namespace {

// A subtree with the height that the nesting limit uses. A leaf counts 1. Left links of an infix
// chain are not counted, so a long a+b+c chain can be deeper on its left side than this number
// shows.
struct Parsed {
  Expr expr;
  std::uint32_t height;
};

// `left` is compared with the caller's minimum, and `right` becomes the minimum for the right
// operand. With `right` one above `left`, operators of equal rank group to the left: 8-3-2 is
// (8-3)-2, and 2^3^2 is (2^3)^2.
struct Power {
  InfixOp op;
  std::uint8_t left;
  std::uint8_t right;
};

std::optional<Power> infix_power(TokenKind k) noexcept {
  switch (k) {
    case TokenKind::Plus: return Power{InfixOp::Add, 5, 6};
    case TokenKind::Minus: return Power{InfixOp::Sub, 5, 6};
    case TokenKind::Star: return Power{InfixOp::Mul, 7, 8};
    case TokenKind::Slash: return Power{InfixOp::Div, 7, 8};
    case TokenKind::Caret: return Power{InfixOp::Pow, 9, 10};
    case TokenKind::Amp: return Power{InfixOp::Concat, 3, 4};
    case TokenKind::Eq: return Power{InfixOp::Eq, 1, 2};
    case TokenKind::Ne: return Power{InfixOp::Ne, 1, 2};
    case TokenKind::Lt: return Power{InfixOp::Lt, 1, 2};
    case TokenKind::Le: return Power{InfixOp::Le, 1, 2};
    case TokenKind::Gt: return Power{InfixOp::Gt, 1, 2};
    case TokenKind::Ge: return Power{InfixOp::Ge, 1, 2};
    default: return std::nullopt;
  }
}

// Serves the arena estimate in the Parser constructor. Percent and Colon are listed although
// infix_power lacks them, because parse_primary and parse_prefix box children for them. A new
// operator that boxes children has to be added here to keep the estimate an upper bound.
bool is_operator(TokenKind k) noexcept {
  switch (k) {
    case TokenKind::Plus: case TokenKind::Minus: case TokenKind::Star: case TokenKind::Slash:
    case TokenKind::Caret: case TokenKind::Amp: case TokenKind::Eq: case TokenKind::Ne:
    case TokenKind::Lt: case TokenKind::Le: case TokenKind::Gt: case TokenKind::Ge:
    case TokenKind::Percent: case TokenKind::Colon: return true;
    default: return false;
  }
}

// Operand power of a prefix sign: above every infix power.
constexpr std::uint8_t kPrefixPower = 10;

bool all_of_class(std::string_view s, bool (*pred)(char)) noexcept {
  return std::all_of(s.begin(), s.end(), [pred](char c) { return pred(c); });
}

// Calls pass by kind, whatever they may evaluate to. Parentheses leave no node behind, so
// (A1):(B2) is judged by the two references inside, while (A1+A2):B2 is refused for its Infix
// node.
bool is_range_operand(const Expr& e) noexcept {
  switch (e.kind()) {
    case ExprKind::Error:
    case ExprKind::Ref:
    case ExprKind::Range:
    case ExprKind::ColumnRange:
    case ExprKind::TableRef:
    case ExprKind::RangeOp:
    case ExprKind::Call: return true;
    case ExprKind::Name: {
      // A name that can only be an out-of-range column or row is refused.
      std::string_view n = e.as<Expr::Name>().name;
      while (!n.empty() && n.front() == '$') n.remove_prefix(1);
      while (!n.empty() && n.back() == '$') n.remove_suffix(1);
      if (n.empty()) return false;
      // Length plays no part: with the outer '$' signs gone, "Total" is refused just like "$abc$",
      // and "12" falls to the digit test below. A mixed name such as "rate_1" passes.
      if (all_of_class(n, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); })) return false;
      if (all_of_class(n, [](char c) { return c >= '0' && c <= '9'; })) return false;
      return true;
    }
    default: return false;
  }
}

std::optional<std::string> opt_string(const std::optional<std::string_view>& s) {
  if (!s) return std::nullopt;
  return std::string(*s);
}

class Parser {
 public:
  Parser(std::string_view text, TokenList& list, TreeArena* arena) : text_(text), toks_(list.tokens), arena_(arena) {
    if (!arena_) return;
    // Each operator makes at most one node of at most two children.
    std::size_t ops = 0;
    // Arguments and array elements go into their node's own list rather than a box, so commas and
    // braces don't count. For 1+2% the sum is 2, which reserves room for 4 Expr where 3 are boxed.
    for (const auto& t : toks_) ops += is_operator(t.token.kind);
    arena_->reserve(2 * ops * sizeof(Expr));
  }

  // Good for one call per Parser: the index is not rewound, and parsing moves table selectors out
  // of the tokens.
  std::expected<Expr, FormulaError> run() {
    if (toks_.empty()) return std::unexpected(FormulaError{0, "empty formula"});
    auto root = parse_expression(0, 0);
    if (!root) return std::unexpected(std::move(err_));
    // parse_expression stops without an error at a token it can't fold, so leftovers must be
    // caught here. In "1 2" the tree for 1 is complete and the error points at the 2.
    if (i_ < toks_.size()) return std::unexpected(FormulaError{toks_[i_].start, "unexpected trailing token"});
    return std::move(root->expr);
  }

 private:
  const Token* peek() const noexcept { return i_ < toks_.size() ? &toks_[i_].token : nullptr; }
  bool peek_is(TokenKind k) const noexcept { return i_ < toks_.size() && toks_[i_].token.kind == k; }
  // Falls back to the text length once the tokens run out, so an unclosed "(1+2" is reported at
  // offset 4.
  std::size_t next_pos() const noexcept { return i_ < toks_.size() ? toks_[i_].start : text_.size(); }

  Box<Expr> box(Expr&& e) { return arena_ ? Box<Expr>(*arena_, std::move(e)) : Box<Expr>(std::move(e)); }

  // Returning nullopt lets a caller write `return fail(...)` for any optional result, with the
  // details left in err_ for run() to pick up.
  std::nullopt_t fail(std::size_t pos, std::string msg) {
    err_ = FormulaError{pos, std::move(msg)};
    return std::nullopt;
  }
  std::nullopt_t too_deep() { return fail(next_pos(), "formula nesting too deep"); }

  // Heights above the limit fail; returns false after recording the error.
  bool height_ok(std::uint32_t h) {
    if (h <= kMaxFormulaDepth) return true;
    too_deep();
    return false;
  }

  std::optional<Parsed> parse_expression(std::uint8_t min_power, std::size_t depth) {
    // Bounds the recursion itself. Height can't do this job, since ((((1)))) recurses four levels
    // yet yields a single leaf of height 1.
    if (depth > kMaxFormulaDepth) return too_deep();
    auto lhs = parse_prefix(depth);
    if (!lhs) return std::nullopt;
    for (;;) {
      const Token* t = peek();
      if (!t) break;
      const auto power = infix_power(t->kind);
      // The operator stays unread on this exit so that an outer call can take it. In 1*2+3 the
      // right operand of '*' is parsed with minimum 8, '+' has 5 and stops it, and the outer loop
      // then folds (1*2)+3.
      if (!power || power->left < min_power) break;
      ++i_;
      auto rhs = parse_expression(power->right, depth + 1);
      if (!rhs) return std::nullopt;
      // A chain of operators is not nesting: a left operand adds no height,
      // so a+b+...+z stands as high as its highest right operand plus one.
      const std::uint32_t h = std::max(lhs->height, rhs->height + 1);
      if (!height_ok(h)) return std::nullopt;
      lhs = Parsed{Expr::Infix{power->op, box(std::move(lhs->expr)), box(std::move(rhs->expr))}, h};
    }
    return lhs;
  }

  std::optional<Parsed> parse_prefix(std::size_t depth) {
    if (peek_is(TokenKind::Plus) || peek_is(TokenKind::Minus)) {
      const PrefixOp op = peek_is(TokenKind::Plus) ? PrefixOp::Plus : PrefixOp::Minus;
      ++i_;
      // No infix operator has a left power of 10, so the operand ends before any of them: -2^2
      // becomes (-2)^2. '%' and ':' are consumed further down and stay inside, so -5% is -(5%).
      auto operand = parse_expression(kPrefixPower, depth + 1);
      if (!operand) return std::nullopt;
      const std::uint32_t h = operand->height + 1;
      if (!height_ok(h)) return std::nullopt;
      return Parsed{Expr::Prefix{op, box(std::move(operand->expr))}, h};
    }
    auto lhs = parse_primary(depth);
    if (!lhs) return std::nullopt;
    while (peek_is(TokenKind::Colon)) {
      const std::size_t colon = toks_[i_].start;
      ++i_;
      // Goes to parse_primary, not parse_prefix, so that this loop groups chains to the left and a
      // sign right after ':' is an unexpected token.
      auto rhs = parse_primary(depth + 1);
      if (!rhs) return std::nullopt;
      // Tested after the right side is parsed, so an error inside that side is reported first;
      // this one points at the colon.
      if (!is_range_operand(lhs->expr) || !is_range_operand(rhs->expr)) return fail(colon, "':' joins two references");
      // Unlike infix chains, both sides add height here: three leaves joined by two colons reach
      // 3.
      const std::uint32_t h = std::max(lhs->height, rhs->height) + 1;
      if (!height_ok(h)) return std::nullopt;
      lhs = Parsed{Expr::RangeOp{box(std::move(lhs->expr)), box(std::move(rhs->expr))}, h};
    }
    return lhs;
  }

  std::optional<Parsed> parse_primary(std::size_t depth) {
    auto node = parse_operand(depth);
    if (!node) return std::nullopt;
    while (peek_is(TokenKind::Percent)) {
      ++i_;
      // Repeated '%' nests without recursing, so the depth check can't see it and height has to
      // limit it: 5%% has height 3.
      const std::uint32_t h = node->height + 1;
      if (!height_ok(h)) return std::nullopt;
      node = Parsed{Expr::Percent{box(std::move(node->expr))}, h};
    }
    return node;
  }

  std::optional<Parsed> parse_operand(std::size_t depth) {
    if (i_ >= toks_.size()) return fail(text_.size(), "unexpected end of formula");
    // The token is consumed before the switch, so peek_is() below looks at the one after it, and
    // the default case needs st.start because next_pos() has already moved on.
    SpannedToken& st = toks_[i_++];
    Token& t = st.token;
    switch (t.kind) {
      case TokenKind::Num: return Parsed{Expr::Number{t.number}, 1};
      case TokenKind::Str: return Parsed{Expr::Text{model::SharedText(t.text)}, 1};
      case TokenKind::Bool: return Parsed{Expr::Bool{t.boolean}, 1};
      case TokenKind::ErrLit: return Parsed{Expr::Error{t.error}, 1};
      case TokenKind::Ident:
        if (peek_is(TokenKind::LParen)) return parse_function_call(t.text, depth);
        return Parsed{Expr::Name{std::nullopt, std::string(t.text)}, 1};
      case TokenKind::Name: return Parsed{Expr::Name{opt_string(t.sheet), std::string(t.text)}, 1};
      case TokenKind::Ref: return Parsed{Expr::Ref{opt_string(t.sheet), t.range.start}, 1};
      case TokenKind::Range: return Parsed{Expr::Range{opt_string(t.sheet), t.range}, 1};
      case TokenKind::ColumnRange: return Parsed{Expr::ColumnRange{opt_string(t.sheet), t.columns}, 1};
      case TokenKind::RowRange: return Parsed{Expr::RowRange{opt_string(t.sheet), t.rows}, 1};
      case TokenKind::TableRef: {
        // Moves the selector out of the caller's token list, which is why that list is held by
        // non-const reference.
        TableSelector selector = t.table_selector ? std::move(*t.table_selector) : TableSelector{};
        return Parsed{Expr::TableRef{std::string(t.text), std::move(selector)}, 1};
      }
      case TokenKind::LParen: {
        auto inner = parse_expression(0, depth + 1);
        if (!inner) return std::nullopt;
        if (!peek_is(TokenKind::RParen)) return fail(next_pos(), "expected ')'");
        ++i_;
        return inner;
      }
      case TokenKind::LBrace: return parse_array(depth);
      default: return fail(st.start, fmt::format("unexpected token {}", token_debug(t)));
    }
  }

  // Entered with the index on "(". Neither the id found for the name nor the number of arguments
  // is checked here.
  std::optional<Parsed> parse_function_call(std::string_view name, std::size_t depth) {
    Expr::Call call{std::string(name), function_id_by_name(name), {}};
    ++i_;  // "("
    std::uint32_t height = 1;
    if (peek_is(TokenKind::RParen)) {
      ++i_;
      return Parsed{std::move(call), height};
    }
    for (;;) {
      // An omitted argument becomes an empty Value, keeping later positions in place: f(,1) and
      // f(1,) both have two arguments, while f() returned above with none.
      if (peek_is(TokenKind::Comma) || peek_is(TokenKind::RParen)) {
        call.args.emplace_back(Expr::Value{});
        height = std::max<std::uint32_t>(height, 2);
      } else {
        auto arg = parse_expression(0, depth + 1);
        if (!arg) return std::nullopt;
        height = std::max(height, arg->height + 1);
        call.args.push_back(std::move(arg->expr));
      }
      if (peek_is(TokenKind::Comma)) {
        ++i_;
        continue;
      }
      if (peek_is(TokenKind::RParen)) {
        ++i_;
        break;
      }
      return fail(next_pos(), "expected ',' or ')'");
    }
    if (!height_ok(height)) return std::nullopt;
    return Parsed{std::move(call), height};
  }

  // Entered after "{". Elements are stored row by row in one flat list, so {1,2;3,4} gives four
  // elements with `columns` 2. An element is required at each position, so {} and {1,} fail in
  // parse_operand.
  std::optional<Parsed> parse_array(std::size_t depth) {
    Expr::Array arr;
    std::uint32_t height = 1;
    std::size_t row_len = 0;
    bool first_row = true;
    for (;;) {
      auto el = parse_expression(0, depth + 1);
      if (!el) return std::nullopt;
      height = std::max(height, el->height + 1);
      arr.elements.push_back(std::move(el->expr));
      // Checked per element, so an oversized array stops at the first one past the limit instead
      // of being built in full.
      if (arr.elements.size() > kMaxArrayElements) return fail(next_pos(), "array constant too large");
      ++row_len;
      if (peek_is(TokenKind::Comma)) {
        ++i_;
        continue;
      }
      if (peek_is(TokenKind::Semicolon) || peek_is(TokenKind::RBrace)) {
        // The first row fixes the width that later rows must match: {1,2;3} fails at the "}" with
        // row length 1 against 2.
        if (first_row) {
          arr.columns = static_cast<std::uint32_t>(row_len);
          first_row = false;
        } else if (row_len != arr.columns) {
          return fail(toks_[i_].start, "ragged array constant");
        }
        const bool done = peek_is(TokenKind::RBrace);
        ++i_;
        if (done) break;
        row_len = 0;
        continue;
      }
      return fail(next_pos(), "expected ',', ';' or '}'");
    }
    if (!height_ok(height)) return std::nullopt;
    return Parsed{std::move(arr), height};
  }

  std::string_view text_;
  std::vector<SpannedToken>& toks_;
  TreeArena* arena_;
  std::size_t i_ = 0;
  // Meaningful only after a parse method has returned nullopt.
  FormulaError err_;
};

}  // namespace

std::expected<Expr, FormulaError> parse_formula(std::string_view text) {
  auto toks = tokenize(text);
  if (!toks) return std::unexpected(std::move(toks.error()));
  return Parser(text, *toks, nullptr).run();
}

std::expected<Expr, FormulaError> parse_formula(std::string_view text, TreeArena& arena) {
  auto toks = tokenize(text);
  if (!toks) return std::unexpected(std::move(toks.error()));
  return parse_tokens(text, std::move(*toks), arena);
}

// `text` must be the text the tokens came from, as its length is the position reported for errors
// at the end. The token list is left partly moved from.
std::expected<Expr, FormulaError> parse_tokens(std::string_view text, TokenList&& toks, TreeArena& arena) {
  return Parser(text, toks, &arena).run();
}

}  // namespace vantreo::calc
