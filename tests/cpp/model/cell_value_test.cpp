/*
 * Checks that error kinds survive the trip from code to text and back through the literal matcher,
 * and that copied cell values share one text buffer while equality goes by type and content.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "model/cell_value.hpp"

using namespace vantreo::model;

TEST(ErrorValues, CodesTextsAndLiterals) {
  for (std::uint8_t code = 0; code < kCellErrorKindCount; ++code) {
    auto kind = *error_from_code(code);
    auto lit = match_error_literal(error_text(kind));
    ASSERT_TRUE(lit);
    EXPECT_EQ(lit->kind, kind);
    EXPECT_EQ(lit->length, error_text(kind).size());
  }
  EXPECT_FALSE(error_from_code(9));
  // The matcher takes a prefix and ignores what follows, so #REF!A1 reports a length of 5.
  EXPECT_EQ(match_error_literal("#NAME?x")->kind, CellErrorKind::Name);
  EXPECT_EQ(match_error_literal("#REF!A1")->length, 5u);
  for (auto bad : {"#n/a", "#Ref!", "#", "#N", "#DIV/0", "#FOO!"}) EXPECT_FALSE(match_error_literal(bad)) << bad;
}

TEST(CellValue, SharesTextAndComparesByValue) {
  SharedText t("hello");
  auto a = CellValue::text(t);
  auto b = a;
  EXPECT_TRUE(a.shared_text().same_buffer(b.shared_text()));
  EXPECT_EQ(a, CellValue::text("hello"));
  EXPECT_NE(a, CellValue::text("Hello"));
  EXPECT_NE(CellValue::number(NAN), CellValue::number(NAN));
  EXPECT_EQ(CellValue(), CellValue());
  EXPECT_NE(CellValue::boolean(true), CellValue::number(1));
  CellValue moved = std::move(b);
  EXPECT_EQ(moved.as_text(), "hello");
  // The explicit length keeps the embedded null; a plain C string would end after "a".
  std::string nul("a\0b", 3);
  EXPECT_EQ(CellValue::text(nul).as_text().size(), 3u);
}
