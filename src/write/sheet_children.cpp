/*
 * Appends worksheet markup to a caller's string, building it from the model alone and with no
 * source part to copy from. The small writers each produce one child element, and
 * write_new_worksheet calls them in the order the worksheet schema lays down. Hyperlinks take two
 * steps: the plan first gives external targets their relationship ids, then the writer puts those
 * ids beside the links by position. Sheet data is a merge of several row-ordered sequences, with
 * the cells themselves left to write_row.
 */
#include "write/sheet_children.hpp"

#include "base/numtext.hpp"
#include "write/relationships.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace m = vantreo::model;

// The split values are counts of frozen rows and columns, and a zero count is left out. The active
// pane follows from which counts are nonzero: one frozen row and no column gives ySplit 1 and
// bottomLeft, while both nonzero give bottomRight.
void write_freeze_pane(std::string& out, const m::FreezePane& p) {
  XmlWriter w(out);
  w.open("pane");
  if (p.frozen_cols != 0) w.attr_uint("xSplit", p.frozen_cols);
  if (p.frozen_rows != 0) w.attr_uint("ySplit", p.frozen_rows);
  w.attr("topLeftCell", m::format_cell_address(m::cell_ref(p.top_left.row, p.top_left.col)));
  std::string_view active = p.frozen_rows && p.frozen_cols ? "bottomRight"
                            : p.frozen_rows                ? "bottomLeft"
                            : p.frozen_cols                ? "topRight"
                                                           : "topLeft";
  w.attr("activePane", active).attr("state", "frozen").close_empty();
}

void write_sheet_views(std::string& out, const m::FreezePane& p) {
  XmlWriter w(out);
  w.start("sheetViews");
  w.open("sheetView").attr("workbookViewId", "0").close();
  // The pane goes out through a second writer on the same string, so it has to fall between the
  // opened sheetView and its end tag.
  write_freeze_pane(out, p);
  w.end("sheetView");
  w.end("sheetViews");
}

void write_merge_cells(std::string& out, const std::vector<m::CellRange>& merges) {
  // The schema wants at least one mergeCell inside mergeCells, so no merges means no element at
  // all.
  if (merges.empty()) return;
  XmlWriter w(out);
  w.open("mergeCells").attr_uint("count", merges.size()).close();
  for (const auto& r : merges) w.open("mergeCell").attr("ref", m::format_range(r)).close_empty();
  w.end("mergeCells");
}

HyperlinkRelationshipPlan plan_hyperlink_relationships(const std::vector<m::Hyperlink>& links,
                                                       const std::vector<opc::AttributeList>& existing,
                                                       std::string_view hyperlink_type) {
  HyperlinkRelationshipPlan plan;
  std::string type = relationship_type_for(existing, "hyperlink", hyperlink_type);
  IdSet used;
  for (const auto& r : existing) {
    auto tail = relationship_type_tail_of(r);
    // Old hyperlink relationships are dropped, since the links below get new ones. Their ids are
    // not marked as used, while those of the kept relationships are, before any new id is chosen.
    if (tail && *tail == "hyperlink") continue;
    plan.relationships.push_back(r);
    if (const std::string* id = relationship_id_of(r)) used.insert(*id);
  }
  for (const auto& h : links) {
    if (!h.external_target) {
      // Links inside the workbook still take an entry, so that ids stays parallel to links.
      plan.ids.emplace_back(std::nullopt);
      continue;
    }
    std::string id = next_relationship_id(used);
    opc::AttributeList rel = new_relationship(id, type, *h.external_target);
    // Without this mode a package reader would take the target for a part inside the package.
    rel.push_back({"TargetMode", "External"});
    plan.relationships.push_back(std::move(rel));
    plan.ids.emplace_back(std::move(id));
  }
  return plan;
}

void write_hyperlinks(std::string& out, const std::vector<m::Hyperlink>& links,
                      const std::vector<std::optional<std::string>>& ids,
                      const std::optional<opc::AttributeEntry>& ns_declaration) {
  if (links.empty()) return;
  XmlWriter w(out);
  w.open("hyperlinks");
  // Binds the prefix used by r:id below when the caller says the enclosing element has not done
  // so.
  if (ns_declaration) w.attr(ns_declaration->name, ns_declaration->value);
  w.close();
  // The two lists are matched by position; a link beyond the end of ids is not written.
  const std::size_t k = std::min(links.size(), ids.size());
  for (std::size_t i = 0; i < k; ++i) {
    const m::Hyperlink& h = links[i];
    w.open("hyperlink").attr("ref", m::format_range(h.range));
    if (ids[i]) w.attr("r:id", *ids[i]);
    if (h.location) w.attr("location", *h.location);
    if (h.tooltip) w.attr("tooltip", *h.tooltip);
    if (h.display) w.attr("display", *h.display);
    w.close_empty();
  }
  w.end("hyperlinks");
}

