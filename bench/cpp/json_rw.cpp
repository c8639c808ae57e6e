// Writer, counting twin and reader on a document shaped like exported cells.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.hpp"

namespace json = vantreo::json;

namespace {

json::Value make_doc(int cells) {
  json::Array arr;
  arr.reserve(cells);
  for (int i = 0; i < cells; ++i) {
    json::Object o;
    json::insert_string_field(o, "id", "s0!A" + std::to_string(i + 1));
    json::insert_tag_field(o, "number");
    json::insert_number_field(o, "value", i * 1.25 + 0.1);
    json::insert_str_field(o, "display", i % 7 ? "plain text value" : "tab\there \"quoted\" \xc3\xa9");
    json::insert_bool_field(o, "hidden", i % 3 == 0);
    json::insert_u32_field(o, "row", static_cast<std::uint32_t>(i));
    arr.push_back(json::Value::object(std::move(o)));
  }
  return json::Value::array(std::move(arr));
}

const json::Value& doc() {
  static const json::Value d = make_doc(20000);
  return d;
}

void BM_WriteValue(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::write_value(out, doc());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteValue);

void BM_ValueLen(benchmark::State& state) {
  std::size_t n = 0;
  for (auto _ : state) {
    n = json::value_len(doc());
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ValueLen);

void BM_Parse(benchmark::State& state) {
  const std::string text = json::to_json(doc());
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse);

void BM_SkipValue(benchmark::State& state) {
  const std::string text = json::to_json(doc());
  for (auto _ : state) {
    json::Reader r(text);
    auto s = r.skip_value();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipValue);

void BM_FormatF64(benchmark::State& state) {
  char buf[json::kF64Chars];
  double v = 0.1;
  for (auto _ : state) {
    v = v * 1.000001 + 1e-9;
    benchmark::DoNotOptimize(json::format_f64(v, buf));
  }
}
BENCHMARK(BM_FormatF64);

}  // namespace

BENCHMARK_MAIN();
