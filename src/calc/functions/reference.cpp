// INDEX, OFFSET, INDIRECT (value and reference forms), ADDRESS, CHOOSE,
// ROW(S), COLUMN(S), TRANSPOSE, HYPERLINK and FORMULATEXT.
#include "calc/functions/reference.hpp"

#include <limits>
#include <utility>

#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/eval/coerce.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/args.hpp"
#include "calc/functions/datetime.hpp"
#include "calc/functions/entries.hpp"
#include "calc/functions/reference_forms.hpp"
#include "calc/syntax/parser.hpp"

namespace vantreo::calc {

using model::CellErrorKind;
using model::CellValue;

namespace {

// Computes the worksheet functions that deal with where cells are, not just with what they hold.
// The *_reference functions turn arguments into a ResolvedRef, a zero-based corner with a size, or
// into an error kind; fn_offset and fn_indirect call theirs and then read the first cell through
// cell_value_of. fn_index, fn_rows and fn_columns fall back to the array form in the function
// table when their source is no reference. OFFSET and INDIRECT also report the target they
// computed to the context. Failures travel as error kinds and become cell values at the outer
// functions.
CellValue err(CellErrorKind e) { return CellValue::error(e); }

std::expected<std::int64_t, CellErrorKind> index_arg(CallArgs args, EvalContext& ctx, std::size_t i) {
  auto n = arg_number_or_array(args, ctx, i);
  if (!n) return std::unexpected(n.error());
  return whole_number(*n);
}

// dr and dc are steps from the top left cell of r, counted from 0. A failed read comes back as an
// error value, so callers can return the result as it is.
CellValue cell_value_of(const ResolvedRef& r, std::uint64_t dr, std::uint64_t dc, EvalContext& ctx) {
  auto v = read_ref_cell(r, dr, dc, ctx);
  if (!v) return err(v.error());
  return std::move(*v);
}

// One axis of offset_range: first and last index, or nothing.
bool offset_axis(std::int64_t first, std::int64_t shift, std::int64_t size, std::int64_t last_allowed,
                 std::int64_t& lo, std::int64_t& hi) {
  // top is where the moved corner lands. With first 4 and shift 2 it is 6: size 3 then gives 6 to
  // 8, and size -3 gives 4 to 6.
  std::int64_t top = 0;
  // The shift comes from a worksheet number and can be huge. Signed overflow is undefined in C++,
  // so the builtin does the sum and reports it.
  if (__builtin_add_overflow(first, shift, &top)) return false;
  if (size == 0) return false;
  if (size > 0) {
    std::int64_t end = 0;
    if (__builtin_add_overflow(top, size - 1, &end)) return false;
    // With a positive size top is the smaller end, so these two tests cover the whole block. lo
    // and hi are written only after they pass.
    if (top < 0 || end > last_allowed) return false;
    lo = top;
    hi = end;
    return true;
  }
  std::int64_t start = 0;
  // The corner itself counts as one, hence the plus 1: size -1 gives start equal to top, a single
  // row or column.
  if (__builtin_add_overflow(top, size + 1, &start)) return false;
  if (start < 0 || top > last_allowed) return false;
  lo = start;
  hi = top;
  return true;
}

// Tells ADDRESS whether a sheet name can stand without quotes. Sales_2 can; an empty name, 2nd or
// My Sheet cannot.
bool sheet_name_is_bare(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    // The call also moves pos past the character; the loop has no other step.
    const char32_t c = base::utf8_next(s, pos);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_')
      continue;
    // Letters outside ASCII count as well, so Übersicht stays bare. A space or a hyphen lies below
    // both limits and falls through to the refusal.
    if (c >= 0xAA && base::is_alphabetic(c)) continue;
    if (c >= 0xB2 && base::is_numeric_char(c)) continue;
    return false;
  }
  return true;
}

}  // namespace

