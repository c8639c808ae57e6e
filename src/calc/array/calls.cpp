/*
 * Evaluates function calls where an array may appear or result. A call is tried as a reference
 * function, then as a function with an array implementation, and last as a scalar function. Scalar
 * functions are either lifted, that is run once per element with some arguments replaced by that
 * element's values, or called once on the arguments as written. Lifting charges its work to the
 * EvalContext before doing it, and a limit that is reached turns the whole result into a Num
 * error.
 */
#include "calc/array/calls.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "base/unicode.hpp"
#include "calc/array/eval_array.hpp"
#include "calc/array/registry.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/registry.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

// Sorted for binary search.
constexpr std::string_view kElementwise[] = {
    "ABS",      "ACOS",       "ASIN",     "ATAN",      "ATAN2",      "CEILING",  "CHAR",     "CLEAN",
    "CODE",     "COS",        "COSH",     "DATE",      "DATEDIF",    "DAY",      "DEGREES",  "EDATE",
    "EOMONTH",  "EXACT",      "EXP",      "FIND",      "FLOOR",      "HOUR",     "IFS",      "INT",
    "ISBLANK",  "ISERR",      "ISERROR",  "ISEVEN",    "ISLOGICAL",  "ISNA",     "ISNUMBER", "ISODD",
    "ISOWEEKNUM", "ISTEXT",   "LEFT",     "LEN",       "LN",         "LOG",      "LOG10",    "LOWER",
    "MID",      "MINUTE",     "MOD",      "MONTH",     "MROUND",     "N",        "NOT",      "NUMBERVALUE",
    "POWER",    "PROPER",     "QUOTIENT", "RADIANS",   "REPLACE",    "REPT",     "RIGHT",    "ROUND",
    "ROUNDDOWN", "ROUNDUP",   "SEARCH",   "SECOND",    "SIGN",       "SIN",      "SINH",     "SQRT",
    "SUBSTITUTE", "T",        "TAN",      "TANH",      "TEXT",       "TEXTAFTER", "TEXTBEFORE", "TIME",
    "TRIM",     "TRUNC",      "UPPER",    "VALUE",     "WEEKDAY",    "WEEKNUM",  "YEAR",
};
// Pins the size, so adding or dropping a name has to be done here as well.
static_assert(std::size(kElementwise) == 79);

// Strict comparison, so a duplicate name fails the build just as a misplaced one does; the binary
// search relies on the order.
constexpr bool elementwise_sorted() {
  for (std::size_t i = 1; i < std::size(kElementwise); ++i)
    if (!(kElementwise[i - 1] < kElementwise[i])) return false;
  return true;
}
static_assert(elementwise_sorted());

// Argument positions count from zero. COUNTIFS starts with a range, so its criteria are at 1, 3, 5
// and so on; SUMIFS has the range to sum in front, which moves them to 2, 4, 6.
constexpr std::uint8_t kFirst[] = {0};
constexpr std::uint8_t kSecond[] = {1};
constexpr std::uint8_t kCountIfs[] = {1, 3, 5, 7, 9};
constexpr std::uint8_t kSumIfs[] = {2, 4, 6, 8, 10};

// `positions` points at the constant arrays above, which live as long as the program, so a span
// handed out by lifted_arg_positions stays valid.
struct PartlyLifted {
  std::string_view name;
  std::span<const std::uint8_t> positions;
};

// Sorted for binary search.
constexpr PartlyLifted kPartlyLifted[] = {
    {"AVERAGEIF", kSecond},  {"AVERAGEIFS", kSumIfs},   {"COUNTIF", kSecond},        {"COUNTIFS", kCountIfs},
    {"HLOOKUP", kFirst},     {"LARGE", kSecond},        {"MAXIFS", kSumIfs},         {"MINIFS", kSumIfs},
    {"PERCENTILE", kSecond}, {"PERCENTILE.INC", kSecond}, {"QUARTILE", kSecond},     {"QUARTILE.INC", kSecond},
    {"RANK", kFirst},        {"RANK.AVG", kFirst},      {"RANK.EQ", kFirst},         {"SMALL", kSecond},
    {"SUMIF", kSecond},      {"SUMIFS", kSumIfs},       {"VLOOKUP", kFirst},
};

constexpr bool partly_sorted() {
  for (std::size_t i = 1; i < std::size(kPartlyLifted); ++i)
    if (!(kPartlyLifted[i - 1].name < kPartlyLifted[i].name)) return false;
  return true;
}
static_assert(partly_sorted());

std::uint64_t nodes_of(std::span<const Expr> args) {
  std::uint64_t n = 0;
  for (const Expr& a : args) n += ast_node_count(a);
  return n;
}

// The scalar function once, on the nodes as written.
ArrayValue call_scalar_once(std::uint8_t id, std::span<const Expr> args, EvalContext& ctx) {
  if (ctx.limited()) {
    ctx.add_limit_hit();
    return ArrayValue::error(CellErrorKind::Num);
  }
  // The price is the size of the argument trees, paid before the function runs.
  if (!ctx.charge_cells(nodes_of(args))) return ArrayValue::error(CellErrorKind::Num);
  return ArrayValue(call_function(id, args, ctx));
}

}  // namespace

// An exact match on the table's upper-case spelling; the caller has to normalise the name first.
bool is_elementwise_function(std::string_view name) noexcept {
  return std::binary_search(std::begin(kElementwise), std::end(kElementwise), name);
}

