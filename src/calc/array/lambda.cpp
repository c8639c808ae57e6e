#include "calc/array/lambda.hpp"

#include "calc/catalog/catalog.hpp"
#include "calc/eval/eval_array.hpp"

namespace vantreo::calc {

using model::CellErrorKind;

namespace {

// Cuts the scope stack back to where it stood, on every way out.
class ScopeMark {
 public:
  explicit ScopeMark(EvalContext& ctx) noexcept : ctx_(ctx), count_(ctx.scope_count()) {}
  ~ScopeMark() { ctx_.truncate_scopes(count_); }
  ScopeMark(const ScopeMark&) = delete;
  ScopeMark& operator=(const ScopeMark&) = delete;

 private:
  EvalContext& ctx_;
  std::size_t count_;
};

class LambdaDepth {
 public:
  explicit LambdaDepth(EvalShared& s) noexcept : s_(s) { ++s_.lambda_depth; }
  ~LambdaDepth() {
    if (s_.lambda_depth > 0) --s_.lambda_depth;
  }
  LambdaDepth(const LambdaDepth&) = delete;
  LambdaDepth& operator=(const LambdaDepth&) = delete;

 private:
  EvalShared& s_;
};

const Expr::Name* plain_name(const Expr& node) noexcept {
  const auto* n = node.get_if<Expr::Name>();
  return n && !n->scope ? n : nullptr;
}

bool is_reference_node(const Expr& node) noexcept {
  switch (node.kind()) {
    case ExprKind::Ref:
    case ExprKind::Range:
    case ExprKind::ColumnRange:
    case ExprKind::RowRange:
    case ExprKind::TableRef: return true;
    default: return false;
  }
}

}  // namespace

LambdaArgument lambda_argument(ArrayValue value, std::shared_ptr<const Expr> reference) {
  return LambdaArgument{std::make_shared<const ArrayValue>(std::move(value)), std::move(reference)};
}

ScopeFrame bind_parameter(std::string_view name, std::shared_ptr<const ArrayValue> value,
                          std::shared_ptr<const Expr> reference) {
  // A file writes "_xlpm." before a bound name and its uses; typed text may
  // write it on some uses only, and every use names the same value.
  drop_file_prefix(name, kParameterPrefix);
  return ScopeFrame{std::string(name), std::move(value), std::move(reference)};
}

ArrayValue apply_lambda(const LambdaValue& f, std::span<const LambdaArgument> args, EvalContext& ctx) {
  if (args.size() != f.params.size() || !f.body) return ArrayValue::error(CellErrorKind::Value);
  if (!ctx.charge_cells(f.call_cost)) return ArrayValue::error(CellErrorKind::Num);
  EvalShared& shared = ctx.shared();
  if (shared.lambda_depth >= kMaxLambdaDepth) {
    ctx.add_limit_hit();
    return ArrayValue::error(CellErrorKind::Num);
  }
  LambdaDepth depth(shared);
  ScopeMark mark(ctx);
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!ctx.push_scope(bind_parameter(f.params[i], args[i].value, args[i].reference)))
      return ArrayValue::error(CellErrorKind::Num);
  // The body is shared by every copy of the lambda; hold it while it runs.
  std::shared_ptr<const Expr> body = f.body;
  return eval_array(*body, ctx);
}

ArrayValue lambda_function_argument(const Expr& node, EvalContext& ctx) {
  ArrayValue v = eval_array(node, ctx);
  if (v.is_lambda() || v.is_error()) return v;
  return ArrayValue::error(CellErrorKind::Value);
}

ArrayValue array_lambda(std::span<const Expr> args, EvalContext& ctx) {
  (void)ctx;
  auto f = std::make_shared<LambdaValue>();
  f->params.reserve(args.size() - 1);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const Expr::Name* n = plain_name(args[i]);
    if (!n) return ArrayValue::error(CellErrorKind::Name);
    f->params.push_back(n->name);
  }
  f->body = std::make_shared<const Expr>(args.back());
  const std::uint64_t size = f->params.size() + ast_node_count(args.back());
  f->call_cost = size > 8 ? size - 8 : 0;
  return ArrayValue::lambda(std::move(f));
}

ArrayValue array_let(std::span<const Expr> args, EvalContext& ctx) {
  if (args.size() % 2 == 0) return ArrayValue::error(CellErrorKind::Value);
  ScopeMark mark(ctx);
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const Expr::Name* n = plain_name(args[i]);
    if (!n) return ArrayValue::error(CellErrorKind::Name);
    const Expr& value_node = args[i + 1];
    auto value = std::make_shared<const ArrayValue>(eval_array(value_node, ctx));
    std::shared_ptr<const Expr> reference;
    if (is_reference_node(value_node)) reference = std::make_shared<const Expr>(value_node);
    if (!ctx.push_scope(bind_parameter(n->name, std::move(value), std::move(reference))))
      return ArrayValue::error(CellErrorKind::Num);
  }
  return eval_array(args.back(), ctx);
}

}  // namespace vantreo::calc