std::optional<model::CellRange> offset_range(const model::CellRange& base, std::int64_t rows, std::int64_t cols,
                                             std::optional<std::int64_t> height, std::optional<std::int64_t> width) {
  const model::CellRange b = base.normalized();
  // A missing size is taken from the normalized base, whose end is not before its start. B2:C4 has
  // rows 1 to 3, so h is 3; moved down one row with height 1 it becomes B3:C3.
  const std::int64_t h = height ? *height : std::int64_t(b.end.row) - b.start.row + 1;
  const std::int64_t w = width ? *width : std::int64_t(b.end.col) - b.start.col + 1;
  std::int64_t r0 = 0, r1 = 0, c0 = 0, c1 = 0;
  if (!offset_axis(b.start.row, rows, h, model::kLastRow, r0, r1)) return std::nullopt;
  if (!offset_axis(b.start.col, cols, w, model::kLastColumn, c0, c1)) return std::nullopt;
  model::CellRange out;
  // offset_axis has kept all four indices between 0 and the sheet's last row or column, so no
  // negative number reaches these casts.
  out.start = model::cell_ref(static_cast<std::uint32_t>(r0), static_cast<std::uint32_t>(c0));
  out.end = model::cell_ref(static_cast<std::uint32_t>(r1), static_cast<std::uint32_t>(c1));
  return out;
}

std::string format_r1c1_part(char letter, std::int64_t number, bool absolute) {
  std::string out(1, letter);
  // An absolute 0 would come out as R0 or C0, which names nothing; fn_address turns such numbers
  // away before it calls this.
  if (absolute) {
    base::append_int(out, number);
  } else if (number != 0) {
    out.push_back('[');
    base::append_int(out, number);
    out.push_back(']');
  }
  return out;
}

// Reference forms.

std::expected<ResolvedRef, CellErrorKind> index_reference(CallArgs args, EvalContext& ctx) {
  // Position 0 keeps the whole of its axis: for A1:C5, row 0 and column 2 give B1:B5.
  if (args.size() < 2 || args.size() > 3) return std::unexpected(CellErrorKind::Value);
  auto ref = reference_arg(args[0], ctx);
  if (!ref) return ref;
  // An omitted position reads as 0. A negative one is #VALUE!, while one past the end is #REF!
  // further down.
  auto optional_position = [&](std::size_t i) -> std::expected<std::int64_t, CellErrorKind> {
    if (is_omitted_literal(args[i])) return 0;
    auto n = index_arg(args, ctx, i);
    if (!n) return n;
    if (*n < 0) return std::unexpected(CellErrorKind::Value);
    return *n;
  };
  auto row = optional_position(1);
  if (!row) return std::unexpected(row.error());
  std::int64_t r = *row, c = 0;
  if (args.size() == 3) {
    auto col = optional_position(2);
    if (!col) return std::unexpected(col.error());
    c = *col;
  } else if (ref->rows == 1 && ref->cols >= 2) {
    // In a single row of several cells a lone position counts columns: INDEX(A1:D1,3) is C1.
    c = r;
    r = 0;
  }
  // Both positions are 0 or more by now, so the casts keep their value. They count from 1 and may
  // equal the size; the sums below take off 1 to get back to indices from 0.
  if (std::uint64_t(r) > ref->rows || std::uint64_t(c) > ref->cols) return std::unexpected(CellErrorKind::Ref);
  ResolvedRef out = *ref;
  if (r > 0) {
    out.row = static_cast<std::uint32_t>(ref->row + std::uint64_t(r) - 1);
    out.rows = 1;
  }
  if (c > 0) {
    out.col = static_cast<std::uint32_t>(ref->col + std::uint64_t(c) - 1);
    out.cols = 1;
  }
  return out;
}

std::expected<ResolvedRef, CellErrorKind> offset_reference(CallArgs args, EvalContext& ctx) {
  if (args.size() < 3 || args.size() > 5) return std::unexpected(CellErrorKind::Value);
  auto ref = reference_arg(args[0], ctx);
  if (!ref) return ref;
  auto rows = index_arg(args, ctx, 1);
  if (!rows) return std::unexpected(rows.error());
  auto cols = index_arg(args, ctx, 2);
  if (!cols) return std::unexpected(cols.error());
  // Left empty, these make offset_range keep the base's own size. That differs from a given 0,
  // which ends as #REF!.
  std::optional<std::int64_t> height, width;
  if (args.size() >= 4 && !is_omitted_literal(args[3])) {
    auto h = index_arg(args, ctx, 3);
    if (!h) return std::unexpected(h.error());
    height = *h;
  }
  if (args.size() == 5 && !is_omitted_literal(args[4])) {
    auto w = index_arg(args, ctx, 4);
    if (!w) return std::unexpected(w.error());
    width = *w;
  }
  // A reference's far corner can lie past the sheet only by construction
  // errors; saturate rather than wrap.
  auto last = [](std::uint32_t first, std::uint64_t count) -> std::uint32_t {
    // A count of 0 is treated as one cell, since count - 1 would wrap around.
    const std::uint64_t e = std::uint64_t(first) + (count ? count - 1 : 0);
    return e > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(e);
  };
  model::CellRange base;
  base.start = model::cell_ref(ref->row, ref->col);
  base.end = model::cell_ref(last(ref->row, ref->rows), last(ref->col, ref->cols));
  auto moved = offset_range(base, *rows, *cols, height, width);
  if (!moved) return std::unexpected(CellErrorKind::Ref);
  const ResolvedRef out{ref->sheet, moved->start.row, moved->start.col, moved->row_count(), moved->col_count()};
  // The target depends on argument values and is known only now, so the context is told here,
  // after the block has proved to lie on the sheet.
  ctx.note_computed_ref(out);
  return out;
}

