// W1: one sheet of 100,000 rows x 20 columns, every fourth column a shared
// string from 5,000 words, the rest random floats; package to model.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "opc/package.hpp"
#include "read/package_reader.hpp"
#include "read/workbook_reader.hpp"
#include "read/worksheet.hpp"
#include "read/xml_reader.hpp"
#include "w1_fixture.hpp"

namespace {

using namespace vantreo;
using bench::w1_parts;

// The package written once to a ZIP, so that each run reads it from bytes.
const std::string& w1_zip() {
  static const std::string zip = [] {
    auto bytes = opc::write_package(w1_parts());
    if (!bytes) std::abort();
    return *bytes;
  }();
  return zip;
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

void BM_ReadW1(benchmark::State& state) {
  const std::string& zip = w1_zip();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::size_t cells = 0;
  for (auto _ : state) {
    auto parts = opc::read_package(zip);
    if (!parts) state.SkipWithError("zip");
    auto r = read::read_workbook_package(std::move(*parts));
    if (!r) state.SkipWithError(r.error().display().c_str());
    cells = r->model.sheets[0].cells.size();
    benchmark::DoNotOptimize(r);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["cells"] = double(cells);
  state.counters["zip_MB"] = double(zip.size()) / 1e6;
  state.counters["sys_s_per_iter"] = (seconds(after.ru_stime) - seconds(before.ru_stime)) / double(state.iterations());
  state.counters["peak_rss_MB"] = double(after.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ReadW1)->Unit(benchmark::kMillisecond)->Iterations(3);

// The model alone, from parts already inflated. Page faults stand for the
// fresh memory a read writes, which costs as much as its reading here.
void BM_ReadW1ModelOnly(benchmark::State& state) {
  auto parts = opc::read_package(w1_zip());
  if (!parts) state.SkipWithError("zip");
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto r = read::read_workbook(*parts);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  state.counters["faults_per_iter"] = double(after.ru_minflt - before.ru_minflt) / double(state.iterations());
}
BENCHMARK(BM_ReadW1ModelOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// The sheet part alone, already inflated; argument 1 reads plain runs with
// their own scanner, 0 reads every construct through the event reader.
void BM_ReadW1Sheet(benchmark::State& state) {
  auto parts = opc::read_package(w1_zip());
  if (!parts) state.SkipWithError("zip");
  opc::PartList list(std::move(*parts));
  auto book = read::read_workbook(list);
  if (!book) state.SkipWithError(book.error().display().c_str());
  read::WorksheetInput in;
  in.name = "W1";
  in.bytes = *opc::find_part(list, "xl/worksheets/sheet1.xml");
  in.shared_strings = &book->model.shared_strings;
  in.plain_runs = state.range(0) != 0;
  for (auto _ : state) {
    read::SharedFormulaBudget budget;
    read::WorksheetByproducts bp;
    auto r = read::read_worksheet(in, budget, bp);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.bytes.size()));
}
BENCHMARK(BM_ReadW1Sheet)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);

// Number texts as W1's cells hold them: half shortest round-trip texts of
// doubles in [0, 1) (16 to 18 significant digits, as Python writes them),
// half 17-digit texts of doubles below a million. They lie one after
// another in one buffer, each followed by the end tags of its cell.
constexpr std::string_view kClose = "</v></c>";
std::string_view number_storage;
const std::vector<std::string_view>& w1_number_texts() {
  static std::string storage;
  static const std::vector<std::string_view> texts = [] {
    constexpr std::size_t kCount = 1'000'000;
    std::mt19937_64 rng(24);
    std::uniform_real_distribution<double> unit(0.0, 1.0), big(0.0, 1e6);
    std::vector<std::size_t> ends;
    char buf[64];
    for (std::size_t i = 0; i < kCount; ++i) {
      const auto r = i % 2 ? std::to_chars(buf, buf + sizeof buf, unit(rng))
                           : std::to_chars(buf, buf + sizeof buf, big(rng), std::chars_format::general, 17);
      storage.append(buf, r.ptr);
      ends.push_back(storage.size());
      storage += kClose;
    }
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (std::size_t end : ends) {
      out.emplace_back(storage.data() + from, end - from);
      from = end + kClose.size();
    }
    number_storage = storage;
    return out;
  }();
  return texts;
}

// The reader's number parsing beside std::from_chars on the same texts.
void BM_ParseFloatW1Texts(benchmark::State& state) {
  const auto& texts = w1_number_texts();
  for (auto _ : state) {
    double sum = 0;
    for (std::string_view t : texts) sum += *read::parse_float(t);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(texts.size()));
}
BENCHMARK(BM_ParseFloatW1Texts)->Unit(benchmark::kMillisecond);

// The same texts read amid the part's text, as the sheet scanner reads them.
void BM_ParseDecimalPrefixW1Texts(benchmark::State& state) {
  const auto& texts = w1_number_texts();
  const char* const end = number_storage.data() + number_storage.size();
  for (auto _ : state) {
    double sum = 0;
    for (std::string_view t : texts) {
      double v = 0;
      if (read::parse_decimal_prefix(t.data(), end, v) != t.data() + t.size()) state.SkipWithError("unread");
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(texts.size()));
}
BENCHMARK(BM_ParseDecimalPrefixW1Texts)->Unit(benchmark::kMillisecond);

void BM_FromCharsW1Texts(benchmark::State& state) {
  const auto& texts = w1_number_texts();
  for (auto _ : state) {
    double sum = 0;
    for (std::string_view t : texts) {
      double v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(texts.size()));
}
BENCHMARK(BM_FromCharsW1Texts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
