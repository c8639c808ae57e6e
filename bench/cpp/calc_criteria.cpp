// SUMIFS and COUNTIFS over a 100,000-row sheet, by whole columns (A:A) and
// by bounded ranges. items_per_second is formula evaluations per second;
// whole columns should cost the same as the bounded ranges, since the rows
// beyond the used area are counted, not read.
#include <benchmark/benchmark.h>

#include <string>

#include "calc/array/registry.hpp"
#include "calc/engine/recalc.hpp"
#include "calc/eval/context.hpp"
#include "calc/eval/eval.hpp"
#include "calc/functions/exact_index.hpp"
#include "calc/syntax/parser.hpp"
#include "model/access.hpp"
#include "model/workbook.hpp"

using namespace vantreo;

namespace {

constexpr std::uint32_t kRows = 100'000;

// A: one of 100 keys "k0".."k99"; B: a number per row; C: row number.
const model::WorkbookModel& sheet() {
  static const model::WorkbookModel wb = [] {
    model::WorkbookModel w;
    w.sheets.emplace_back("Sheet1");
    for (std::uint32_t r = 0; r < kRows; ++r) {
      const std::string key = "k" + std::to_string((r * 37) % 100);
      w.sheets[0].set_cell(r, 0, model::Cell::constant(model::CellValue::text(key)));
      w.sheets[0].set_cell(r, 1, model::Cell::constant(model::CellValue::number((r % 1000) * 0.25)));
      w.sheets[0].set_cell(r, 2, model::Cell::constant(model::CellValue::number(r + 1.0)));
    }
    return w;
  }();
  return wb;
}

void run(benchmark::State& state, const char* formula) {
  const model::WorkbookModel& wb = sheet();
  const calc::Expr expr = *calc::parse_formula(formula);
  for (auto _ : state) {
    calc::EvalContext ctx(model::model_access(wb), 0, model::cell_ref(0, 6), calc::function_entries());
    model::CellValue v = calc::eval_expr(expr, ctx);
    if (v.is_error()) state.SkipWithError("criteria function failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_SumifsWholeColumnText(benchmark::State& s) { run(s, "SUMIFS(B:B,A:A,\"k42\")"); }
void BM_SumifsBoundedText(benchmark::State& s) { run(s, "SUMIFS(B1:B100000,A1:A100000,\"k42\")"); }
void BM_SumifsWholeColumnTwoCriteria(benchmark::State& s) { run(s, "SUMIFS(B:B,A:A,\"k4*\",C:C,\">50000\")"); }
void BM_SumifsWholeColumnNumber(benchmark::State& s) { run(s, "SUMIFS(B:B,C:C,\">=25000\",C:C,\"<75000\")"); }
void BM_CountifsWholeColumnText(benchmark::State& s) { run(s, "COUNTIFS(A:A,\"k42\")"); }
void BM_CountifsWholeColumnBlank(benchmark::State& s) { run(s, "COUNTIFS(A:A,\"<>k42\",B:B,\"<>1\")"); }
void BM_CountifsBoundedNumber(benchmark::State& s) { run(s, "COUNTIFS(C1:C100000,\">50000\")"); }
void BM_CountifsWholeColumnNumber(benchmark::State& s) { run(s, "COUNTIFS(C:C,\">50000\")"); }

constexpr std::uint32_t kFormulaRows = 200;

// Two formulas a row, recalculated in one run: argument 1 with the run's
// criteria index, 0 walking every range (the same process, the same
// workbook).
void run_criteria_sheet(benchmark::State& state, std::string (*count)(std::uint32_t),
                        std::string (*sum)(std::uint32_t)) {
  calc::set_exact_index_enabled(state.range(0) != 0);
  model::WorkbookModel wb = sheet();
  for (std::uint32_t r = 0; r < kFormulaRows; ++r) {
    wb.sheets[0].set_cell(r, 6, model::Cell::with_formula(count(r)));
    wb.sheets[0].set_cell(r, 7, model::Cell::with_formula(sum(r)));
  }
  for (auto _ : state) {
    auto [st, report] = calc::recalculate_all(wb, 45000.0);
    benchmark::DoNotOptimize(report);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kFormulaRows);
  calc::set_exact_index_enabled(true);
}

std::string key_of(std::uint32_t r) { return "\"k" + std::to_string(r % 100) + "\""; }
std::string second(std::uint32_t r) { return ",$B$1:$B$100000," + std::to_string((r % 40) * 0.25); }

// 400 COUNTIF and SUMIF formulas with equal criteria over the 100,000 keys.
void BM_EqualCriteriaRecalculation(benchmark::State& state) {
  run_criteria_sheet(
      state, [](std::uint32_t r) { return "COUNTIF($A$1:$A$100000," + key_of(r) + ")"; },
      [](std::uint32_t r) { return "SUMIF($A$1:$A$100000," + key_of(r) + ",$B$1:$B$100000)"; });
}

// 400 COUNTIFS and SUMIFS formulas with two equal criteria each.
void BM_TwoEqualCriteriaRecalculation(benchmark::State& state) {
  run_criteria_sheet(
      state, [](std::uint32_t r) { return "COUNTIFS($A$1:$A$100000," + key_of(r) + second(r) + ")"; },
      [](std::uint32_t r) { return "SUMIFS($C$1:$C$100000,$A$1:$A$100000," + key_of(r) + second(r) + ")"; });
}

}  // namespace

BENCHMARK(BM_EqualCriteriaRecalculation)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TwoEqualCriteriaRecalculation)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SumifsWholeColumnText);
BENCHMARK(BM_SumifsBoundedText);
BENCHMARK(BM_SumifsWholeColumnTwoCriteria);
BENCHMARK(BM_SumifsWholeColumnNumber);
BENCHMARK(BM_CountifsWholeColumnText);
BENCHMARK(BM_CountifsWholeColumnBlank);
BENCHMARK(BM_CountifsBoundedNumber);
BENCHMARK(BM_CountifsWholeColumnNumber);

BENCHMARK_MAIN();
