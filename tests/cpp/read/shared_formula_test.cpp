/*
 * Checks how a formula written once for a shared group is rewritten for each cell that uses it.
 * The first test calls translate_shared_formula directly with a row and column offset. The others
 * send whole sheets through read_workbook and look at the formula text of the cells or at the
 * error text. Between them they cover the shift rules, the faults of a badly formed group and two
 * byte limits, one on a single result and one on the whole workbook.
 */
#include "read/shared_formula.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "read/workbook_reader.hpp"

namespace vantreo::read {
namespace {

TEST(TranslateSharedFormula, Cases) {
  // dr and dc are the rows and columns to move by. Parts marked with $ stay put, so by (1, 1)
  // "A$1" becomes "B$1" and "$A1" becomes "$A2". A reference pushed off the sheet becomes #REF!:
  // XFD is the last column and 1048576 the last row. An offset of (0, 0) keeps the text as
  // written, whereas a real shift turns "a1" into upper case.
  struct Case {
    const char* in;
    int dr, dc;
    const char* out;
  } cases[] = {
      {"A1*2", 1, 0, "A2*2"},
      {"$A$1+A$1+$A1", 1, 1, "$A$1+B$1+$A2"},
      {"SUM(A:A)", 0, 1, "SUM(B:B)"},
      {"SUM(1:1)", 1, 0, "SUM(2:2)"},
      {"SUM($A:B)", 0, 1, "SUM($A:C)"},
      {"LOG10(A1)", 1, 0, "LOG10(A2)"},
      {"Sheet2!A1", 1, 0, "Sheet2!A2"},
      {"'My Sheet'!A1+1", 1, 0, "'My Sheet'!A2+1"},
      {"Sheet1:Sheet3!A1", 1, 0, "Sheet1:Sheet3!A2"},
      {"\"A1\"&A1", 1, 0, "\"A1\"&A2"},
      {"TRUE+XFDA1+1.5+A1", 1, 0, "TRUE+XFDA1+1.5+A2"},
      {"A1", -1, 0, "#REF!"},
      {"a1+b1", 1, 0, "A2+B2"},
      {"a1+$B$1", 0, 0, "a1+$B$1"},
      {"SUM(A1 : B2)", 1, 0, "SUM(A2 : B3)"},
      {"Table1[[#This Row],[A1]]+C1", 1, 0, "Table1[[#This Row],[A1]]+C2"},
      {"XFD1+A1048576", 1, 1, "#REF!+#REF!"},
  };
  for (const auto& c : cases) {
    auto r = translate_shared_formula(c.in, c.dr, c.dc, kMaxFormulaBytes);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // The limit counts bytes of output and is inclusive: "A2+A2" takes 5, so 4 fails and 5 passes.
  EXPECT_EQ(translate_shared_formula("A1+A1", 1, 0, 4).error().display(),
            "malformed spreadsheetml: shared formula expansion exceeds the byte limit");
  EXPECT_EQ(*translate_shared_formula("A1+A1", 1, 0, 5), "A2+A2");
}

// Success becomes "ok", so a body that reads when it should fail shows up as a plain text
// mismatch.
std::string read_error(const std::string& body) {
  auto r = read_workbook(testing::one_sheet_package(body));
  return r ? std::string("ok") : r.error().display();
}

TEST(SharedFormulaExpansion, FollowersAndErrors) {
  // Followers before the master are expanded all the same.
  auto ok = read_workbook(testing::one_sheet_package(
      R"(<sheetData><row r="1"><c r="B1"><f t="shared" si="0"/></c></row>
         <row r="3"><c r="B3"><f t="shared" si="0" ref="B1:B4">A3*2</f></c></row>
         <row r="4"><c r="B4"><f t="shared" si="0"/><v>1</v></c></row></sheetData>)"));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  const auto& cells = ok->model.sheets[0].cells;
  // find takes a zero-based row and column. The master in B3 holds A3*2, so B1, two rows up, gets
  // A1*2 and B4, one row down, gets A4*2.
  EXPECT_EQ(cells.find(0, 1)->formula_text(), "A1*2");
  EXPECT_EQ(cells.find(2, 1)->formula_text(), "A3*2");
  EXPECT_EQ(cells.find(3, 1)->formula_text(), "A4*2");

  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"(<c r="A1"><f t="shared">A1</f></c>)", "shared formula has no valid group index"},
      {R"(<c r="A1"><f t="shared" si="0" ref="A1:">B1</f></c>)", "shared formula has an invalid range"},
      {R"(<c r="A5"><f t="shared" si="0" ref="A1:A2">B1</f></c>)", "shared formula has an invalid master"},
      {R"(<c r="A1"><f t="shared" si="0" ref="A1:A2"> </f></c>)", "shared formula has an invalid master"},
      {R"(<c r="A1"><f t="shared" si="0" ref="A1:A2">B1</f></c><c r="A2"><f t="shared" si="0" ref="A1:A2">B1</f></c>)",
       "shared formula group has multiple masters"},
      {R"(<c r="A2"><f t="shared" si="4"/></c>)", "shared formula group has no master"},
      {R"(<c r="A1"><f t="shared" si="0" ref="A1:A2">B1</f></c><c r="C9"><f t="shared" si="0"/></c>)",
       "shared formula is outside its master's range"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_error(std::string("<sheetData><row r=\"1\">") + c.body + "</row></sheetData>"),
              std::string("malformed spreadsheetml: ") + c.error)
        << c.body;
}

TEST(SharedFormulaExpansion, WorkbookWideBudget) {
  // Each sheet stays under its own budget; together they exceed the workbook's.
  std::string master(30000, 'A');
  master[0] = 'B';  // not a reference: copied as is
  // One master and 999 followers of 30000 bytes each come to about 30 MB of expanded text from a
  // small part.
  std::string body = "<sheetData><row r=\"1\"><c r=\"A1\"><f t=\"shared\" si=\"0\" ref=\"A1:A1000\">" + master +
                     "</f></c></row>";
  for (int r = 2; r <= 1000; ++r)
    body += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><f t=\"shared\" si=\"0\"/></c></row>";
  body += "</sheetData>";
  std::vector<std::pair<std::string, std::string>> files;
  std::string sheets, relsxml;
  const int n = 6;  // 6 x 30 MB > 128 MiB
  for (int i = 1; i <= n; ++i) {
    sheets += "<sheet name=\"S" + std::to_string(i) + "\" sheetId=\"" + std::to_string(i) + "\" r:id=\"rId" +
              std::to_string(i) + "\"/>";
    relsxml += testing::rel("rId" + std::to_string(i), "worksheet", "worksheets/sheet" + std::to_string(i) + ".xml");
    files.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", testing::worksheet(body));
  }
  // The workbook part and its relationships go in after the n sheets, which puts them at files[n]
  // and files[n + 1]; the single-sheet read picks them by those positions.
  files.emplace_back("xl/workbook.xml", testing::workbook("<sheets>" + sheets + "</sheets>"));
  files.emplace_back("xl/_rels/workbook.xml.rels", testing::rels(relsxml));
  auto one = read_workbook(testing::make_parts({files[0], files[n], files[n + 1]}));
  // A single sheet of 30 MB reads (its relationships name sheets that are absent after it).
  EXPECT_TRUE(!one.has_value() && one.error().kind == SpreadsheetErrorKind::MissingPart);
  auto all = read_workbook(testing::make_parts(files));
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().display(), "malformed spreadsheetml: shared formula expansion exceeds the byte limit");
}

}  // namespace
}  // namespace vantreo::read
