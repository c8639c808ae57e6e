// VLOOKUP, HLOOKUP, MATCH, XMATCH, XLOOKUP and LOOKUP (scalar forms).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "calc/catalog/catalog.hpp"
#include "calc/eval/cell_read.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/datetime.hpp"
#include "calc/functions/entries.hpp"
#include "calc/functions/exact_index.hpp"
#include "calc/functions/lookup.hpp"
#include "model/access.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

CellValue err(CellErrorKind e) { return CellValue::error(e); }

// An optional whole-number argument: absent or omitted gives the default.
std::expected<std::int64_t, CellErrorKind> mode_arg(CallArgs args, EvalContext& ctx, std::size_t i,
                                                    std::int64_t fallback) {
  if (!has_arg(args, i)) return fallback;
  return whole_arg(args, ctx, i);
}

struct XModes {
  std::int64_t match = 0;
  bool reverse = false;
};

// match_mode and search_mode of XMATCH and XLOOKUP, read and checked.
std::expected<XModes, CellErrorKind> x_modes(CallArgs args, EvalContext& ctx, std::size_t match_index) {
  auto match = mode_arg(args, ctx, match_index, 0);
  if (!match) return std::unexpected(match.error());
  auto search = mode_arg(args, ctx, match_index + 1, 1);
  if (!search) return std::unexpected(search.error());
  if (*match < -1 || *match > 1) return std::unexpected(CellErrorKind::Value);
  if (*search != 1 && *search != 2 && *search != -1 && *search != -2) return std::unexpected(CellErrorKind::Value);
  return XModes{*match, *search < 0};
}

// The XMATCH search over n positions; `get(i)` reads position i (0-based)
// and may fail. Modes 2 and -2 scan linearly like 1 and -1.
template <class Get>
std::expected<std::optional<std::uint64_t>, CellErrorKind> x_search(std::uint64_t n, const CellValue& key,
                                                                    const XModes& modes, Get&& get) {
  std::optional<std::uint64_t> best;
  const CellValue* best_value = nullptr;
  for (std::uint64_t k = 0; k < n; ++k) {
    const std::uint64_t i = modes.reverse ? n - 1 - k : k;
    std::expected<const CellValue*, CellErrorKind> v = get(i);
    if (!v) return std::unexpected(v.error());
    if (x_matches(**v, key)) return std::optional<std::uint64_t>(i);
    if (modes.match == 0) continue;
    const Ordering c = compare_values(**v, key);
    // -1 keeps the largest value below the key, 1 the smallest above it.
    const Ordering side = modes.match < 0 ? Ordering::Less : Ordering::Greater;
    if (c != side) continue;
    const Ordering better = modes.match < 0 ? Ordering::Greater : Ordering::Less;
    if (!best_value || compare_values(**v, *best_value) == better) {
      best = i;
      best_value = *v;
    }
  }
  return best;
}

// compare_values(v, key) == Equal with the kind test first, so a number
// key costs one comparison per number cell and none per other cell; blank
// cells never equal a key.
bool equals_key(const CellValue& v, const CellValue& key) noexcept {
  if (v.is_empty()) return false;  // a blank cell is never a match
  if (key.is_number()) {
    if (v.is_number()) return !(v.as_number() < key.as_number()) && !(v.as_number() > key.as_number());
    if (!v.is_empty()) return false;  // other kinds never compare equal to a number
  }
  return compare_values(v, key) == Ordering::Equal;
}

// MATCH's walk, fed one value at a time in list order: once done, `pos`
// holds the 1-based answer (or nothing).
class MatchWalk {
 public:
  MatchWalk(const CellValue& key, std::int64_t match_type)
      : key_(key), exact_(match_type == 0), stop_(match_type > 0 ? Ordering::Greater : Ordering::Less) {}
  // Position i (0-based); false once the answer is known.
  bool feed(std::uint64_t i, const CellValue& v) {
    if (exact_) {
      if (!equals_key(v, key_)) return true;
      pos = i + 1;
      return false;
    }
    const Ordering c = compare_values(v, key_);
    // Ascending walks stop at the first value above the key, descending
    // ones at the first value below it.
    if (c != stop_) return true;
    if (i > 0) pos = i;
    return false;
  }
  // After all n values were fed without stopping.
  void finish(std::uint64_t n) {
    if (n > 0 && !exact_) pos = n;
  }
  std::optional<std::uint64_t> pos;

 private:
  const CellValue& key_;
  bool exact_;
  Ordering stop_;
};

