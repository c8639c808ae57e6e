#pragma once
// The W3 workbook the calculation and collaboration benchmarks share: a
// lookup sheet of 1,000 rows and a calculation sheet of 50,000 rows of IF,
// VLOOKUP and ROUND chains (200,000 formulas) with one SUM over them.
#include <random>
#include <string>

#include "model/workbook.hpp"

namespace vantreo::bench {

inline constexpr std::uint32_t kLookupRows = 1000;
inline constexpr std::uint32_t kCalcRows = 50'000;

inline model::WorkbookModel build_w3() {
  model::WorkbookModel m;
  m.sheets.emplace_back("Lookup");
  m.sheets.emplace_back("Calc");
  for (std::uint32_t i = 1; i <= kLookupRows; ++i) {
    m.sheets[0].set_cell(i - 1, 0, model::Cell::constant(model::CellValue::number(i)));
    m.sheets[0].set_cell(i - 1, 1, model::Cell::constant(model::CellValue::number(i * 1.5)));
  }
  std::mt19937_64 rng(3);
  model::Sheet& calc = m.sheets[1];
  for (std::uint32_t r = 0; r < kCalcRows; ++r) {
    const std::string n = std::to_string(r + 1);
    calc.set_cell(r, 0, model::Cell::constant(model::CellValue::number(static_cast<double>(rng() % 1000))));
    calc.set_cell(r, 1, model::Cell::with_formula("A" + n + "*2+1"));
    calc.set_cell(r, 2, model::Cell::with_formula("IF(B" + n + ">1000,B" + n + "-1000,B" + n + "+0.5)"));
    calc.set_cell(r, 3, model::Cell::with_formula("VLOOKUP(A" + n + ",Lookup!$A$1:$B$1000,2,FALSE)"));
    calc.set_cell(r, 4, model::Cell::with_formula("ROUND(C" + n + "*D" + n + "/7,2)"));
  }
  calc.set_cell(0, 6, model::Cell::with_formula("SUM(E1:E50000)"));
  return m;
}


}  // namespace vantreo::bench
