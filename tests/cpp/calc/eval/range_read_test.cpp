// Ranges read from the model's cell store in one walk give what reading
// them cell by cell through any other access table gives.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "calc/array/registry.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/refs.hpp"
#include "model/access.hpp"
#include "model/workbook.hpp"

namespace vantreo::calc::test {
namespace {

using model::CellValue;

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
  cells.set_cell(9, 0, model::Cell::constant(CellValue::error(model::CellErrorKind::NA)));
  cells.set_cell(200, 9, model::Cell::constant(CellValue::number(1)));
  return m;
}

TEST(RangeRead, StoreWalkMatchesCellByCellReads) {
  const model::WorkbookModel m = sparse_book();
  // The same operations at another address: the evaluator reads cell by cell.
  static const model::WorkbookAccessOps other = model::model_access_ops();
  const model::WorkbookAccess direct = model::model_access(m);
  const model::WorkbookAccess per_cell{&other, &m};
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
    EXPECT_EQ(a.cell_budget(), b.cell_budget());
  }
}

}  // namespace
}  // namespace vantreo::calc::test