// Position (1-based) of a MATCH search over a list.
template <class Get>
std::optional<std::uint64_t> match_search(std::uint64_t n, const CellValue& key, std::int64_t match_type, Get&& get) {
  MatchWalk w(key, match_type);
  for (std::uint64_t i = 0; i < n; ++i)
    if (!w.feed(i, get(i))) return w.pos;
  w.finish(n);
  return w.pos;
}

const CellValue& empty_cell() {
  static const CellValue v;
  return v;
}
const CellValue& error_cell(CellErrorKind e) {
  static const CellValue value = CellValue::error(CellErrorKind::Value);
  static const CellValue num = CellValue::error(CellErrorKind::Num);
  return e == CellErrorKind::Value ? value : num;
}

// Feeds positions 0 .. limit-1 of `r` (row-major) to visit(i, value,
// unreadable error) until it returns false; returns the position it
// stopped at, or limit. Cells that hold nothing read as Empty.
template <class Visit>
std::uint64_t walk_stored(const model::Sheet* sheet, const ResolvedRef& r, std::uint64_t limit, Visit&& visit) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t i = 0;
  auto gaps_until = [&](std::uint64_t end) {
    for (; i < end; ++i)
      if (!visit(i, empty_cell(), std::optional<CellErrorKind>())) return false;
    return true;
  };
  if (sheet && limit > 0 && r.cols > 0) {
    const std::uint64_t last_row = std::min<std::uint64_t>(r.row + (limit - 1) / r.cols, kLast);
    const std::uint64_t last_col = std::min<std::uint64_t>(r.col + r.cols - 1, kLast);
    if (r.row <= last_row && r.col <= last_col) {
      // Forward steps through the ordered map; a run of entries outside the
      // column band (a wide sheet) is skipped with one search instead.
      const model::CellMap& map = sheet->cells;
      const std::uint64_t end_key = model::cell_key(static_cast<std::uint32_t>(last_row), static_cast<std::uint32_t>(last_col));
      auto it = map.lower_bound(r.row, r.col);
      int strays = 0;
      while (it != map.end() && it->key <= end_key) {
        const std::uint32_t row = it->row(), col = it->col();
        if (col < r.col || col > last_col) {
          if (col > last_col && row >= last_row) break;
          if (++strays < 8) {
            ++it;
          } else {
            strays = 0;
            it = col < r.col ? map.lower_bound(row, r.col) : map.lower_bound(row + 1, r.col);
          }
          continue;
        }
        strays = 0;
        const std::uint64_t at = (std::uint64_t(row) - r.row) * r.cols + (col - r.col);
        if (at >= limit) break;
        if (!gaps_until(at)) return i;
        const CellValue& v = it->cell.value;
        const auto bad = unreadable(v);
        if (!visit(i, bad ? error_cell(*bad) : v, bad)) return i;
        ++i;
        ++it;
      }
    }
  }
  gaps_until(limit);
  return i;
}

// A forward exact search of n positions answered by the run's index,
// charged as n checked single-cell reads would be: the walk would stop at
// the first match or unreadable cell, or where the budget gives out.
std::expected<std::optional<std::uint64_t>, CellErrorKind> indexed_search(const ExactIndex& ix, const CellValue& key,
                                                                         std::uint64_t n, EvalContext& ctx) {
  const std::uint64_t cap = std::min(n, affordable_cells(ctx));
  const std::uint64_t at = std::min(ix.first(key), ix.first_unreadable);
  if (at < cap) {
    if (!ctx.charge_cells(at + 1)) return std::unexpected(CellErrorKind::Num);
    if (at == ix.first_unreadable) return std::unexpected(ix.unreadable_kind);
    return std::optional<std::uint64_t>(at);
  }
  if (!ctx.charge_cells(cap) || (cap < n && !ctx.charge_cells(1))) return std::unexpected(CellErrorKind::Num);
  return std::optional<std::uint64_t>();
}

