// Byte-exact compact texts, counting twins and value forms of the export
// records; the readers' refusals; the Markdown writer's pieces.
#include <gtest/gtest.h>

#include "export/markdown.hpp"
#include "export/options.hpp"
#include "export/records.hpp"
#include "json/write.hpp"

namespace vantreo::exports {
namespace {

SharedIdentity ident(std::uint32_t index, std::string name) {
  return std::make_shared<const SheetIdentity>(SheetIdentity{"sheet:" + std::to_string(index), index, std::move(name)});
}

template <class T>
std::string text_of(const T& v) {
  std::string out;
  write_json(v, out);
  EXPECT_EQ(out.size(), json_len(v)) << out;
  return out;
}

TEST(ExportRecords, AnchorsHaveTheDocumentedLengths) {
  EXPECT_EQ(text_of(Anchor::sheet_anchor(ident(0, "Data"))),
            R"({"kind":"sheet","sheet":{"sheetId":"sheet:0","index":0,"name":"Data"}})");
  EXPECT_EQ(text_of(Anchor::sheet_anchor(ident(0, "Data"))).size(), 70u);
  EXPECT_EQ(text_of(Anchor::sheet_anchor(ident(1, "Q\"1"))).size(), 70u);
  EXPECT_EQ(text_of(Anchor::cell(ident(0, "Data"), "B3")).size(), 79u);
  EXPECT_EQ(text_of(Anchor::range(ident(0, "Data"), "A1:C4")).size(), 83u);
  Anchor name;
  name.kind = Anchor::Kind::DefinedName;
  name.name = "Rate";
  name.ordinal = 2;
  EXPECT_EQ(text_of(name), R"({"kind":"definedName","name":"Rate","localSheet":null,"ordinal":2})");
  Anchor part;
  part.kind = Anchor::Kind::SourcePart;
  part.part = "xl/drawings/drawing1.xml";
  EXPECT_TRUE(text_of(part).ends_with(R"("path":[]})"));
  EXPECT_EQ(json::to_json(to_value(Anchor::cell(ident(0, "Data"), "B3"))),
            R"({"a1":"B3","kind":"cell","sheet":{"index":0,"name":"Data","sheetId":"sheet:0"}})");
}

TEST(ExportRecords, DiagnosticAndObjectLengths) {
  Diagnostic d{DiagnosticCode::HiddenContentExcluded, Severity::Info, std::nullopt,
               "Defined names are excluded (2); set includeDefinedNames to list them."};
  EXPECT_EQ(text_of(d).size(), 148u);
  EXPECT_EQ(json::to_json(to_value(d)).size(), 148u);
  EXPECT_TRUE(json::to_json(to_value(d)).starts_with(R"({"anchor":null,"code":)"));
  ExportObject o;
  o.id = "s0:o0";
  EXPECT_EQ(text_of(o).size(), 126u);
  EXPECT_EQ(text_of(o),
            R"({"id":"s0:o0","kind":"unknown","anchor":null,"name":null,"altText":null,"title":null,"hidden":false,"part":null,"source":null})");
}

TEST(ExportRecords, ValuesAndFloats) {
  ExportCell c;
  c.id = "s0!A1";
  c.anchor = Anchor::cell(ident(0, "S"), "A1");
  const struct {
    double v;
    const char* text;
  } floats[] = {{1, "1.0"},          {-0.0, "-0.0"},    {0.1, "0.1"},   {1e15, "1000000000000000.0"},
                {1e16, "1e+16"},     {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
                {5e-324, "5e-324"},  {12.5, "12.5"}};
  for (const auto& f : floats) {
    c.value.kind = ExportValue::Kind::Number;
    c.value.number = f.v;
    EXPECT_NE(text_of(c).find(std::string(R"("value":{"kind":"number","value":)") + f.text + "}"), std::string::npos)
        << f.text;
  }
  c.value = ExportValue{};
  std::string empty = text_of(c);
  EXPECT_NE(empty.find(R"("value":{"kind":"empty"},"formula":null)"), std::string::npos);
  c.value.kind = ExportValue::Kind::Text;
  c.value.text = std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9", 15);
  std::string t = text_of(c);
  EXPECT_NE(t.find(R"("value":"q\"b\\\b\t\n\f\r\u0001\u001f)" "\x7f/\xc3\xa9\""), std::string::npos) << t;
}

TEST(ExportRecords, ContentRoundTripsThroughTheReader) {
  StructuredContent c;
  ExportSheet s;
  s.id = "s0";
  s.anchor = Anchor::sheet_anchor(ident(0, "Data"));
  s.used_range = "B2";
  s.selected_range = "B2";
  s.hidden_rows = {"4:6"};
  ExportCell cell;
  cell.id = "s0!B2";
  cell.anchor = Anchor::cell(s.anchor.sheet, "B2");
  cell.value.kind = ExportValue::Kind::Error;
  cell.value.error = model::CellErrorKind::NA;
  cell.formula = "NA()";
  cell.display_text = "#N/A";
  cell.number_format = "General";
  cell.formula_result = FormulaResult::Unverified;
  cell.merge = CellMerge{"B2:C3", true};
  s.cells.push_back(cell);
  ExportTable t{"s0:t0", Anchor::range(s.anchor.sheet, "B2:C3"), "T", 1, 0, {}, false};
  s.tables.push_back(t);
  c.sheets.push_back(s);
  c.diagnostics.push_back(Diagnostic{DiagnosticCode::Truncated, Severity::Error, s.anchor, "x"});
  std::string text = text_of(c);
  auto back = read_structured_content(text);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, c);
  // The written value form carries the same members with sorted keys, at the same length.
  std::string sorted;
  write_sorted_json(c, sorted);
  EXPECT_EQ(sorted.size(), text.size());
  EXPECT_EQ(sorted.size(), sorted_json_len(c));
  auto parsed = json::parse(sorted);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(json::to_json(*parsed), sorted);
}

TEST(ExportRecords, ReaderRefusals) {
  std::string good;
  write_json(StructuredContent{}, good);
  auto fails = [](std::string_view text, std::string_view needle) {
    auto r = read_structured_content(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().display().find(needle), std::string::npos) << r.error().display();
  };
  std::string v2 = good;
  v2.replace(v2.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
  fails(v2, "unsupported schemaVersion 2; expected 1");
  std::string quoted = good;
  quoted.replace(quoted.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":\"1\"");
  fails(quoted, "invalid type");
  fails(good.substr(0, good.size() - 1) + ",\"version\":1}", "unknown field `version`");
  fails(good + "x", "trailing");
  std::string no_trunc = good;
  no_trunc.replace(no_trunc.find(",\"truncated\":false"), 18, "");
  fails(no_trunc, "missing field `truncated`");
  std::string fresh = good;
  fresh.replace(fresh.find("unverified"), 10, "verified");
  fails(fresh, "unknown variant `verified`");
  std::string arr = R"([1,"snapshot","1900",["asStored","unverified"],[false,false,false,true,false],[],[],[],false])";
  EXPECT_TRUE(read_structured_content(arr).has_value());
  fails(R"([1,"snapshot"])", "struct XlsxStructuredContent with 9 elements");

  auto anchor = [](std::string_view text) {
    json::Reader r(text);
    return read_anchor(r);
  };
  EXPECT_TRUE(anchor(R"({"a1":"B3","sheet":{"sheetId":"sheet:0","index":0,"name":"Data"},"kind":"cell"})"));
  EXPECT_TRUE(anchor(R"(["cell",["sheet:0",0,"Data"],"B3"])"));
  EXPECT_FALSE(anchor(R"(["cell",["sheet:0",0,"Data"]])"));
  EXPECT_FALSE(anchor(R"({"kind":"Cell"})"));
  EXPECT_FALSE(anchor(R"({"kind":"cell","kind":"cell"})"));
  EXPECT_FALSE(anchor(R"([])"));
  EXPECT_FALSE(anchor(R"({"kind":"sheet","sheet":["sheet:0",4294967296,"D"]})"));
  EXPECT_TRUE(anchor(R"({"kind":"definedName","name":"x","ordinal":4294967295})"));
  EXPECT_FALSE(anchor(R"({"kind":"definedName","name":"x","ordinal":1.0})"));
  auto row = anchor(R"({"kind":"cell","sheet":["sheet:0",0,"D"],"a1":"B3","row":1})");
  ASSERT_FALSE(row);
  EXPECT_NE(row.error().display().find("unknown field `row`"), std::string::npos);
}

TEST(ExportOptionsText, ReaderAndBounds) {
  EXPECT_TRUE(ExportOptions::from_json("{}"));
  EXPECT_TRUE(ExportOptions::from_json("[]"));
  auto scope = ExportOptions::from_json(R"({"scope":[{"sheet":0,"range":"A1"},[2]]})");
  ASSERT_TRUE(scope);
  ASSERT_EQ(scope->scope->size(), 2u);
  EXPECT_EQ((*scope->scope)[1].sheet, 2u);
  const char* bad[] = {R"({"maxcells":1})",       R"({"maxCells":10,"maxCells":20})", R"({"maxCells":-1})",
                       R"({"maxCells":1.5})",     R"({"scope":[{"range":"A1"}]})",  R"({"scope":[{"sheet":"S"}]})",
                       R"({"includeHiddenRows":1})", "", "null"};
  for (const char* t : bad) {
    auto r = ExportOptions::from_json(t);
    EXPECT_FALSE(r) << t;
    if (!r) {
      EXPECT_EQ(r.error().kind, session::WorkbookErrorKind::InvalidRequest);
    }
  }
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {{R"({"maxRows":0,"maxBytes":100})", "maxBytes must be at least 4096"},
               {R"({"maxRows":0,"maxColumns":0})", "maxRows must be positive"},
               {R"({"maxColumns":16385})", "maxColumns is at most 16384"},
               {R"({"maxCells":1000001})", "maxCells is at most 1000000"},
               {R"({"maxBytes":16777217})", "maxBytes is at most 16777216"}};
  for (const auto& c : cases) {
    auto o = MarkdownOptions::from_json(c.text);
    ASSERT_TRUE(o) << c.text;
    auto l = validate(*o);
    ASSERT_FALSE(l) << c.text;
    EXPECT_EQ(l.error().message, c.message);
  }
  auto ok = validate(*MarkdownOptions::from_json("[10, 5]"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->max_rows, 10u);
  EXPECT_EQ(ok->max_columns, 5u);
  EXPECT_EQ(ok->max_cells, 10000u);
  EXPECT_TRUE(validate(*MarkdownOptions::from_json(R"({"maxBytes":4096,"maxColumns":16384,"maxCells":1000000})")));
}

TEST(MarkdownPieces, EscapingAndCanonicalRanges) {
  EXPECT_EQ(escape_markdown_text("a|b<c&d\te!#$()*[\\]_`{}~+-.:;,=?/@"),
            "a\\|b&lt;c&amp;d e\\!\\#\\$\\(\\)\\*\\[\\\\\\]\\_\\`\\{\\}\\~+-.:;,=?/@");
  EXPECT_EQ(escape_html_text("\"&'<>|*\t"), "&quot;&amp;&#39;&lt;&gt;|* ");
  for (const char* t : {"A1:B2", "C3"}) EXPECT_TRUE(parse_canonical_range(t)) << t;
  for (const char* t : {"B2:A1", "$A$1:B2", "a1", "A1:A1", "A1:"}) EXPECT_FALSE(parse_canonical_range(t)) << t;
}

TEST(MarkdownPieces, DisguisedSchemesAreNeverLinked) {
  const char* unsafe[] = {
      "javascript:alert(1)",         "JaVaScRiPt:alert(1)",        " javascript:alert(1)",
      "java\tscript:alert(1)",       "java\nscript:x",             "\x01javascript:x",
      "java\xc2\x85script:x",        "&#106;avascript:x",          "&#x6A;avascript:x",
      "&#0000106avascript:x",        "javascript&colon;x",         "javascript&#58;x",
      "java&Tab;script:x",           "java&NewLine;script:x",      "%6Aavascript:x",
      "%6a%61vascript:x",            "java%09script:x",            "javascript%3Ax",
      "vbscript:x",                  "data:text/html,x",           "file:///etc/passwd",
      "no colon at all",             "http%3A//x",                 "&#x110000;http:x",
      "%FFhttp:x"};
  for (const char* t : unsafe) EXPECT_FALSE(link_target_is_safe(t)) << t;
  const char* safe[] = {"https://example.com/a b", "HTTP://x", "mailto:a@b.c", "ht&#116;p://x", "%68ttps://x",
                        " https://x", "ht\ttps://x", "ht&#0;tp://x"};
  for (const char* t : safe) EXPECT_TRUE(link_target_is_safe(t)) << t;
}

}  // namespace
}  // namespace vantreo::exports
