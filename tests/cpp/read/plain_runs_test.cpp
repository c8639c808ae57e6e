// The scanner of plain rows and cells against the event reader alone: on
// every input, the same sheet, the same by-products and the same error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "corpus.hpp"
#include "helpers.hpp"
#include "read/workbook_reader.hpp"
#include "read/worksheet.hpp"

namespace vantreo::read {
namespace {

namespace fs = std::filesystem;
namespace m = vantreo::model;

// What one reading leaves behind. Either sheet is set or error holds the message; the by-products
// and the budget are filled in both cases, but after a refusal only the error text is compared.
struct Outcome {
  std::optional<m::Sheet> sheet;
  WorksheetByproducts bp;
  // Where the shared formula budget stands after the read. Equal values on both roads mean that
  // expanding shared formulas was charged alike, which matters because the budget is passed in by
  // the caller and can outlive one sheet.
  std::uint64_t workbook_budget = 0;
  std::string error;
};

// Reads one sheet part with the scanner switched on or off; nothing else differs between two calls
// with the same arguments. The input holds a view of the bytes and a pointer to the shared
// strings, so both must stay alive until the call returns.
Outcome read_road(std::string_view bytes, const m::CowVector<m::SharedText>& sst, m::DateSystem dates,
                  bool plain_runs) {
  WorksheetInput in;
  in.name = "S";
  in.bytes = bytes;
  in.shared_strings = &sst;
  in.date_system = dates;
  in.plain_runs = plain_runs;
  // A fresh budget for each reading, so that the second road does not start from what the first
  // one used up.
  SharedFormulaBudget budget;
  Outcome o;
  auto r = read_worksheet(in, budget, o.bp);
  if (r) o.sheet = std::move(*r);
  else o.error = r.error().display();
  o.workbook_budget = budget.workbook;
  return o;
}

// A template as its parts, for comparing two of them.
std::string template_summary(const opc::SpreadsheetResult<opc::PartTemplate>& t) {
  // A template that cannot be cut becomes text too, so two parses that fail must fail with the
  // same message to compare equal. Absent optional values show as a dash, which keeps them apart
  // from empty ones.
  if (!t) return "error: " + t.error().display();
  std::string s = t->head + "|" + t->trailing + "|" + t->tail + "|" + t->root_name + "|" +
                  t->root_prefix.value_or("-") + "|" + t->root_namespace.value_or("-") + "|" +
                  std::to_string(t->namespace_declarations.size());
  for (const auto& d : t->namespace_declarations) s += "|" + d.prefix.value_or("-") + "=" + d.uri;
  for (const auto& c : t->children)
    s += "|" + c.leading + "<" + c.local_name + ">" + c.bytes.str() + "@" + c.ns.value_or("-");
  return s;
}

// Both roads over one part; the label names the input in failures. A part
// that reads also cuts into the same template with the children the read
// went through stepped over.
void expect_same_roads(std::string_view bytes, const m::CowVector<m::SharedText>& sst, const std::string& label,
                       m::DateSystem dates = m::DateSystem::V1900) {
  // The event reader's result is the reference. Errors are compared first, since a differing error
  // makes the rest meaningless. A failed ASSERT leaves only this function, so a caller that loops
  // over inputs goes on to the next one.
  const Outcome events = read_road(bytes, sst, dates, false);
  const Outcome plain = read_road(bytes, sst, dates, true);
  ASSERT_EQ(plain.error, events.error) << label;
  ASSERT_EQ(plain.sheet.has_value(), events.sheet.has_value()) << label;
  // Both roads refused with the same text, so there is no sheet to compare, and by-products of a
  // reading cut short are left out of the comparison.
  if (!events.sheet) return;
  EXPECT_TRUE(*plain.sheet == *events.sheet) << label;
  EXPECT_EQ(plain.bp.shared_string_cells, events.bp.shared_string_cells) << label;
  EXPECT_EQ(plain.bp.dynamic_array_anchors, events.bp.dynamic_array_anchors) << label;
  EXPECT_EQ(plain.bp.inline_string_cells, events.bp.inline_string_cells) << label;
  EXPECT_EQ(plain.bp.source_dimensions, events.bp.source_dimensions) << label;
  EXPECT_EQ(plain.workbook_budget, events.workbook_budget) << label;
  // The first parse is handed the children that the scanner's reading recorded as checked and may
  // step over them; the second gets no such help. If a child were recorded that the reading had
  // not gone through properly, the two could differ in their cuts or in their error.
  const opc::SharedBytes shared{std::string(bytes)};
  EXPECT_EQ(template_summary(opc::PartTemplate::parse(shared, plain.bp.checked_children)),
            template_summary(opc::PartTemplate::parse(shared)))
      << label;
}

// Valid indices are 0 to 2. Bodies that use 3, 7 or a longer number therefore point past the
// table, and the tests with computed indices take them modulo 3 to stay inside it.
m::CowVector<m::SharedText> three_strings() {
  std::vector<m::SharedText> v{m::SharedText("zero"), m::SharedText("one"), m::SharedText("two")};
  return m::CowVector<m::SharedText>(std::move(v));
}

// Array anchors with and without the cell metadata of a dynamic array, and
// cm on cells that anchor nothing.
constexpr const char* kDynamicArrays =
    R"(<sheetData><row r="1"><c r="A1" cm="1"><f t="array" ref="A1:A2">B1:B2</f><v>1</v></c>)"
    R"(<c r="C1" s="2" t="str" cm="3"><f t="array" ref="C1">"x"</f><v>x</v></c><c r="D1"><f t="array" ref="D1">1</f></c>)"
    R"(<c r="E1" cm="1"><f>1</f><v>1</v></c><c r="F1" cm="x"><f t="array" ref="F1">1</f></c><c r="G1" cm="2"/></row>)"
    R"(<row r="2"><c r="H2" cm='4'><f t="array" ref="H2:I2">1</f><v>1</v></c></row></sheetData>)";

// Plain cells of every kind, and the markup the scanner leaves to the
// event reader, side by side.
const char* const kBodies[] = {
    R"(<sheetData><row r="1" spans="1:3" x14ac:dyDescent="0.25"><c r="A1"><v>1.5</v></c><c r="B1" s="2" t="s"><v>1</v></c><c r="C1" t="b"><v>1</v></c></row></sheetData>)",
    R"(<sheetData><row><c><v>1</v></c><c><v>2</v></c></row><row><c t="n"><v> 3 </v></c><c r="E2"/><c><v>4</v></c></row></sheetData>)",
    R"(<sheetData><row r="2" ht="20" customHeight="1" hidden="1"/><row r="3" hidden="true"><c r="A3" t="e"><v>#DIV/0!</v></c><c r="B3" t="e"><v>#nope</v></c><c r="C3" t="e"/></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" t="str"><f>"a"&amp;"b"</f><v>ab</v></c><c r="B1"><f>A1&lt;2</f></c><c r="C1"><f/></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><f t="shared" ref="A1:A3" si="0">B1*2</f><v>2</v></c></row><row r="2"><c r="A2"><f t="shared" si="0"/><v>4</v></c></row><row r="3"><c r="A3"><f t="shared" si="0"/></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><f t="array" ref="A1:B2">SUM(C1:C2)</f><v>3</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>plain</t></is></c><c r="B1" t="inlineStr"><is> <t xml:space="preserve"> sp </t><t>&#x41;_x0042_</t> </is></c><c r="C1" t="inlineStr"><is><r><t>ri</t></r><r><t>ch</t></r></is></c><c r="D1" t="inlineStr"><is/></c><c r="E1" t="inlineStr"><is><t/></is></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" t="d"><v>2024-03-01T12:00:00</v></c><c r="B1" t="d"><v>12:30</v></c><c r="C1"><v>1e400</v></c><c r="D1"><v>-1e-400</v></c><c r="E1"><v>inf</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1</v><v>2</v></c><c r="B1"><v/></c><c r="C1"><v>&#49;&#x32;</v></c><c r="D1">junk<v>5</v>more</c><c r="E1"><extLst/><v>6</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v><![CDATA[7]]></v></c><c r="B1"><v>8<!-- c --></v></c><c r="C1"><!-- c --><v>9</v></c><c r="D1" t="str"><v>a
b</v></c><c r="E1" t="str"><v>a)" "\r\n" R"(b)" "\r" R"(c</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1)" "\r" R"(1</v></c></row></sheetData>)",
    R"(<sheetData><x:row xmlns:x="urn:x" r="1"><x:c r="A1"><x:v>1</x:v></x:c><c r="B1" x:t="s"><v>0</v></c></x:row><row r="2"><c r="A2" r="B2"><v>1</v></c></row></sheetData>)",
    // Names resolved in their namespace: declarations on rows and cells,
    // a default namespace of another vocabulary and an anchor's rows.
    R"(<sheetData><row r="1" xmlns:a="urn:a"><c r="A1"><v>1</v></c><c r="B1" xmlns="urn:b"><v>2</v></c><a:c r="C1"><v>3</v></a:c></row>)"
    R"(<row r="2"><c r="A2" xmlns:a="urn:a"><v>4</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row><ext xmlns="urn:x"><row r="9"><c r="A9"><v>2</v></c></row>)"
    R"(<c r="B9" xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><v>3</v></c></ext><row><c><v>4</v></c></row></sheetData>)"
    R"(<oleObjects><oleObject><objectPr><anchor><from xmlns:xdr="urn:xdr"><xdr:row>7</xdr:row><row r="12"/></from></anchor></objectPr></oleObject></oleObjects>)",
    R"(<sheetData><row r="1" ><c r = "A1"><v>1</v></c><c r='B1' s='1'><v>2</v></c><c r="C1"s="1"><v>3</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" s="&#49;"><v>1</v></c><c r="B1" s="	1"><v>2</v></c><c r="C1" s="x"><v>3</v></c><c r="D1" s="4294967296"><v>4</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1</v></c ><c r="B1"><v>2</v ></c></row ><row r="2"><c r="A2"><v>3</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="XFD1"><v>1</v></c><c><v>2</v></c></row></sheetData>)",
    R"(<sheetData><row r="1048576"><c><v>1</v></c></row><row><c><v>2</v></c></row></sheetData>)",
    R"(<sheetData><c r="B5"><v>1</v></c><c><v>2</v></c></c><v>3</v><row r="1"><row r="2"><c><v>4</v></c></row></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>&bogus;</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>&#0;</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row>&amp;<row r="2"/></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1</v></d></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></rows></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" t="s"><v>7</v></c><c r="B1" t="s"><v>+1</v></c><c r="C1" t="s"/></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>caf)" "\xC3\xA9" R"(</t></is></c><c r="B1" t="str"><v>)" "\xC3\x28" R"(</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><f t="shared" si="0">A1</f></c><c r="B1"><f t="shared" si="0" ref="B1:B2">A1</f></c><c r="C1"><f t="shared" si="x"/></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><mergeCells><mergeCell ref="A1:B2"/></mergeCells><cols><col min="1" max="2" width="9"/></cols>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1</v></c>)",
    R"(<v>1</v><row r="1"><c r="A1"><v>2</v></c></row ><dimension ref="A1"/><row r="2"></row><sheetData/>)",
    R"(<row r="1" ht = "3"></row><row r="2"><c r="B2"><v>1</v></c></row ><sheetData/>)",
    R"(<sheetData><row r="1"><c r="A1"><v>1</v>)",
    R"(<sheetData><row r="1"><c t="s" s="3" r="A1"><v>2</v></c><c r="$B$1"><v>1</v></c><c r="C01"><v>2</v></c><c r="AAA1"><v>3</v></c><c r="D00000001"><v>4</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="XFE1"><v>1</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="AAAA1"><v>1</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1048577"><v>1</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A0"><v>1</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="a1"><v>1</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r=""><v>1</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c t="s" t="s"><v>1</v></c><c s="1" s="2"><v>1</v></c><c r="B1" x="1" t="s"><v>1</v></c><c r="C1" t="s" ><v>1</v></c><c r="D1" t="s"/></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" s=""><v>1</v></c><c r="B1" s="+4"><v>1</v></c><c r="C1" s="0004294967295"><v>1</v></c><c r="D1" t="s"><v>00002</v></c><c r="E1" t="s"><v>18446744073709551616</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>-0</v></c><c r="B1"><v>123456.78901234567</v></c><c r="C1"><v>9007199254740993</v></c><c r="D1"><v>1.</v></c><c r="E1"><v>.5</v></c><c r="F1"><v>1e</v></c><c r="G1"><v>1e+</v></c><c r="H1"><v>--1</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>0.13436424411240122</v></c><c r="B1" t="n"><v>-12345678.5</v></c><c r="C1" t="x"><v>0.1234567890123456789</v></c><c r="D1"><v>2.5E+3</v></c><c r="F1"><v>00000001.25</v></c><c r="G1"><v>7 </v></c><c r="H1"><v>1.5</v><f>1</f></c><c r="J1"><v>0.5&#48;</v></c><c r="K1"><v>+.5</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>0.5</v></c><c r="B1"><v>1.2.3</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" t="s"><v>2</v></c><c r="B1" t="s"><v>0000000000000000001</v></c><c r="C1" t="s"><v>00000000000000000002</v></c><c r="D1" t="s"><v>3</v></c><c r="E1" t="s"><v>1 </v></c><c r="F1" t="s"><v></v></c><c r="G1" t="s"><v>9999999999999999999</v></c><c r="H1" t="s"><v>1x</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1"><v>0.5</v></c><c r="B1" t="d"><v>1.5</v></c></row></sheetData>)",
    // Long attribute values with a byte that ends or forbids the plain
    // reading before, at and past the eighth byte.
    R"(<sheetData><row r="1" customFormat="10000000000000'" ht="12.00000000000"><c r="A1" t="str" s="0000000001"><v>1</v></c><c r="B1" s="0000000&amp;1"><v>2</v></c><c r="C1" s="00000000000000	1"><v>3</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" s="00000000000000001)" "\n" R"("><v>1</v></c><c r="B1" s="0000000000000<"><v>2</v></c><c r='C1' s='00000000000"0'><v>3</v></c><c r="D1" s="000000000000000(!x"><v>4</v></c></row></sheetData>)",
    R"(<sheetData><row r="1"><c r="A1" s="000000000000000000000000000000000000000000000000000000000001"><v>1</v></c><c r="B1" s="0000000)" "\x80\x80" R"("><v>2</v></c><c r="C1" s="0000000000000001)",
    kDynamicArrays,
};

