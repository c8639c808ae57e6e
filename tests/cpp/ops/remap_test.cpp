// Reference shifting and the remaps of structural edits and renames.
#include <gtest/gtest.h>

#include "ops/remap.hpp"
#include "support.hpp"

namespace vantreo::ops {
namespace {

using namespace test;

// The formula after a structural edit on sheet 0 of a one-sheet workbook.
std::string shifted(std::string_view f, const EditOp& op) {
  auto m = book({"Sheet1"});
  // Z1 lies above the row edits used below, so the formula's own cell survives them.
  put_formula(m, 0, "Z1", f);
  auto r = apply_operation(m, op);
  // A refusal comes back as text, so a comparison that fails shows the reason.
  if (!r) return "refused: " + r.error().display();
  // Takes the first stored cell instead of reading Z1, because a column insert at 0 has moved the
  // formula to AA1.
  for (const auto& e : m.sheets[0].cells) return std::string(e.cell.formula_text());
  return "<none>";
}

TEST(Shift, CellsRangesAndLines) {
  const EditOp ins = EditOp::InsertRows{0, 4, 2};
  const EditOp del = EditOp::DeleteRows{0, 4, 2};
  struct Case { std::string_view in; const EditOp* op; std::string_view out; };
  // Positions are zero-based: 4 with count 2 means rows 5 and 6. The insert turns A5 into A7 and
  // leaves A4. The delete turns A5 into #REF! and A7 into A5. A range survives while part of it
  // does: A5:A10 loses its first two rows and becomes A5:A8, but A5:A6 is lost whole. Reversed
  // corners come out in order, so B5:A1 becomes A1:B7.
  const Case cases[] = {
      {"A5", &ins, "A7"},           {"$A$5", &ins, "$A$7"},      {"A4", &ins, "A4"},
      {"SUM(A3:A10)", &ins, "SUM(A3:A12)"},
      {"A5", &del, "#REF!"},        {"A6+1", &del, "#REF!+1"},   {"A7", &del, "A5"},
      {"SUM(A3:A10)", &del, "SUM(A3:A8)"}, {"SUM(A5:A6)", &del, "SUM(#REF!)"},
      {"SUM(A5:A10)", &del, "SUM(A5:A8)"},
      {"SUM(5:6)", &del, "SUM(#REF!)"}, {"SUM(5:10)", &del, "SUM(5:8)"},
      {"B5:A1", &ins, "A1:B7"},
  };
  for (const auto& c : cases) EXPECT_EQ(shifted(c.in, *c.op), c.out) << c.in;

  const EditOp col = EditOp::InsertColumns{0, 0, 1};
  // XFD is the last column, so a shift of one pushes it off the grid. A cell range that ends there
  // is lost entirely, while a whole-column range keeps its end at XFD and moves only its start.
  EXPECT_EQ(shifted("XFD1", col), "#REF!");
  EXPECT_EQ(shifted("SUM(A1:XFD1)", col), "SUM(#REF!)");
  EXPECT_EQ(shifted("SUM(C:XFD)", col), "SUM(D:XFD)");
  // A range operator between a cell and a call is walked operand by operand.
  EXPECT_EQ(shifted("SUM(A1:INDEX(B:B,3))", col), "SUM(B1:INDEX(C:C,3))");
}

TEST(Shift, SheetPredicates) {
  auto m = book({"Sheet1", "Sheet2", "Sheet3"});
  put_formula(m, 0, "A1", "Sheet2!A5");
  put_formula(m, 1, "A1", "Sheet1!A5+1");
  put_formula(m, 2, "A1", "SUM('Sheet1:Sheet3'!A5)");
  put_formula(m, 2, "A2", "Nope!A5");
  // The edit is on Sheet1. Its own formula moves to A2 but keeps its text, as that points at
  // Sheet2. The other sheets' formulas stay in place and change only where they refer to Sheet1,
  // directly or through a 3-D span.
  auto inv = must(apply_operation(m, EditOp::InsertRows{0, 0, 1}));
  EXPECT_EQ(formula(m, 0, "A2"), "Sheet2!A5");
  EXPECT_EQ(formula(m, 1, "A1"), "Sheet1!A6+1");
  EXPECT_EQ(formula(m, 2, "A1"), "SUM('Sheet1:Sheet3'!A6)");
  EXPECT_EQ(formula(m, 2, "A2"), "Nope!A5");
  // The inverse's SetCell for Sheet2 holds the old text and cached value.
  bool found = false;
  for (const auto& op : inv)
    if (auto* s = op.get_if<EditOp::SetCell>(); s && s->address.sheet.index == 1) {
      EXPECT_EQ(s->cell.formula_text(), "Sheet1!A5+1");
      EXPECT_EQ(s->cell.value, model::CellValue::number(0));
      found = true;
    }
  EXPECT_TRUE(found);
  auto m2 = book({"Sheet1", "Sheet2", "Sheet3"});
  put_formula(m2, 0, "A1", "SUM('Sheet1:Sheet3'!A5)");
  // Sheet2 is not written in the reference but lies between Sheet1 and Sheet3, so editing it
  // shifts the whole span.
  must(apply_operation(m2, EditOp::InsertRows{1, 0, 1}));
  EXPECT_EQ(formula(m2, 0, "A1"), "SUM('Sheet1:Sheet3'!A6)");
}

TEST(Structural, RefusalsLeaveTheWorkbookAlone) {
  struct Case { std::string_view formula; std::uint32_t edited; };
  const Case cases[] = {
      {"1+", 1},                          // does not parse: refuses every edit
      {"SUM(Tbl[Amount])", 1},            // structured reference anywhere
      {"SUM('Sheet1:Nope'!A1)", 0},       // 3-D reference with a missing end at the edited sheet
  };
  for (const auto& c : cases) {
    auto m = book({"Sheet1", "Sheet2"});
    put_formula(m, 0, "C3", c.formula);
    // Gives Sheet2 a cell that the insert would move, so the comparison with `before` would reveal
    // a half-applied edit.
    put(m, 1, "A1", 1);
    const auto before = m;
    auto r = apply_operation(m, EditOp::InsertRows{c.edited, 0, 1});
    ASSERT_FALSE(r) << c.formula;
    // Names the cell with the formula, C3 on sheet 0, even when the edited sheet is the other one.
    EXPECT_EQ(r.error(), OpError::formula_not_rewritable(0, 2, 2));
    EXPECT_EQ(m, before);
  }
  auto m = book({"Sheet1", "Sheet2"});
  put_formula(m, 0, "C3", "SUM('Sheet1:Nope'!A1)");
  // The same broken span is accepted when the edit is on a sheet that it does not name.
  EXPECT_TRUE(apply_operation(m, EditOp::InsertRows{1, 0, 1}));
}

TEST(Structural, MovesCellsSizesMergesAndStyles) {
  auto m = book({"S"});
  put(m, 0, "A5", 5);
  put(m, 0, "A4", 4);
  m.sheets[0].row_heights.insert_or_assign(7, 20.0);
  m.sheets[0].merges = {rng("B2:C5")};
  // Index 4 is row 5: A5 moves down, A4 stays and the gap is empty. The height at index 7 goes to
  // 8, and the merge that reaches row 5 grows by one row.
  must(apply_operation(m, EditOp::InsertRows{0, 4, 1}));
  EXPECT_NE(m.sheets[0].cell(5, 0), nullptr);
  EXPECT_NE(m.sheets[0].cell(3, 0), nullptr);
  EXPECT_EQ(m.sheets[0].cell(4, 0), nullptr);
  EXPECT_NE(m.sheets[0].row_heights.get(8), nullptr);
  EXPECT_EQ(m.sheets[0].merges[0], rng("B2:C6"));

  auto d = book({"S"});
  put(d, 0, "A2", 1);
  put(d, 0, "B3", 2);
  put(d, 0, "A4", 3);
  put(d, 0, "A6", 6);
  d.sheets[0].merges = {rng("B2:C5"), rng("E1:E9")};
  d.sheets[0].row_heights.insert_or_assign(2, 30.0);
  const auto before = d;
  // Deletes rows 2 to 4. The inverse reopens those rows first; otherwise the cells, height and
  // merge restored after it would land on rows still in use by others.
  auto inv = must(apply_operation(d, EditOp::DeleteRows{0, 1, 3}));
  EXPECT_EQ(inv[0], EditOp(EditOp::InsertRows{0, 1, 3}));
  EXPECT_EQ(inv[1], EditOp(EditOp::SetCell{addr(0, "A2"), model::Cell::constant(model::CellValue::number(1))}));
  EXPECT_EQ(inv[2], EditOp(EditOp::SetCell{addr(0, "B3"), model::Cell::constant(model::CellValue::number(2))}));
  EXPECT_EQ(inv[4], EditOp(EditOp::SetRowHeight{0, 2, 30.0}));
  EXPECT_EQ(inv[5], EditOp(EditOp::AddMerge{0, rng("B2:C5")}));
  // B2:C5 starts in a deleted row and is dropped although row 5 survives. E1:E9 keeps its first
  // row and shrinks by three.
  EXPECT_EQ(d.sheets[0].merges, std::vector<model::CellRange>{rng("E1:E6")});
  EXPECT_NE(d.sheets[0].cell(2, 0), nullptr);  // A6 -> A3
  for (const auto& op : inv) must(apply_operation(d, op));
  // Cells and heights are compared by themselves: the undo appends B2:C5 after E1:E9, so the merge
  // list comes back in another order.
  EXPECT_EQ(d.sheets[0].cells, before.sheets[0].cells);
  EXPECT_EQ(d.sheets[0].row_heights, before.sheets[0].row_heights);

  // Near the grid's end an insert pushes cells off and the inverse brings them back.
  auto e = book({"S"});
  put(e, 0, "A1048571", 1);
  put(e, 0, "A1048576", 2);
  put(e, 0, "A1048570", 3);
  const auto e0 = e;
  // The insert begins at row 1048571, and only six rows remain from there, so ten new ones push
  // both lower cells off the grid. A1048570 is above it and stays.
  auto einv = must(apply_operation(e, EditOp::InsertRows{0, 1048570, 10}));
  EXPECT_EQ(e.sheets[0].cells.size(), 1u);
  for (const auto& op : einv) must(apply_operation(e, op));
  EXPECT_EQ(e, e0);

  // Column styles.
  auto c = book({"S"});
  c.sheets[0].column_styles = {{2, 4, 1}};
  // The style spans columns 2 to 4, and inserting two at 3 is inside it, so the span widens to 2
  // to 6. The delete further down takes columns 3 to 7 and leaves just column 2.
  must(apply_operation(c, EditOp::InsertColumns{0, 3, 2}));
  EXPECT_EQ(c.sheets[0].column_styles[0], (model::ColumnStyle{2, 6, 1}));
  c.sheets[0].column_styles = {{2, 4, 1}};
  must(apply_operation(c, EditOp::DeleteColumns{0, 3, 5}));
  EXPECT_EQ(c.sheets[0].column_styles[0], (model::ColumnStyle{2, 2, 1}));
}

TEST(Structural, ArrayFormulaInADeletedRowIsGone) {
  auto m = book({"S"});
  put_formula(m, 0, "A3", "1");
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{2, 0}, rng("A3:B4"));
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{9, 0}, rng("A10:B11"));
  // Deletes row 3, which holds the anchor cell of A3:B4, so that array goes even though row 4
  // remains. The other array moves up by one with its anchor.
  auto inv = must(apply_operation(m, EditOp::DeleteRows{0, 2, 1}));
  ASSERT_EQ(m.sheets[0].array_formulas.size(), 1u);
  EXPECT_EQ(m.sheets[0].array_formulas.begin()->second, rng("A9:B10"));
  for (const auto& op : inv) must(apply_operation(m, op));
  EXPECT_EQ(m.sheets[0].array_formulas.size(), 1u);
}

