// MATCH, XMATCH and XLOOKUP over arrays of lookup values.
#include <cmath>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unicode.hpp"
#include "calc/array/fn_args.hpp"
#include "calc/array/fn_entries.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/eval/calls.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/eval/refs.hpp"
#include "calc/functions/criteria.hpp"
#include "calc/functions/lookup.hpp"

namespace vantreo::calc {

using namespace arrayfn;

namespace {

// index is a zero-based list position whatever the search direction, and means something only when
// found is set. cost is the number of elements a linear scan would visit, which is what repeated
// lookups are charged.
struct SearchResult {
  bool found = false;
  std::uint64_t index = 0;
  std::uint64_t cost = 0;
};

// The span borrows from v, also for a scalar, where it points at the one value inside; v has to
// outlive it.
std::span<const CellValue> list_of(const ArrayValue& v) {
  if (v.is_array()) return v.values();
  return std::span<const CellValue>(&v.scalar_value(), 1);
}

// Position of the i-th visit in search order.
inline std::uint64_t position(std::uint64_t i, std::uint64_t n, bool reverse) { return reverse ? n - 1 - i : i; }

// Scans linearly in either direction. Mode 2 compares text by wildcard, mode 0 accepts exact
// matches alone, and -1 and 1 fall back to the nearest value on one side.
SearchResult xmatch_search(std::span<const CellValue> list, const CellValue& value, int match_mode, bool reverse) {
  const std::uint64_t n = list.size();
  if (n == 0) return {};
  if (match_mode == 2) {
    auto pattern = value_to_text(value);
    // A lookup value that is an error or has no text form cannot serve as a pattern. It counts as
    // not found, at the cost of a full scan.
    if (!pattern || value.is_error()) return {false, 0, n};
    // Pattern and elements are both case-folded, so letter case does not affect the match.
    const std::string p = base::fold_case(*pattern);
    for (std::uint64_t i = 0; i < n; ++i) {
      const CellValue& e = list[position(i, n, reverse)];
      if (e.is_error()) continue;
      auto t = value_to_text(e);
      if (t && wildcard_match(p, base::fold_case(*t))) return {true, position(i, n, reverse), i + 1};
    }
    return {false, 0, n};
  }
  // Next smaller (-1) or next larger (1): the first best candidate in
  // search order wins; an exact match ends the scan.
  const Ordering wanted = match_mode < 0 ? Ordering::Less : Ordering::Greater;
  // Holds a list position, not a visit number, so it can be compared and returned directly.
  std::optional<std::uint64_t> best;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t p = position(i, n, reverse);
    if (x_matches(list[p], value)) return {true, p, i + 1};
    if (match_mode == 0) continue;
    const Ordering o = compare_values(list[p], value);
    // Looking for 5 in 1, 4, 3 with mode -1, 1 is the first candidate, 4 is closer and replaces
    // it, and 3 does not, giving index 1. A candidate equal to the best does not replace it, which
    // keeps the first one in search order.
    if (o == wanted) {
      // Closer means beyond the current candidate in the opposite sense.
      if (!best || compare_values(list[p], list[*best]) == (match_mode < 0 ? Ordering::Greater : Ordering::Less))
        best = p;
    }
  }
  // Without an exact match the whole list was visited, so the cost is n.
  if (best) return {true, *best, n};
  return {false, 0, n};
}

// Exact matches of many lookup values in one list: the first position in
// search order of each value class, giving what the linear scan would
// give, cost included.
class ExactIndex {
 public:
  // `x_rules`: a blank key matches the first blank cell (XMATCH, XLOOKUP);
  // otherwise it matches what 0, "" or FALSE would (MATCH).
  ExactIndex(std::span<const CellValue> list, bool reverse, bool x_rules)
      : n_(list.size()), reverse_(reverse), x_rules_(x_rules) {
    numbers_.reserve(n_);
    for (std::uint64_t i = 0; i < n_; ++i) {
      // i is the visit number in search order. emplace and keep both leave an existing entry
      // alone, so the first visit wins. For the list 7, 8, 7 in reverse, 7 is stored with 0, and
      // find turns that into position 2.
      const CellValue& e = list[position(i, n_, reverse)];
      switch (e.kind()) {
        // Adding 0.0 turns -0.0 into +0.0, so zero has one stored form; find does the same to its
        // key.
        case model::ValueKind::Number: numbers_.emplace(e.as_number() + 0.0, i); break;
        case model::ValueKind::Text: texts_.emplace(base::fold_case(e.as_text()), i); break;
        // The kinds have separate stores, so a number is not matched by text that looks like it,
        // nor TRUE by 1.
        case model::ValueKind::Bool: keep(bools_[e.as_bool() ? 1 : 0], i); break;
        case model::ValueKind::Error: keep(error_, i); break;
        case model::ValueKind::Empty: keep(blank_, i); break;
      }
    }
  }

