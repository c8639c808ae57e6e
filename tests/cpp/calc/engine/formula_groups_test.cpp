// Formulas filled down and across share one parse: every cell's tree and
// the rectangles it reads must be those of its own text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "calc/array/registry.hpp"
#include "calc/engine/graph.hpp"
#include "calc/engine/precedents.hpp"
#include "calc/engine/recalc.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/eval/parse_cache.hpp"
#include "calc/syntax/parser.hpp"
#include "engine_fixture.hpp"

namespace vantreo::calc::test {
namespace {

// A formula as it reads in the cell at row, col (both zero-based).
using Pattern = std::function<std::string(std::uint32_t row, std::uint32_t col)>;

std::string at(std::uint32_t row, std::uint32_t col, bool abs_row = false, bool abs_col = false) {
  return model::format_cell_address(model::CellRef{row, col, abs_row, abs_col});
}

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> list = {
      [](auto r, auto c) { return at(r, c) + "*2+1"; },
      [](auto r, auto c) { return "IF(" + at(r, c) + ">1000," + at(r, c) + "-1000," + at(r, c) + "+0.5)"; },
      [](auto r, auto c) { return "VLOOKUP(" + at(r, c) + ",Lookup!$A$1:$B$1000,2,FALSE)"; },
      [](auto r, auto c) { return "SUM($A$1:" + at(r, c) + ")"; },
      // Mixed corners that cross as the row grows: the lexer puts them in order.
      [](auto r, auto) { return "SUM(A$5:A" + std::to_string(r + 1) + ")"; },
      [](auto r, auto) { return "SUM(A" + std::to_string(r + 1) + ":A$5)"; },
      [](auto r, auto c) { return at(r + 3, c + 2) + ":" + at(r, c) + "+1"; },
      [](auto r, auto c) { return "'My!Sheet'!" + at(r, c) + "+Lookup!" + at(r, c, true, false); },
      [](auto r, auto c) { return "a" + std::to_string(r + 1) + "+b" + std::to_string(c + 1); },
      [](auto r, auto c) { return " " + at(r, c + 25) + " + " + at(r + 1, c + 700) + " "; },
      [](auto r, auto c) { return "LOG10(" + at(r, c) + ")+LOG10"; },
      [](auto r, auto c) { return "\"" + at(r, c) + "\"&" + at(r, c); },
      [](auto r, auto c) { return "SUM(A:A,3:3)+" + at(r, c); },
      [](auto r, auto c) { return "ROW()+ROWS(" + at(r, c) + ":B9)+OFFSET(" + at(r, c) + ",1,1)"; },
      [](auto r, auto c) { return at(model::kLastRow - r, model::kLastColumn - c) + "+1"; },
      // Past the last column the same letters and digits make a name.
      [](auto r, auto c) { return at(r, model::kLastColumn - 8 + c) + "+1"; },
      [](auto r, auto c) { return at(model::kLastRow - 8 + r, c) + "+1"; },
      [](auto r, auto c) { return "SUM(" + at(r, c) + ",{1,2;3,4})+INDEX(" + at(r, c) + ":" + at(r + 2, c) + ",1)"; },
      [](auto, auto) { return "$B$2*2"; },
      // One text in every cell, naming one cell without "$".
      [](auto, auto) { return "B1+B1*B1"; },
      // Two written references that name the same cell in the third row.
      [](auto r, auto c) { return at(2, c, true, false) + "+" + at(r, c) + "+SUM(" + at(r, c) + ":" + at(2, c) + ")"; },
      [](auto r, auto c) { return "-" + at(r, c) + "%^2&TRUE&#N/A"; },
  };
  return list;
}

void expect_own_tree(const CellFormula& got, const std::string& text, std::uint32_t row, std::uint32_t col) {
  auto want = parse_formula(text);
  ASSERT_TRUE(want.has_value()) << text;
  ASSERT_TRUE(got.tree) << text;
  EXPECT_EQ(*got.tree, *want) << text << " at " << at(row, col) << ": " << expr_debug(*got.tree);
}

TEST(FormulaGroups, EveryCellGetsTheTreeOfItsOwnText) {
  const std::uint32_t rows = 24;
  // Each pattern down its own column (the cell text foreseen from the
  // column's last group), then all of them interleaved in few columns (the
  // group found by its key).
  FormulaParseCache by_column;
  for (std::uint32_t p = 0; p < patterns().size(); ++p)
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::string text = patterns()[p](r, p);
      expect_own_tree(by_column.get_or_parse_at(text, r, p), text, r, p);
    }
  FormulaParseCache mixed;
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < 3; ++c)
      for (const Pattern& pattern : patterns()) {
        const std::string text = pattern(r, c);
        expect_own_tree(mixed.get_or_parse_at(text, r, c), text, r, c);
      }
  // Each pattern over a block, row by row: later rows are foreseen from the
  // group made in the first column.
  for (const Pattern& pattern : patterns()) {
    FormulaParseCache block;
    for (std::uint32_t r = 0; r < 4; ++r)
      for (std::uint32_t c = 0; c < 40; ++c) {
        const std::string text = pattern(r, c);
        expect_own_tree(block.get_or_parse_at(text, r, c), text, r, c);
      }
  }
}