// The column is zero-based here and one-based in the file: column 2 is written with min and max
// both 3.
void write_width_col(std::string& out, std::uint32_t col, double width) {
  std::string wt = number_text(width);
  XmlWriter w(out);
  w.open("col").attr_uint("min", std::uint64_t(col) + 1).attr_uint("max", std::uint64_t(col) + 1).attr("width", wt);
  w.attr("customWidth", "1");
  // The test is on the formatted text, so a column is hidden exactly when the width written is 0.
  if (wt == "0") w.attr("hidden", "1");
  w.close_empty();
}

// Writes the element even when there are no widths; callers check for that first.
void write_cols_from_widths(std::string& out, const m::Sheet& sheet) {
  XmlWriter(out).start("cols");
  for (const auto& [col, width] : sheet.column_widths) write_width_col(out, col, width);
  XmlWriter(out).end("cols");
}

std::string build_cols_from_widths(const m::Sheet& sheet) {
  std::string out;
  if (!sheet.column_widths.empty()) write_cols_from_widths(out, sheet);
  return out;
}

void write_sheet_data(std::string& out, const m::Sheet& sheet, const m::WorkbookModel& model,
                      const read::SharedStringCells* authored, const SharedStringIdentityPlan* plan,
                      const ArrayMarks& array_marks, const CarriedAttributes* carried) {
  TextIndexMap index;
  // The text lookup is only needed when no identity plan was given.
  if (!plan && !model.shared_strings.empty()) index = build_text_index(model.shared_strings);
  CellWriteContext ctx{&sheet, &model.shared_strings, &index, authored, plan, array_marks, carried};
  out += "<sheetData>";
  auto it = sheet.cells.begin();
  const auto end = sheet.cells.end();
  auto h = sheet.row_heights.begin();
  const auto hend = sheet.row_heights.end();
  // Rows the part wrote with attributes are written though empty.
  static const std::vector<std::pair<std::uint32_t, opc::AttributeList>> kNoRows;
  const auto& kept = carried ? carried->rows : kNoRows;
  auto k = kept.begin();
  // One past the last row marks a used-up sequence; in 64 bits it compares greater than any real
  // row.
  constexpr std::uint64_t kPast = std::uint64_t(m::kLastRow) + 1;
  for (;;) {
    // Takes the lowest row waiting in any of the three sequences. With cells in rows 2 and 5, a
    // height on 3 and carried attributes on 5, rows 2, 3 and 5 are written, each once.
    const std::uint64_t row = std::min({it == end ? kPast : it->row(), h == hend ? kPast : h->first,
                                        k == kept.end() ? kPast : k->first});
    if (row == kPast) break;
    // The loop counts on write_row to move `it` past this row's cells; only the other two cursors
    // are advanced here.
    write_row(out, ctx, static_cast<std::uint32_t>(row), it, end);
    if (h != hend && h->first == row) ++h;
    if (k != kept.end() && k->first == row) ++k;
  }
  out += "</sheetData>";
}

std::string write_new_worksheet(const m::Sheet& sheet, const m::WorkbookModel& model, std::string_view main_ns,
                                std::string_view rel_ns, const HyperlinkRelationshipPlan& links,
                                const SharedStringIdentityPlan* plan, std::optional<std::uint32_t> dynamic_cm) {
  std::string out;
  XmlWriter w(out);
  w.declaration();
  w.open("worksheet").attr("xmlns", main_ns);
  // The relationships prefix is declared on the root only when a hyperlink relationship exists to
  // use it.
  bool has_hyperlink_rel = false;
  for (const auto& r : links.relationships) {
    auto tail = relationship_type_tail_of(r);
    if (tail && *tail == "hyperlink") has_hyperlink_rel = true;
  }
  if (has_hyperlink_rel) w.attr("xmlns:r", rel_ns);
  w.close();
  if (sheet.freeze_pane) write_sheet_views(out, *sheet.freeze_pane);
  if (!sheet.column_widths.empty()) write_cols_from_widths(out, sheet);
  write_sheet_data(out, sheet, model, nullptr, plan, ArrayMarks{nullptr, nullptr, dynamic_cm});
  write_merge_cells(out, sheet.merges);
  // No declaration is passed, because the root element already binds the prefix where it is
  // needed.
  write_hyperlinks(out, sheet.hyperlinks, links.ids, std::nullopt);
  w.end("worksheet");
  return out;
}

}  // namespace vantreo::write
