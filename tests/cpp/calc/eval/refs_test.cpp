/*
 * Checks how the evaluator turns cell references, table references and defined names into cells
 * and values, and how parsed formulas are cached. The evaluation tests fill a Book, evaluate a
 * formula as if it stood in a given cell, and compare the result as text: "n:" for a number, "t:"
 * for a text, "e:" for an error. Where charges or limits matter, a test keeps its own EvalContext,
 * because budgets, the nesting depth and the limit marks live there and carry over from one
 * evaluation to the next. The cache tests need no workbook and hold the cached trees against what
 * parse_formula gives for the same text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "calc/eval/eval.hpp"
#include "calc/eval/parse_cache.hpp"
#include "calc/eval/refs.hpp"
#include "calc/syntax/parser.hpp"
#include "calc/syntax/writer.hpp"
#include "fixture.hpp"

namespace vantreo::calc::evaltest {
namespace {

// The values all differ, so a result tells which cell was read. A1 is 1 on Sheet1 and 7 on Data,
// which exposes a read from the wrong sheet.
Book column_book() {
  Book b;
  b.set(0, "A1", num(1));
  b.set(0, "A2", txt("two"));
  b.set(0, "A3", num(3));
  b.set(0, "B1", num(10));
  b.set(0, "C1", num(100));
  b.set(1, "A1", num(7));
  return b;
}

// Where one value is wanted, a one-column range gives its cell in the formula's row, and a one-row
// range gives its cell in the formula's column. So A1:C1 fails in E1, although the row is the
// same, because column E is not among A to C. A1:A2:A3 is first joined to A1:A3 and then cut at
// row 3. A missing sheet, or a range across two sheets, is #REF! and never gets as far as the
// intersection.
TEST(References, ImplicitIntersectionInScalarContext) {
  Book b = column_book();
  const struct {
    const char* formula;
    const char* cell;
    const char* expected;
  } cases[] = {
      {"A1:A3", "B2", "t:two"},        // one column: the formula's row
      {"A1:A3", "B5", "e:#VALUE!"},    // no row in common
      {"A2:A2", "Q9", "t:two"},        // a one-cell area is that cell
      {"A:A", "D3", "n:3"},
      {"1:1", "B7", "n:10"},           // one row: the formula's column
      {"A1:C1", "E1", "e:#VALUE!"},
      {"A1:B3", "D2", "e:#VALUE!"},    // two columns: no single cell
      {"A2:A2:A2", "Q9", "t:two"},     // range operator to one cell
      {"A1:A2:A3", "C3", "n:3"},
      {"Data!A1", "Q9", "n:7"},
      {"data!A1:A2", "Q1", "n:7"},     // sheet names ignore case
      {"Nope!A1", "Q9", "e:#REF!"},
      {"Nope!A1:A2", "Q9", "e:#REF!"},
      {"Data!A1:Sheet1!A1", "Q9", "e:#REF!"},
      {"#REF!:A1", "Q9", "e:#REF!"},
      {"A1+A3", "Q9", "n:4"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(b.eval(c.formula, c.cell)), c.expected) << c.formula << " in " << c.cell;
}

// A ResolvedRef lists sheet, first row, first column, rows and columns, with positions counted
// from zero. "2:3" thus starts at row 1 and is 2 rows by all 16,384 columns, and "A1:B2:C3"
// becomes the smallest rectangle around its three parts.
TEST(References, EvalReferenceShapes) {
  Book b = column_book();
  EvalContext ctx = b.context();
  auto ref = [&](const char* f) { return eval_reference(parse(f), ctx); };
  EXPECT_EQ(ref("A:A"), (ResolvedRef{0, 0, 0, 1'048'576, 1}));
  EXPECT_EQ(ref("2:3"), (ResolvedRef{0, 1, 0, 2, 16'384}));
  EXPECT_EQ(ref("A1:B2:C3"), (ResolvedRef{0, 0, 0, 3, 3}));
  EXPECT_EQ(ref("Data!B2:C4"), (ResolvedRef{1, 1, 1, 3, 2}));
  EXPECT_FALSE(ref("Nope!A1"));
  // A number or the result of a function such as SUM has no place in the sheet, so there is no
  // reference to give.
  EXPECT_FALSE(ref("1+1"));
  EXPECT_FALSE(ref("SUM(A1)"));
  // No single rectangle can hold cells of two sheets.
  EXPECT_EQ(range_union(parse("A1"), parse("Data!B2"), ctx).error(), CellErrorKind::Ref);
  // The used extent cuts whole columns: used rows end at row 3.
  EXPECT_EQ(trim_to_used(*ref("A:B"), ctx), (ResolvedRef{0, 0, 0, 3, 2}));
  Book empty;
  EvalContext ectx = empty.context();
  // With no used cells the cut still leaves one row, so the trimmed range is not empty.
  EXPECT_EQ(trim_to_used(*eval_reference(parse("A:A"), ectx), ectx).rows, 1u);
}

TEST(References, RangeValuesChargeAndCheck) {
  Book b = column_book();
  b.set(0, "A4", txt(std::string(40000, 'x')));
  b.set(0, "A5", num(INFINITY));
  EvalContext ctx = b.context();
  auto cells = ctx.range_values(ResolvedRef{0, 0, 0, 5, 1});
  // A bad cell does not fail the whole read. The long text and the infinity become errors in their
  // own places, and the cells around them keep their values.
  ASSERT_TRUE(cells);
  EXPECT_EQ(show((*cells)[1]), "t:two");
  EXPECT_EQ(show((*cells)[3]), "e:#VALUE!");
  EXPECT_EQ(show((*cells)[4]), "e:#NUM!");
  EXPECT_EQ(ctx.cell_budget(), kFormulaCellBudget - 5);
  EXPECT_EQ(ctx.text_budget(), kFormulaTextBudget);  // texts in a range are not charged
  // The stored value is lent, not copied.
  EXPECT_EQ(&(*cells)[0], b.wb.sheets[0].cell(0, 0) ? &b.wb.sheets[0].cell(0, 0)->value : nullptr);
  EXPECT_EQ(show(b.eval("A4")), "e:#VALUE!");
  EXPECT_EQ(show(b.eval("A5")), "e:#NUM!");
  // An overflowing size is #NUM! without marking the formula limited.
  auto huge = ctx.range_values(ResolvedRef{0, 0, 0, ~0ull, 2});
  EXPECT_EQ(huge.error(), CellErrorKind::Num);
  EXPECT_FALSE(ctx.limited());
}

// A plain cell of the formula's own sheet is read on a short road; it must
// give what resolving the reference and intersecting it gives, value and
// charges alike, whatever the cell holds and whatever budget is left.
TEST(References, PlainCellReadMatchesTheGeneralRoad) {
  // Together with A1 to A3, these cells give the short road a number, a text, a boolean, an error
  // and two contents that read as errors; A8 stays blank.
  Book b = column_book();
  b.set(0, "A4", txt(std::string(40000, 'x')));
  b.set(0, "A5", num(INFINITY));
  b.set(0, "A6", boolean(true));
  b.set(0, "A7", err(CellErrorKind::Div0));
  struct Budgets {
    std::uint64_t cells, text;
  };
  // The budgets are ample, no cells at all, and one cell with a text budget of 2, which is less
  // than the three letters of "two" in A2.
  const Budgets budgets[] = {{kFormulaCellBudget, kFormulaTextBudget}, {0, kFormulaTextBudget}, {1, 2}};
  // Written for B1 and read at an offset, as a group member reads its tree.
  for (const char* formula : {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8", "$A$2", "A$2", "A2:A2"})
    for (const Budgets& budget : budgets)
      for (std::uint32_t dr : {0u, 1u}) {
        const Expr tree = parse(formula);
        // Value, remaining budgets and limit hits go into one string, so a difference in any of
        // them fails the comparison. Each run builds a new context, since charges left over from
        // the other road would spoil it.
        auto run = [&](bool general) {
          EvalContext ctx = b.context(0, "B1");
          ctx.ref_dr = dr;
          ctx.shared().cell_budget = budget.cells;
          ctx.shared().text_budget = budget.text;
          CellValue v;
          if (general) {
            auto r = eval_reference(tree, ctx);
            // A reference that cannot be resolved is given as #REF! here, which is what eval_expr
            // has to return in that case.
            v = r ? intersect_reference(*r, ctx) : err(CellErrorKind::Ref);
          } else {
            v = eval_expr(tree, ctx);
          }
          return show(v) + " cells " + std::to_string(ctx.cell_budget()) + " text " +
                 std::to_string(ctx.text_budget()) + " hits " + std::to_string(ctx.limit_hits());
        };
        EXPECT_EQ(run(false), run(true)) << formula << " budget " << budget.cells << " offset " << dr;
      }
  // At the last level a formula may open, resolving the reference is one
  // level too deep: the read fails as the general road fails it.
  EvalContext deep = b.context(0, "B1");
  deep.shared().eval_depth = kMaxEvalDepth - 1;
  // The value looks like that of any bad reference; it is the limited() mark that shows a limit
  // was the cause.
  EXPECT_EQ(show(eval_expr(parse("A1"), deep)), "e:#REF!");
  EXPECT_TRUE(deep.limited());
  // The read is cut before the cell is charged.
  EXPECT_EQ(deep.cell_budget(), kFormulaCellBudget);
}

// Counted from zero, the header is row 0, the data rows 1 to 8 and the totals row 9. The columns
// Region, Amount and Note are sheet columns 1, 2 and 3.
model::Table sales_table() {
  model::Table t;
  t.name = "Sales";
  t.columns = {"Region", "Amount", "Note"};
  t.range = model::CellRange{model::cell_ref(0, 1), model::cell_ref(9, 3)};  // B1:D10
  t.sheet = 0;
  t.header_row_count = 1;
  t.totals_row_count = 1;
  return t;
}

TEST(Tables, BandsAndColumns) {
  model::Table t = sales_table();
  // Gives the resolved range as "first row-last row:first column-last column", counted from zero,
  // or the error's text. Without a band the selector means the data rows, hence "1-8:1-3".
  auto rows = [&](std::vector<TableBand> bands, std::optional<model::CellRef> cur = std::nullopt) -> std::string {
    TableSelector selector;
    selector.bands = std::move(bands);
    auto r = resolve_table_ref(t, selector, cur);
    if (!r) return std::string(model::error_text(r.error()));
    return std::to_string(r->start.row) + "-" + std::to_string(r->end.row) + ":" + std::to_string(r->start.col) +
           "-" + std::to_string(r->end.col);
  };
  EXPECT_EQ(rows({}), "1-8:1-3");
  EXPECT_EQ(rows({TableBand::Headers}), "0-0:1-3");
  EXPECT_EQ(rows({TableBand::Totals}), "9-9:1-3");
  EXPECT_EQ(rows({TableBand::All}), "0-9:1-3");
  // Several bands give one range from the first row to the last: header row 0 and data rows 1 to 8
  // make 0-8.
  EXPECT_EQ(rows({TableBand::Headers, TableBand::Data}), "0-8:1-3");
  // The row comes from the current cell, whose column may lie outside the table (7 here). It has
  // to be a data row: row 0 is the header and gives #VALUE!, as does having no current cell.
  EXPECT_EQ(rows({TableBand::ThisRow}, model::cell_ref(4, 7)), "4-4:1-3");
  EXPECT_EQ(rows({TableBand::ThisRow}, model::cell_ref(0, 7)), "#VALUE!");
  EXPECT_EQ(rows({TableBand::ThisRow}), "#VALUE!");
  // Without header and totals rows, asking for them is #REF!, and the data band grows over the
  // whole range, rows 0 to 9.
  t.header_row_count = 0;
  t.totals_row_count = 0;
  EXPECT_EQ(rows({TableBand::Headers}), "#REF!");
  EXPECT_EQ(rows({TableBand::Totals}), "#REF!");
  EXPECT_EQ(rows({}), "0-9:1-3");

  // The row counts were set to zero above, so the table is built afresh.
  t = sales_table();
  TableSelector selector;
  selector.first_column = "amount";
  EXPECT_EQ(resolve_table_ref(t, selector, std::nullopt)->start.col, 2u);
  // The columns are named in reverse order, Amount then Region, and in another case; the range
  // still runs from left to right, 1 to 2.
  selector.last_column = "REGION";
  auto r = resolve_table_ref(t, selector, std::nullopt);
  EXPECT_EQ(r->start.col, 1u);
  EXPECT_EQ(r->end.col, 2u);
  selector.last_column = "Missing";
  EXPECT_EQ(resolve_table_ref(t, selector, std::nullopt).error(), CellErrorKind::Ref);
}

TEST(Tables, StructuredReferencesEvaluate) {
  Book b;
  b.wb.tables.push_back(sales_table());
  b.set(0, "C5", num(42));
  EXPECT_EQ(show(b.eval("Sales[@Amount]", "F5")), "n:42");
  EXPECT_EQ(show(b.eval("Sales[Amount]", "F5")), "n:42");  // implicit intersection
  // F1 is level with the header row, which is not part of the data band, so the intersection finds
  // no cell.
  EXPECT_EQ(show(b.eval("Sales[Amount]", "F1")), "e:#VALUE!");
  EXPECT_EQ(show(b.eval("Nope[Amount]", "F5")), "e:#REF!");
  EXPECT_EQ(show(b.eval("Sales[Missing]", "F5")), "e:#REF!");
}

TEST(Names, DefinedNamesAsValuesAndReferences) {
  Book b = column_book();
  // The body may start with "=" or not, and "rate" below finds the name in spite of its case.
  b.wb.defined_names.push_back({"Rate", "=0.5", std::nullopt, false});
  // The third field limits a name to one sheet. Two names called Local can therefore stand side by
  // side: on Data the sheet's own wins and gives 7*2 = 14, while on Sheet1 the one for the whole
  // book gives 100. Data!Local picks the sheet's own from anywhere.
  b.wb.defined_names.push_back({"Local", "A1*2", 1u, false});  // Data!A1 is 7
  b.wb.defined_names.push_back({"Local", "100", std::nullopt, false});
  b.wb.defined_names.push_back({"Cells", "Sheet1!$A$1:$A$3", std::nullopt, false});
  // A name that leads back to itself must end in an error, not in endless recursion.
  b.wb.defined_names.push_back({"Self", "Self+1", std::nullopt, false});
  b.wb.defined_names.push_back({"Bad", "1+", std::nullopt, false});
  EXPECT_EQ(show(b.eval("rate*4")), "n:2");
  EXPECT_EQ(show(b.eval("Local", "Q1", 1)), "n:14");  // evaluated on its own sheet
  EXPECT_EQ(show(b.eval("Local", "Q1", 0)), "n:100");
  EXPECT_EQ(show(b.eval("Data!Local", "Q1", 0)), "n:14");
  EXPECT_EQ(show(b.eval("Cells", "C3")), "n:3");
  EXPECT_EQ(show(b.eval("Self")), "e:#NAME?");
  EXPECT_EQ(show(b.eval("Unknown")), "e:#NAME?");
  EXPECT_EQ(show(b.eval("Nope!Rate")), "e:#REF!");
  EvalContext ctx = b.context();
  EXPECT_EQ(eval_reference(parse("Cells"), ctx), (ResolvedRef{0, 0, 0, 3, 1}));
  // Rate stands for a number, so it works as a value but not as a reference.
  EXPECT_FALSE(eval_reference(parse("Rate"), ctx));

  FormulaParseCache cache;
  ctx.parse_cache = &cache;
  EXPECT_EQ(show(b.eval("Bad", ctx)), "e:#NAME?");
  // A body that does not parse leaves nothing in the cache.
  EXPECT_EQ(cache.size(), 0u);
  // One formula evaluates (and charges) a name once.
  std::uint64_t before = ctx.cell_budget();
  EXPECT_EQ(show(b.eval("Rate+Rate+rate", ctx)), "n:1.5");
  EXPECT_EQ(before - ctx.cell_budget(), 1u);
  // The one entry is the body of Rate; the formula text itself is not put into this cache.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(Names, ChainDepthLimit) {
  // "link" names: a name can never look like a cell ("n2" is N2).
  Book b;
  // Each name leads to the next and link257 holds the 1. From link0 that makes 258 names, too
  // many; from link2 it makes 256, which still works.
  for (int i = 0; i < 257; ++i)
    b.wb.defined_names.push_back({"link" + std::to_string(i), "link" + std::to_string(i + 1), std::nullopt, false});
  b.wb.defined_names.push_back({"link257", "1", std::nullopt, false});
  EXPECT_EQ(show(b.eval("link0")), "e:#NUM!");
  EXPECT_EQ(show(b.eval("link2")), "n:1");  // 256 levels deep
}

TEST(Names, DeepEvaluationIsCutCleanly) {
  // Each name nests 20 operators deep; 200 of them chain past the
  // evaluator's depth limit, 40 stay within it.
  auto chain = [](Book& b, int count) {
    for (int i = 0; i < count; ++i) {
      std::string body = "link" + std::to_string(i + 1);
      // Twenty minus signs cancel out, so each link passes on the value it gets, and the short
      // chain ends in 1.
      for (int k = 0; k < 20; ++k) body = "-(" + body + ")";
      b.wb.defined_names.push_back({"link" + std::to_string(i), body, std::nullopt, false});
    }
    b.wb.defined_names.push_back({"link" + std::to_string(count), "1", std::nullopt, false});
  };
  Book deep;
  // 200 links of 20 operators make 4,000 levels, while the 40 links further down make 800. With
  // 201 names the chain is shorter than the 256 that still work in ChainDepthLimit, so it is the
  // nesting that stops it.
  chain(deep, 200);
  EvalContext ctx = deep.context();
  EXPECT_EQ(show(deep.eval("link0", ctx)), "e:#NUM!");
  EXPECT_TRUE(ctx.limited());
  // Every level entered before the cut has to be left again. A depth or name stack that stayed
  // behind would count against the next formula evaluated in this context.
  EXPECT_EQ(ctx.shared().eval_depth, 0u);
  EXPECT_TRUE(ctx.shared().name_stack.empty());
  Book shallow;
  chain(shallow, 40);
  EXPECT_EQ(show(shallow.eval("link0")), "n:1");
}

TEST(ParseCache, SharesTreesAndSkipsFailures) {
  FormulaParseCache cache;
  auto a = cache.get_or_parse("SUM(A1:B2)");
  auto b2 = cache.get_or_parse("SUM(A1:B2)");
  ASSERT_TRUE(a);
  // The same pointer, not just an equal tree: the second call must not parse again.
  EXPECT_EQ(a.get(), b2.get());
  EXPECT_FALSE(cache.get_or_parse("1+"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ParseCache, ManyTextsKeepTheirTrees) {
  FormulaParseCache cache;
  // Enough texts to grow the table and fill several key blocks, and one text
  // longer than a block's share.
  std::vector<std::string> texts;
  for (int i = 0; i < 6000; ++i) texts.push_back("-(A" + std::to_string(i + 1) + "+" + std::to_string(i) + ")%*2");
  std::string long_text = "SUM(1";
  while (long_text.size() < 20000) long_text += ",A1:B2";
  long_text += ")";
  texts.push_back(long_text);
  std::vector<ParsedFormula> trees;
  for (const auto& t : texts) trees.push_back(cache.get_or_parse(t));
  EXPECT_EQ(cache.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); i += 97) {
    ASSERT_TRUE(trees[i]);
    // The pointer handed out at insertion must still be the stored one after the later texts have
    // made the table grow.
    EXPECT_EQ(cache.find(texts[i]).get(), trees[i].get());
    EXPECT_EQ(*trees[i], *parse_formula(texts[i]));
  }
  // The steps of 97 end at index 5917 and miss the long text at 6000, so it is checked by itself.
  EXPECT_EQ(cache.find(long_text).get(), trees.back().get());
  // find only looks up; a text that was not added gives nothing, though it would parse.
  EXPECT_FALSE(cache.find("A1"));
}

// A cell below a learned formula whose text is one letter, digit or "$" off
// the filled spelling must still get the tree of its own text.
TEST(ParseCache, NearMissSpellingsGetTheirOwnTree) {
  using Filled = std::string (*)(std::uint32_t row);
  // Mixes references that move with the row, fixed ones and a plain number. For row 0 it gives
  // "A1*10+SUM($B$1:C1)-$D$4".
  const Filled mixed = [](std::uint32_t row) {
    const std::string r = std::to_string(row + 1);
    return "A" + r + "*10+SUM($B$1:C" + r + ")-$D$4";
  };
  // The same moving reference occurs three times, so a text can agree at the first place and
  // differ at a later one.
  const Filled repeated = [](std::uint32_t row) {
    const std::string r = std::to_string(row + 1);
    return "IF(B" + r + ">0,B" + r + ",-B" + r + ")";
  };
  struct Case {
    Filled filled;
    std::uint32_t row;  // of the learned cell; the text is read one row below
    std::string text;
    // When false, only the tree is checked; nothing is said about the group.
    bool shares;
  };
  // Rows 8 and 98 are there because the next row number gains a digit: A9 is followed by A10 and
  // A99 by A100. Near misses such as "A1" where "A10" is due then agree up to the missing digit.
  const Case cases[] = {
      {mixed, 0, "A2*10+SUM($B$1:C2)-$D$4", true},
      {mixed, 8, "A10*10+SUM($B$1:C10)-$D$4", true},
      {mixed, 98, "A100*10+SUM($B$1:C100)-$D$4", true},
      {mixed, 0, "A02*10+SUM($B$1:C2)-$D$4", false},
      {mixed, 0, "A22*10+SUM($B$1:C2)-$D$4", false},
      {mixed, 0, "A2*10+SUM($B$1:C22)-$D$4", false},
      {mixed, 8, "A1*10+SUM($B$1:C10)-$D$4", false},
      {mixed, 8, "A10*10+SUM($B$1:C1)-$D$4", false},
      {mixed, 0, "AA2*10+SUM($B$1:C2)-$D$4", false},
      {mixed, 0, "A2*10+SUM($B$1:CC2)-$D$4", false},
      {mixed, 0, "$A2*10+SUM($B$1:C2)-$D$4", false},
      {mixed, 0, "A$2*10+SUM($B$1:C2)-$D$4", false},
      {mixed, 0, "A2*10+SUM(B$1:C2)-$D$4", false},
      {mixed, 0, "a2*10+SUM($B$1:C2)-$D$4", false},
      {mixed, 0, "A*10+SUM($B$1:C2)-$D$4", false},
      {mixed, 0, "A2*100+SUM($B$1:C2)-$D$4", false},
      {mixed, 0, "A2*10+SUM($B$1:C2)-$D$4+1", false},
      {mixed, 0, "A2*10+SUM($B$1:C2", false},
      {mixed, 0, "A2", false},
      {mixed, 0, "A2*10+SUM($B$1:C2)-$D$44", false},
      {mixed, 0, "A2*10+SUM($B$1:C2)-D$4", false},
      {mixed, 0, "A2*10+SUM($B$1:C2)-$D$5", false},
      {mixed, 0, "A2*10+SUM($B$1:C2)-$DD$4", false},
      {mixed, 0, "A2*10+SUM($B$1:C2)-$D$4:$E$5", false},
      {repeated, 0, "IF(B2>0,B2,-B2)", true},
      {repeated, 8, "IF(B10>0,B10,-B10)", true},
      {repeated, 0, "IF(B2>0,B22,-B2)", false},
      {repeated, 0, "IF(B2>0,B2,-B02)", false},
      {repeated, 0, "IF(B2>0,B2,-$B2)", false},
      {repeated, 0, "IF(B2>0,B2,-C2)", false},
      {repeated, 8, "IF(B10>0,B10,-B1)", false},
      {repeated, 0, "IF(B2>0,B2,-B2:B3)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new cache for each case, so that the learned formula is the only one the text can be
    // matched with.
    FormulaParseCache cache;
    const CellFormula learned = cache.get_or_parse_at(c.filled(c.row), c.row, 1);
    ASSERT_TRUE(learned.tree);
    const CellFormula got = cache.get_or_parse_at(c.text, c.row + 1, 1);
    auto want = parse_formula(c.text);
    // Some texts, such as the one cut off before its closing bracket, are not formulas. The cache
    // must refuse them too and not answer with the learned tree.
    if (!want) {
      EXPECT_FALSE(got.tree);
      continue;
    }
    ASSERT_TRUE(got.tree);
    EXPECT_EQ(*got.tree, *want);
    if (c.shares) {
      EXPECT_EQ(got.group, learned.group);
    }
  }
}

TEST(ParseCache, CopiesOutliveTheCache) {
  Expr copy;
  {
    FormulaParseCache cache;
    auto t = cache.get_or_parse("IF(A1>1,-B2%,C3:D4)");
    ASSERT_TRUE(t);
    // The copy is taken while the cache lives and compared after both the cache and the shared
    // tree are gone, so it must not depend on memory the cache owned.
    copy = *t;
  }
  EXPECT_EQ(copy, *parse_formula("IF(A1>1,-B2%,C3:D4)"));
  EXPECT_EQ(unparse_formula(copy), "IF(A1>1,-B2%,C3:D4)");
}

}  // namespace
}  // namespace vantreo::calc::evaltest
