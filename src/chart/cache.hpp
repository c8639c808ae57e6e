#pragma once
// Regenerating the cache beside a chart reference from the workbook's cells.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart/refs.hpp"
#include "model/workbook.hpp"
#include "opc/error.hpp"

namespace vantreo::chart {

struct PointAllowance {
  std::uint64_t per_reference = 0;
  std::uint64_t remaining = 0;
  // A display refresh keeps authored values over cells that are all empty,
  // writes text cells of a number cache as 0 and non-text cells of a string
  // cache as text.
  bool display_refresh = false;
  // The chart plots visible cells only: cells of hidden rows and columns
  // are left out, and the points after them move up.
  bool visible_only = false;
  // Set when a reference held more points than the allowance: the chart is
  // past what a picture draws, and its cache is no longer the cells'.
  bool exhausted = false;
  // Set by each read: every plotted cell of the reference is hidden, so its
  // series leaves the chart.
  bool all_hidden = false;
};

// As many points as a picture's drawing budget has operations: a chart with
// more cannot be drawn whatever its caches say.
inline constexpr std::uint64_t kDisplayPoints = 65536;
inline constexpr PointAllowance kDisplayAllowance{kDisplayPoints, kDisplayPoints, true};
inline constexpr PointAllowance kSaveAllowance{65536, UINT64_MAX, false};

// The new content of the cache element, or UnsupportedEdit with the reason.
// `kind` is the reference's role: a display refresh keeps text cells of
// categories and x values as their labels.
opc::SpreadsheetResult<std::string> regenerate_chart_cache(const ChartCacheSite& cache, std::string_view formula,
                                                           const std::vector<model::Sheet>& sheets,
                                                           std::string_view default_sheet, PointAllowance& allowance,
                                                           model::ChartRefKind kind = model::ChartRefKind::Other);

// The text of one point: nullopt for no point. `labels`: text cells of a
// number cache keep their text (categories), else they plot as 0.
opc::SpreadsheetResult<std::optional<std::string>> chart_cache_value_text(const model::CellValue& v, bool numeric,
                                                                          bool display_refresh, bool labels = false);

// Shortest round-trip decimal, never in exponent form; non-finite as "0".
std::string chart_number_text(double v);

}  // namespace vantreo::chart