  SearchResult find(const CellValue& value) const {
    // The lowest visit number among the classes considered. All but the blank lookup of MATCH
    // consider a single class.
    std::optional<std::uint64_t> rank;
    auto consider = [&](std::optional<std::uint64_t> r) {
      if (r && (!rank || *r < *rank)) rank = r;
    };
    auto number = [&](double x) {
      auto it = numbers_.find(x + 0.0);
      return it == numbers_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    };
    auto text = [&](std::string_view s) {
      auto it = texts_.find(base::fold_case(s));
      return it == texts_.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
    };
    switch (value.kind()) {
      case model::ValueKind::Number:
        consider(number(value.as_number()));
        break;
      case model::ValueKind::Text:
        consider(text(value.as_text()));
        break;
      case model::ValueKind::Bool:
        consider(bools_[value.as_bool() ? 1 : 0]);
        break;
      case model::ValueKind::Error: consider(error_); break;
      case model::ValueKind::Empty:
        if (x_rules_) {
          consider(blank_);
          break;
        }
        // Three classes can match a blank here, and the earliest visit wins: with 9, 4 and none,
        // the answer is 4. Blank cells of the list are left out, just as match_search skips them
        // for type 0.
        consider(number(0));
        consider(text(""));
        consider(bools_[0]);
        break;
    }
    if (!rank) return {false, 0, n_};
    // The cost is that of a linear scan although the answer came from a map: visit 4 costs 5, and
    // a miss above costs n_. What a formula is charged thus does not depend on whether the index
    // was built.
    return {true, position(*rank, n_, reverse_), *rank + 1};
  }

 private:
  static void keep(std::optional<std::uint64_t>& slot, std::uint64_t i) {
    if (!slot) slot = i;
  }
  std::uint64_t n_;
  bool reverse_;
  bool x_rules_;
  std::optional<std::uint64_t> blank_;
  std::unordered_map<double, std::uint64_t> numbers_;
  std::unordered_map<std::string, std::uint64_t> texts_;
  std::optional<std::uint64_t> bools_[2];
  std::optional<std::uint64_t> error_;
};

// Worth building once enough values are looked up in a long list.
bool use_index(std::uint64_t lookups, std::uint64_t n) { return lookups >= 4 && n >= 16; }

// The first lookup of a loop is free; later ones pay for what they compared.
bool charge_after_first(EvalContext& ctx, bool& first, std::uint64_t cost) {
  if (first) {
    first = false;
    return true;
  }
  // A false result means the budget refused the charge; callers turn it into #NUM!.
  return ctx.charge_cells(cost);
}

SearchResult match_search(std::span<const CellValue> list, const CellValue& value, double type) {
  const std::uint64_t n = list.size();
  if (n == 0) return {};
  if (type == 0) {
    // Blank elements are skipped, so a blank lookup value does not match a blank cell here.
    for (std::uint64_t i = 0; i < n; ++i)
      if (!list[i].is_empty() && compare_values(list[i], value) == Ordering::Equal) return {true, i, i + 1};
    return {false, 0, n};
  }
  // For other types the scan stops at the first element beyond the value and answers the one
  // before it. This relies on the list being sorted, ascending for a positive type and descending
  // for a negative one; the order is not checked. Looking for 5 in 1, 3, 8 with type 1 stops at 8
  // and gives index 1 at cost 3.
  const Ordering beyond = type > 0 ? Ordering::Greater : Ordering::Less;
  // If the first element already lies beyond the value, no element comes before it to answer with.
  if (compare_values(list[0], value) == beyond) return {false, 0, 1};
  for (std::uint64_t i = 1; i < n; ++i)
    if (compare_values(list[i], value) == beyond) return {true, i - 1, i + 1};
  // Nothing lies beyond the value, so the last element is the answer.
  return {true, n - 1, n};
}

// Reads the match mode at position at and the search mode right after it: 2 and 3 for XMATCH, 4
// and 5 for XLOOKUP. The second member of the pair is true for a reverse search.
Read<std::pair<int, bool>> read_modes(std::span<const Expr> args, std::size_t at, EvalContext& ctx) {
  auto mm = number_argument_or(args, at, ctx, 0);
  if (!mm) return std::unexpected(mm.error());
  auto sm = number_argument_or(args, at + 1, ctx, 1);
  if (!sm) return std::unexpected(sm.error());
  const double m = std::trunc(*mm), s = std::trunc(*sm);
  if (m != -1 && m != 0 && m != 1 && m != 2) return std::unexpected(CellErrorKind::Value);
  if (s != -2 && s != -1 && s != 1 && s != 2) return std::unexpected(CellErrorKind::Value);
  // Only the sign of the search mode is kept, so 2 and -2 are accepted and scan linearly like 1
  // and -1.
  return std::pair<int, bool>(static_cast<int>(m), s < 0);
}

// One-based position of each lookup value (#N/A when absent); the first
// search is free, later ones pay their cost.
template <class Search>
ArrayValue positions_of(const ArrayValue& values, EvalContext& ctx, Search&& search) {
  const std::uint64_t rows = values.rows(), cols = values.cols();
  // The callers have reserved rows × cols values already, so numbers and errors are appended
  // directly.
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  bool first = true;
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      const SearchResult s = search(element_at(values, r, c));
      if (!charge_after_first(ctx, first, s.cost)) return fail(CellErrorKind::Num);
      out.push_back(s.found ? CellValue::number(static_cast<double>(s.index + 1)) : CellValue::error(CellErrorKind::NA));
    }
  return make_array(rows, cols, std::move(out));
}

}  // namespace