TEST(DefinedNames, FollowOrRefuse) {
  auto two = book({"Sheet1", "Sheet2"});
  two.defined_names = {{"Top", "A1", std::nullopt, false}};
  // An unqualified name with workbook scope could mean a cell on either sheet, so it is refused
  // even though row 101 is far below A1. With a single sheet, as in the next block, there is no
  // doubt and the name follows.
  auto r = apply_operation(two, EditOp::InsertRows{1, 100, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "defined name Top cannot be safely rewritten");

  auto one = book({"Sheet1"});
  one.defined_names = {{"Top", "A1", std::nullopt, false}};
  auto inv = must(apply_operation(one, EditOp::InsertRows{0, 0, 1}));
  EXPECT_EQ(one.defined_names[0].formula, "A2");
  // The inverse closes with the complete old list of names, not just the changed one.
  EXPECT_EQ(inv.back(), EditOp(EditOp::SetDefinedNames{{{"Top", "A1", std::nullopt, false}}}));

  auto scoped = book({"Sheet1", "Sheet2"});
  // "B" is scoped to sheet 1, so its unqualified $B$2 belongs there: an insert on sheet 0 leaves
  // it and one on sheet 1 moves it.
  scoped.defined_names = {{"B", "$B$2", 1u, false}, {"T", "SUM(Tbl[x])", std::nullopt, false}};
  must(apply_operation(scoped, EditOp::InsertRows{0, 0, 1}));
  EXPECT_EQ(scoped.defined_names[0].formula, "$B$2");
  must(apply_operation(scoped, EditOp::InsertRows{1, 0, 1}));
  EXPECT_EQ(scoped.defined_names[0].formula, "$B$3");
  EXPECT_EQ(scoped.defined_names[1].formula, "SUM(Tbl[x])");
  scoped.defined_names[1].local_sheet = 1;
  // The structured reference was left alone while the name had workbook scope. Once scoped to the
  // edited sheet, it blocks the edit.
  EXPECT_FALSE(apply_operation(scoped, EditOp::InsertRows{1, 0, 1}));
}

TEST(RewriteFormula, TextPieces) {
  const NameSet names = {"tax2019"};
  // Accepts every reference as one to the edited sheet, so the cases test the text handling alone.
  const auto all = [](std::optional<std::string_view>) { return true; };
  auto col = *structural_edit(EditOp::InsertColumns{0, 1, 1});
  auto rows = *structural_edit(EditOp::InsertRows{0, 4, 2});
  auto colA = *structural_edit(EditOp::InsertColumns{0, 0, 1});
  using K = RewriteOutcome::Kind;
  struct Case { std::string_view in; StructuralEdit e; bool refuse; K kind; std::string_view out; };
  // Text around a reference, such as spaces, '@' or a leading '=', is kept. "$C:A" becomes "$B:D":
  // the columns are put in order, but the '$' stays on the first side. TAX2019 looks like a cell
  // address, yet matches a known name in another case and so is not shifted. With `refuse` set, an
  // unqualified A1 is unresolved even though the insert is below it, while 1:3 passes because a
  // column insert cannot affect whole rows.
  const Case cases[] = {
      {"SUM( Sheet1!C:C )", col, false, K::Rewritten, "SUM( Sheet1!D:D )"},
      {"SUM( 'My Sheet'!C:C )", col, false, K::Rewritten, "SUM( 'My Sheet'!D:D )"},
      {"SUM( @Sheet1!C:C )", col, false, K::Rewritten, "SUM( @Sheet1!D:D )"},
      {"$C:A", colA, false, K::Rewritten, "$B:D"},
      {"A5#+SUM(1:1)", rows, false, K::Rewritten, "A7#+SUM(1:1)"},
      {"A5:A6#+SUM(1:1)", rows, false, K::Unscannable, ""},
      {"Tbl[Col]", rows, false, K::Unscannable, ""},
      {"A1 : B5", rows, false, K::Rewritten, "A1 : B7"},
      {"B5 : A1", rows, false, K::Rewritten, "A1 : B7"},
      {"=Sheet1!$A$5,Sheet1!$C$1", rows, false, K::Rewritten, "=Sheet1!$A$7,Sheet1!$C$1"},
      {"TAX2019+SUM(1:1)", rows, false, K::Unscannable, ""},
      {"foo+SUM(1:1)", rows, false, K::Unscannable, ""},
      {"A1", rows, true, K::UnresolvedSheet, ""},
      {"1:3", col, true, K::Unchanged, ""},
      {"SUM(A1", rows, false, K::Unscannable, ""},
  };
  for (const auto& c : cases) {
    auto r = rewrite_formula(c.in, c.e, all, c.refuse, names);
    EXPECT_EQ(r.kind, c.kind) << c.in;
    if (c.kind == K::Rewritten) {
      EXPECT_EQ(r.text, c.out) << c.in;
    }
  }
}

TEST(Rename, QualifiersAndNames) {
  struct Case { std::string_view in, old_name, new_name, out; };
  // The new name gets quotes if it holds a space, starts with a digit or could be read as a
  // reference: AB12 is a cell, and R1C1 and R are row-column forms. R1048577 is one row past the
  // grid, so it stays bare. A 3-D span is quoted as a whole, [1]Data belongs to another workbook
  // and is left alone, and the doubled apostrophe in 'It''s' counts as one when names are
  // compared.
  const Case cases[] = {
      {"Data!A1+'Data'!A1+DATA!A1", "Data", "My Data", "'My Data'!A1+'My Data'!A1+'My Data'!A1"},
      {"SUM(Data:Other!A1)", "Data", "My Data", "SUM('My Data:Other'!A1)"},
      {"[1]Data!A1", "Data", "X", "[1]Data!A1"},
      {"Data!A1", "Data", "AB12", "'AB12'!A1"},
      {"Data!A1", "Data", "R1C1", "'R1C1'!A1"},
      {"Data!A1", "Data", "2024", "'2024'!A1"},
      {"Data!A1", "Data", "R", "'R'!A1"},
      {"Data!A1", "Data", "Q_1", "Q_1!A1"},
      {"Data!A1", "Data", "R1048577", "R1048577!A1"},
      {"Sheet1!A1", "Sheet1", "SHEET1", "SHEET1!A1"},
      {"'It''s'!A1", "It's", "Its", "Its!A1"},
  };
  for (const auto& c : cases) EXPECT_EQ(rename_sheet_in_formula(c.in, c.old_name, c.new_name).text, c.out) << c.in;
}

TEST(Rename, SheetRenameRewritesEverythingAndUndoesExactly) {
  auto m = book({"Sales", "Other"});
  put_formula(m, 1, "A1", "Sales!A1*2");
  put_formula(m, 1, "A2", "SUM(Sales!A1:A3)");
  m.sheets[1].hyperlinks = {model::Hyperlink{std::nullopt, rng("A1"), std::nullopt, "#Sales!A1", std::nullopt}};
  // A name that merely holds the word Sales (a table reference) stays.
  m.defined_names = {{"Amounts", "Sales[Amount]", std::nullopt, false}, {"Top", "Sales!$A$1", std::nullopt, false}};
  model::ChartFrame f{"xl/charts/chart1.xml", "xl/drawings/drawing1.xml", 0, model::OneCellAnchor{}, {}};
  f.refs = {{model::ChartRefKind::Values, "Sales!$B$2:$B$9"}};
  m.sheets[1].charts = {f};
  const auto before = m;
  // One rename has to reach cell formulas, a link location, a defined name and a chart reference,
  // each held in a different place. The undo is then checked against the entire model.
  auto inv = must(apply_operation(m, EditOp::RenameSheet{0, "Q1 Data"}));
  EXPECT_EQ(m.sheets[0].name, "Q1 Data");
  EXPECT_EQ(formula(m, 1, "A1"), "'Q1 Data'!A1*2");
  EXPECT_EQ(*m.sheets[1].hyperlinks[0].location, "#'Q1 Data'!A1");
  ASSERT_EQ(m.defined_names.size(), 2u);
  EXPECT_EQ(m.defined_names[0].formula, "Sales[Amount]");
  EXPECT_EQ(m.defined_names[1].formula, "'Q1 Data'!$A$1");
  EXPECT_EQ(m.sheets[1].charts[0].refs[0].formula, "'Q1 Data'!$B$2:$B$9");
  for (const auto& op : inv) must(apply_operation(m, op));
  EXPECT_EQ(m, before);

  auto same = must(apply_operation(m, EditOp::RenameSheet{0, "Sales"}));
  // Renaming a sheet to its present name still succeeds, with an inverse that restores the name
  // and carries an empty list.
  EXPECT_EQ(same, (OpList{EditOp::RestoreSheetName{0, "Sales", {}}}));

  // A rewrite past the formula length limit refuses the rename; at the limit it passes.
  for (std::size_t len : {32768u, 32769u}) {
    auto big = book({"S", "T"});
    // "S!A1+" grows by 5 bytes when S becomes 'Sxyz'... keep the arithmetic simple:
    // one reference S!A1 becomes LONG!A1 (3 bytes more).
    std::string f = "S!A1+\"" + std::string(len - 10, 'x') + "\"";
    // The text is 6 + (len - 10) + 1 = len - 3 bytes long, and the longer sheet name adds 3, so
    // the rewritten formula has exactly len bytes: 32768 passes and 32769 does not.
    put_formula(big, 1, "A1", f);
    auto r = apply_operation(big, EditOp::RenameSheet{0, "LONG"});
    if (len == 32768u) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), OpError::formula_not_rewritable(1, 0, 0));
      EXPECT_EQ(big.sheets[0].name, "S");
    }
  }
}

