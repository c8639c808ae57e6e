// The record, the dispatcher's checks, the simple kinds and the errors.
#include <gtest/gtest.h>

#include "ops/edit_op.hpp"
#include "support.hpp"

namespace vantreo::ops {
namespace {

using namespace test;

// Five sheets have indexes 0 to 4, so 5 is the first bad one and 4 the last good one. The copy in
// `before` shows that a refused edit leaves the model untouched.
TEST(Dispatch, SheetChecksComeFirst) {
  auto m = book({"A", "B", "C", "D", "E"});
  const auto before = m;
  auto r = apply_operation(m, EditOp::SetColumnWidth{5, 0, 10.0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OpError::sheet_not_found(5));
  EXPECT_EQ(r.error().display(), "sheet 5 not found");
  EXPECT_EQ(m, before);
  EXPECT_TRUE(apply_operation(m, EditOp::SetColumnWidth{4, 0, 10.0}));

  // RemoveSheet reports a bad index with its own wording, not the "not found" text of edits that
  // work inside a sheet.
  auto rm = apply_operation(m, EditOp::RemoveSheet{5});
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().display(), "sheet index 5 out of range");

  // SetDefinedNames targets no sheet, so it passes even when the workbook has none.
  model::WorkbookModel empty;
  EXPECT_TRUE(apply_operation(empty, EditOp::SetDefinedNames{{}}));

  auto two = book({"A", "B"});
  // A position past the end is clamped: 1000 in a two-sheet book lands at 2. The inverse must name
  // that real position, not the requested one.
  auto ins = must(apply_operation(two, EditOp::InsertSheet{1000, "New"}));
  ASSERT_EQ(two.sheets.size(), 3u);
  EXPECT_EQ(two.sheets[2].name, "New");
  EXPECT_EQ(ins, OpList{EditOp::RemoveSheet{2}});
}

TEST(Dispatch, TablesKeepTheirSheetAcrossSheetInsertAndRemove) {
  auto m = book({"A", "B", "C"});
  m.tables.push_back(model::Table{"Sales", {"Amount"}, rng("A1:A3"), 2, 1, 0});
  // The table starts on sheet 2. An insert at 0 makes that 3, the inverse brings back 2, and
  // removing sheet 0 then leaves 1.
  auto inv = must(apply_operation(m, EditOp::InsertSheet{0, "New"}));
  EXPECT_EQ(m.tables[0].sheet, 3u);
  must(apply_operation(m, inv[0]));
  EXPECT_EQ(m.tables[0].sheet, 2u);
  must(apply_operation(m, EditOp::RemoveSheet{0}));
  EXPECT_EQ(m.tables[0].sheet, 1u);
  // The sheet holding the table cannot go: nothing could restore the table.
  const auto before = m;
  auto r = apply_operation(m, EditOp::RemoveSheet{1});
  ASSERT_FALSE(r);
  // A table is reported through the defined-name error, carrying the table's name.
  EXPECT_EQ(r.error().display(), "defined name Sales cannot be safely rewritten");
  EXPECT_EQ(m, before);
}

TEST(Dispatch, RestoreFormatsChecksItsGridBeforeTheSheet) {
  auto m = book({"A"});
  // Two things are wrong here: three formats cannot fill a 2 by 2 grid, and sheet 9 does not
  // exist. The error text shows which check runs first.
  auto r = apply_operation(m, EditOp::RestoreFormats{{model::CellFormat{}, model::CellFormat{}, model::CellFormat{}},
                                                     2, 2, rng("A1:B2"), 9});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "captured format dimensions do not match its cells");
}

TEST(Dispatch, SetCellInverseOfInverseIsTheRecord) {
  auto m = book({"S"});
  put(m, 0, "B2", 1.0);
  const EditOp op = EditOp::SetCell{addr(0, "B2"), model::Cell::with_formula("1+1")};
  auto inv = must(apply_operation(m, op));
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0].as<EditOp::SetCell>().cell, model::Cell::constant(model::CellValue::number(1.0)));
  // Undoing the undo must give back the very operation that was applied, formula cell included, so
  // redo can use it as is.
  auto inv2 = must(apply_operation(m, inv[0]));
  EXPECT_EQ(inv2, OpList{op});

  // An empty cell at an empty address changes nothing and undoes to itself.
  auto before = m;
  auto e = must(apply_operation(m, EditOp::SetCell{addr(0, "Z9"), model::Cell{}}));
  EXPECT_EQ(m, before);
  EXPECT_EQ(e, (OpList{EditOp::SetCell{addr(0, "Z9"), model::Cell{}}}));

  // A style-only cell is stored; its inverse removes it.
  model::Cell styled;
  styled.style = 3;
  auto s = must(apply_operation(m, EditOp::SetCell{addr(0, "C3"), styled}));
  // cell() takes a zero-based row and column, so (2, 2) is C3.
  EXPECT_NE(m.sheets[0].cell(2, 2), nullptr);
  must(apply_operation(m, s[0]));
  EXPECT_EQ(m.sheets[0].cell(2, 2), nullptr);
}

