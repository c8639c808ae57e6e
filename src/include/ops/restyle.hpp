#pragma once
// What a style patch, a number-format change or a format restore does to the
// cells of its range, worked out without writing them: the session stages
// these as cell writes, so a format edit costs the cells of its range and the
// style tables.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "model/address.hpp"
#include "model/cell_map.hpp"
#include "model/styles.hpp"
#include "ops/edit_op.hpp"

namespace vantreo::ops {

// A cell of the range that takes another style (none: the default format).
struct Restyled {
  model::CellRef cell;
  std::optional<std::uint32_t> style;
};

// The stored cell at (row, column) of the edit's sheet; null when none.
using CellReader = std::function<const model::Cell*(std::uint32_t row, std::uint32_t col)>;

// Whether the edit is one of the three format kinds.
bool is_format_edit(const EditOp& op) noexcept;

// How a patch or a number-format change finds a cell's new format: `AsRead`
// edits the cell's record as the file wrote it, keeping what the model does
// not hold; `Resolved` interns the resolved format alone, as a collaborative
// document's catalog does, so a replica's own edits index their formats as
// its peers do.
enum class FormatRoad : std::uint8_t { AsRead, Resolved };

// The cells of a format edit's range whose style changes, in row-major order,
// read through `cells`; the formats they need are interned into `styles`,
// which is cut back to its checkpoint on failure. The edit's sheet is not
// looked up here.
std::expected<std::vector<Restyled>, OpError> restyle_cells(model::Stylesheet& styles, const CellReader& cells,
                                                            const EditOp& op, FormatRoad road = FormatRoad::AsRead);
// A format edit applied to a model by that road, as apply_operation applies it
// by `AsRead`; `cells`, when given, reads the sheet's cells in place of the
// model (a cell not stored may read as the format it would take).
OpResult apply_format_edit(model::WorkbookModel& model, const EditOp& op, FormatRoad road,
                           const CellReader* cells = nullptr);

}  // namespace vantreo::ops
