#include "model/text.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantreo::model {
namespace {

// Copies lent by a tally, some dropped while it lasts, some kept past the
// table: every kept copy still reads its text, and the last one to go frees
// it (a sanitizer build sees a wrong count as a leak or a use after free).
TEST(SharedTextTally, CopiesOutliveTheTableAndCountsSettle) {
  auto table = std::make_unique<std::vector<SharedText>>();
  table->emplace_back("alpha");
  table->emplace_back("");
  table->emplace_back("gamma");
  std::vector<SharedText> kept;
  {
    SharedTextTally tally(*table);
    for (int i = 0; i < 1000; ++i) {
      SharedText dropped = tally.copy(0);
      EXPECT_EQ(dropped.view(), "alpha");
      if (i % 10 == 0) kept.push_back(tally.copy(0));
    }
    kept.push_back(tally.copy(1));
    SharedText plain = (*table)[2];  // an ordinary copy during the tally
    kept.push_back(tally.copy(2));
    kept.push_back(plain.unshared_copy());
  }
  table.reset();
  ASSERT_EQ(kept.size(), 103u);
  EXPECT_EQ(kept[0].view(), "alpha");
  EXPECT_EQ(kept[99].view(), "alpha");
  EXPECT_TRUE(kept[100].empty());
  EXPECT_EQ(kept[101].view(), "gamma");
  EXPECT_EQ(kept[102].view(), "gamma");
  EXPECT_TRUE(kept[101].same_buffer(kept[102]));
  // Dropping all but one copy of each keeps that one readable.
  kept.erase(kept.begin(), kept.begin() + 99);
  EXPECT_EQ(kept[0].view(), "alpha");
  kept.erase(kept.begin() + 2);
  EXPECT_EQ(kept[2].view(), "gamma");
}

}  // namespace
}  // namespace vantreo::model
