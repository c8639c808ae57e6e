// Structural edits and single-cell replays on large workbooks.
#include <benchmark/benchmark.h>

#include <string>

#include "model/workbook.hpp"
#include "ops/edit_op.hpp"

namespace {

using namespace vantreo;

// 100,000 rows: a value in A and two formulas per row (200,000 formulas).
model::WorkbookModel formula_sheet() {
  model::WorkbookModel m;
  m.sheets.emplace_back("Data");
  auto& s = m.sheets[0];
  for (std::uint32_t r = 0; r < 100000; ++r) {
    const std::string row = std::to_string(r + 1);
    s.cells.insert_or_assign(r, 0, model::Cell::constant(model::CellValue::number(r)));
    s.cells.insert_or_assign(r, 1, model::Cell::with_formula("A" + row + "*2", model::CellValue::number(2.0 * r)));
    s.cells.insert_or_assign(r, 2, model::Cell::with_formula("B" + row + "+A" + row, model::CellValue::number(3.0 * r)));
  }
  return m;
}

void BM_InsertRowAtTop(benchmark::State& state) {
  const model::WorkbookModel base = formula_sheet();
  for (auto _ : state) {
    state.PauseTiming();
    model::WorkbookModel m = base;
    state.ResumeTiming();
    auto r = ops::apply_operation(m, ops::EditOp::InsertRows{0, 0, 1});
    if (!r) state.SkipWithError("refused");
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    r = {};
    m = {};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InsertRowAtTop)->Unit(benchmark::kMillisecond)->Iterations(5);

// 2,000,000 cells: 100,000 rows by 20 columns of numbers.
void BM_SetCellReplay(benchmark::State& state) {
  model::WorkbookModel m;
  m.sheets.emplace_back("Big");
  for (std::uint32_t r = 0; r < 100000; ++r)
    for (std::uint32_t c = 0; c < 20; ++c)
      m.sheets[0].cells.insert_or_assign(r, c, model::Cell::constant(model::CellValue::number(r * 20.0 + c)));
  std::uint64_t x = 88172645463325252ull;
  for (auto _ : state) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const std::uint32_t row = static_cast<std::uint32_t>(x % 100000), col = static_cast<std::uint32_t>((x >> 32) % 20);
    ops::OpList step{ops::EditOp::SetCell{model::CellAddress{{0}, model::cell_ref(row, col)},
                                          model::Cell::constant(model::CellValue::number(1.5))}};
    auto r = ops::replay_operations(m, step);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SetCellReplay)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
