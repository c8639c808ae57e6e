/*
 * Rewrites one worksheet part from its kept template so that it follows the model's sheet. With a
 * baseline and a structure map it tries to patch the kept cols and sheetData; otherwise, or when
 * the patch fails, both are generated from the model. The other children that need writing are
 * gathered in a list and merged into the template by worksheet_child_order. Sheet data can be very
 * large, so a small marker is merged in its place and the data is put in afterwards. Two separate
 * checks tell a caller whether the sheet's content changed and whether its tab is selected.
 */
#include "write/worksheet_rewrite.hpp"

#include <algorithm>

#include "opc/part_template.hpp"
#include "opc/xml_input.hpp"
#include "write/sheet_children.hpp"
#include "write/relationships.hpp"
#include "write/sheet_patch.hpp"
#include "write/workbook_part.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace m = vantreo::model;

// The index in the table is the position: dimension is 1, sheetData 5, mergeCells 14, hyperlinks
// 18. The sequence is the schema's, so a new name has to go in at its schema place and not at the
// end.
std::uint64_t worksheet_child_order(std::string_view n) {
  static constexpr std::string_view kNames[] = {
      "sheetPr",        "dimension",       "sheetViews",       "sheetFormatPr", "cols",         "sheetData",
      "sheetCalcPr",    "sheetProtection", "protectedRanges",  "scenarios",     "autoFilter",   "sortState",
      "dataConsolidate", "customSheetViews", "mergeCells",     "phoneticPr",    "conditionalFormatting",
      "dataValidations", "hyperlinks",     "printOptions",     "pageMargins",   "pageSetup",    "headerFooter",
      "rowBreaks",      "colBreaks",       "customProperties", "cellWatches",   "ignoredErrors", "smartTags",
      "drawing",        "legacyDrawing",   "legacyDrawingHF",  "picture",       "oleObjects",   "controls",
      "webPublishItems", "tableParts",     "extLst"};
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == n) return i;
  return opc::kUnknownChildPosition;
}

// pane comes first, so a pane added to a view that already has selections is placed ahead of them,
// as the schema requires.
std::uint64_t sheet_view_child_order(std::string_view n) {
  if (n == "pane") return 0;
  if (n == "selection") return 1;
  if (n == "pivotSelection") return 2;
  if (n == "extLst") return 3;
  return opc::kUnknownChildPosition;
}

namespace {

bool panes_equal(const std::optional<m::FreezePane>& a, const std::optional<m::FreezePane>& b) { return a == b; }

bool sizes_equal(const m::SizeMap& a, const m::SizeMap& b) {
  // The loop tests only i against its end; without this check j could run past the end of a
  // shorter b.
  if (a.size() != b.size()) return false;
  auto i = a.begin(), j = b.begin();
  for (; i != a.end(); ++i, ++j)
    if (i->first != j->first || !(i->second == j->second)) return false;
  return true;
}

}  // namespace

