#pragma once
// Cell references of a chart part: where each c:f and its cache sit in the
// part's text, their roles, and the small grammar of reference text that
// the engine can evaluate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/address.hpp"
#include "model/chart_frame.hpp"
#include "opc/error.hpp"
#include "opc/xml_tree.hpp"

namespace vantreo::chart {

inline constexpr std::size_t kMaxChartRefSites = 16384;

struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

struct ChartCacheSite {
  std::optional<ByteSpan> content_span;  // absent when self-closing
  std::string name;                      // numCache, strCache or multiLvlStrCache
  std::string prefix;                    // "c:" or empty
  std::optional<std::string> format_code;
  std::uint64_t point_count = 0;
  bool unmodelled = false;
};

struct ChartRefSite {
  std::optional<ByteSpan> formula_span;  // absent when the c:f is self-closing
  std::optional<std::uint64_t> series;
  std::optional<ChartCacheSite> cache;
  std::string formula;  // trimmed
  model::ChartRefKind kind = model::ChartRefKind::Other;
};

struct ChartRefTarget {
  std::optional<std::string> sheet;
  std::string area;
  friend bool operator==(const ChartRefTarget&, const ChartRefTarget&) = default;
};

// Sites in document order; DepthExceeded or TooManyCharts.
opc::SpreadsheetResult<std::vector<ChartRefSite>> collect_chart_refs(const opc::XmlElement& root);

// A single same-workbook reference split into sheet and area. Unions,
// functions and external books are refused; those characters inside a quoted
// sheet name ('Sales (EU)'!A1) are part of the name.
std::optional<ChartRefTarget> parse_chart_ref_formula(std::string_view text);
// One A1 cell or two at the first ":", corners ordered, "$" flags cleared.
std::optional<model::CellRange> parse_normalized_area(std::string_view text);


}  // namespace vantreo::chart