TEST(Sheets, InsertRemoveAndScopes) {
  auto m = book({"A", "B"});
  m.defined_names = {{"n", "1", 1u, false}};
  // The new sheet takes index 1, so the name scoped to the old sheet 1 must follow it to 2, and
  // the undo brings it back.
  auto inv = must(apply_operation(m, EditOp::InsertSheet{1, "New"}));
  EXPECT_EQ(m.sheets[1].name, "New");
  EXPECT_EQ(*m.defined_names[0].local_sheet, 2u);
  must(apply_operation(m, inv[0]));
  EXPECT_EQ(*m.defined_names[0].local_sheet, 1u);

  auto r = book({"A", "B"});
  r.defined_names = {{"a", "1", 0u, false}, {"b", "2", 1u, false}};
  put(r, 0, "B2", 1);
  put(r, 0, "A3", 2);
  put_formula(r, 1, "A1", "A!A1");
  const auto before = r;
  // The name scoped to the removed sheet goes with it, and the other's scope drops from 1 to 0.
  auto rinv = must(apply_operation(r, EditOp::RemoveSheet{0}));
  ASSERT_EQ(r.defined_names.size(), 1u);
  EXPECT_EQ(*r.defined_names[0].local_sheet, 0u);
  // A cell formula keeps its reference to the removed sheet as text, so it is right again once the
  // sheet is back.
  EXPECT_EQ(formula(r, 0, "A1"), "A!A1");
  // Restored cells come in row order, so B2 precedes A3. The names are put back last, when the
  // sheet their scopes refer to exists again.
  EXPECT_EQ(rinv[1].as<EditOp::SetCell>().address.cell, at("B2"));
  EXPECT_EQ(rinv.back(), EditOp(EditOp::SetDefinedNames{before.defined_names}));
  for (const auto& op : rinv) must(apply_operation(r, op));
  EXPECT_EQ(r, before);
}

