/*
 * Resolves formula nodes to rectangles on a sheet and reads the cells behind them. Nodes go
 * through reference_or_error, which recurses through names, range operators and calls;
 * range_values and the single-cell reads then turn a rectangle into values, replacing overlong
 * texts and non-finite numbers by errors on the way. Defined names take three steps in order:
 * build the key, resolve it, then evaluate its tree under a NameStackGuard, whose stack the
 * resolve step searches for cycles. Charges, the name stack and the name memo live in the
 * evaluation context.
 */
#include "calc/eval/refs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/unicode.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/parse_cache.hpp"
#include "calc/syntax/parser.hpp"
#include "model/access.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

const CellValue& empty_value() {
  static const CellValue v;
  return v;
}
// This and num_error are single shared objects, because read_ref_cell_checked tells a replaced
// value from a stored error by address.
const CellValue& value_error() {
  static const CellValue v = CellValue::error(CellErrorKind::Value);
  return v;
}
const CellValue& num_error() {
  static const CellValue v = CellValue::error(CellErrorKind::Num);
  return v;
}

// The stored value with long texts and non-finite numbers replaced by
// their errors.
const CellValue* checked_view(const CellValue* v) {
  if (!v) return &empty_value();
  if (v->is_text() && text_too_long(v->as_text())) return &value_error();
  if (v->is_number() && !std::isfinite(v->as_number())) return &num_error();
  return v;
}

// The sums are taken in 64 bits, so an offset past the last 32-bit row or column gives null, read
// as a blank, instead of wrapping round to the top or left.
const CellValue* cell_at(const ResolvedRef& r, std::uint64_t dr, std::uint64_t dc, EvalContext& ctx) {
  std::uint64_t row = std::uint64_t(r.row) + dr, col = std::uint64_t(r.col) + dc;
  if (row > std::numeric_limits<std::uint32_t>::max() || col > std::numeric_limits<std::uint32_t>::max())
    return nullptr;
  return ctx.workbook.cell_value_ref(r.sheet, static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col));
}

// Without a sheet name the current sheet applies. With a run budget the last lookup is remembered,
// failed ones included, so a run of references to one sheet costs one search. The memo holds for a
// single workbook view, hence the comparison of both ops and ctx.
std::optional<std::uint32_t> sheet_of(const std::optional<std::string>& sheet, EvalContext& ctx) {
  if (!sheet) return ctx.current_sheet;
  if (!ctx.run_budget) return ctx.workbook.sheet_index(*sheet);
  EvalBudget::SheetMemo& memo = ctx.run_budget->last_sheet;
  if (memo.known && memo.workbook.ops == ctx.workbook.ops && memo.workbook.ctx == ctx.workbook.ctx &&
      memo.name == *sheet)
    return memo.index;
  memo.index = ctx.workbook.sheet_index(*sheet);
  memo.workbook = ctx.workbook;
  memo.name = *sheet;
  memo.known = true;
  return memo.index;
}

// Stops at the 32-bit maximum: 4294967290 + 10 gives 4294967295, where plain 32-bit addition would
// give 4.
std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) noexcept {
  std::uint64_t s = std::uint64_t(a) + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

ResolvedRef from_range(std::uint32_t sheet, const model::CellRange& range) noexcept {
  return ResolvedRef{sheet, range.start.row, range.start.col, range.row_count(), range.col_count()};
}

// Keeps the exact error kind, such as Value for a this-row selector used outside the data rows.
// The sheet comes from the table, not from the formula.
std::expected<ResolvedRef, CellErrorKind> table_reference(const Expr::TableRef& t, EvalContext& ctx) {
  const model::Table* table = ctx.workbook.table(t.table);
  if (!table) return std::unexpected(CellErrorKind::Ref);
  auto range = resolve_table_ref(*table, *t.selector, ctx.current_cell);
  if (!range) return std::unexpected(range.error());
  return from_range(table->sheet, *range);
}

}  // namespace

std::vector<CellValue> RangeValues::to_values() const {
  std::vector<CellValue> out;
  out.reserve(cells_.size());
  for (const CellValue* c : cells_) out.push_back(*c);
  return out;
}

// The sheet is multiplied before the xor so that one name on several sheets differs in more than a
// few low bits. Names must already be lower-cased, as defined_name_key does, or spellings that
// should match would be separate keys.
std::size_t NameKeyHash::operator()(const NameKey& k) const noexcept {
  return std::hash<std::string_view>{}(k.name) ^ (std::size_t(k.sheet) * 0x9E3779B97F4A7C15ull);
}

