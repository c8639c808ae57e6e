// FILTER, SORT, SORTBY and UNIQUE.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/unicode.hpp"
#include "calc/array/fn_args.hpp"
#include "calc/array/fn_entries.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/eval_array.hpp"

namespace vantreo::calc {

using namespace arrayfn;

namespace {

bool charge_sort_cost(EvalContext& ctx, std::uint64_t n, std::uint64_t keys = 1) {
  const std::uint64_t bits = static_cast<std::uint64_t>(std::bit_width(n));
  std::uint64_t p = 0;
  if (__builtin_mul_overflow(n, bits, &p) || __builtin_mul_overflow(p, keys, &p)) p = UINT64_MAX;
  return ctx.charge_cells(p / 16);
}

void append_unique_piece(std::string& key, const CellValue& v) {
  switch (v.kind()) {
    case model::ValueKind::Empty: key += "n:0"; break;
    case model::ValueKind::Number:
      key += "n:";
      append_number_text(key, v.as_number() + 0.0);
      break;
    case model::ValueKind::Text:
      key += "t:";
      key += base::fold_case(v.as_text());
      break;
    case model::ValueKind::Bool: key += v.as_bool() ? "b:1" : "b:0"; break;
    case model::ValueKind::Error:
      key += "e:";
      key += model::error_text(v.as_error());
      break;
  }
  key += '\x1F';
}

// Rebuilds the array with its lines in the given order; the result was
// charged beforehand.
ArrayValue rebuild_lines(const ArrayValue& source, std::span<const std::uint64_t> order, bool by_rows,
                         EvalContext& ctx) {
  const std::uint64_t rows = source.rows(), cols = source.cols();
  std::vector<CellValue> out;
  out.reserve(rows * cols);
  for (std::uint64_t r = 0; r < rows; ++r)
    for (std::uint64_t c = 0; c < cols; ++c) {
      const std::uint64_t sr = by_rows ? order[r] : r, sc = by_rows ? c : order[c];
      if (!push_result_value(out, flat_at(source, sr * cols + sc), ctx)) return fail(CellErrorKind::Num);
    }
  return make_array(rows, cols, std::move(out));
}

struct SortKey {
  const ArrayValue* values;
  bool descending;
};

// Empty keys last in either order; otherwise compare_values, reversed when
// descending. Negative: a first, positive: b first, zero: a tie.
int key_order(const CellValue& a, const CellValue& b, bool descending) {
  if (a.is_empty()) return b.is_empty() ? 0 : 1;
  if (b.is_empty()) return -1;
  const int o = static_cast<int>(compare_values(a, b));
  return descending ? -o : o;
}

// A sort key prepared once per line, ordering like compare_values
// (numbers < texts < booleans < errors) without re-reading the values.
struct PreparedKey {
  std::int8_t rank = 0;  // -1 Empty, 0 number, 1 text, 2 bool, 3 error
  bool ascii = false;
  double number = 0;
  std::string text;  // ASCII texts: bytes mapped to their collation rank
  const CellValue* value = nullptr;
};

// ASCII collation of compare_text: letters folded, then other < digits <
// letters, then by byte. Ranks start at 1 so that a prefix sorts first.
const std::array<unsigned char, 128>& ascii_ranks() {
  static const std::array<unsigned char, 128> table = [] {
    std::array<int, 128> klass{};
    for (int c = 0; c < 128; ++c) klass[c] = (c >= 'a' && c <= 'z') ? 2 : (c >= '0' && c <= '9') ? 1 : (c >= 'A' && c <= 'Z') ? 3 : 0;
    std::array<unsigned char, 128> t{};
    unsigned char next = 1;
    for (int k = 0; k <= 2; ++k)
      for (int c = 0; c < 128; ++c)
        if (klass[c] == k) t[c] = next++;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = t[c + 32];
    return t;
  }();
  return table;
}

PreparedKey prepare_key(const CellValue& v) {
  PreparedKey k;
  k.value = &v;
  switch (v.kind()) {
    case model::ValueKind::Empty: k.rank = -1; break;
    case model::ValueKind::Number: k.number = v.as_number(); break;
    case model::ValueKind::Text:
      k.rank = 1;
      k.ascii = base::is_ascii(v.as_text());
      if (k.ascii) {
        const auto& ranks = ascii_ranks();
        k.text.reserve(v.as_text().size());
        for (char c : v.as_text()) k.text.push_back(static_cast<char>(ranks[static_cast<unsigned char>(c)]));
      }
      break;
    case model::ValueKind::Bool:
      k.rank = 2;
      k.number = v.as_bool() ? 1 : 0;
      break;
    case model::ValueKind::Error: k.rank = 3; break;
  }
  return k;
}

// Negative: a first, positive: b first, zero: a tie; empties last.
int prepared_order(const PreparedKey& a, const PreparedKey& b, bool descending) {
  if (a.rank < 0) return b.rank < 0 ? 0 : 1;
  if (b.rank < 0) return -1;
  int o = 0;
  if (a.rank != b.rank) o = a.rank < b.rank ? -1 : 1;
  else if (a.rank == 0 || a.rank == 2) o = a.number < b.number ? -1 : (a.number > b.number ? 1 : 0);
  else if (a.rank == 1) {
    if (a.ascii && b.ascii) {
      const int c = a.text.compare(b.text);
      o = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      o = static_cast<int>(compare_text(a.value->as_text(), b.value->as_text()));
    }
  }
  return descending ? -o : o;
}

}  // namespace

ArrayValue array_filter(std::span<const Expr> args, EvalContext& ctx) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  auto include = array_argument(args, 1, ctx);
  if (!include) return fail(include.error());
  const std::uint64_t ar = source->rows(), ac = source->cols(), ir = include->rows(), ic = include->cols();
  bool by_rows;
  if (ir == ar) {
    if (ic != ac) {
      if (ic != 1) return fail(CellErrorKind::Value);
      by_rows = true;
    } else {
      if (ir != 1 && ic != 1) return fail(CellErrorKind::Value);
      by_rows = ic == 1;
    }
  } else {
    if (ir != 1 || ic != ac) return fail(CellErrorKind::Value);
    by_rows = false;
  }
  std::vector<std::uint64_t> chosen;
  const std::uint64_t n = element_count(*include);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto b = coerce_to_bool(flat_at(*include, i));
    if (!b) return fail(b.error());
    if (*b) chosen.push_back(i);
  }
  if (!chosen.empty()) return pick_lines(*source, chosen, by_rows, ctx);
  if (args.size() == 2) return fail(CellErrorKind::Calc);
  CellValue v = eval_array(args[2], ctx).into_scalar();
  if (v.is_empty()) return fail(CellErrorKind::Calc);
  return ArrayValue(std::move(v));
}

