// Display text of a million mixed values through typical number formats.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "model/numfmt.hpp"

using namespace vantreo::model;

namespace {

constexpr std::size_t kValues = 1'000'000;

// Integers, cents, small fractions, large and negative numbers, as sheets hold them.
const std::vector<CellValue>& mixed_values() {
  static const std::vector<CellValue> values = [] {
    std::mt19937_64 rng(20240101);
    std::vector<CellValue> v;
    v.reserve(kValues);
    for (std::size_t i = 0; i < kValues; ++i) {
      double x;
      switch (i % 5) {
        case 0: x = static_cast<double>(rng() % 100000); break;
        case 1: x = static_cast<double>(static_cast<std::int64_t>(rng() % 20000000) - 10000000) / 100.0; break;
        case 2: x = std::uniform_real_distribution<double>(0, 1)(rng); break;
        case 3: x = std::uniform_real_distribution<double>(-1e9, 1e9)(rng); break;
        default: x = std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 40)); break;
      }
      v.push_back(CellValue::number(x));
    }
    return v;
  }();
  return values;
}

// Serials with a time of day, 1900-01-01 to 2064.
const std::vector<CellValue>& date_values() {
  static const std::vector<CellValue> values = [] {
    std::mt19937_64 rng(7);
    std::vector<CellValue> v;
    v.reserve(kValues);
    for (std::size_t i = 0; i < kValues; ++i)
      v.push_back(CellValue::number(std::uniform_real_distribution<double>(1, 60000)(rng)));
    return v;
  }();
  return values;
}

void run(benchmark::State& state, const char* code, const std::vector<CellValue>& values) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& v : values) {
      auto r = format_value(v, code, false);
      bytes += r.text.size();
      benchmark::DoNotOptimize(r);
    }
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["per_value"] = benchmark::Counter(static_cast<double>(values.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void BM_General(benchmark::State& s) { run(s, "General", mixed_values()); }
void BM_Fixed(benchmark::State& s) { run(s, "0.00", mixed_values()); }
void BM_Date(benchmark::State& s) { run(s, "yyyy-mm-dd", date_values()); }
void BM_Custom(benchmark::State& s) { run(s, "#,##0.00;[Red]-#,##0.00", mixed_values()); }

// The four codes in turn, as neighbouring cells of a sheet would ask.
void BM_Interleaved(benchmark::State& state) {
  const auto& nums = mixed_values();
  const auto& dates = date_values();
  static const char* codes[] = {"General", "0.00", "yyyy-mm-dd", "#,##0.00;[Red]-#,##0.00"};
  for (auto _ : state) {
    for (std::size_t i = 0; i < kValues; ++i) {
      const auto& v = (i & 3) == 2 ? dates[i] : nums[i];
      auto r = format_value(v, codes[i & 3], false);
      benchmark::DoNotOptimize(r);
    }
  }
  state.counters["per_value"] = benchmark::Counter(static_cast<double>(kValues),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

// Parsing alone, bypassing the cache.
void BM_ParseCustom(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(parse_number_format("#,##0.00;[Red]-#,##0.00"));
}

}  // namespace

BENCHMARK(BM_General)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Date)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Custom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCustom);

BENCHMARK_MAIN();
