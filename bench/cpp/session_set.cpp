#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>

#include "collab/encode.hpp"
#include "collab/replica.hpp"
#include "opc/package.hpp"
#include "read/package_reader.hpp"
#include "session/session.hpp"
#include "w1_fixture.hpp"
#include "write/new_package.hpp"
#include "ydoc/internal/core.hpp"

namespace vs = vantreo::session;
namespace vm = vantreo::model;

namespace {

const std::string& big_package() { return vantreo::bench::two_million_cells_package(); }

void BM_Open2M(benchmark::State& state) {
  const auto& bytes = big_package();
  for (auto _ : state) {
    auto s = vs::WorkbookSession::from_xlsx_bytes(bytes, {});
    if (!s) state.SkipWithError(s.error().display().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Open2M)->Unit(benchmark::kMillisecond)->Iterations(1);

// The open road's collaboration stages one by one (seconds each).
void BM_Open2MStages(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  auto secs = [](clock::time_point a, clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  const auto& bytes = big_package();
  for (auto _ : state) {
    auto t0 = clock::now();
    auto parts = vantreo::opc::read_package(bytes);
    auto read = vantreo::read::read_workbook_package(std::move(*parts));
    auto t1 = clock::now();
    auto base = vantreo::collab::fingerprint_workbook_base(read->model, {}, read->style_source);
    auto t2 = clock::now();
    auto boot = vantreo::collab::bootstrap_document(read->model, base->base_fingerprint, base->bootstrap_client_id);
    auto t3 = clock::now();
    bool handed = (*boot)->set_client_id(vantreo::ydoc::Doc::random_client_id());
    auto t4 = clock::now();
    auto hydrated = vantreo::collab::hydrate_workbook(**boot, *base, true, &read->model);
    auto t5 = clock::now();
    if (!handed || !hydrated) state.SkipWithError("stage failed");
    state.counters["read"] = secs(t0, t1);
    state.counters["fingerprint"] = secs(t1, t2);
    state.counters["bootstrap"] = secs(t2, t3);
    state.counters["handover"] = secs(t3, t4);
    state.counters["hydrate"] = secs(t4, t5);
  }
}
BENCHMARK(BM_Open2MStages)->Unit(benchmark::kMillisecond)->Iterations(1);

// A package of `rows` x 10 numbers.
std::string numbers_package(std::uint32_t rows) {
  vm::WorkbookModel m;
  vm::Sheet s("Data");
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < 10; ++c) s.cells.insert_or_assign(r, c, vm::Cell::constant(vm::CellValue::number(r * 10.0 + c)));
  m.sheets.push_back(std::move(s));
  auto parts = vantreo::write::write_new_package(m, 0);
  return *vantreo::opc::write_package(*parts);
}

// One-cell set (then undo and redo) on a workbook of 10,000 or 2,000,000
// cells, in its first rows or its last; arg 2 = 1 merges by the earlier
// whole-list pass (the road before commits cost what they change).
void BM_SetOneCell(benchmark::State& state) {
  bool big = state.range(0) != 0;
  bool late = state.range(1) != 0;
  bool by_scan = state.range(2) != 0;
  std::uint32_t rows = big ? 200000 : 1000;
  auto s = vs::WorkbookSession::from_xlsx_bytes(big ? big_package() : numbers_package(rows), {});
  if (!s) {
    state.SkipWithError(s.error().display().c_str());
    return;
  }
  (*s)->document().doc->impl().merge_by_scan = by_scan;
  std::uint32_t n = 0;
  for (auto _ : state) {
    std::uint32_t row = late ? rows - 1 - n % 100 : n % 100;
    auto r = (*s)->set(0, vm::cell_ref(row, 3), std::to_string(n));
    ++n;
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(std::string(big ? "2M cells" : "10k cells") + (late ? ", late rows" : ", early rows") +
                 (by_scan ? ", whole-list merge" : ""));
}
BENCHMARK(BM_SetOneCell)->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1000);

void BM_UndoRedo2M(benchmark::State& state) {
  bool by_scan = state.range(0) != 0;
  auto s = vs::WorkbookSession::from_xlsx_bytes(big_package(), {});
  if (!s) {
    state.SkipWithError(s.error().display().c_str());
    return;
  }
  (*s)->document().doc->impl().merge_by_scan = by_scan;
  for (std::uint32_t i = 0; i < 50; ++i) (void)(*s)->set(0, vm::cell_ref(i, 3), std::to_string(i));
  for (auto _ : state) {
    auto u = (*s)->undo();
    auto r = (*s)->redo();
    benchmark::DoNotOptimize(u);
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(by_scan ? "undo+redo, whole-list merge" : "undo+redo");
}
BENCHMARK(BM_UndoRedo2M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(20);

// W1 (the read benchmark's 100,000 x 20 workbook) through the whole open
// road, mirror included, then reading every value; and the collaborative
// open, which its document's size refuses. The peers (openpyxl read-only,
// python-calamine) run beside ours in bench/python_w1.py.
const std::string& w1_zip() {
  static const std::string zip = [] {
    auto bytes = vantreo::opc::write_package(vantreo::bench::w1_parts());
    if (!bytes) std::abort();
    return *bytes;
  }();
  return zip;
}

void peak_rss(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_rss_MB"] = double(u.ru_maxrss) / 1024.0;
}

void BM_OpenW1(benchmark::State& state) {
  const auto& zip = w1_zip();
  bool read_all = state.range(0) != 0;
  for (auto _ : state) {
    auto s = vs::WorkbookSession::from_xlsx_bytes(zip, {});
    if (!s) state.SkipWithError(s.error().display().c_str());
    double sum = 0;
    if (read_all) {
      const auto& cells = (*s)->model().sheets[0].cells;
      for (std::uint32_t r = 0; r < 100000; ++r)
        for (std::uint32_t c = 0; c < 20; ++c)
          if (const auto* cell = cells.find(r, c); cell && cell->value.is_number()) sum += cell->value.as_number();
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(s);
  }
  state.SetLabel(read_all ? "open + read every value" : "open, mirror included");
  peak_rss(state);
}
BENCHMARK(BM_OpenW1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OpenCollaborativeW1Refused(benchmark::State& state) {
  const auto& zip = w1_zip();
  for (auto _ : state) {
    auto s = vs::WorkbookSession::from_xlsx_bytes(zip, {.client_id = 7});
    if (s) state.SkipWithError("W1 was expected to pass the collaboration size limit");
    benchmark::DoNotOptimize(s);
  }
  peak_rss(state);
}
BENCHMARK(BM_OpenCollaborativeW1Refused)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
BENCHMARK_MAIN();
