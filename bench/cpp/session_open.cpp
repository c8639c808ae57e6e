// W1 (2,000,000 cells) through the document side of the open: fingerprint,
// bootstrap and hydration of the read model, by the general road (every cell
// decoded back from the document, every older-schema fingerprint) beside the
// fast road (read cells kept, older fingerprints deferred), in one run. Peak
// RSS is reported per road (each road runs in its own process with
// --benchmark_filter for a clean peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

#include "opc/package.hpp"
#include "read/package_reader.hpp"
#include "session/document.hpp"
#include "w1_fixture.hpp"

namespace {

using namespace vantreo;

const model::WorkbookModel& w1_model() {
  static const model::WorkbookModel m = [] {
    auto r = read::read_workbook_package(bench::w1_parts());
    if (!r) std::abort();
    return std::move(r->model);
  }();
  return m;
}

double peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void open_road(benchmark::State& state, session::OpenRoad road) {
  const auto& m = w1_model();
  double base_mib = peak_mib();
  for (auto _ : state) {
    auto opened = session::open_document(m, {}, std::nullopt, std::nullopt, road);
    if (!opened) state.SkipWithError("open failed");
    else if (!(opened->projection.model.sheets[0].cells == m.sheets[0].cells))
      state.SkipWithError("held cells differ from the read ones");
    benchmark::DoNotOptimize(opened);
  }
  state.counters["cells"] = static_cast<double>(m.sheets[0].cells.size());
  state.counters["peak_MiB"] = peak_mib();
  state.counters["peak_before_MiB"] = base_mib;
}

void BM_OpenGeneralRoad(benchmark::State& state) { open_road(state, session::OpenRoad::General); }
void BM_OpenFastRoad(benchmark::State& state) { open_road(state, session::OpenRoad::Fast); }

}  // namespace

BENCHMARK(BM_OpenGeneralRoad)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OpenFastRoad)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
