// Replay of steps, and the round trip of every kind through its inverse on
// random edit sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ops/remap.hpp"
#include "support.hpp"

namespace vantreo::ops {
namespace {

using namespace test;

// The first six records succeed and the seventh cannot, since the book then has three sheets and
// none at index 7. Expecting that error shows that the six were applied and so had to be rolled
// back.
TEST(Replay, FailureLeavesTheModelExactlyAsItWas) {
  auto m = book({"A", "B"});
  put(m, 0, "A1", 1);
  m.sheets[0].merges = {rng("C1:D2")};
  const auto before = m;
  StylePatch bold;
  bold.bold = true;
  // Each record sees the model as the ones before it left it: InsertSheet at 0 moves sheet A to
  // index 1, so the InsertRows and RenameSheet that follow edit A, not B.
  const OpList step = {EditOp::SetCell{addr(0, "A1"), model::Cell::constant(model::CellValue::number(2))},
                       EditOp::PatchStyle{0, rng("A1:B3"), bold},
                       EditOp::AddMerge{0, rng("C2:E3")},
                       EditOp::InsertSheet{0, "New"},
                       EditOp::InsertRows{1, 0, 3},
                       EditOp::RenameSheet{1, "Z"},
                       EditOp::SetColumnWidth{7, 0, 1.0}};
  auto r = replay_operations(m, step);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OpError::sheet_not_found(7));
  EXPECT_EQ(m, before);
}

TEST(Replay, InverseStepRunsBackwards) {
  auto m = book({"A"});
  put(m, 0, "A1", 7);
  const auto before = m;
  auto num = [](double v) { return model::Cell::constant(model::CellValue::number(v)); };
  // A1 goes 7, 1, 2. The inverses come back last record first, so inv sets 1 and then 7; in
  // forward order the replay would end on 1.
  auto inv = must(replay_operations(m, {EditOp::SetCell{addr(0, "A1"), num(1)}, EditOp::SetCell{addr(0, "A1"), num(2)}}));
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[0].as<EditOp::SetCell>().cell, num(1));
  EXPECT_EQ(inv[1].as<EditOp::SetCell>().cell, num(7));
  // Replaying an inverse returns its own inverse, which serves as the redo step: here it sets 1
  // and then 2 again.
  auto redo = must(replay_operations(m, inv));
  EXPECT_EQ(m, before);
  must(replay_operations(m, redo));
  EXPECT_EQ(formula(m, 0, "A1"), "");
  EXPECT_EQ(*m.sheets[0].cell(0, 0), num(2));
  EXPECT_TRUE(must(replay_operations(m, {})).empty());

  auto rows = book({"A"});
  auto undo = must(replay_operations(rows, {EditOp::InsertRows{0, 2, 1}}));
  EXPECT_EQ(undo.front(), EditOp(EditOp::DeleteRows{0, 2, 1}));
  auto redo_rows = must(replay_operations(rows, undo));
  // The search accepts InsertRows at any position, so the inverse of a deletion is free to carry
  // other records beside it.
  EXPECT_NE(std::find(redo_rows.begin(), redo_rows.end(), EditOp(EditOp::InsertRows{0, 2, 1})), redo_rows.end());
}

// ---- random round trips ---------------------------------------------------------

