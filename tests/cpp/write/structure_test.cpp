/*
 * Checks saves that alter a sheet's structure: column records, inserted and deleted rows, text
 * that needs escaping, a deleted sheet, hyperlinks and freeze panes. The row and column tests
 * build a small sheet with with_sheet1, move the cells in the model themselves, and hand
 * saved_sheet1 a map that tells where source rows and columns went. Model and map have to agree,
 * since saved_sheet1 reopens the result and compares its cells with the model. The tests then look
 * for exact markup, so authored attributes that should survive are checked as well.
 */
#include <gtest/gtest.h>

#include "support.hpp"

namespace vantreo::write {
namespace {

using namespace testing;
namespace m = vantreo::model;

// The row and column limits of a worksheet in this format. The runs in the structure maps are cut
// so that they end at these limits.
constexpr std::uint32_t kRows = 1048576, kCols = 16384;

// Replaces the whole first sheet and leaves the rest of the sample package as it is, so a test
// controls every element in that sheet.
std::vector<opc::PackagePart> with_sheet1(const std::string& body) {
  auto parts = sample_package(kSampleData);
  for (auto& p : parts)
    if (p.name == "xl/worksheets/sheet1.xml")
      p.data = opc::SharedBytes(std::string("<worksheet xmlns=\"") + kMain + "\">" + body + "</worksheet>");
  return parts;
}

// Saves the edited workbook and returns the text of its first sheet, or an empty string if the
// save fails. Without a map, only the content counts as changed.
std::string saved_sheet1(Opened& o, std::optional<SheetStructureMap> map = std::nullopt) {
  PatchInputs in = o.inputs();
  if (map) in.structure_maps[0] = std::move(map);
  in.modified = true;
  // Reading map after the move is fine: a moved-from optional still holds a value, so has_value()
  // tells whether a map was passed.
  in.structure_changed = map.has_value();
  auto out = patch_package(in);
  EXPECT_TRUE(out) << out.error().display();
  if (!out) return {};
  std::string s = part_text(*out, "xl/worksheets/sheet1.xml");
  auto again = read::read_workbook_package(*out);
  EXPECT_TRUE(again) << again.error().display();
  if (again) {
    EXPECT_EQ(again->model.sheets[0].cells, o.read.model.sheets[0].cells);
  }
  return s;
}

m::Cell num(double v) { return m::Cell::constant(m::CellValue::number(v)); }

TEST(ColumnsPatch, SplitsShiftsAndDropsAuthoredRecords) {
  const std::string cols = "<cols><col min=\"2\" max=\"4\" width=\"12\" customWidth=\"1\" style=\"3\"/></cols>";
  const std::string data = "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"E1\"><v>2</v></c></row></sheetData>";
  struct Case {
    const char* what;
    // Edits the sheet and returns the map for it, or nullopt when no row or column moved.
    std::function<std::optional<SheetStructureMap>(m::Sheet&)> edit;
    std::string expected_cols;  // empty: no cols element
  };
  const Case cases[] = {
      {"width of C changed",
       [](m::Sheet& s) {
         // Index 2 is column C, in the middle of the record for columns 2 to 4. The record splits
         // in three, and the middle one takes the new width but keeps style 3.
         s.column_widths.insert_or_assign(2, 20);
         return std::nullopt;
       },
       "<cols><col min=\"2\" max=\"2\" width=\"12\" customWidth=\"1\" style=\"3\"/><col min=\"3\" max=\"3\" style=\"3\" "
       "width=\"20\" customWidth=\"1\"/><col min=\"4\" max=\"4\" width=\"12\" customWidth=\"1\" style=\"3\"/></cols>"},
      {"column inserted before B",
       [](m::Sheet& s) {
         s.column_widths.clear();
         for (std::uint32_t c : {2u, 3u, 4u}) s.column_widths.insert_or_assign(c, 12);
         s.erase_cell(0, 4);
         s.set_cell(0, 5, num(2));
         // Each run is source start, count and new start. Column A stays, and the columns from
         // index 1 move to index 2, so the record for 2 to 4 becomes 3 to 5. The count is kCols -
         // 2 because the last column would leave the sheet.
         return SheetStructureMap{{{0, kRows, 0}}, {{0, 1, 0}, {1, kCols - 2, 2}}};
       },
       "<cols><col min=\"3\" max=\"5\" width=\"12\" customWidth=\"1\" style=\"3\"/></cols>"},
      {"columns B to D deleted",
       [](m::Sheet& s) {
         s.column_widths.clear();
         s.erase_cell(0, 4);
         s.set_cell(0, 1, num(2));
         // Indexes 1 to 3 are in no run, which marks them as deleted, and E moves to index 1. The
         // record covered just those columns, so the cols element disappears with it.
         return SheetStructureMap{{{0, kRows, 0}}, {{0, 1, 0}, {4, kCols - 4, 1}}};
       },
       ""},
      {"model-only width of 0 placed in column order",
       [](m::Sheet& s) {
         s.column_widths.insert_or_assign(0, 0);
         s.column_widths.insert_or_assign(6, 0.5);
         return std::nullopt;
       },
       "<cols><col min=\"1\" max=\"1\" width=\"0\" customWidth=\"1\" hidden=\"1\"/>" + cols.substr(6, cols.size() - 13) +
           "<col min=\"7\" max=\"7\" width=\"0.5\" customWidth=\"1\"/></cols>"},
  };
  for (const Case& c : cases) {
    Opened o = open_parts(with_sheet1(cols + data));
    auto map = c.edit(o.read.model.sheets[0]);
    std::string sheet = saved_sheet1(o, map);
    if (c.expected_cols.empty()) {
      EXPECT_EQ(sheet.find("<cols"), std::string::npos) << c.what << "\n" << sheet;
    } else {
      EXPECT_NE(sheet.find(c.expected_cols), std::string::npos) << c.what << "\n" << sheet;
    }
  }
}

TEST(SheetDataPatch, InsertedAndDeletedRowsRenumberKeptRows) {
  const std::string data =
      "<sheetData>\n<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>\n<row r=\"2\" spans=\"1:1\"><c r=\"A2\" s=\"0\"><v>2</v></c></row>\n</sheetData>";
  {
    Opened o = open_parts(with_sheet1(data));
    m::Sheet& s = o.read.model.sheets[0];
    const m::Sheet& base = o.read.source.baseline.sheets[0];
    s.cells.clear();
    // The cells come from the baseline because the model's own were just cleared. Each goes one
    // row down, matching the map, which moves the rows from 0 to 1.
    s.set_cell(1, 0, *base.cell(0, 0));
    s.set_cell(2, 0, *base.cell(1, 0));
    std::string sheet = saved_sheet1(o, SheetStructureMap{{{0, kRows - 1, 1}}, {{0, kCols, 0}}});
    // Row numbers and cell references are renumbered together, while spans, the style attribute
    // and the line breaks between rows stay as authored.
    EXPECT_NE(sheet.find("<sheetData>\n<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>\n<row r=\"3\" spans=\"1:1\"><c r=\"A3\" "
                         "s=\"0\"><v>2</v></c></row>\n</sheetData>"),
              std::string::npos)
        << sheet;
  }
  {
    Opened o = open_parts(with_sheet1(data));
    m::Sheet& s = o.read.model.sheets[0];
    // Copied before the clear below, which destroys the cell that the pointer refers to.
    const m::Cell second = *s.cell(1, 0);
    s.cells.clear();
    s.set_cell(0, 0, second);
    // Source row 0 is in no run, so it is dropped, and the second row takes its number.
    std::string sheet = saved_sheet1(o, SheetStructureMap{{{1, kRows - 1, 0}}, {{0, kCols, 0}}});
    EXPECT_NE(sheet.find("<sheetData>\n<row r=\"1\" spans=\"1:1\"><c r=\"A1\" s=\"0\"><v>2</v></c></row>\n</sheetData>"),
              std::string::npos)
        << sheet;
  }
}

TEST(PatchSave, ControlCharactersAndEscapeLookalikesRoundTrip) {
  // The NUL is added as a single character because a literal would end there. The last words look
  // like the format's _xHHHH_ escapes: left as they are, _x0041_ would read back as the letter A,
  // so the save must escape them too.
  const std::string text = std::string("bell\x07 cr\r tab\t lf\n nul") + '\0' + " literal _x0041_ and _X0041_";
  for (bool in_table : {true, false}) {
    Opened o = open_parts(sample_package(kSampleData));
    o.read.model.sheets[0].set_cell(1, 0, m::Cell::constant(m::CellValue::text(text)));
    // With false the text is in the cell but not in the shared table, and it must survive that way
    // as well.
    if (in_table) o.read.model.shared_strings.push_back(m::SharedText(text));
    PatchInputs in = o.inputs();
    in.modified = true;
    auto out = patch_package(in);
    ASSERT_TRUE(out) << out.error().display();
    auto again = read::read_workbook_package(*out);
    ASSERT_TRUE(again) << again.error().display();
    const m::Cell* c = again->model.sheets[0].cell(1, 0);
    ASSERT_TRUE(c && c->value.is_text()) << in_table;
    EXPECT_EQ(c->value.as_text(), text) << in_table;
  }
}

TEST(PatchSave, DeletedSheetTakesItsPartsAlong) {
  auto parts = sample_package(kSampleData);
  // Gives the second sheet a comments part through its relationships, to show that a deleted sheet
  // takes along what it refers to, not just its own part.
  parts.push_back({"xl/worksheets/_rels/sheet2.xml.rels",
                   opc::SharedBytes("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
                                    rel("rId1", "comments", "../comments1.xml") + "</Relationships>")});
  parts.push_back({"xl/comments1.xml", opc::SharedBytes(std::string("<comments xmlns=\"") + kMain + "\"/>")});
  Opened o = open_parts(std::move(parts));
  o.read.model.sheets.pop_back();
  PatchInputs in = o.inputs();
  // The vectors with one entry per sheet shrink together with model.sheets; patch_package refuses
  // a count of origins that differs from the sheets.
  in.sheet_origins.pop_back();
  in.authored_shared_strings.pop_back();
  in.structure_maps.pop_back();
  in.modified = true;
  in.structure_changed = true;
  auto out = patch_package(in);
  ASSERT_TRUE(out) << out.error().display();
  for (const char* gone : {"xl/worksheets/sheet2.xml", "xl/worksheets/_rels/sheet2.xml.rels", "xl/comments1.xml"})
    EXPECT_EQ(part_text(*out, gone), "<absent>") << gone;
  for (const char* part : {"[Content_Types].xml", "xl/_rels/workbook.xml.rels", "xl/workbook.xml"}) {
    EXPECT_EQ(part_text(*out, part).find("sheet2.xml"), std::string::npos) << part;
    EXPECT_EQ(part_text(*out, part).find("Other"), std::string::npos) << part;
  }
  auto again = read::read_workbook_package(*out);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->model.sheets.size(), 1u);
}

}  // namespace
}  // namespace vantreo::write

