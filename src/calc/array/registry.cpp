#include "calc/array/registry.hpp"

#include <algorithm>
#include <iterator>

#include "calc/array/fn_entries.hpp"
#include "calc/array/lambda.hpp"
#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

namespace {

// Sorted by name.
constexpr ArrayFunctionInfo kArrayFunctions[] = {
    {"ANCHORARRAY", array_anchorarray},
    {"AVERAGE", array_average},
    {"BYCOL", array_bycol},
    {"BYROW", array_byrow},
    {"CHOOSECOLS", array_choosecols},
    {"CHOOSEROWS", array_chooserows},
    {"COLUMN", array_column},
    {"COLUMNS", array_columns},
    {"CONCAT", array_concat},
    {"CONCATENATE", array_concat},
    {"COUNT", array_count},
    {"COUNTA", array_counta},
    {"DROP", array_drop},
    {"EXPAND", array_expand},
    {"FILTER", array_filter},
    {"FREQUENCY", array_frequency},
    {"HSTACK", array_hstack},
    {"IF", array_if},
    {"IFERROR", array_iferror},
    {"IFNA", array_ifna},
    {"INDEX", array_index},
    {"LAMBDA", array_lambda},
    {"LET", array_let},
    {"LINEST", array_linest},
    {"MAKEARRAY", array_makearray},
    {"MAP", array_map},
    {"MATCH", array_match},
    {"MAX", array_max},
    {"MIN", array_min},
    {"MMULT", array_mmult},
    {"PRODUCT", array_product},
    {"REDUCE", array_reduce},
    {"ROW", array_row},
    {"ROWS", array_rows},
    {"SCAN", array_scan},
    {"SEQUENCE", array_sequence},
    {"SORT", array_sort},
    {"SORTBY", array_sortby},
    {"SUM", array_sum},
    {"SUMPRODUCT", array_sumproduct},
    {"TAKE", array_take},
    {"TEXTJOIN", array_textjoin},
    {"TEXTSPLIT", array_textsplit},
    {"TOCOL", array_tocol},
    {"TOROW", array_torow},
    {"TRANSPOSE", array_transpose},
    {"TREND", array_trend},
    {"UNIQUE", array_unique},
    {"VSTACK", array_vstack},
    {"WRAPCOLS", array_wrapcols},
    {"WRAPROWS", array_wraprows},
    {"XLOOKUP", array_xlookup},
    {"XMATCH", array_xmatch},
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
