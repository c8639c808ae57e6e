// The walk over a hand-built model: invariant checks on the source view,
// budgets, and the truncation notice.
#include <gtest/gtest.h>

#include "export/markdown.hpp"
#include "export/walk.hpp"

namespace vantreo::exports {
namespace {

// Ten cells in all: the first sheet holds the numbers 0 to 8 in a 3 by 3 block (row 2, column 1
// gives 2 * 3 + 1 = 7) and the second a single text cell. The cell budget test depends on that
// split of nine and one.
model::WorkbookModel two_sheets() {
  model::WorkbookModel m;
  m.sheets.emplace_back("One");
  m.sheets.emplace_back("Two");
  for (std::uint32_t r = 0; r < 3; ++r)
    for (std::uint32_t c = 0; c < 3; ++c) m.sheets[0].set_cell(r, c, model::Cell::constant(model::CellValue::number(r * 3 + c)));
  m.sheets[1].set_cell(0, 0, model::Cell::constant(model::CellValue::text("t")));
  return m;
}

// The result points at m without owning it, so the model must outlive the view. Ids and visible
// flags get one entry per sheet, while the origin and position lists keep their default state.
ExportSource view(const model::WorkbookModel& m) {
  ExportSource s;
  s.model = &m;
  for (std::size_t i = 0; i < m.sheets.size(); ++i) s.sheet_ids.push_back("sheet:" + std::to_string(i));
  s.visible_flags.assign(m.sheets.size(), 1);
  return s;
}

TEST(ExportWalk, MismatchedSheetIdsAreAnInternalError) {
  auto m = two_sheets();
  ExportSource s = view(m);
  s.sheet_ids.pop_back();  // a replica whose list lags behind the model
  auto r = walk_structured_export(s, ExportOptions{}, AnchorScope::Session);
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<session::WorkbookError>(r.error()));
  EXPECT_EQ(std::get<session::WorkbookError>(r.error()).kind, session::WorkbookErrorKind::InvalidOperation);
  // Per-sheet lists shorter than the model and origins pointing nowhere are
  // read as absent, never out of range.
  s = view(m);
  // The model has two sheets but these lists have one entry, and origin 7 matches neither sheet.
  s.sheet_origins = {std::optional<std::uint32_t>(7)};
  s.position_maps = {nullptr};
  s.visible_flags = {1};
  auto ok = walk_structured_export(s, ExportOptions{}, AnchorScope::Session);
  ASSERT_TRUE(ok);
  // The second sheet has no visible flag: its visibility is unknown.
  ASSERT_EQ(ok->sheets.size(), 1u);
  EXPECT_EQ(ok->diagnostics.back().code, DiagnosticCode::VisibilityUnknown);
}

TEST(ExportWalk, CellBudgetAndNotice) {
  auto m = two_sheets();
  ExportSource s = view(m);
  ExportOptions o;
  o.max_cells = 9;
  auto all = walk_structured_export(s, o, AnchorScope::Snapshot);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->truncated);  // the second sheet's cell is the tenth
  EXPECT_EQ(all->sheets[0].cells.size(), 9u);
  // The sheet that hit the limit stays in the result with its own flag set, which shows where
  // coverage ends.
  EXPECT_TRUE(all->sheets[1].truncated);
  EXPECT_EQ(all->diagnostics.back().message,
            "Export stopped at the maxCells limit at this sheet; nothing after that point, including later sheets, is "
            "covered.");
  // The limit is inclusive: a budget equal to the ten cells cuts nothing.
  o.max_cells = 10;
  auto fits = walk_structured_export(s, o, AnchorScope::Snapshot);
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->truncated);
}

TEST(ExportWalk, EnvelopeAndReserveOfOneSheet) {
  model::WorkbookModel m;
  m.sheets.emplace_back("Sheet1");
  ExportSource s = view(m);
  StructuredContent c;
  EXPECT_EQ(envelope_len(c), 305u);
  c.anchor_scope = AnchorScope::Session;
  EXPECT_EQ(envelope_len(c), 304u);
  // maxBytes 1024 leaves 1024 - 267 for the content; the refusal names the sum.
  m.sheets[0].name = std::string(500, 'N');
  ExportOptions o;
  o.max_bytes = 1024;
  auto r = walk_structured_export(view(m), o, AnchorScope::Snapshot);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<ExportRefusal>(r.error()).message, "maxBytes must be at least 1066 for this workbook");
}

TEST(ExportWalk, ChartFramesOfTheModelBecomeObjects) {
  auto m = two_sheets();
  model::ChartFrame f;
  f.part = "xl/charts/chart1.xml";
  f.drawing = "xl/drawings/drawing1.xml";
  // The corners come with their rows reversed: column 1, row 4 is B5 and column 3, row 2 is D3.
  // The expected address is the ordered rectangle B3:D5, not the two ends joined as they stand.
  f.anchor = model::ChartAnchor(model::TwoCellAnchor{{1, 0, 4, 0}, {3, 0, 2, 0}, model::AnchorEditAs::TwoCell});
  m.sheets[0].charts.push_back(f);
  // push_back stored a copy, so f can be reused. An absolute anchor names no cells, which leaves
  // the second object without an anchor and makes the Markdown say the position is unknown.
  f.anchor = model::ChartAnchor(model::AbsoluteAnchor{});
  m.sheets[0].charts.push_back(f);
  auto r = walk_structured_export(view(m), ExportOptions{}, AnchorScope::Snapshot);
  ASSERT_TRUE(r);
  const auto& objects = r->sheets[0].objects;
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0].id, "s0:o0");
  EXPECT_EQ(objects[0].kind, ObjectKind::Chart);
  EXPECT_EQ(objects[0].anchor->a1, "B3:D5");
  EXPECT_EQ(objects[0].part, "xl/charts/chart1.xml");
  EXPECT_FALSE(objects[1].anchor);
  EXPECT_EQ(r->diagnostics[0].code, DiagnosticCode::ObjectPlaceholder);
  auto md = render_markdown(*r, MarkdownOptions{});
  ASSERT_TRUE(md);
  EXPECT_NE(md->markdown.find("Chart at B3:D5\n"), std::string::npos);
  EXPECT_NE(md->markdown.find("Chart (position unknown)\n"), std::string::npos);
}

}  // namespace
}  // namespace vantreo::exports