TEST(FormulaGroups, FilledFormulasShareOneParse) {
  FormulaParseCache cache;
  std::vector<std::uint32_t> groups;
  for (std::uint32_t r = 0; r < 100; ++r) {
    const std::string n = std::to_string(r + 1);
    groups.push_back(cache.get_or_parse_at("A" + n + "*2+B" + n, r, 2).group);
    groups.push_back(cache.get_or_parse_at("SUM($A$1:$A$9)", r, 3).group);
  }
  EXPECT_EQ(cache.group_count(), 2u);
  EXPECT_NE(groups[0], groups[1]);
  // Without relative references every cell holds the very same tree.
  EXPECT_EQ(cache.get_or_parse_at("SUM($A$1:$A$9)", 500, 9).tree, cache.get_or_parse_at("SUM($A$1:$A$9)", 0, 3).tree);
  // Texts that do not parse make no group and no tree.
  EXPECT_FALSE(cache.get_or_parse_at("A1+", 0, 0).tree);
  EXPECT_FALSE(cache.get_or_parse_at("A2+", 1, 0).tree);
  EXPECT_EQ(cache.group_count(), 2u);
  // The same text in every cell shares one tree, at no offset, though its
  // reference has no "$".
  for (std::uint32_t r = 0; r < 100; ++r) {
    const SharedFormula f = cache.get_or_share_at("B1+B1*B1", r, 4);
    EXPECT_EQ(f.tree, cache.get_or_share_at("B1+B1*B1", 0, 4).tree);
    EXPECT_EQ(f.dr, 0u);
  }
  EXPECT_EQ(cache.group_count(), 3u);
}

// The rectangles a filled formula reads are those its own tree names.
TEST(FormulaGroups, PrecedentsAndVolatilityMatchEachCellsOwnText) {
  model::WorkbookModel m = workbook({"Sheet1", "Lookup", "My!Sheet"});
  const std::uint32_t rows = 12;
  for (std::uint32_t p = 0; p < patterns().size(); ++p)
    for (std::uint32_t r = 0; r < rows; ++r)
      m.sheets[0].cells.insert_or_assign(r, p, model::Cell::with_formula(patterns()[p](r, p)));
  m.sheets[0].cells.insert_or_assign(rows, 0, model::Cell::with_formula("SUM(Missing!A1:A3)+A1"));
  m.sheets[0].cells.insert_or_assign(rows + 1, 0, model::Cell::with_formula("SUM(Missing!A2:A4)+A2"));
  EngineState st = EngineState::build(m);
  auto sheet_of = [](const std::optional<std::string>& name) -> std::optional<std::uint32_t> {
    if (!name) return 0u;
    if (*name == "Lookup") return 1u;
    if (*name == "My!Sheet") return 2u;
    return std::nullopt;
  };
  for (const auto& e : m.sheets[0].cells) {
    const std::string text(e.cell.formula_text());
    auto tree = parse_formula(text);
    ASSERT_TRUE(tree) << text;
    std::vector<StaticRef> refs;
    StaticRefSet seen;
    collect_static_refs(*tree, refs, seen);
    std::vector<PrecedentRange> want;
    for (const StaticRef& r : refs)
      if (auto s = sheet_of(r.sheet)) want.push_back(PrecedentRange{*s, r.range});
    std::vector<NameRef> names;
    const bool vol = run_time_facts(0, *tree, names).is_volatile;
    const FormulaNode* node = st.node(CellKey{0, e.row(), e.col()});
    ASSERT_NE(node, nullptr) << text;
    EXPECT_EQ(node->precedents(), want) << text;
    EXPECT_EQ(node->is_volatile, vol) << text;
  }
}

