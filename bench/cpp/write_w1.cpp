// W1 saved: one sheet of 100,000 rows x 20 columns (every fourth column a
// shared string from 5,000 words, the rest random floats), unchanged and
// after a one-cell edit; patch plus archive writing with raw copies. The edit
// is saved both with the written rows known (as the session keeps them) and
// without, which compares every cell; and as the session saves (kept rows
// referenced, row indexes remembered between saves).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "opc/package.hpp"
#include "read/package_reader.hpp"
#include "w1_fixture.hpp"
#include "write/patch.hpp"

namespace {

using namespace vantreo;
using bench::w1_parts;

// The package written once to a ZIP, so that each run reads it from bytes.
const std::string& w1_zip() {
  // Deflated at zlib's default level, as packages usually come.
  static const std::string zip = [] {
    opc::ZipWriter w;
    for (const auto& p : w1_parts())
      if (!w.start_file(p.name) || !w.write(p.data)) std::abort();
    auto bytes = w.finish();
    if (!bytes) std::abort();
    return *bytes;
  }();
  return zip;
}

struct Opened {
  read::PackageReadResult r;
  write::PatchInputs inputs() const {
    write::PatchInputs in;
    in.model = &r.model;
    in.source = &r.source;
    for (std::size_t i = 0; i < r.source.sheet_origins.size(); ++i) {
      in.sheet_origins.push_back(i);
      in.authored_shared_strings.push_back(r.source.sheet_origins[i].shared_string_cells);
      in.structure_maps.push_back(read::SheetStructureMap::identity());
    }
    in.active_sheet = r.source.active_tab;
    return in;
  }
};

Opened& opened() {
  static Opened o = [] {
    auto parts = opc::read_package(w1_zip());
    if (!parts) std::abort();
    auto r = read::read_workbook_package(std::move(*parts));
    if (!r) std::abort();
    return Opened{std::move(*r)};
  }();
  return o;
}

enum class Rows : std::uint8_t { Unknown, Known, KnownKeptBySession };

void run(benchmark::State& state, bool edit, bool archive, Rows rows = Rows::Unknown) {
  Opened& o = opened();
  model::WorkbookModel model = o.r.model;
  const auto row = static_cast<std::uint32_t>(state.range(0));
  if (edit) model.sheets[0].set_cell(row, 1, model::Cell::constant(model::CellValue::number(42.5)));
  write::PatchInputs in = o.inputs();
  in.model = &model;
  in.modified = edit;
  if (rows != Rows::Unknown) in.written_rows.push_back(std::vector<std::uint32_t>{row});
  // As the session saves: kept rows referenced, row indexes remembered.
  const write::SourceIndexes indexes;
  if (rows == Rows::KnownKeptBySession) {
    in.worksheets_as_pieces = true;
    in.source_indexes = &indexes;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto parts = write::patch_package(in);
    if (!parts) {
      state.SkipWithError(parts.error().display().c_str());
      break;
    }
    if (archive) {
      auto zip = opc::write_package_patched(*parts, w1_zip(), o.r.source.parts);
      if (!zip) {
        state.SkipWithError(zip.error().c_str());
        break;
      }
      bytes = zip->size();
    }
    benchmark::DoNotOptimize(parts);
  }
  state.counters["zip_MB"] = double(bytes) / 1e6;
}

void BM_SaveW1Unchanged(benchmark::State& s) { run(s, false, true); }
void BM_SaveW1OneCellEdit(benchmark::State& s) { run(s, true, true); }
void BM_PatchW1OneCellEditPartsOnly(benchmark::State& s) { run(s, true, false); }
void BM_SaveW1OneCellEditWrittenRows(benchmark::State& s) { run(s, true, true, Rows::Known); }
void BM_PatchW1OneCellEditWrittenRowsPartsOnly(benchmark::State& s) { run(s, true, false, Rows::Known); }
void BM_SaveW1OneCellEditAsSession(benchmark::State& s) { run(s, true, true, Rows::KnownKeptBySession); }
// The edited row: near the top, in the middle, near the bottom.
void edit_rows(benchmark::internal::Benchmark* b) {
  for (int row : {1000, 50000, 99000}) b->Arg(row);
}
BENCHMARK(BM_SaveW1Unchanged)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SaveW1OneCellEdit)->Apply(edit_rows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PatchW1OneCellEditPartsOnly)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveW1OneCellEditWrittenRows)->Apply(edit_rows)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PatchW1OneCellEditWrittenRowsPartsOnly)->Arg(50000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SaveW1OneCellEditAsSession)->Apply(edit_rows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
