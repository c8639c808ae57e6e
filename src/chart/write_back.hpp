#pragma once
// Save-time write-back: chart references rewritten by edits (with their
// caches) and anchors moved by row and column edits, spliced by byte span
// into the source chart and drawing parts.
#include <optional>
#include <vector>

#include "model/chart_frame.hpp"
#include "model/workbook.hpp"
#include "opc/error.hpp"
#include "opc/xml_tree.hpp"
#include "read/package_reader.hpp"
#include "write/save_parts.hpp"

namespace vantreo::chart {

opc::SpreadsheetResult<void> write_back_charts(const std::vector<model::Sheet>& sheets,
                                               const read::SourcePackage& source,
                                               const std::vector<std::optional<std::size_t>>& sheet_origins,
                                               write::SaveParts& parts);

// Appends the rewrites that turn an anchor marker (xdr:from or xdr:to) into `cell`.
opc::SpreadsheetResult<void> move_chart_anchor(const opc::XmlElement* marker, const model::AnchorCell& cell,
                                               std::vector<opc::SpanRewrite>& rewrites);

void sort_span_rewrites(std::vector<opc::SpanRewrite>& rewrites);

}  // namespace vantreo::chart