// Cells of a group share one tree read at their offset: every value must
// be the one the cell's own text computes, whatever reads the references.
TEST(FormulaGroups, SharedTreesComputeWhatEachCellsOwnTextComputes) {
  const std::vector<Pattern> reading = {
      [](auto r, auto c) { return at(r, c - 3) + "*2+" + at(r + 1, c - 2); },
      [](auto r, auto c) { return "IF(" + at(r, c - 3) + ">5," + at(r, c - 2) + ",Data!" + at(r + 2, c - 3) + ")"; },
      [](auto r, auto) { return "VLOOKUP(A" + std::to_string(r + 1) + ",Data!$A$1:$C$40,3,FALSE)"; },
      [](auto r, auto) { return "SUM(Data!A$1:B" + std::to_string(r + 1) + ")+COUNTIF(A$1:A" + std::to_string(r + 1) + ",\">4\")"; },
      [](auto r, auto c) { return "ROW(" + at(r + 4, c) + ")*100+COLUMN(Data!" + at(r, c + 1) + ")+ROWS(" + at(r, 0) + ":$B$30)"; },
      [](auto r, auto) { return "INDEX(Data!$A$1:$C$40," + std::to_string(r + 2) + ",2)+SUM(INDEX(A1:B30,0,1))"; },
      [](auto r, auto c) { return "_xlfn.ANCHORARRAY(" + at(r, c - 2) + ")&\"|\"&_xlfn.ANCHORARRAY(Data!" + at(r, 1) + ")"; },
      [](auto r, auto c) { return "SUMPRODUCT(" + at(r, 0) + ":" + at(r + 3, 1) + ",Data!A1:B4)-" + at(r + 1, 2, false, true); },
      [](auto r, auto c) { return "ISREF(" + at(r, c - 3) + ")&CELL(\"address\"," + at(r + 1, c - 1) + ")"; },
  };
  model::WorkbookModel m = workbook({"Sheet1", "Data"});
  const std::uint32_t rows = 30;
  for (std::uint32_t r = 0; r < rows + 10; ++r) {
    put_value(m, 0, at(r, 0), num((r * 7) % 11));
    put_value(m, 0, at(r, 1), r % 5 == 0 ? model::CellValue::text("t" + std::to_string(r)) : num(r / 2.0));
    put_value(m, 0, at(r, 2), num(1000 + r));
    for (std::uint32_t c = 0; c < 3; ++c) put_value(m, 1, at(r, c), num(r * 3 + c));
  }
  // Each pattern fills a column from row 2 down, so every cell but the first
  // reads the tree parsed for the first.
  for (std::uint32_t p = 0; p < reading.size(); ++p)
    for (std::uint32_t r = 1; r < rows; ++r)
      m.sheets[0].cells.insert_or_assign(r, p + 3, model::Cell::with_formula(reading[p](r, p + 3)));
  auto [state, report] = recalculate_all(m, 45000.0);
  EXPECT_TRUE(report.limited.empty());
  for (std::uint32_t p = 0; p < reading.size(); ++p)
    for (std::uint32_t r = 1; r < rows; ++r) {
      const std::string text = reading[p](r, p + 3);
      auto tree = parse_formula(text);
      ASSERT_TRUE(tree) << text;
      EvalContext ctx(model::model_access(m), 0, model::cell_ref(r, p + 3), function_entries());
      ctx.now_serial = 45000.0;
      model::CellValue want = eval_expr(*tree, ctx);
      if (want.is_empty()) want = num(0);
      EXPECT_EQ(m.sheets[0].cells.find(r, p + 3)->value, want) << text << " at " << at(r, p + 3);
    }
}

// A tree read at an offset moves only its own references: a text turned
// into a reference and a defined name's formula name their cells themselves.
TEST(FormulaGroups, TheOffsetMovesOnlyTheTreesOwnReferences) {
  model::WorkbookModel m = workbook({"Sheet1"});
  for (std::uint32_t r = 0; r < 6; ++r) put_value(m, 0, at(r, 0), num(std::pow(10.0, r)));
  m.defined_names.push_back(model::DefinedName{.name = "First", .formula = "Sheet1!$A$2"});
  auto tree = parse_formula("A1+INDIRECT(\"A1\")+First");
  ASSERT_TRUE(tree);
  EvalContext ctx(model::model_access(m), 0, model::cell_ref(2, 1), function_entries());
  ctx.ref_dr = 2;  // the tree was written for B1 and is read in B3
  // A3 (100) moved, A1 (1) through INDIRECT and A2 (10) through the name.
  EXPECT_EQ(eval_expr(*tree, ctx), num(100 + 1 + 10));
}

// What a cell alone holds goes when the cell is rewritten: a typed tree and
// a group member's own moved copy are not kept by the cache.
TEST(FormulaGroups, TreesHeldByOneCellGoWithIt) {
  model::WorkbookModel m = workbook();
  m.defined_names.push_back(model::DefinedName{.name = "Rate", .formula = "Sheet1!$A$1"});
  put_formula(m, 0, "C1", "A1*Rate");
  EngineState st = EngineState::build(m);
  const std::size_t groups = st.parse_cache().group_count();
  std::vector<std::weak_ptr<const Expr>> held;
  for (int i = 0; i < 20; ++i) {
    st.update_formula(key(0, "B1"), std::make_shared<const Expr>(*parse_formula("A1+" + std::to_string(i))));
    held.push_back(st.node(key(0, "B1"))->parsed);
    // A member of C1's group that names a name walks a tree of its own.
    st.update_formula(key(0, "C5"), std::string_view("A5*Rate"));
    held.push_back(st.node(key(0, "C5"))->parsed);
  }
  st.update_formula(key(0, "B1"), std::nullopt);
  st.update_formula(key(0, "C5"), std::nullopt);
  for (const auto& w : held) EXPECT_TRUE(w.expired());
  EXPECT_EQ(st.parse_cache().group_count(), groups);
}

