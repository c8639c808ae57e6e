#include "calc/functions/math_readers.hpp"

#include <cmath>
#include <algorithm>
#include <limits>
#include <vector>

namespace vantreo::calc::math_readers {

void clamp_ranges_to_used_area(std::span<ResolvedRef> refs, EvalContext& ctx) {
  std::optional<std::uint64_t> row_target, col_target;
  for (const ResolvedRef& r : refs) {
    if (is_whole_column(r)) {
      std::uint32_t used = ctx.workbook.used_rows(r.sheet);
      std::uint64_t n = used > r.row ? used - r.row : 0;
      row_target = std::max<std::uint64_t>(row_target.value_or(1), n);
    }
    if (is_whole_row(r)) {
      std::uint32_t used = ctx.workbook.used_columns(r.sheet);
      std::uint64_t n = used > r.col ? used - r.col : 0;
      col_target = std::max<std::uint64_t>(col_target.value_or(1), n);
    }
  }
  if (!row_target && !col_target) return;
  for (ResolvedRef& r : refs) {
    bool whole_col = is_whole_column(r), whole_row = is_whole_row(r);
    if (whole_col && row_target) r.rows = *row_target;
    if (whole_row && col_target) r.cols = *col_target;
  }
}

void clamp_ref_args_to_used_area(std::span<std::optional<ResolvedRef>> slots, EvalContext& ctx) {
  std::vector<ResolvedRef> refs;
  refs.reserve(slots.size());
  for (const auto& s : slots)
    if (s) refs.push_back(*s);
  clamp_ranges_to_used_area(refs, ctx);
  std::size_t k = 0;
  for (auto& s : slots)
    if (s) *s = refs[k++];
}

ResolvedRef clamp_one(const ResolvedRef& r, EvalContext& ctx) {
  ResolvedRef out = r;
  clamp_ranges_to_used_area(std::span<ResolvedRef>(&out, 1), ctx);
  return out;
}

std::int64_t saturating_trunc(double x) noexcept {
  if (std::isnan(x)) return 0;
  double t = std::trunc(x);
  if (t >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (t <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

}  // namespace vantreo::calc::math_readers