std::expected<ResolvedRef, CellErrorKind> indirect_reference(CallArgs args, EvalContext& ctx) {
  if (args.size() < 1 || args.size() > 2) return std::unexpected(CellErrorKind::Value);
  if (args.size() == 2) {
    // The style argument is evaluated before the text, so FALSE ends the call without the text
    // being evaluated.
    auto a1 = coerce_to_bool(eval_expr(args[1], ctx));
    if (!a1) return std::unexpected(a1.error());
    if (!*a1) return std::unexpected(CellErrorKind::Ref);  // R1C1 text is not supported
  }
  CellValue text = eval_expr(args[0], ctx);
  if (text.is_error()) return std::unexpected(text.as_error());
  if (!text.is_text()) return std::unexpected(CellErrorKind::Ref);
  auto tree = parse_formula(text.as_text());
  if (!tree) return std::unexpected(CellErrorKind::Ref);
  // The text is parsed like a formula, but only a plain cell, a range, or whole columns or rows
  // are accepted. SUM(A1) ends as #REF!.
  switch (tree->kind()) {
    case ExprKind::Ref:
    case ExprKind::Range:
    case ExprKind::ColumnRange:
    case ExprKind::RowRange: break;
    default: return std::unexpected(CellErrorKind::Ref);
  }
  // The text names its cells itself: never moved with the formula's own.
  const std::uint32_t dr = std::exchange(ctx.ref_dr, 0), dc = std::exchange(ctx.ref_dc, 0);
  auto r = eval_reference(*tree, ctx);
  // Restored before the error test, so that a failed lookup also leaves the context's shift as it
  // was. A return added above these lines would break that for the rest of the formula.
  ctx.ref_dr = dr;
  ctx.ref_dc = dc;
  if (!r) return std::unexpected(CellErrorKind::Ref);
  ctx.note_computed_ref(*r);
  return *r;
}

// Value forms.

namespace {

// A source that is no reference (an array constant, SEQUENCE, ...) is read
// as in array context, so that a plain cell gives the same value.
// The reference of the first argument, its error, or (none) the answer of
// the array form.
std::expected<ResolvedRef, CellValue> source_or_array_answer(FunctionId id, CallArgs args, EvalContext& ctx) {
  // There are three outcomes: a reference is returned as such, an error becomes an error value,
  // and anything else is answered by the array form of the same function, cut down to one value.
  auto r = reference_or_error(args[0], ctx);
  if (r) return *r;
  if (r.error()) return std::unexpected(err(*r.error()));
  // The unexpected side can therefore hold a finished, ordinary answer, and callers must return it
  // unchanged.
  return std::unexpected(ctx.functions[std::to_underlying(id)].array(args, ctx).into_scalar());
}

}  // namespace

CellValue fn_index(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto ref = source_or_array_answer(FunctionId::Index, args, ctx);
  if (!ref) return std::move(ref.error());
  auto row = index_arg(args, ctx, 1);
  if (!row) return err(row.error());
  // The value form picks one cell, so positions start at 1 and a 0 is #REF!, where index_reference
  // would keep the whole axis.
  std::int64_t r = *row, c = 1;
  if (args.size() == 3) {
    auto col = index_arg(args, ctx, 2);
    if (!col) return err(col.error());
    c = *col;
  } else if (ref->rows == 1) {
    c = r;
    r = 1;
  } else if (ref->cols != 1) {
    // A lone position is unclear in a block with several rows and columns. With a single column c
    // stays 1 and r counts down it.
    return err(CellErrorKind::Ref);
  }
  if (r < 1 || c < 1 || std::uint64_t(r) > ref->rows || std::uint64_t(c) > ref->cols) return err(CellErrorKind::Ref);
  return cell_value_of(*ref, std::uint64_t(r) - 1, std::uint64_t(c) - 1, ctx);
}