// Exact search along the first column (or row) of `t`, read the way n
// checked single-cell reads would be: the same cells charged, the same
// failures. Nothing on no match.
std::expected<std::optional<std::uint64_t>, CellErrorKind> exact_line_search(const ResolvedRef& t, bool vertical,
                                                                            std::uint64_t n, const CellValue& key,
                                                                            EvalContext& ctx) {
  bool direct = false;
  const model::Sheet* sheet = direct_sheet(t, ctx, direct);
  if (!direct) {
    for (std::uint64_t i = 0; i < n; ++i) {
      auto v = vertical ? read_ref_cell_checked(t, i, 0, ctx) : read_ref_cell_checked(t, 0, i, ctx);
      if (!v) return std::unexpected(v.error());
      if (equals_key(**v, key)) return std::optional<std::uint64_t>(i);
    }
    return std::optional<std::uint64_t>();
  }
  // Reads stop where one-by-one charging would fail, so the walk reads no
  // cell the budget would have refused, and the charge is made once.
  const std::uint64_t cap = std::min(n, affordable_cells(ctx));
  const ResolvedRef whole{t.sheet, t.row, t.col, vertical ? n : 1, vertical ? 1 : n};
  if (const ExactIndex* ix = exact_index_for(ctx.run_budget, sheet, whole, key)) return indexed_search(*ix, key, n, ctx);
  const ResolvedRef line{t.sheet, t.row, t.col, vertical ? cap : 1, vertical ? 1 : cap};
  std::optional<CellErrorKind> failed;
  bool found = false;
  const std::uint64_t at = walk_stored(sheet, line, cap, [&](std::uint64_t, const CellValue& v, std::optional<CellErrorKind> bad) {
    if (bad) {
      failed = bad;
      return false;
    }
    found = equals_key(v, key);
    return !found;
  });
  if (failed || found) {
    if (!ctx.charge_cells(at + 1)) return std::unexpected(CellErrorKind::Num);
    if (failed) return std::unexpected(*failed);
    return std::optional<std::uint64_t>(at);
  }
  if (!ctx.charge_cells(cap) || (cap < n && !ctx.charge_cells(1))) return std::unexpected(CellErrorKind::Num);
  return std::optional<std::uint64_t>();
}

bool same_kind(const CellValue& a, const CellValue& b) noexcept {
  return (a.is_number() && b.is_number()) || (a.is_text() && b.is_text()) || (a.is_bool() && b.is_bool());
}

// An array-context argument as a row-major list with its shape.
struct ValueList {
  ArrayValue holder;
  CellValue single;
  std::span<const CellValue> values;
  std::uint64_t rows = 1;
  std::uint64_t cols = 1;
};

void as_list(ArrayValue a, ValueList& out) {
  if (a.is_array()) {
    out.holder = std::move(a);
    out.values = out.holder.values();
    out.rows = out.holder.rows();
    out.cols = out.holder.cols();
    return;
  }
  out.single = std::move(a).into_scalar();
  out.values = std::span<const CellValue>(&out.single, 1);
}

// VLOOKUP and HLOOKUP over an array table: the first column (or row) is
// searched, `index` (1-based) picks the column (or row) of the answer.
CellValue lookup_in_array(const ValueList& t, const CellValue& key, bool vertical, std::uint64_t index,
                          bool approximate) {
  if (index > (vertical ? t.cols : t.rows)) return err(CellErrorKind::Ref);
  const std::uint64_t n = vertical ? t.rows : t.cols;
  auto at = [&](std::uint64_t line, std::uint64_t other) -> const CellValue& {
    return vertical ? t.values[line * t.cols + other] : t.values[other * t.cols + line];
  };
  std::optional<std::uint64_t> found;
  if (approximate) {
    std::uint64_t lo = 0, hi = n;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (compare_values(at(mid, 0), key) != Ordering::Greater) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  } else {
    for (std::uint64_t i = 0; i < n && !found; ++i)
      if (equals_key(at(i, 0), key)) found = i;
  }
  if (!found) return err(CellErrorKind::NA);
  return at(*found, index - 1);
}

}  // namespace

