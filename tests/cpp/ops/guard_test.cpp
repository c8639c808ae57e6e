// What each edit kind is taken for, and the refusal of edits that would move
// cells a package part points at and that no edit rewrites.
#include <gtest/gtest.h>

#include "ops/part_guard.hpp"
#include "ops/traits.hpp"
#include "support.hpp"

namespace vantreo::ops {
namespace {

using namespace test;

TEST(EditTraits, ClassifyEachKind) {
  struct Case {
    EditOp op;
    bool structural, collaborative, interns_styles;
    std::optional<std::uint32_t> sheet;
  };
  // The last column is what target_sheet gives. RemoveSheet and RenameSheet carry a sheet index
  // yet yield no target, just like SetDefinedNames, which has no index at all.
  const Case cases[] = {
      {EditOp::SetCell{addr(2, "B3"), {}}, false, true, false, 2},
      {EditOp::InsertRows{1, 4, 2}, true, false, false, 1},
      {EditOp::SetColumnWidth{3, 0, 9.0}, false, true, false, 3},
      {EditOp::SetFreezePane{1, {}}, false, false, false, 1},
      {EditOp::SetCharts{0, {}}, true, false, false, 0},
      {EditOp::PatchStyle{4, rng("A1:B2"), StylePatch{}}, false, true, true, 4},
      {EditOp::RestoreFormats{{}, 0, 0, rng("A1"), 5}, false, true, true, 5},
      {EditOp::RemoveSheet{1}, true, false, false, std::nullopt},
      {EditOp::RenameSheet{2, "X"}, true, false, false, std::nullopt},
      {EditOp::SetDefinedNames{{}}, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(edit_kind_name(c.op.kind())));
    EXPECT_EQ(traits(c.op).structural, c.structural);
    EXPECT_EQ(traits(c.op).collaborative, c.collaborative);
    EXPECT_EQ(traits(c.op).interns_styles, c.interns_styles);
    EXPECT_EQ(target_sheet(c.op), c.sheet);
  }
  // No kind both reshapes the workbook and is taken by a collaborative one.
  for (std::size_t k = 0; k < detail::kEditKinds; ++k) {
    const auto& t = traits(static_cast<EditKind>(k));
    EXPECT_FALSE(t.structural && t.collaborative) << edit_kind_name(static_cast<EditKind>(k));
  }
}

TEST(PartGuard, RefusesEditsThatMoveReferencedCells) {
  // Each area is a sheet name with the last row and column it reaches, both zero-based. "DATA" has
  // to match the sheet "Data" whatever the case.
  const opc::PackageInventory inventory = {
      {"xl/pivotCache/pivotCacheDefinition1.xml", std::vector<opc::SheetAreaRef>{{"DATA", 9, 3}}},
      {"xl/charts/chart1.xml", std::vector<opc::SheetAreaRef>{{"Other", 4, 4}}},
  };
  const std::vector<std::string> names = {"Data", "Other", "Free"};
  constexpr std::string_view kPivot = "xl/pivotCache/pivotCacheDefinition1.xml";
  constexpr std::string_view kChart = "xl/charts/chart1.xml";
  struct Case {
    EditOp op;
    std::optional<std::string_view> part;  // the refusing part
    std::optional<std::uint64_t> out_of_range;
  };
  // The pivot area ends at row 9 and column 3, so an insert at row 9 is refused and one at row 10
  // passes; likewise column 3 against column 4. An edit at 0 is refused because everything after
  // it shifts. Renaming "Other" to itself passes, but a change of case alone is refused, since the
  // part's text would no longer equal the name. Index 3 is out of range with three names.
  const Case cases[] = {
      {EditOp::InsertRows{0, 10, 1}, {}, {}},
      {EditOp::InsertRows{0, 9, 1}, kPivot, {}},
      {EditOp::DeleteRows{0, 0, 1}, kPivot, {}},
      {EditOp::DeleteColumns{0, 3, 1}, kPivot, {}},
      {EditOp::InsertColumns{0, 4, 1}, {}, {}},
      {EditOp::InsertRows{1, 0, 1}, kChart, {}},
      {EditOp::InsertRows{2, 0, 5}, {}, {}},
      {EditOp::InsertColumns{3, 0, 1}, {}, 3},
      {EditOp::RemoveSheet{2}, {}, {}},
      {EditOp::RemoveSheet{0}, kPivot, {}},
      {EditOp::RemoveSheet{7}, {}, 7},
      {EditOp::RenameSheet{1, "Other"}, {}, {}},
      {EditOp::RenameSheet{1, "other"}, kChart, {}},
      {EditOp::RenameSheet{2, "Elsewhere"}, {}, {}},
      {EditOp::SetCell{addr(0, "A1"), {}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(edit_kind_name(c.op.kind())));
    auto r = check_part_references(inventory, names, c.op);
    // With neither a part nor an index expected, the edit must pass.
    if (!c.part && !c.out_of_range) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    if (c.out_of_range) {
      EXPECT_EQ(r.error().kind, PartGuardFault::Kind::SheetOutOfRange);
      EXPECT_EQ(r.error().sheet, *c.out_of_range);
    } else {
      EXPECT_EQ(r.error().kind, PartGuardFault::Kind::UnrewritablePart);
      EXPECT_EQ(r.error().part, *c.part);
    }
  }
}

TEST(PartGuard, PartsWithUnknownReferencesBlockEveryShift) {
  // nullopt means that the part's references are not known, so no position counts as far enough
  // away: even an insert at row 500 is refused.
  const opc::PackageInventory inventory = {{"xl/pivotTables/pivotTable1.xml", std::nullopt}};
  const std::vector<std::string> names = {"Data"};
  // The explicit EditOp conversions give the braced list one element type, which the range-for
  // needs to deduce it.
  for (const EditOp& op : {EditOp(EditOp::InsertRows{0, 500, 1}), EditOp(EditOp::DeleteColumns{0, 200, 1}),
                           EditOp(EditOp::RemoveSheet{0}), EditOp(EditOp::RenameSheet{0, "New"})}) {
    auto r = check_part_references(inventory, names, op);
    ASSERT_FALSE(r) << edit_kind_name(op.kind());
    EXPECT_EQ(r.error().part, "xl/pivotTables/pivotTable1.xml");
  }
}

}  // namespace
}  // namespace vantreo::ops
