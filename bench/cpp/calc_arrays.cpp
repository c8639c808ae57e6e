// FILTER, SORT and UNIQUE over 100,000 rows and XLOOKUP of 10,000 keys into
// 100,000 rows, each one formula evaluated in array context (reading the
// ranges included). items_per_second counts source rows (lookups for
// XLOOKUP) per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "calc/array/registry.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval_array.hpp"
#include "calc/syntax/parser.hpp"
#include "model/access.hpp"
#include "model/workbook.hpp"

using namespace vantreo;

namespace {

constexpr std::uint32_t kRows = 100'000;
constexpr std::uint32_t kKeys = 10'000;

// A: a shuffled permutation of 1 … rows; B: one of 1,000 texts; C: a
// number; E: the lookup keys (every tenth row's key).
const model::WorkbookModel& table() {
  static const model::WorkbookModel wb = [] {
    model::WorkbookModel w;
    w.sheets.emplace_back("Sheet1");
    std::mt19937_64 rng(11);
    std::vector<double> keys(kRows);
    for (std::uint32_t r = 0; r < kRows; ++r) keys[r] = r + 1;
    std::shuffle(keys.begin(), keys.end(), rng);
    for (std::uint32_t r = 0; r < kRows; ++r) {
      w.sheets[0].set_cell(r, 0, model::Cell::constant(model::CellValue::number(keys[r])));
      w.sheets[0].set_cell(r, 1, model::Cell::constant(model::CellValue::text("item " + std::to_string(rng() % 1000))));
      w.sheets[0].set_cell(r, 2, model::Cell::constant(model::CellValue::number(static_cast<double>(rng() % 10'000) / 7)));
    }
    for (std::uint32_t r = 0; r < kKeys; ++r)
      w.sheets[0].set_cell(r, 4, model::Cell::constant(model::CellValue::number(keys[(r * 10 + 3) % kRows])));
    return w;
  }();
  return wb;
}

void run(benchmark::State& state, const char* formula, std::uint64_t items) {
  const model::WorkbookModel& wb = table();
  const calc::Expr expr = *calc::parse_formula(formula);
  for (auto _ : state) {
    calc::EvalContext ctx(model::model_access(wb), 0, model::cell_ref(0, 10), calc::function_entries());
    // One formula's budget is sized for ordinary sheets; lift it so the
    // work itself is measured.
    ctx.shared().cell_budget = UINT64_MAX / 4;
    ctx.shared().text_budget = UINT64_MAX / 4;
    calc::ArrayValue v = calc::eval_array(expr, ctx);
    if (v.is_error()) state.SkipWithError("formula failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

void BM_Filter(benchmark::State& s) { run(s, "FILTER(A1:C100000,C1:C100000>700)", kRows); }
void BM_SortNumbers(benchmark::State& s) { run(s, "SORT(A1:C100000)", kRows); }
void BM_SortTexts(benchmark::State& s) { run(s, "SORT(A1:C100000,2,-1)", kRows); }
void BM_Unique(benchmark::State& s) { run(s, "UNIQUE(B1:B100000)", kRows); }
void BM_UniqueRows(benchmark::State& s) { run(s, "UNIQUE(A1:C100000)", kRows); }
void BM_XlookupExact(benchmark::State& s) { run(s, "XLOOKUP(E1:E10000,A1:A100000,C1:C100000)", kKeys); }
void BM_XmatchExact(benchmark::State& s) { run(s, "XMATCH(E1:E10000,A1:A100000)", kKeys); }
void BM_ReadRange(benchmark::State& s) { run(s, "A1:C100000", kRows); }  // the read alone, for reference

BENCHMARK(BM_Filter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortNumbers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortTexts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Unique)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniqueRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XlookupExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_XmatchExact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRange)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
