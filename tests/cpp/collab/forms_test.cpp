#include <gtest/gtest.h>

#include <cmath>

#include "collab/catalog.hpp"
#include "collab/fingerprint.hpp"
#include "collab/sheet_json.hpp"
#include "collab/style_json.hpp"
#include "fixtures.hpp"

using namespace vantreo;
using namespace vantreo::collab;

namespace {
const std::string kDefaultText =
    R"({"font":{"name":null,"size_pt":null,"bold":false,"italic":false,"underline":false,"strike":false,"color":null},)"
    R"("fill":"None","border":{"left":null,"right":null,"top":null,"bottom":null},"numberFormat":{"kind":"builtin","id":0},)"
    R"("alignment":{"h":null,"v":null,"wrap_text":false,"shrink_to_fit":false}})";
// sha256sum of the 299 bytes above.
const std::string kDefaultKey = "5802d628dc7476851ae4aaacb15f3e5b8c59db99416e7578d82d8d7ce7ebefe6";
}  // namespace

TEST(CellFormatCatalog, DefaultFormatTextAndKey) {
  auto e = encode_cell_format(model::CellFormat{});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text.size(), 299u);
  EXPECT_EQ(e->text, kDefaultText);
  EXPECT_EQ(e->key, kDefaultKey);
}

TEST(StyleForms, NumbersEscapesAndVariants) {
  model::Font f;
  f.name = std::string("A\tB\x1f/\xc3\xa9");
  f.size_pt = 11.0;
  f.color = model::Color::theme(3, -0.25);
  std::string out;
  serialize_font(out, f);
  EXPECT_EQ(out, R"({"name":"A\tB\u001f/é","size_pt":11.0,"bold":false,"italic":false,"underline":false,)"
                 R"("strike":false,"color":{"Theme":{"idx":3,"tint":-0.25}}})");
  struct Case {
    double v;
    const char* text;
  } floats[] = {{0.00001, "0.00001"}, {0.000001, "1e-6"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
                {-0.0, "-0.0"},       {10.5, "10.5"},     {1.5e20, "1.5e+20"},           {NAN, "null"}};
  for (const auto& c : floats) {
    model::Font g;
    g.size_pt = c.v;
    out.clear();
    serialize_font(out, g);
    EXPECT_NE(out.find(std::string("\"size_pt\":") + c.text + ","), std::string::npos) << c.text;
  }
  model::Stylesheet s;
  out.clear();
  serialize_stylesheet(out, s);
  EXPECT_EQ(out.find("indexed_colors"), std::string::npos);
  s.indexed_colors.push_back("FF000000");
  out.clear();
  serialize_stylesheet(out, s);
  EXPECT_TRUE(out.ends_with(R"(,"indexed_colors":["FF000000"]})"));

  // Readers: lenient shapes accepted, wrong names and shapes refused.
  auto color = [](const char* t) {
    json::Reader r(t);
    auto c = deserialize_color(r);
    return c ? std::string("ok") : c.error().display();
  };
  EXPECT_EQ(color(R"("Auto")"), "ok");
  EXPECT_EQ(color(R"({"Auto":null})"), "ok");
  EXPECT_EQ(color(R"({"Theme":[1,0.5]})"), "ok");
  EXPECT_NE(color(R"({"Indexed":256})"), "ok");
  EXPECT_NE(color(R"({"Theme":{"idx":-1,"tint":0}})"), "ok");
  EXPECT_NE(color(R"({"Theme":{"idx":1,"tint":null}})"), "ok");
  EXPECT_NE(color(R"("Rgb")"), "ok");
  auto number_format = [](const char* t) -> std::string {
    json::Reader r(t);
    auto n = deserialize_number_format(r);
    if (!n) return n.error().display();
    return n->is_builtin() ? "id " + std::to_string(n->id) : "pattern " + n->pattern;
  };
  EXPECT_EQ(number_format(R"({"id":14,"kind":"builtin"})"), "id 14");
  EXPECT_EQ(number_format(R"(["custom","0.0"])"), "pattern 0.0");
  EXPECT_NE(number_format(R"({"kind":"custom"})").find("missing field `pattern`"), std::string::npos);
  EXPECT_NE(number_format(R"({"kind":"Builtin","id":1})").find("unknown variant"), std::string::npos);
  json::Reader font_reader(R"({"italic":false,"underline":false,"strike":false,"extra":[1]})");
  auto missing = deserialize_font(font_reader);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().display().find("missing field `bold`"), std::string::npos);
}