std::optional<ResolvedRef> eval_reference(const Expr& node, EvalContext& ctx) {
  auto r = reference_or_error(node, ctx);
  if (!r) return std::nullopt;
  return *r;
}

// Has three outcomes: a rectangle, an error kind, or an empty error meaning no reference and no
// stated reason. reference_arg relies on the difference: on the empty one it evaluates the node as
// a value.
RefOutcome reference_or_error(const Expr& node, EvalContext& ctx) {
  const std::unexpected<std::optional<CellErrorKind>> none{std::nullopt};
  // Names and the range operator recurse here without passing eval_expr.
  EvalDepthGuard depth(ctx);
  if (!depth.ok()) return none;
  switch (node.kind()) {
    case ExprKind::Ref: {
      const auto& r = node.as<Expr::Ref>();
      auto sheet = sheet_of(r.sheet, ctx);
      if (!sheet) return none;
      const model::CellRef c = ctx.tree_ref(r.cell);
      return ResolvedRef{*sheet, c.row, c.col, 1, 1};
    }
    case ExprKind::Range: {
      const auto& r = node.as<Expr::Range>();
      auto sheet = sheet_of(r.sheet, ctx);
      if (!sheet) return none;
      return from_range(*sheet, model::CellRange{ctx.tree_ref(r.range.start), ctx.tree_ref(r.range.end)});
    }
    case ExprKind::ColumnRange: {
      const auto& r = node.as<Expr::ColumnRange>();
      auto sheet = sheet_of(r.sheet, ctx);
      if (!sheet) return none;
      // Both ends are included: columns 1 to 3 give 3 - 1 + 1 = 3. The height is the full
      // kMaxRows, which trim_to_used looks for later.
      return ResolvedRef{*sheet, 0, r.range.start, model::kMaxRows, std::uint64_t(r.range.end) - r.range.start + 1};
    }
    case ExprKind::RowRange: {
      const auto& r = node.as<Expr::RowRange>();
      auto sheet = sheet_of(r.sheet, ctx);
      if (!sheet) return none;
      return ResolvedRef{*sheet, r.range.start, 0, std::uint64_t(r.range.end) - r.range.start + 1, model::kMaxColumns};
    }
    case ExprKind::TableRef: {
      auto r = table_reference(node.as<Expr::TableRef>(), ctx);
      // The kind is dropped here; operand_reference calls table_reference directly to keep it.
      if (!r) return none;
      return *r;
    }
    case ExprKind::Name: {
      const auto& n = node.as<Expr::Name>();
      // Locals win over defined names. A local without a source expression ends the search, so a
      // defined name of the same spelling does not show through.
      if (const ScopeFrame* f = ctx.find_local(n.name, n.scope.has_value())) {
        if (!f->source) return none;
        auto source = f->source;  // the frame may go while the node is read
        return reference_or_error(*source, ctx);
      }
      auto key = defined_name_key(n, ctx);
      if (!key) return none;
      auto resolved = resolve_defined_name(*key, n.name, ctx);
      if (!resolved) return none;
      if (auto r = eval_defined_name_reference(*resolved, ctx)) return *r;
      return none;
    }
    case ExprKind::RangeOp: {
      const auto& op = node.as<Expr::RangeOp>();
      auto r = range_union(*op.lhs, *op.rhs, ctx);
      if (!r) return std::unexpected(r.error());
      return *r;
    }
    case ExprKind::Call: {
      const auto& call = node.as<Expr::Call>();
      // The flag is tested first, so a call to a function without it ends here with none of its
      // arguments evaluated.
      if (!(function_flags(call.function_id) & kReturnsReference)) return none;
      return ctx.functions[call.function_id].reference(call.args, ctx);
    }
    default: return none;
  }
}