TEST(Dispatch, MergesFollowTheirRules) {
  auto m = book({"S"});
  m.sheets[0].merges = {rng("A1:A3"), rng("D1:E2"), rng("B2:C3")};
  // A1:B2 overlaps A1:A3 and B2:C3 but not D1:E2. The overlapped merges go and the new one is
  // appended. The inverse removes the new merge first, so that re-adding the old ones does not
  // meet an overlapping range.
  auto inv = must(apply_operation(m, EditOp::AddMerge{0, rng("A1:B2")}));
  EXPECT_EQ(m.sheets[0].merges, (std::vector<model::CellRange>{rng("D1:E2"), rng("A1:B2")}));
  EXPECT_EQ(inv, (OpList{EditOp::RemoveMerge{0, rng("A1:B2")}, EditOp::AddMerge{0, rng("A1:A3")},
                         EditOp::AddMerge{0, rng("B2:C3")}}));
  // Already merged on its own: nothing.
  EXPECT_TRUE(must(apply_operation(m, EditOp::AddMerge{0, rng("A1:B2")})).empty());
  // Absolute flags make a different range: it replaces the old one.
  auto abs = must(apply_operation(m, EditOp::AddMerge{0, rng("$A$1:B2")}));
  EXPECT_EQ(abs.size(), 2u);
  // Removal compares absolute flags as well, so A1:B2 does not match the stored $A$1:B2. A range
  // that is not found gives an empty inverse, not an error.
  EXPECT_TRUE(must(apply_operation(m, EditOp::RemoveMerge{0, rng("A1:B2")})).empty());
  EXPECT_EQ(must(apply_operation(m, EditOp::RemoveMerge{0, rng("$A$1:B2")})), (OpList{EditOp::AddMerge{0, rng("$A$1:B2")}}));
}

TEST(Dispatch, ChartFramesMoveOnlyWhenTheyHoldWhatWasRecorded) {
  auto m = book({"S"});
  model::TwoCellAnchor a{{1, 0, 1, 0}, {5, 0, 10, 0}, model::AnchorEditAs::TwoCell};
  model::TwoCellAnchor b{{2, 0, 2, 0}, {6, 0, 11, 0}, model::AnchorEditAs::TwoCell};
  m.sheets[0].charts = {model::ChartFrame{"xl/charts/chart1.xml", "xl/drawings/drawing1.xml", 0, a, {}},
                        model::ChartFrame{"xl/charts/chart2.xml", "xl/drawings/drawing1.xml", 1, a, {}}};
  // A frame is addressed by drawing path, '#' and its index within the drawing, so "#1" is the
  // second frame here. The operation also records the expected chart part and old anchor, and both
  // must match before the frame moves.
  const EditOp mv = EditOp::MoveChartFrame{0, "xl/drawings/drawing1.xml#1", "xl/charts/chart2.xml", a, b};
  auto inv = must(apply_operation(m, mv));
  EXPECT_EQ(m.sheets[0].charts[0].anchor, model::ChartAnchor(a));
  EXPECT_EQ(m.sheets[0].charts[1].anchor, model::ChartAnchor(b));
  must(apply_operation(m, inv[0]));
  // The first undo put the frame back at `a`, but the inverse expects to find it at `b`, so
  // applying it a second time is refused.
  auto again = apply_operation(m, inv[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, OpError::Kind::ChartFrameShifted);

  // Part and position match frame 0; only edit_as differs, and that alone is enough for a refusal.
  model::TwoCellAnchor a_one = a;
  a_one.edit_as = model::AnchorEditAs::OneCell;
  auto shifted = apply_operation(m, EditOp::MoveChartFrame{0, "xl/drawings/drawing1.xml#0", "xl/charts/chart1.xml", a_one, b});
  ASSERT_FALSE(shifted);
  EXPECT_EQ(shifted.error().display(),
            "chart frame xl/drawings/drawing1.xml#0 does not hold the chart part and anchor this op was recorded "
            "against; its drawing has changed");
  // An unknown frame index gets a different error from a frame whose contents have changed.
  auto missing = apply_operation(m, EditOp::MoveChartFrame{0, "xl/drawings/drawing1.xml#7", "x", a, b});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "no chart frame on this sheet is named xl/drawings/drawing1.xml#7");
}

TEST(Errors, DisplayAndDebugTexts) {
  // Row 2 and column 1 are zero-based: display() turns them into B3, while debug() prints the raw
  // numbers.
  EXPECT_EQ(OpError::formula_not_rewritable(0, 2, 1).display(), "formula at sheet 0, B3 cannot be safely rewritten");
  EXPECT_EQ(OpError::formula_not_rewritable(0, 2, 1).debug(),
            "FormulaNotRewritable { sheet: SheetId(0), cell: CellRef { row: 2, col: 1, abs_row: false, abs_col: false } }");
  EXPECT_EQ(OpError::with_text(OpError::Kind::DefinedNameNotRewritable, "Tax").display(),
            "defined name Tax cannot be safely rewritten");
  EXPECT_EQ(OpError::with_text(OpError::Kind::ChartRefNotRewritable, "p").display(),
            "chart reference in p cannot be safely rewritten");
  EXPECT_EQ(OpError::with_text(OpError::Kind::ChartAnchorNotMovable, "p").display(),
            "the anchor of p would leave the sheet grid");
  EXPECT_EQ(OpError::num_fmt_table_full().display(), "number format table is full");
  EXPECT_EQ(OpError::num_fmt_table_full().debug(), "NumFmtTableFull");
  // display() returns the message verbatim, while debug() wraps it in quotes and escapes the
  // quotes inside it.
  EXPECT_EQ(OpError::invalid_style("x \"y\"").display(), "x \"y\"");
  EXPECT_EQ(OpError::invalid_style("x \"y\"").debug(), "InvalidStyle(\"x \\\"y\\\"\")");
  EXPECT_EQ(OpError::sheet_not_found(3).debug(), "SheetNotFound(SheetId(3))");
}

}  // namespace
}  // namespace vantreo::ops
