#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "opc/part_template.hpp"
#include "opc/xml_input.hpp"

namespace vantreo::opc {
namespace {

std::string joined(const PartTemplate& t) {
  std::string s = t.head;
  for (const TemplateChild& c : t.children) s += c.leading + c.bytes;
  return s + t.trailing + t.tail;
}

TEST(PartTemplateParse, CutsAndReassemblesByteForByte) {
  const std::string xml =
      "<?xml version=\"1.0\"?><!-- c --><r xmlns=\"urn:u\" xmlns:r=\"urn:v\" k=\"1\">\n<a x=\"1\">t<b/></a>\n<!-- m "
      "--><r:b/>\n</r>\n";
  auto t = PartTemplate::parse(xml);
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(joined(*t), xml);
  ASSERT_EQ(t->children.size(), 2u);
  EXPECT_EQ(t->children[0].leading, "\n");
  EXPECT_EQ(t->children[1].leading, "\n<!-- m -->");
  EXPECT_EQ(t->children[1].local_name, "b");
  EXPECT_EQ(t->children[1].ns, "urn:v");
  EXPECT_EQ(t->trailing, "\n");
  EXPECT_EQ(t->tail, "</r>\n");
  EXPECT_EQ(t->namespace_declarations,
            (std::vector<NamespaceDeclaration>{{std::nullopt, "urn:u"}, {std::string("r"), "urn:v"}}));
  EXPECT_EQ(t->root_namespace, "urn:u");
  EXPECT_FALSE(t->root_prefix);
  EXPECT_TRUE(t->find_child("a"));
  EXPECT_FALSE(t->find_child("b"));  // in another namespace
}

// A UTF-16 part is cut as text and rendered back in the encoding, byte
// order and mark it came in, so that an edited part stays what its
// declaration says it is.
TEST(PartTemplateParse, Utf16PartsRenderBackInTheirEncoding) {
  const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-16\"?><sst xmlns=\"urn:u\"><si>h\xC3\xA9</si></sst>";
  for (TextEncoding enc : {TextEncoding::Utf16Le, TextEncoding::Utf16Be}) {
    for (bool bom : {true, false}) {
      const std::string bytes = encode_part_text(xml, enc, bom);
      auto t = PartTemplate::parse(bytes);
      ASSERT_TRUE(t) << t.error().display();
      EXPECT_EQ(joined(*t), xml);
      ASSERT_EQ(t->children.size(), 1u);
      EXPECT_EQ(t->children[0].bytes, "<si>h\xC3\xA9</si>");
      const std::string kept[] = {std::string(t->children[0].bytes)};
      EXPECT_EQ(*t->render("si", kept), bytes);
      const std::string fresh[] = {"<si>x</si>"};
      std::string expected = xml;
      expected.replace(expected.find("<si>"), kept[0].size(), fresh[0]);
      EXPECT_EQ(*t->render("si", fresh), encode_part_text(expected, enc, bom));
    }
  }
  EXPECT_EQ(PartTemplate::parse(std::string("\xFF\xFE<\0a\0/\0>", 9)).error().display(),
            "malformed spreadsheetml: utf-16 part has an odd byte length");
}

TEST(PartTemplateParse, SharedPartBuffersOutliveThePartAndMatchACopiedParse) {
  const std::string xml = "<r xmlns=\"urn:u\"> <a>x</a><b k='1'/></r>";
  auto copied = PartTemplate::parse(std::string_view(xml));
  std::optional<PartTemplate> shared;
  {
    SharedBytes part{std::string(xml)};
    auto t = PartTemplate::parse(part);
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_EQ(t->children[0].bytes.data(), part.data() + xml.find("<a"));  // no copy of the child
    shared = std::move(*t);
  }
  ASSERT_TRUE(copied);
  EXPECT_EQ(joined(*shared), xml);
  ASSERT_EQ(shared->children.size(), copied->children.size());
  for (std::size_t i = 0; i < shared->children.size(); ++i) {
    EXPECT_EQ(shared->children[i].bytes, copied->children[i].bytes.view());
    EXPECT_EQ(shared->children[i].leading, copied->children[i].leading);
  }
  std::string owned = shared->children[1].bytes;
  EXPECT_EQ(owned, "<b k='1'/>");
}

TEST(PartTemplateParse, PrefixesSelfClosingRootAndErrors) {
  auto p = PartTemplate::parse("<x:worksheet xmlns:x='urn:s'><x:sheetData/><y:sheetData/></x:worksheet>junk<");
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->root_prefix, "x");
  EXPECT_EQ(p->root_namespace, "urn:s");
  EXPECT_EQ(p->find_child("sheetData"), &p->children[0]);
  EXPECT_EQ(p->children[1].ns, std::string("\0y", 2));
  EXPECT_EQ(p->tail, "</x:worksheet>junk<");

