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