// Here nullopt means that the function isn't in the table, while lift_scalar_function reads
// nullopt as "lift every argument". The result must be tested before it is passed on.
std::optional<std::span<const std::uint8_t>> lifted_arg_positions(std::string_view name) noexcept {
  auto it = std::lower_bound(std::begin(kPartlyLifted), std::end(kPartlyLifted), name,
                             [](const PartlyLifted& e, std::string_view k) { return e.name < k; });
  if (it == std::end(kPartlyLifted) || it->name != name) return std::nullopt;
  return it->positions;
}

ArrayValue call_scalar_by_name(std::string_view name, std::span<const Expr> args, EvalContext& ctx) {
  std::uint8_t id = function_id_by_name(name);
  if (id == kUnknownFunctionId) return ArrayValue::error(CellErrorKind::Name);
  return call_scalar_once(id, args, ctx);
}

// Evaluates the lifted arguments once, takes the largest row count and the largest column count
// among them as the result's shape, then calls the function for each element. ROUND with a 3x1 and
// a 1x2 argument gives a 3x2 result. Arguments that aren't lifted stay as nodes, so the range of a
// SUMIF still reaches the function as it was written.
ArrayValue lift_scalar_function(std::uint8_t id, std::span<const Expr> args, EvalContext& ctx,
                                std::optional<std::span<const std::uint8_t>> positions) {
  auto is_lifted = [&](std::size_t i) {
    return !positions || std::find(positions->begin(), positions->end(), i) != positions->end();
  };
  std::vector<std::pair<std::size_t, ArrayValue>> lifted;
  std::uint64_t rows = 1, cols = 1;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_lifted(i)) continue;
    ArrayValue v = eval_array(args[i], ctx);
    rows = std::max(rows, v.rows());
    cols = std::max(cols, v.cols());
    lifted.emplace_back(i, std::move(v));
  }
  // Nothing to spread over: the values are dropped and the function gets the original nodes, as in
  // a plain scalar call.
  if (rows == 1 && cols == 1) {
    lifted.clear();
    return call_scalar_once(id, args, ctx);
  }
  if (!array_shape_ok(rows, cols)) return ArrayValue::error(CellErrorKind::Num);
  const std::uint64_t count = rows * cols;
  // Unlifted arguments are evaluated again for every element.
  std::uint64_t weight = 0;
  // A lifted argument weighs 1, because a ready value takes its place; the others weigh their
  // whole tree.
  for (std::size_t i = 0; i < args.size(); ++i) weight += is_lifted(i) ? 1 : ast_node_count(args[i]);
  std::uint64_t rework = 0;
  // The first 8 units per element are free here. One lifted argument beside 20 unlifted nodes
  // weighs 21, so 1000 elements cost 13 * 1000 = 13000, besides the 1000 charged for the elements
  // below. A product that overflows counts as a limit hit.
  if (__builtin_mul_overflow(weight > 8 ? weight - 8 : 0, count, &rework)) {
    ctx.add_limit_hit();
    return ArrayValue::error(CellErrorKind::Num);
  }
  if (!ctx.charge_cells(rework)) return ArrayValue::error(CellErrorKind::Num);
  // `args` is read-only, so the element values go into a copy, whose lifted slots are overwritten
  // on each round.
  std::vector<Expr> copy(args.begin(), args.end());
  if (!ctx.charge_cells(count)) return ArrayValue::error(CellErrorKind::Num);
  std::vector<CellValue> out;
  out.reserve(count);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      for (const auto& [i, v] : lifted) copy[i] = Expr(Expr::Value{element_at(v, r, c)});
      CellValue result = call_function(id, copy, ctx);
      // A limit may be reached inside the call; its result is then dropped along with the elements
      // gathered so far.
      if (ctx.limited()) {
        ctx.add_limit_hit();
        return ArrayValue::error(CellErrorKind::Num);
      }
      if (!push_result_value(out, std::move(result), ctx)) return ArrayValue::error(CellErrorKind::Num);
    }
  // The loops run through the columns within each row, so `out` is in row order.
  return make_array(rows, cols, std::move(out));
}

ArrayValue eval_array_call(const Expr& node, EvalContext& ctx) {
  const auto& call = node.as<Expr::Call>();
  if (base::ascii_iequals(call.name, "OFFSET") || base::ascii_iequals(call.name, "INDIRECT")) {
    // A call that resolves to a reference is trimmed before its cells are read; otherwise plain
    // evaluation supplies the value or the error.
    if (auto r = eval_reference(node, ctx)) return materialise_range(trim_to_used(*r, ctx), ctx);
    return ArrayValue(eval_expr(node, ctx));
  }
  char buf[32];
  std::string_view name = normalise_array_name(call.name, buf);
  // Array-aware names without an implementation yet fall through to the
  // scalar function of the same name.
  if (const ArrayFunctionInfo* info = array_function_by_name(name); info && info->fn)
    return info->fn(call.args, ctx);
  // Comes after the registry lookup, so a function that has only an array implementation works
  // without a scalar id.
  if (call.function_id == kUnknownFunctionId) {
    ctx.add_unsupported_hit();
    return ArrayValue::error(CellErrorKind::Name);
  }
  if (is_elementwise_function(name)) return lift_scalar_function(call.function_id, call.args, ctx, std::nullopt);
  if (auto positions = lifted_arg_positions(name))
    return lift_scalar_function(call.function_id, call.args, ctx, positions);
  // Functions in neither table get their arguments unlifted and are called once, for a single
  // value.
  return ArrayValue(call_function(call.function_id, call.args, ctx));
}

}  // namespace vantreo::calc