CellValue fn_lookup_vh(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  const bool vertical = flag != 0;
  CellValue key = eval_expr(args[0], ctx);
  if (key.is_error()) return key;
  // A table that is no reference (an array constant, SEQUENCE, HSTACK, ...)
  // is searched as an array.
  auto table = reference_or_error(args[1], ctx);
  if (!table && table.error()) return err(*table.error());
  ValueList array_table;
  if (!table) {
    ArrayValue a = eval_array(args[1], ctx);
    if (a.is_error()) return std::move(a).into_scalar();
    if (!a.is_array()) return err(CellErrorKind::Value);
    as_list(std::move(a), array_table);
  }
  // A blank cell's key finds nothing, whatever index follows.
  if (key.is_empty() && !is_omitted_literal(args[0])) return err(CellErrorKind::NA);
  auto index_n = arg_number(args, ctx, 2);
  if (!index_n) return err(index_n.error());
  const std::int64_t index = whole_number(*index_n);
  if (index < 1) return err(CellErrorKind::Value);
  bool approximate = true;
  if (args.size() == 4) {
    auto r = arg_number(args, ctx, 3);
    if (!r) return err(r.error());
    approximate = *r != 0;
  }
  if (!table) return lookup_in_array(array_table, key, vertical, static_cast<std::uint64_t>(index), approximate);
  const ResolvedRef t = trim_to_used(*table, ctx);
  if (std::uint64_t(index) > (vertical ? table->cols : table->rows)) return err(CellErrorKind::Ref);
  const std::uint64_t n = vertical ? t.rows : t.cols;
  auto read = [&](std::uint64_t i) { return vertical ? read_ref_cell_checked(t, i, 0, ctx) : read_ref_cell_checked(t, 0, i, ctx); };

  std::optional<std::uint64_t> found;
  if (approximate) {
    std::uint64_t lo = 0, hi = n;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      auto v = read(mid);
      if (!v) return err(v.error());
      if (compare_values(**v, key) != Ordering::Greater) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  } else {
    auto hit = exact_line_search(t, vertical, n, key, ctx);
    if (!hit) return err(hit.error());
    found = *hit;
  }
  if (!found) return err(CellErrorKind::NA);
  const std::uint64_t other = std::uint64_t(index) - 1;
  return vertical ? read_cell_value(t.sheet, t.row + *found, t.col + other, ctx)
                  : read_cell_value(t.sheet, t.row + other, t.col + *found, ctx);
}

CellValue fn_match(CallArgs args, EvalContext& ctx, std::uint8_t) {
  CellValue key = eval_expr(args[0], ctx);
  if (key.is_error()) return key;
  std::int64_t match_type = 1;
  if (args.size() == 3) {
    auto m = arg_number(args, ctx, 2);
    if (!m) return err(m.error());
    match_type = whole_number(*m);
  }
  std::optional<std::uint64_t> pos;
  if (auto r = eval_reference(args[1], ctx)) {
    const ResolvedRef t = trim_to_used(*r, ctx);
    bool direct = false;
    const model::Sheet* sheet = direct_sheet(t, ctx, direct);
    if (direct) {
      // Charged as the whole-range read would be, then walked only as far
      // as the answer needs.
      std::uint64_t n = 0;
      if (__builtin_mul_overflow(t.rows, t.cols, &n) || !ctx.charge_cells(n)) return err(CellErrorKind::Num);
      MatchWalk w(key, match_type);
      // Unreadable cells read as errors here, which equal no key.
      const ExactIndex* ix = match_type == 0 ? exact_index_for(ctx.run_budget, sheet, t, key) : nullptr;
      if (ix) {
        if (const std::uint64_t at = ix->first(key); at != kNoPosition) w.pos = at + 1;
      } else if (walk_stored(sheet, t, n, [&](std::uint64_t i, const CellValue& v, auto) { return w.feed(i, v); }) == n)
        w.finish(n);
      pos = w.pos;
    } else {
      auto cells = ctx.range_values(t);
      if (!cells) return err(cells.error());
      pos = match_search(cells->size(), key, match_type,
                         [&](std::uint64_t i) -> const CellValue& { return (*cells)[i]; });
    }
  } else {
    ArrayValue a = eval_array(args[1], ctx);
    if (a.is_lambda()) return err(CellErrorKind::Value);
    if (a.is_error()) return std::move(a).into_scalar();
    ValueList list;
    as_list(std::move(a), list);
    pos = match_search(list.values.size(), key, match_type,
                       [&](std::uint64_t i) -> const CellValue& { return list.values[i]; });
  }
  if (!pos) return err(CellErrorKind::NA);
  return CellValue::number(static_cast<double>(*pos));
}

namespace {

// The array form answers what the plain one does not read itself: a lookup
// array that is no reference (`ref` none), and wildcard match mode 2.
bool through_array_form(const std::optional<ResolvedRef>& ref, CallArgs args, std::size_t match_mode,
                        EvalContext& ctx) {
  if (!ref) return true;
  if (!has_arg(args, match_mode)) return false;
  auto m = whole_arg(args, ctx, match_mode);
  return m && *m == 2;
}

CellValue array_answer(FunctionId id, CallArgs args, EvalContext& ctx) {
  return ctx.functions[std::to_underlying(id)].array(args, ctx).into_scalar();
}

}  // namespace