// Builds one pointer per cell in row order, blanks included. The whole area is charged before
// anything is allocated, so an oversized range fails with Num instead of taking the memory first.
std::expected<RangeValues, CellErrorKind> EvalContext::range_values(const ResolvedRef& r) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(r.rows, r.cols, &n)) return std::unexpected(CellErrorKind::Num);
  if (!charge_cells(n)) return std::unexpected(CellErrorKind::Num);
  std::vector<const CellValue*> cells;
  // With zero rows at row 0 this subtraction wraps, which is why n > 0 is tested before the
  // results are used.
  const std::uint64_t last_row = std::uint64_t(r.row) + r.rows - 1, last_col = std::uint64_t(r.col) + r.cols - 1;
  if (n > 0 && workbook.ops == &model::model_access_ops() && last_row <= std::numeric_limits<std::uint32_t>::max() &&
      last_col <= std::numeric_limits<std::uint32_t>::max()) {
    // The model's own cells in one ordered walk of the store, not one search
    // per cell (a view that records reads must see each one instead).
    cells.assign(n, &empty_value());
    if (const model::Sheet* sheet = static_cast<const model::WorkbookModel*>(workbook.ctx)->sheet(r.sheet)) {
      const model::CellRange area{model::cell_ref(r.row, r.col),
                                  model::cell_ref(static_cast<std::uint32_t>(last_row),
                                                  static_cast<std::uint32_t>(last_col))};
      sheet->cells.for_each_in(area, [&](const model::CellEntry& c) {
        // With r at row 2, column 1 and 3 columns wide, the cell at row 3, column 2 goes to (3 -
        // 2) * 3 + (2 - 1) = 4. The pointer leads into the sheet's own store, so the result must
        // not be used after that store changes.
        cells[(std::uint64_t(c.row()) - r.row) * r.cols + (c.col() - r.col)] = checked_view(&c.cell.value);
      });
    }
    return RangeValues(r.rows, r.cols, std::move(cells));
  }
  cells.reserve(n);
  for (std::uint64_t dr = 0; dr < r.rows; ++dr)
    for (std::uint64_t dc = 0; dc < r.cols; ++dc) cells.push_back(checked_view(cell_at(r, dr, dc, *this)));
  return RangeValues(r.rows, r.cols, std::move(cells));
}

// Two sorts of error come out differently: a replaced value is returned as the unexpected kind,
// while an error stored in the cell comes back as an ordinary pointer for the caller to judge.
std::expected<const CellValue*, CellErrorKind> read_ref_cell_checked(const ResolvedRef& r, std::uint64_t dr,
                                                                     std::uint64_t dc, EvalContext& ctx) {
  if (!ctx.charge_cells(1)) return std::unexpected(CellErrorKind::Num);
  const CellValue* v = checked_view(cell_at(r, dr, dc, ctx));
  if (v->is_error() && (v == &value_error() || v == &num_error())) return std::unexpected(v->as_error());
  return v;
}

std::expected<CellValue, CellErrorKind> read_ref_cell(const ResolvedRef& r, std::uint64_t dr, std::uint64_t dc,
                                                      EvalContext& ctx) {
  auto v = read_ref_cell_checked(r, dr, dc, ctx);
  if (!v) return std::unexpected(v.error());
  // The text is about to be copied out, so its bytes are charged first.
  if ((*v)->is_text() && !ctx.charge_text_bytes((*v)->as_text().size()))
    return std::unexpected(CellErrorKind::Num);
  return **v;
}

// Resolves one side of a range operator with a definite error. Error literals and table references
// are handled here because reference_or_error would lose their kind; a failure without a reason
// becomes Ref.
std::expected<ResolvedRef, CellErrorKind> operand_reference(const Expr& node, EvalContext& ctx) {
  EvalDepthGuard depth(ctx);
  if (!depth.ok()) return std::unexpected(CellErrorKind::Num);
  switch (node.kind()) {
    case ExprKind::Error: return std::unexpected(node.as<Expr::Error>().kind);
    case ExprKind::TableRef: return table_reference(node.as<Expr::TableRef>(), ctx);
    case ExprKind::RangeOp: {
      const auto& op = node.as<Expr::RangeOp>();
      return range_union(*op.lhs, *op.rhs, ctx);
    }
    default: break;
  }
  auto r = reference_or_error(node, ctx);
  if (!r) return std::unexpected(r.error().value_or(CellErrorKind::Ref));
  return *r;
}

// Gives the smallest rectangle holding both operands, written in either order. Row 1, column 1
// joined with two rows from row 4, column 0 gives rows 1 to 5 and columns 0 to 1, so 5 by 2. The
// left operand is resolved first, so its error wins.
std::expected<ResolvedRef, CellErrorKind> range_union(const Expr& lhs, const Expr& rhs, EvalContext& ctx) {
  auto a = operand_reference(lhs, ctx);
  if (!a) return a;
  auto b = operand_reference(rhs, ctx);
  if (!b) return b;
  if (a->sheet != b->sheet) return std::unexpected(CellErrorKind::Ref);
  // Zero-sized operands cannot come from references; treat them as one line.
  auto last = [](std::uint32_t start, std::uint64_t count) { return sat_add(start, count ? count - 1 : 0); };
  std::uint32_t top = std::min(a->row, b->row);
  std::uint32_t left = std::min(a->col, b->col);
  std::uint32_t bottom = std::max(last(a->row, a->rows), last(b->row, b->rows));
  std::uint32_t right = std::max(last(a->col, a->cols), last(b->col, b->cols));
  const ResolvedRef out{a->sheet, top, left, std::uint64_t(bottom) - top + 1, std::uint64_t(right) - left + 1};
  ctx.note_computed_ref(out);
  return out;
}