TEST(CellFormatCatalog, ReaderRefusesAndIndexes) {
  auto canonical = [](const model::CellFormat& f) { return *encode_cell_format(f); };
  model::CellFormat big;
  big.font.size_pt = 11.0;
  auto b = canonical(big);
  std::string spaced = b.text;
  spaced.insert(spaced.find(':') + 1, " ");
  std::string eleven = b.text;
  eleven.replace(eleven.find("11.0"), 4, "11");
  std::string upper = b.key;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string no_nf = R"({"font":{"bold":false,"italic":false,"underline":false,"strike":false},"fill":"None",)"
                      R"("border":{},"alignment":{"wrap_text":false,"shrink_to_fit":false}})";
  struct Case {
    std::string key;
    ydoc::Any value;
    std::string want_prefix;
  } cases[] = {
      {b.key, ydoc::Any::number(1), "cell format " + b.key + " is not a string"},
      {b.key, ydoc::Any::string(std::string(65537, ' ')), "cell format " + b.key + " exceeds its size limit"},
      {b.key, ydoc::Any::string(std::string(65536, ' ')), "invalid cell format " + b.key + ": "},
      {b.key, ydoc::Any::string(""), "invalid cell format " + b.key + ": "},
      {b.key, ydoc::Any::string(no_nf), "invalid cell format " + b.key + ": missing field `numberFormat`"},
      {b.key, ydoc::Any::string(spaced), "cell format " + b.key + " is not canonical"},
      {b.key, ydoc::Any::string(eleven), "cell format " + b.key + " is not canonical"},
      {upper, ydoc::Any::string(b.text), "cell format " + upper + " is not canonical"},
  };
  for (const auto& c : cases) {
    ydoc::Doc doc(1);
    auto m = doc.get_or_insert_map("xlsx:cell-formats");
    {
      auto txn = doc.transact("t");
      m.set(txn, c.key, c.value);
    }
    auto txn = doc.read();
    auto r = decode_cell_format_catalog(m, txn, model::Stylesheet{});
    ASSERT_FALSE(r) << c.want_prefix;
    EXPECT_TRUE(r.error().text.starts_with(c.want_prefix)) << r.error().text;
  }
  // Lowest equal index wins; formats the stylesheet lacks are appended; the
  // default maps to no index when no entry has it.
  model::Stylesheet start;
  model::intern_cell_format_with_id(start, big, 0);  // xf 0
  start.cell_xfs.push_back(start.cell_xfs[0]);         // xf 1, same format
  model::CellFormat red;
  red.fill = model::Fill::solid_color(model::Color::from_rgb("FFFF0000"));
  ydoc::Doc doc(1);
  auto m = doc.get_or_insert_map("xlsx:cell-formats");
  {
    auto txn = doc.transact("t");
    for (const auto& f : {model::CellFormat{}, big, red}) {
      auto e = canonical(f);
      m.set(txn, e.key, ydoc::Any::string(e.text));
    }
  }
  auto txn = doc.read();
  auto r = decode_cell_format_catalog(m, txn, start);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->format_indexes.at(b.key), std::optional<std::uint32_t>(0));
  EXPECT_EQ(r->format_indexes.at(kDefaultKey), std::nullopt);
  EXPECT_EQ(r->format_indexes.at(canonical(red).key), std::optional<std::uint32_t>(2));
  EXPECT_TRUE(cell_format_eq(r->stylesheet.cell_format(2), red));
  model::CellFormat z1, z2;
  z1.font.size_pt = 0.0;
  z2.font.size_pt = -0.0;
  EXPECT_TRUE(cell_format_eq(z1, z2));
  EXPECT_NE(canonical(z1).key, canonical(z2).key);
}

