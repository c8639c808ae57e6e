#pragma once
// A complete minimal package for a workbook that has no source package.
#include <cstdint>
#include <vector>

#include "model/workbook.hpp"
#include "opc/error.hpp"
#include "opc/package.hpp"

namespace vantreo::write {

opc::SpreadsheetResult<std::vector<opc::PackagePart>> write_new_package(const model::WorkbookModel& model,
                                                                        std::uint32_t active_sheet);

}  // namespace vantreo::write