namespace {

// The attribute sets the marker apart from an ordinary empty sheetData, so a search does not stop
// at real content.
constexpr std::string_view kSheetDataMarker = "<sheetData spliceMarker=\"1\"/>";

// Kept text could itself contain the marker, and then nothing tells which one to replace. Absent
// and repeated therefore give the same answer, and the caller takes its other road.
std::size_t unique_marker_position(std::string_view merged) {
  const std::size_t at = merged.find(kSheetDataMarker);
  if (at == std::string_view::npos || merged.find(kSheetDataMarker, at + 1) != std::string_view::npos) {
    return std::string_view::npos;
  }
  return at;
}

// Merging copies every fragment more than once, and the sheet data can be
// nearly all of a big part: merge a small marker in its place and splice.
opc::SpreadsheetResult<std::string> merge_with_sheet_data(const opc::PartTemplate& tmpl,
                                                          std::vector<opc::GeneratedChild>& list) {
  // Without a sheetData fragment there is nothing big to keep out of the merge.
  auto entry = std::find_if(list.begin(), list.end(), [](const auto& g) { return g.local_name == "sheetData"; });
  if (entry == list.end() || !entry->fragment) return tmpl.merge_children(list, worksheet_child_order);
  // The data leaves the list here, so a path that gives up on the marker must put it back before
  // merging again.
  std::string data = std::move(*entry->fragment);
  const std::string marker(kSheetDataMarker);
  entry->fragment = marker;
  auto merged = tmpl.merge_children(list, worksheet_child_order);
  // The merge adapts fragments to the root's prefix, so the marker is looked for in the form it
  // has afterwards.
  auto adapted_marker = opc::write_root_start_tag(tmpl, marker);
  std::size_t at = std::string::npos;
  if (merged && adapted_marker) {
    at = merged->find(*adapted_marker);
    if (at != std::string::npos && merged->find(*adapted_marker, at + 1) != std::string::npos) at = std::string::npos;
  }
  // Also reached when the merge or the marker's adaptation failed; the full merge then runs and
  // returns its own error if it fails too.
  if (at == std::string::npos) {
    entry->fragment = std::move(data);
    return tmpl.merge_children(list, worksheet_child_order);
  }
  // Spliced data misses the adaptation that merged fragments get, so under a prefixed root it is
  // done here. Without a prefix the extra copy is avoided.
  std::optional<std::string> adapted;
  if (tmpl.root_prefix) {
    auto a = opc::write_root_start_tag(tmpl, data);
    if (!a) return opc::fail(std::move(a.error()));
    adapted = std::move(*a);
  }
  const std::string_view piece = adapted ? std::string_view(*adapted) : std::string_view(data);
  std::string out;
  // This is the exact final length: with 1000 merged bytes, the 29-byte marker and a piece of 5000
  // it comes to 5971.
  out.reserve(merged->size() - adapted_marker->size() + piece.size());
  out.append(*merged, 0, at);
  out += piece;
  out.append(*merged, at + adapted_marker->size());
  return out;
}

}  // namespace

namespace {

// The first sheetView tag of a sheetViews element: the view of the
// workbook's first window, whose active tab the workbook part names.
struct FirstView {
  // Its begin and end are offsets into the scanned text, and it describes a sheetView only when
  // found is set; otherwise it is the end-of-text event.
  opc::XmlEvent tag;
  bool found = false;
};

// Reaching the end without a sheetView is not an error, but malformed XML on the way there is.
// Nothing after the first view is read.
opc::SpreadsheetResult<FirstView> first_sheet_view(std::string_view views) {
  opc::XmlTokenizer tok(views);
  FirstView out;
  for (;;) {
    if (!tok.next(out.tag)) return opc::fail(opc::xml_syntax_error(tok.error(), opc::SyntaxPosition::Omitted));
    if (out.tag.kind == opc::XmlEventKind::Eof) return out;
    if ((out.tag.kind == opc::XmlEventKind::StartTag || out.tag.kind == opc::XmlEventKind::EmptyTag) &&
        opc::local_name(out.tag.name) == "sheetView") {
      out.found = true;
      return out;
    }
  }
}

// The sheetViews element with its first view's tab selected or not; an
// element without a view gets one.
opc::SpreadsheetResult<std::string> select_tab(std::string_view views, bool selected) {
  // Views of further windows keep their own selection, because only the first view's start tag is
  // written again.
  auto first = first_sheet_view(views);
  if (!first) return opc::fail(std::move(first.error()));
  if (!first->found) {
    std::string out;
    XmlWriter w(out);
    w.start("sheetViews");
    w.open("sheetView");
    if (selected) w.attr("tabSelected", "1");
    // The schema requires workbookViewId, and 0 names the workbook's first window.
    w.attr("workbookViewId", "0").close_empty();
    w.end("sheetViews");
    return out;
  }
  auto attrs = opc::read_attribute_list(first->tag.body);
  if (!attrs) return opc::fail(std::move(attrs.error()));
  // tabSelected is false by default, so removing it is enough to deselect the tab.
  if (selected) opc::set_attribute(*attrs, "tabSelected", "tabSelected", "1");
  else opc::remove_attribute(*attrs, "tabSelected");
  std::string out(views.substr(0, first->tag.begin));
  write_start_tag(out, first->tag.name, *attrs, first->tag.kind == opc::XmlEventKind::EmptyTag);
  out += views.substr(first->tag.end);
  return out;
}

// The dimension the part declares, when it has one that is not the used
// range of the cells it holds (readers that stream a sheet trust it): that
// range, "A1" for none. Cells as read keep it as written, so an edit and its
// undo give the part back.
opc::SpreadsheetResult<std::optional<std::string>> updated_dimension(const opc::PartTemplate& tmpl,
                                                                     const m::Sheet& sheet,
                                                                     const m::Sheet* baseline) {
  // A part that declares no dimension does not get one.
  const opc::TemplateChild* kept = tmpl.find_child("dimension");
  if (!kept || !tmpl.in_root_namespace(*kept)) return std::optional<std::string>();
  std::string ref = "A1";
  // A used range of a single cell is written as B2, not B2:B2. With no bounds the starting value
  // A1 stands.
  if (auto r = sheet.cells.key_bounds())
    ref = r->start == r->end ? m::format_cell_address(r->start) : m::format_range(*r);
  auto el = parse_fragment_element(kept->bytes);
  if (!el) return opc::fail(std::move(el.error()));
  const std::string* now = opc::find_attribute_by_local_name(el->attributes, "ref");
  // The cells are compared only when the declared text differs from the used range, which spares
  // the full comparison when it already matches.
  if ((now && *now == ref) || (baseline && sheet.cells == baseline->cells)) return std::optional<std::string>();
  opc::set_attribute(el->attributes, "ref", "ref", std::move(ref));
  std::string out;
  write_start_tag(out, el->qname, el->attributes, true);
  return std::optional<std::string>(std::move(out));
}

}  // namespace