CellValue fn_offset(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto ref = offset_reference(args, ctx);
  if (!ref) return err(ref.error());
  // A larger block has no single value to give.
  if (ref->rows != 1 || ref->cols != 1) return err(CellErrorKind::Value);
  return cell_value_of(*ref, 0, 0, ctx);
}

CellValue fn_indirect(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto ref = indirect_reference(args, ctx);
  if (!ref) return err(ref.error());
  return cell_value_of(*ref, 0, 0, ctx);
}

CellValue fn_address(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto row_n = arg_number(args, ctx, 0);
  auto col_n = arg_number(args, ctx, 1);
  // Both numbers are evaluated before either is tested; if both fail, the row's error wins.
  if (!row_n) return err(row_n.error());
  if (!col_n) return err(col_n.error());
  const std::int64_t row = whole_number(*row_n), col = whole_number(*col_n);
  std::int64_t abs_num = 1;
  if (args.size() >= 3 && !is_omitted_literal(args[2])) {
    auto a = arg_number(args, ctx, 2);
    if (!a) return err(a.error());
    abs_num = whole_number(*a);
    if (abs_num < 1 || abs_num > 4) return err(CellErrorKind::Value);
  }
  bool a1 = true;
  if (args.size() >= 4 && !is_omitted_literal(args[3])) {
    auto b = coerce_to_bool(eval_expr(args[3], ctx));
    if (!b) return err(b.error());
    a1 = *b;
  }
  std::optional<std::string> sheet;
  if (args.size() == 5 && !is_omitted_literal(args[4])) {
    auto t = value_to_text(eval_expr(args[4], ctx));
    if (!t) return err(t.error());
    sheet = std::move(*t);
  }
  // For row 5 and column 3 the values 1 to 4 give $C$5, C$5, $C5 and C5.
  const bool abs_row = abs_num == 1 || abs_num == 2;
  const bool abs_col = abs_num == 1 || abs_num == 3;
  std::string address;
  if (a1) {
    if (row < 1 || row > model::kMaxRows || col < 1 || col > model::kMaxColumns) return err(CellErrorKind::Value);
    if (abs_col) address.push_back('$');
    // Columns count from 1 in the argument and from 0 here: 3 becomes index 2, the letter C.
    model::append_column_letters(address, static_cast<std::uint32_t>(col - 1));
    if (abs_row) address.push_back('$');
    base::append_int(address, row);
  } else {
    // A relative part is an offset of either sign; an absolute one names a
    // row or column of the sheet.
    if ((abs_row && (row < 1 || row > model::kMaxRows)) || (abs_col && (col < 1 || col > model::kMaxColumns)))
      return err(CellErrorKind::Value);
    // Row 5 and column 3 with abs_num 2 give R5C[3].
    address = format_r1c1_part('R', row, abs_row) + format_r1c1_part('C', col, abs_col);
  }
  if (!sheet) return ctx.text_result(std::move(address));
  std::string out;
  if (sheet_name_is_bare(*sheet)) {
    out = *sheet;
  } else {
    // An apostrophe inside the quotes is doubled, or it would end the name early: Year's end
    // becomes 'Year''s end'!$A$1.
    out.push_back('\'');
    for (char c : *sheet) {
      if (c == '\'') out.push_back('\'');
      out.push_back(c);
    }
    out.push_back('\'');
  }
  out.push_back('!');
  out += address;
  return ctx.text_result(std::move(out));
}

std::expected<std::size_t, CellErrorKind> choose_index(CallArgs args, EvalContext& ctx) {
  auto index = arg_number(args, ctx, 0);
  if (!index) return std::unexpected(index.error());
  const std::int64_t i = whole_number(*index);
  // args[0] is the position itself, so there is one choice fewer than arguments, and choice i sits
  // at args[i] with no shift.
  if (i < 1 || std::uint64_t(i) > args.size() - 1) return std::unexpected(CellErrorKind::Value);
  return static_cast<std::size_t>(i);
}

RefOutcome choose_reference(CallArgs args, EvalContext& ctx) {
  if (args.size() < 2) return std::unexpected(std::nullopt);
  auto index = choose_index(args, ctx);
  if (!index) return std::unexpected(index.error());
  return reference_or_error(args[*index], ctx);
}

CellValue fn_choose(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto i = choose_index(args, ctx);
  if (!i) return err(i.error());
  // Only the chosen argument is evaluated; an error in another one does not show.
  return eval_expr(args[*i], ctx);
}

