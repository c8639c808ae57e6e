/*
 * Reads worksheets from small packages built in memory and checks the cells, sizes, panes, merges
 * and hyperlinks that come out. Most tests go through read_one, which wraps a sheet body into a
 * package and runs the full workbook reading. A few call the date, merge and hyperlink functions
 * directly. Positions in the model are zero-based, while the XML counts from one, so row 3 is
 * checked as index 2. Several tests compare the laid-out value with the source value stored beside
 * it.
 */
#include "read/worksheet.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "read/workbook_reader.hpp"

namespace vantreo::read {
namespace {

namespace m = vantreo::model;

// sst and wbpr are optional, and empty text leaves the part out. A given wbpr goes in front of the
// sheet list of a workbook part that names one sheet, "S", the name the fault test expects.
Result<WorkbookReadResult> read_one(const std::string& sheet_body, const std::string& sst = "",
                                    const std::string& wbpr = "") {
  std::vector<std::pair<std::string, std::string>> extra;
  if (!sst.empty())
    extra.emplace_back("xl/sharedStrings.xml", std::string("<sst xmlns=\"") + testing::kMain + "\">" + sst + "</sst>");
  if (!wbpr.empty())
    extra.emplace_back("xl/workbook.xml",
                       testing::workbook(wbpr + "<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"));
  return read_workbook(testing::one_sheet_package(sheet_body, extra));
}

TEST(Worksheet, CellValues) {
  auto r = read_one(R"(<sheetData><row r="1">
      <c r="A1" t="b"><v>true</v></c><c r="B1" t="b"><v>1</v></c>
      <c r="C1" t="e"><v>#N/A</v></c><c r="D1" t="e"><v>#n/a</v></c>
      <c r="E1" t="s"><v> 1 </v></c><c r="F1" t="s"><v>2</v></c>
      <c r="G1" t="str"><v> x </v></c><c r="H1" t="inlineStr"><is><r><t>ri</t></r><r><t>ch</t></r></is></c>
      <c r="I1"><v> 2.5 </v></c><c r="J1" s="3"/><c/><c><is><t>z</t></is></c>
      <c r="M1"><f>A1+1</f></c><c r="N1" t="d"><v>2024-03-01T12:00:00</v></c></row>
      <row><c t="n"><v>7</v></c><c r="D2"><v>8</v></c><c><v>9</v></c></row></sheetData>)",
                    "<si><t>zero</t></si><si><t>one</t></si>");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& cells = r->model.sheets[0].cells;
  // A boolean cell is true for "1"; the word "true" reads as false.
  EXPECT_EQ(cells.find(0, 0)->value, m::CellValue::boolean(false));
  EXPECT_EQ(cells.find(0, 1)->value, m::CellValue::boolean(true));
  EXPECT_EQ(cells.find(0, 2)->value, m::CellValue::error(m::CellErrorKind::NA));
  // Error codes are matched by case, so "#n/a" is no known error and stays as text.
  EXPECT_EQ(cells.find(0, 3)->value, m::CellValue::text("#n/a"));
  // The index " 1 " is trimmed before it is looked up, whereas the text of a str cell in G1 keeps
  // its spaces.
  EXPECT_EQ(cells.find(0, 4)->value, m::CellValue::text("one"));
  EXPECT_EQ(cells.find(0, 5), nullptr);  // index past the table, no style
  EXPECT_EQ(cells.find(0, 6)->value, m::CellValue::text(" x "));
  EXPECT_EQ(cells.find(0, 7)->value, m::CellValue::text("rich"));
  EXPECT_EQ(cells.find(0, 8)->value, m::CellValue::number(2.5));
  // A cell with a style but no value is kept as an empty cell. The bare c element after it has
  // neither and leaves nothing behind.
  EXPECT_TRUE(cells.find(0, 9)->value.is_empty());
  EXPECT_EQ(cells.find(0, 9)->style, 3u);
  EXPECT_EQ(cells.find(0, 10), nullptr);
  // Without t="inlineStr" the is element is ignored, so this cell has no value and is not stored.
  EXPECT_EQ(cells.find(0, 11), nullptr);
  EXPECT_EQ(cells.find(0, 12)->formula_text(), "A1+1");
  // 2024-03-01 is day 45352 and noon adds half a day.
  EXPECT_EQ(cells.find(0, 13)->value, m::CellValue::number(45352.5));
  // A row without r follows the one before it, so this is row 2. Cells without r count on from
  // their neighbour: after D2 in column 3 comes column 4.
  EXPECT_EQ(cells.find(1, 0)->value, m::CellValue::number(7));
  EXPECT_EQ(cells.find(1, 4)->value, m::CellValue::number(9));
  // E1 alone is recorded, since the index in F1 points past the table.
  EXPECT_EQ(r->shared_string_cells[0].size(), 1u);
  EXPECT_EQ(*r->shared_string_cells[0].get(m::CellPos{0, 4}), 1u);
  // M1 has a formula but no v element, so it is listed as lacking a stored result.
  EXPECT_EQ(r->inline_string_cells[0].missing_result_cells, (std::vector<m::CellPos>{{0, 12}}));
  EXPECT_EQ(*r->inline_string_cells[0].inline_rich_texts.get(m::CellPos{0, 7}), "rich");
}

TEST(Worksheet, Errors) {
  // A null error means that just the kind of the failure is checked, as for the repeated
  // attribute, which is a fault of the XML itself. The out-of-range rows and columns sit one step
  // past the sheet: row 1048577 and column XFE after XFD.
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"(<sheetData><row r="x"/></sheetData>)", "malformed spreadsheetml: bad index x"},
      {R"(<sheetData><row r="0"/></sheetData>)", "malformed spreadsheetml: index out of range 0"},
      {R"(<sheetData><row r="1048577"/></sheetData>)", "malformed spreadsheetml: index out of range 1048577"},
      {R"(<c r="a1"/>)", "malformed spreadsheetml: bad cell ref a1"},
      {R"(<c r="11"/>)", "malformed spreadsheetml: bad cell ref 11"},
      {R"(<c r="A"/>)", "malformed spreadsheetml: bad cell ref A"},
      {R"(<c r="A1B"/>)", "malformed spreadsheetml: bad cell ref A1B"},
      {R"(<c r="XFE1"/>)", "malformed spreadsheetml: bad cell ref XFE1"},
      {R"(<c r="A0"/>)", "malformed spreadsheetml: bad cell ref A0"},
      {R"(<c r="A1048577"/>)", "malformed spreadsheetml: bad cell ref A1048577"},
      {R"(<c r="A1"><v>1,5</v></c>)", "malformed spreadsheetml: bad number 1,5"},
      {R"(<c r="A1" t="d"><v>2024-02-30</v></c>)", "malformed spreadsheetml: bad number 2024-02-30"},
      {R"(<mergeCell ref="A1:"/>)", "malformed spreadsheetml: bad merge ref A1:"},
      {R"(<hyperlink ref="a1" location="S!A1"/>)", "malformed spreadsheetml: bad hyperlink ref a1"},
      {R"(<c r="A1" t="s" t="s"/>)", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_one(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    if (c.error) EXPECT_EQ(r.error().display(), c.error);
    else EXPECT_EQ(r.error().kind, SpreadsheetErrorKind::Xml);
  }
}

// References the quick reading takes and those it leaves to the general
// parser land on the same cells.
TEST(Worksheet, CellReferencesPlaceCells) {
  // Each cell sits in a row element marked 1, so the cell's own reference decides where it lands.
  // Letters count in base 26 from A = 1: ZZ is 26 * 26 + 26 = 702, which is index 701.
  struct Case {
    const char* ref;
    std::uint32_t row, col;
  } cases[] = {{"A1", 0, 0},        {"T100000", 99999, 19}, {"XFD1048576", 1048575, 16383}, {"AA10", 9, 26},
               {"$B$2", 1, 1},      {"C03", 2, 2},          {"D0000001", 0, 3},             {"ZZ7", 6, 701}};
  for (const auto& c : cases) {
    const std::string body = std::string(R"(<sheetData><row r="1"><c r=")") + c.ref + R"("><v>5</v></c></row></sheetData>)";
    auto r = read_one(body);
    ASSERT_TRUE(r.has_value()) << c.ref;
    const auto& cells = r->model.sheets[0].cells;
    ASSERT_EQ(cells.size(), 1u) << c.ref;
    EXPECT_EQ(cells.begin()->row(), c.row) << c.ref;
    EXPECT_EQ(cells.begin()->col(), c.col) << c.ref;
  }
}

TEST(Worksheet, DateCellsFollowTheDateSystem) {
  EXPECT_EQ(parse_iso_date_serial("1900-01-01", m::DateSystem::V1900), 1.0);
  // Serial 60 falls between these two dates: the 1900 system counts a February 29 that the year
  // didn't have. The text "1900-02-29" itself is refused below.
  EXPECT_EQ(parse_iso_date_serial("1900-02-28", m::DateSystem::V1900), 59.0);
  EXPECT_EQ(parse_iso_date_serial("1900-03-01", m::DateSystem::V1900), 61.0);
  // The 1904 system starts at 0 on January 1, so January 2 is 1.
  EXPECT_EQ(parse_iso_date_serial("1904-01-02", m::DateSystem::V1904), 1.0);
  // A time alone is a fraction of a day; in the next case 06:00 adds 0.25, and the fraction of a
  // second and the Z are accepted.
  EXPECT_EQ(parse_iso_date_serial("12:00", m::DateSystem::V1900), 0.5);
  EXPECT_EQ(parse_iso_date_serial("2024-03-01T06:00:00.000Z", m::DateSystem::V1900), 45352.25);
  for (const char* bad : {"2024-13-01", "1900-02-29", "1899-01-01", "2024-01-01T25:00", "yesterday"})
    EXPECT_FALSE(parse_iso_date_serial(bad, m::DateSystem::V1900)) << bad;
  // The same date would be 1463 in the 1900 system, so a result of 1 shows that the workbook's
  // setting reaches its cells.
  auto r = read_one(R"(<sheetData><row r="1"><c r="A1" t="d"><v>1904-01-02</v></c></row></sheetData>)", "",
                    R"(<workbookPr date1904="1"/>)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model.sheets[0].cells.find(0, 0)->value, m::CellValue::number(1.0));
}

TEST(Worksheet, CellTextEscapesAreDecoded) {
  // Shared, inline and formula-string texts all carry _xHHHH_ escapes; a
  // written _x005F_ keeps a literal "_x" sequence from decoding further.
  auto r = read_one(
      "<sheetData><row r=\"1\">"
      "<c r=\"A1\" t=\"s\"><v>0</v></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>a_x000D_b</t></is></c>"
      "<c r=\"C1\" t=\"str\"><f>CHAR(7)</f><v>_x0007_</v></c>"
      "</row></sheetData>",
      "<si><t>x_x005F_x0041_y</t></si>");
  ASSERT_TRUE(r.has_value());
  const auto& cells = r->model.sheets[0].cells;
  // _x005F_ decodes to an underscore, and the "x0041_" after it is then plain text because decoded
  // output isn't scanned again.
  EXPECT_EQ(cells.find(0, 0)->value.as_text(), "x_x0041_y");
  EXPECT_EQ(cells.find(0, 1)->value.as_text(), "a\rb");
  EXPECT_EQ(cells.find(0, 2)->value.as_text(), "\x07");
}

TEST(Worksheet, SharedStringCellsShareStorage) {
  // Copying this text into every cell would take 20000 x 32768 bytes, about 655 MB.
  std::string big(32768, 'w');
  std::string body = "<sheetData>";
  for (int i = 1; i <= 20000; ++i)
    body += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\" t=\"s\"><v>0</v></c></row>";
  body += "</sheetData>";
  auto r = read_one(body, "<si><t>" + big + "</t></si>");
  ASSERT_TRUE(r.has_value());
  const auto& table = r->model.shared_strings;
  std::size_t n = 0;
  for (const auto& e : r->model.sheets[0].cells) {
    // ASSERT stops at the first cell with its own copy, instead of reporting up to 20000 failures.
    ASSERT_TRUE(e.cell.value.shared_text().same_buffer(table[0]));
    ++n;
  }
  EXPECT_EQ(n, 20000u);
}

// Cells lend the table's texts while the sheet is read: cells overwritten
// during the read, a read that fails after lending, and cells that outlive
// the table must leave every count right (a sanitizer build sees any slip).
TEST(Worksheet, SharedStringCountsSettleWhateverTheReadDoes) {
  std::string body = "<sheetData>";
  // Every row writes its A cell twice, first with string 0 or 1 by turns and then with string 1.
  // The second wins, so 200 cells remain and all read "one".
  for (int i = 1; i <= 200; ++i)
    body += "<row r=\"" + std::to_string(i) + "\"><c r=\"A" + std::to_string(i) + "\" t=\"s\"><v>" +
            std::to_string(i % 2) + "</v></c><c r=\"A" + std::to_string(i) + "\" t=\"s\"><v>1</v></c></row>";
  const std::string sst = "<si><t>zero</t></si><si><t>one</t></si>";
  // Declared outside the block so that its cells live on after r, and the string table in it, are
  // destroyed.
  m::Sheet sheet("kept");
  {
    auto r = read_one(body + "</sheetData>", sst);
    ASSERT_TRUE(r.has_value());
    sheet = std::move(r->model.sheets[0]);
  }
  ASSERT_EQ(sheet.cells.size(), 200u);
  for (const auto& e : sheet.cells) EXPECT_EQ(e.cell.value.as_text(), "one");
  // The bad number comes in row 201, after 200 rows have already taken texts from the table.
  auto failed = read_one(body + "<row r=\"201\"><c r=\"A201\"><v>x</v></c></row></sheetData>", sst);
  ASSERT_FALSE(failed.has_value());
  // The expected text comes from the same fault in row 1, so the message must not depend on the
  // row.
  EXPECT_EQ(failed.error().display(), read_one("<sheetData><row r=\"1\"><c r=\"A1\"><v>x</v></c></row></sheetData>").error().display());
}

TEST(Worksheet, LayoutRecords) {
  auto r = read_one(R"(<sheetFormatPr defaultRowHeight="500" customHeight="1"/>
    <cols><col min="3" max="1" width="9"/><col min="5" max="6" width="-5"/><col min="1" max="1" style="4"/>
    <col min="2" max="2" hidden="on" width="7"/></cols>
    <sheetViews><sheetView><pane state="split" ySplit="4"/><pane state="frozen" ySplit="2"/></sheetView></sheetViews>
    <sheetData><row r="3" ht="20"/><row r="4" ht="20" hidden="1"/></sheetData>
    <mergeCells><mergeCell ref="A1:B2"/><mergeCell ref="B2:C3"/><mergeCell ref="C1:D2"/></mergeCells>)");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& s = r->model.sheets[0];
  // A default height of 500 is past the 409.5 limit and is dropped, though the customHeight flag
  // stays.
  EXPECT_EQ(s.default_row_height, std::nullopt);
  EXPECT_TRUE(s.custom_height);
  // The range is written backwards, min 3 and max 1, and column C still gets its width.
  EXPECT_EQ(*s.column_widths.get(2), 9.0);
  // A negative width is laid out as 0, and the source dimensions keep the -5.
  EXPECT_EQ(*s.column_widths.get(4), 0.0);
  EXPECT_EQ(*r->source_dimensions[0].column_widths.get(5), -5.0);
  // Column B is hidden, which "on" also states, so its width is 0 and not 7.
  EXPECT_EQ(*s.column_widths.get(1), 0.0);
  EXPECT_EQ(s.column_styles, (std::vector<m::ColumnStyle>{{0, 0, 4}}));
  // The first pane is merely split and is passed over; the frozen one has two rows, so scrolling
  // starts at row index 2.
  ASSERT_TRUE(s.freeze_pane);
  EXPECT_EQ(s.freeze_pane->frozen_rows, 2u);
  EXPECT_EQ(s.freeze_pane->top_left, m::cell_ref(2, 0));
  EXPECT_EQ(*s.row_heights.get(2), 20.0);
  EXPECT_EQ(*s.row_heights.get(3), 0.0);
  EXPECT_EQ(*r->source_dimensions[0].row_heights.get(3), 20.0);
  // B2:C3 shares cell B2 with the first merge and is dropped. C1:D2 overlaps that dropped merge
  // but not A1:B2, so it stays.
  ASSERT_EQ(s.merges.size(), 2u);
  EXPECT_EQ(m::format_range(s.merges[1]), "C1:D2");
}

// Sizes past Excel's limits are laid out at them; the part's own values stay
// with the source dimensions, which a save writes back.
TEST(Worksheet, SizesPastExcelLimitsAreHeldAtThem) {
  auto r = read_one(R"(<cols><col min="2" max="2" width="300"/></cols>
    <sheetData><row r="1" ht="500"/><row r="2" ht="409.5"/><row r="3" ht="600" hidden="1"/></sheetData>)");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  const auto& s = r->model.sheets[0];
  EXPECT_EQ(*s.column_widths.get(1), 255.0);
  EXPECT_EQ(*s.row_heights.get(0), 409.5);
  EXPECT_EQ(*s.row_heights.get(1), 409.5);
  // Hidden comes before the limit: a height of 600 gives 0, not 409.5.
  EXPECT_EQ(*s.row_heights.get(2), 0.0);
  EXPECT_EQ(*r->source_dimensions[0].column_widths.get(1), 300.0);
  EXPECT_EQ(*r->source_dimensions[0].row_heights.get(0), 500.0);
}

// A fault met while reading a sheet says which sheet, and which row when it
// lies inside one.
TEST(Worksheet, FaultsNameTheirSheetAndRow) {
  // row is the expected zero-based index, so a fault in row 9 gives 8. It is empty for a fault
  // outside any row, and also when the row's own number is the fault.
  struct Case {
    const char* body;
    std::optional<std::uint32_t> row;
  };
  const Case cases[] = {
      {R"(<sheetData><row r="2"><c r="A2"><v>1</v></c></row><row r="9"><c r="A9"/><c r="!!"/></row></sheetData>)", 8},
      {R"(<sheetData><row r="4"><c r="A4"><v>1</v></row></sheetData>)", 3},
      {R"(<sheetData><row r="0"/></sheetData>)", std::nullopt},
      {R"(<sheetData><row r="1"><c r="A1"/></row></sheetData><mergeCells><mergeCell ref="?"/></mergeCells>)",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = read_one(c.body);
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_EQ(r.error().sheet, "S") << c.body;
    EXPECT_EQ(r.error().row, c.row) << c.body;
  }
}

TEST(Worksheet, MergeOverlapFirstWins) {
  auto rng = [](const char* t) { return *m::parse_range(t); };
  // Order decides. The whole-sheet range in the last case comes after B2:C3 and is dropped, and
  // since a dropped range blocks nothing, D4:E5 stays.
  struct Case {
    std::vector<const char*> in, out;
  } cases[] = {
      {{"A1:B2", "B2:C3"}, {"A1:B2"}},
      {{"A1:B2", "C1:D2"}, {"A1:B2", "C1:D2"}},
      {{"A1:A1048576", "B1:B2", "A5:C5", "C1:C2"}, {"A1:A1048576", "B1:B2", "C1:C2"}},
      {{"B2:C3", "A1:XFD1048576", "D4:E5"}, {"B2:C3", "D4:E5"}},
  };
  for (const auto& c : cases) {
    std::vector<m::CellRange> in, want;
    for (auto t : c.in) in.push_back(rng(t));
    for (auto t : c.out) want.push_back(rng(t));
    EXPECT_EQ(remove_overlapping_merges(in), want);
  }
  // Many merges: a grid of 2x2 blocks plus overlapping duplicates, checked
  // against the pairwise rule on a sample.
  std::vector<m::CellRange> many;
  // Multiplying by the two constants spreads the ranges in a repeatable way; the product for c may
  // pass 2^32, where unsigned arithmetic wraps. The largest end is row 200002 and column 16001,
  // inside the sheet.
  for (std::uint32_t i = 0; i < 100000; ++i) {
    std::uint32_t r = (i * 7919u) % 200000u, c = (i * 104729u) % 16000u;
    many.push_back(m::CellRange{m::cell_ref(r, c), m::cell_ref(r + 1 + i % 3, c + 1 + i % 2)});
  }
  auto kept = remove_overlapping_merges(many);
  std::vector<m::CellRange> slow;
  // The pairwise check grows with the square of the count: 3000 ranges need at most about 4.5
  // million comparisons, while 100000 could need 5 billion.
  std::vector<m::CellRange> sample(many.begin(), many.begin() + 3000);
  for (const auto& a : sample) {
    bool hit = false;
    // Two ranges overlap when both their rows and their columns meet. Ends are inclusive, hence
    // <=.
    for (const auto& b : slow)
      hit = hit || (a.start.row <= b.end.row && b.start.row <= a.end.row && a.start.col <= b.end.col &&
                    b.start.col <= a.end.col);
    if (!hit) slow.push_back(a);
  }
  EXPECT_EQ(remove_overlapping_merges(sample), slow);
  EXPECT_GT(kept.size(), 0u);
}

TEST(Worksheet, Hyperlinks) {
  RelationshipMap rels;
  rels["rId1"] = Relationship{"https://example.com/", std::string(testing::kRel) + "/hyperlink", true};
  rels["rId2"] = Relationship{"../x.xml", std::string(testing::kRel) + "/hyperlink", false};
  auto a = read_hyperlink(R"(ref="B2:A1" r:id="rId1" location="" tooltip="")", &rels);
  // There are two levels: the outer result tells whether reading failed, the inner one whether
  // there is a link at all.
  ASSERT_TRUE(a.has_value() && a->has_value());
  // Corners written in reverse are put in order.
  EXPECT_EQ(m::format_range((*a)->range), "A1:B2");
  EXPECT_EQ((*a)->external_target, "https://example.com/");
  // An empty location counts as not given, but an empty tooltip is kept as empty text.
  EXPECT_EQ((*a)->location, std::nullopt);
  EXPECT_EQ((*a)->tooltip, "");
  // A relationship that isn't external, with no location beside it, gives no link and no error; so
  // does a link without a ref.
  EXPECT_FALSE(read_hyperlink(R"(ref="A1" r:id="rId2")", &rels)->has_value());
  EXPECT_FALSE(read_hyperlink(R"(location="S!A1")", &rels)->has_value());
  // Relationships may be null when the link has no r:id to look up.
  auto loc = read_hyperlink(R"(ref="A1" location="Sheet2!B3" display="go")", nullptr);
  EXPECT_EQ((*loc)->location, "Sheet2!B3");
  EXPECT_EQ((*loc)->display, "go");
}

TEST(Worksheet, Utf16PartOpens) {
  // Writing é as a character reference keeps the text ASCII, so adding a zero byte after each
  // character is enough to make it UTF-16, low byte first as the mark FF FE says.
  std::string xml = testing::worksheet(R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>h&#233;</t></is></c></row></sheetData>)");
  std::string le = "\xFF\xFE";
  for (char c : xml) le += std::string{c, '\0'};
  auto r = read_workbook(testing::one_sheet_package("", {{"xl/worksheets/sheet1.xml", le}}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->model.sheets[0].cells.find(0, 0)->value, m::CellValue::text("h\xC3\xA9"));
}

}  // namespace
}  // namespace vantreo::read
