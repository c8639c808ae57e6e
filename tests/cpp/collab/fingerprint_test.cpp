// The base fingerprints of every accepted variant come from one pass over the
// cells; each must equal the variant's fingerprint computed on its own.
#include <gtest/gtest.h>

#include <algorithm>

#include "collab/fingerprint.hpp"
#include "fixtures.hpp"

using namespace vantreo;
using namespace vantreo::collab;

TEST(Fingerprint, OnePassGivesEachVariantsOwnFingerprint) {
  auto plain = collab_test::small_workbook();
  auto styled = plain;
  styled.sheets[0].column_styles.push_back({1, 3, 0});
  AuthoredSizes other_sizes(plain.sheets.size());
  other_sizes[0].first.insert_or_assign(7, 30.0);
  for (const auto* m : {&plain, &styled}) {
    for (const auto& sizes : {AuthoredSizes{}, other_sizes}) {
      auto base = fingerprint_workbook_base(*m, sizes, std::nullopt);
      ASSERT_TRUE(base) << base.error().text;
      auto single = fingerprint_base(*m, 6, true, true);
      ASSERT_TRUE(single);
      EXPECT_EQ(base->base_fingerprint, single->text);
      for (std::int64_t v = 3; v <= 6; ++v) {
        for (bool names : {false, true}) {
          if (v >= 4 && !names) continue;
          for (bool cols : {false, true}) {
            auto one = fingerprint_base(*m, v, names, cols);
            ASSERT_TRUE(one);
            EXPECT_TRUE(fingerprint_accepted(*base, v, one->text)) << v << names << cols;
          }
        }
      }
    }
  }
  auto a = fingerprint_base(plain, 6, true, true);
  auto b = fingerprint_base(styled, 6, true, true);
  auto c = fingerprint_base(styled, 6, true, false);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a->text, b->text);
  EXPECT_EQ(a->text, c->text);
}

namespace {

// Cells of every value kind, texts on both sides of the lengths the feed
// copies inline, formulas, styles, and enough of them (with a text longer
// than the feed's buffer) that the stream crosses several buffer flushes.
model::WorkbookModel every_record_workbook() {
  auto m = collab_test::small_workbook();
  auto& s = m.sheets[1];
  using model::CellValue;
  const std::vector<CellValue> values = {
      CellValue{},
      CellValue::number(-0.0),
      CellValue::number(1e308),
      CellValue::text("x"),
      CellValue::text("abc"),
      CellValue::text("abcd"),
      CellValue::text("abcdefg"),
      CellValue::text("abcdefgh"),
      CellValue::text("abcdefghijklmnop"),
      CellValue::text("abcdefghijklmnopq"),
      CellValue::text("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"),
      CellValue::boolean(false),
      CellValue::boolean(true),
      CellValue::error(model::CellErrorKind::Div0),
      CellValue::error(model::CellErrorKind::Spill),
  };
  std::uint32_t row = 0;
  for (int round = 0; round < 400; ++round)
    for (std::size_t k = 0; k < values.size(); ++k, ++row) {
      model::Cell c = model::Cell::constant(values[k]);
      if (k % 3 == 1) c.formula = model::SharedText(round % 2 ? "SUM(A1:A9)" : "A1");
      if (k % 4 == 2) c.style = static_cast<std::uint32_t>(k % 3);
      if (c.is_empty()) c.style = 1;
      s.cells.insert_or_assign(row, static_cast<std::uint32_t>(k), std::move(c));
    }
  s.cells.insert_or_assign(row, 0, model::Cell::constant(model::CellValue::text(std::string(70000, 'w'))));
  s.cells.insert_or_assign(row + 1, 1, model::Cell::with_formula(std::string(70001, '1'), CellValue::number(1)));
  return m;
}

}  // namespace

// The digests are part of the shared state's identity (peers compare them):
// the bytes fed to them must never change.
TEST(Fingerprint, DigestsStayAsPinned) {
  struct Case {
    const char* label;
    std::int64_t version;
    bool names;
    bool cols;
    const char* small;
    const char* every;
  };
  const Case cases[] = {
      {"v6", 6, true, true,
       "609d8dac860aa0947bc89787159592c93804264b825c154a72820e1f53a735d6",
       "6a29b0b200c6e956eac7e95ed52b2af80e4d6103c3891b9095911da2b6ab933f"},
      {"v6 no column styles", 6, true, false,
       "309c65a8ea56a79790316143d7ed83db03a6562ff0a994bbc25fa289f2166afd",
       "6a29b0b200c6e956eac7e95ed52b2af80e4d6103c3891b9095911da2b6ab933f"},
      {"v5", 5, true, true,
       "0cd6ffaf4e60d2f5b72b350cde69ca7270b1c6a69d291427ed45b09cd07f0066",
       "5f599c0c6ad45c7cb465bdfaa90bff194571b1e0f282f08c8ca02330b47d68ad"},
      {"v4", 4, true, true,
       "0804241736e2cb173409fe55d9a18dfaa0b30cf68c5ea1c388995bd866c18972",
       "52df4449a4d380f1975cd8e40fccd333f8d9edeff0c9b2ff90b02e9c8c497bc7"},
      {"v3 with names", 3, true, true,
       "f09e29176658df4ba45facdd0aee70875f5d18f90c4cb4bb6deb5d27ecefd1bd",
       "f6feac76acd014736e301a85fec38008b6768efae57a61bfb97bdd4a6741adcd"},
      {"v3", 3, false, false,
       "4f3715175dd9f50f97829b05eb6d99bae4b7109d6f271f84c124bc1e6165c909",
       "2c371a26e3c5c9f7d471ac73e038867410376c0e6132da7cfe8acbe61c91da11"},
  };
  auto small = collab_test::small_workbook();
  small.sheets[0].column_styles.push_back({1, 3, 0});
  auto every = every_record_workbook();
  for (const auto& c : cases) {
    auto a = fingerprint_base(small, c.version, c.names, c.cols);
    auto b = fingerprint_base(every, c.version, c.names, c.cols);
    ASSERT_TRUE(a && b) << c.label;
    EXPECT_EQ(a->text, c.small) << c.label;
    EXPECT_EQ(b->text, c.every) << c.label;
  }
  // The fast road's open computes the canonical one alone.
  auto fast = fingerprint_workbook_base(every, {}, std::nullopt, true);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->base_fingerprint, cases[0].every);
}
