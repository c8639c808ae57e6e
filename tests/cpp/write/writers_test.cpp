#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "support.hpp"
#include "write/cells.hpp"
#include "write/new_package.hpp"
#include "write/styles.hpp"
#include "write/workbook_part.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {
namespace {

namespace m = vantreo::model;

TEST(XmlText, EscapesWhatXmlCannotCarry) {
  struct Case {
    std::string in, text, attr;
  };
  const std::vector<Case> cases = {
      {"a<b&\"c'>", "a&lt;b&amp;&quot;c&apos;&gt;", "a&lt;b&amp;&quot;c&apos;&gt;"},
      {std::string("bell\x07", 5), "bell_x0007_", "bell_x0007_"},
      {std::string("nul\0x", 5), "nul_x0000_x", "nul_x0000_x"},
      {"cr\r\nlf\ttab", "cr&#13;\nlf\ttab", "cr&#13;&#10;lf&#9;tab"},
      {"_x0041_ and _X00a0_ and _x12_", "_x005F_x0041_ and _X00a0_ and _x12_", "_x0041_ and _X00a0_ and _x12_"},
      {"\xEF\xBF\xBF\xC3\xA9", "_xFFFF_\xC3\xA9", "_xFFFF_\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string t, a;
    append_text(t, c.in);
    append_attr_value(a, c.in);
    EXPECT_EQ(t, c.text);
    EXPECT_EQ(a, c.attr);
  }
}

TEST(XmlText, NumberText) {
  const std::vector<std::pair<double, std::string>> cases = {
      {3, "3"}, {2.5, "2.5"}, {-0.0, "0"}, {1e20, "100000000000000000000"}, {1e15, "1000000000000000"},
      {1e-7, "0.0000001"}, {0.1, "0.1"}, {-12345678.5, "-12345678.5"},
      // Past the integer rule: the shortest digits that read back, laid out
      // without an exponent.
      {1e23, "1" + std::string(23, '0')}, {1e308, "1" + std::string(308, '0')}, {-1.5e16, "-15000000000000000"},
      {5e-324, "0." + std::string(323, '0') + "5"}, {1.25e15 + 0.5, "1250000000000000.5"}};
  for (const auto& [v, s] : cases) EXPECT_EQ(number_text(v), s) << v;
}

TEST(CellWriter, ValueKinds) {
  struct Case {
    m::Cell cell;
    std::string xml;
  };
  m::Cell styled;
  styled.style = 4;
  const std::vector<Case> cases = {
      {m::Cell::constant(m::CellValue::number(3)), "<c r=\"A1\"><v>3</v></c>"},
      {m::Cell::constant(m::CellValue::number(-0.0)), "<c r=\"A1\"><v>-0</v></c>"},
      // In a formula, as in any element text, every literal escape is guarded.
      {m::Cell::with_formula(std::string("\"x\x01y_x0041__x001F_\""), m::CellValue::text(std::string("x\x01y", 3))),
       "<c r=\"A1\" t=\"str\"><f>&quot;x_x0001_y_x005F_x0041__x005F_x001F_&quot;</f><v>x_x0001_y</v></c>"},
      {m::Cell::with_formula("SUM(A1:A3)", m::CellValue::number(6)), "<c r=\"A1\"><f>SUM(A1:A3)</f><v>6</v></c>"},
      {m::Cell::with_formula("CHAR(7)", m::CellValue::text(std::string("\x07", 1))),
       "<c r=\"A1\" t=\"str\"><f>CHAR(7)</f><v>_x0007_</v></c>"},
      {m::Cell::constant(m::CellValue::text("a<b")), "<c r=\"A1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">a&lt;b</t></is></c>"},
      {m::Cell::constant(m::CellValue::boolean(true)), "<c r=\"A1\" t=\"b\"><v>1</v></c>"},
      {m::Cell::constant(m::CellValue::error(m::CellErrorKind::Spill)), "<c r=\"A1\" t=\"e\"><v>#SPILL!</v></c>"},
      {styled, "<c r=\"A1\" s=\"4\"></c>"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_cell(out, 0, 0, c.cell, nullptr, std::nullopt, nullptr);
    EXPECT_EQ(out, c.xml);
  }
}

// Cells, array anchors and defined names take the file format's prefixes,
// escaped after they were added; the model's text is not touched.
TEST(CellWriter, FormulasTakeTheFilePrefixes) {
  const m::Cell cell = m::Cell::with_formula("LET(x,A1,IF(x<1,\"a&b\",SORT(x)))", m::CellValue::number(1));
  const m::CellRange range{m::cell_ref(0, 0), m::cell_ref(1, 0)};
  std::string out;
  write_cell(out, 0, 0, cell, nullptr, std::nullopt, &range);
  EXPECT_EQ(out,
            "<c r=\"A1\"><f t=\"array\" ref=\"A1:A2\">_xlfn.LET(_xlpm.x,A1,IF(_xlpm.x&lt;1,&quot;a&amp;b&quot;,"
            "_xlfn._xlws.SORT(_xlpm.x)))</f><v>1</v></c>");
  EXPECT_EQ(cell.formula_text(), "LET(x,A1,IF(x<1,\"a&b\",SORT(x)))");
  out.clear();
  write_defined_name(out, m::DefinedName{"Pick", "XLOOKUP(1,Data!A:A,Data!B:B)", std::nullopt, false});
  EXPECT_EQ(out, "<definedName name=\"Pick\">_xlfn.XLOOKUP(1,Data!A:A,Data!B:B)</definedName>");
}

TEST(StylesWriter, EntriesAndDefaults) {
  m::Stylesheet s;
  EXPECT_EQ(write_styles_part(s, testing::kMain),
            std::string(kXmlDeclaration) + "<styleSheet xmlns=\"" + testing::kMain + "\"></styleSheet>");
  m::Font f;
  f.size_pt = 10.5;
  f.name = "Calibri";
  f.bold = true;
  std::string out;
  write_font(out, f);
  EXPECT_EQ(out, "<font><b/><sz val=\"10.5\"/><name val=\"Calibri\"/></font>");
  out.clear();
  write_fill(out, m::Fill::solid_color(m::Color::theme(4, -0.25)));
  EXPECT_EQ(out, "<fill><patternFill patternType=\"solid\"><fgColor theme=\"4\" tint=\"-0.25\"/></patternFill></fill>");
  out.clear();
  m::CellXf xf;
  xf.num_fmt_id = 14;
  xf.alignment = m::Alignment{m::HorizontalAlignment::Center, std::nullopt, false, false};
  write_xf(out, xf);
  EXPECT_EQ(out, "<xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" applyNumberFormat=\"1\" "
                 "applyAlignment=\"1\"><alignment horizontal=\"center\"/></xf>");
}

// A save leaves out the formats made since the open that no cell or column
// names; the file's stay at their indices, and the cells and column runs
// naming a later format follow it down, on every sheet.
TEST(StylesWriter, FormatsNothingUsesAreLeftOut) {
  m::WorkbookModel wb;
  auto font = [](double size) {
    m::Font f;
    f.size_pt = size;
    return f;
  };
  for (double size : {11.0, 12.0, 13.0, 14.0, 15.0}) wb.styles.fonts.push_back(font(size));
  wb.styles.fills = {m::Fill::none(), m::Fill::none()};
  for (std::uint32_t i = 0; i < 5; ++i) {
    m::CellXf xf;
    xf.font = i;
    wb.styles.cell_xfs.push_back(xf);
  }
  wb.styles.num_fmts = {{164, "0.0"}, {165, "0.00"}};
  wb.styles.cell_xfs[4].num_fmt_id = 165;
  const m::Stylesheet as_read = [&] {
    m::Stylesheet r = wb.styles;
    r.fonts.resize(2);
    r.cell_xfs.resize(2);
    r.num_fmts.resize(0);
    return r;
  }();
  wb.sheets.emplace_back("A");
  wb.sheets.emplace_back("B");
  auto styled = [](std::uint32_t xf) {
    m::Cell c = m::Cell::constant(m::CellValue::number(1));
    c.style = xf;
    return c;
  };
  wb.sheets[0].set_cell(0, 0, styled(1));  // the file's
  wb.sheets[0].set_cell(3, 1, styled(4));
  wb.sheets[1].column_styles.push_back(m::ColumnStyle{2, 4, 3});
  const std::vector<std::optional<std::vector<std::uint32_t>>> rows = {std::vector<std::uint32_t>{3}, std::nullopt};

  auto out = without_unused_styles(wb, kept_style_entries(wb.styles, as_read), &rows);
  ASSERT_TRUE(out.has_value());
  // Xf 2 goes (its font with it); 3 and 4 become 2 and 3.
  ASSERT_EQ(out->styles.cell_xfs.size(), 4u);
  EXPECT_EQ(out->styles.cell_xfs[1], wb.styles.cell_xfs[1]);
  EXPECT_EQ(out->styles.cell_format(2).font, font(14.0));
  EXPECT_EQ(out->styles.cell_format(3).font, font(15.0));
  EXPECT_EQ(out->styles.num_fmts, (std::vector<m::NumFmt>{{165, "0.00"}}));
  EXPECT_EQ(out->sheets[0].cell(0, 0)->style, 1u);
  EXPECT_EQ(out->sheets[0].cell(3, 1)->style, 3u);
  EXPECT_EQ(out->styles.cell_format(3).number_format, m::NumberFormat::custom("0.00"));
  EXPECT_EQ(out->sheets[1].column_styles[0].xf, 2u);
  // Everything in use: nothing to leave out.
  wb.sheets[0].set_cell(3, 2, styled(2));
  wb.styles.num_fmts.resize(1);
  wb.styles.cell_xfs[4].num_fmt_id = 164;
  EXPECT_FALSE(without_unused_styles(wb, kept_style_entries(wb.styles, as_read), &rows).has_value());
}

TEST(NewPackage, MinimalPartsAndCharFaultRoundTrip) {
  m::WorkbookModel wb;
  wb.sheets.emplace_back("S");
  auto parts = write_new_package(wb, 0);
  ASSERT_TRUE(parts);
  std::vector<std::string> names;
  for (const auto& p : *parts) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                             "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml"}));
  wb.sheets[0].set_cell(0, 0, m::Cell::with_formula("CHAR(7)", m::CellValue::text(std::string("x\x07y\r", 4))));
  wb.sheets[0].charts.emplace_back();
  EXPECT_EQ(write_new_package(wb, 0).error().display(),
            "unsupported edit: a chart can only be written back into the package it was read from");
  wb.sheets[0].charts.clear();
  parts = write_new_package(wb, 0);
  ASSERT_TRUE(parts);
  // Every part is well-formed XML that our reader accepts.
  auto again = read::read_workbook_package(*parts);
  ASSERT_TRUE(again) << again.error().display();
}

// Reads a saved package with openpyxl when it is installed.
TEST(NewPackage, OpensInOpenpyxl) {
  if (std::system("python3 -c 'import openpyxl' >/dev/null 2>&1") != 0) GTEST_SKIP() << "openpyxl missing";
  m::WorkbookModel wb;
  wb.sheets.emplace_back("First");
  wb.sheets.emplace_back("Sec'ond & more");
  auto& s = wb.sheets[0];
  s.set_cell(0, 0, m::Cell::constant(m::CellValue::number(1.5)));
  s.set_cell(0, 1, m::Cell::constant(m::CellValue::text("shared")));
  s.set_cell(1, 0, m::Cell::with_formula("A1*2", m::CellValue::number(3)));
  s.set_cell(1, 1, m::Cell::constant(m::CellValue::text("inline <x>")));
  m::Cell bold = m::Cell::constant(m::CellValue::number(7));
  bold.style = 0;
  s.set_cell(2, 0, bold);
  s.merges.push_back(m::CellRange{m::cell_ref(4, 0), m::cell_ref(5, 1)});
  s.column_widths.insert_or_assign(0, 20.0);
  wb.shared_strings.push_back(m::SharedText("shared"));
  m::Font f;
  f.bold = true;
  wb.styles.fonts.push_back(f);
  m::CellXf xf;
  xf.font = 0;
  wb.styles.cell_xfs.push_back(xf);
  wb.defined_names.push_back({"Total", "First!$A$1:$A$3", std::nullopt, false});
  auto parts = write_new_package(wb, 1);
  ASSERT_TRUE(parts);
  auto zip = opc::write_package(*parts);
  ASSERT_TRUE(zip);
  // Named per process: test runs of other checkouts may share the folder.
  const std::string tag = std::to_string(::getpid());
  auto path = std::filesystem::temp_directory_path() / ("vantreo_write_openpyxl_" + tag + ".xlsx");
  {
    std::ofstream o(path, std::ios::binary);
    o.write(zip->data(), static_cast<std::streamsize>(zip->size()));
  }
  std::string script =
      "import openpyxl,sys\n"
      "wb=openpyxl.load_workbook(sys.argv[1])\n"
      "ws=wb['First']\n"
      "assert wb.sheetnames==['First',\"Sec'ond & more\"], wb.sheetnames\n"
      "assert ws['A1'].value==1.5 and ws['B1'].value=='shared' and ws['A2'].value=='=A1*2', (ws['A1'].value, ws['A2'].value)\n"
      "assert ws['B2'].value=='inline <x>', ws['B2'].value\n"
      "assert ws['A3'].font.b, 'bold'\n"
      "assert [str(r) for r in ws.merged_cells.ranges]==['A5:B6']\n"
      "assert ws.column_dimensions['A'].width==20\n"
      "assert wb.defined_names['Total'].attr_text=='First!$A$1:$A$3'\n"
      "assert wb.active.title==\"Sec'ond & more\"\n";
  auto script_path = std::filesystem::temp_directory_path() / ("vantreo_write_check_" + tag + ".py");
  {
    std::ofstream o(script_path);
    o << script;
  }
  std::string cmd = "python3 " + script_path.string() + " " + path.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove(path);
  std::filesystem::remove(script_path);
}

}  // namespace
}  // namespace vantreo::write