ArrayValue array_match(std::span<const Expr> args, EvalContext& ctx) {
  if (args.size() < 2 || args.size() > 3) return fail(CellErrorKind::Value);
  // A lookup list that is a reference goes to the scalar MATCH, with argument 0, the lookup value,
  // as the only position listed for lifting. The code after this branch handles lists that exist
  // just as computed arrays.
  if (eval_reference(args[1], ctx)) {
    static constexpr std::uint8_t kLookupValue[] = {0};
    return lift_scalar_function(std::to_underlying(FunctionId::Match), args, ctx,
                                std::span<const std::uint8_t>(kLookupValue));
  }
  ArrayValue values = eval_array(args[0], ctx);
  if (values.is_error()) return values;
  auto lookup = array_argument(args, 1, ctx);
  if (!lookup) return fail(lookup.error());
  auto type = number_argument_or(args, 2, ctx, 1);
  if (!type) return fail(type.error());
  const double t = std::trunc(*type);
  const std::uint64_t rows = values.rows(), cols = values.cols();
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  // The list, and an index built from it, belong to lookup, which lives until the results are
  // made.
  std::span<const CellValue> list = list_of(*lookup);
  std::optional<ExactIndex> index;
  // The index knows equality only, hence the test for type 0. The flags select forward order and
  // the blank rule of MATCH.
  if (t == 0 && use_index(rows * cols, list.size())) index.emplace(list, false, false);
  return positions_of(values, ctx, [&](const CellValue& v) {
    return index ? index->find(v) : match_search(list, v, t);
  });
}

ArrayValue array_xmatch(std::span<const Expr> args, EvalContext& ctx) {
  if (args.size() < 2 || args.size() > 4) return fail(CellErrorKind::Value);
  ArrayValue values = eval_array(args[0], ctx);
  if (values.is_error()) return values;
  auto lookup = array_argument(args, 1, ctx);
  if (!lookup) return fail(lookup.error());
  auto modes = read_modes(args, 2, ctx);
  if (!modes) return fail(modes.error());
  const auto [mode, reverse] = *modes;
  const std::uint64_t rows = values.rows(), cols = values.cols();
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  std::span<const CellValue> list = list_of(*lookup);
  std::optional<ExactIndex> index;
  // As in array_match the index serves exact mode alone, but it follows the search direction and
  // the blank rule of XMATCH.
  if (mode == 0 && use_index(rows * cols, list.size())) index.emplace(list, reverse, true);
  return positions_of(values, ctx, [&](const CellValue& v) {
    return index ? index->find(v) : xmatch_search(list, v, mode, reverse);
  });
}

