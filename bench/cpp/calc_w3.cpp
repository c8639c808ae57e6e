// W3: a lookup sheet of 1,000 rows and a calculation sheet of 50,000 rows of
// IF, VLOOKUP and ROUND chains with one SUM over them. Full recalculation,
// one edit of an input cell, and one edit with 50,000 direct dependents,
// with and without the order a full recalculation keeps.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "calc/engine/recalc.hpp"
#include "calc/functions/exact_index.hpp"
#include "model/workbook.hpp"
#include "w3_fixture.hpp"

using namespace vantreo;

namespace {

using bench::build_w3;
using bench::kCalcRows;
using bench::kLookupRows;

const model::WorkbookModel& w3() {
  static const model::WorkbookModel m = build_w3();
  return m;
}

// Writes a number the way the facade does and recalculates what it reaches.
calc::CalculationReport edit(model::WorkbookModel& m, calc::EngineState& st, std::uint32_t sheet, std::uint32_t row,
                             std::uint32_t col, double v) {
  m.sheets[sheet].set_cell(row, col, model::Cell::constant(model::CellValue::number(v)));
  st.update_formula(calc::CellKey{sheet, row, col}, std::nullopt);
  const calc::CellKey key{sheet, row, col};
  return calc::recalculate_changed(m, st, std::span<const calc::CellKey>(&key, 1), 45000.0);
}

// Argument 1 runs with the per-run exact-lookup index, 0 without it (the
// walk of every lookup), in the same process.
void use_index(const benchmark::State& state) { calc::set_exact_index_enabled(state.range(0) != 0); }

void BM_FullRecalculation(benchmark::State& state) {
  use_index(state);
  model::WorkbookModel m = w3();
  std::size_t changed = 0, limited = 0;
  for (auto _ : state) {
    auto [st, report] = calc::recalculate_all(m, 45000.0);
    changed = report.changed.size();
    limited = report.limited.size();
    benchmark::DoNotOptimize(st);
  }
  state.counters["formulas"] = 4.0 * kCalcRows + 1;
  state.counters["changed_last"] = static_cast<double>(changed);
  state.counters["limited_last"] = static_cast<double>(limited);
}
BENCHMARK(BM_FullRecalculation)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);

// A full recalculation as a session runs one: the previous state is at
// hand and, with no formula changed since, is reused with its kept order.
void BM_FullRecalculationReused(benchmark::State& state) {
  use_index(state);
  model::WorkbookModel m = w3();
  auto [st, first] = calc::recalculate_all(m, 45000.0);
  std::size_t changed = 0, limited = 0;
  for (auto _ : state) {
    auto [next, report] = calc::recalculate_all(m, 45000.0, {}, &st);
    st = std::move(next);
    changed = report.changed.size();
    limited = report.limited.size();
  }
  state.counters["changed_last"] = static_cast<double>(changed);
  state.counters["limited_last"] = static_cast<double>(limited);
}
BENCHMARK(BM_FullRecalculationReused)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// Registering the 200,000 formulas alone: parsing, precedents and the
// dependents index, without evaluating anything.
void BM_BuildState(benchmark::State& state) {
  const model::WorkbookModel& m = w3();
  std::size_t nodes = 0;
  for (auto _ : state) {
    calc::EngineState st = calc::EngineState::build(m);
    nodes = st.node_count();
    benchmark::DoNotOptimize(st);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_BuildState)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EditInputCell(benchmark::State& state) {
  use_index(state);
  model::WorkbookModel m = w3();
  auto [st, first] = calc::recalculate_all(m, 45000.0);
  std::mt19937_64 rng(11);
  std::size_t changed = 0;
  for (auto _ : state) {
    const auto row = static_cast<std::uint32_t>(rng() % kCalcRows);
    auto report = edit(m, st, 1, row, 0, static_cast<double>(rng() % 1000));
    changed = report.changed.size();
  }
  state.counters["changed_last"] = static_cast<double>(changed);
}
BENCHMARK(BM_EditInputCell)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(200);

// Lookup!B7 is read by every VLOOKUP of the calculation sheet.
void BM_EditWith50kDependents(benchmark::State& state) {
  use_index(state);
  model::WorkbookModel m = w3();
  auto [st, first] = calc::recalculate_all(m, 45000.0);
  double v = 100;
  std::size_t changed = 0;
  for (auto _ : state) {
    auto report = edit(m, st, 0, 6, 1, v += 1);
    changed = report.changed.size();
  }
  state.counters["changed_last"] = static_cast<double>(changed);
}
BENCHMARK(BM_EditWith50kDependents)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);

// The same two edits on a state built from the calculated workbook without
// a run over every formula, as a session opens one: no order is kept, so
// each edit orders and evaluates everything it reaches. Argument 1 edits
// Lookup!B7, 0 an input cell.
void BM_EditWithoutKeptOrder(benchmark::State& state) {
  calc::set_exact_index_enabled(true);
  model::WorkbookModel m = w3();
  calc::recalculate_all(m, 45000.0);
  calc::EngineState st = calc::EngineState::build(m);
  const bool lookup = state.range(0) != 0;
  std::mt19937_64 rng(11);
  double v = 100;
  std::size_t changed = 0;
  for (auto _ : state) {
    auto report = lookup ? edit(m, st, 0, 6, 1, v += 1)
                         : edit(m, st, 1, static_cast<std::uint32_t>(rng() % kCalcRows), 0,
                                static_cast<double>(rng() % 1000));
    changed = report.changed.size();
  }
  state.counters["changed_last"] = static_cast<double>(changed);
}
BENCHMARK(BM_EditWithoutKeptOrder)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
