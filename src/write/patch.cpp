#include "write/patch.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "opc/namespaces.hpp"
#include "write/cell_metadata.hpp"
#include "write/content_types.hpp"
#include "write/sheet_children.hpp"
#include "write/relationships.hpp"
#include "write/shared_strings.hpp"
#include "write/styles.hpp"
#include "write/workbook_part.hpp"
#include "write/worksheet_rewrite.hpp"
#include "write/sheet_patch.hpp"
#include "write/xml_writer.hpp"
#include "opc/xml_tokenizer.hpp"
#include "read/xml_reader.hpp"

namespace vantreo::write {

namespace m = vantreo::model;
using opc::SpreadsheetError;

namespace {

constexpr std::string_view kDrawingMain = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kDrawingMainStrict = "http://purl.oclc.org/ooxml/drawingml/main";


std::string moved_message(std::string_view part) {
  return fmt::format("{} references sheets or cells this save would move, and it cannot be rewritten", part);
}

PartSlot plan_related_part(const std::optional<read::RelatedPart>& src, const std::vector<opc::AttributeList>& rels,
                           std::string_view kind, const std::string& type, std::string_view folder,
                           std::string_view default_name, IdSet& used) {
  PartSlot slot;
  if (src) {
    slot.path = src->path;
    if (src->relationship_id) {
      for (const auto& r : rels) {
        const std::string* id = relationship_id_of(r);
        // A repeated Id reads as its later relationship: one of another kind
        // is not this part's.
        if (id && *id == *src->relationship_id && opc::relationship_type_is(r, kind)) {
          slot.relationship = r;
          return slot;
        }
      }
    }
    // One without an Id is never written: the part gets a new one.
    for (const auto& r : rels) {
      if (opc::relationship_type_is(r, kind) && relationship_id_of(r)) {
        slot.relationship = r;
        return slot;
      }
    }
  } else {
    slot.path = opc::resolve_target_path(folder, default_name);
  }
  slot.relationship = new_relationship(next_relationship_id(used), type, relationship_target_for(folder, slot.path));
  return slot;
}

// A bound of what the model's own content takes in the parts written from
// it: each byte of text at its longest escape ("_x0001_"), and room for the
// markup of every record.
std::uint64_t held_bytes(const m::WorkbookModel& model) {
  constexpr std::uint64_t kEscaped = 7, kRecord = 256;
  std::uint64_t n = 0;
  for (const m::SharedText& s : model.shared_strings) n += kRecord + kEscaped * s.size();
  for (const m::DefinedName& d : model.defined_names) n += kRecord + kEscaped * (d.name.size() + d.formula.size());
  for (const m::Sheet& sheet : model.sheets) {
    n += kRecord * (sheet.cells.size() + sheet.array_formulas.size() + sheet.merges.size() + sheet.hyperlinks.size() +
                    sheet.column_styles.size() + sheet.column_widths.size() + sheet.row_heights.size());
    for (const m::CellEntry& e : sheet.cells) {
      n += kEscaped * e.cell.formula.size();
      if (e.cell.value.is_text()) n += kEscaped * e.cell.value.as_text().size();
    }
    for (const m::Hyperlink& h : sheet.hyperlinks)
      for (const std::optional<std::string>* t : {&h.display, &h.external_target, &h.location, &h.tooltip})
        if (*t) n += kEscaped * (*t)->size();
  }
  return n;
}

// The table part with its column names set to `names`, each start tag of a
// column whose name changes written again and every other byte kept.
opc::SpreadsheetResult<std::optional<std::string>> rename_table_columns(std::string_view bytes,
                                                                        const std::vector<std::string>& names) {
  opc::XmlTokenizer tok(bytes, opc::XmlTokenizerOptions{false, opc::kMaxXmlDepth});
  opc::XmlEvent ev;
  std::string out;
  std::size_t copied = 0, column = 0, depth = 0;
  bool changed = false;
  for (;;) {
    if (!tok.next(ev)) return opc::fail(opc::xml_syntax_error(tok.error()));
    if (ev.kind == opc::XmlEventKind::Eof) break;
    const bool start = ev.kind == opc::XmlEventKind::StartTag, empty = ev.kind == opc::XmlEventKind::EmptyTag;
    if (ev.kind == opc::XmlEventKind::EndTag && depth > 0) --depth;
    if (!start && !empty) continue;
    if (depth == 2 && opc::local_name(ev.name) == "tableColumn" && column < names.size()) {
      auto el = parse_fragment_element(bytes.substr(ev.begin, ev.end - ev.begin));
      if (!el) return opc::fail(std::move(el.error()));
      const std::string* name = opc::find_attribute_by_local_name(el->attributes, "name");
      std::string escaped = guard_x_escapes(names[column]);
      if (!name || read::decode_x_escapes(*name) != names[column]) {
        opc::set_attribute(el->attributes, "name", "name", std::move(escaped));
        out.append(bytes.substr(copied, ev.begin - copied));
        write_start_tag(out, el->qname, el->attributes, empty);
        copied = ev.end;
        changed = true;
      }
      ++column;
    }
    if (start) ++depth;
  }
  if (!changed) return std::optional<std::string>();
  out.append(bytes.substr(copied));
  return std::optional<std::string>(std::move(out));
}

}  // namespace

const m::ChartFrame* find_source_chart_frame_or_null(std::span<const m::ChartFrame> source, const m::ChartFrame& f) {
  const m::ChartFrame* match = nullptr;
  for (const auto& s : source) {
    if (s.part == f.part && s.drawing == f.drawing && s.anchor_index == f.anchor_index) {
      if (match) return nullptr;
      match = &s;
    }
  }
  return match;
}

opc::SpreadsheetResult<const m::ChartFrame*> find_source_chart_frame(std::span<const m::ChartFrame> source,
                                                                     const m::ChartFrame& f,
                                                                     std::string_view sheet_name) {
  std::size_t matches = 0;
  const m::ChartFrame* match = nullptr;
  bool same_part = false;
  for (const auto& s : source) {
    if (s.part == f.part) same_part = true;
    if (s.part == f.part && s.drawing == f.drawing && s.anchor_index == f.anchor_index) {
      ++matches;
      match = &s;
    }
  }
  if (matches == 1) return match;
  if (matches == 0 && same_part) {
    return opc::fail(SpreadsheetError::unsupported_edit(
        fmt::format("chart {} no longer names the drawing and anchor it was read from", f.part)));
  }
  return opc::fail(SpreadsheetError::unsupported_edit(
      fmt::format("chart {} was not read from sheet {}, and this crate cannot create one", f.part, sheet_name)));
}

opc::SpreadsheetResult<std::vector<opc::PackagePart>> patch_package(const PatchInputs& in) {
  const read::SourcePackage& src = *in.source;
  // Formats made since the open that nothing uses any more are not saved.
  const std::optional<m::WorkbookModel> compacted =
      in.modified ? without_unused_styles(*in.model, kept_style_entries(in.model->styles, src.baseline.styles),
                                          &in.written_rows)
                  : std::nullopt;
  const m::WorkbookModel& model = compacted ? *compacted : *in.model;
  if (auto v = validate_indexed_palette(model.styles.indexed_colors); !v) return opc::fail(std::move(v.error()));
  if (in.sheet_origins.size() != in.authored_shared_strings.size() || in.sheet_origins.size() != model.sheets.size()) {
    return opc::fail(SpreadsheetError::malformed("sheet origin count does not match workbook"));
  }
  // Unchanged workbook: the source parts as they are.
  bool unchanged = !in.modified && in.sheet_origins.size() == src.sheet_origins.size() && in.active_sheet == src.active_tab;
  for (std::size_t i = 0; unchanged && i < in.sheet_origins.size(); ++i)
    unchanged = in.sheet_origins[i] && *in.sheet_origins[i] == i;
  if (unchanged) return src.parts;

  const auto& inventory = src.inventory;
  if (in.structure_changed && !inventory.empty()) return opc::fail(SpreadsheetError::unsupported_edit(moved_message(inventory.front().part)));
  {
    std::vector<std::size_t> L;
    for (const auto& o : in.sheet_origins)
      if (o) L.push_back(*o);
    std::vector<std::size_t> S = L;
    std::sort(S.begin(), S.end());
    std::vector<std::string_view> moved;
    for (std::size_t k = 0; k < src.sheet_origins.size(); ++k) {
      auto p = std::find(L.begin(), L.end(), k);
      bool is_moved = p == L.end() || S[p - L.begin()] != k;
      const std::string_view old_name = k < src.baseline.sheets.size() ? std::string_view(src.baseline.sheets[k].name) : "";
      if (!is_moved) {
        bool named = false;
        for (std::size_t i = 0; i < in.sheet_origins.size(); ++i)
          if (in.sheet_origins[i] == k && model.sheets[i].name == old_name) named = true;
        is_moved = !named;
      }
      if (is_moved) moved.push_back(old_name);
    }
    for (std::string_view name : moved) {
      for (const auto& e : inventory) {
        bool hit = !e.references;
        if (e.references)
          for (const auto& r : *e.references) hit = hit || base::ascii_iequals(r.sheet_name, name);
        if (hit) return opc::fail(SpreadsheetError::unsupported_edit(moved_message(e.part)));
      }
    }
  }
  for (std::size_t i = 0; i < model.sheets.size(); ++i) {
    const m::Sheet& sheet = model.sheets[i];
    std::span<const m::ChartFrame> source_frames;
    if (in.sheet_origins[i] && *in.sheet_origins[i] < src.baseline.sheets.size())
      source_frames = src.baseline.sheets[*in.sheet_origins[i]].charts;
    for (const auto& f : sheet.charts) {
      auto r = find_source_chart_frame(source_frames, f, sheet.name);
      if (!r) return opc::fail(std::move(r.error()));
    }
    if (!source_frames.empty() && sheet.charts.empty()) {
      return opc::fail(SpreadsheetError::unsupported_edit(fmt::format(
          "chart {} was dropped from sheet {}, and this crate cannot delete one", source_frames.front().part, sheet.name)));
    }
    for (const auto& sf : source_frames) {
      std::size_t n = 0;
      for (const auto& f : sheet.charts)
        if (f.drawing == sf.drawing && f.anchor_index == sf.anchor_index) ++n;
      if (n == 0) {
        return opc::fail(SpreadsheetError::unsupported_edit(
            fmt::format("chart {} was dropped from sheet {}, and this crate cannot delete one", sf.part, sheet.name)));
      }
      if (n > 1) {
        return opc::fail(SpreadsheetError::unsupported_edit(fmt::format(
            "sheet {} carries the anchor holding chart {} twice, and one anchor cannot hold two", sheet.name, sf.part)));
      }
    }
  }

  // Planning.
  const bool default_styles = model.styles.is_default();
  const std::string main_ns = src.workbook_template.root_namespace && !src.workbook_template.root_namespace->empty() &&
                                      (*src.workbook_template.root_namespace)[0] != '\0'
                                  ? *src.workbook_template.root_namespace
                                  : std::string(opc::ns::kSpreadsheetMl);
  auto rel_ns = source_relationship_namespace(src);
  if (!rel_ns) return opc::fail(std::move(rel_ns.error()));
  const auto& wrels = src.workbook_relationships;
  const std::string sst_type = relationship_type_for(wrels, "sharedStrings", transitional_type("sharedStrings"));
  const std::string styles_type = relationship_type_for(wrels, "styles", transitional_type("styles"));
  const std::string theme_type = relationship_type_for(wrels, "theme", transitional_type("theme"));
  const std::string hyperlink_type = relationship_type_for(wrels, "hyperlink", transitional_type("hyperlink"));
  SheetPlanState state = make_sheet_plan_state(src);
  auto plans = assign_new_sheet_parts(in.sheet_origins, src, state);
  if (!plans) return opc::fail(std::move(plans.error()));
  std::optional<PartSlot> sst_slot, styles_slot, theme_slot;
  const std::string_view folder = state.workbook_folder;
  // A table the package holds stays, with its relationship and override,
  // even with no strings in it (a model smaller than the file never makes a
  // save smaller); a workbook without one gets one only for strings.
  const bool source_sst = src.shared_strings_part && opc::find_part(src.parts, src.shared_strings_part->path);
  if (!model.shared_strings.empty() || source_sst)
    sst_slot = plan_related_part(src.shared_strings_part, wrels, "sharedStrings", sst_type, folder, "sharedStrings.xml",
                                 state.used_relationship_ids);
  std::optional<SharedStringIdentityPlan> identity;
  if (src.shared_strings_template) {
    auto p = SharedStringIdentityPlan::build(src, model, in.authored_shared_strings);
    if (!p) return opc::fail(std::move(p.error()));
    identity = std::move(*p);
  }
  const bool source_styles = src.styles_part && opc::find_part(src.parts, src.styles_part->path);
  const bool source_theme = src.theme_part && opc::find_part(src.parts, src.theme_part->path);
  if (!(default_styles && !source_styles))
    styles_slot = plan_related_part(source_styles ? src.styles_part : std::nullopt, wrels, "styles", styles_type,
                                    folder, "styles.xml", state.used_relationship_ids);
  bool generate_theme = true;
  if (source_theme) {
    theme_slot = plan_related_part(src.theme_part, wrels, "theme", theme_type, folder, "theme/theme1.xml",
                                   state.used_relationship_ids);
    generate_theme = false;
  } else if (!source_styles && !default_styles) {
    theme_slot = plan_related_part(std::nullopt, wrels, "theme", theme_type, folder, "theme/theme1.xml",
                                   state.used_relationship_ids);
  }

  auto mark = plan_dynamic_array_mark(model, src, main_ns, state);
  if (!mark) return opc::fail(std::move(mark.error()));
  const std::optional<std::uint32_t> dynamic_cm = *mark ? std::optional((*mark)->cm) : std::nullopt;
  const std::optional<PartSlot> metadata_slot = *mark ? (*mark)->new_slot : std::nullopt;

  SaveParts parts = SaveParts::from_source(src.parts);
  parts.count_held([&model] { return held_bytes(model); });
  for (std::size_t k = 0; k < src.sheet_origins.size(); ++k) {
    if (state.claimed.count(k)) continue;
    parts.remove(src.sheet_origins[k].part_path);
    parts.remove(opc::rels_path_for(src.sheet_origins[k].part_path));
  }
  if (in.modified) {
    for (const auto& c : src.calc_chain_parts) {
      parts.remove(c.path);
      parts.remove(opc::rels_path_for(c.path));
    }
  }
  if (in.charts) {
    if (auto r = in.charts->write_back(model.sheets, src, in.sheet_origins, parts); !r) return opc::fail(std::move(r.error()));
  }

  const bool strings_same = model.shared_strings == src.baseline.shared_strings;
  const SharedStringIdentityPlan* plan_ptr = identity ? &*identity : nullptr;
  const bool positions_kept = authored_string_positions_kept(model.shared_strings, src.baseline.shared_strings, plan_ptr);
  const std::size_t count = std::min(plans->size(), in.authored_shared_strings.size());
  for (std::size_t i = 0; i < count; ++i) {
    const SheetPartPlan& plan = (*plans)[i];
    const m::Sheet& sheet = model.sheets[i];
    std::optional<WorksheetRewrite> rw;
    if (plan.origin) {
      const read::SheetOrigin& origin = src.sheet_origins[*plan.origin];
      if (!read::sheet_origin_is_worksheet(origin)) continue;
      const m::Sheet* baseline = *plan.origin < src.baseline.sheets.size() ? &src.baseline.sheets[*plan.origin] : nullptr;
      const std::vector<std::uint32_t>* written =
          i < in.written_rows.size() && in.written_rows[i] ? &*in.written_rows[i] : nullptr;
      // A moved active tab is the one selected tab: a sheet left selected
      // beside it would open grouped with it.
      std::optional<bool> tab_selected;
      if (in.active_sheet != src.active_tab) {
        bool now = false;
        if (const opc::TemplateChild* views = origin.part_template().find_child("sheetViews")) {
          auto r = sheet_views_select_tab(views->bytes);
          if (!r) return opc::fail(std::move(r.error()));
          now = *r;
        }
        if (now != (i == in.active_sheet)) tab_selected = i == in.active_sheet;
      }
      if (strings_same && baseline && !tab_selected && sheet_content_unchanged(sheet, *baseline, written)) continue;
      const SheetStructureMap* structure =
          i < in.structure_maps.size() && in.structure_maps[i] ? &*in.structure_maps[i] : nullptr;
      auto r = rewrite_worksheet_part(sheet, model, baseline, origin, src, &in.authored_shared_strings[i], plan_ptr,
                                      structure, written, positions_kept, in.worksheets_as_pieces,
                                      in.source_indexes, tab_selected, dynamic_cm);
      if (!r) return opc::fail(std::move(r.error()));
      rw = std::move(*r);
    } else {
      auto links = plan_hyperlink_relationships(sheet.hyperlinks, {}, hyperlink_type);
      rw = WorksheetRewrite{write_new_worksheet(sheet, model, main_ns, *rel_ns, links, plan_ptr, dynamic_cm), nullptr,
                            links.relationships};
    }
    auto put = rw->pieces ? parts.put_generated(plan.part_path, std::move(rw->pieces))
                          : parts.put_generated(plan.part_path, std::move(rw->bytes));
    if (!put) return opc::fail(std::move(put.error()));
    if (rw->relationships) {
      std::string rels_path = opc::rels_path_for(plan.part_path);
      if (rw->relationships->empty()) {
        parts.remove(rels_path);
      } else if (auto r = parts.put_generated(rels_path, write_relationships_part(*rw->relationships)); !r) {
        return opc::fail(std::move(r.error()));
      }
    }
  }

  // A header typed into a table renamed its column in the workbook.
  for (std::size_t t = 0; t < model.tables.size() && t < src.baseline.tables.size() && t < src.table_parts.size(); ++t) {
    const m::Table& now = model.tables[t];
    const m::Table& read = src.baseline.tables[t];
    if (now.sheet >= model.sheets.size() || !in.sheet_origins[now.sheet] || *in.sheet_origins[now.sheet] != read.sheet ||
        read.sheet >= src.baseline.sheets.size())
      continue;
    if (now.columns == read.columns || now.columns.size() != read.columns.size()) continue;
    auto bytes = parts.find(src.table_parts[t]);
    if (!bytes) continue;
    auto renamed = rename_table_columns(*bytes, now.columns);
    if (!renamed) return opc::fail(std::move(renamed.error()));
    if (*renamed)
      if (auto r = parts.put_generated(src.table_parts[t], std::move(**renamed)); !r) return opc::fail(std::move(r.error()));
  }

  auto wb = rewrite_workbook_part(model, src, *plans, in.modified, in.active_sheet);
  if (!wb) return opc::fail(std::move(wb.error()));
  if (auto r = parts.put_generated(src.workbook_part, std::move(*wb)); !r) return opc::fail(std::move(r.error()));
  if (auto r = parts.put_generated(opc::rels_path_for(src.workbook_part),
                                   rewrite_workbook_rels(src, *plans, sst_slot, styles_slot, theme_slot, in.modified,
                                                         metadata_slot));
      !r) {
    return opc::fail(std::move(r.error()));
  }
  if (auto r = parts.put_generated("_rels/.rels", rewrite_package_rels(src.package_relationships, src.workbook_part)); !r)
    return opc::fail(std::move(r.error()));
  if (*mark && (*mark)->part_bytes) {
    if (auto r = parts.put_generated((*mark)->part_path, std::move(*(*mark)->part_bytes)); !r)
      return opc::fail(std::move(r.error()));
  }
  auto pruned = prune_unreachable_parts(parts, src);
  if (!pruned) return opc::fail(std::move(pruned.error()));
  std::string types =
      rewrite_content_types(src, parts, *plans, sst_slot, styles_slot, theme_slot, in.modified, *pruned, metadata_slot);
  if (auto r = parts.put_generated("[Content_Types].xml", std::move(types)); !r) return opc::fail(std::move(r.error()));
  if (auto r = write_shared_strings_part(parts, model.shared_strings, src, sst_slot, main_ns, plan_ptr); !r)
    return opc::fail(std::move(r.error()));

  // Styles.
  std::optional<std::string> source_styles_name;
  if (source_styles) source_styles_name = src.styles_part->path;
  const bool keep_styles = source_styles && styles_slot && styles_slot->path == src.styles_part->path &&
                           model.styles == src.baseline.styles;
  if (!keep_styles) {
    std::optional<std::string> slot_path;
    if (styles_slot) slot_path = styles_slot->path;
    if (auto r = save_styles_part(parts, source_styles_name, slot_path, src, model.styles, main_ns); !r)
      return opc::fail(std::move(r.error()));
  }
  // Theme.
  const std::string_view drawing_ns = main_ns == opc::ns::kSpreadsheetMlStrict ? kDrawingMainStrict : kDrawingMain;
  if (generate_theme) {
    if (theme_slot) {
      if (auto r = parts.put_generated(theme_slot->path, write_theme_part(model.styles, drawing_ns)); !r)
        return opc::fail(std::move(r.error()));
    }
  } else if (theme_slot) {
    const bool same_name = theme_slot->path == src.theme_part->path;
    if (!same_name) parts.remove(src.theme_part->path);
    if (!(same_name && model.styles.theme == src.baseline.styles.theme)) {
      if (auto r = parts.put_generated(theme_slot->path, write_theme_part(model.styles, drawing_ns)); !r)
        return opc::fail(std::move(r.error()));
    }
  }
  return std::move(parts).into_parts();
}

}  // namespace vantreo::write
