#pragma once
// Criteria of the conditional aggregates (SUMIF, COUNTIFS, ...): parsing a
// criterion, testing a cell value against it, wildcard patterns, and the
// set of criteria ranges one call tests together.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calc/eval/context.hpp"
#include "calc/eval/function_entry.hpp"
#include "calc/eval/refs.hpp"
#include "calc/syntax/ast.hpp"
#include "model/cell_value.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

enum class CriterionOp : std::uint8_t { Eq = 0, Ne = 1, Gt = 2, Ge = 3, Lt = 4, Le = 5 };

struct Criterion {
  std::optional<double> number;  // the operand read as a number
  std::string text;              // the operand lower-cased (empty for numbers)
  bool wildcard = false;         // the operand holds *, ? or ~
  bool bare_empty = false;       // the criterion is "" itself: blanks and empty texts
  std::optional<model::CellErrorKind> error;  // an error value or literal: cells holding it
  CriterionOp op = CriterionOp::Eq;

  // Evaluates the argument as a scalar; never fails.
  static Criterion parse(const Expr& node, EvalContext& ctx);
  // A criterion from a value already evaluated.
  static Criterion from_value(const model::CellValue& v);

  bool matches(const model::CellValue& v) const;
  bool equals(const model::CellValue& v) const;
  // An "=" criterion the run's criteria index answers: an error, a number,
  // or a text without wildcards that cannot be a number's text (not one
  // that matches blanks).
  bool indexable_equal() const;
};

// The whole value against the whole pattern, over Unicode scalar values:
// * any run, ? any one character, ~ escapes the next pattern character.
bool wildcard_match(std::string_view pattern, std::string_view value);

struct CriteriaPair {
  ResolvedRef range;
  Criterion criterion;
};

struct CriteriaSet {
  std::vector<CriteriaPair> pairs;
  std::optional<ResolvedRef> data;
  // Cells of the first range that the cut to the used area removed; all
  // blank.
  std::uint64_t cut_off = 0;

  // Pair arguments (range, criterion, ...) and an optional data argument.
  // Failure means a malformed argument list (#VALUE! for every caller).
  static std::optional<CriteriaSet> build(CallArgs pair_args, const Expr* data_arg, EvalContext& ctx);
  // Row-major indices of the positions where every criterion holds.
  std::expected<std::vector<std::uint64_t>, model::CellErrorKind> matching_cells(EvalContext& ctx) const;
};

// The sum of the Number cells of `data` at the matching positions.
model::CellValue sum_matching_cells(const CriteriaSet& set, EvalContext& ctx);
// The Number cells of `data` at the matching positions, in index order.
std::expected<std::vector<double>, model::CellErrorKind> collect_matching_numbers(const CriteriaSet& set,
                                                                                  EvalContext& ctx);

}  // namespace vantreo::calc