// Checks fixed values and not just agreement, since both roads could be wrong in the same way.
TEST(PlainRuns, DynamicArrayAnchorsAreTheArrayAnchorsWithCellMetadata) {
  const auto sst = three_strings();
  const std::string part = testing::worksheet(kDynamicArrays);
  for (bool plain : {false, true}) {
    const Outcome o = read_road(part, sst, m::DateSystem::V1900, plain);
    ASSERT_TRUE(o.sheet) << o.error;
    // A1, C1 and H2 have both an array formula and a numeric cm, giving 1, 3 and 4 at zero-based
    // positions (0,0), (0,2) and (1,7). D1 has no cm, E1 has an ordinary formula, the cm of F1 is
    // not a number and G1 has no formula, so none of those four is listed.
    const DynamicArrayAnchors want = [] {
      DynamicArrayAnchors w;
      w.insert_or_assign(m::CellPos{0, 0}, 1u);
      w.insert_or_assign(m::CellPos{0, 2}, 3u);
      w.insert_or_assign(m::CellPos{1, 7}, 4u);
      return w;
    }();
    EXPECT_EQ(o.bp.dynamic_array_anchors, want) << plain;
  }
}

TEST(PlainRuns, CasesReadAlikeBothRoads) {
  const auto sst = three_strings();
  // The body itself is the label, so a failure prints the markup that caused it. Each body goes
  // inside a worksheet root, and those that are cut off or badly closed on purpose still get the
  // closing root tag after them.
  for (const char* body : kBodies) expect_same_roads(testing::worksheet(body), sst, body);
  // Index 7 is the body with the t="d" cells, whose values depend on the date system; it is read
  // once more under 1904. Putting a new body ahead of it in the list would make this line read
  // another one.
  expect_same_roads(testing::worksheet(kBodies[7]), sst, "1904", m::DateSystem::V1904);
}

