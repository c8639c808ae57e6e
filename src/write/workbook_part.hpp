/*
 * Offers the workbook part's rewrite together with the steps it is built from. The namespace
 * functions also serve the worksheet rewrite, which needs the same URI for its hyperlinks.
 */
#pragma once
// The workbook part: defined names, the workbook part rewritten from its
// template in a patch save, and the relationships namespace of the package.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/workbook.hpp"
#include "opc/error.hpp"
#include "read/package_reader.hpp"
#include "write/relationships.hpp"

namespace vantreo::write {

// Longest URI, in bytes, copied from a package into a generated attribute; a longer one fails as
// an unsupported edit.
inline constexpr std::size_t kMaxGeneratedNamespaceBytes = 1024;

void write_defined_name(std::string& out, const model::DefinedName& name);
opc::SpreadsheetResult<std::string> capped_relationship_namespace(std::string_view uri);
opc::SpreadsheetResult<std::string> source_relationship_namespace(const read::SourcePackage& source);
// begin and end are byte offsets into text, end exclusive.
opc::SpreadsheetResult<std::string> set_workbook_view_active_tab(std::string_view text, std::size_t begin,
                                                                 std::size_t end, std::string_view qname,
                                                                 std::string_view raw_attributes,
                                                                 std::uint32_t active, bool empty);
// plans[i] must describe model.sheets[i].
opc::SpreadsheetResult<std::string> rewrite_workbook_part(const model::WorkbookModel& model,
                                                          const read::SourcePackage& source,
                                                          const std::vector<SheetPartPlan>& plans, bool modified,
                                                          std::uint32_t active_sheet);
// Names outside the table get opc::kUnknownChildPosition.
std::uint64_t workbook_child_order(std::string_view local);
std::uint64_t book_views_child_order(std::string_view local);

}  // namespace vantreo::write
