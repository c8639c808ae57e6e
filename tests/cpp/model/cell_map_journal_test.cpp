// The cell map's journal: writes under an open journal roll back to the map
// as it was, whatever they did to its chunks, and close keeps them.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/cell_map.hpp"

namespace vm = vantreo::model;

namespace {

vm::Cell num(double v) { return vm::Cell::constant(vm::CellValue::number(v)); }

// 4,000 rows by 3 columns, appended in order: full chunks, as a read sheet.
vm::CellMap table() {
  vm::CellMap m;
  for (std::uint32_t r = 0; r < 4000; ++r)
    for (std::uint32_t c = 0; c < 3; ++c) m.insert_or_assign(r, c, num(r * 10.0 + c));
  return m;
}

std::vector<vm::CellEntry> entries(const vm::CellMap& m) { return {m.begin(), m.end()}; }

struct Writes {
  const char* name;
  std::function<void(vm::CellMap&)> run;
};

const Writes kWrites[] = {
    {"values in place",
     [](vm::CellMap& m) {
       for (std::uint32_t r = 0; r < 4000; r += 97) m.find_mut(r, 1)->value = vm::CellValue::number(-1.0 - r);
       m.insert_or_assign(7, 2, num(-7));
     }},
    {"a new cell into a full chunk", [](vm::CellMap& m) { m.insert_or_assign(1500, 5, num(7)); }},
    {"appends past the end", [](vm::CellMap& m) { for (std::uint32_t r = 4000; r < 4600; ++r) m.insert_or_assign(r, 0, num(1)); }},
    {"erasing whole chunks", [](vm::CellMap& m) { for (std::uint32_t r = 100; r < 600; ++r) for (std::uint32_t c = 0; c < 3; ++c) m.erase(r, c); }},
    {"erasing into a fold", [](vm::CellMap& m) { for (std::uint32_t r = 10; r < 80; ++r) m.erase(r, 2); }},
    {"everything at once", [](vm::CellMap& m) {
       m.find_mut(0, 0)->value = vm::CellValue::text("x");
       m.insert_or_assign(2000, 9, num(9));
       m.erase(3999, 2);
       for (std::uint32_t r = 300; r < 330; ++r) m.insert_or_assign(r, 4, num(r));
     }},
};

TEST(CellMapJournal, RollBackRestoresTheMapAndItsCopiesStayUntouched) {
  for (const auto& w : kWrites) {
    // Chunks of the map's own keep single cells; chunks shared with a copy
    // are copied before a write.
    for (bool with_copy : {false, true}) {
      SCOPED_TRACE(std::string(w.name) + (with_copy ? ", with a copy" : ""));
      vm::CellMap m = table();
      std::optional<vm::CellMap> shared;
      if (with_copy) shared.emplace(m);
      const auto before = entries(m);
      m.open_journal();
      w.run(m);
      w.run(m);  // every cell written twice
      ASSERT_NE(entries(m), before);
      m.roll_back_journal();
      EXPECT_EQ(m.size(), before.size());
      EXPECT_EQ(entries(m), before);
      if (shared) EXPECT_EQ(entries(*shared), before);
      // Lookups and later writes work on the restored map.
      EXPECT_EQ(m.find(1500, 1)->value, vm::CellValue::number(15001));
      m.insert_or_assign(1500, 7, num(1));
      EXPECT_EQ(m.size(), before.size() + 1);
      if (shared) EXPECT_EQ(entries(*shared), before);
    }
  }
}

// The formats of one row, as the row profiles report them.
std::vector<std::uint32_t> row_formats(const vm::CellMap& m, std::uint32_t row) {
  std::vector<std::uint32_t> out;
  m.visit_row_blocks(row, row, false, [&](const vm::RowBlock& b) {
    for (std::size_t i = 0; i < b.size(); ++i) out.insert(out.end(), b[i].formats.begin(), b[i].formats.end());
    return true;
  });
  return out;
}

// A format written in place under the journal, and its roll back, reach the
// rows' profiles made before them.
TEST(CellMapJournal, RowFormatsFollowWritesInPlaceAndRollBack) {
  vm::CellMap m = table();
  const std::vector<std::uint32_t> plain{vm::kNoFormat};
  ASSERT_EQ(row_formats(m, 1500), plain);
  m.open_journal();
  m.find_mut(1500, 1)->style = 4;
  vm::Cell styled = num(1);
  styled.style = 6;
  m.insert_or_assign(1500, 2, styled);
  EXPECT_EQ(row_formats(m, 1500), (std::vector<std::uint32_t>{4, 6, vm::kNoFormat}));
  m.roll_back_journal();
  EXPECT_EQ(row_formats(m, 1500), plain);
}

TEST(CellMapJournal, CloseKeepsTheWrites) {
  for (const auto& w : kWrites) {
    SCOPED_TRACE(w.name);
    vm::CellMap m = table(), expected = table();
    w.run(expected);
    m.open_journal();
    w.run(m);
    m.close_journal();
    EXPECT_EQ(entries(m), entries(expected));
    m.open_journal();
    m.roll_back_journal();  // a journal that kept nothing restores nothing
    EXPECT_EQ(entries(m), entries(expected));
  }
}

}  // namespace
