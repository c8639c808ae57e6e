// Inflate + tokenize throughput over a generated sheet part of ~77 MB with
// 2,000,000 cells, the shape a large worksheet has. Figures are MB/s of XML.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <string>

#include "opc/inflate.hpp"
#include "opc/package.hpp"
#include "opc/xml_tokenizer.hpp"
#include "opc/zip.hpp"
#include "../../tests/cpp/opc/zip_fixture.hpp"

namespace {

using namespace vantreo::opc;

constexpr int kRows = 200000;
constexpr int kCols = 10;

std::string column(int c) { return std::string(1, static_cast<char>('A' + c)); }

const std::string& sheet_xml() {
  static const std::string xml = [] {
    std::string s;
    s.reserve(80u << 20);
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetData>";
    unsigned x = 12345;
    for (int r = 1; r <= kRows; ++r) {
      std::string row = std::to_string(r);
      s += "<row r=\"" + row + "\">";
      for (int c = 0; c < kCols; ++c) {
        x = x * 1103515245u + 12345u;
        s += "<c r=\"" + column(c) + row + "\" s=\"1\"><v>" + std::to_string((x >> 8) % 10000) + "." +
             std::to_string((x >> 3) % 10) + "</v></c>";
      }
      s += "</row>";
    }
    s += "</sheetData></worksheet>";
    return s;
  }();
  return xml;
}

const std::string& archive() {
  static const std::string zip = [] {
    std::vector<PackagePart> parts{{"xl/worksheets/sheet1.xml", SharedBytes(sheet_xml())}};
    return *write_package(parts);
  }();
  return zip;
}

std::size_t tokenize(std::string_view xml, bool attributes) {
  XmlTokenizer tok(xml, XmlTokenizerOptions{true, 64});
  XmlEvent ev;
  std::size_t events = 0;
  XmlRawAttribute a;
  while (tok.next(ev) && ev.kind != XmlEventKind::Eof) {
    ++events;
    if (attributes && ev.kind == XmlEventKind::StartTag && !ev.body.empty()) {
      XmlAttributeReader ar(ev.body, false);
      while (ar.next(a)) benchmark::DoNotOptimize(a.raw_value.data());
    }
  }
  return events;
}

void inflate_into(std::string& buf, bool note_blocks = false) {
  auto zip = ZipArchive::open(archive());
  auto reader = zip->open_entry(0);
  if (note_blocks) reader->record_blocks();
  auto over = read_capped(*reader, kMaxInflatedBytes, buf);
  benchmark::DoNotOptimize(over);
}

void BM_Inflate(benchmark::State& state) {
  archive();
  std::string buf;
  for (auto _ : state) inflate_into(buf);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sheet_xml().size()));
}

// The peer: zlib inflating the same entry into the same kind of buffer, its
// output checksummed in the same slices.
void BM_InflateZlib(benchmark::State& state) {
  archive();
  std::string buf;
  for (auto _ : state) {
    auto zip = ZipArchive::open(archive());
    auto raw = zip->raw_data(0);
    buf.resize(sheet_xml().size() + 1);
    z_stream s{};
    inflateInit2(&s, -MAX_WBITS);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw->data()));
    s.avail_in = static_cast<uInt>(raw->size());
    std::uint32_t crc = 0;
    std::size_t len = 0;
    int rc = Z_OK;
    while (rc == Z_OK) {
      const std::size_t room = std::min<std::size_t>(buf.size() - len, 1u << 18);
      s.next_out = reinterpret_cast<Bytef*>(buf.data() + len);
      s.avail_out = static_cast<uInt>(room);
      rc = inflate(&s, Z_NO_FLUSH);
      const std::size_t got = room - s.avail_out;
      crc = libdeflate_crc32(crc, buf.data() + len, got);
      len += got;
    }
    inflateEnd(&s);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sheet_xml().size()));
}

void BM_Tokenize(benchmark::State& state) {
  const std::string& xml = sheet_xml();
  archive();
  for (auto _ : state) benchmark::DoNotOptimize(tokenize(xml, state.range(0) != 0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void BM_InflateTokenize(benchmark::State& state) {
  archive();
  std::string buf;  // reused across iterations
  for (auto _ : state) {
    inflate_into(buf);
    benchmark::DoNotOptimize(tokenize(buf, state.range(0) != 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sheet_xml().size()));
  state.counters["xml_MB"] = static_cast<double>(sheet_xml().size()) / 1e6;
  state.counters["zip_MB"] = static_cast<double>(archive().size()) / 1e6;
}

// The same noting where each deflate block starts, as the open does for big
// entries.
void BM_InflateNotingBlocks(benchmark::State& state) {
  archive();
  std::string buf;
  for (auto _ : state) inflate_into(buf, true);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sheet_xml().size()));
}

// The open's read of the whole package into parts.
void BM_ReadPackage(benchmark::State& state) {
  archive();
  for (auto _ : state) {
    auto parts = read_package(archive());
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sheet_xml().size()));
}

// A sheet of long random numbers, as written by a fast zlib level: mostly
// literals, in many small blocks. The decoder alone, stopping at every block
// as the open does.
const std::string& float_cells_stream() {
  static const std::string raw = [] {
    std::string xml;
    unsigned x = 777;
    auto next = [&] { return x = x * 1103515245u + 12345u; };
    for (int r = 1; r <= 50000; ++r) {
      xml += "<row r=\"" + std::to_string(r) + "\">";
      for (int c = 0; c < 20; ++c) {
        xml += "<c r=\"" + column(c % 10) + std::to_string(r) + (c % 4 == 3 ? "\" t=\"s\"><v>" : "\"><v>0.");
        if (c % 4 == 3) {
          xml += std::to_string(next() % 5000);
        } else {
          for (int d = 0; d < 16; ++d) xml += static_cast<char>('0' + (next() >> 16) % 10);
        }
        xml += "</v></c>";
      }
      xml += "</row>";
    }
    return vantreo::opc::testing::raw_deflate(xml, 1);
  }();
  return raw;
}

void BM_InflateFloatCells(benchmark::State& state) {
  const std::string& raw = float_cells_stream();
  std::string buf(raw.size() * 8, '\0');
  std::size_t produced = 0;
  for (auto _ : state) {
    RawInflater dec(raw);
    std::size_t pos = 0;
    InflateStop stop;
    do {
      stop = dec.run(reinterpret_cast<unsigned char*>(buf.data()), pos, buf.size(), true);
    } while (stop == InflateStop::kBlockEnd);
    if (stop != InflateStop::kStreamEnd) state.SkipWithError("stream did not end");
    produced = pos;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * produced));
}

// The peer: zlib on the same stream, stopping at every block too.
void BM_InflateFloatCellsZlib(benchmark::State& state) {
  const std::string& raw = float_cells_stream();
  std::string buf(raw.size() * 8, '\0');
  std::size_t produced = 0;
  for (auto _ : state) {
    z_stream s{};
    inflateInit2(&s, -MAX_WBITS);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    s.avail_in = static_cast<uInt>(raw.size());
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = static_cast<uInt>(buf.size());
    int rc = Z_OK;
    while (rc == Z_OK) rc = inflate(&s, Z_BLOCK);
    if (rc != Z_STREAM_END) state.SkipWithError("stream did not end");
    produced = s.total_out;
    inflateEnd(&s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * produced));
}

BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateNotingBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateFloatCells)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateFloatCellsZlib)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPackage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Tokenize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateTokenize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
