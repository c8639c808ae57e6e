// VLOOKUP and MATCH, exact and approximate, over a 100,000-row table.
// items_per_second is formula evaluations per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "calc/array/registry.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/syntax/parser.hpp"
#include "model/access.hpp"
#include "model/workbook.hpp"

using namespace vantreo;

namespace {

constexpr std::uint32_t kRows = 100'000;
constexpr int kKeys = 64;

// Column A holds the sorted keys 2, 4, 6, ...; column B a value per row.
const model::WorkbookModel& table() {
  static const model::WorkbookModel wb = [] {
    model::WorkbookModel w;
    w.sheets.emplace_back("Sheet1");
    for (std::uint32_t r = 0; r < kRows; ++r) {
      w.sheets[0].set_cell(r, 0, model::Cell::constant(model::CellValue::number(2.0 * (r + 1))));
      w.sheets[0].set_cell(r, 1, model::Cell::constant(model::CellValue::number(r * 0.5)));
    }
    return w;
  }();
  return wb;
}

// The formula with {} replaced by keys spread over the whole table; odd
// keys fall between rows (approximate hits, exact misses are avoided by
// using even keys for exact searches).
std::vector<calc::Expr> formulas(const std::string& pattern, bool odd_keys) {
  std::mt19937_64 rng(7);
  std::vector<calc::Expr> out;
  for (int i = 0; i < kKeys; ++i) {
    const std::uint64_t row = rng() % kRows;
    const std::uint64_t key = 2 * (row + 1) + (odd_keys ? 1 : 0);
    std::string text = pattern;
    text.replace(text.find("{}"), 2, std::to_string(key));
    out.push_back(*calc::parse_formula(text));
  }
  return out;
}

void run(benchmark::State& state, const std::string& pattern, bool odd_keys) {
  const model::WorkbookModel& wb = table();
  const std::vector<calc::Expr> exprs = formulas(pattern, odd_keys);
  std::size_t i = 0;
  for (auto _ : state) {
    calc::EvalContext ctx(model::model_access(wb), 0, model::cell_ref(0, 5), calc::function_entries());
    model::CellValue v = calc::eval_expr(exprs[i++ % exprs.size()], ctx);
    if (v.is_error()) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_VlookupExact(benchmark::State& s) { run(s, "VLOOKUP({},A1:B100000,2,FALSE)", false); }
void BM_VlookupApproximate(benchmark::State& s) { run(s, "VLOOKUP({},A1:B100000,2,TRUE)", true); }
void BM_VlookupExactWholeColumn(benchmark::State& s) { run(s, "VLOOKUP({},A:B,2,FALSE)", false); }
void BM_MatchExact(benchmark::State& s) { run(s, "MATCH({},A1:A100000,0)", false); }
void BM_MatchApproximate(benchmark::State& s) { run(s, "MATCH({},A1:A100000,1)", true); }
void BM_XlookupExact(benchmark::State& s) { run(s, "XLOOKUP({},A1:A100000,B1:B100000)", false); }

}  // namespace

BENCHMARK(BM_VlookupExact);
BENCHMARK(BM_VlookupApproximate);
BENCHMARK(BM_VlookupExactWholeColumn);
BENCHMARK(BM_MatchExact);
BENCHMARK(BM_MatchApproximate);
BENCHMARK(BM_XlookupExact);

BENCHMARK_MAIN();
