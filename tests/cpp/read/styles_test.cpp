/*
 * Passes small style sheet and theme fragments to read_stylesheet and compares the parsed model
 * with the expected values. The fragments mix ordinary markup with odd values, to pin down what is
 * dropped, approximated or kept as written. Where the model simplifies something, the tests also
 * look at the original name or markup stored beside it, and at the separate style source. The last
 * test covers themes and the two inputs that make the whole reading fail.
 */
#include "read/styles_reader.hpp"

#include <gtest/gtest.h>

namespace vantreo::read {
namespace {

namespace m = vantreo::model;

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. When
// source is given it is overwritten on each call, even with an empty one.
m::Stylesheet styles_of(const std::string& body, StyleSource* source = nullptr) {
  auto r = read_stylesheet("<styleSheet>" + body + "</styleSheet>", std::nullopt);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  if (source) *source = r->style_source;
  return r->stylesheet;
}

TEST(Styles, Fonts) {
  auto ss = styles_of(R"(<fonts><font><b/><u val="single"/><sz val="11"/><name val="Calibri"/><color theme="1" tint="0.5"/></font>
      <font><b val="0"/><u val="double"/></font><font><u val="none"/><i val="true"/><color rgb="zzzzzz" theme="1"/></font>
      <font><u val="doubleAccounting"/><strike/></font><font><u/></font></fonts>)");
  ASSERT_EQ(ss.fonts.size(), 5u);
  EXPECT_TRUE(ss.fonts[0].bold);
  // Underline is a plain flag: single, double, doubleAccounting and a bare u element all set it,
  // and only "none" leaves it off.
  EXPECT_TRUE(ss.fonts[0].underline);
  EXPECT_EQ(ss.fonts[0].size_pt, 11.0);
  EXPECT_EQ(ss.fonts[0].name, "Calibri");
  EXPECT_EQ(ss.fonts[0].color, m::Color::theme(1, 0.5));
  EXPECT_FALSE(ss.fonts[1].bold);
  EXPECT_TRUE(ss.fonts[1].underline);
  EXPECT_FALSE(ss.fonts[2].underline);
  EXPECT_TRUE(ss.fonts[2].italic);
  // A malformed rgb leaves the font without a color; the theme attribute beside it is not used
  // instead.
  EXPECT_EQ(ss.fonts[2].color, std::nullopt);
  EXPECT_TRUE(ss.fonts[3].underline);
  EXPECT_TRUE(ss.fonts[3].strike);
  EXPECT_TRUE(ss.fonts[4].underline);
}

TEST(Styles, FillsBordersFormats) {
  StyleSource source;
  // Format id 70000 lies above 65535, the largest 16-bit value, and leaves no entry in num_fmts.
  auto ss = styles_of(R"(<numFmts><numFmt numFmtId="164" formatCode="0.0"/><numFmt numFmtId="70000" formatCode="x"/></numFmts>
      <fills><fill><patternFill patternType="gray125"/></fill><fill><patternFill patternType="none"><fgColor rgb="FF4472C4"/></patternFill></fill>
      <fill><patternFill patternType="none"/></fill></fills>
      <borders><border><left style="slantDashDot"><color indexed="8"/></left><right style="none"><color rgb="FF000000"/></right>
      <top style="mediumDashed"/><bottom style="weird"/><diagonal style="thin"/></border></borders>
      <cellStyleXfs><xf fontId="9"/></cellStyleXfs>
      <cellXfs><xf fontId="3"/><xf fontId="3" applyFont="0"/><xf numFmtId="164" applyNumberFormat="1"><alignment horizontal="centerContinuous" wrapText="1"/></xf></cellXfs>
      <dxfs><dxf><numFmt numFmtId="165" formatCode="0%"/></dxf></dxfs>
      <colors><indexedColors><rgbColor rgb="FF112233"/><rgbColor/></indexedColors></colors>)",
                      &source);
  // A differential format's code is its own: not one of the cells' table.
  EXPECT_EQ(ss.num_fmts, (std::vector<m::NumFmt>{{164, "0.0"}}));
  EXPECT_EQ(ss.differential_num_fmt_ids, (std::vector<std::uint16_t>{165}));
  ASSERT_EQ(ss.fills.size(), 3u);
  // A pattern without colors shows as the automatic color. The next fill has type "none" but names
  // a foreground, which still counts, with its alpha byte cut off and its digits in lower case.
  // With neither there is no color.
  EXPECT_EQ(ss.fills[0].solid, m::Color::automatic());
  EXPECT_EQ(ss.fills[1].solid, m::Color::from_rgb("#4472c4"));
  EXPECT_EQ(ss.fills[2].solid, std::nullopt);
  // None is a plain solid fill: each is kept as written.
  EXPECT_EQ(ss.fills[0].markup, R"(<patternFill patternType="gray125"/>)");
  ASSERT_EQ(ss.borders.size(), 1u);
  // Line styles are reduced to the nearest one the model draws, and style_name keeps the written
  // one. An unknown style such as "weird" becomes Thin, while "none" gives no edge even with a
  // color inside.
  EXPECT_EQ(ss.borders[0].left, (m::BorderEdge{m::BorderStyle::Dashed, m::Color::indexed(8), "slantDashDot", {}}));
  EXPECT_FALSE(ss.borders[0].right);
  EXPECT_EQ(ss.borders[0].top->style, m::BorderStyle::Medium);
  EXPECT_EQ(ss.borders[0].top->style_name, "mediumDashed");
  EXPECT_EQ(ss.borders[0].bottom->style, m::BorderStyle::Thin);
  EXPECT_EQ(ss.borders[0].kept, R"(<diagonal style="thin"/>)");
  ASSERT_EQ(ss.cell_xfs.size(), 3u);
  // The font index is kept although this sheet lists no fonts. applyFont="0" on the second format
  // drops the same index.
  EXPECT_EQ(ss.cell_xfs[0].font, 3u);
  EXPECT_EQ(ss.cell_xfs[1].font, std::nullopt);
  EXPECT_EQ(ss.cell_xfs[2].alignment->horizontal, m::HorizontalAlignment::CenterContinuous);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->cell_xfs[0].font, std::nullopt);
  EXPECT_EQ(source->cell_xfs[2].num_fmt_id, 164u);
  // An entry without rgb keeps its slot as empty text, so the colors after it keep their index.
  EXPECT_EQ(ss.indexed_colors, (std::vector<std::string>{"#112233", ""}));

