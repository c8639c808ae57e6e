// W1 (2,000,000 cells) through the document side of the open: fingerprint,
// bootstrap and hydration of the read model, by the general road (every cell
// decoded back from the document, every older-schema fingerprint) beside the
// fast road (read cells kept, older fingerprints deferred), in one run, and
// the fast road's fingerprint alone with the byte rate of its digest stream.
// Peak RSS is reported per road (each road runs in its own process with
// --benchmark_filter for a clean peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/digest.hpp"
#include "collab/fingerprint.hpp"
#include "opc/package.hpp"
#include "read/package_reader.hpp"
#include "session/document.hpp"
#include "session/validate.hpp"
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

// Bytes of the fingerprint's digest stream spent on cells: row, column,
// value (tag and number, flag or counted text), formula flag (and counted
// text), style flag (and index).
std::size_t cell_stream_bytes(const model::WorkbookModel& m) {
  std::size_t n = 0;
  for (const auto& s : m.sheets)
    for (const auto& e : s.cells) {
      n += 4 + 4 + 1 + 1 + (e.cell.style ? 4 : 0);
      const auto& v = e.cell.value;
      if (v.is_number()) n += 8;
      else if (v.is_text()) n += 8 + v.as_text().size();
      else if (v.is_bool()) n += 1;
      else if (v.is_error()) n += 8 + model::error_text(v.as_error()).size();
      if (e.cell.has_formula()) n += 8 + e.cell.formula_text().size();
    }
  return n;
}

// The fingerprint the fast road computes at open (one digest), beside the
// digest alone over as many bytes as the cells put in its stream: the floor
// the serialization sits on. Both are timed in each iteration, so a busy
// machine slows both alike; the best of each is reported.
void BM_FingerprintFastRoad(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const auto& m = w1_model();
  std::string block(cell_stream_bytes(m), 'x');
  double best_fp = 1e9, best_digest = 1e9;
  for (auto _ : state) {
    auto t0 = clock::now();
    auto base = collab::fingerprint_workbook_base(m, {}, std::nullopt, true);
    auto t1 = clock::now();
    auto d = base::sha256(block);
    auto t2 = clock::now();
    if (!base) state.SkipWithError("fingerprint failed");
    benchmark::DoNotOptimize(base);
    benchmark::DoNotOptimize(d);
    best_fp = std::min(best_fp, std::chrono::duration<double, std::milli>(t1 - t0).count());
    best_digest = std::min(best_digest, std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  state.counters["stream_MiB"] = static_cast<double>(block.size()) / (1024.0 * 1024.0);
  state.counters["fingerprint_ms"] = best_fp;
  state.counters["digest_floor_ms"] = best_digest;
}

// The check of the read workbook every open makes before the document side.
void BM_ValidateRead(benchmark::State& state) {
  const auto& m = w1_model();
  for (auto _ : state) {
    auto r = session::validate_workbook(m);
    if (!r) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_ValidateRead)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_FingerprintFastRoad)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenGeneralRoad)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OpenFastRoad)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_MAIN();
