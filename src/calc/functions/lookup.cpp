// VLOOKUP, HLOOKUP, MATCH, XMATCH, XLOOKUP and LOOKUP (scalar forms).
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "calc/array/eval_array.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/datetime.hpp"
#include "calc/functions/entries.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

CellValue err(CellErrorKind e) { return CellValue::error(e); }

bool is_omitted(const Expr& node) noexcept {
  const auto* v = node.get_if<Expr::Value>();
  return v && v->value.is_empty();
}

std::expected<ResolvedRef, CellErrorKind> reference_arg(const Expr& node, EvalContext& ctx) {
  if (auto r = eval_reference(node, ctx)) return *r;
  CellValue v = eval_expr(node, ctx);
  if (v.is_error()) return std::unexpected(v.as_error());
  return std::unexpected(CellErrorKind::Value);
}

// An optional whole-number argument: absent or omitted gives the default.
std::expected<std::int64_t, CellErrorKind> mode_arg(CallArgs args, EvalContext& ctx, std::size_t i,
                                                    std::int64_t fallback) {
  if (i >= args.size() || is_omitted(args[i])) return fallback;
  auto n = arg_number(args, ctx, i);
  if (!n) return std::unexpected(n.error());
  return trunc_to_i64(*n);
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
    const Ordering c = compare_values(**v, key);
    if (c == Ordering::Equal) return std::optional<std::uint64_t>(i);
    if (modes.match == 0) continue;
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

// Position (1-based) of a MATCH search over a list.
template <class Get>
std::optional<std::uint64_t> match_search(std::uint64_t n, const CellValue& key, std::int64_t match_type, Get&& get) {
  if (n == 0) return std::nullopt;
  if (match_type == 0) {
    for (std::uint64_t i = 0; i < n; ++i)
      if (compare_values(get(i), key) == Ordering::Equal) return i + 1;
    return std::nullopt;
  }
  // Ascending walks stop at the first value above the key, descending ones
  // at the first value below it.
  const Ordering stop = match_type == 1 ? Ordering::Greater : Ordering::Less;
  if (compare_values(get(0), key) == stop) return std::nullopt;
  for (std::uint64_t i = 1; i < n; ++i)
    if (compare_values(get(i), key) == stop) return i;
  return n;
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

}  // namespace

CellValue fn_lookup_vh(CallArgs args, EvalContext& ctx, std::uint8_t flag) {
  const bool vertical = flag != 0;
  if (args.size() < 3 || args.size() > 4) return err(CellErrorKind::Value);
  CellValue key = eval_expr(args[0], ctx);
  if (key.is_error()) return key;
  auto table = reference_arg(args[1], ctx);
  if (!table) return err(table.error());
  auto index_n = arg_number(args, ctx, 2);
  if (!index_n) return err(index_n.error());
  const std::int64_t index = trunc_to_i64(*index_n);
  if (index < 1) return err(CellErrorKind::Value);
  bool approximate = true;
  if (args.size() == 4) {
    auto r = arg_number(args, ctx, 3);
    if (!r) return err(r.error());
    approximate = *r != 0;
  }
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
    for (std::uint64_t i = 0; i < n; ++i) {
      auto v = read(i);
      if (!v) return err(v.error());
      if (compare_values(**v, key) == Ordering::Equal) {
        found = i;
        break;
      }
    }
  }
  if (!found) return err(CellErrorKind::NA);
  const std::uint64_t other = std::uint64_t(index) - 1;
  auto v = vertical ? read_ref_cell(t, *found, other, ctx) : read_ref_cell(t, other, *found, ctx);
  if (!v) return err(v.error());
  return std::move(*v);
}

CellValue fn_match(CallArgs args, EvalContext& ctx, std::uint8_t) {
  if (args.size() < 2 || args.size() > 3) return err(CellErrorKind::Value);
  CellValue key = eval_expr(args[0], ctx);
  if (key.is_error()) return key;
  std::int64_t match_type = 1;
  if (args.size() == 3) {
    auto m = arg_number(args, ctx, 2);
    if (!m) return err(m.error());
    match_type = trunc_to_i64(*m);
  }
  std::optional<std::uint64_t> pos;
  if (auto r = eval_reference(args[1], ctx)) {
    auto cells = ctx.range_values(trim_to_used(*r, ctx));
    if (!cells) return err(cells.error());
    pos = match_search(cells->size(), key, match_type, [&](std::uint64_t i) -> const CellValue& { return (*cells)[i]; });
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

CellValue fn_xmatch(CallArgs args, EvalContext& ctx, std::uint8_t) {
  if (args.size() < 2 || args.size() > 4) return err(CellErrorKind::Value);
  CellValue key = eval_expr(args[0], ctx);
  if (key.is_error()) return key;
  auto ref = reference_arg(args[1], ctx);
  if (!ref) return err(ref.error());
  auto modes = x_modes(args, ctx, 2);
  if (!modes) return err(modes.error());
  auto cells = ctx.range_values(trim_to_used(*ref, ctx));
  if (!cells) return err(cells.error());
  auto found = x_search(cells->size(), key, *modes,
                        [&](std::uint64_t i) -> std::expected<const CellValue*, CellErrorKind> { return &(*cells)[i]; });
  if (!found) return err(found.error());
  if (!*found) return err(CellErrorKind::NA);
  return CellValue::number(static_cast<double>(**found + 1));
}

CellValue fn_xlookup(CallArgs args, EvalContext& ctx, std::uint8_t) {
  if (args.size() < 3 || args.size() > 6) return err(CellErrorKind::Value);
  CellValue key = eval_expr(args[0], ctx);
  if (key.is_error()) return key;
  auto look = reference_arg(args[1], ctx);
  if (!look) return err(look.error());
  auto ret = reference_arg(args[2], ctx);
  if (!ret) return err(ret.error());
  const std::uint64_t n = look->rows * look->cols;
  if (n != ret->rows * ret->cols) return err(CellErrorKind::Value);
  auto modes = x_modes(args, ctx, 4);
  if (!modes) return err(modes.error());
  const ResolvedRef& l = *look;
  auto found = x_search(n, key, *modes, [&](std::uint64_t i) { return read_ref_cell_checked(l, i / l.cols, i % l.cols, ctx); });
  if (!found) return err(found.error());
  if (*found) {
    // The return array is read by position along the lookup cells, so a
    // row can answer for a column of the same length.
    const std::uint64_t i = **found;
    auto v = read_ref_cell(*ret, i / ret->cols, i % ret->cols, ctx);
    if (!v) return err(v.error());
    return std::move(*v);
  }
  if (args.size() < 4 || is_omitted(args[3])) return err(CellErrorKind::NA);
  return eval_expr(args[3], ctx);
}

CellValue fn_lookup(CallArgs args, EvalContext& ctx, std::uint8_t) {
  if (args.size() < 2 || args.size() > 3) return err(CellErrorKind::Value);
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
