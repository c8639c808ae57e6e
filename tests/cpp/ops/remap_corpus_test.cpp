// The formula remap over a large random corpus: every rewritten text must be
// what parsing, remapping and printing that one formula alone gives, however
// the parse cache is filled, hit and evicted.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "calc/syntax/parser.hpp"
#include "calc/syntax/writer.hpp"
#include "ops/remap.hpp"
#include "support.hpp"

namespace vantreo::ops {
namespace {

using namespace test;

// Builds one reference, then wraps or extends it up to three times. Each step keeps the text
// parseable, so a later refusal comes from the remap and not from broken syntax.
std::string random_formula(std::mt19937& rng) {
  // Three of the eight prefixes are empty, so many references are unqualified. "data!" differs
  // from the sheet's name only in case.
  static const char* const kSheets[] = {"", "", "", "Data!", "Other!", "'My Sheet'!", "data!", "Nope!"};
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  auto cell = [&] {
    std::string s;
    if (pick(3) == 0) s += '$';
    // One column in four is among the last three of the grid and one row in five among the last
    // three rows, so inserts push some references off the edge. The rest stay in columns A to L
    // and rows 1 to 40, close to the edits.
    model::append_column_letters(s, pick(4) == 0 ? model::kLastColumn - pick(3) : pick(12));
    if (pick(3) == 0) s += '$';
    s += std::to_string(pick(5) == 0 ? model::kMaxRows - pick(3) : 1 + pick(40));
    return s;
  };
  auto ref = [&]() -> std::string {
    std::string q = kSheets[pick(8)];
    switch (pick(6)) {
      case 0: return q + cell() + ":" + cell();
      case 1: return q + "C:" + (pick(2) ? "$F" : "XFD");
      case 2: return q + std::to_string(1 + pick(20)) + ":" + std::to_string(21 + pick(20));
      // A range with spaces round the colon, which the unchanged text must keep.
      case 3: return cell() + " : " + cell();
      default: return q + cell();
    }
  };
  std::string f = ref();
  const std::uint32_t terms = pick(4);
  for (std::uint32_t i = 0; i < terms; ++i) {
    switch (pick(5)) {
      case 0: f = "SUM(" + f + "," + ref() + ")"; break;
      case 1: f = "(" + f + ")*" + std::to_string(pick(9)); break;
      case 2: f = "-" + f + "%"; break;
      // Puts a reference inside a string literal, where it is plain text and must not shift.
      case 3: f += "&\"" + ref() + "\""; break;
      default: f = "IF(" + ref() + ">1," + f + ",A1:INDEX(B:B,3))"; break;
    }
  }
  return f;
}

TEST(RemapCorpus, MatchesRemappingEachFormulaAlone) {
  const StructuralEdit::Kind kinds[] = {StructuralEdit::Kind::InsertRows, StructuralEdit::Kind::DeleteRows,
                                        StructuralEdit::Kind::InsertColumns, StructuralEdit::Kind::DeleteColumns};
  // The fixed seed lets a failing run be repeated.
  std::mt19937 rng(20240611);
  // 3,000 texts, a third of them repeats of recent ones, so that the cache
  // both hits and evicts.
  std::vector<std::string> corpus;
  for (int i = 0; i < 3000; ++i) {
    // Copies an entry at most 1,500 places back. The min keeps the index from going below zero
    // while the corpus is still short.
    if (i > 10 && rng() % 3 == 0) corpus.push_back(corpus[corpus.size() - 1 - rng() % std::min<std::size_t>(corpus.size(), 1500)]);
    else corpus.push_back(random_formula(rng));
  }
  for (auto kind : kinds) {
    for (std::uint32_t sheet : {0u, 1u}) {
      const StructuralEdit edit{kind, sheet, 1 + static_cast<std::uint32_t>(rng() % 8), 1 + static_cast<std::uint32_t>(rng() % 3)};
      // `op` and `edit` must describe the same change: remap_formulas is given the first, and the
      // one-by-one check below uses the second.
      EditOp op = EditOp::InsertRows{edit.sheet, edit.at, edit.count};
      if (kind == StructuralEdit::Kind::DeleteRows) op = EditOp::DeleteRows{edit.sheet, edit.at, edit.count};
      if (kind == StructuralEdit::Kind::InsertColumns) op = EditOp::InsertColumns{edit.sheet, edit.at, edit.count};
      if (kind == StructuralEdit::Kind::DeleteColumns) op = EditOp::DeleteColumns{edit.sheet, edit.at, edit.count};

      // Formulas refused on their own (a reference pushed off the grid next
      // to an operator that cannot take "#REF!") would refuse the whole edit.
      auto m = book({"Data", "Other", "My Sheet"});
      for (std::size_t i = 0; i < corpus.size(); ++i) {
        // Tries each formula in a workbook of its own and drops those that are refused, keeping
        // row and sheet the same as in the shared workbook.
        auto one = book({"Data", "Other", "My Sheet"});
        const auto row = static_cast<std::uint32_t>(i);
        one.sheets[i % 3].set_cell(row, 0, model::Cell::with_formula(corpus[i]));
        if (!remap_formulas(one.sheets, op)) continue;
        m.sheets[i % 3].set_cell(row, 0, model::Cell::with_formula(corpus[i], model::CellValue::number(double(i))));
      }
      // More than 2,700 of the 3,000 formulas must survive the filter, or the comparison would
      // cover too little.
      ASSERT_GT(m.sheets[0].cells.size() + m.sheets[1].cells.size() + m.sheets[2].cells.size(), corpus.size() * 9 / 10);
      // The remap changes m.sheets in place, so the original texts have to be read from this copy.
      const model::WorkbookModel before = m;
      auto r = remap_formulas(m.sheets, op);
      // "Nope" names no sheet: the reference stays as written.
      const SheetLookup lookup = make_sheet_lookup(before.sheets, edit.sheet);
      ASSERT_TRUE(r) << r.error().display();
      std::size_t rewritten = 0;
      for (std::uint32_t si = 0; si < 3; ++si) {
        // The holding sheet's index is passed along because an unqualified reference means the
        // sheet that its formula is on.
        const SheetPredicate pred = [&](std::optional<std::string_view> q) { return ref_targets_sheet(q, si, lookup); };
        for (const auto& e : before.sheets[si].cells) {
          const std::string_view text = e.cell.formula_text();
          auto tree = calc::parse_formula(text);
          ASSERT_TRUE(tree) << text;
          bool changed = false;
          const calc::Expr n = remap_expr(*tree, edit, pred, changed);
          // An unaffected formula keeps its exact text; printing its tree could alter the spacing.
          const std::string want = changed ? calc::unparse_formula(n) : std::string(text);
          EXPECT_EQ(m.sheets[si].cell(e.row(), e.col())->formula_text(), want) << text;
          rewritten += changed;
        }
      }
      // One result entry per rewritten formula, so untouched formulas must not appear among them.
      ASSERT_EQ(r->size(), rewritten);
      EXPECT_GT(rewritten, 0u);
    }
  }
}

}  // namespace
}  // namespace vantreo::ops