  // With every apply flag set there is no style source, and the one left from the first call is
  // cleared.
  styles_of(R"(<cellXfs><xf numFmtId="0" fontId="0" fillId="0" borderId="0" applyNumberFormat="1" applyFont="1" applyFill="1" applyBorder="1"/></cellXfs>)",
            &source);
  EXPECT_FALSE(source);
}

TEST(Styles, ThemeAndErrors) {
  auto r = read_stylesheet(std::nullopt,
                           R"(<a:theme xmlns:a="x"><a:themeElements><a:clrScheme name="o">
        <a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window"/></a:lt1>
        <a:accent1><a:srgbClr val="FF4472C5"/></a:accent1></a:clrScheme></a:themeElements></a:theme>)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stylesheet.theme.colors[0], "#000000");
  // lt1 has no lastClr, so its system color "window" gives white. Slot 2, which the theme leaves
  // out, holds a default color.
  EXPECT_EQ(r->stylesheet.theme.colors[1], "#ffffff");
  EXPECT_EQ(r->stylesheet.theme.colors[4], "#4472c5");
  EXPECT_EQ(r->stylesheet.theme.colors[2], "#44546a");
  EXPECT_TRUE(r->stylesheet.fonts.empty());

  auto bad = read_stylesheet("<styleSheet><colors><indexedColors><rgbColor rgb=\"red\"/></indexedColors></colors></styleSheet>",
                             std::nullopt);
  EXPECT_EQ(bad.error().display(), "xml error: invalid indexed palette color");
  std::string many = "<styleSheet><fonts>";
  // 65537 is one more than 2^16, enough to pass the cap on a style pool.
  for (int i = 0; i < 65537; ++i) many += "<font/>";
  many += "</fonts></styleSheet>";
  EXPECT_EQ(read_stylesheet(many, std::nullopt).error().display(), "style pool count exceeded cap");
}

}  // namespace
}  // namespace vantreo::read