ArrayValue array_xlookup(std::span<const Expr> args, EvalContext& ctx) {
  if (args.size() < 3 || args.size() > 6) return fail(CellErrorKind::Value);
  ArrayValue values = eval_array(args[0], ctx);
  if (values.is_error()) return values;
  auto lookup = array_argument(args, 1, ctx);
  if (!lookup) return fail(lookup.error());
  auto ret = array_argument(args, 2, ctx);
  if (!ret) return fail(ret.error());
  auto modes = read_modes(args, 4, ctx);
  if (!modes) return fail(modes.error());
  const auto [mode, reverse] = *modes;
  if (lookup->rows() >= 2 && lookup->cols() >= 2) return fail(CellErrorKind::Value);
  std::span<const CellValue> list = list_of(*lookup);
  const std::uint64_t n = list.size(), rr = ret->rows(), rc = ret->cols();
  bool vertical;
  // Vertical means that a match selects a row of the return array. When the return array is square
  // both readings fit, and the shape of the lookup line decides: against 3 × 3, a 3 × 1 lookup
  // selects rows and a 1 × 3 lookup selects columns.
  if (lookup->cols() == 1 && rr == n) vertical = true;
  else if (rr != n && rc != n) return fail(CellErrorKind::Value);
  else vertical = rr == n && !(lookup->rows() == 1 && rc == n);

  // The fallback is evaluated on the first miss and kept for later ones, so it runs at most once
  // and not at all when every value is found.
  std::optional<CellValue> not_found;
  auto if_not_found = [&]() -> const CellValue& {
    if (!not_found) {
      if (args.size() < 4 || !argument_given(args, 3)) not_found = CellValue::error(CellErrorKind::NA);
      else not_found = eval_array(args[3], ctx).into_scalar();
    }
    return *not_found;
  };
  const std::uint64_t width = vertical ? rc : rr;  // values one match selects
  // When a match selects one cell, each lookup value gets its own result. The return array is then
  // a single line, so the match index is also its row-major index.
  if (width == 1) {
    const std::uint64_t rows = values.rows(), cols = values.cols();
    if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
    std::optional<ExactIndex> index;
    if (mode == 0 && use_index(rows * cols, n)) index.emplace(list, reverse, true);
    std::vector<CellValue> out;
    out.reserve(rows * cols);
    bool first = true;
    for (std::uint64_t r = 0; r < rows; ++r)
      for (std::uint64_t c = 0; c < cols; ++c) {
        const CellValue v = element_at(values, r, c);
        SearchResult s = index ? index->find(v) : xmatch_search(list, v, mode, reverse);
        if (!charge_after_first(ctx, first, s.cost)) return fail(CellErrorKind::Num);
        if (!push_result_value(out, s.found ? flat_at(*ret, s.index) : if_not_found(), ctx))
          return fail(CellErrorKind::Num);
      }
    return make_array(rows, cols, std::move(out));
  }
  // Here a match selects several cells, so only the top-left lookup value is searched for. This
  // one search is not charged.
  SearchResult s = xmatch_search(list, element_at(values, 0, 0), mode, reverse);
  // A miss yields a single cell, not a line of width cells.
  if (!s.found) {
    std::vector<CellValue> alone;
    if (auto e = reserve_values(1, 1, ctx)) return fail(*e);
    if (!push_result_value(alone, if_not_found(), ctx)) return fail(CellErrorKind::Num);
    return make_array(1, 1, std::move(alone));
  }
  const std::uint64_t rows = vertical ? 1 : rr, cols = vertical ? rc : 1;
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  std::vector<CellValue> out;
  out.reserve(width);
  for (std::uint64_t k = 0; k < width; ++k) {
    // A row is a run of rc neighbouring elements, a column takes every rc-th one. In a 2 × 3
    // return array, column index 1 reads elements 1 and 4.
    const CellValue& v = vertical ? flat_at(*ret, s.index * rc + k) : flat_at(*ret, k * rc + s.index);
    if (!push_result_value(out, v, ctx)) return fail(CellErrorKind::Num);
  }
  return make_array(rows, cols, std::move(out));
}

}  // namespace vantreo::calc