// Every truncation and a set of single-byte changes of a sheet holding each
// kind of cell: the scanner must hand back exactly where the event reader
// would read something else.
TEST(PlainRuns, EveryTruncationAndByteChangeReadsAlike) {
  // The text mixes number, shared string, inline string, shared formula, boolean and empty cells,
  // some without a reference, so that a cut or a changed byte can fall inside each form. It is
  // kept short because every position costs eleven comparisons: one truncation and ten
  // replacements.
  const std::string base = testing::worksheet(
      R"(<sheetData><row r="1" spans="1:4"><c r="A1" s="1"><v>12.5</v></c><c r="B1" t="s"><v>2</v></c>)"
      R"(<c r="C1" t="inlineStr"><is><t>x&amp;y</t></is></c><c r="D1"><f t="shared" ref="D1:D2" si="0">A1+1</f><v>13.5</v></c></row>)"
      R"(<row r="2"><c r="D2"><f t="shared" si="0"/><v>1</v></c><c t="b"><v>1</v></c><c/></row></sheetData>)");
  const auto sst = three_strings();
  for (std::size_t i = 0; i < base.size(); ++i) {
    // Lengths run from 0, an empty part, to one byte short of the whole. The complete text is
    // still covered below, when the replacement equals the byte already there, as with '<' at
    // position 0.
    expect_same_roads(std::string_view(base).substr(0, i), sst, "truncated at " + std::to_string(i));
    // The set has the characters that open, close or separate markup, a carriage return, which XML
    // line-end handling turns into a line feed, a letter and a digit that can leave the markup
    // valid but change its meaning, and 0x80, which is not valid UTF-8 between ASCII bytes. Where
    // char is signed, the label shows that last one as -128.
    for (char c : {'<', '>', '/', '&', '"', ' ', '\r', 'x', '1', '\x80'}) {
      std::string changed = base;
      changed[i] = c;
      expect_same_roads(changed, sst, "byte " + std::to_string(i) + " set to " + std::to_string(int(c)));
    }
  }
}