std::expected<model::CellRange, CellErrorKind> resolve_table_ref(const model::Table& table, const TableSelector& selector,
                                                                 std::optional<model::CellRef> current) {
  // Signed 64-bit rows let the header and totals counts exceed the table without wrapping. For
  // rows 4 to 10 with one header and one totals row, h is 5 and d is 9, the first and last data
  // rows.
  const std::int64_t first = table.range.start.row, last = table.range.end.row;
  const std::int64_t h = first + table.header_row_count;
  const std::int64_t d = last - std::int64_t(table.totals_row_count);
  // A table of nothing but header and totals has h > d: rows 4 to 5 with one of each give h = 5
  // and d = 4. The data band then fails with Ref and the this-row band with Value.
  const bool has_data = std::int64_t(table.totals_row_count) <= last &&
                        h <= std::int64_t(std::numeric_limits<std::uint32_t>::max()) && h <= d;
  // Starts inverted so that the first band sets both ends. Bands merge into one span, so headers
  // plus totals also take in the data rows between them.
  std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = std::numeric_limits<std::int64_t>::min();
  auto add = [&](std::int64_t a, std::int64_t b) {
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  };
  auto band = [&](TableBand b) -> std::optional<CellErrorKind> {
    switch (b) {
      case TableBand::All: add(first, last); break;
      case TableBand::Headers:
        if (table.header_row_count == 0) return CellErrorKind::Ref;
        add(first, std::min(last, h - 1));
        break;
      case TableBand::Data:
        if (!has_data) return CellErrorKind::Ref;
        add(h, d);
        break;
      case TableBand::Totals:
        if (table.totals_row_count == 0 || std::int64_t(table.totals_row_count) > last + 1) return CellErrorKind::Ref;
        add(d + 1, last);
        break;
      case TableBand::ThisRow: {
        if (!current || !has_data) return CellErrorKind::Value;
        std::int64_t row = current->row;
        if (row < h || row > d) return CellErrorKind::Value;
        add(row, row);
        break;
      }
    }
    return std::nullopt;
  };
  if (selector.bands.empty()) {
    if (auto e = band(TableBand::Data)) return std::unexpected(*e);
  }
  for (TableBand b : selector.bands)
    if (auto e = band(b)) return std::unexpected(*e);
  // Catches, among others, a table whose start row lies below its end row, which the All band adds
  // unchecked.
  if (hi < lo || lo < 0) return std::unexpected(CellErrorKind::Ref);

  std::uint32_t c0 = table.range.start.col, c1 = table.range.end.col;
  if (selector.first_column) {
    auto position = [&](const std::string& name) -> std::optional<std::uint64_t> {
      // The first match wins when column names repeat. A match beyond the table's own width counts
      // as not found, since the list of names may be longer than the range.
      for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (base::ascii_iequals(table.columns[i], name)) {
          if (std::uint64_t(table.range.start.col) + i > table.range.end.col) return std::nullopt;
          return i;
        }
      return std::nullopt;
    };
    auto k = position(*selector.first_column);
    if (!k) return std::unexpected(CellErrorKind::Ref);
    auto j = k;
    if (selector.last_column) {
      j = position(*selector.last_column);
      if (!j) return std::unexpected(CellErrorKind::Ref);
    }
    c0 = static_cast<std::uint32_t>(table.range.start.col + std::min(*k, *j));
    c1 = static_cast<std::uint32_t>(table.range.start.col + std::max(*k, *j));
  }
  model::CellRange out;
  out.start = model::cell_ref(static_cast<std::uint32_t>(lo), c0);
  out.end = model::cell_ref(static_cast<std::uint32_t>(hi), c1);
  return out;
}

// Cuts full-height and full-width rectangles to the used area, so that charges and loops follow
// the data; other sizes pass unchanged. At least one line is kept: a whole column with no used
// rows becomes 1 row, not 0.
ResolvedRef trim_to_used(const ResolvedRef& r, EvalContext& ctx) {
  ResolvedRef out = r;
  if (r.rows >= model::kMaxRows) {
    std::uint32_t used = ctx.workbook.used_rows(r.sheet);
    out.rows = used > r.row ? used - r.row : 0;
    if (out.rows == 0) out.rows = 1;
  }
  if (r.cols >= model::kMaxColumns) {
    std::uint32_t used = ctx.workbook.used_columns(r.sheet);
    out.cols = used > r.col ? used - r.col : 0;
    if (out.cols == 0) out.cols = 1;
  }
  return out;
}