// A missing view or attribute counts as not selected, in line with the schema default. Both XML
// Schema spellings of true, 1 and true, are accepted.
opc::SpreadsheetResult<bool> sheet_views_select_tab(std::string_view views) {
  auto first = first_sheet_view(views);
  if (!first) return opc::fail(std::move(first.error()));
  if (!first->found) return false;
  auto attrs = opc::read_attribute_list(first->tag.body);
  if (!attrs) return opc::fail(std::move(attrs.error()));
  const std::string* v = opc::find_attribute_by_local_name(*attrs, "tabSelected");
  return v && (*v == "1" || *v == "true");
}

// Given written_rows, an empty list stands for unchanged cells and the cells are not compared, so
// the list must name each row that was written. Without it the cells are compared in full. A
// renamed sheet still counts as unchanged, since the name is written in the workbook part.
bool sheet_content_unchanged(const m::Sheet& s, const m::Sheet& b, const std::vector<std::uint32_t>* written_rows) {
  const bool cells_same = written_rows ? written_rows->empty() : s.cells == b.cells;
  return panes_equal(s.freeze_pane, b.freeze_pane) && s.hyperlinks == b.hyperlinks && s.merges == b.merges &&
         sizes_equal(s.column_widths, b.column_widths) && sizes_equal(s.row_heights, b.row_heights) && cells_same;
}