class Gen {
 public:
  // The seed fixes the whole run of draws, so it is enough to repeat a failure on the same
  // toolchain. Elsewhere the draws can differ, as the standard leaves the algorithm of
  // uniform_int_distribution open. Adding or removing a draw shifts those that follow.
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  // Uniform over 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest 32-bit value.
  std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }

  std::string cell_name() { return model::column_letters(below(8)) + std::to_string(below(30) + 1); }
  model::CellRange range() {
    const std::uint32_t r = below(25), c = below(6);
    // The end is the start plus 0 to 3 rows and 0 to 2 columns, so corners are never reversed. The
    // furthest cell has row index 27 and column index 7, inside the area cell_name() draws from.
    return model::CellRange{model::cell_ref(r, c), model::cell_ref(r + below(4), c + below(3))};
  }

  model::Cell cell(const std::vector<std::string>& sheets) {
    model::Cell c;
    switch (below(5)) {
      case 0: c.value = model::CellValue::number(below(100)); break;
      case 1: c.value = model::CellValue::text("t" + std::to_string(below(9))); break;
      case 2: c = model::Cell::with_formula(sheets[below(sheets.size())] + "!" + cell_name() + "+1"); break;
      case 3: c = model::Cell::with_formula("SUM(" + cell_name() + ":" + cell_name() + ")"); break;
      default: break;  // empty
    }
    // Drawn apart from the content, so a cell can have a style and no value. Ids 0 to 2 rely on
    // the three formats workbook() interns.
    if (below(4) == 0) c.style = below(3);
    return c;
  }

  model::WorkbookModel workbook() {
    auto m = book({"Alpha", "Beta", "Gamma"});
    model::CellFormat bold, pct;
    bold.font.bold = true;
    pct.number_format = model::NumberFormat::builtin(10);
    model::intern_cell_format(m.styles, model::CellFormat{});
    model::intern_cell_format(m.styles, bold);
    model::intern_cell_format(m.styles, pct);
    const std::vector<std::string> names = {"Alpha", "Beta", "Gamma"};
    for (std::uint32_t s = 0; s < 3; ++s) {
      for (int i = 0; i < 40; ++i) {
        auto c = cell(names);
        // About 15% of draws have neither content nor style (1/5 times 3/4) and are dropped.
        // Repeated addresses overwrite each other, so a sheet usually ends with fewer than 40
        // cells.
        if (c.is_empty()) continue;
        auto a = at(cell_name());
        m.sheets[s].set_cell(a.row, a.col, std::move(c));
      }
      m.sheets[s].merges = {rng("H2:I3"), rng("H10:H14")};
      m.sheets[s].row_heights.insert_or_assign(below(30), 20.0);
      m.sheets[s].column_widths.insert_or_assign(below(8), 12.0);
      m.sheets[s].column_styles = {{2, 3, 1}};
      m.sheets[s].hyperlinks = {model::Hyperlink{"go", rng("G5"), std::nullopt, "#Alpha!A3", std::nullopt}};
    }
    m.defined_names = {{"first", "Alpha!$A$1:$A$5", std::nullopt, false}, {"local", "$B$2", 1u, false}};
    model::ChartFrame f{"xl/charts/chart1.xml", "xl/drawings/drawing1.xml", 0,
                        model::TwoCellAnchor{{1, 0, 2, 0}, {4, 0, 9, 0}}, {}};
    f.refs = {{model::ChartRefKind::Values, "Alpha!$B$2:$B$9"}, {model::ChartRefKind::Categories, "(Gamma!$A$1:$A$3,Beta!$C$1)"}};
    m.sheets[1].charts = {f};
    m.tables = {model::Table{"T1", {"x", "y"}, rng("J2:K8"), 2, 1, 0}};
    return m;
  }

  // Reads sheet count, names, merges and charts from the current model, so the records follow it
  // as sheets come and go. A record may still be refused, which the caller counts as a normal
  // outcome.
  EditOp op(const model::WorkbookModel& m) {
    const std::uint32_t n = static_cast<std::uint32_t>(m.sheets.size());
    const std::uint32_t s = below(n);
    std::vector<std::string> names;
    for (const auto& sh : m.sheets) names.push_back(sh.name);
    switch (below(22)) {
      case 0: return EditOp::SetCell{model::CellAddress{{s}, at(cell_name())}, cell(names)};
      case 1: return EditOp::InsertRows{s, below(30), below(4) + 1};
      case 2: return EditOp::DeleteRows{s, below(30), below(4) + 1};
      case 3: return EditOp::InsertColumns{s, below(10), below(3) + 1};
      case 4: return EditOp::DeleteColumns{s, below(10), below(3) + 1};
      case 5: return EditOp::SetColumnWidth{s, below(10), coin() ? std::optional<double>(below(50)) : std::nullopt};
      case 6: return EditOp::SetRowHeight{s, below(30), coin() ? std::optional<double>(below(50)) : std::nullopt};
      case 7: return EditOp::SetFreezePane{s, coin() ? std::optional<model::FreezePane>(model::FreezePane{1, 2, at("C2")}) : std::nullopt};
      case 8: return EditOp::SetHyperlinks{s, {model::Hyperlink{std::nullopt, range(), std::nullopt, "#" + names[below(n)] + "!B4", std::nullopt}}};
      case 9: return EditOp::SetColumnStyles{s, {{below(5), 5 + below(5), below(3)}}};
      case 10: return EditOp::SetCharts{s, m.sheets[below(n)].charts};
      case 11: {
        // Moves the first chart found, passing its current anchor as the old position. The merge
        // removal after the loop is reached only when no sheet has a chart.
        for (std::uint32_t i = 0; i < n; ++i)
          for (const auto& f : m.sheets[i].charts) {
            model::ChartAnchor to = model::OneCellAnchor{{below(5), 0, below(20), 0}, {100, 100}};
            return EditOp::MoveChartFrame{i, f.drawing + "#" + std::to_string(f.anchor_index), f.part, f.anchor, to};
          }
        return EditOp::RemoveMerge{s, range()};
      }
      case 12: return EditOp::AddMerge{s, range()};
      case 13: {
        const auto& merges = m.sheets[s].merges;
        return EditOp::RemoveMerge{s, merges.empty() ? range() : merges[below(merges.size())]};
      }
      case 14: {
        StylePatch p;
        p.bold = coin();
        if (coin()) p.fill_color = "#00FF00";
        if (coin()) p.borders = BorderPatch{BorderPreset::Outer, BorderLineStyle::Dotted, std::nullopt};
        if (coin()) p.clear = {ClearProperty::Bold, ClearProperty::FillColor};
        return EditOp::PatchStyle{s, range(), p};
      }
      case 15: {
        const auto kind = static_cast<NumberFormatMutation::Kind>(below(11));
        return EditOp::SetNumberFormat{s, range(), {kind, "0.000"}};
      }
      case 16: {
        model::CellFormat a, b;
        a.font.italic = true;
        b.number_format = model::NumberFormat::custom("0.0#");
        return EditOp::RestoreFormats{{a, b}, 2, 1, range(), s};
      }
      // Positions run to n + 1, one beyond appending: with three sheets, 3 appends and 4 lies past
      // the end.
      case 17: return EditOp::InsertSheet{below(n + 2), "New" + std::to_string(counter_++)};
      case 18:
        // Keeps at least one sheet, which below(n) at the top of op() needs on the next call.
        if (n > 1) return EditOp::RemoveSheet{below(n)};
        return EditOp::InsertSheet{0, "New" + std::to_string(counter_++)};
      case 19: return EditOp::RenameSheet{s, coin() ? "Ren" + std::to_string(counter_++) : "Q " + std::to_string(counter_++)};
      case 20: return EditOp::SetDefinedNames{{{"nm", names[s] + "!$C$3", std::nullopt, false}}};
      default: return EditOp::RestoreSheetName{s, "Back" + std::to_string(counter_++), {CapturedCell{{{s}, at("A1")}, model::Cell{}}}};
    }
  }

 private:
  std::mt19937 rng_;
  // Shared by all generated sheet names, so no two inserted or renamed sheets of one run get the
  // same name.
  std::uint32_t counter_ = 0;
};