  auto undeclared = PartTemplate::parse("<q:r><q:c/></q:r>");
  EXPECT_EQ(undeclared->root_namespace, std::string("\0q", 2));
  EXPECT_TRUE(undeclared->find_child("c"));

  auto sst = PartTemplate::parse("<?xml version='1.0'?>\n<sst count=\"0\" />\n");
  ASSERT_TRUE(sst);
  EXPECT_EQ(sst->head, "<?xml version='1.0'?>\n<sst count=\"0\" >");
  EXPECT_TRUE(sst->children.empty());
  EXPECT_EQ(sst->tail, "</sst>\n");

  std::string deep = "<r>";
  for (int i = 0; i < 63; ++i) deep += "<e>";
  std::string ok = deep + "<leaf/>";
  for (int i = 0; i < 63; ++i) ok += "</e>";
  EXPECT_TRUE(PartTemplate::parse(ok + "</r>"));
  std::string bad = deep + "<leaf></leaf>";
  for (int i = 0; i < 63; ++i) bad += "</e>";
  EXPECT_EQ(PartTemplate::parse(bad + "</r>").error().kind, SpreadsheetErrorKind::DepthExceeded);

  EXPECT_EQ(PartTemplate::parse("<?xml version='1.0'?>").error().display(),
            "malformed spreadsheetml: xml part has no root");
  EXPECT_EQ(PartTemplate::parse("<r><a>").error().display(), "malformed spreadsheetml: xml root is not closed");
  EXPECT_EQ(PartTemplate::parse("<r><a></b></r>").error().kind, SpreadsheetErrorKind::Xml);
}

TEST(FragmentStartTag, Attributes) {
  auto a = parse_fragment_start_tag("<!-- x --><sheet r:id=\"rId1\" name=\"A &amp; B\"/>");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (AttributeList{{"r:id", "rId1"}, {"name", "A & B"}}));
  EXPECT_EQ(parse_fragment_start_tag("text").error().display(), "malformed spreadsheetml: xml fragment has no element");
  AttributeList l{{"x:count", "1"}, {"a", "2"}, {"count", "3"}};
  set_attribute(l, "count", "count", "9");
  EXPECT_EQ(l[0].value, "9");
  set_attribute(l, "uniqueCount", "uniqueCount", "4");
  EXPECT_EQ(l.back(), (AttributeEntry{"uniqueCount", "4"}));
  remove_attribute(l, "count");
  EXPECT_EQ(l, (AttributeList{{"a", "2"}, {"uniqueCount", "4"}}));
}

TEST(PartTemplateRender, ReplacesChildrenInPlace) {
  auto t = PartTemplate::parse("<sst count=\"3\">\n<si>1</si>\n<x/>\n<si>2</si>\n<si>3</si>\n</sst>");
  ASSERT_TRUE(t);
  std::vector<std::string> two{"<si>A</si>", "<si>B</si>"};
  EXPECT_EQ(*t->render("si", two), "<sst count=\"3\">\n<si>A</si>\n<x/>\n<si>B</si>\n\n</sst>");
  std::vector<std::string> five{"<si>A</si>", "<si>B</si>", "<si>C</si>", "<si>D</si>", "<si>E</si>"};
  EXPECT_EQ(*t->render("si", five),
            "<sst count=\"3\">\n<si>A</si>\n<x/>\n<si>B</si>\n<si>C</si><si>D</si><si>E</si>\n</sst>");
  std::vector<AttributeOverride> ov{{"count", "a\"&<"}, {"uniqueCount", "2"}};
  EXPECT_EQ(*t->render("si", two, ov),
            "<sst count=\"a&quot;&amp;&lt;\" uniqueCount=\"2\">\n<si>A</si>\n<x/>\n<si>B</si>\n\n</sst>");
  auto other = PartTemplate::parse("<sst>\n<x/>\n</sst>");
  EXPECT_EQ(*other->render("si", two), "<sst>\n<si>A</si><si>B</si><x/>\n</sst>");
  auto none = PartTemplate::parse("<sst/>");
  EXPECT_EQ(*none->render("si", two), "<sst><si>A</si><si>B</si></sst>");
}

ChildOrder worksheet_order() {
  static const std::map<std::string, std::uint64_t, std::less<>> order{
      {"sheetPr", 0},   {"dimension", 1},  {"sheetViews", 2}, {"cols", 3},
      {"sheetData", 4}, {"mergeCells", 5}, {"hyperlinks", 6}};
  return [](std::string_view n) {
    auto it = order.find(n);
    return it == order.end() ? kUnknownChildPosition : it->second;
  };
}

