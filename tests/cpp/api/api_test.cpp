#include <gtest/gtest.h>

#include <set>

#include "api/api.hpp"
#include "base/random.hpp"

namespace vantreo::api {
namespace {

TEST(RandomHexId, IsAVersion4UuidWithoutHyphens) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = base::random_hex_id();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

RangeAddress a1_text(std::string t) {
  RangeAddress a;
  a.a1 = std::move(t);
  return a;
}

TEST(ParseTargetText, AcceptsCellsAndRectanglesOnly) {
  for (const char* same : {"b2:c4", "$B$2:$C$4", "B2:C4"}) {
    auto r = parse_target_text(a1_text(same));
    ASSERT_TRUE(r) << same;
    EXPECT_EQ(model::format_range(*r), "B2:C4") << same;
    EXPECT_FALSE(r->start.abs_row || r->start.abs_col) << same;
  }
  EXPECT_TRUE(parse_target_text(a1_text("XFD1048576")));
  for (const char* bad : {"Sheet1!A1", "A1,B2", "A:A", "1:1", "MyName", "A1:B2:C3", "", " A1", "XFE1", "A1048577"}) {
    auto r = parse_target_text(a1_text(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find("is not a cell or rectangular range"), std::string::npos) << bad;
  }
  EXPECT_EQ(parse_target_text(a1_text("MyName")).error().substr(0, 8), "\"MyName\"");
  EXPECT_EQ(parse_target_text(a1_text("C4:B2")).error(), "a range must run from its top-left to its bottom-right corner");
  RangeAddress rc;
  rc.kind = RangeAddress::Kind::RowCol;
  rc.end = {0, 16384};
  EXPECT_EQ(parse_target_text(rc).error(), "row 0 column 16384 is outside the sheet");
}

TEST(CollectCellTargets, CapsAtTenThousand) {
  auto ids = sheet_ids(1);
  for (std::size_t n : {10000u, 10001u}) {
    std::vector<model::CellAddress> cells(n, model::CellAddress{{0}, model::cell_ref(6, 2)});
    auto out = collect_cell_targets(ids, cells);
    EXPECT_EQ(out.targets.size(), 10000u);
    EXPECT_EQ(out.truncated, n > 10000);
    EXPECT_EQ(out.targets[0].a1, "C7");
  }
  std::vector<model::CellAddress> beyond{{{3}, model::cell_ref(0, 0)}};
  EXPECT_TRUE(collect_cell_targets(ids, beyond).targets.empty());
}

TEST(Receipts, WriteFieldsInDeclaredOrder) {
  StepReceipt r;
  r.step_index = 2;
  r.target.sheet_id = "sheet:1";
  r.target.range.kind = RangeAddress::Kind::RowCol;
  r.target.range.start = {1, 1};
  r.target.range.end = {2, 3};
  std::string out;
  write_step_receipt(r, out);
  EXPECT_EQ(out,
            "{\"stepIndex\":2,\"changed\":false,\"target\":{\"sheetId\":\"sheet:1\",\"range\":{\"kind\":\"rowCol\","
            "\"start\":{\"row\":1,\"col\":1},\"end\":{\"row\":2,\"col\":3}}},\"changedCells\":[]}");
}

TEST(CellValueJson, ReadsAndWritesTheTaggedForm) {
  struct Case {
    const char* text;
    const char* error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"value": 3, "kind": "number", "note": 1})", ""},
      {R"(["text", "abc"])", ""},
      {R"({"kind": "error", "value": {"#REF!": null}})", ""},
      {R"({"kind": "empty", "value": 5})", ""},
      {R"({"kind": "number"})", "missing field `value`"},
      {R"({"kind": "number", "value": null})", "invalid type: null, expected f64"},
      {R"({"kind": "bool", "value": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"kind": "error", "value": "#ref!"})", "unknown variant `#ref!`, expected one of"},
      {R"({"kind": "error", "value": {"#REF!": 1}})", "invalid type: integer `1`, expected unit"},
      {R"(["number"])", "invalid length 0, expected struct variant CellValue::Number with 1 element"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum CellValue"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    auto r = deserialize_cell_value(*v);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.text << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    }
  }
  EXPECT_EQ(json::to_json(cell_value_to_json(model::CellValue{})), R"({"kind":"empty"})");
  EXPECT_EQ(json::to_json(cell_value_to_json(model::CellValue::number(2))), R"({"kind":"number","value":2.0})");
}

}  // namespace
}  // namespace vantreo::api
