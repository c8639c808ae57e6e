// Cell records are written straight into the digest's buffer, texts up to a
// limit inline: every text length around that limit, at every offset from a
// buffer flush, must give the bytes pinned here.
#include <gtest/gtest.h>

#include <string>

#include "collab/fingerprint.hpp"

namespace {

// Texts of every length from empty to past twice the inline limit, as values
// and as formulas, styled and not, over enough rows that the buffer flushes
// land at many offsets within a record.
vantreo::model::WorkbookModel text_lengths_workbook() {
  using namespace vantreo;
  model::WorkbookModel m;
  model::Sheet s("Lengths");
  std::uint32_t row = 0;
  for (std::uint32_t round = 0; round < 60; ++round, ++row) {
    for (std::uint32_t n = 0; n < 70; ++n) {
      std::string t(n, static_cast<char>('a' + (n + round) % 26));
      model::Cell c = model::Cell::constant(model::CellValue::text(t));
      if ((n + round) % 3 == 0) c.formula = model::SharedText(std::string(n + 1, '1'));
      if ((n + round) % 4 == 0) c.style = n % 2;
      if ((n + round) % 5 == 0) c.value = model::CellValue::number(n * 0.5 + round);
      s.cells.insert_or_assign(row, n, std::move(c));
    }
  }
  m.sheets.push_back(std::move(s));
  return m;
}

}  // namespace

TEST(FingerprintStream, TextLengthsAcrossFlushesStayAsPinned) {
  struct Case {
    std::int64_t version;
    const char* digest;
  };
  const Case cases[] = {
      {3, "04bde888e3379b6f7b19d84df5bbd7d9b30a42fc8791a3f718b6a2ecd3732969"},
      {6, "51a394fd4c526ee623f965ffe781e8547ca7614cd039bca8cdb62983ce224214"},
  };
  const auto m = text_lengths_workbook();
  for (const auto& c : cases) {
    auto f = vantreo::collab::fingerprint_base(m, c.version, true, true);
    ASSERT_TRUE(f) << c.version;
    EXPECT_EQ(f->text, c.digest) << c.version;
  }
}