// Cells nested near the depth cap: the scanner must leave the refusal to
// the event reader.
TEST(PlainRuns, NestingCapReadsAlike) {
  const auto sst = three_strings();
  // One construct each, so that a refusal of one cannot hide another.
  const char* const inner[] = {
      R"(<row r="1"><c r="A1"><v>1</v></c></row>)",
      R"(<row r="1"><c r="A1"><f>1</f></c></row>)",
      R"(<row r="1"><c r="B1" t="inlineStr"><is><t>a</t></is></c></row>)",
      R"(<row r="1"><c r="B1" t="inlineStr"><is>a</is></c></row>)",
      R"(<row r="2"/><c r="C3"/>)",
  };
  // The wrapping shifts every element of a construct through eight successive depths. Counting the
  // worksheet root, the v in the first construct sits at 1 + 56 + 3 = 60 up to 1 + 63 + 3 = 67,
  // and the t of the inline string one deeper, 61 to 68. The two empty elements of the last
  // construct go from 58 to 65.
  for (const char* construct : inner)
    for (int wrap = 56; wrap <= 63; ++wrap) {
      std::string open, close;
      for (int k = 0; k < wrap; ++k) {
        open += "<w>";
        close = "</w>" + close;
      }
      // Past the cap both roads must give the same refusal, and below it the same sheet; the
      // helper compares whichever comes out, so the cap itself is not written down here.
      expect_same_roads(testing::worksheet(open + construct + close), sst,
                        std::string(construct) + " wrapped " + std::to_string(wrap));
    }
}


