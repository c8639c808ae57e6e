#include "write/new_package.hpp"

#include <fmt/format.h>

#include "opc/namespaces.hpp"
#include "write/cell_metadata.hpp"
#include "write/sheet_children.hpp"
#include "write/relationships.hpp"
#include "write/shared_strings.hpp"
#include "write/styles.hpp"
#include "write/workbook_part.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace m = vantreo::model;

namespace {
constexpr std::string_view kDrawingMain = "http://schemas.openxmlformats.org/drawingml/2006/main";

bool stylesheet_is_default(const m::Stylesheet& s) {
  if (!s.fonts.empty() || !s.fills.empty() || !s.borders.empty() || !s.cell_xfs.empty() || !s.num_fmts.empty())
    return false;
  const auto& d = m::default_theme_colors();
  for (std::size_t i = 0; i < m::kThemeColorCount; ++i)
    if (s.theme.colors[i] != d[i]) return false;
  return s.indexed_colors.empty();
}

opc::PackagePart part(std::string name, std::string bytes) {
  return opc::PackagePart{std::move(name), opc::SharedBytes(std::move(bytes))};
}
}  // namespace

opc::SpreadsheetResult<std::vector<opc::PackagePart>> write_new_package(const m::WorkbookModel& whole,
                                                                        std::uint32_t active_sheet) {
  // Every format here is this session's: those no cell uses are not saved.
  const std::optional<m::WorkbookModel> compacted =
      without_unused_styles(whole, kept_style_entries(whole.styles, m::Stylesheet{}), nullptr);
  const m::WorkbookModel& model = compacted ? *compacted : whole;
  if (auto v = validate_indexed_palette(model.styles.indexed_colors); !v) return opc::fail(std::move(v.error()));
  for (const auto& s : model.sheets) {
    if (!s.charts.empty()) {
      return opc::fail(opc::SpreadsheetError::unsupported_edit(
          "a chart can only be written back into the package it was read from"));
    }
  }
  const bool styled = !stylesheet_is_default(model.styles);
  const bool strings = !model.shared_strings.empty();
  const bool dynamic = holds_dynamic_arrays(model);
  const std::size_t n = model.sheets.size();
  std::vector<opc::PackagePart> parts;

  {
    std::string ct;
    XmlWriter w(ct);
    w.declaration();
    w.open("Types").attr("xmlns", opc::ns::kContentTypes).close();
    w.open("Default").attr("Extension", "rels").attr("ContentType", "application/vnd.openxmlformats-package.relationships+xml").close_empty();
    w.open("Default").attr("Extension", "xml").attr("ContentType", "application/xml").close_empty();
    auto ov = [&](std::string_view name, std::string_view type) {
      w.open("Override").attr("PartName", name).attr("ContentType", type).close_empty();
    };
    ov("/xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml");
    if (strings) ov("/xl/sharedStrings.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml");
    if (styled) {
      ov("/xl/styles.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml");
      ov("/xl/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml");
    }
    for (std::size_t i = 1; i <= n; ++i)
      ov(fmt::format("/xl/worksheets/sheet{}.xml", i), "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml");
    if (dynamic) ov("/xl/metadata.xml", kSheetMetadataContentType);
    w.end("Types");
    parts.push_back(part("[Content_Types].xml", std::move(ct)));
  }
  parts.push_back(part("_rels/.rels", write_relationships_part({new_relationship(
                                          "rId1", transitional_type("officeDocument"), "xl/workbook.xml")})));
  {
    std::string wb;
    XmlWriter w(wb);
    w.declaration();
    w.open("workbook").attr("xmlns", opc::ns::kSpreadsheetMl).attr("xmlns:r", opc::ns::kOfficeRelationships).close();
    if (model.is_1904()) w.open("workbookPr").attr("date1904", "1").close_empty();
    if (active_sheet != 0) {
      w.start("bookViews");
      w.open("workbookView").attr_uint("activeTab", active_sheet).close_empty();
      w.end("bookViews");
    }
    w.start("sheets");
    for (std::size_t i = 0; i < n; ++i) {
      w.open("sheet").attr("name", guard_x_escapes(model.sheets[i].name)).attr_uint("sheetId", i + 1).attr("r:id", fmt::format("rId{}", i + 1)).close_empty();
    }
    w.end("sheets");
    if (!model.defined_names.empty()) {
      w.start("definedNames");
      for (const auto& d : model.defined_names) write_defined_name(wb, d);
      w.end("definedNames");
    }
    w.end("workbook");
    parts.push_back(part("xl/workbook.xml", std::move(wb)));
  }
  {
    std::vector<opc::AttributeList> rels;
    for (std::size_t i = 1; i <= n; ++i)
      rels.push_back(new_relationship(fmt::format("rId{}", i), transitional_type("worksheet"), fmt::format("worksheets/sheet{}.xml", i)));
    std::size_t next = n + 1;
    if (strings) rels.push_back(new_relationship(fmt::format("rId{}", next++), transitional_type("sharedStrings"), "sharedStrings.xml"));
    if (styled) {
      rels.push_back(new_relationship(fmt::format("rId{}", next++), transitional_type("styles"), "styles.xml"));
      rels.push_back(new_relationship(fmt::format("rId{}", next++), transitional_type("theme"), "theme/theme1.xml"));
    }
    if (dynamic) rels.push_back(new_relationship(fmt::format("rId{}", next++), transitional_type("sheetMetadata"), "metadata.xml"));
    parts.push_back(part("xl/_rels/workbook.xml.rels", write_relationships_part(rels)));
  }
  if (strings) parts.push_back(part("xl/sharedStrings.xml", write_shared_strings(model.shared_strings, opc::ns::kSpreadsheetMl)));
  if (styled) {
    parts.push_back(part("xl/styles.xml", write_styles_part(model.styles, opc::ns::kSpreadsheetMl)));
    parts.push_back(part("xl/theme/theme1.xml", write_theme_part(model.styles, kDrawingMain)));
  }
  if (dynamic) parts.push_back(part("xl/metadata.xml", new_dynamic_array_metadata(opc::ns::kSpreadsheetMl)));
  for (std::size_t i = 0; i < n; ++i) {
    const m::Sheet& sheet = model.sheets[i];
    auto links = plan_hyperlink_relationships(sheet.hyperlinks, {}, transitional_type("hyperlink"));
    parts.push_back(part(fmt::format("xl/worksheets/sheet{}.xml", i + 1),
                         write_new_worksheet(sheet, model, opc::ns::kSpreadsheetMl, opc::ns::kOfficeRelationships, links, nullptr,
                                             dynamic ? std::optional<std::uint32_t>(1) : std::nullopt)));
    if (!links.relationships.empty())
      parts.push_back(part(fmt::format("xl/worksheets/_rels/sheet{}.xml.rels", i + 1), write_relationships_part(links.relationships)));
  }
  return parts;
}

}  // namespace vantreo::write