TEST(Charts, ReferencesAnchorsAndRemoval) {
  auto m = book({"Sheet1", "Sheet2"});
  model::ChartFrame f{"xl/charts/chart1.xml", "d", 0, model::TwoCellAnchor{{0, 0, 0, 0}, {3, 0, 3, 0}}, {}};
  f.refs = {{model::ChartRefKind::Values, "Sheet1!$B$2:$B$9"},
            {model::ChartRefKind::Categories, " (Sheet1!$A$1:$A$5,Sheet1!$C$1:$C$5) "}};
  m.sheets[1].charts = {f};
  // The chart sits on Sheet2 but draws from Sheet1, so its references shift and its anchor does
  // not. The rewrite also trims the outer spaces of the second reference; the inverse keeps the
  // old frame as it was, spaces included.
  auto inv = must(apply_operation(m, EditOp::InsertRows{0, 0, 1}));
  EXPECT_EQ(m.sheets[1].charts[0].refs[0].formula, "Sheet1!$B$3:$B$10");
  EXPECT_EQ(m.sheets[1].charts[0].refs[1].formula, "(Sheet1!$A$2:$A$6,Sheet1!$C$2:$C$6)");
  EXPECT_EQ(m.sheets[1].charts[0].anchor, f.anchor);
  EXPECT_EQ(inv.back(), EditOp(EditOp::SetCharts{1, {f}}));

  using model::AnchorEditAs;
  auto two = [](std::uint32_t from, std::uint32_t to, AnchorEditAs e) {
    return model::ChartAnchor(model::TwoCellAnchor{{0, 0, from, 0}, {2, 0, to, 0}, e});
  };
  // Packs both rows into one number, from * 1000 + to, so 8018 means rows 8 to 18.
  auto moved = [](const AnchorShiftOutcome& o) { return o.anchor.two_cell()->from.row * 1000 + o.anchor.two_cell()->to.row; };
  // In turn: a delete above moves both ends up by 2. Deleting rows 9 to 11 takes the start row,
  // which settles at 9, while the end goes from 20 to 17. An insert above moves a OneCell chart
  // whole. An insert inside a TwoCell chart moves only its end, but leaves a OneCell chart as it
  // is. An Absolute chart ignores the insert.
  EXPECT_EQ(moved(shift_range(two(10, 20, AnchorEditAs::TwoCell), EditOp::DeleteRows{0, 4, 2})), 8018u);
  EXPECT_EQ(moved(shift_range(two(10, 20, AnchorEditAs::TwoCell), EditOp::DeleteRows{0, 9, 3})), 9017u);
  EXPECT_EQ(moved(shift_range(two(100, 110, AnchorEditAs::OneCell), EditOp::InsertRows{0, 0, 50})), 150160u);
  EXPECT_EQ(moved(shift_range(two(100, 110, AnchorEditAs::TwoCell), EditOp::InsertRows{0, 105, 50})), 100160u);
  EXPECT_EQ(shift_range(two(100, 110, AnchorEditAs::OneCell), EditOp::InsertRows{0, 105, 50}).kind, AnchorShift::Unchanged);
  EXPECT_EQ(shift_range(two(100, 110, AnchorEditAs::Absolute), EditOp::InsertRows{0, 0, 50}).kind, AnchorShift::Unchanged);
  // 16383 is the last zero-based column, so one more would be off the grid. The block below shows
  // that this refuses the whole edit.
  EXPECT_EQ(shift_range(model::OneCellAnchor{{16383, 0, 0, 0}, {}}, EditOp::InsertColumns{0, 0, 1}).kind, AnchorShift::OffGrid);

  auto g = book({"Sheet1"});
  g.sheets[0].charts = {model::ChartFrame{"p.xml", "d", 0, model::OneCellAnchor{{16383, 0, 0, 0}, {}}, {}}};
  auto off = apply_operation(g, EditOp::InsertColumns{0, 0, 1});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().display(), "the anchor of p.xml would leave the sheet grid");

  // A structured reference naming only another sheet stays; naming the edited one refuses.
  auto t = book({"Sheet1", "Sheet2"});
  model::ChartFrame tf{"c.xml", "d", 0, model::AbsoluteAnchor{}, {{model::ChartRefKind::Values, "Sheet2!Tbl[x]"}}};
  t.sheets[1].charts = {tf};
  EXPECT_TRUE(apply_operation(t, EditOp::InsertRows{0, 0, 1}));
  t.sheets[1].charts[0].refs[0].formula = "Sheet1!Tbl[x]";
  auto tr = apply_operation(t, EditOp::InsertRows{0, 0, 1});
  ASSERT_FALSE(tr);
  EXPECT_EQ(tr.error().kind, OpError::Kind::ChartRefNotRewritable);

  const std::vector<std::string> names = {"Sheet1", "Sheet2", "Sheet3"};
  // A plain reference to the removed sheet becomes #REF!, and in a union only that member does. A
  // span with the sheet in its middle needs no change, which gives nullopt. If the sheet is one
  // end, the span moves to the next sheet inward, here leaving Sheet3 alone.
  EXPECT_EQ(remove_sheet_in_chart_ref("Sheet2!A1:A5", names, "Sheet2"), "#REF!");
  EXPECT_EQ(remove_sheet_in_chart_ref("Sheet1:Sheet3!A1", names, "Sheet2"), std::nullopt);
  EXPECT_EQ(remove_sheet_in_chart_ref("Sheet2:Sheet3!A1", names, "Sheet2"), "Sheet3!A1");
  EXPECT_EQ(remove_sheet_in_chart_ref("(Sheet1!A1,Sheet2!A1)", names, "Sheet2"), "(Sheet1!A1,#REF!)");

  // Removing B of [A, B, C] rewrites a chart on C; its inverse addresses C at position 2.
  auto rm = book({"A", "B", "C"});
  rm.sheets[2].charts = {model::ChartFrame{"c.xml", "d", 0, model::AbsoluteAnchor{}, {{model::ChartRefKind::Values, "B!A1"}}}};
  auto rinv = must(apply_operation(rm, EditOp::RemoveSheet{1}));
  EXPECT_EQ(rm.sheets[1].charts[0].refs[0].formula, "#REF!");
  EXPECT_EQ(rinv.back().as<EditOp::SetCharts>().sheet, 2u);
}