// Everything but the stylesheet (interning only appends) and the order of
// merges (an undone merge comes back at the end of the list).
void expect_same(model::WorkbookModel a, model::WorkbookModel b) {
  // Both models are by-value copies, so sorting leaves the caller's untouched. The key holds all
  // four corner coordinates, which gives equal sets of merges the same order.
  for (auto* m : {&a, &b})
    for (auto& s : m->sheets)
      std::sort(s.merges.begin(), s.merges.end(), [](const auto& x, const auto& y) {
        return std::tie(x.start.row, x.start.col, x.end.row, x.end.col) < std::tie(y.start.row, y.start.col, y.end.row, y.end.col);
      });
  // A fatal assertion leaves only this helper, not the test, so callers check HasFailure()
  // afterwards. It also guards the indexing of b.sheets below.
  ASSERT_EQ(a.sheets.size(), b.sheets.size());
  for (std::size_t i = 0; i < a.sheets.size(); ++i) {
    const auto &x = a.sheets[i], &y = b.sheets[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_TRUE(x.cells == y.cells) << "cells of sheet " << i;
    // Two passes are needed: the first finds cells that differ or are absent in b, the second
    // those only in b. Constants have no formula text, so two differing constants show up by
    // address alone.
    if (!(x.cells == y.cells)) {
      for (const auto& e : x.cells) {
        const model::Cell* o = y.cells.find(e.row(), e.col());
        if (!o || !(*o == e.cell))
          ADD_FAILURE() << model::format_cell_address(e.ref()) << " " << e.cell.formula_text() << " vs "
                        << (o ? o->formula_text() : "<none>");
      }
      for (const auto& e : y.cells)
        if (!x.cells.find(e.row(), e.col())) ADD_FAILURE() << "missing " << model::format_cell_address(e.ref());
    }
    EXPECT_TRUE(x.merges == y.merges) << "merges of sheet " << i;
    EXPECT_TRUE(x.hyperlinks == y.hyperlinks) << "hyperlinks of sheet " << i;
    EXPECT_TRUE(x.column_styles == y.column_styles) << "column styles of sheet " << i;
    EXPECT_TRUE(x.column_widths == y.column_widths) << "widths of sheet " << i;
    EXPECT_TRUE(x.row_heights == y.row_heights) << "heights of sheet " << i;
    EXPECT_TRUE(x.charts == y.charts) << "charts of sheet " << i;
    EXPECT_TRUE(x.freeze_pane == y.freeze_pane) << "pane of sheet " << i;
    EXPECT_TRUE(x.array_formulas == y.array_formulas) << "arrays of sheet " << i;
  }
  EXPECT_EQ(a.defined_names, b.defined_names);
  EXPECT_EQ(a.tables, b.tables);
}

TEST(Replay, RandomSequencesUndoExactly) {
  std::size_t applied = 0, refused = 0;
  // Indexed by the numeric value of the kind, so the size must cover every EditKind; operator[]
  // does not check.
  std::vector<std::size_t> per_kind(22);
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    Gen g(seed);
    model::WorkbookModel m = g.workbook();
    const model::WorkbookModel original = m;
    std::vector<OpList> undo;
    for (int i = 0; i < 40; ++i) {
      const EditOp op = g.op(m);
      const model::WorkbookModel before = m;
      auto r = replay_operations(m, {op});
      if (!r) {
        ++refused;
        ASSERT_EQ(m, before) << "seed " << seed << " " << edit_kind_name(op.kind()) << ": " << r.error().display();
        continue;
      }
      ++applied;
      ++per_kind[static_cast<std::size_t>(op.kind())];
      // Undo of this one record alone restores the model before it.
      model::WorkbookModel check = m;
      // The undo runs on a copy, so m keeps the edit and the sequence moves on, while *r is kept
      // for the full undo after the loop.
      auto back = replay_operations(check, *r);
      ASSERT_TRUE(back) << "seed " << seed << " undo of " << edit_kind_name(op.kind()) << ": " << back.error().display();
      expect_same(check, before);
      if (HasFailure()) {
        ADD_FAILURE() << "seed " << seed << " step " << i << " " << edit_kind_name(op.kind());
        return;
      }
      undo.push_back(std::move(*r));
    }
    // Newest step first, since each inverse fits the model as it stood right after its own record.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) ASSERT_TRUE(replay_operations(m, *it)) << "seed " << seed;
    expect_same(m, original);
    if (HasFailure()) return;
  }
  EXPECT_GT(applied, refused);
  // 60 seeds of 40 draws over 22 cases give each case about 109 draws. A kind with no success
  // would mean that its round trip was never tested.
  for (std::size_t k = 0; k < per_kind.size(); ++k) EXPECT_GT(per_kind[k], 0u) << edit_kind_name(static_cast<EditKind>(k));
}

}  // namespace
}  // namespace vantreo::ops