// Defined names.

std::expected<NameKey, CellErrorKind> defined_name_key(const Expr::Name& name, EvalContext& ctx) {
  // An unqualified name takes the current sheet, so a workbook-wide name gets a separate key, and
  // a separate memo entry, for each sheet that uses it.
  auto sheet = sheet_of(name.scope, ctx);
  if (!sheet) return std::unexpected(CellErrorKind::Ref);
  // Defined names match ignoring ASCII case only, as the workbook finds them.
  return NameKey{*sheet, base::ascii_lower(name.name)};
}

std::expected<ResolvedName, CellErrorKind> resolve_defined_name(const NameKey& key, std::string_view written,
                                                                EvalContext& ctx) {
  const auto& stack = ctx.shared().name_stack;
  // The stack holds the names being evaluated now. With A using B and B using A, the second A is
  // found here and gives Name; nesting that is merely too deep gives Num.
  if (std::find(stack.begin(), stack.end(), key) != stack.end()) return std::unexpected(CellErrorKind::Name);
  if (stack.size() >= kMaxNameDepth) return std::unexpected(CellErrorKind::Num);
  if (!ctx.charge_cells(1)) return std::unexpected(CellErrorKind::Num);
  const model::DefinedName* def = ctx.workbook.defined_name(key.sheet, written);
  if (!def) return std::unexpected(CellErrorKind::Name);
  std::string_view text = def->formula;
  if (!text.empty() && text.front() == '=') text.remove_prefix(1);
  std::shared_ptr<const Expr> tree;
  if (ctx.parse_cache) {
    tree = ctx.parse_cache->get_or_parse(text);
  } else if (auto parsed = parse_formula(text)) {
    tree = std::make_shared<const Expr>(std::move(*parsed));
  }
  if (!tree) return std::unexpected(CellErrorKind::Name);
  // A sheet-local name is evaluated on its own sheet, any other on the sheet in the key.
  return ResolvedName{key, std::move(tree), def->local_sheet.value_or(key.sheet)};
}

namespace {

// Also hides the scopes of the using formula: a name means the same in
// every formula, and its memoised value must not depend on where it was
// first read.
struct NameStackGuard {
  EvalContext& ctx;
  std::size_t floor;
  NameStackGuard(EvalContext& c, const NameKey& key) : ctx(c), floor(c.shared().scope_floor) {
    ctx.shared().name_stack.push_back(key);
    ctx.shared().scope_floor = ctx.shared().scopes.size();
  }
  // Undoes both changes on early returns and exceptions too. Guards must end in reverse order,
  // since the pop removes whatever is on top.
  ~NameStackGuard() {
    ctx.shared().name_stack.pop_back();
    ctx.shared().scope_floor = floor;
  }
};

}  // namespace

CellValue eval_defined_name(const ResolvedName& name, EvalContext& ctx) {
  // Set before evaluation so that nested uses find this name on the stack. The name must come from
  // resolve_defined_name, which has already ruled out that it is there.
  NameStackGuard guard(ctx, name.key);
  EvalContext inner = ctx.with_sheet(name.eval_sheet);
  return eval_expr(*name.tree, inner);
}

std::optional<ResolvedRef> eval_defined_name_reference(const ResolvedName& name, EvalContext& ctx) {
  NameStackGuard guard(ctx, name.key);
  EvalContext inner = ctx.with_sheet(name.eval_sheet);
  return eval_reference(*name.tree, inner);
}

// Values are memoised by key, so later uses skip the evaluation. Failures to resolve are not
// stored, since a cycle or depth error depends on the names in progress at that moment.
CellValue eval_name_value(const Expr::Name& name, EvalContext& ctx) {
  auto key = defined_name_key(name, ctx);
  if (!key) return CellValue::error(key.error());
  auto& memo = ctx.shared().name_memo;
  if (auto it = memo.find(*key); it != memo.end()) {
    // The hit is counted again on reuse, or a second formula reading the name would seem not to
    // depend on anything unsupported.
    if (it->second.unsupported) ctx.add_unsupported_hit();
    return it->second.value;
  }
  auto resolved = resolve_defined_name(*key, name.name, ctx);
  if (!resolved) return CellValue::error(resolved.error());
  std::uint64_t before = ctx.unsupported_hits();
  CellValue v = eval_defined_name(*resolved, ctx);
  bool unsupported = ctx.unsupported_hits() > before;
  ctx.shared().name_memo.insert_or_assign(std::move(*key), NameMemoEntry{v, unsupported});
  return v;
}

}  // namespace vantreo::calc
