#include <gtest/gtest.h>

#include <string>

#include "model/address.hpp"

using namespace vantreo::model;

TEST(Address, ParsesCellsWithMarkers) {
  struct Case { const char* text; std::uint32_t row, col; bool abs_row, abs_col; };
  const Case cases[] = {
      {"A1", 0, 0, false, false},
      {"$A$1", 0, 0, true, true},
      {"A$1", 0, 0, true, false},
      {"$A1", 0, 0, false, true},
      {"XFD1048576", 1048575, 16383, false, false},
      {"AB10", 9, 27, false, false},
      {"A007", 6, 0, false, false},
      {"A00000000000000000000001", 0, 0, false, false},
  };
  for (const auto& c : cases) {
    auto r = parse_cell_address(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, (CellRef{c.row, c.col, c.abs_row, c.abs_col})) << c.text;
  }
}

TEST(Address, RejectsWithTheRightKind) {
  const char* out_of_bounds[] = {"XFE1", "XFE", "AAAA1", "A0", "A1048577", "A1:XFE1", "A0:B2"};
  for (const char* t : out_of_bounds) {
    auto r = parse_range(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), AddressError::OutOfBounds) << t;
    EXPECT_EQ(r.error().display(), "address out of sheet bounds");
  }
  const char* malformed[] = {"", "$", "A", "1", "$$A1", "A$$1", "A$", "a1", " A1", "A1 ", "A-1", "A+1", "A1B",
                             "A1.5", "A1234567890123456789012345", "A1:B2:C3", "A1:", ":A1", ":", "B1:A", "A1 :B2"};
  for (const char* t : malformed) {
    auto r = parse_range(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error(), AddressError::Malformed) << t;
    EXPECT_EQ(r.error().display(), "malformed address");
  }
  // The left side's error wins; the right side is not examined.
  EXPECT_EQ(parse_range("A0:a1").error(), AddressError::OutOfBounds);
  EXPECT_EQ(parse_range("a1:A0").error(), AddressError::Malformed);
}

TEST(Address, ColumnLetters) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {16383, "XFD"},
      {16384, "XFE"}, {4294967295u, "MWLQKWV"},
  };
  for (auto [col, letters] : cases) EXPECT_EQ(column_letters(col), letters) << col;
}

TEST(Address, FormatsAndRoundTrips) {
  EXPECT_EQ(format_cell_address(CellRef{0, 0, false, false}), "A1");
  EXPECT_EQ(format_cell_address(CellRef{9, 27, true, true}), "$AB$10");
  EXPECT_EQ(format_cell_address(CellRef{1048575, 16383, true, true}), "$XFD$1048576");
  // row + 1 wraps in 32 bits.
  EXPECT_EQ(format_cell_address(CellRef{4294967295u, 0, false, false}), "A0");

  EXPECT_EQ(format_range(*parse_range("B2:A1")), "A1:B2");
  EXPECT_EQ(format_range(*parse_range("B1:A2")), "A1:B2");
  EXPECT_EQ(format_range(*parse_range("A1:A1")), "A1");
  EXPECT_EQ(format_range(*parse_range("C7")), "C7");
  // Markers stay with the side they were written on.
  auto r = *parse_range("B2:$A$1");
  EXPECT_EQ(r.start, (CellRef{0, 0, false, false}));
  EXPECT_EQ(r.end, (CellRef{1, 1, true, true}));
  EXPECT_EQ(format_range(r), "A1:$B$2");
  EXPECT_EQ(format_range(*parse_range("$A$1:A1")), "$A$1:A1");

  for (const char* t : {"A1", "$XFD$1048576", "ZZ99", "A1:C3", "$B$2:D$9"}) EXPECT_EQ(format_range(*parse_range(t)), t);
}

TEST(Address, DebugForms) {
  EXPECT_EQ(SheetId{3}.display(), "3");
  EXPECT_EQ(SheetId{3}.debug(), "SheetId(3)");
  EXPECT_EQ(debug_string(CellRef{1, 2, true, false}), "CellRef { row: 1, col: 2, abs_row: true, abs_col: false }");
  EXPECT_EQ(debug_string(CellAddress{SheetId{0}, CellRef{}}),
            "CellAddress { sheet: SheetId(0), cell: CellRef { row: 0, col: 0, abs_row: false, abs_col: false } }");
}
