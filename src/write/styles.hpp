#pragma once
// The styles part written whole from the stylesheet, its entry writers, the
// rewrite of a kept styles part entry by entry, and the theme part.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/styles.hpp"
#include "model/workbook.hpp"
#include "opc/error.hpp"
#include "opc/part_template.hpp"
#include "read/package_reader.hpp"
#include "write/save_parts.hpp"

namespace vantreo::write {

opc::SpreadsheetResult<void> validate_indexed_palette(const std::vector<std::string>& colors);

void write_color(std::string& out, std::string_view element, const model::Color& color);
void write_border_edge(std::string& out, std::string_view element, const std::optional<model::BorderEdge>& edge);
void write_num_fmt(std::string& out, const model::NumFmt& f);
void write_font(std::string& out, const model::Font& font);
void write_fill(std::string& out, const model::Fill& fill);
void write_border(std::string& out, const model::Border& border);
void write_xf(std::string& out, const model::CellXf& xf);
void write_num_fmts(std::string& out, const std::vector<model::NumFmt>& table);
void write_fonts(std::string& out, const std::vector<model::Font>& table);
void write_fills(std::string& out, const std::vector<model::Fill>& table);
void write_borders(std::string& out, const std::vector<model::Border>& table);
void write_cell_xfs(std::string& out, const std::vector<model::CellXf>& table);
void write_indexed_colors(std::string& out, const std::vector<std::string>& colors);
void write_colors(std::string& out, const std::vector<std::string>& colors);
std::string write_colors_element(const std::vector<std::string>& colors);
std::string write_indexed_colors_element(const std::vector<std::string>& colors);

std::string write_styles_part(const model::Stylesheet& styles, std::string_view ns);
std::string write_theme_part(const model::Stylesheet& styles, std::string_view drawing_ns);

opc::SpreadsheetResult<std::string> rewrite_styles_part(const model::Stylesheet& styles,
                                                        const model::Stylesheet& as_read,
                                                        const opc::PartTemplate& tmpl);
opc::SpreadsheetResult<void> save_styles_part(SaveParts& parts, const std::optional<std::string>& source_name,
                                              const std::optional<std::string>& slot_path,
                                              const read::SourcePackage& source, const model::Stylesheet& styles,
                                              std::string_view ns);

// The model a save writes when the stylesheet holds formats this session
// made that nothing uses: those left out, the later ones moved down, and the
// cells and column styles that name them renumbered. Entries before `kept`
// (the file's, and the seeded defaults) stay as they are, at their indices.
// Cells are read in the rows of `written_rows` (per sheet, ascending; none:
// every row), the only rows that can name a format the file did not have.
// Nothing when no entry goes.
std::optional<model::WorkbookModel> without_unused_styles(
    const model::WorkbookModel& model, model::StyleCheckpoint kept,
    const std::vector<std::optional<std::vector<std::uint32_t>>>* written_rows);
// The lengths a save keeps whatever the cells use: the file's tables as read,
// at least the default entries a new stylesheet is seeded with, and every
// entry a kept cell format names.
model::StyleCheckpoint kept_style_entries(const model::Stylesheet& styles, const model::Stylesheet& as_read);

std::uint64_t stylesheet_child_order(std::string_view local);
std::uint64_t colors_child_order(std::string_view local);

}  // namespace vantreo::write
