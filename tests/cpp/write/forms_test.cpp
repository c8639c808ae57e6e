// Namespace forms of the package a patch save joins, and the rewrite of an
// authored styles part.
#include <gtest/gtest.h>

#include "support.hpp"

namespace vantreo::write {
namespace {

using namespace testing;
namespace m = vantreo::model;

constexpr const char* kStrictMain = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr const char* kStrictRel = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr const char* kPkgRels = "http://schemas.openxmlformats.org/package/2006/relationships";

bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Strict workbook, one worksheet, no shared strings, styles or theme, and no
// worksheet Override: every new part must take the strict form.
std::vector<opc::PackagePart> strict_package() {
  auto srel = [](const std::string& id, const std::string& kind, const std::string& target) {
    return "<Relationship Id=\"" + id + "\" Type=\"" + kStrictRel + "/" + kind + "\" Target=\"" + target + "\"/>";
  };
  return make_parts({
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
       "</Types>"},
      {"_rels/.rels", std::string("<Relationships xmlns=\"") + kPkgRels + "\">" +
                          srel("rId1", "officeDocument", "xl/workbook.xml") + "</Relationships>"},
      {"xl/workbook.xml", std::string("<workbook xmlns=\"") + kStrictMain + "\" xmlns:r=\"" + kStrictRel +
                              "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels", std::string("<Relationships xmlns=\"") + kPkgRels + "\">" +
                                         srel("rId1", "worksheet", "worksheets/sheet1.xml") + "</Relationships>"},
      {"xl/worksheets/sheet1.xml", std::string("<worksheet xmlns=\"") + kStrictMain +
                                       "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"},
  });
}

TEST(StrictPackage, NewPartsRelationshipsAndContentTypesTakeTheStrictForm) {
  Opened o = open_parts(strict_package());
  m::Sheet extra("T");
  extra.set_cell(0, 0, m::Cell::constant(m::CellValue::text("word")));
  o.read.model.sheets.push_back(extra);
  o.read.model.shared_strings.push_back(m::SharedText("word"));
  m::Font bold;
  bold.bold = true;
  o.read.model.styles.fonts.push_back(bold);
  PatchInputs in = o.inputs();
  in.sheet_origins.push_back(std::nullopt);
  in.authored_shared_strings.emplace_back();
  in.structure_maps.emplace_back();
  in.modified = true;
  auto out = patch_package(in);
  ASSERT_TRUE(out) << out.error().display();

  const std::string rels = part_text(*out, "xl/_rels/workbook.xml.rels");
  for (const char* kind : {"worksheet\" Target=\"worksheets/sheet2.xml", "sharedStrings\" Target=\"sharedStrings.xml",
                           "styles\" Target=\"styles.xml", "theme\" Target=\"theme/theme1.xml"})
    EXPECT_TRUE(has(rels, std::string("Type=\"") + kStrictRel + "/" + kind)) << kind << "\n" << rels;
  EXPECT_FALSE(has(rels, "officeDocument/2006")) << rels;
  EXPECT_TRUE(has(rels, std::string("<Relationships xmlns=\"") + kPkgRels + "\">")) << rels;
  EXPECT_TRUE(has(part_text(*out, "_rels/.rels"), std::string("Type=\"") + kStrictRel + "/officeDocument\""));

  const std::string types = part_text(*out, "[Content_Types].xml");
  struct {
    const char* part;
    const char* type;
  } wanted[] = {
      {"/xl/worksheets/sheet1.xml", "application/vnd.ms-excel.worksheet+xml"},  // had only the xml Default
      {"/xl/worksheets/sheet2.xml", "application/vnd.ms-excel.worksheet+xml"},
      {"/xl/sharedStrings.xml", "application/vnd.ms-excel.sharedStrings+xml"},  // as the part is stored
      {"/xl/styles.xml", "application/vnd.ms-excel.styles+xml"},
      {"/xl/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml"},
  };
  for (const auto& w : wanted)
    EXPECT_TRUE(has(types, std::string("<Override PartName=\"") + w.part + "\" ContentType=\"" + w.type + "\"/>"))
        << w.part << "\n" << types;

  for (const char* part : {"xl/worksheets/sheet2.xml", "xl/sharedStrings.xml", "xl/styles.xml"})
    EXPECT_TRUE(has(part_text(*out, part), std::string("xmlns=\"") + kStrictMain + "\"")) << part;
  EXPECT_TRUE(has(part_text(*out, "xl/theme/theme1.xml"), "xmlns:a=\"http://purl.oclc.org/ooxml/drawingml/main\""));

  auto again = read::read_workbook_package(*out);
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_EQ(again->model.sheets.size(), 2u);
  EXPECT_EQ(again->model.sheets[0].cells, o.read.model.sheets[0].cells);
  EXPECT_EQ(again->model.sheets[1].cells, extra.cells);
  EXPECT_EQ(again->model.shared_strings, o.read.model.shared_strings);
  EXPECT_EQ(again->model.styles, o.read.model.styles);
}

// An authored styles part with entries and children the model does not hold.
std::string authored_styles(const std::string& p) {
  const std::string q = p.empty() ? "" : p + ":";
  const std::string ns = p.empty() ? "xmlns" : "xmlns:" + p;
  return "<" + q + "styleSheet " + ns + "=\"" + kMain + "\" xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\">"
         "<" + q + "fonts count=\"2\" x14ac:knownFonts=\"1\">"
         "<" + q + "font><" + q + "sz val=\"11\"/><" + q + "name val=\"Calibri\"/><" + q + "family val=\"2\"/><" + q + "scheme val=\"minor\"/></" + q + "font>"
         "<" + q + "font><" + q + "b/><" + q + "sz val=\"11\"/><" + q + "name val=\"Calibri\"/><" + q + "family val=\"2\"/></" + q + "font>"
         "</" + q + "fonts>"
         "<" + q + "fills count=\"2\"><" + q + "fill><" + q + "patternFill patternType=\"none\"/></" + q + "fill>"
         "<" + q + "fill><" + q + "patternFill patternType=\"gray125\"/></" + q + "fill></" + q + "fills>"
         "<" + q + "borders count=\"1\"><" + q + "border><" + q + "left/><" + q + "right/><" + q + "top/><" + q + "bottom/><" + q + "diagonal/></" + q + "border></" + q + "borders>"
         "<" + q + "cellStyleXfs count=\"1\"><" + q + "xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></" + q + "cellStyleXfs>"
         "<" + q + "cellXfs count=\"2\"><" + q + "xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
         "<" + q + "xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyFont=\"1\"/></" + q + "cellXfs>"
         "<" + q + "cellStyles count=\"1\"><" + q + "cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></" + q + "cellStyles>"
         "<" + q + "dxfs count=\"0\"/><" + q + "tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium2\"/>"
         "<" + q + "colors><" + q + "mruColors><" + q + "color rgb=\"FF00FF00\"/></" + q + "mruColors></" + q + "colors>"
         "<" + q + "extLst><" + q + "ext uri=\"{X}\"/></" + q + "extLst></" + q + "styleSheet>";
}

std::vector<opc::PackagePart> with_styles(const std::string& styles) {
  auto parts = sample_package(kSampleData);
  for (auto& part : parts)
    if (part.name == "xl/styles.xml") part.data = opc::SharedBytes(styles);
  return parts;
}

TEST(StylesRewrite, NewEntriesJoinTheAuthoredOnesAndUnmodelledXmlStays) {
  for (const std::string prefix : {"", "x"}) {
    SCOPED_TRACE("prefix '" + prefix + "'");
    const std::string q = prefix.empty() ? "" : prefix + ":";
    const std::string source = authored_styles(prefix);
    Opened o = open_parts(with_styles(source));
    m::Stylesheet& ss = o.read.model.styles;
    ASSERT_EQ(ss.fonts.size(), 2u);
    ASSERT_EQ(ss.cell_xfs.size(), 2u);
    m::Font red;
    red.italic = true;
    red.color = m::Color::from_rgb("#ff0000");
    ss.fonts.push_back(red);
    ss.fills.push_back(m::Fill::solid_color(m::Color::theme(4, 0.5)));
    ss.num_fmts.push_back(m::NumFmt{164, "0.000"});
    ss.cell_xfs.push_back(m::CellXf{2, 2, 0, 164, std::nullopt});
    ss.cell_xfs[1].alignment = m::Alignment{m::HorizontalAlignment::Center, std::nullopt, true, false};
    // A cell names the new format: a save leaves out those nothing names.
    m::Cell named = m::Cell::constant(m::CellValue::number(1));
    named.style = 2;
    o.read.model.sheets[0].set_cell(9, 0, named);
    PatchInputs in = o.inputs();
    in.modified = true;
    auto out = patch_package(in);
    ASSERT_TRUE(out) << out.error().display();
    const std::string styles = part_text(*out, "xl/styles.xml");

    // Unchanged entries and every unmodelled child come through byte for byte.
    auto cut = [&](const std::string& from, const std::string& to) {
      auto a = source.find(from);
      auto b = source.find(to, a);
      return source.substr(a, b + to.size() - a);
    };
    std::string fills = cut("<" + q + "fill>", "</" + q + "fills>");
    fills.resize(fills.size() - q.size() - 8);  // both authored fills, without the end tag
    for (const std::string& kept :
         {cut("<" + q + "font>", "</" + q + "font>"), cut("<" + q + "font><" + q + "b/>", "</" + q + "font>"), fills,
          cut("<" + q + "cellStyleXfs", "</" + q + "cellStyleXfs>"), cut("<" + q + "xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId", "/>"),
          cut("<" + q + "cellStyles", "</" + q + "cellStyles>"), cut("<" + q + "dxfs", "/>"), cut("<" + q + "tableStyles", "/>"),
          cut("<" + q + "colors>", "</" + q + "colors>"), cut("<" + q + "extLst>", "</" + q + "extLst>")})
      EXPECT_TRUE(has(styles, kept)) << kept << "\n" << styles;
    // New entries in the kept element's namespace form, counts updated, other attributes kept.
    EXPECT_TRUE(has(styles, "<" + q + "fonts count=\"3\" x14ac:knownFonts=\"1\"")) << styles;
    EXPECT_TRUE(has(styles, "<" + q + "fills count=\"3\"")) << styles;
    EXPECT_TRUE(has(styles, "<" + q + "cellXfs count=\"3\"")) << styles;
    EXPECT_TRUE(has(styles, "<" + q + "font><" + q + "i/><" + q + "color rgb=\"FFFF0000\"/></" + q + "font>")) << styles;
    EXPECT_FALSE(has(styles, "xfId=\"0\" applyFont=\"1\"/>")) << "the changed second xf is written afresh\n" << styles;
    // numFmts did not exist: inserted before fonts.
    const auto num_fmts = styles.find("numFmts count=\"1\"");
    ASSERT_NE(num_fmts, std::string::npos) << styles;
    EXPECT_LT(num_fmts, styles.find("<" + q + "fonts"));
    EXPECT_TRUE(has(styles, "formatCode=\"0.000\""));

    auto again = read::read_workbook_package(*out);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(again->model.styles, o.read.model.styles);

    // A changed palette: colors keeps its other child and gains indexedColors first.
    ss.indexed_colors = {"#123456", ""};
    auto recoloured = patch_package(in);
    ASSERT_TRUE(recoloured) << recoloured.error().display();
    const std::string styles2 = part_text(*recoloured, "xl/styles.xml");
    const auto colors = styles2.find("<" + q + "colors");
    const auto indexed = styles2.find("<" + q + "indexedColors><" + q + "rgbColor rgb=\"FF123456\"/><" + q + "rgbColor/>");
    const auto mru = styles2.find("<" + q + "mruColors><" + q + "color rgb=\"FF00FF00\"/></" + q + "mruColors></" + q + "colors>");
    ASSERT_NE(indexed, std::string::npos) << styles2;
    ASSERT_NE(mru, std::string::npos) << styles2;
    EXPECT_LT(colors, indexed);
    EXPECT_LT(indexed, mru);
    auto again2 = read::read_workbook_package(*recoloured);
    ASSERT_TRUE(again2) << again2.error().display();
    EXPECT_EQ(again2->model.styles, o.read.model.styles);
  }
}

}  // namespace
}  // namespace vantreo::write
