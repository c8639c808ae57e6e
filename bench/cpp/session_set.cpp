#include <benchmark/benchmark.h>

#include <chrono>

#include "collab/encode.hpp"
#include "collab/replica.hpp"
#include "opc/package.hpp"
#include "read/package_reader.hpp"
#include "session/session.hpp"
#include "w1_fixture.hpp"
#include "write/new_package.hpp"

namespace vs = vantreo::session;
namespace vm = vantreo::model;

namespace {

const std::string& big_package() { return vantreo::bench::two_million_cells_package(); }

void BM_Open2M(benchmark::State& state) {
  const auto& bytes = big_package();
  for (auto _ : state) {
    auto s = vs::WorkbookSession::from_xlsx_bytes(bytes, true, false, 0);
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

void BM_Set2M(benchmark::State& state) {
  auto s = vs::WorkbookSession::from_xlsx_bytes(big_package(), true, false, 0);
  if (!s) {
    state.SkipWithError(s.error().display().c_str());
    return;
  }
  std::uint32_t n = 0;
  for (auto _ : state) {
    auto r = (*s)->set(0, vm::cell_ref(n % 200000, 3), std::to_string(n));
    ++n;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Set2M)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
BENCHMARK_MAIN();