namespace vantreo::write {
namespace {

TEST(WorksheetRewrite, HyperlinksAndFreezePaneReadBackAndKeepAuthoredViews) {
  const std::string views =
      "<sheetViews><sheetView tabSelected=\"1\" zoomScale=\"120\" workbookViewId=\"0\"><selection activeCell=\"B2\"/>"
      "</sheetView></sheetViews>";
  const std::string data = "<sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData>";
  Opened o = open_parts(with_sheet1(views + data));
  m::Sheet& s = o.read.model.sheets[0];
  s.freeze_pane = m::FreezePane{1, 2, m::cell_ref(1, 2)};
  m::Hyperlink external;
  external.range = m::CellRange{m::cell_ref(0, 0), m::cell_ref(0, 0)};
  // The ampersand and the quotes have to be escaped in the relationship's attribute and come back
  // unchanged on reopening.
  external.external_target = "https://example.com/?a=1&b=\"2\"";
  external.tooltip = "see <here>";
  m::Hyperlink internal;
  internal.range = m::CellRange{m::cell_ref(1, 1), m::cell_ref(2, 2)};
  // A link inside the workbook has a location and no external target. Only the external one is
  // expected to need TargetMode in the relationships part.
  internal.location = "'Other'!A1";
  s.hyperlinks = {external, internal};
  PatchInputs in = o.inputs();
  in.modified = true;
  auto out = patch_package(in);
  ASSERT_TRUE(out) << out.error().display();
  const std::string sheet = part_text(*out, "xl/worksheets/sheet1.xml");
  // The authored view keeps its attributes and selection; the pane is added to it.
  EXPECT_NE(sheet.find("<sheetView tabSelected=\"1\" zoomScale=\"120\" workbookViewId=\"0\"><pane "), std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find("<selection activeCell=\"B2\"/>"), std::string::npos) << sheet;
  const std::string rels = part_text(*out, "xl/worksheets/_rels/sheet1.xml.rels");
  EXPECT_NE(rels.find("TargetMode=\"External\""), std::string::npos) << rels;
  // A sheet that gains a relationships part also needs a content type for the rels extension, or
  // the package would hold a part of no known type.
  EXPECT_NE(part_text(*out, "[Content_Types].xml").find("Extension=\"rels\""), std::string::npos);
  auto again = read::read_workbook_package(*out);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->model.sheets[0].freeze_pane, s.freeze_pane);
  EXPECT_EQ(again->model.sheets[0].hyperlinks, s.hyperlinks);

  // Removing them all drops the relationships part and the pane, keeping the view.
  Opened o2 = open_parts(*out);
  o2.read.model.sheets[0].freeze_pane.reset();
  o2.read.model.sheets[0].hyperlinks.clear();
  PatchInputs in2 = o2.inputs();
  in2.modified = true;
  auto out2 = patch_package(in2);
  ASSERT_TRUE(out2) << out2.error().display();
  const std::string sheet2 = part_text(*out2, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheet2.find("<pane"), std::string::npos) << sheet2;
  EXPECT_EQ(sheet2.find("<hyperlinks"), std::string::npos) << sheet2;
  EXPECT_NE(sheet2.find("<selection activeCell=\"B2\"/>"), std::string::npos) << sheet2;
  EXPECT_EQ(part_text(*out2, "xl/worksheets/_rels/sheet1.xml.rels"), "<absent>");
}

}  // namespace
}  // namespace vantreo::write