// A formula removed and typed again, as an undo and its redo do over and
// over, takes the id its released group left: the cache holds its groups
// once however often the step goes back and forth.
TEST(FormulaGroups, AFormulaTypedAgainTakesTheGroupItsReleaseFreed) {
  model::WorkbookModel m = workbook();
  put_formula(m, 0, "C1", "A1+B1*2");
  EngineState st = EngineState::build(m);
  std::size_t groups = 0;
  for (int i = 0; i < 50; ++i) {
    st.update_formula(key(0, "C1"), std::nullopt);
    st.update_formula(key(0, "C1"), std::string_view("A1+B1*2"));
    st.update_formula(key(0, "D3"), std::string_view("SUM(A1:A3)+C3"));
    st.update_formula(key(0, "D3"), std::nullopt);
    if (i == 0) groups = st.parse_cache().group_count();
  }
  EXPECT_EQ(st.parse_cache().group_count(), groups);
  ASSERT_NE(st.node(key(0, "C1")), nullptr);
  EXPECT_EQ(*st.node(key(0, "C1"))->parsed, *parse_formula("A1+B1*2"));
}

// A typed tree's rectangles are its own, and a group member's are its
// group's moved to it: both stay right while other cells are retyped, and
// removing a cell takes it out of the dependents of everything it read.
TEST(FormulaGroups, RetypedCellsReadAndReleaseTheirOwnRectangles) {
  model::WorkbookModel m = workbook({"Sheet1", "Sheet2"});
  for (const char* at : {"C1", "C2", "C3"}) {
    const std::string row(at + 1);
    put_formula(m, 0, at, "A" + row + "+Sheet2!B" + row);
  }
  EngineState st = EngineState::build(m);
  auto rects = [&](const char* at) {
    std::vector<std::string> out;
    if (const FormulaNode* n = st.node(key(0, at)))
      for (const PrecedentRange& p : n->precedents())
        out.push_back(std::to_string(p.sheet) + "!" + model::format_range(p.range));
    return out;
  };
  auto readers_of = [&](std::uint32_t sheet, const char* at) {
    std::vector<std::string> out;
    for (const RangeDep& d : st.node_state(key(sheet, at)))
      out.push_back(model::format_cell_address(to_address(d.dependent).cell));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto type = [&](const char* at, const std::string& text) {
    st.update_formula(key(0, at), std::make_shared<const Expr>(*parse_formula(text)));
  };
  type("B1", "A1+C7*2");
  type("C1", "A5+Sheet2!B5");
  st.update_formula(key(0, "C3"), std::string_view("A3+Sheet2!B3"));
  // Churn: trees typed and dropped elsewhere reuse what was freed.
  for (int i = 0; i < 50; ++i) {
    type("H1", "SUM(D" + std::to_string(i + 1) + ":E9)+F" + std::to_string(i + 2));
    st.update_formula(key(0, "H1"), std::nullopt);
  }
  const struct {
    const char* at;
    std::vector<std::string> want;
  } cases[] = {
      {"B1", {"0!A1", "0!C7"}},
      {"C1", {"0!A5", "1!B5"}},
      {"C2", {"0!A2", "1!B2"}},
      {"C3", {"0!A3", "1!B3"}},
      {"H1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(rects(c.at), c.want) << c.at;
  EXPECT_EQ(readers_of(0, "A1"), std::vector<std::string>{"B1"});
  EXPECT_EQ(readers_of(0, "A5"), std::vector<std::string>{"C1"});
  EXPECT_EQ(readers_of(0, "D9"), std::vector<std::string>{});
  for (const char* at : {"B1", "C1", "C2", "C3"}) st.update_formula(key(0, at), std::nullopt);
  for (const auto& [sheet, at] : {std::pair{0u, "A1"}, {0u, "C7"}, {0u, "A5"}, {1u, "B5"}, {0u, "A2"}, {1u, "B2"},
                                  {0u, "A3"}, {1u, "B3"}})
    EXPECT_EQ(readers_of(sheet, at), std::vector<std::string>{}) << sheet << "!" << at;
}

}  // namespace
}  // namespace vantreo::calc::test
