/*
 * Exercises saving an opened workbook by patching its source parts. A typical test opens a package
 * with open_parts, edits the model, takes PatchInputs from inputs(), sets modified, calls
 * patch_package, then compares the resulting text with the source and often reopens the result.
 * The vectors in PatchInputs that run parallel to the sheets must be kept in step with the model
 * by the caller. The SaveParts tests cover the list underneath, which replaces, removes and adds
 * parts within a byte budget. The later tests also pass the rows that were written, which lets a
 * save splice those rows instead of comparing every cell.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "opc/zip.hpp"
#include "support.hpp"
#include "write/new_package.hpp"
#include "write/save_parts.hpp"

namespace vantreo::write {
namespace {

using namespace testing;
namespace m = vantreo::model;

// Zips the patched parts against the source archive. A failure is recorded with EXPECT_TRUE
// because ASSERT macros need a function returning void; the caller then gets an empty string, so
// its own comparison fails too.
std::string save_zip(const std::vector<opc::PackagePart>& parts, const std::string& source_zip) {
  auto z = opc::write_package_patched(parts, source_zip);
  EXPECT_TRUE(z.has_value()) << (z ? "" : z.error());
  return z ? *z : std::string();
}

TEST(PatchSave, UnchangedWorkbookKeepsEverySourceEntryRaw) {
  auto src_zip = opc::write_package(sample_package(kSampleData));
  ASSERT_TRUE(src_zip);
  auto parts = opc::read_package(*src_zip);
  ASSERT_TRUE(parts);
  Opened o = open_parts(std::move(*parts));
  // The modified flag is left alone here, so this is the road of a workbook nobody edited, and the
  // whole archive must come back equal.
  auto out = patch_package(o.inputs());
  ASSERT_TRUE(out) << out.error().display();
  std::string z = save_zip(*out, *src_zip);
  EXPECT_EQ(z, *src_zip);  // entries, order, CRC and compressed bytes
}

TEST(PatchSave, OneCellEditChangesOnlyThatCell) {
  auto src_zip = opc::write_package(sample_package(kSampleData));
  ASSERT_TRUE(src_zip);
  Opened o = open_parts(*opc::read_package(*src_zip));
  // Rows and columns are zero-based in the model, so (1, 0) is A2 in the markup.
  o.read.model.sheets[0].set_cell(1, 0, m::Cell::constant(m::CellValue::number(7.25)));
  PatchInputs in = o.inputs();
  // The edit to the model does not reach the inputs by itself; the test has to say that the
  // workbook was modified.
  in.modified = true;
  auto out = patch_package(in);
  ASSERT_TRUE(out) << out.error().display();
  std::string sheet = part_text(*out, "xl/worksheets/sheet1.xml");
  // The expected text is the source part with two replacements made by hand. Comparing the whole
  // part this way catches a stray change anywhere else in the sheet, which a search for the new
  // cell would miss.
  std::string expected = part_text(o.read.source.parts, "xl/worksheets/sheet1.xml");
  auto at = expected.find("<c r=\"A2\"><v>1.5</v></c>");
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, std::strlen("<c r=\"A2\"><v>1.5</v></c>"), "<c r=\"A2\"><v>7.25</v></c>");
  // The dimension the part declared did not span its cells.
  expected.replace(expected.find("A1:C9"), 5, "A1:C4");
  // The shared-formula group B2:B4 is untouched (its cells did not change).
  EXPECT_EQ(sheet, expected);
  for (const char* same : {"xl/worksheets/sheet2.xml", "xl/sharedStrings.xml", "xl/styles.xml"})
    EXPECT_EQ(part_text(*out, same), part_text(o.read.source.parts, same)) << same;
  // The calculation chain has to leave three places together: the part, its relationship and its
  // content type. An entry left behind would name a part that is no longer in the package.
  EXPECT_EQ(part_text(*out, "xl/calcChain.xml"), "<absent>");
  EXPECT_EQ(part_text(*out, "xl/_rels/workbook.xml.rels").find("calcChain"), std::string::npos);
  EXPECT_EQ(part_text(*out, "[Content_Types].xml").find("calcChain"), std::string::npos);
  // Cached formula results are not recomputed on save. B2 holds A2*2 with the cached value 3,
  // while 7.25*2 is 14.5, so fullCalcOnLoad tells the application that opens the file to calculate
  // again.
  EXPECT_NE(part_text(*out, "xl/workbook.xml").find("<calcPr calcId=\"191029\" fullCalcOnLoad=\"1\"/>"), std::string::npos);

  // Deterministic, and the unchanged entries are copied raw.
  std::string z1 = save_zip(*out, *src_zip);
  // Patching the same inputs a second time must give the same archive, so nothing in the output
  // may depend on the run.
  std::string z2 = save_zip(*patch_package(in), *src_zip);
  EXPECT_EQ(z1, z2);
  auto src_arch = opc::ZipArchive::open(*src_zip);
  auto new_arch = opc::ZipArchive::open(z1);
  ASSERT_TRUE(src_arch && new_arch);
  for (const char* raw : {"xl/worksheets/sheet2.xml", "xl/sharedStrings.xml", "xl/styles.xml"}) {
    // raw_data is compared between the two archives without unpacking, so an entry that was
    // compressed again with another result would fail even if its text were equal.
    auto a = src_arch->raw_data(*src_arch->find(raw));
    auto b = new_arch->raw_data(*new_arch->find(raw));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << raw;
  }
}

// Overwriting B3, a member of the shared group B2:B4, leaves the other members without a group to
// refer to. Each must then carry its own formula, shifted from the first: A2*2 at B2 becomes A4*2
// two rows down at B4. Their cached values 3 and 6 stay.
TEST(PatchSave, EditInsideSharedFormulaGroupDissolvesIt) {
  Opened o = open_parts(sample_package(kSampleData));
  o.read.model.sheets[0].set_cell(2, 1, m::Cell::constant(m::CellValue::number(99)));
  PatchInputs in = o.inputs();
  in.modified = true;
  auto out = patch_package(in);
  ASSERT_TRUE(out) << out.error().display();
  std::string sheet = part_text(*out, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(sheet.find("t=\"shared\""), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"B2\"><f>A2*2</f><v>3</v></c>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"B3\"><v>99</v></c>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"B4\"><f>A4*2</f><v>6</v></c>"), std::string::npos) << sheet;
}

TEST(PatchSave, NewCellRowHeightAndSpans) {
  Opened o = open_parts(sample_package(kSampleData));
  auto& s = o.read.model.sheets[0];
  s.set_cell(0, 4, m::Cell::constant(m::CellValue::text("alpha")));  // E1: its text keeps its authored entry for A1
  s.set_cell(6, 0, m::Cell::constant(m::CellValue::boolean(true)));  // new row 7
  // A height of zero is saved as a hidden row: key 3 is row 4, which gets ht, customHeight and
  // hidden together.
  s.row_heights.insert_or_assign(3, 0.0);
  // B1 goes away while its neighbours stay, so row 1 loses one cell and gains another in the same
  // save.
  s.erase_cell(0, 1);
  PatchInputs in = o.inputs();
  in.modified = true;
  auto out = patch_package(in);
  ASSERT_TRUE(out) << out.error().display();
  std::string sheet = part_text(*out, "xl/worksheets/sheet1.xml");
  // The new cell E1 is in column 5, so spans has to reach 5. The other row attributes, such as
  // dyDescent, are kept.
  EXPECT_NE(sheet.find("<row r=\"1\" spans=\"1:5\" x14ac:dyDescent=\"0.25\""), std::string::npos) << sheet;
  // The cells are matched as one run up to the end of the row, which proves both that B1 is gone
  // and that E1 comes after C1 in column order.
  EXPECT_NE(sheet.find("<c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\"><f>SUM(D1:D3)</f><v>6</v></c><c r=\"E1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">alpha</t></is></c></row>"),
            std::string::npos)
      << sheet;
  EXPECT_NE(sheet.find("<row r=\"4\" ht=\"0\" customHeight=\"1\" hidden=\"1\">"), std::string::npos) << sheet;
  // Row 7 is added after the last source row but before the line break that preceded the closing
  // tag, so the authored whitespace survives.
  EXPECT_NE(sheet.find("<row r=\"7\"><c r=\"A7\" t=\"b\"><v>1</v></c></row>\n</sheetData>"), std::string::npos) << sheet;
  // Reopens with the same cells.
  auto again = read::read_workbook_package(*out);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->model.sheets[0].cells, s.cells);
}

TEST(PatchSave, DefinedNameChangesAreNeverDropped) {
  struct Case {
    // Markup handed to sample_package for the workbook; it sets which names the source declares
    // before the model's list replaces them.
    std::string workbook_extra;
    std::vector<m::DefinedName> model;
  };
  const std::vector<Case> cases = {
      {"", {{"Total", "Data!$A$1", std::nullopt, false}}},  // no definedNames element in the source
      {"<definedNames><definedName name=\"A\">Data!$A$1</definedName></definedNames>",
       {{"A", "Data!$A$1", std::nullopt, false}, {"B", "Data!$B$1", std::nullopt, false}}},  // a name added
      {"<definedNames><definedName name=\"A\">Data!$A$1</definedName><definedName name=\"B\">Data!$B$1</definedName></definedNames>",
       {{"B", "Data!$B$1", std::nullopt, false}, {"A", "Data!$A$1", std::nullopt, false}}},  // reordered
  };
  for (const auto& c : cases) {
    Opened o = open_parts(sample_package(kSampleData, c.workbook_extra));
    o.read.model.defined_names = c.model;
    PatchInputs in = o.inputs();
    in.modified = true;
    auto out = patch_package(in);
    ASSERT_TRUE(out) << out.error().display();
    auto again = read::read_workbook_package(*out);
    ASSERT_TRUE(again) << again.error().display();
    // The lists are compared as ordered vectors, so a save that kept the names but ignored their
    // new order would fail the last case.
    EXPECT_EQ(again->model.defined_names, c.model) << c.workbook_extra;
  }
}

TEST(PatchSave, NewSheetGetsFreshPartIdAndRelationship) {
  Opened o = open_parts(sample_package(kSampleData));
  m::Sheet extra("New & <odd>");
  extra.set_cell(0, 0, m::Cell::constant(m::CellValue::text("gamma")));
  o.read.model.sheets.push_back(extra);
  // The table in the model must hold the new text for the cell to be written as a shared string;
  // the sharedStrings check below depends on it.
  o.read.model.shared_strings.push_back(m::SharedText("gamma"));
  PatchInputs in = o.inputs();
  // The three vectors below have one entry per sheet and grow together with model.sheets. A
  // nullopt origin marks a sheet that has no source part, so a new one is made for it.
  in.sheet_origins.push_back(std::nullopt);
  in.authored_shared_strings.emplace_back();
  in.structure_maps.emplace_back();
  in.modified = true;
  auto out = patch_package(in);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_NE(part_text(*out, "xl/worksheets/sheet3.xml"), "<absent>");
  // The numbers follow the ones in use: sheet1 and sheet2 exist, so the new part is sheet3 with
  // sheetId 3, and rId6 is the next free relationship id. The name is escaped because it holds an
  // ampersand and angle brackets.
  EXPECT_NE(part_text(*out, "xl/workbook.xml").find("<sheet name=\"New &amp; &lt;odd&gt;\" sheetId=\"3\" r:id=\"rId6\"/>"),
            std::string::npos)
      << part_text(*out, "xl/workbook.xml");
  EXPECT_NE(part_text(*out, "[Content_Types].xml").find("/xl/worksheets/sheet3.xml"), std::string::npos);
  // The authored rich entry is kept byte for byte; the new text is appended.
  EXPECT_NE(part_text(*out, "xl/sharedStrings.xml").find("<si><r><rPr><b/></rPr><t>beta</t></r></si><si><t xml:space=\"preserve\">gamma</t></si>"),
            std::string::npos);
  auto again = read::read_workbook_package(*out);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_EQ(again->model.sheets.size(), 3u);
  EXPECT_EQ(again->model.sheets[2].cells, extra.cells);
}

TEST(PatchSave, RefusalsComeBeforeTheUnchangedCase) {
  Opened o = open_parts(sample_package(kSampleData));
  // The first two entries are valid: empty is allowed, and so is a leading '#' before six digits.
  // The third is also six characters long, but 'x' is no hexadecimal digit, so the error names
  // index 2.
  o.read.model.styles.indexed_colors = {"", "#00ff00", "0x1234"};
  // The workbook is not marked as modified, and the error still has to come. Copying the source
  // unchanged must not hide a model that cannot be saved.
  auto out = patch_package(o.inputs());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(),
            "malformed spreadsheetml: indexed palette color at index 2 must be empty or six hexadecimal RGB digits with an optional '#'");
  // The palette is cleared first, or its error could stand in for the one about the origins.
  o.read.model.styles.indexed_colors.clear();
  PatchInputs in = o.inputs();
  in.sheet_origins.pop_back();
  EXPECT_EQ(patch_package(in).error().display(), "malformed spreadsheetml: sheet origin count does not match workbook");
}

// A theme relationship that leads nowhere means no theme; dropping it on save
// would make the default theme part, here unreadable, count on reopening.
TEST(PatchSave, RelationshipOfAnUnwrittenKindThatLeadsNowhereIsKept) {
  auto parts = sample_package(kSampleData);
  for (auto& p : parts) {
    if (p.name != "xl/_rels/workbook.xml.rels") continue;
    std::string text(p.data.view());
    // Inserted just before the closing tag so the relationships part stays well formed. Its target
    // does not exist in the package.
    text.insert(text.find("</Relationships>"), rel("rId6", "theme", "gone/theme1.xml"));
    p.data = opc::SharedBytes(std::move(text));
  }
  // This markup is deliberately cut short. If a save dropped the dangling relationship, the reader
  // would fall back on this part and the reopening below would fail.
  parts.push_back({"xl/theme/theme1.xml", opc::SharedBytes(std::string("<a:theme><broken"))});
  Opened o = open_parts(std::move(parts));
  o.read.model.sheets[0].set_cell(0, 0, m::Cell::constant(m::CellValue::number(-1)));
  PatchInputs in = o.inputs();
  in.modified = true;
  auto out = patch_package(in);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_NE(part_text(*out, "xl/_rels/workbook.xml.rels").find("gone/theme1.xml"), std::string::npos);
  auto again = read::read_workbook_package(*out);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->model.sheets[0].cell(0, 0)->value, m::CellValue::number(-1));
}

TEST(SaveParts, BudgetReplacementAndRemoval) {
  auto src = make_parts({{"xl/Workbook.xml", "abcd"}, {"a.xml", "x"}});
  SaveParts s = SaveParts::from_source(src);
  // The source holds 4 + 1 = 5 bytes, and the budget is twice that plus the fixed headroom.
  EXPECT_EQ(s.budget_remaining(), 2u * 5u + kSaveBudgetHeadroom);
  // The name differs from the stored one by a leading slash and by case, yet it must replace that
  // part and not add a second one. The stored spelling is the one that comes out.
  ASSERT_TRUE(s.put_generated("/xl/workbook.xml", "new"));
  s.remove("a.xml");
  // Removing a name that is not there does nothing, and a removed name can be put again, as the
  // next line does.
  s.remove("missing.xml");
  ASSERT_TRUE(s.put_generated("a.xml", "again"));
  // One byte over the budget is refused and the part is left out of the result; the next line
  // shows that exactly the remaining size is accepted.
  EXPECT_FALSE(s.put_generated("big.xml", std::string(s.budget_remaining() + 1, 'x')));
  ASSERT_TRUE(s.put_generated("fits.xml", std::string(s.budget_remaining(), 'x')));
  auto out = std::move(s).into_parts();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].name, "xl/Workbook.xml");
  EXPECT_EQ(out[0].data.view(), "new");
  EXPECT_EQ(out[1].name, "a.xml");
  EXPECT_EQ(out[2].name, "fits.xml");
  EXPECT_EQ(SaveParts::from_source({}).budget_remaining(), kSaveBudgetHeadroom);
}

TEST(SaveParts, NamesStoredInAnotherFormAreReplacedUnderTheirNormalForm) {
  auto src = make_parts({{"_rels/./.rels", "a"}, {"./[Content_Types].xml", "b"}, {"XL//Book.xml", "c"}, {"kept//x.xml", "d"}});
  SaveParts s = SaveParts::from_source(src);
  // Lookup ignores case and collapses the doubled slash, but the result keeps the authored
  // capitals. A name with no match comes back without its leading slash.
  EXPECT_EQ(s.name_for("xl/book.xml"), "XL/Book.xml");
  EXPECT_EQ(s.name_for("/xl/new.xml"), "xl/new.xml");
  for (const char* name : {"_rels/.rels", "[Content_Types].xml", "xl/book.xml"}) ASSERT_TRUE(s.put_generated(name, "new"));
  auto out = std::move(s).into_parts();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "_rels/.rels");
  EXPECT_EQ(out[1].name, "[Content_Types].xml");
  EXPECT_EQ(out[2].name, "XL/Book.xml");
  EXPECT_EQ(out[2].data.view(), "new");
  // A part that was not replaced keeps the name it was stored under, doubled slash included; only
  // replaced ones take their normal form.
  EXPECT_EQ(out[3].name, "kept//x.xml");
  EXPECT_TRUE(opc::validate_part_list(out));
}

TEST(SaveParts, WhatTheWorkbookHoldsIsCountedOnceWhenTheBudgetRunsShort) {
  SaveParts s = SaveParts::from_source({});
  int asked = 0;
  // The callback gives extra budget and is asked for lazily. The first part leaves 10 bytes, so
  // nothing is asked. The second needs 110, which is exactly 10 + 100, so the callback runs and
  // leaves zero. The third is refused without asking again, as the same amount must not be added
  // twice.
  s.count_held([&] {
    ++asked;
    return std::uint64_t{100};
  });
  ASSERT_TRUE(s.put_generated("a.xml", std::string(kSaveBudgetHeadroom - 10, 'x')));
  EXPECT_EQ(asked, 0);
  ASSERT_TRUE(s.put_generated("b.xml", std::string(110, 'x')));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(s.budget_remaining(), 0u);
  EXPECT_FALSE(s.put_generated("c.xml", "x"));
  EXPECT_EQ(asked, 1);
}

// Rows of numbers and shared strings with a shared-formula group and an
// array formula in the middle: most rows are copied whole on a small edit.
std::string many_rows_data(std::uint32_t rows) {
  std::string d;
  for (std::uint32_t r = 1; r <= rows; ++r) {
    const std::string n = std::to_string(r);
    // Row r has r.5 in column A and the shared string with index r % 2 in column B, so row 10 has
    // 10.5 and index 0.
    d += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + ".5</v></c><c r=\"B" + n + "\" t=\"s\"><v>" +
         std::to_string(r % 2) + "</v></c>";
    if (r == 10) d += "<c r=\"C10\"><f t=\"shared\" ref=\"C10:C12\" si=\"0\">A10*2</f><v>21</v></c>";
    // Members after the first carry only the group index, so they cannot be read without C10,
    // which holds the formula text.
    if (r == 11 || r == 12) d += "<c r=\"C" + n + "\"><f t=\"shared\" si=\"0\"/><v>1</v></c>";
    if (r == 15) d += "<c r=\"D15\"><f t=\"array\" ref=\"D15:D16\">A15:A16*2</f><v>31</v></c>";
    // D16 lies inside the array range D15:D16 but has only a value; the formula is on D15.
    if (r == 16) d += "<c r=\"D16\"><v>33</v></c>";
    d += "</row>";
  }
  return d;
}


TEST(PatchSave, SmallEditsReopenAsTheModelAndKeepOtherRowsVerbatim) {
  using Edit = void (*)(m::Sheet&);
  struct Case {
    const char* name;
    Edit edit;
    // Rows that the test skips when it looks for source bytes. They are allowed to change, not
    // required to.
    std::vector<std::uint32_t> touched;  // zero-based rows whose bytes may change
    std::vector<std::uint32_t> written;  // the rows the edit wrote, as the session records them
  };
  const Case cases[] = {
      {"top", [](m::Sheet& s) { s.set_cell(0, 0, m::Cell::constant(m::CellValue::number(-1))); }, {0}, {0}},
      {"middle", [](m::Sheet& s) { s.set_cell(19, 2, m::Cell::constant(m::CellValue::text("beta"))); }, {19}, {19}},
      {"bottom", [](m::Sheet& s) { s.set_cell(39, 1, m::Cell::constant(m::CellValue::boolean(true))); }, {39}, {39}},
      {"past the end", [](m::Sheet& s) { s.set_cell(44, 3, m::Cell::constant(m::CellValue::number(4))); }, {}, {44}},
      {"between rows", [](m::Sheet& s) {
         s.erase_cell(20, 0);
         s.erase_cell(20, 1);
         s.set_cell(20, 5, m::Cell::constant(m::CellValue::number(7)));
       }, {20}, {20}},
      {"cleared", [](m::Sheet& s) { s.erase_cell(5, 0); }, {5}, {5}},
      {"style", [](m::Sheet& s) {
         m::Cell c = *s.cell(7, 0);
         c.style = 0;
         s.set_cell(7, 0, c);
       }, {7}, {7}},
      {"new text", [](m::Sheet& s) { s.set_cell(25, 0, m::Cell::constant(m::CellValue::text("gamma"))); }, {25}, {25}},
      {"row height", [](m::Sheet& s) { s.row_heights.insert_or_assign(30, 21.75); }, {30}, {}},
      {"inside a shared group", [](m::Sheet& s) { s.set_cell(10, 2, m::Cell::constant(m::CellValue::number(8))); },
       {9, 10, 11}, {10}},
      {"inside an array", [](m::Sheet& s) { s.set_cell(15, 3, m::Cell::constant(m::CellValue::number(8))); },
       {14, 15}, {15}},
      {"undone", [](m::Sheet& s) {
         // A copy, not a pointer: set_cell replaces the cell it would point to. The row counts as
         // written, yet it ends up equal to the source, so its bytes must be kept.
         const m::Cell before = *s.cell(3, 0);
         s.set_cell(3, 0, m::Cell::constant(m::CellValue::number(0)));
         s.set_cell(3, 0, before);
       }, {}, {3}},
  };
  const std::string data = many_rows_data(40);
  // Each edit is saved twice, first with no written rows and then with them. Both roads must meet
  // the same expectations.
  for (const Case& c : cases) for (bool known : {false, true}) {
    SCOPED_TRACE(::testing::Message() << c.name << (known ? ", written rows known" : ""));
    Opened o = open_parts(sample_package(data));
    m::Sheet& s = o.read.model.sheets[0];
    c.edit(s);
    // An edit sees just its sheet, so the workbook's table is extended here for the one case that
    // brings new text.
    if (c.name == std::string_view("new text")) o.read.model.shared_strings.push_back(m::SharedText("gamma"));
    PatchInputs in = o.inputs();
    in.modified = true;
    if (known) in.written_rows = {c.written, std::vector<std::uint32_t>{}};
    auto out = patch_package(in);
    ASSERT_TRUE(out) << out.error().display();
    // The patched package and a package written from scratch reopen alike.
    auto fast = read::read_workbook_package(*out);
    ASSERT_TRUE(fast) << fast.error().display();
    // The package written from scratch is the reference: it uses no source bytes, so a mistake in
    // the splicing cannot appear on both sides.
    auto whole = write_new_package(o.read.model, 0);
    ASSERT_TRUE(whole) << whole.error().display();
    auto full = read::read_workbook_package(*whole);
    ASSERT_TRUE(full) << full.error().display();
    EXPECT_EQ(fast->model.sheets[0].cells, s.cells);
    EXPECT_EQ(fast->model.sheets[0].cells, full->model.sheets[0].cells);
    EXPECT_EQ(fast->model.sheets[0].row_heights, full->model.sheets[0].row_heights);

    const std::string sheet = part_text(*out, "xl/worksheets/sheet1.xml");
    const std::string source = part_text(o.read.source.parts, "xl/worksheets/sheet1.xml");
    for (std::uint32_t r = 0; r < 40; ++r) {
      if (std::find(c.touched.begin(), c.touched.end(), r) != c.touched.end()) continue;
      const std::string tag = "<row r=\"" + std::to_string(r + 1) + "\">";
      const auto at = source.find(tag);
      // The 6 is the length of the closing row tag, so the copied text runs from the opening tag
      // through the closing one.
      const std::string row = source.substr(at, source.find("</row>", at) + 6 - at);
      EXPECT_NE(sheet.find(row), std::string::npos) << "row " << r + 1 << " was not kept";
    }
  }
}

}  // namespace
}  // namespace vantreo::write

namespace vantreo::write {
namespace {

using namespace testing;
namespace m = vantreo::model;

// The written rows are trusted where the part indexes cleanly: a cell changed
// outside them keeps its source bytes, which shows which road a save took.
// Any doubt about the markup or the formulas of a written row takes the
// road that compares every cell.
TEST(PatchSave, WrittenRowsSpliceOnlyWhereThePartIndexesCleanly) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::uint32_t> written;
    // Whether the save is expected to take the written rows at their word and splice them into the
    // source.
    bool spliced;
  };
  const std::string rows = many_rows_data(40);
  // Inserts text after the given number of rows by stepping over that many closing tags; 40 puts
  // it after the last row.
  auto with_after_row = [&](std::uint32_t row, const std::string& text) {
    const std::string end = "</row>";
    std::size_t at = 0;
    for (std::uint32_t r = 0; r < row; ++r) at = rows.find(end, at) + end.size();
    return rows.substr(0, at) + text + rows.substr(at);
  };
  const Case cases[] = {
      {"plain rows", rows, {0}, true},
      {"a written row past the end", rows, {45}, true},
      {"a comment between rows", with_after_row(20, "<!-- note -->"), {0}, false},
      {"a processing instruction", with_after_row(20, "<?mark here?>"), {0}, false},
      {"rows out of order", with_after_row(40, "<row r=\"3\"><c r=\"A3\"><v>1</v></c></row>"), {0}, false},
      {"a row without a number", with_after_row(40, "<row><c r=\"A50\"><v>1</v></c></row>"), {0}, false},
      {"a shared formula in a written row", rows, {10}, false},
      {"an array range meeting a written row", rows, {15}, false},
      {"text mentioning rows", with_after_row(40, "<row r=\"41\"><c r=\"A41\" t=\"inlineStr\"><is><t>a &lt;row r=\"1\"&gt; arrow</t></is></c></row>"), {0}, true},
      // A1 read from row 41 would survive the splice beside the written one.
      {"a row holding another row's cell", with_after_row(40, "<row r=\"41\"><c r=\"A1\"><v>7</v></c></row>"), {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened o = open_parts(sample_package(c.data));
    m::Sheet& s = o.read.model.sheets[0];
    s.set_cell(0, 0, m::Cell::constant(m::CellValue::number(-1)));
    // A6 is changed on purpose without row 5 being in any written list. Splicing never looks at it
    // and leaves 6.5 in the part, while comparing every cell finds it and writes 99.
    s.set_cell(5, 0, m::Cell::constant(m::CellValue::number(99)));
    PatchInputs in = o.inputs();
    in.modified = true;
    in.written_rows = {c.written};
    auto out = patch_package(in);
    ASSERT_TRUE(out) << out.error().display();
    const std::string sheet = part_text(*out, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(sheet.find("<c r=\"A6\"><v>6.5</v></c>") != std::string::npos, c.spliced);
    auto again = read::read_workbook_package(*out);
    ASSERT_TRUE(again) << again.error().display();
    const m::Cell* a1 = again->model.sheets[0].cell(0, 0);
    // The case that names only row 45 does not list the edit of A1, so nothing is expected of A1
    // there.
    if (c.written.front() == 0) {
      ASSERT_NE(a1, nullptr);
      EXPECT_EQ(a1->value, m::CellValue::number(-1));
    }
    // The full comparison holds just for the road that compares cells; a splice leaves A6 behind
    // by design of the test.
    if (!c.spliced) EXPECT_EQ(again->model.sheets[0].cells, s.cells);
  }
}

// A big sheet saved with the rows a patch keeps held as runs of the source
// part and its row index remembered from save to save: the part reads as
// the copied one byte for byte, the archive is the one the copying road
// writes, and it reopens as the edited model.
TEST(PatchSave, KeptRowsHeldAsSourceRunsSaveAsCopiedOnes) {
  std::string data;
  constexpr std::uint32_t kRows = 30000;
  for (std::uint32_t r = 1; r <= kRows; ++r) {
    const std::string n = std::to_string(r);
    data += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n + "\"><v>" +
            std::to_string(r * 7 % 1000) + ".5</v></c><c r=\"C" + n + "\"><v>" + std::to_string(r * 13 % 997) +
            "</v></c></row>";
  }
  auto src_zip = opc::write_package(sample_package(data));
  ASSERT_TRUE(src_zip);
  struct Edit {
    const char* what;
    std::vector<std::pair<std::uint32_t, double>> cells;  // row, value of column A
  };
  const Edit edits[] = {
      {"near the top", {{2, 42.25}}},
      {"in the middle", {{kRows / 2, -1}}},
      {"near the bottom", {{kRows - 2, 1e9}}},
      {"far apart", {{10, 1}, {kRows / 3, 2}, {kRows - 10, 3}}},
      {"the same value again", {{kRows / 2, double(kRows / 2 + 1)}}},
      {"a new row past the end", {{kRows + 5, 5}}},
  };
  const Opened o = open_parts(*opc::read_package(*src_zip));
  // One set of indexes is used for all edits, so later saves work with what earlier ones
  // remembered about the source part.
  const SourceIndexes indexes;
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    // A fresh copy for each edit keeps the edits from adding up, while the source they are patched
    // against stays the same.
    m::WorkbookModel model = o.read.model;
    std::vector<std::uint32_t> rows;
    for (auto [row, value] : e.cells) {
      model.sheets[0].set_cell(row, 0, m::Cell::constant(m::CellValue::number(value)));
      rows.push_back(row);
    }
    PatchInputs in = o.inputs();
    in.model = &model;
    in.modified = true;
    in.written_rows.push_back(rows);
    // The copying save comes before the two settings below are made, and serves as the reference
    // for the one with pieces.
    auto copied = patch_package(in);
    in.worksheets_as_pieces = true;
    in.source_indexes = &indexes;
    auto pieced = patch_package(in);
    ASSERT_TRUE(copied && pieced);
    const auto sheet = std::find_if(pieced->begin(), pieced->end(),
                                    [](const opc::PackagePart& p) { return p.name == "xl/worksheets/sheet1.xml"; });
    ASSERT_NE(sheet, pieced->end());
    ASSERT_TRUE(sheet->pieces);
    EXPECT_EQ(sheet->pieces->join(), part_text(*copied, "xl/worksheets/sheet1.xml"));
    // Equal text alone would also pass if everything had been copied; more than nine tenths must
    // be held as runs of the source.
    EXPECT_GT(sheet->pieces->kept_size(), sheet->pieces->size() * 9 / 10);
    auto pieced_zip = opc::write_package_patched(*pieced, *src_zip, o.read.source.parts);
    auto copied_zip = opc::write_package_patched(*copied, *src_zip, o.read.source.parts);
    ASSERT_TRUE(pieced_zip && copied_zip);
    EXPECT_EQ(*pieced_zip, *copied_zip);
    Opened again = open_parts(*opc::read_package(*pieced_zip));
    EXPECT_EQ(again.read.model.sheets[0].cells, model.sheets[0].cells);
  }
}

}  // namespace
}  // namespace vantreo::write
