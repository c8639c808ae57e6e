// Ranges read from the model's cell store in one walk give what reading
// them cell by cell through any other access table gives.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "calc/array/registry.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/refs.hpp"
#include "calc/syntax/parser.hpp"
#include "model/access.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc::test {
namespace {

using model::CellValue;

// Numbers stand on every third row and every second column (rows 0 to 39, columns 0, 2 and 4), so
// a range read crosses gaps both along a row and down a column. The cells added after the loop
// bring in other contents a read can meet: text, an infinity, a formula with a stored result and
// an error.
model::WorkbookModel sparse_book() {
  model::WorkbookModel m;
  m.sheets.emplace_back("One");
  m.sheets.emplace_back("Empty");
  auto& cells = m.sheets[0];
  for (std::uint32_t r = 0; r < 40; r += 3)
    for (std::uint32_t c = 0; c < 6; c += 2) cells.set_cell(r, c, model::Cell::constant(CellValue::number(r * 10 + c)));
  cells.set_cell(4, 1, model::Cell::constant(CellValue::text("x")));
  cells.set_cell(5, 3, model::Cell::constant(CellValue::text(std::string(40'000, 'y'))));  // unreadable
  cells.set_cell(7, 5, model::Cell::constant(CellValue::number(std::numeric_limits<double>::infinity())));
  cells.set_cell(8, 1, model::Cell::with_formula("1+1", CellValue::boolean(true)));
  // Row 9, column 0 is on the loop's grid, so this replaces the 90 stored there.
  cells.set_cell(9, 0, model::Cell::constant(CellValue::error(model::CellErrorKind::NA)));
  // One far cell stretches the used area to row 200 and column 9. The rectangles of the first test
  // that start at rows 30 and 199 reach it.
  cells.set_cell(200, 9, model::Cell::constant(CellValue::number(1)));
  return m;
}

TEST(RangeRead, StoreWalkMatchesCellByCellReads) {
  const model::WorkbookModel m = sparse_book();
  // The same operations at another address: the evaluator reads cell by cell.
  static const model::WorkbookAccessOps other = model::model_access_ops();
  const model::WorkbookAccess direct = model::model_access(m);
  const model::WorkbookAccess per_cell{&other, &m};
  // Fields are sheet, row, column, rows and columns, counted from zero. Among them are the long
  // text alone (5,3), the infinity's column, the sheet without cells, sheet 7, which the book does
  // not have, and a place past the last cell. All must give values, not an error.
  const std::vector<ResolvedRef> rects = {
      {0, 0, 0, 40, 6},  {0, 2, 1, 10, 3},   {0, 5, 3, 1, 1},    {0, 0, 5, 12, 1}, {0, 30, 0, 200, 12},
      {0, 199, 8, 3, 3}, {1, 0, 0, 5, 5},    {7, 0, 0, 2, 2},    {0, 1000, 1000, 2, 2},
  };
  for (const ResolvedRef& r : rects) {
    SCOPED_TRACE(::testing::Message() << r.sheet << " " << r.row << "," << r.col << " " << r.rows << "x" << r.cols);
    EvalContext a(direct, 0, model::cell_ref(0, 0), function_entries());
    EvalContext b(per_cell, 0, model::cell_ref(0, 0), function_entries());
    auto got = a.range_values(r);
    auto want = b.range_values(r);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(want.has_value());
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i], (*want)[i]) << i;
    // Passing over gaps must not make the walk cheaper: both contexts have to end with the same
    // budget.
    EXPECT_EQ(a.cell_budget(), b.cell_budget());
  }
}

// Aggregates over ranges, read in one pass of the store or cell by cell:
// the same value or error (the first in row-major order), the same charges,
// and the same #NUM! when the budget cannot pay for the range.
TEST(RangeRead, AggregatesMatchCellByCellReads) {
  model::WorkbookModel m = sparse_book();
  auto& cells = m.sheets[0];
  // These are E61 and C62. Row by row, SUM(C60:E62) meets #DIV/0! in E61 first, while a walk down
  // the columns would meet #REF! in C62 first, so the pair shows whether the order is kept.
  cells.set_cell(60, 4, model::Cell::constant(CellValue::error(model::CellErrorKind::Div0)));
  cells.set_cell(61, 2, model::Cell::constant(CellValue::error(model::CellErrorKind::Ref)));
  // A full block, A101:AD140, beside the sparse cells. Steps of 1/8 are exact in a double, so the
  // order of adding cannot change a sum of these cells.
  for (std::uint32_t r = 100; r < 140; ++r)
    for (std::uint32_t c = 0; c < 30; ++c) cells.set_cell(r, c, model::Cell::constant(CellValue::number(r + c / 8.0)));
  static const model::WorkbookAccessOps other = model::model_access_ops();
  const model::WorkbookAccess direct = model::model_access(m);
  const model::WorkbookAccess per_cell{&other, &m};
  // Some ranges stop just short of a bad cell and others take it in: A1:A9 ends above the #N/A in
  // A10, and F1:F7 ends above the infinity in F8.
  const std::vector<const char*> formulas = {
      "SUM(A1:F40)",      "SUM(A1:A9)",        "SUM(A1:A10)",       "SUM(C1:F8)",        "SUM(F1:F7)",
      "SUM(E1:E9,A1:A9)", "AVERAGE(A1:E4)",    "MAX(C1:C60)",       "MIN(A12:F40)",      "SUM(C60:E62)",
      "SUM(A60:E62)",     "SUM(C101:D139)",    "SUM(AB100:AD140)",  "AVERAGE(B100:AD139)", "SUM(Empty!A1:C9)",
      "SUM(A:A)",         "SUM(1:40)",         "SUM(B2:B3)",        "SUM(G100:G139,H1)", "SUM(Z1000:Z2000)",
  };
  for (const char* text : formulas) {
    SCOPED_TRACE(text);
    auto e = parse_formula(text);
    ASSERT_TRUE(e.has_value());
    for (const std::uint64_t budget : {std::uint64_t{1'000'000'000}, std::uint64_t{50}, std::uint64_t{0}}) {
      // Each evaluation gets its own shared state, so that charges made by one context do not use
      // up the other's budget.
      EvalShared pa, pb;
      pa.cell_budget = pb.cell_budget = budget;
      // The formula's cell, U1000, lies outside all the listed ranges, so no formula reads its own
      // cell.
      EvalContext a(direct, 0, model::cell_ref(999, 20), function_entries(), pa);
      EvalContext b(per_cell, 0, model::cell_ref(999, 20), function_entries(), pb);
      const CellValue got = eval_expr(*e, a), want = eval_expr(*e, b);
      EXPECT_EQ(got.kind(), want.kind()) << budget;
      if (got.is_number() && want.is_number()) EXPECT_EQ(got.as_number(), want.as_number()) << budget;
      if (got.is_error() && want.is_error()) EXPECT_EQ(got.as_error(), want.as_error()) << budget;
      EXPECT_EQ(a.cell_budget(), b.cell_budget()) << budget;
    }
  }
}

}  // namespace
}  // namespace vantreo::calc::test