// Sheets with thousands of shared cells, in order, reversed, or in order
// until a late row comes out of place: the by-product lists each shared
// cell once, in key order, whichever road read it.
TEST(PlainRuns, ManySharedCellsReadAlike) {
  const auto sst = three_strings();
  // Builds row r, counted from zero, as XML row r + 1. Column letters are 'A' plus c, so cols must
  // not exceed 26. A shared cell at (r, c) holds index (r + c) % 3, which the check at the end
  // recomputes; a plain one holds r * 0.25 + c, so r = 1, c = 2 gives cell C2 the text 2.250000.
  auto row_of = [](std::uint32_t r, std::uint32_t cols, bool shared) {
    std::string s = "<row r=\"" + std::to_string(r + 1) + "\">";
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::string ref = std::string(1, char('A' + c)) + std::to_string(r + 1);
      if (shared) s += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string((r + c) % 3) + "</v></c>";
      else s += "<c r=\"" + ref + "\"><v>" + std::to_string(r * 0.25 + c) + "</v></c>";
    }
    return s + "</row>";
  };
  using RowAt = std::uint32_t (*)(std::uint32_t i, std::uint32_t rows);
  const RowAt in_order = [](std::uint32_t i, std::uint32_t) { return i; };
  // The shared function is asked about a row's own number, while row_at maps a place in the file
  // to a row number. It must yield each row from 0 to rows - 1 exactly once, or the expected count
  // no longer matches the distinct cells. Lambdas without captures convert to these plain function
  // pointers.
  struct Case {
    const char* label;
    std::uint32_t rows;
    bool (*shared)(std::uint32_t row, std::uint32_t rows);
    RowAt row_at;
  };
  // Worked through with four cells a row, "even" shares 1500 rows and expects 6000 cells, as does
  // "front" with its first third. "reversed" writes row 2499 first and expects 6668. "late" writes
  // rows 1 to 2999 and then row 0, because (2999 + 1) % 3000 is 0, and expects 9000.
  const Case cases[] = {
      {"even", 3000, [](std::uint32_t r, std::uint32_t) { return r % 2 == 0; }, in_order},
      {"front", 4500, [](std::uint32_t r, std::uint32_t rows) { return r < rows / 3; }, in_order},
      {"reversed", 2500, [](std::uint32_t r, std::uint32_t) { return r % 3 != 1; },
       [](std::uint32_t i, std::uint32_t rows) { return rows - 1 - i; }},
      // Row 0 comes last, after every other row.
      {"late", 3000, [](std::uint32_t r, std::uint32_t) { return r % 4 != 3; },
       [](std::uint32_t i, std::uint32_t rows) { return (i + 1) % rows; }},
  };
  constexpr std::uint32_t kCols = 4;
  for (const Case& c : cases) {
    std::string body = "<sheetData>";
    std::size_t expected = 0;
    // Here i is the place in the file and r the row written there; the sharing rule gets r, so
    // which cells are shared does not depend on the order of writing.
    for (std::uint32_t i = 0; i < c.rows; ++i) {
      const std::uint32_t r = c.row_at(i, c.rows);
      const bool shared = c.shared(r, c.rows);
      body += row_of(r, kCols, shared);
      expected += shared ? kCols : 0;
    }
    body += "</sheetData>";
    const std::string part = testing::worksheet(body);
    expect_same_roads(part, sst, c.label);
    // The comparison above shows only that the roads agree. This extra reading by the scanner is
    // checked against the generated data itself.
    const Outcome plain = read_road(part, sst, m::DateSystem::V1900, true);
    ASSERT_TRUE(plain.sheet) << c.label;
    const auto& cells = plain.bp.shared_string_cells;
    EXPECT_EQ(cells.size(), expected) << c.label;
    // Sorting alone would let two equal neighbours pass; the count above is what notices a cell
    // listed twice. For "reversed" and "late" the order cannot simply be that of the file.
    EXPECT_TRUE(std::is_sorted(cells.begin(), cells.end())) << c.label;
    // A cell listed from a row without shared strings, or an index paired with the wrong position,
    // is caught here. These ASSERTs stand in the test body, so a failure also ends the remaining
    // cases.
    for (const auto& [pos, index] : cells) {
      ASSERT_TRUE(c.shared(pos.row, c.rows)) << c.label;
      ASSERT_EQ(index, (pos.row + pos.col) % 3) << c.label;
    }
  }
}

