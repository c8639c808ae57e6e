/*
 * Reads whole packages built in memory with read_workbook_package and checks either the returned
 * model and source record or the exact text of the refusal. The tests follow how the reader gets
 * from the root relationships to the workbook, and from there to sheets, tables, styles, shared
 * strings and the calculation chain, by relationship or by default name. Many attributes hold odd
 * or out-of-range values, so the expected results also pin down how lenient the reader is.
 */
#include "read/package_reader.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "opc/xml_input.hpp"

namespace vantreo::read {
namespace {

using testing::make_parts;
using testing::rel;
using testing::rels;
using testing::workbook;
using testing::worksheet;

const std::string kEmptySheet = worksheet("<sheetData/>");

// One package carries many oddities at once, so the expectations below depend on details of this
// text: changing an attribute, a relationship id or the number of parts here changes a count or a
// fallback further down.
TEST(Package, SourcePackage) {
  auto parts = make_parts({
      {"[Content_Types].xml",
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>)"},
      {"_rels/.rels", rels(rel("rId1", "officeDocument", "xl/workbook.xml"))},
      {"xl/workbook.xml",
       workbook(R"(<workbookPr date1904="on"/><bookViews><workbookView/><workbookView activeTab="1"/></bookViews>
         <sheets count="3"><sheet name="A" sheetId="+7" r:id="rId1"/><sheet name="Chart" sheetId="7a" r:id="rId2" state="hidden"/>
         <sheet name="C" sheetId="3" r:id="rId9" state="Hidden"/></sheets>
         <definedNames><definedName name="n" localSheetId="-1" hidden="1">A!$A$1&amp;"x"</definedName></definedNames>
         <calcPr calcId="1"/>)")},
      {"xl/_rels/workbook.xml.rels",
       rels(rel("rId1", "worksheet", "worksheets/sheet1.xml") + rel("rId2", "chartsheet", "/xl/chartsheets/sheet1.xml") +
            rel("rId9", "worksheet", "wrong.xml") + rel("rId9", "worksheet", "worksheets/sheet3.xml") +
            rel("rId5", "calcChain", "calcChain.xml") + rel("rId6", "styles", "styles/s.xml"))},
      {"xl/worksheets/sheet1.xml", worksheet(R"(<sheetData><row r="1"><c r="A1"><f>1+1</f></c></row></sheetData>)")},
      {"xl/worksheets/_rels/sheet1.xml.rels", rels(rel("rId10", "table", "../tables/t2.xml") + rel("rId2", "table", "../tables/t1.xml"))},
      {"xl/tables/t1.xml", R"(<table ref="A1:C1" displayName="T_x0031_" headerRowCount="5" totalsRowCount="2"><tableColumns><tableColumn name="a"/></tableColumns></table>)"},
      {"xl/tables/t2.xml", R"(<table ref="A1:B4" name="Second"/>)"},
      {"xl/chartsheets/sheet1.xml", "<chartsheet xmlns=\"" + std::string(testing::kMain) + "\"/>"},
      {"xl/worksheets/sheet3.xml", kEmptySheet},
      {"xl/styles.xml", "<styleSheet/>"},
  });
  auto r = read_workbook_package(std::move(parts));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& src = r->source;
  EXPECT_TRUE(r->model.is_1904());
  // The first workbookView has no activeTab and the second says 1; the result is 0, so the second
  // view does not decide.
  EXPECT_EQ(r->active_tab, 0u);
  ASSERT_EQ(r->model.sheets.size(), 3u);
  ASSERT_EQ(src.sheet_origins.size(), 3u);
  // A leading plus is accepted, so "+7" reads as 7. "7a" is not a number, and the id becomes 2,
  // which is that sheet's one-based place in the list.
  EXPECT_EQ(src.sheet_origins[0].sheet_id, 7u);
  EXPECT_EQ(src.sheet_origins[1].sheet_id, 2u);
  // The target starts with a slash, so it counts from the package root and not from xl/; the
  // stored path drops the slash.
  EXPECT_EQ(src.sheet_origins[1].part_path, "xl/chartsheets/sheet1.xml");
  EXPECT_FALSE(sheet_origin_is_worksheet(src.sheet_origins[1]));
  // A chart sheet still takes a slot in the model, with no cells, which keeps sheets and
  // sheet_origins in step index by index.
  EXPECT_TRUE(r->model.sheets[1].cells.empty());
  // rId9 is declared twice, first for wrong.xml and then for worksheets/sheet3.xml; the later
  // target is the one used.
  EXPECT_EQ(src.sheet_origins[2].part_path, "xl/worksheets/sheet3.xml");
  // No state gives 0 and "hidden" gives 1. "Hidden" with a capital is not taken as hidden and
  // gives 3, while an index past the last sheet gives 255.
  EXPECT_EQ(sheet_visibility_at(src.sheet_origins, 0), 0);
  EXPECT_EQ(sheet_visibility_at(src.sheet_origins, 1), 1);
  EXPECT_EQ(sheet_visibility_at(src.sheet_origins, 2), 3);
  EXPECT_EQ(sheet_visibility_at(src.sheet_origins, 3), 255);
  // Index 9 is past the three sheets, and the answer there is true, unlike for the chart sheet at
  // index 1.
  EXPECT_TRUE(sheet_origin_is_worksheet_at(src.sheet_origins, 9));
  // A1 has a formula but no v element, so it is listed as a cell whose result is missing.
  EXPECT_EQ(src.sheet_origins[0].inline_string_cells.missing_result_cells.size(), 1u);
  EXPECT_EQ(src.calc_chain_parts, (std::vector<RelatedPart>{{"xl/calcChain.xml", "rId5"}}));
  EXPECT_EQ(src.styles_part, (RelatedPart{"xl/styles/s.xml", "rId6"}));
  EXPECT_FALSE(src.styles_template);  // the related part is absent; xl/styles.xml is not used
  EXPECT_FALSE(src.shared_strings_part);
  EXPECT_TRUE(src.workbook_pr_tag && src.calc_pr_tag);
  EXPECT_EQ(src.sheets_tag.size(), 1u);
  EXPECT_EQ(src.package_relationships.size(), 1u);
  EXPECT_EQ(src.content_types.size(), 1u);
  // All eleven parts passed in are kept, including xl/styles.xml, which no relationship reaches.
  EXPECT_EQ(src.parts.size(), 11u);
  EXPECT_EQ(src.baseline, r->model);
  ASSERT_EQ(r->model.defined_names.size(), 1u);
  EXPECT_EQ(r->model.defined_names[0].formula, "A!$A$1&\"x\"");
  // A localSheetId of -1 names no sheet, so the defined name is kept without a local sheet and is
  // not refused.
  EXPECT_EQ(r->model.defined_names[0].local_sheet, std::nullopt);
  ASSERT_EQ(r->model.tables.size(), 2u);
  EXPECT_EQ(r->model.tables[0].name, "Second");  // rId10 sorts before rId2
  // The escape _x0031_ in displayName stands for character 0x31, the digit 1, so T_x0031_ becomes
  // T1. The other table has no displayName and takes its name attribute.
  EXPECT_EQ(r->model.tables[1].name, "T1");
  // The table covers the single row A1:C1, yet its attributes claim five header rows and two
  // totals rows; they read as 1 and 0.
  EXPECT_EQ(r->model.tables[1].header_row_count, 1u);
  EXPECT_EQ(r->model.tables[1].totals_row_count, 0u);
}

// With no relationships part at all, sheets are found by position, the second as sheet2.xml, and
// the other parts by default name. Such a RelatedPart has no relationship id. Both sheets share
// sheetId 9, which is no reason to refuse the package.
TEST(Package, DefaultPathsAndCalcChain) {
  auto r = read_workbook_package(make_parts({
      {"xl/workbook.xml", workbook(R"(<sheets><sheet name="x" sheetId="9"/><sheet name="y" sheetId="9"/></sheets>)")},
      {"xl/worksheets/sheet1.xml", kEmptySheet},
      {"xl/worksheets/sheet2.xml", kEmptySheet},
      {"xl/calcChain.xml", "<calcChain/>"},
      {"xl/styles.xml", "<styleSheet/>"},
  }));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->source.sheet_origins[1].part_path, "xl/worksheets/sheet2.xml");
  EXPECT_EQ(r->source.calc_chain_parts, (std::vector<RelatedPart>{{"xl/calcChain.xml", std::nullopt}}));
  EXPECT_EQ(r->source.styles_part, (RelatedPart{"xl/styles.xml", std::nullopt}));
  EXPECT_TRUE(r->source.styles_template);
  EXPECT_TRUE(r->source.sheets_tag.empty());
}

// The default part names of a workbook kept elsewhere are in its folder, and
// the parts are found whatever the case of the names the package gives.
TEST(Package, DefaultPathsFollowTheWorkbookFolder) {
  // The first sheet has no r:id and falls back to a default name; the second goes through rId1.
  // The styles part in xl/ is a decoy, since the workbook lives in book/.
  auto r = read_workbook_package(make_parts({
      {"_rels/.rels", rels(rel("rId1", "officeDocument", "/Book/Main.xml"))},
      {"book/main.xml", workbook(R"(<sheets><sheet name="x"/><sheet name="y" r:id="rId1"/></sheets>)")},
      {"book/_rels/main.xml.rels", rels(rel("rId1", "worksheet", "Sheets/Y.xml"))},
      {"book/worksheets/sheet1.xml", kEmptySheet},
      {"book/sheets/y.xml", kEmptySheet},
      {"book/calcChain.xml", "<calcChain/>"},
      {"book/Styles.xml", "<styleSheet/>"},
      {"xl/styles.xml", "<styleSheet/>"},
  }));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const SourcePackage& src = r->source;
  EXPECT_EQ(src.workbook_part, "book/main.xml");
  EXPECT_EQ(src.sheet_origins[0].part_path, "book/worksheets/sheet1.xml");
  // The path joins the workbook's folder to the target as the relationship spells it,
  // Sheets/Y.xml, although the package calls the part book/sheets/y.xml. In the same way the
  // styles path below is the default spelling, not the package's Styles.xml.
  EXPECT_EQ(src.sheet_origins[1].part_path, "book/Sheets/Y.xml");
  EXPECT_EQ(src.calc_chain_parts, (std::vector<RelatedPart>{{"book/calcChain.xml", std::nullopt}}));
  EXPECT_EQ(src.styles_part, (RelatedPart{"book/styles.xml", std::nullopt}));
  EXPECT_TRUE(src.styles_template);
  EXPECT_EQ(src.workbook_template.root_name, "workbook");
}

TEST(Package, Refusals) {
  // Each case is a whole package with the full text of its error. In the last one both
  // xl/sheet1.xml and the default sheet exist, so the refusal comes from the External target mode
  // and not from a part that cannot be found.
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  } cases[] = {
      {{{"xl/worksheets/sheet1.xml", kEmptySheet}}, "missing part: xl/workbook.xml"},
      {{{"_rels/.rels", rels(rel("rId1", "officeDocument", "book/main.xml"))}, {"xl/worksheets/sheet1.xml", kEmptySheet}},
       "missing part: book/main.xml"},
      {{{"xl/workbook.xml", workbook(R"(<sheets><sheet name="x"/></sheets>)")}},
       "missing part: xl/worksheets/sheet1.xml"},
      // A sheet nested outside the list would give the model a sheet without an origin.
      {{{"xl/workbook.xml", workbook(R"(<sheets><sheet name="x"/></sheets><extLst><ext><sheet name="y"/></ext></extLst>)")},
        {"xl/worksheets/sheet1.xml", kEmptySheet}},
       "malformed spreadsheetml: sheet element outside the workbook's sheets list"},
      // Only the root's own sheets child is the list a save rewrites.
      {{{"xl/workbook.xml", workbook(R"(<extLst><sheets><sheet name="x"/></sheets></extLst>)")},
        {"xl/worksheets/sheet1.xml", kEmptySheet}},
       "malformed spreadsheetml: sheet element outside the workbook's sheets list"},
      {{{"xl/workbook.xml", R"(<sheets><sheet name="x"/></sheets>)"}, {"xl/worksheets/sheet1.xml", kEmptySheet}},
       "malformed spreadsheetml: sheet element outside the workbook's sheets list"},
      {{{"xl/workbook.xml", workbook(R"(<sheets><sheet name="x" r:id="rId1"/></sheets>)")},
        {"xl/_rels/workbook.xml.rels", rels(rel("rId1", "worksheet", "sheet1.xml") + rel("rId2", "sharedStrings", "sheet1.xml"))},
        {"xl/sheet1.xml", kEmptySheet}},
       "malformed spreadsheetml: part xl/sheet1.xml is both a sheet and the shared strings"},
      {{{"xl/workbook.xml", workbook(R"(<sheets><sheet name="x" r:id="rId1"/></sheets>)")},
        {"xl/_rels/workbook.xml.rels", rels(rel("rId1", "worksheet", "sheet1.xml", " TargetMode=\"External\""))},
        {"xl/worksheets/sheet1.xml", kEmptySheet},
        {"xl/sheet1.xml", kEmptySheet}},
       "malformed spreadsheetml: sheet x names an external part"},
  };
  for (auto& c : cases) {
    auto r = read_workbook_package(make_parts(c.files));
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
}

// XML parts in UTF-16 behind a byte-order mark are legal XML; they open as
// any other part does, the shared strings among them.
TEST(Package, Utf16PartsOpen) {
  // This text is UTF-8 although its declaration says UTF-16; encode_part_text makes the bytes
  // match. The first string has a character that fits one UTF-16 unit, the second U+1F600, which
  // needs a surrogate pair, so a wrong byte order or unit-wise decoding would show.
  const std::string sst = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><sst xmlns=\"" + std::string(testing::kMain) +
                          "\"><si><t>h\xC3\xA9</t></si><si><t>\xF0\x9F\x98\x80</t></si></sst>";
  for (opc::TextEncoding enc : {opc::TextEncoding::Utf16Le, opc::TextEncoding::Utf16Be}) {
    // The default package has no sharedStrings relationship, so the part is found by its default
    // name.
    auto r = read_workbook_package(testing::one_sheet_package(
        R"(<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row></sheetData>)",
        {{"xl/sharedStrings.xml", opc::encode_part_text(sst, enc, true)}}));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    const auto& cells = r->model.sheets[0].cells;
    EXPECT_EQ(cells.find(0, 0)->value, model::CellValue::text("h\xC3\xA9"));
    EXPECT_EQ(cells.find(0, 1)->value, model::CellValue::text("\xF0\x9F\x98\x80"));
    ASSERT_TRUE(r->source.shared_strings_template);
    EXPECT_EQ(r->source.shared_strings_template->encoding, enc);
  }
}

// Each input is built to cost far more than its meaning: entities that multiply, deep nesting, and
// long lists. The first four must end in a specific error, the last in a bounded result.
TEST(Package, HostileParts) {
  std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;&lol;">]>
    <sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si><t>&lol2;</t></si></sst>)";
  auto b = read_workbook_package(testing::one_sheet_package("<sheetData/>", {{"xl/sharedStrings.xml", bomb}}));
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().display(), "malformed spreadsheetml: unresolvable entity &lol2;");

