// W1: one sheet of 100,000 rows x 20 columns, every fourth column a shared
// string from 5,000 words, the rest random floats; package to model.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "opc/package.hpp"
#include "read/package_reader.hpp"

namespace {

using namespace vantreo;

std::vector<opc::PackagePart> w1_parts() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> dist(0.0, 1e6);
  std::string sst = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (int i = 0; i < 5000; ++i) sst += "<si><t>word" + std::to_string(i) + "</t></si>";
  sst += "</sst>";
  std::string ws = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  ws.reserve(60 << 20);
  char buf[64];
  for (int r = 1; r <= 100000; ++r) {
    ws += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 20; ++c) {
      std::string ref = std::string(1, char('A' + c)) + std::to_string(r);
      if (c % 4 == 0) {
        ws += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(rng() % 5000) + "</v></c>";
      } else {
        std::snprintf(buf, sizeof buf, "%.17g", dist(rng));
        ws += "<c r=\"" + ref + "\"><v>" + buf + "</v></c>";
      }
    }
    ws += "</row>";
  }
  ws += "</sheetData></worksheet>";
  const char* rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string wb = std::string("<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"") +
                   rel + "\"><sheets><sheet name=\"W1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  std::string rels = std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">") +
                     "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>" +
                     "<Relationship Id=\"rId2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>" +
                     "</Relationships>";
  std::vector<opc::PackagePart> parts;
  parts.push_back({"xl/workbook.xml", opc::SharedBytes(wb)});
  parts.push_back({"xl/_rels/workbook.xml.rels", opc::SharedBytes(rels)});
  parts.push_back({"xl/sharedStrings.xml", opc::SharedBytes(sst)});
  parts.push_back({"xl/worksheets/sheet1.xml", opc::SharedBytes(ws)});
  return parts;
}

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

// The model alone, from parts already inflated.
void BM_ReadW1ModelOnly(benchmark::State& state) {
  auto parts = opc::read_package(w1_zip());
  if (!parts) state.SkipWithError("zip");
  for (auto _ : state) {
    auto r = read::read_workbook(*parts);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ReadW1ModelOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