TEST(SheetForms, HyperlinksAndChartsRoundTripAndRefuse) {
  auto m = collab_test::small_workbook();
  std::string text;
  serialize_hyperlinks(text, m.sheets[0].hyperlinks);
  EXPECT_EQ(text, R"([{"range":{"start":{"row":0,"col":0},"end":{"row":0,"col":0}},)"
                  R"("external_target":"https://example.com/a\"b","location":null,"tooltip":null,"display":null}])");
  EXPECT_EQ(*decode_hyperlink_list(text), m.sheets[0].hyperlinks);
  model::ChartFrame f;
  f.part = "xl/charts/chart1.xml";
  f.drawing = "xl/drawings/drawing1.xml";
  f.anchor_index = 2;
  f.anchor = model::TwoCellAnchor{{1, -5, 2, 0}, {4, 0, 9, 7}, model::AnchorEditAs::OneCell};
  f.refs.push_back({model::ChartRefKind::Values, "Sheet1!$B$2:$B$9"});
  text.clear();
  serialize_chart_frames(text, {f});
  EXPECT_EQ(text, R"([{"part":"xl/charts/chart1.xml","drawing":"xl/drawings/drawing1.xml","anchorIndex":2,)"
                  R"("anchor":{"kind":"twoCell","from":{"col":1,"colOff":-5,"row":2,"rowOff":0},)"
                  R"("to":{"col":4,"colOff":0,"row":9,"rowOff":7},"edit_as":"oneCell"},)"
                  R"("refs":[{"kind":"values","formula":"Sheet1!$B$2:$B$9"}]}])");
  EXPECT_EQ(*decode_chart_list(text), std::vector<model::ChartFrame>{f});
  auto link = [](const char* t) {
    auto r = decode_hyperlink_list(t);
    return r ? std::string("ok") : r.error().text;
  };
  EXPECT_TRUE(link(R"([{"range":[[0,0],[0,0]],"external_target":"","location":null}])")
                  .starts_with("sheet hyperlinks are invalid: sheet hyperlink has no destination"));
  EXPECT_TRUE(link(R"([{"range":{"start":{"row":5,"col":0},"end":{"row":3,"col":0}},"location":"A1"}])")
                  .starts_with("sheet hyperlinks are invalid: sheet hyperlink range is out of bounds"));
  EXPECT_EQ(link(R"([{"range":{"start":{"row":0,"col":0},"end":{"row":0,"col":0}},"location":"A1","x":{}}])"), "ok");
  EXPECT_NE(link("null"), "ok");
  EXPECT_NE(link(" "), "ok");
  auto chart = [](const std::string& t) {
    auto r = decode_chart_list(t);
    return r ? std::string("ok") : r.error().text;
  };
  EXPECT_EQ(chart(std::string(kMaxChartTextBytes + 1, ' ')), "sheet chart state exceeds its size limit");
  std::string two_cell_no_edit = text;
  two_cell_no_edit.replace(two_cell_no_edit.find(R"(,"edit_as":"oneCell")"), 20, "");
  EXPECT_NE(chart(two_cell_no_edit).find("missing field `edit_as`"), std::string::npos);
  std::string bad_kind = text;
  bad_kind.replace(bad_kind.find("\"values\""), 8, "\"Values\"");
  EXPECT_TRUE(chart(bad_kind).starts_with("sheet charts are invalid: unknown chart reference kind"));
  std::string long_part = text;
  long_part.replace(long_part.find("xl/charts/chart1.xml"), 20, std::string(32768, 'p'));
  EXPECT_TRUE(chart(long_part).starts_with("sheet charts are invalid: sheet chart exceeds its size limit"));
}

TEST(BaseFingerprint, VariantsAndClientId) {
  auto m = collab_test::small_workbook();
  auto a = fingerprint_workbook_base(m, {}, std::nullopt);
  auto b = fingerprint_workbook_base(m, {}, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->base_fingerprint, b->base_fingerprint);
  EXPECT_EQ(a->accepted, b->accepted);
  EXPECT_EQ(a->base_fingerprint.size(), 64u);
  EXPECT_LT(a->bootstrap_client_id, std::uint64_t{1} << 53);
  EXPECT_EQ(a->accepted.at(6), std::vector<std::string>{a->base_fingerprint});  // no column styles anywhere
  // Version 3 ignores freeze panes and hyperlinks; version 6 does not.
  auto m2 = m;
  m2.sheets[0].freeze_pane.reset();
  m2.sheets[0].hyperlinks.clear();
  EXPECT_EQ(fingerprint_base(m, 3, false, true)->text, fingerprint_base(m2, 3, false, true)->text);
  EXPECT_NE(fingerprint_base(m, 6, true, true)->text, fingerprint_base(m2, 6, true, true)->text);
  m2 = m;
  m2.sheets[1].column_styles.push_back({0, 3, 1});
  auto c = fingerprint_workbook_base(m2, {}, std::nullopt);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->accepted.at(6).size(), 2u);
  EXPECT_EQ(c->accepted.at(6)[1], fingerprint_base(m, 6, true, true)->text);  // without column styles
  EXPECT_TRUE(fingerprint_accepted(*c, 6, c->accepted.at(6)[1]));
  EXPECT_FALSE(fingerprint_accepted(*c, 2, c->base_fingerprint));
  EXPECT_EQ(fingerprint_base(m, 7, true, true).error().text, "unsupported schema version 7; supported versions are 3 through 6");
}