TEST(Hyperlinks, LocationsFollow) {
  auto m = book({"Sheet1", "Sheet2"});
  auto link = [](std::string loc) { return model::Hyperlink{std::nullopt, rng("A1"), std::nullopt, std::move(loc), std::nullopt}; };
  // A location may come with or without a leading '#'. Text after a later '#' is kept, and
  // "#Total" holds no cell reference, so it does not change.
  m.sheets[0].hyperlinks = {link("#Sheet1!A5"), link("Sheet1!A5"), link("Sheet1!A5#tail"), link("#Total")};
  m.sheets[1].hyperlinks = {link("Sheet1!A5")};
  // Copied before the insert, so that the delete case starts from the same links.
  auto copy = m;
  must(apply_operation(m, EditOp::InsertRows{0, 4, 2}));
  EXPECT_EQ(*m.sheets[0].hyperlinks[0].location, "#Sheet1!A7");
  EXPECT_EQ(*m.sheets[0].hyperlinks[1].location, "Sheet1!A7");
  EXPECT_EQ(*m.sheets[0].hyperlinks[2].location, "Sheet1!A7#tail");
  EXPECT_EQ(*m.sheets[0].hyperlinks[3].location, "#Total");
  must(apply_operation(copy, EditOp::DeleteRows{0, 4, 2}));
  // The link's target row is deleted, and the result is "#REF!" whether or not the location began
  // with '#'.
  EXPECT_EQ(*copy.sheets[0].hyperlinks[0].location, "#REF!");
  EXPECT_EQ(*copy.sheets[1].hyperlinks[0].location, "#REF!");
  auto other = book({"Sheet1", "Sheet2"});
  other.sheets[1].hyperlinks = {link("Sheet1!A5")};
  // The link is on the edited sheet but names Sheet1, so it must stay.
  must(apply_operation(other, EditOp::InsertRows{1, 0, 2}));
  EXPECT_EQ(*other.sheets[1].hyperlinks[0].location, "Sheet1!A5");
}

