/*
 * Checks the dependency graph in both directions: which rectangles a formula reads, and which
 * formulas are found from a given cell. The graph tests fill a workbook, build an EngineState from
 * it and query its nodes; several then call update_formula, which is handed only a key and a
 * formula, so the workbook keeps its old text. The function catalogue's flags are tested here too,
 * because they decide which arguments count as read and which calls are volatile, and so are the
 * reusable node marks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "calc/array/registry.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/engine/graph.hpp"
#include "engine_fixture.hpp"

namespace vantreo::calc::test {
namespace {

// The prefix is the zero-based sheet index, not the name, so A1 on the second sheet prints as
// 1!A1.
std::string text_of(const PrecedentRange& p) {
  return std::to_string(p.sheet) + "!" + model::format_range(p.range);
}

// Keeps the node's own order. A key without a node gives the same empty list as a node that reads
// nothing, so tests that expect an empty list check has_node as well.
std::vector<std::string> precedents_of(const EngineState& st, CellKey k) {
  std::vector<std::string> out;
  if (const FormulaNode* n = st.node(k))
    for (const auto& p : n->precedents()) out.push_back(text_of(p));
  return out;
}

// One formula may be yielded more than once for a cell, so the keys are made unique; sorting comes
// first because std::unique drops only neighbouring repeats.
std::vector<CellKey> dependents(const EngineState& st, CellKey k) {
  std::vector<CellKey> out;
  for (const auto& e : st.node_state(k)) out.push_back(e.dependent);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The expected rectangles are compared in order, with each repeated rectangle listed once.
struct PrecedentCase {
  const char* formula;
  std::vector<std::string> precedents;
  bool is_volatile;
};

// Covers what can be told from the text alone. Sheet names match in any case, yet two ends of a
// range join into one rectangle only when both name the sheet alike: Sheet2!A1:sheet2!B2 records
// just its corners and turns volatile. A missing sheet adds no rectangle but leaves the rest of
// the formula's reads in place.
TEST(StaticPrecedents, RectanglesAndVolatilityFromText) {
  // OFFSET with constant arguments is worked out in advance: from A1:A3, one row down starts at
  // A2, and a height of -2 counts upwards to give A1:A2, while 2.9 is cut to 2. A target off the
  // sheet or of zero height reads nothing. An offset taken from a cell, or an argument left empty,
  // leaves the target unknown, so the formula is volatile instead.
  const std::vector<PrecedentCase> cases = {
      {"SUM(A1, A1, A1:A1)", {"0!A1"}, false},
      {"SUM(A1:B2, B2:A1)", {"0!A1:B2"}, false},
      {"SUM(B:B)", {"0!B1:B1048576"}, false},
      {"SUM(3:3)", {"0!A3:XFD3"}, false},
      {"ROWS(A1:A100)", {}, false},
      {"ROWS(A1:A100)+B1", {"0!B1"}, false},
      {"ROWS(A1:A5+0)", {"0!A1:A5"}, false},
      {"OFFSET(A1, 2, 3)", {"0!D3"}, false},
      {"OFFSET(A1, B1, 0)", {"0!B1"}, true},
      {"OFFSET(A1, -1, 0)", {}, false},
      {"OFFSET(A1:A3, 1, 0, -2)", {"0!A1:A2"}, false},
      {"OFFSET(A1, 0, 0, 0)", {}, false},
      {"OFFSET(A1, --2, +1)", {"0!B3"}, false},
      {"OFFSET(A1, 2.9, 0)", {"0!A3"}, false},
      {"OFFSET(A1, 1, 1, )", {}, true},
      {"A1:INDEX(C1:C10, 3)", {"0!A1", "0!C1:C10", "0!A1:C10"}, false},
      {"A1:CHOOSE(1, B1, C1)", {"0!A1", "0!B1", "0!C1"}, true},
      {"Sheet2!A1:A2", {"1!A1:A2"}, false},
      {"Sheet2!A1:Sheet2!B2", {"1!A1", "1!B2", "1!A1:B2"}, false},
      {"Sheet2!A1:B2+0", {"1!A1:B2"}, false},
      {"Sheet2!A1:sheet2!B2", {"1!A1", "1!B2"}, true},
      {"A1:Sheet2!B2", {"0!A1", "1!B2"}, true},
      {"SUM(Sheet2!A1, sheet2!A1)", {"1!A1"}, false},
      {"'my sheet'!C4", {"2!C4"}, false},
      {"Missing!A1+B1", {"0!B1"}, false},
      {"INDIRECT(C1)", {"0!C1"}, true},
      {"RAND()", {}, true},
      {"_xlfn.RAND()", {}, false},
      {"NoSuchTable[Col]+A1", {"0!A1"}, false},
      // A range of sheets reads the rectangle on each; it is never evaluated.
      {"SUM(Sheet1:Sheet2!A1, B1)", {"0!A1", "1!A1", "0!B1"}, false},
      {"SUM('Sheet2:My Sheet'!B2:C3)+NOW()", {"1!B2:C3", "2!B2:C3"}, false},
      {"SUM(Sheet1:Missing!A1)", {}, false},
  };
  for (const auto& c : cases) {
    auto m = workbook({"Sheet1", "Sheet2", "My Sheet"});
    // Z100 lies outside every rectangle in the table, whole column B and whole row 3 included, so
    // no case reads its own cell.
    put_formula(m, 0, "Z100", c.formula);
    EngineState st = EngineState::build(m);
    // Asserted first, because a missing node would pass the cases that expect no precedents.
    ASSERT_TRUE(st.has_node(key(0, "Z100"))) << c.formula;
    EXPECT_EQ(precedents_of(st, key(0, "Z100")), c.precedents) << c.formula;
    EXPECT_EQ(st.is_volatile(key(0, "Z100")), c.is_volatile) << c.formula;
  }
}

TEST(Catalogue, KnownFlags) {
  const std::pair<FunctionId, std::uint8_t> known[] = {
      {FunctionId::Now, kVolatile},
      {FunctionId::Today, kVolatile},
      {FunctionId::Randbetween, kVolatile},
      {FunctionId::Indirect, kVolatile | kComputedRefs | kReturnsReference},
      {FunctionId::Offset, kComputedRefs | kReferenceArgs | kReturnsReference},
      {FunctionId::Index, kReturnsReference},
      {FunctionId::Choose, kReturnsReference},
      {FunctionId::Rows, kReferenceArgs},
      {FunctionId::Column, kReferenceArgs},
      {FunctionId::Sum, 0},
      {FunctionId::Sequence, 0},
  };
  // The whole flag byte is compared, so a row that gains a flag fails as surely as one that loses
  // it.
  for (const auto& [id, flags] : known) EXPECT_EQ(function_info(id).flags, flags) << function_info(id).name;
}

// Every row's flags reach the engine: a call of each function with a range
// first and non-constant references after it.
TEST(Catalogue, EngineFollowsEveryRowsFlags) {
  auto m = workbook();
  std::vector<std::pair<std::uint8_t, CellKey>> calls;
  for (std::size_t i = 0; i < kCatalogSize; ++i) {
    const auto id = static_cast<std::uint8_t>(i);
    const FunctionInfo& f = function_info(id);
    // A function is marked as returning a reference exactly when its entry has a reference
    // evaluator; the two tables must agree row by row.
    EXPECT_EQ((f.flags & kReturnsReference) != 0, function_entry(id).reference != nullptr) << f.name;
    std::string text = std::string(f.name) + "(";
    // At least one argument where the function takes any, so the range is passed even when every
    // argument is optional; a function that takes none is called with empty brackets.
    const std::size_t n = std::min<std::size_t>(std::max<std::uint32_t>(f.min_args, 1), f.max_args);
    // With three arguments this writes B2:C3,A1,A1. The later ones are cells rather than
    // constants, so a computed target cannot be worked out in advance.
    for (std::size_t a = 0; a < n; ++a) text += a == 0 ? "B2:C3" : ",A1";
    // One row per function in column F, from F11 down, clear of B2:C3 and A1 so that no call reads
    // another.
    const CellKey at{0, static_cast<std::uint32_t>(10 + i), 5};
    put_formula(m, 0, model::format_cell_address(model::cell_ref(at.row, at.col)), text + ")");
    calls.emplace_back(id, at);
  }
  EngineState st = EngineState::build(m);
  for (const auto& [id, at] : calls) {
    const FunctionInfo& f = function_info(id);
    ASSERT_TRUE(st.has_node(at)) << f.name;
    // Volatile by itself, or through a target only its arguments' values tell.
    EXPECT_EQ(st.is_volatile(at), (f.flags & (kVolatile | kComputedRefs)) != 0) << f.name;
    // Without arguments there is no first range to look for.
    if (f.max_args == 0) continue;
    const auto prec = precedents_of(st, at);
    const bool reads_first = std::find(prec.begin(), prec.end(), "0!B2:C3") != prec.end();
    // A function that takes references uses where the range lies, not what its cells hold, so the
    // range must not show up as a precedent.
    EXPECT_EQ(reads_first, (f.flags & kReferenceArgs) == 0) << f.name;
  }
}

TEST(DependencyGraph, NamesResolveAcrossSheetsAndLoopsEnd) {
  auto m = workbook({"Sheet1", "Sheet2"});
  m.defined_names.push_back({"Rate", "Sheet2!$B$1", std::nullopt, false});
  // Alpha and Beta name each other. Following Alpha from A2 collects C1 and D1 and must stop on
  // meeting Alpha again.
  m.defined_names.push_back({"Alpha", "Beta + C1", std::nullopt, false});
  m.defined_names.push_back({"Beta", "Alpha + D1", std::nullopt, false});
  m.defined_names.push_back({"Clock", "NOW()", std::nullopt, false});
  // A sheet-scoped name shadows the workbook one on its own sheet.
  m.defined_names.push_back({"rate", "$E$5", 1u, false});
  put_formula(m, 0, "A1", "Rate*2");
  put_formula(m, 0, "A2", "Alpha");
  put_formula(m, 0, "A3", "Clock+1");
  // ROWS does not read its argument's cells, yet the volatility of the name's formula must still
  // reach the caller.
  put_formula(m, 0, "A4", "ROWS(Clock)");
  put_formula(m, 1, "A1", "RATE");
  // Qualified with a sheet, the name is looked up in that sheet's scope first, so this reads
  // Sheet2!E5 although the formula sits on Sheet1.
  put_formula(m, 0, "A5", "Sheet2!Rate");
  EngineState st = EngineState::build(m);

  EXPECT_EQ(precedents_of(st, key(0, "A1")), std::vector<std::string>{"1!B1"});
  // A1 is the only reader, since both other uses of the name resolve to the scoped one.
  EXPECT_EQ(dependents(st, key(1, "B1")), std::vector<CellKey>{key(0, "A1")});
  auto alpha = precedents_of(st, key(0, "A2"));
  std::sort(alpha.begin(), alpha.end());
  EXPECT_EQ(alpha, (std::vector<std::string>{"0!C1", "0!D1"}));
  EXPECT_TRUE(st.is_volatile(key(0, "A3")));
  EXPECT_TRUE(st.is_volatile(key(0, "A4")));
  EXPECT_FALSE(st.is_volatile(key(0, "A1")));
  EXPECT_EQ(precedents_of(st, key(1, "A1")), std::vector<std::string>{"1!E5"});
  EXPECT_EQ(precedents_of(st, key(0, "A5")), std::vector<std::string>{"1!E5"});
}

TEST(DependencyGraph, TablesResolveToTheirRows) {
  auto m = workbook({"Sheet1", "Data"});
  model::Table t;
  t.name = "Sales";
  t.columns = {"Region", "Amount"};
  // With one header and one totals row, the data rows are 3 to 9, and Amount is the second column,
  // so Sales[Amount] is C3:C9; #All takes the full B2:C10.
  t.range = range("B2:C10");
  t.sheet = 1;
  t.header_row_count = 1;
  t.totals_row_count = 1;
  m.tables.push_back(t);
  put_formula(m, 0, "A1", "SUM(sales[Amount])");
  put_formula(m, 0, "A2", "SUM(Sales[#All])");
  put_formula(m, 0, "A3", "SUM(Sales[Missing])+1");
  EngineState st = EngineState::build(m);
  EXPECT_EQ(precedents_of(st, key(0, "A1")), std::vector<std::string>{"1!C3:C9"});
  EXPECT_EQ(precedents_of(st, key(0, "A2")), std::vector<std::string>{"1!B2:C10"});
  // An unknown column gives no rectangle, but the formula keeps its node.
  EXPECT_TRUE(precedents_of(st, key(0, "A3")).empty());
  EXPECT_TRUE(st.has_node(key(0, "A3")));
}

TEST(DependencyGraph, UpdateFormulaReplacesOnlyTheCellsOwnEntries) {
  auto m = workbook();
  put_formula(m, 0, "A1", "B1+1");
  put_formula(m, 0, "A2", "A1*2");
  put_formula(m, 0, "A3", "SUM(B:B)");
  EngineState st = EngineState::build(m);
  // B7 is reached only through the whole column B, while B1 is also read by A1 directly.
  EXPECT_EQ(dependents(st, key(0, "B7")), std::vector<CellKey>{key(0, "A3")});
  EXPECT_EQ(dependents(st, key(0, "B1")), (std::vector<CellKey>{key(0, "A1"), key(0, "A3")}));

  st.update_formula(key(0, "A1"), std::nullopt);
  EXPECT_FALSE(st.has_node(key(0, "A1")));
  EXPECT_EQ(dependents(st, key(0, "B1")), std::vector<CellKey>{key(0, "A3")});
  // What A2 filed against A1 stays: it reads the cell, whatever it holds.
  EXPECT_EQ(dependents(st, key(0, "A1")), std::vector<CellKey>{key(0, "A2")});

  // Text that does not parse keeps a node of its own, with no precedents.
  st.update_formula(key(0, "A1"), std::string_view("1+"));
  EXPECT_TRUE(st.has_node(key(0, "A1")));
  EXPECT_EQ(dependents(st, key(0, "B1")), std::vector<CellKey>{key(0, "A3")});
  st.update_formula(key(0, "A1"), std::string_view("C1+NOW()"));
  EXPECT_TRUE(st.has_node(key(0, "A1")));
  EXPECT_TRUE(st.is_volatile(key(0, "A1")));
  EXPECT_EQ(dependents(st, key(0, "C1")), std::vector<CellKey>{key(0, "A1")});
  st.update_formula(key(0, "A1"), std::nullopt);
  // Removing the formula must also take its key out of the volatile set, not just drop the node.
  EXPECT_TRUE(st.volatile_nodes().empty());
}

// Formulas past the tree budget are refused; removing formulas gives their
// share back at once, and their trees with it.
TEST(DependencyGraph, RemovedFormulasGiveTheirTreeBudgetBack) {
  auto m = workbook();
  EngineState st = EngineState::build(m);
  const std::string filler(30000, 'x');
  // The long text makes each formula costly enough to use up the budget within the loop, and the
  // row number at the end makes every formula different, so none can reuse an earlier tree.
  auto text = [&](std::uint32_t r) { return "LEN(\"" + filler + "\")+" + std::to_string(r); };
  std::uint32_t rows = 0;
  for (; rows < 1000; ++rows) {
    st.update_formula(CellKey{0, rows, 0}, std::string_view(text(rows)));
    if (st.node(CellKey{0, rows, 0})->refused()) break;
  }
  // If nothing was refused, rows reaches 1000 and the test fails here instead of passing without
  // having met the limit.
  ASSERT_LT(rows, 1000u);
  // Shows the tree is in the cache now, so that its absence after the removals means something.
  ASSERT_TRUE(st.parse_cache().find(text(0)));
  // Runs up to and including rows, because the refused formula has a node as well.
  for (std::uint32_t r = 0; r <= rows; ++r) st.update_formula(CellKey{0, r, 0}, std::nullopt);
  EXPECT_FALSE(st.parse_cache().find(text(0)));
  st.update_formula(key(0, "B1"), std::string_view("1+1"));
  EXPECT_FALSE(st.node(key(0, "B1"))->refused());
  // The same text again is parsed anew and shared as before, in another
  // column too.
  st.update_formula(key(0, "C1"), std::string_view(text(0)));
  st.update_formula(key(0, "E7"), std::string_view(text(0)));
  ASSERT_TRUE(st.has_node(key(0, "C1")) && st.has_node(key(0, "E7")));
  EXPECT_FALSE(st.node(key(0, "C1"))->refused());
  // Compares the pointers: both cells must hold the very same tree, not two equal ones.
  EXPECT_EQ(st.node(key(0, "C1"))->parsed, st.node(key(0, "E7"))->parsed);
}

TEST(DependencyGraph, ArrayAreaReachesReadersOfItsCells) {
  auto m = workbook();
  put_formula(m, 0, "A1", "E1:G3");
  // The area is keyed by its anchor's zero-based position. D1 reads only B2, but B2 is filled by
  // the array in A1, so D1 has to be found as a dependent of A1.
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 0}, range("A1:C3"));
  put_formula(m, 0, "D1", "B2+1");
  put_formula(m, 0, "D2", "SUM(A1:C3)");
  put_formula(m, 0, "H1", "1");  // a single-cell area is not recorded
  m.sheets[0].array_formulas.insert_or_assign(model::CellPos{0, 7}, range("H1"));
  EngineState st = EngineState::build(m);
  EXPECT_EQ(st.array_areas().size(), 1u);
  // The anchor's own formula is not yielded by the area rule.
  EXPECT_EQ(dependents(st, key(0, "A1")), (std::vector<CellKey>{key(0, "D1"), key(0, "D2")}));
  // A formula typed over the anchor ends its array area in the graph, and with the last area gone
  // the sheet's lookup gives null rather than an empty list.
  st.update_formula(key(0, "A1"), std::string_view("1"));
  EXPECT_TRUE(st.array_areas().empty());
  EXPECT_EQ(st.array_areas_on(0), nullptr);
  // The workbook still records the area, so resetting from it brings the area back.
  st.reset_caches(m);
  EXPECT_EQ(st.array_areas().size(), 1u);
}

// A constant makes no node, and asking for the readers of a cell nobody reads gives an empty
// result.
TEST(DependencyGraph, EmptyWorkbookHasNoNodes) {
  auto m = workbook();
  put_number(m, 0, "A1", 1);
  EngineState st = EngineState::build(m);
  EXPECT_EQ(st.node_count(), 0u);
  EXPECT_TRUE(st.node_state(key(0, "A1")).empty());
}

// Tall rectangles are filed once with every formula that reads them;
// removing formulas (the first, the last, every one) keeps the others found.
TEST(DependencyGraph, SharedTallRectanglesFollowTheirReaders) {
  auto m = workbook();
  // Six different formulas over one identical rectangle, so they share its entry without being the
  // same formula.
  for (int r = 1; r <= 6; ++r) put_formula(m, 0, "C" + std::to_string(r), "SUM($A$1:$A$1000)+" + std::to_string(r));
  // Overlaps the shared rectangle: row 700 lies in both, row 10 only in the first and row 1500
  // only in this one. D2 covers the same rows in column B, to show that columns are kept apart.
  put_formula(m, 0, "D1", "SUM(A500:A2000)");
  put_formula(m, 0, "D2", "SUM(B1:B1000)");
  EngineState st = EngineState::build(m);
  auto readers = [](std::initializer_list<const char*> cells) {
    std::vector<CellKey> out;
    for (const char* c : cells) out.push_back(key(0, c));
    // Sorted as dependents() sorts, so the cells may be listed in any order.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(dependents(st, key(0, "A700")), readers({"C1", "C2", "C3", "C4", "C5", "C6", "D1"}));
  EXPECT_EQ(dependents(st, key(0, "A1500")), readers({"D1"}));
  st.update_formula(key(0, "C1"), std::nullopt);
  st.update_formula(key(0, "C6"), std::nullopt);
  EXPECT_EQ(dependents(st, key(0, "A700")), readers({"C2", "C3", "C4", "C5", "D1"}));
  // The first rectangle goes once its last reader does; the others stay.
  for (const char* c : {"C2", "C3", "C4", "C5"}) st.update_formula(key(0, c), std::nullopt);
  EXPECT_EQ(dependents(st, key(0, "A700")), readers({"D1"}));
  EXPECT_EQ(dependents(st, key(0, "A10")), readers({}));
  EXPECT_EQ(dependents(st, key(0, "B10")), readers({"D2"}));
  // Files the rectangle afresh after its entry was dropped, which must work as it did the first
  // time.
  st.update_formula(key(0, "C9"), std::string_view("SUM($A$1:$A$1000)"));
  EXPECT_EQ(dependents(st, key(0, "A10")), readers({"C9"}));
  st.update_formula(key(0, "D2"), std::nullopt);
  EXPECT_EQ(dependents(st, key(0, "B10")), readers({}));
  EXPECT_EQ(dependents(st, key(0, "A700")), readers({"C9", "D1"}));
}

// Marks kept between runs: each start clears them without touching the
// array, and a larger capacity keeps the flags working for new ids.
TEST(NodeMarks, EachStartClearsAndSetReportsNewFlags) {
  NodeMarks marks;
  marks.start(4);
  EXPECT_TRUE(marks.set(1));
  EXPECT_FALSE(marks.set(1));
  EXPECT_TRUE(marks.test(1));
  EXPECT_FALSE(marks.test(2));
  marks.start(8);
  // Id 1 was set in the previous round and must read as clear, as must the ids added by the larger
  // capacity.
  for (NodeId id = 0; id < 8; ++id) EXPECT_FALSE(marks.test(id)) << id;
  EXPECT_TRUE(marks.set(7));
  EXPECT_TRUE(marks.set(1));
  // A smaller capacity must still clear the higher ids: 7 was set just above and is tested beyond
  // the new size.
  marks.start(2);
  EXPECT_FALSE(marks.test(7));
  EXPECT_FALSE(marks.test(1));
}

}  // namespace
}  // namespace vantreo::calc::test