// Runs only where a corpus folder is set up and is reported as skipped elsewhere, so a run without
// one has not made this comparison.
TEST(PlainRuns, EveryCorpusSheetReadsAlike) {
  if (vantreo::test_corpus::root().empty()) GTEST_SKIP() << vantreo::test_corpus::kNoCorpus;
  const fs::path root = vantreo::test_corpus::root();
  int sheets = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension().string();
    if (ext != ".xlsx" && ext != ".xlsm" && ext != ".xltx") continue;
    auto parts = opc::read_package(vantreo::test_corpus::file_bytes(entry.path()));
    // A file that does not open as a package has no sheets to compare and is passed over, not
    // counted as a failure.
    if (!parts) continue;
    opc::PartList list(std::move(*parts));
    // These defaults stay in place when the workbook cannot be read. The sheets are compared all
    // the same, since both roads get the same empty table and the same date system. The variables
    // stand outside the if because wb ends with it.
    m::CowVector<m::SharedText> sst;
    m::DateSystem dates = m::DateSystem::V1900;
    if (auto wb = read_workbook(list)) {
      sst = wb->model.shared_strings;
      dates = wb->model.date_system;
    }
    for (const opc::PackagePart& p : list) {
      // The suffix test matters for the relationships parts under xl/worksheets/_rels/: their
      // names end in .xml.rels and so are left out. Both tests are case-sensitive.
      if (!p.name.starts_with("xl/worksheets/") || !p.name.ends_with(".xml")) continue;
      // The view points into the part held by list, which outlives the call. Sheets are read with
      // their own workbook's strings and dates, so shared string cells resolve as they would in a
      // normal opening.
      expect_same_roads(p.data.view(), sst, entry.path().lexically_relative(root).string() + " " + p.name, dates);
      ++sheets;
    }
  }
  // Guards against passing without work: if the folder held few workbooks, or the packages stopped
  // opening and were all passed over above, no comparison would fail, but the count would fall to
  // 150 or below.
  EXPECT_GT(sheets, 150);
}

}  // namespace
}  // namespace vantreo::read