CellValue fn_row(CallArgs args, EvalContext& ctx, std::uint8_t) {
  if (args.empty()) return CellValue::number(double(ctx.current_cell.row) + 1);
  // The argument is resolved, not read, so the cells' content does not matter. A range gives its
  // top row: ROW(B3:C9) is row index 2, answered as 3.
  auto r = eval_reference(args[0], ctx);
  if (!r) return err(CellErrorKind::Value);
  return CellValue::number(double(r->row) + 1);
}

CellValue fn_column(CallArgs args, EvalContext& ctx, std::uint8_t) {
  if (args.empty()) return CellValue::number(double(ctx.current_cell.col) + 1);
  auto r = eval_reference(args[0], ctx);
  if (!r) return err(CellErrorKind::Value);
  return CellValue::number(double(r->col) + 1);
}

CellValue fn_rows(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto r = source_or_array_answer(FunctionId::Rows, args, ctx);
  // This may be the row count from the array form and not an error.
  if (!r) return std::move(r.error());
  return CellValue::number(static_cast<double>(r->rows));
}

CellValue fn_columns(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto r = source_or_array_answer(FunctionId::Columns, args, ctx);
  if (!r) return std::move(r.error());
  return CellValue::number(static_cast<double>(r->cols));
}

CellValue fn_transpose(CallArgs args, EvalContext& ctx, std::uint8_t) {
  CellValue v;
  if (auto r = eval_reference(args[0], ctx)) {
    if (r->rows != 1 || r->cols != 1) {
      // Only the array form can give a larger block.
      ctx.add_unsupported_hit();
      return err(CellErrorKind::Value);
    }
    v = cell_value_of(*r, 0, 0, ctx);
  } else {
    v = eval_expr(args[0], ctx);
  }
  if (v.is_empty()) return CellValue::number(0);
  return v;
}

CellValue fn_hyperlink(CallArgs args, EvalContext& ctx, std::uint8_t) {
  CellValue v = eval_expr(args[0], ctx);
  // An error in the address wins even when a friendly name is given.
  if (v.is_error()) return v;
  if (args.size() == 2 && !is_omitted_literal(args[1])) {
    // A blank friendly name reads as any reference to a blank: 0.
    v = eval_expr(args[1], ctx);
    if (v.is_empty()) return CellValue::number(0);
  }
  // Only a blank address gets this far, and it shows as empty text, not as 0.
  if (v.is_empty()) return CellValue::text(std::string_view());
  return v;
}

namespace {

bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

// Only s is lower-cased, so prefix must be given in lower case. i must not exceed s.size(), or the
// subtraction wraps around.
bool prefix_at(std::string_view s, std::size_t i, std::string_view prefix) noexcept {
  if (s.size() - i < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k)
    if (base::ascii_lower(s[i + k]) != prefix[k]) return false;
  return true;
}

// The formula as a user sees it: the "_xlfn." and "_xlws." markers files
// put before newer function names are left out (never inside quotes).
void append_without_file_prefixes(std::string& out, std::string_view f) {
  char quote = 0;
  for (std::size_t i = 0; i < f.size();) {
    const char c = f[i];
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote reopens at once
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '_' && (i == 0 || !is_name_char(f[i - 1]))) {
      // An underscore inside a longer name, as in my_xlfn.x, is no marker. For
      // _xlfn._xlws.SORT(A1) j goes from 0 to 6 to 12, and copying resumes at SORT.
      std::size_t j = i;
      if (prefix_at(f, j, "_xlfn.")) j += 6;
      if (prefix_at(f, j, "_xlws.")) j += 6;
      if (j != i) {
        i = j;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
}

}  // namespace

CellValue fn_formulatext(CallArgs args, EvalContext& ctx, std::uint8_t) {
  auto r = eval_reference(args[0], ctx);
  if (!r) return err(CellErrorKind::NA);
  // For a range this is the top left cell. The formula is held without its equals sign, which is
  // added below, with braces around an array formula: {=A1+B1}.
  const model::SharedText* f = ctx.workbook.cell_formula(r->sheet, r->row, r->col);
  if (!f) return err(CellErrorKind::NA);
  const bool array = ctx.workbook.array_formula_range(r->sheet, r->row, r->col).has_value();
  std::string out = array ? "{=" : "=";
  append_without_file_prefixes(out, f->view());
  if (array) out.push_back('}');
  return CellValue::text(out);
}

}  // namespace vantreo::calc
