#pragma once
// Namespace URIs and relationship types of the package formats.
#include <string_view>

namespace vantreo::opc::ns {

inline constexpr std::string_view kPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr std::string_view kSpreadsheetMl = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr std::string_view kSpreadsheetMlStrict = "http://purl.oclc.org/ooxml/spreadsheetml/main";
inline constexpr std::string_view kOfficeRelationships =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kOfficeRelationshipsStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships";
inline constexpr std::string_view kSpreadsheetDrawing =
    "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
inline constexpr std::string_view kChart = "http://schemas.openxmlformats.org/drawingml/2006/chart";
inline constexpr std::string_view kMarkupCompatibility = "http://schemas.openxmlformats.org/markup-compatibility/2006";
// Excel's own vocabulary: the root of a macro sheet is in it.
inline constexpr std::string_view kExcelMain = "http://schemas.microsoft.com/office/excel/2006/main";

// Namespace sets for the tree queries.
inline constexpr std::string_view kContentTypesSet[] = {kContentTypes};
inline constexpr std::string_view kPackageRelationshipsSet[] = {kPackageRelationships};
inline constexpr std::string_view kSpreadsheetMlSet[] = {kSpreadsheetMl, kSpreadsheetMlStrict};
inline constexpr std::string_view kSheetRelationshipIdSet[] = {kOfficeRelationships};
inline constexpr std::string_view kSpreadsheetDrawingSet[] = {kSpreadsheetDrawing};
inline constexpr std::string_view kChartSet[] = {kChart};
inline constexpr std::string_view kOfficeRelationshipsSet[] = {kOfficeRelationships, kOfficeRelationshipsStrict};

// A namespace URI of SpreadsheetML, transitional or strict.
constexpr bool is_spreadsheet_ml(std::string_view uri) noexcept { return uri == kSpreadsheetMl || uri == kSpreadsheetMlStrict; }

// Relationship types: "{base}{name}" in the transitional and strict families.
inline constexpr std::string_view kRelTypeBase = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
inline constexpr std::string_view kRelTypeBaseStrict = "http://purl.oclc.org/ooxml/officeDocument/relationships/";

// Content types of parts that reference sheet cells.
inline constexpr std::string_view kPivotCacheDefinitionType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.pivotCacheDefinition+xml";
inline constexpr std::string_view kPivotCacheRecordsType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.pivotCacheRecords+xml";
inline constexpr std::string_view kPivotTableType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.pivotTable+xml";
inline constexpr std::string_view kChartType = "application/vnd.openxmlformats-officedocument.drawingml.chart+xml";
inline constexpr std::string_view kChartExType = "application/vnd.ms-office.chartex+xml";

}  // namespace vantreo::opc::ns