CellValue fn_xmatch(CallArgs args, EvalContext& ctx, std::uint8_t) {
  const std::optional<ResolvedRef> ref = eval_reference(args[1], ctx);
  if (through_array_form(ref, args, 2, ctx)) return array_answer(FunctionId::Xmatch, args, ctx);
  CellValue key = eval_expr(args[0], ctx);
  if (key.is_error()) return key;
  auto modes = x_modes(args, ctx, 2);
  if (!modes) return err(modes.error());
  const ResolvedRef t = trim_to_used(*ref, ctx);
  bool direct = false;
  const model::Sheet* sheet = direct_sheet(t, ctx, direct);
  // The index holds no blank cells, which a blank key matches.
  if (const ExactIndex* ix = modes->match == 0 && !modes->reverse && !key.is_empty()
                                 ? exact_index_for(ctx.run_budget, sheet, t, key)
                                 : nullptr) {
    // Charged as the whole-range read; unreadable cells read as errors,
    // which equal no key.
    if (!ctx.charge_cells(t.rows * t.cols)) return err(CellErrorKind::Num);
    const std::uint64_t at = ix->first(key);
    if (at == kNoPosition) return err(CellErrorKind::NA);
    return CellValue::number(static_cast<double>(at + 1));
  }
  auto cells = ctx.range_values(t);
  if (!cells) return err(cells.error());
  auto found = x_search(cells->size(), key, *modes,
                        [&](std::uint64_t i) -> std::expected<const CellValue*, CellErrorKind> { return &(*cells)[i]; });
  if (!found) return err(found.error());
  if (!*found) return err(CellErrorKind::NA);
  return CellValue::number(static_cast<double>(**found + 1));
}

CellValue fn_xlookup(CallArgs args, EvalContext& ctx, std::uint8_t) {
  const std::optional<ResolvedRef> look = eval_reference(args[1], ctx);
  const std::optional<ResolvedRef> ret = look ? eval_reference(args[2], ctx) : std::nullopt;
  if (through_array_form(ret, args, 4, ctx)) return array_answer(FunctionId::Xlookup, args, ctx);
  CellValue key = eval_expr(args[0], ctx);
  if (key.is_error()) return key;
  const std::uint64_t n = look->rows * look->cols;
  if (n != ret->rows * ret->cols) return err(CellErrorKind::Value);
  auto modes = x_modes(args, ctx, 4);
  if (!modes) return err(modes.error());
  const ResolvedRef& l = *look;
  bool direct = false;
  const model::Sheet* sheet = direct_sheet(l, ctx, direct);
  const ExactIndex* ix = modes->match == 0 && !modes->reverse && !key.is_empty()
                            ? exact_index_for(ctx.run_budget, sheet, l, key)
                            : nullptr;
  auto found = ix ? indexed_search(*ix, key, n, ctx) : x_search(n, key, *modes, [&](std::uint64_t i) {
    return read_ref_cell_checked(l, i / l.cols, i % l.cols, ctx);
  });
  if (!found) return err(found.error());
  if (*found) {
    // The return array is read by position along the lookup cells, so a
    // row can answer for a column of the same length.
    const std::uint64_t i = **found;
    auto v = read_ref_cell(*ret, i / ret->cols, i % ret->cols, ctx);
    if (!v) return err(v.error());
    return std::move(*v);
  }
  if (args.size() < 4 || is_omitted_literal(args[3])) return err(CellErrorKind::NA);
  return eval_expr(args[3], ctx);
}

CellValue fn_lookup(CallArgs args, EvalContext& ctx, std::uint8_t) {
  CellValue key = eval_expr(args[0], ctx);
  if (key.is_error()) return key;
  ValueList lookup_list, result_list;
  as_list(eval_array(args[1], ctx), lookup_list);
  std::span<const CellValue> keys, results;
  std::uint64_t key_stride = 1, result_stride = 1, result_offset = 0;
  std::uint64_t key_count = 0, result_count = 0;
  if (args.size() == 3) {
    as_list(eval_array(args[2], ctx), result_list);
    keys = lookup_list.values;
    results = result_list.values;
    key_count = keys.size();
    result_count = results.size();
  } else {
    const std::uint64_t r = lookup_list.rows, c = lookup_list.cols;
    keys = results = lookup_list.values;
    if (r >= c) {  // first column against last column
      key_stride = result_stride = c;
      result_offset = c - 1;
      key_count = result_count = r;
    } else {  // first row against last row
      result_offset = (r - 1) * c;
      key_count = result_count = c;
    }
  }
  std::optional<std::uint64_t> found;
  for (std::uint64_t i = 0; i < key_count; ++i) {
    const CellValue& v = keys[i * key_stride];
    if (!same_kind(v, key)) continue;
    if (compare_values(v, key) != Ordering::Greater) found = i;
  }
  if (!found || *found >= result_count) return err(CellErrorKind::NA);
  return results[result_offset + *found * result_stride];
}

}  // namespace vantreo::calc
