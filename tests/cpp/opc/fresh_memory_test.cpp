#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/fresh_memory.hpp"

namespace vo = vantreo::base;

// Mapping pages ahead of a write is only a hint: bytes already written stay,
// whatever the range's alignment and size.
TEST(FreshMemory, MappingKeepsWhatIsWritten) {
  struct Case {
    std::size_t size, offset, length;
  };
  const Case cases[] = {{0, 0, 0}, {100, 3, 90}, {1 << 20, 0, 1 << 20}, {(1 << 20) + 13, 4097, 300000}, {5 << 20, 7, (5 << 20) - 7}};
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (const auto& c : cases) {
    std::string s;
    vo::grow_uninitialized(s, c.size);
    ASSERT_EQ(s.size(), c.size);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 131 + 7);
    const std::size_t reach = vo::map_for_writing(s.data() + c.offset, c.length);
    // The pages handed over end on a page boundary at most a page short of
    // the range's end; a range of a few pages is left alone.
    const auto end = reinterpret_cast<std::uintptr_t>(s.data() + c.offset) + reach;
    if (c.length < (16 << 12)) EXPECT_EQ(reach, 0u) << c.size;
    if (reach != 0) {
      EXPECT_LE(reach, c.length);
      EXPECT_GT(reach + page, c.length);
      EXPECT_EQ(end % page, 0u);
    }
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(s[i], static_cast<char>(i * 131 + 7)) << c.size << " at " << i;
  }
}

// Growing keeps the bytes before the old size.
TEST(FreshMemory, GrowingKeepsThePrefix) {
  std::string s = "workbook";
  vo::grow_uninitialized(s, 1 << 16);
  ASSERT_EQ(s.size(), std::size_t{1} << 16);
  EXPECT_EQ(s.substr(0, 8), "workbook");
}