TEST(Tables, FollowInsertsAndDeletesOrRefuse) {
  auto base = book({"S", "T"});
  base.tables = {model::Table{"Sales", {"A", "B"}, rng("B3:C10"), 0, 1, 0}};
  struct Case { EditOp op; std::optional<std::string_view> range; };
  // The table covers rows 2 to 9 and columns 1 to 2, zero-based. Deleting rows 4 to 6 takes body
  // rows only, so the end goes from 10 to 7. Deleting the header or the last row is refused, and
  // so is adding or removing a column inside the table, where the range would no longer fit the
  // two column names.
  const Case cases[] = {
      {EditOp::InsertRows{0, 0, 2}, "B5:C12"},
      {EditOp::InsertRows{0, 5, 2}, "B3:C12"},    // inside the body: widens
      {EditOp::InsertRows{0, 20, 2}, "B3:C10"},
      {EditOp::DeleteRows{0, 0, 2}, "B1:C8"},
      {EditOp::DeleteRows{0, 4, 3}, "B3:C7"},     // body rows
      {EditOp::DeleteRows{0, 2, 1}, std::nullopt},  // the header
      {EditOp::DeleteRows{0, 9, 1}, std::nullopt},  // the last row
      {EditOp::InsertColumns{0, 0, 1}, "C3:D10"},
      {EditOp::InsertColumns{0, 2, 1}, std::nullopt},
      {EditOp::DeleteColumns{0, 0, 1}, "A3:B10"},
      {EditOp::DeleteColumns{0, 2, 1}, std::nullopt},
      {EditOp::InsertRows{1, 0, 5}, "B3:C10"},    // another sheet
  };
  for (const auto& c : cases) {
    auto m = base;
    auto r = apply_operation(m, c.op);
    if (!c.range) {
      ASSERT_FALSE(r) << edit_kind_name(c.op.kind());
      EXPECT_EQ(r.error().display(), "defined name Sales cannot be safely rewritten");
      EXPECT_EQ(m, base);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(m.tables[0].range, rng(*c.range));
    // Applying the inverse in order must bring back the whole workbook, the table's range
    // included.
    for (const auto& op : *r) must(apply_operation(m, op));
    EXPECT_EQ(m, base);
  }
}

}  // namespace
}  // namespace vantreo::ops
