#pragma once
// Style patches and number-format changes over ranges.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "model/styles.hpp"
#include "ops/edit_op.hpp"

namespace vantreo::ops {

// "#rrggbb" in lower case, from six hex digits with an optional "#".
std::expected<std::string, OpError> parse_hex_color(std::string_view text);
// One decimal place more or fewer in each section of a number format.
model::NumberFormat adjust_decimals(const model::NumberFormat& format, bool increase);
// The style index of a resolved format; none for the default format.
std::expected<std::optional<std::uint32_t>, OpError> intern_cell_format(model::Stylesheet& styles,
                                                                        const model::CellFormat& format);

// Bodies of the three kinds (the dispatcher has checked nothing for them).
OpResult apply_patch_style(model::WorkbookModel& model, const EditOp::PatchStyle& op);
OpResult apply_set_number_format(model::WorkbookModel& model, const EditOp::SetNumberFormat& op);
OpResult apply_restore_formats(model::WorkbookModel& model, const EditOp::RestoreFormats& op);

}  // namespace vantreo::ops