// Columns, merges, dimension, views and hyperlinks are settled first, as entries of one list; the
// loop at the end adds the sheet data and assembles the part. Without a baseline there is nothing
// to compare with, so merges, views and hyperlinks are taken from the model. Patching needs both
// baseline and structure. Kept rows are referenced from the source part instead of copied only
// when as_pieces is set and the patch succeeds.
opc::SpreadsheetResult<WorksheetRewrite> rewrite_worksheet_part(
    const m::Sheet& sheet, const m::WorkbookModel& model, const m::Sheet* baseline, const read::SheetOrigin& origin,
    const read::SourcePackage& source, const read::SharedStringCells* authored, const SharedStringIdentityPlan* plan,
    const SheetStructureMap* structure, const std::vector<std::uint32_t>* written_rows, bool string_positions_kept,
    bool as_pieces, const SourceIndexes* indexes, std::optional<bool> tab_selected,
    std::optional<std::uint32_t> dynamic_cm) {
  const opc::PartTemplate& tmpl = origin.part_template();
  const opc::TemplateChild* kept_data = tmpl.find_child("sheetData");
  std::optional<std::string> cols;
  // The kept sheetData is patched while that road is open; a failed patch
  // regenerates both sheetData and cols from the model.
  TextIndexMap index;
  // The dynamic-array anchors where rows and columns have moved them.
  read::DynamicArrayAnchors moved_anchors;
  const read::DynamicArrayAnchors* dynamic_arrays = &origin.dynamic_array_anchors;
  // Anchors are recorded at source positions, while cells are written at their present ones. With
  // one row inserted above it, an anchor from source row 5 belongs at row 6. An anchor whose row
  // or column maps to nothing is left out.
  if (structure && !dynamic_arrays->empty() && !(*structure == SheetStructureMap::identity())) {
    for (const auto& [pos, cm] : origin.dynamic_array_anchors) {
      auto r = map_source_index(structure->rows, pos.row), c = map_source_index(structure->cols, pos.col);
      if (r && c) moved_anchors.insert_or_assign(m::CellPos{*r, *c}, cm);
    }
    dynamic_arrays = &moved_anchors;
  }
  std::optional<SheetPatchContext> patching;
  bool cols_patched = false;
  if (baseline && structure) {
    // The index is built only when no plan is given. ctx holds its address, so both must stay in
    // this scope while the patch is in use.
    if (!plan && !model.shared_strings.empty()) index = build_text_index(model.shared_strings);
    // Without the written rows every cell is compared, which finds a row
    // holding another row's cell and regenerates the sheet.
    SheetPatchContext ctx{&sheet, baseline, structure, &model, &index, authored, plan,
                          origin.cells_off_their_rows ? nullptr : written_rows, string_positions_kept};
    ctx.kept_bytes = kept_data ? &kept_data->bytes : nullptr;
    ctx.indexes = indexes;
    ctx.array_marks = ArrayMarks{dynamic_arrays, &source.cell_metadata, dynamic_cm};
    // More than one cols element may be present, so they are all collected and patched together.
    std::vector<std::string_view> kept_cols;
    for (const opc::TemplateChild& c : tmpl.children)
      if (c.local_name == "cols" && tmpl.in_root_namespace(c)) kept_cols.push_back(c.bytes.view());
    auto pc = patch_cols(ctx, kept_cols);
    // An empty result is a success with no cols to write. The sheet data may be patched only once
    // the columns were, and only if there is a kept sheetData to work on.
    if (pc) {
      if (!pc->empty()) cols = std::move(*pc);
      cols_patched = true;
      if (kept_data) patching = ctx;
    }
  }
  auto regenerate_cols = [&] {
    // The reset comes first so that columns from an abandoned patch do not survive when the model
    // has no widths.
    cols.reset();
    if (!sheet.column_widths.empty()) cols = build_cols_from_widths(sheet);
  };
  if (!cols_patched) regenerate_cols();
  // Appends the sheetData; false when the patch failed and nothing usable was written.
  auto produce_sheet_data = [&](std::string& out) -> bool {
    if (patching) {
      // Three results are told apart. An error makes the caller start over without the patch, true
      // means the data is already in out, and false falls through to writing it from the model
      // while the patched cols stay.
      auto ps = patch_sheet_data_into(*patching, kept_data->bytes, out);
      if (!ps) return false;
      if (*ps) return true;
    }
    // What the model does not hold of the kept rows and cells stays as read.
    std::optional<CarriedAttributes> carried;
    if (baseline && structure && kept_data) {
      // A failure here does not end the save: the sheet data is then written without carried
      // attributes.
      auto c = carried_attributes(kept_data->bytes.view(), sheet, *baseline, *structure);
      if (c) carried = std::move(*c);
    }
    write_sheet_data(out, sheet, model, authored, plan, ArrayMarks{dynamic_arrays, &source.cell_metadata, dynamic_cm},
                     carried ? &*carried : nullptr);
    return true;
  };
  std::optional<std::string> merges;
  // Merges as read stay as written, so an edit and its undo give the part back.
  const opc::TemplateChild* kept_merges = tmpl.find_child("mergeCells");
  // If neither branch applies, merges stays unset and a kept mergeCells element is removed.
  if (baseline && kept_merges && sheet.merges == baseline->merges) {
    merges = std::string(kept_merges->bytes.view());
  } else if (!sheet.merges.empty()) {
    std::string s;
    write_merge_cells(s, sheet.merges);
    merges = std::move(s);
  }
  std::vector<opc::GeneratedChild> list;
  // The final loop fills these two by index, as list[0] and list[1], so other entries must be
  // appended after them. Their order in the list does not decide their order in the part.
  list.push_back({"cols", std::nullopt});
  list.push_back({"sheetData", std::nullopt});
  list.push_back({"mergeCells", std::move(merges)});
  auto dimension = updated_dimension(tmpl, sheet, baseline);
  if (!dimension) return opc::fail(std::move(dimension.error()));
  if (*dimension) list.push_back({"dimension", std::move(*dimension)});

  if (!baseline || !(sheet.freeze_pane == baseline->freeze_pane)) {
    opc::GeneratedChild g{"sheetViews", std::nullopt};
    // With no pane to write, g keeps no fragment, which removes a kept sheetViews that has no view
    // in it.
    auto fresh = [&] {
      if (sheet.freeze_pane) {
        std::string s;
        write_sheet_views(s, *sheet.freeze_pane);
        g.fragment = std::move(s);
      }
    };
    const opc::TemplateChild* kept = tmpl.find_child("sheetViews");
    if (!kept) {
      fresh();
    } else {
      auto views = opc::PartTemplate::parse(kept->bytes);
      if (!views) return opc::fail(std::move(views.error()));
      std::vector<const opc::TemplateChild*> sv;
      for (const auto& c : views->children)
        if (c.local_name == "sheetView" && views->in_root_namespace(c)) sv.push_back(&c);
      if (sv.empty()) {
        fresh();
      } else {
        // Left unset when the sheet is not frozen; as a child without a fragment it then removes
        // the pane from the kept views.
        std::optional<std::string> pane;
        if (sheet.freeze_pane) {
          std::string s;
          write_freeze_pane(s, *sheet.freeze_pane);
          pane = std::move(s);
        }
        std::vector<std::string> merged;
        // Each view is merged on its own and gets the same pane, so its selections and other
        // children are kept.
        for (const auto* c : sv) {
          auto t = opc::PartTemplate::parse(c->bytes);
          if (!t) return opc::fail(std::move(t.error()));
          opc::GeneratedChild pg{"pane", pane};
          auto r = t->merge_children(std::span(&pg, 1), sheet_view_child_order);
          if (!r) return opc::fail(std::move(r.error()));
          merged.push_back(std::move(*r));
        }
        auto r = views->render("sheetView", merged);
        if (!r) return opc::fail(std::move(r.error()));
        g.fragment = std::move(*r);
      }
    }
    list.push_back(std::move(g));
  }
  if (tab_selected) {
    // On the views as this save writes them: regenerated above, or kept.
    std::string_view views;
    // Takes over the entry before it is popped from the list, because views points into its text
    // until select_tab has run.
    std::optional<opc::GeneratedChild> regenerated;
    // A sheetViews entry, if there is one, is the last in the list at this point. That holds only
    // while this step runs before the hyperlinks are added.
    if (list.back().local_name == "sheetViews") {
      regenerated = std::move(list.back());
      list.pop_back();
      if (regenerated->fragment) views = *regenerated->fragment;
    } else if (const opc::TemplateChild* kept = tmpl.find_child("sheetViews")) {
      views = kept->bytes;
    }
    auto r = select_tab(views, *tab_selected);
    if (!r) return opc::fail(std::move(r.error()));
    list.push_back({"sheetViews", std::move(*r)});
  }

  WorksheetRewrite result;
  // With unchanged links no entry is added and result.relationships is left as it was initialised.
  if (!baseline || !(sheet.hyperlinks == baseline->hyperlinks)) {
    std::vector<opc::AttributeList> existing;
    // A sheet without a relationships part starts from an empty list, while one that cannot be
    // read fails the rewrite.
    if (auto rb = opc::find_part(source.parts, opc::rels_path_for(origin.part_path))) {
      auto l = opc::read_relationship_list(*rb);
      if (!l) return opc::fail(std::move(l.error()));
      existing = std::move(*l);
    }
    std::string type = relationship_type_for(source.workbook_relationships, "hyperlink", transitional_type("hyperlink"));
    auto plan_links = plan_hyperlink_relationships(sheet.hyperlinks, existing, type);
    opc::GeneratedChild g{"hyperlinks", std::nullopt};
    if (!sheet.hyperlinks.empty()) {
      // The sheet's own prefixed declaration is preferred; the workbook's namespace is the
      // fallback. Either way the cap on its length applies.
      std::optional<std::string> rel_ns;
      for (const auto& d : tmpl.namespace_declarations) {
        if (d.prefix && std::string_view(d.uri).ends_with("/officeDocument/relationships")) {
          auto capped = capped_relationship_namespace(d.uri);
          if (!capped) return opc::fail(std::move(capped.error()));
          rel_ns = std::move(*capped);
          break;
        }
      }
      if (!rel_ns) {
        auto r = source_relationship_namespace(source);
        if (!r) return opc::fail(std::move(r.error()));
        rel_ns = std::move(*r);
      }
      bool root_declares = false;
      for (const auto& d : tmpl.namespace_declarations)
        if (d.prefix && *d.prefix == "r" && d.uri == *rel_ns) root_declares = true;
      // Links that stay inside the workbook need no relationship, so xmlns:r is declared on the
      // element only when the plan holds a hyperlink relationship and the root does not already
      // bind r to this URI.
      bool has_link_rel = false;
      for (const auto& r : plan_links.relationships) {
        auto tail = relationship_type_tail_of(r);
        if (tail && *tail == "hyperlink") has_link_rel = true;
      }
      std::optional<opc::AttributeEntry> decl;
      if (!root_declares && has_link_rel) decl = opc::AttributeEntry{"xmlns:r", *rel_ns};
      std::string s;
      write_hyperlinks(s, sheet.hyperlinks, plan_links.ids, decl);
      g.fragment = std::move(s);
    }
    // When the last link was deleted the entry has no fragment, and the kept hyperlinks element
    // goes.
    list.push_back(std::move(g));
    result.relationships = std::move(plan_links.relationships);
  }
  // Runs at most twice. produce_sheet_data returns false only while patching is set, and both
  // failure paths clear it and regenerate cols, so the second pass writes from the model.
  for (;;) {
    // Set again on each pass, because a failed patch replaces cols.
    list[0].fragment = cols;
    // Under a prefixed root the sheet data has to be adapted as a whole string, so it cannot be
    // written straight into the result and takes the road below.
    if (!tmpl.root_prefix) {
      // The sheet data can be nearly all of a big part: merge a marker in its
      // place and write the sheet data once, straight into the result.
      list[1].fragment = std::string(kSheetDataMarker);
      auto merged = tmpl.merge_children(list, worksheet_child_order);
      if (!merged) return opc::fail(std::move(merged.error()));
      const std::size_t at = unique_marker_position(*merged);
      if (at != std::string::npos) {
        // Rows a patch keeps stay in the source part, referenced, when asked.
        const opc::PackagePart* source_part = nullptr;
        // Only a patch keeps source rows that can be referenced. If the part is not found, plain
        // text is built instead.
        if (as_pieces && patching) source_part = source.parts.find(origin.part_path);
        std::optional<opc::PartPieces> pieces;
        std::string text;
        if (source_part) {
          pieces.emplace(source_part->data);
          // The context borrows an object that lives for this pass only. The pointer has to be
          // cleared before the pieces are moved into the result, and a failed patch drops the
          // whole context.
          patching->pieces = &*pieces;
        } else {
          // The merged text and the kept sheet data together estimate the result, with 256 bytes
          // to spare; longer data only makes the string grow.
          text.reserve(merged->size() + (kept_data ? kept_data->bytes.size() : 0) + 256);
        }
        std::string& out = pieces ? pieces->text() : text;
        // The text ahead of the marker must be in out before the data is appended. If the data
        // then fails, out is discarded with this pass, so nothing half written remains.
        out.append(*merged, 0, at);
        if (!produce_sheet_data(out)) {
          patching.reset();
          regenerate_cols();
          continue;
        }
        out.append(*merged, at + kSheetDataMarker.size());
        if (pieces) {
          patching->pieces = nullptr;
          // Either pieces or bytes is filled on this road, not both, so a reader of the result has
          // to check which.
          result.pieces = std::make_shared<const opc::PartPieces>(std::move(*pieces));
        } else {
          result.bytes = std::move(text);
        }
        return result;
      }
    }
    // Reached with a prefixed root or when the marker was not found exactly once. The data is
    // built as a string of its own here, and the merge brings it to the root's prefix.
    std::string data;
    if (!produce_sheet_data(data)) {
      patching.reset();
      regenerate_cols();
      continue;
    }
    list[1].fragment = std::move(data);
    auto merged = merge_with_sheet_data(tmpl, list);
    if (!merged) return opc::fail(std::move(merged.error()));
    result.bytes = std::move(*merged);
    return result;
  }
}

}  // namespace vantreo::write