TEST(PartTemplateMerge, InsertsInSchemaOrderAndKeepsTheRest) {
  const std::string xml =
      "<worksheet xmlns=\"urn:s\">\n <sheetPr/>\n <dimension ref=\"A1\"/>\n <sheetViews/>\n <sheetData>old</sheetData>"
      "\n <!-- keep --><hyperlinks/>\n <ext:x xmlns:ext=\"urn:e\"/>\n</worksheet>";
  auto t = PartTemplate::parse(xml);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->merge_children({}, worksheet_order()), xml);
  std::vector<GeneratedChild> gen{{"mergeCells", "<mergeCells/>"}, {"cols", "<cols/>"}, {"sheetData", "<sheetData/>"}};
  EXPECT_EQ(*t->merge_children(gen, worksheet_order()),
            "<worksheet xmlns=\"urn:s\">\n <sheetPr/>\n <dimension ref=\"A1\"/>\n <sheetViews/>\n <cols/><sheetData/>"
            "\n <!-- keep --><mergeCells/><hyperlinks/>\n <ext:x xmlns:ext=\"urn:e\"/>\n</worksheet>");
  std::vector<GeneratedChild> drop{{"hyperlinks", std::nullopt}, {"zzz", "<zzz/>"}};
  EXPECT_EQ(*t->merge_children(drop, worksheet_order()),
            "<worksheet xmlns=\"urn:s\">\n <sheetPr/>\n <dimension ref=\"A1\"/>\n <sheetViews/>\n <sheetData>old</sheetData>"
            "\n <!-- keep --><zzz/>\n <ext:x xmlns:ext=\"urn:e\"/>\n</worksheet>");
  std::vector<GeneratedChild> twice{{"cols", "<cols>1</cols>"}, {"cols", "<cols>2</cols>"}};
  EXPECT_NE(t->merge_children(twice, worksheet_order())->find("<cols>2</cols>"), std::string::npos);
}

TEST(PartTemplateMerge, RepeatedChildrenAndAlternateContent) {
  auto t = PartTemplate::parse("<w><mergeCells>1</mergeCells><mergeCells>2</mergeCells></w>");
  std::vector<GeneratedChild> gen{{"mergeCells", "<mergeCells>N</mergeCells>"}};
  EXPECT_EQ(*t->merge_children(gen, worksheet_order()), "<w><mergeCells>N</mergeCells></w>");

  const std::string ac =
      "<w xmlns=\"urn:s\" xmlns:mc=\"urn:mc\"><sheetPr/><mc:AlternateContent><mc:Choice Requires=\"x\">"
      "<sheetData/></mc:Choice><mc:Fallback><hyperlinks/></mc:Fallback></mc:AlternateContent></w>";
  auto a = PartTemplate::parse(ac);
  ASSERT_TRUE(a);
  std::vector<GeneratedChild> data{{"sheetData", "<sheetData/>"}};
  EXPECT_EQ(a->merge_children(data, worksheet_order()).error().display(),
            "unsupported edit: sheetData lives inside an mc:AlternateContent branch");
  std::vector<GeneratedChild> cols{{"cols", "<cols/>"}, {"mergeCells", "<mergeCells/>"}};
  // The AlternateContent child sits where sheetData would: cols goes before it, mergeCells after it.
  EXPECT_EQ(*a->merge_children(cols, worksheet_order()),
            "<w xmlns=\"urn:s\" xmlns:mc=\"urn:mc\"><sheetPr/><cols/><mc:AlternateContent><mc:Choice Requires=\"x\">"
            "<sheetData/></mc:Choice><mc:Fallback><hyperlinks/></mc:Fallback></mc:AlternateContent><mergeCells/></w>");
}

TEST(WriteRootStartTag, NamespaceForms) {
  auto plain = PartTemplate::parse("<worksheet xmlns='urn:s'/>");
  EXPECT_EQ(*write_root_start_tag(*plain, "<cols><col/></cols>"), "<cols><col/></cols>");
  auto prefixed = PartTemplate::parse("<x:worksheet xmlns:x='urn:s&amp;'/>");
  EXPECT_EQ(*write_root_start_tag(*prefixed, "<cols a=\"1\"><col /></cols><mergeCells/>"),
            "<cols a=\"1\" xmlns=\"urn:s&amp;\"><col /></cols><mergeCells xmlns=\"urn:s&amp;\"/>");
  auto undeclared = PartTemplate::parse("<x:worksheet/>");
  EXPECT_EQ(*write_root_start_tag(*undeclared, "<cols><col/><r:y/>t</cols >"), "<x:cols><x:col/><r:y/>t</x:cols>");
  std::vector<GeneratedChild> gen{{"cols", "<cols/>"}};
  auto merged = prefixed->merge_children(gen, worksheet_order());
  EXPECT_EQ(*merged, "<x:worksheet xmlns:x='urn:s&amp;'><cols xmlns=\"urn:s&amp;\"/></x:worksheet>");
}

}  // namespace
}  // namespace vantreo::opc