ArrayValue array_sort(std::span<const Expr> args, EvalContext& ctx) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  auto index = number_argument_or(args, 1, ctx, 1);
  if (!index) return fail(index.error());
  if (!(*index >= 1 && *index <= static_cast<double>(kArrayElementLimit))) return fail(CellErrorKind::Value);
  const auto k = static_cast<std::uint64_t>(std::trunc(*index));
  auto order = number_argument_or(args, 2, ctx, 1);
  if (!order) return fail(order.error());
  const bool descending = *order < 0;
  auto by_col = bool_argument_or(args, 3, ctx, false);
  if (!by_col) return fail(by_col.error());
  const std::uint64_t rows = source->rows(), cols = source->cols();
  if (k > (*by_col ? rows : cols)) return fail(CellErrorKind::Value);
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  const std::uint64_t n = *by_col ? cols : rows;
  if (!charge_sort_cost(ctx, n)) return fail(CellErrorKind::Num);
  std::vector<PreparedKey> keys;
  keys.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i)
    keys.push_back(prepare_key(*by_col ? flat_at(*source, (k - 1) * cols + i) : flat_at(*source, i * cols + (k - 1))));
  std::vector<std::uint64_t> lines(n);
  std::iota(lines.begin(), lines.end(), 0);
  std::stable_sort(lines.begin(), lines.end(), [&](std::uint64_t a, std::uint64_t b) {
    return prepared_order(keys[a], keys[b], descending) < 0;
  });
  return rebuild_lines(*source, lines, !*by_col, ctx);
}

ArrayValue array_sortby(std::span<const Expr> args, EvalContext& ctx) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  const std::uint64_t rows = source->rows(), cols = source->cols();
  const std::size_t key_count = (args.size() - 2) / 2 + 1;
  std::vector<ArrayValue> by;
  std::vector<bool> descending;
  by.reserve(key_count);
  for (std::size_t k = 0; k < key_count; ++k) {
    auto b = array_argument(args, 1 + 2 * k, ctx);
    if (!b) return fail(b.error());
    if (b->cols() != 1 || b->rows() != rows) return fail(CellErrorKind::Value);
    auto o = number_argument_or(args, 2 + 2 * k, ctx, 1);
    if (!o) return fail(o.error());
    by.push_back(std::move(*b));
    descending.push_back(*o < 0);
  }
  if (auto e = reserve_values(rows, cols, ctx)) return fail(*e);
  if (!charge_sort_cost(ctx, rows, key_count)) return fail(CellErrorKind::Num);
  std::vector<std::uint64_t> lines(rows);
  std::iota(lines.begin(), lines.end(), 0);
  std::stable_sort(lines.begin(), lines.end(), [&](std::uint64_t a, std::uint64_t b) {
    for (std::size_t k = 0; k < key_count; ++k) {
      const int o = key_order(flat_at(by[k], a), flat_at(by[k], b), descending[k]);
      if (o != 0) return o < 0;
    }
    return false;
  });
  return rebuild_lines(*source, lines, true, ctx);
}

ArrayValue array_unique(std::span<const Expr> args, EvalContext& ctx) {
  auto source = array_argument(args, 0, ctx);
  if (!source) return fail(source.error());
  auto by_col = bool_argument_or(args, 1, ctx, false);
  if (!by_col) return fail(by_col.error());
  auto once = bool_argument_or(args, 2, ctx, false);
  if (!once) return fail(once.error());
  const std::uint64_t rows = source->rows(), cols = source->cols();
  const std::uint64_t lines = *by_col ? cols : rows, length = *by_col ? rows : cols;
  std::unordered_map<std::string, std::uint64_t> seen;  // line key -> slot in `first`
  seen.reserve(lines);
  std::vector<std::uint64_t> first, count;
  std::string key;
  for (std::uint64_t i = 0; i < lines; ++i) {
    key.clear();
    for (std::uint64_t j = 0; j < length; ++j)
      append_unique_piece(key, *by_col ? flat_at(*source, j * cols + i) : flat_at(*source, i * cols + j));
    auto [it, fresh] = seen.try_emplace(key, first.size());
    if (fresh) {
      first.push_back(i);
      count.push_back(1);
    } else {
      ++count[it->second];
    }
  }
  std::vector<std::uint64_t> kept;
  kept.reserve(first.size());
  for (std::size_t s = 0; s < first.size(); ++s)
    if (!*once || count[s] == 1) kept.push_back(first[s]);
  if (kept.empty()) return fail(CellErrorKind::NA);
  return pick_lines(*source, kept, !*by_col, ctx);
}

}  // namespace vantreo::calc
