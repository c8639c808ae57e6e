#include "calc/array/registry.hpp"

#include <algorithm>
#include <iterator>

#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

namespace {

// Sorted by name. Entries without an implementation are still array-aware
// names: calls reach them through eval_array, which falls back to the
// scalar function of the same name or to #NAME?.
constexpr ArrayFunctionInfo kArrayFunctions[] = {
    {"ANCHORARRAY", nullptr}, {"AVERAGE", nullptr},   {"BYCOL", nullptr},    {"BYROW", nullptr},
    {"CHOOSECOLS", nullptr},  {"CHOOSEROWS", nullptr}, {"COLUMN", nullptr},   {"COLUMNS", nullptr},
    {"CONCAT", nullptr},      {"CONCATENATE", nullptr}, {"COUNT", nullptr},   {"COUNTA", nullptr},
    {"DROP", nullptr},        {"EXPAND", nullptr},     {"FILTER", nullptr},   {"FREQUENCY", nullptr},
    {"HSTACK", nullptr},      {"IF", nullptr},         {"IFERROR", nullptr},  {"IFNA", nullptr},
    {"INDEX", nullptr},       {"LAMBDA", nullptr},     {"LET", nullptr},      {"LINEST", nullptr},
    {"MAKEARRAY", nullptr},   {"MAP", nullptr},        {"MATCH", nullptr},    {"MAX", nullptr},
    {"MIN", nullptr},         {"MMULT", nullptr},      {"PRODUCT", nullptr},  {"REDUCE", nullptr},
    {"ROW", nullptr},         {"ROWS", nullptr},       {"SCAN", nullptr},     {"SEQUENCE", nullptr},
    {"SORT", nullptr},        {"SORTBY", nullptr},     {"SUM", nullptr},      {"SUMPRODUCT", nullptr},
    {"TAKE", nullptr},        {"TEXTJOIN", nullptr},   {"TEXTSPLIT", nullptr}, {"TOCOL", nullptr},
    {"TOROW", nullptr},       {"TRANSPOSE", nullptr},  {"TREND", nullptr},    {"UNIQUE", nullptr},
    {"VSTACK", nullptr},      {"WRAPCOLS", nullptr},   {"WRAPROWS", nullptr}, {"XLOOKUP", nullptr},
    {"XMATCH", nullptr},
};
static_assert(std::size(kArrayFunctions) == 53);

constexpr bool sorted() {
  for (std::size_t i = 1; i < std::size(kArrayFunctions); ++i)
    if (!(kArrayFunctions[i - 1].name < kArrayFunctions[i].name)) return false;
  return true;
}
static_assert(sorted());

bool has_prefix_ci(std::string_view s, std::string_view prefix) noexcept {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view normalise_array_name(std::string_view written, char (&buf)[32]) noexcept {
  if (has_prefix_ci(written, "_xlfn.")) {
    written.remove_prefix(6);
    if (has_prefix_ci(written, "_xlws.")) written.remove_prefix(6);
  }
  if (written.size() > sizeof buf) return {};
  for (std::size_t i = 0; i < written.size(); ++i) {
    char c = written[i];
    buf[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  return std::string_view(buf, written.size());
}

const ArrayFunctionInfo* array_function_by_name(std::string_view name) noexcept {
  if (name.empty()) return nullptr;
  auto it = std::lower_bound(std::begin(kArrayFunctions), std::end(kArrayFunctions), name,
                             [](const ArrayFunctionInfo& e, std::string_view k) { return e.name < k; });
  if (it == std::end(kArrayFunctions) || it->name != name) return nullptr;
  return &*it;
}

bool is_array_function_name(std::string_view written) noexcept {
  char buf[32];
  return array_function_by_name(normalise_array_name(written, buf)) != nullptr;
}

bool ast_has_array_function(const Expr& node, int depth) {
  if (depth <= 0) return false;
  switch (node.kind()) {
    case ExprKind::Prefix: return ast_has_array_function(*node.as<Expr::Prefix>().operand, depth - 1);
    case ExprKind::Percent: return ast_has_array_function(*node.as<Expr::Percent>().operand, depth - 1);
    case ExprKind::Infix: {
      const auto& in = node.as<Expr::Infix>();
      return ast_has_array_function(*in.lhs, depth - 1) || ast_has_array_function(*in.rhs, depth - 1);
    }
    case ExprKind::RangeOp: {
      const auto& op = node.as<Expr::RangeOp>();
      return ast_has_array_function(*op.lhs, depth - 1) || ast_has_array_function(*op.rhs, depth - 1);
    }
    case ExprKind::Call: {
      const auto& call = node.as<Expr::Call>();
      if (call.function_id == kUnknownFunctionId && is_array_function_name(call.name)) return true;
      for (const Expr& a : call.args)
        if (ast_has_array_function(a, depth - 1)) return true;
      return false;
    }
    default: return false;
  }
}

}  // namespace vantreo::calc
