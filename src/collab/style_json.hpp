#pragma once
// The one JSON text form of each style type. Format keys and base
// fingerprints are digests of these texts, so every byte is fixed.
#include <string>

#include "json/reader.hpp"
#include "model/styles.hpp"

namespace vantreo::collab {

void serialize_color(std::string& out, const model::Color& c);
void serialize_font(std::string& out, const model::Font& f);
void serialize_fill(std::string& out, const model::Fill& f);
void serialize_border_edge(std::string& out, const model::BorderEdge& e);
void serialize_border(std::string& out, const model::Border& b);
void serialize_alignment(std::string& out, const model::Alignment& a);
void serialize_number_format(std::string& out, const model::NumberFormat& n);
void serialize_cell_xf(std::string& out, const model::CellXf& x);
void serialize_stylesheet(std::string& out, const model::Stylesheet& s);
// The canonical CellFormat object: font, fill, border, numberFormat, alignment.
void serialize_cell_format(std::string& out, const model::CellFormat& f);

json::Result<model::Color> deserialize_color(json::Reader& r);
json::Result<model::Font> deserialize_font(json::Reader& r);
json::Result<model::Fill> deserialize_fill(json::Reader& r);
json::Result<model::BorderStyle> deserialize_border_style(json::Reader& r);
json::Result<model::BorderEdge> deserialize_border_edge(json::Reader& r);
json::Result<model::Border> deserialize_border(json::Reader& r);
json::Result<model::Alignment> deserialize_alignment(json::Reader& r);
json::Result<model::NumberFormat> deserialize_number_format(json::Reader& r);
// One whole CellFormat text; only whitespace may follow.
json::Result<model::CellFormat> parse_cell_format(std::string_view text);

}  // namespace vantreo::collab
