#pragma once
// The styles part written whole from the stylesheet, its entry writers, the
// rewrite of a kept styles part entry by entry, and the theme part.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/styles.hpp"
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

std::uint64_t stylesheet_child_order(std::string_view local);
std::uint64_t colors_child_order(std::string_view local);

}  // namespace vantreo::write