  // The elements are never closed, so the markup is also ill-formed at its end; the expected error
  // shows that the depth cap stops the reading first.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  auto d = read_workbook_package(testing::one_sheet_package(deep));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), "xml nesting exceeded depth cap");

  // 65537 is one more than 65536. The workbook part is swapped for one with that many names, while
  // the default relationships still resolve rId1 for its sheet.
  std::string names;
  for (int i = 0; i < 65537; ++i) names += "<definedName name=\"n\">1</definedName>";
  auto n = read_workbook_package(testing::one_sheet_package(
      "", {{"xl/workbook.xml", workbook("<sheets><sheet name=\"S\" r:id=\"rId1\"/></sheets><definedNames>" + names +
                                        "</definedNames>")}}));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().display(), "defined name count exceeded cap");

  std::string links;
  for (int i = 0; i < 65537; ++i) links += "<hyperlink ref=\"A1\" location=\"S!A1\"/>";
  auto h = read_workbook_package(testing::one_sheet_package("<hyperlinks>" + links + "</hyperlinks>"));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().display(), "worksheet hyperlink count exceeded cap");

  // Unlike the lists above, this one is accepted. Applying each of the 200000 elements to all
  // 16384 columns would take 3276800000 writes, but the result holds one width per column, however
  // often the range repeats.
  std::string cols;
  for (int i = 0; i < 200000; ++i) cols += "<col min=\"1\" max=\"16384\" width=\"3\"/>";
  auto c = read_workbook_package(testing::one_sheet_package("<cols>" + cols + "</cols>"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->model.sheets[0].column_widths.size(), 16384u);
}

}  // namespace
}  // namespace vantreo::read
