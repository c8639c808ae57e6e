// Style patches, number formats and captured-format restores.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops/style.hpp"
#include "support.hpp"

namespace vantreo::ops {
namespace {

using namespace test;
using model::NumberFormat;

// Looks at the first sheet only. An absent cell and a cell without a style both resolve through
// nullopt, so tests that care about the difference also check cell() for nullptr.
model::CellFormat fmt_at(const model::WorkbookModel& m, std::string_view a1) {
  auto c = at(a1);
  const model::Cell* cell = m.sheets[0].cell(c.row, c.col);
  return m.styles.cell_format(cell ? cell->style : std::nullopt);
}

TEST(StylePatch, ValidationsAndRollback) {
  auto m = book({"S"});
  put(m, 0, "A1", 1);
  const auto before = m;
  auto patch = [&](StylePatch p) { return apply_operation(m, EditOp::PatchStyle{0, rng("A1:B2"), std::move(p)}); };
  StylePatch blank;
  blank.bold = true;
  blank.font_family = "   ";
  EXPECT_EQ(patch(blank).error().display(), "font family must not be empty");
  // Covers both sides of the range and the values that slip past simple comparisons: NaN is
  // neither below 1 nor above 400, so a check for being outside the range would let it through.
  for (double size : {400.5, 0.5, std::numeric_limits<double>::infinity(), std::nan("")}) {
    StylePatch p;
    p.font_size = size;
    EXPECT_EQ(patch(p).error().display(), "font size must be between 1 and 400");
  }
  StylePatch bad;
  bad.text_color = "#abc";
  EXPECT_EQ(patch(bad).error().display(), "invalid color \"#abc\"; expected #rrggbb");
  bad.text_color = "12345g";
  EXPECT_EQ(patch(bad).error().display(), "invalid color \"12345g\"; expected #rrggbb");
  // The first patch also carried a valid bold, so equality here shows that a patch with one bad
  // field applies none of its fields.
  EXPECT_EQ(m, before);
  EXPECT_EQ(*parse_hex_color("ABCDEF"), "#abcdef");
  EXPECT_EQ(*parse_hex_color("#ABCDEF"), "#abcdef");

  StylePatch ok;
  // 400 is the inclusive upper limit. The same patch also clears the font size, and the result of
  // 400 shows that a set value wins over a clear.
  ok.font_size = 400;
  ok.clear = {ClearProperty::FontSize};
  // Only a blank name is refused; surrounding spaces are stored as given.
  ok.font_family = " Arial ";
  auto inv = must(patch(ok));
  EXPECT_EQ(fmt_at(m, "B2").font.size_pt, 400.0);
  EXPECT_EQ(fmt_at(m, "A1").font.name, " Arial ");
  EXPECT_EQ(inv.size(), 4u);  // one per cell whose style changed, row-major
  // The inverse gives each cell its format back and leaves its content.
  EXPECT_EQ(inv[0], EditOp(EditOp::SetCell{addr(0, "A1"), model::Cell::constant(model::CellValue::number(1)),
                                           ops::CellWrite::Restyle}));
  // B1 did not exist before the patch, so its inverse carries an empty cell. Applying it has to
  // remove B1 again for the sheets to compare equal below.
  EXPECT_EQ(inv[1], EditOp(EditOp::SetCell{addr(0, "B1"), model::Cell{}, ops::CellWrite::Restyle}));
  for (const auto& op : inv) must(apply_operation(m, op));
  // Compares sheets rather than whole models, because formats interned by the patch stay in the
  // stylesheet after the undo.
  EXPECT_EQ(m.sheets, before.sheets);
}

TEST(StylePatch, BorderPresets) {
  auto m = book({"S"});
  StylePatch outer;
  outer.borders = BorderPatch{BorderPreset::Outer, std::nullopt, std::nullopt};
  must(apply_operation(m, EditOp::PatchStyle{0, rng("A1:C3"), outer}));
  // Lists the sides in the fixed order L, R, T, B. It captures m by reference, so after m = n
  // below it reads the inner-border book.
  auto edges = [&](std::string_view a1) {
    const auto b = fmt_at(m, a1).border;
    return std::string(b.left ? "L" : "") + (b.right ? "R" : "") + (b.top ? "T" : "") + (b.bottom ? "B" : "");
  };
  EXPECT_EQ(edges("A1"), "LT");
  EXPECT_EQ(edges("B1"), "T");
  EXPECT_EQ(edges("C1"), "RT");
  EXPECT_EQ(edges("B2"), "");
  EXPECT_EQ(edges("C3"), "RB");
  auto n = book({"S"});
  StylePatch inner;
  inner.borders = BorderPatch{BorderPreset::Inner, std::nullopt, std::nullopt};
  must(apply_operation(n, EditOp::PatchStyle{0, rng("A1:C3"), inner}));
  m = n;
  // Inner draws the sides that face another cell of the range: the centre B2 has four such sides,
  // the corner A1 only right and bottom.
  EXPECT_EQ(edges("B2"), "LRTB");
  EXPECT_EQ(edges("A1"), "RB");

  // Restyle without a preset touches only existing edges.
  StylePatch dashed;
  dashed.borders = BorderPatch{std::nullopt, BorderLineStyle::Dashed, std::nullopt};
  auto e = book({"S"});
  // An empty sheet has no edges to restyle, so nothing changes and the inverse is empty.
  EXPECT_TRUE(must(apply_operation(e, EditOp::PatchStyle{0, rng("A1:B2"), dashed})).empty());
  must(apply_operation(m, EditOp::PatchStyle{0, rng("A1"), dashed}));
  EXPECT_EQ(fmt_at(m, "A1").border.right->style, model::BorderStyle::Dashed);
}

TEST(StylePatch, ClearingTheOnlyStyleRemovesTheCell) {
  auto m = book({"S"});
  StylePatch bold;
  bold.bold = true;
  must(apply_operation(m, EditOp::PatchStyle{0, rng("A1"), bold}));
  ASSERT_NE(m.sheets[0].cell(0, 0), nullptr);
  StylePatch clear;
  clear.clear = {ClearProperty::Bold};
  auto inv = must(apply_operation(m, EditOp::PatchStyle{0, rng("A1"), clear}));
  // A cell with no content goes away once its format is back to the default, instead of staying as
  // an empty entry. The inverse must therefore create it again.
  EXPECT_EQ(m.sheets[0].cell(0, 0), nullptr);
  must(apply_operation(m, inv[0]));
  EXPECT_TRUE(fmt_at(m, "A1").font.bold);
}

TEST(NumberFormats, AdjustDecimals) {
  struct Case { NumberFormat in; bool inc; NumberFormat out; };
  const auto c = NumberFormat::custom;
  // Each section is adjusted on its own, so negative forms keep step with positive ones. Removing
  // the last decimal also removes the point, as in 0.0 to 0, and a format without decimals stays
  // put on a decrease. Dates, times, fractions and the literal General pattern are left alone,
  // while built-in 0 and 49 start from a plain number and give 0.0. In \.0 the point is escaped
  // text, so the 0 counts as an integer digit and gains its own .0.
  const Case cases[] = {
      {NumberFormat::builtin(0), true, c("0.0")},     {NumberFormat::builtin(0), false, c("0")},
      {c("0.00"), true, c("0.000")},                  {c("0.00"), false, c("0.0")},
      {c("0.0"), false, c("0")},                      {NumberFormat::builtin(1), false, c("0")},
      {c("0%"), true, c("0.0%")},                     {c("#,##0"), true, c("#,##0.0")},
      {c("#,##0.00;(#,##0.00)"), true, c("#,##0.000;(#,##0.000)")},
      {c("0.0%;-0.0%"), false, c("0%;-0%")},          {c("m/d/yy"), true, c("m/d/yy")},
      {c("h:mm"), true, c("h:mm")},                   {c("#,##0.00;[Red](#,##0.00)"), true, c("#,##0.000;[Red](#,##0.000)")},
      // Quoted text, escapes, brackets and exponent digits are no decimals.
      {c("0.00E+00"), false, c("0.0E+00")},           {c("##0.0E+0"), false, c("##0E+0")},
      {c("##0.0E+0"), true, c("##0.00E+0")},          {c("#,##0 \"Mio.\""), true, c("#,##0.0 \"Mio.\"")},
      {c("\"No.\"0"), false, c("\"No.\"0")},          {c("0.00 \"days\""), false, c("0.0 \"days\"")},
      {c("#,##0.00;[Red]-#,##0.00"), false, c("#,##0.0;[Red]-#,##0.0")},
      {c("\\.0"), true, c("\\.0.0")},                 {c("0;-0;\"-\";@"), true, c("0.0;-0.0;\"-\";@")},
      {c("# ?/?"), true, c("# ?/?")},                 {c("[h]:mm"), false, c("[h]:mm")},
      {c("General;-General"), true, c("General;-General")},
      {NumberFormat::builtin(14), true, NumberFormat::builtin(14)},
      {c(""), true, c(".0")},                         {NumberFormat::builtin(49), true, c("0.0")},
  };
  for (const auto& k : cases) EXPECT_EQ(adjust_decimals(k.in, k.inc), k.out) << k.in.pattern << " " << k.in.id;
}

TEST(NumberFormats, SetAndRestore) {
  auto m = book({"S"});
  must(apply_operation(m, EditOp::SetNumberFormat{0, rng("A1"), {NumberFormatMutation::Kind::Percent, {}}}));
  EXPECT_EQ(fmt_at(m, "A1").number_format, NumberFormat::builtin(10));
  // Automatic drops the number format, which was all that A1 held, so the cell itself disappears.
  must(apply_operation(m, EditOp::SetNumberFormat{0, rng("A1"), {NumberFormatMutation::Kind::Automatic, {}}}));
  EXPECT_EQ(m.sheets[0].cell(0, 0), nullptr);
  must(apply_operation(m, EditOp::SetNumberFormat{0, rng("A1"), {NumberFormatMutation::Kind::Currency, {}}}));
  EXPECT_EQ(fmt_at(m, "A1").number_format, NumberFormat::custom("$#,##0.00"));

  model::CellFormat f1, f2;
  f1.font.bold = true;
  f2.font.italic = true;
  auto r = book({"S"});
  // The two formats form a grid of one row and two columns that repeats over A1:D2: columns A and
  // C take f1, B and D take f2, in both rows.
  must(apply_operation(r, EditOp::RestoreFormats{{f1, f2}, 1, 2, rng("A1:D2"), 0}));
  for (auto a : {"A1", "C1", "A2", "C2"}) EXPECT_TRUE(fmt_at(r, a).font.bold) << a;
  for (auto a : {"B1", "D1", "B2", "D2"}) EXPECT_TRUE(fmt_at(r, a).font.italic) << a;
}

TEST(NumberFormats, FullTableRollsBack) {
  auto m = book({"S"});
  // Uses up all 65372 custom ids from 164 to 65535. The counter is 32 bits wide because a 16-bit
  // one would wrap to 0 after 65535 and never end the loop. No pattern equals "new", so the
  // request below cannot reuse an entry.
  for (std::uint32_t id = 164; id <= 65535; ++id)
    m.styles.num_fmts.push_back(model::NumFmt{static_cast<std::uint16_t>(id), "x" + std::to_string(id)});
  StylePatch bold;
  bold.bold = true;
  // Still succeeds with the table full, as bold needs no new number format. It gives the range one
  // styled and one absent cell before the snapshot.
  must(apply_operation(m, EditOp::PatchStyle{0, rng("B1"), bold}));
  const auto before = m;
  auto r = apply_operation(m, EditOp::SetNumberFormat{0, rng("A1:B1"), {NumberFormatMutation::Kind::Custom, "new"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OpError::num_fmt_table_full());
  EXPECT_EQ(m, before);
}

}  // namespace
}  // namespace vantreo::ops
