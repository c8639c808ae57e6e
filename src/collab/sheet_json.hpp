#pragma once
// JSON texts of a sheet's chart frames and hyperlinks, as the document keeps
// them and the base fingerprint hashes them.
#include <string>
#include <string_view>
#include <vector>
#include <expected>

#include "collab/error.hpp"
#include "model/chart_frame.hpp"
#include "model/workbook.hpp"

namespace vantreo::collab {

inline constexpr std::size_t kMaxChartTextBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxHyperlinkTextBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxChartRefs = 16384;
inline constexpr std::size_t kMaxHyperlinks = 65536;
inline constexpr std::size_t kMaxSheetTextField = 32767;

void serialize_chart_frames(std::string& out, const std::vector<model::ChartFrame>& frames);
void serialize_hyperlinks(std::string& out, const std::vector<model::Hyperlink>& links);

Expected<std::vector<model::ChartFrame>> decode_chart_list(std::string_view text);
Expected<std::vector<model::Hyperlink>> decode_hyperlink_list(std::string_view text);

}  // namespace vantreo::collab
