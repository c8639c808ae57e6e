// One sheet of the structured walk: its record, what the export does not
// represent, hidden spans, merges, tables and hyperlinks; then the drawing
// objects and the cells.
#include <algorithm>
#include <fmt/format.h>

#include "export/walk_state.hpp"
#include "opc/relationships.hpp"
#include "read/xml_reader.hpp"

namespace vantreo::exports {

namespace {

using Span = std::pair<std::uint32_t, std::uint32_t>;

// Both bounds are inclusive, so ranges sharing one edge row intersect: rows 9 to 12 meet a region
// of rows 5 to 9 if their columns overlap too. Only `a` is normalized here; `region` must arrive
// normalized, as walk_sheet makes sure before it calls.
bool intersects(const model::CellRange& a, const model::CellRange& region) {
  auto r = a.normalized();
  return !(r.end.row < region.start.row || r.start.row > region.end.row || r.end.col < region.start.col ||
           r.start.col > region.end.col);
}

// True when no cell of `a` lies outside `region`, again with inclusive bounds and a region that is
// already normalized. walk_sheet negates it to flag items that are exported but stick out of the
// region.
bool inside(const model::CellRange& a, const model::CellRange& region) {
  auto r = a.normalized();
  return r.start.row >= region.start.row && r.end.row <= region.end.row && r.start.col >= region.start.col &&
         r.end.col <= region.end.col;
}

// The last span starting at or before `first` covers up to `last`.
bool covered(const std::vector<Span>& spans, std::uint32_t first, std::uint32_t last) {
  // Needs spans sorted by start, with adjacent ones already joined as hidden_runs does, because a
  // single span must cover the whole stretch. With {2,4} and {8,9}, a first of 3 finds {8,9} and
  // steps back to {2,4}: a last of 4 is covered, a last of 5 is not.
  auto it = std::upper_bound(spans.begin(), spans.end(), first, [](std::uint32_t v, const Span& s) { return v < s.first; });
  if (it == spans.begin()) return false;
  --it;
  return it->second >= last;
}

// Judges only the part of `range` that lies in the region; being hidden along one axis is enough.
// With a region of rows 0 to 9 and rows 8 to 9 hidden, a table on rows 8 to 20 is clipped to 8 to
// 9 and counts as hidden. The range must intersect the region, otherwise clipping yields a first
// beyond last and the test means nothing; callers check intersects beforehand. An axis whose
// hidden content is included can't hide anything.
bool range_wholly_hidden(const std::optional<model::CellRange>& region, const Included& inc,
                         const std::vector<Span>& rows, const std::vector<Span>& cols, const model::CellRange& range) {
  if (!region) return false;
  auto r = range.normalized();
  if (!inc.hidden_rows) {
    std::uint32_t first = std::max(r.start.row, region->start.row), last = std::min(r.end.row, region->end.row);
    if (covered(rows, first, last)) return true;
  }
  if (!inc.hidden_columns) {
    std::uint32_t first = std::max(r.start.col, region->start.col), last = std::min(r.end.col, region->end.col);
    if (covered(cols, first, last)) return true;
  }
  return false;
}

// Maximal runs of hidden indexes in [first, last]: entries of the size map
// that are 0 or less, and, with the zero-height default, every index the map
// does not hold.
std::vector<Span> hidden_runs(const model::SizeWalk& walk, std::uint32_t first, std::uint32_t last, bool default_hidden) {
  // The walk must yield indexes in ascending order within [first, last]. For 0 to 9 with the
  // hidden default and sizes {2: 15, 5: 0}, the gap 0 to 1 is added, 2 is visible, the gap 3 to 4
  // is added, 5 joins it, and the tail 6 to 9 joins as well, giving {0,1} and {3,9}.
  std::vector<Span> runs;
  auto add = [&](std::uint32_t a, std::uint32_t b) {
    // Joining a run that starts right after the previous one keeps the runs maximal, which
    // `covered` relies on.
    if (!runs.empty() && runs.back().second + 1 == a) runs.back().second = b;
    else runs.emplace_back(a, b);
  };
  // The next index not yet accounted for. It is 64 bits wide so that stepping past the largest
  // 32-bit index doesn't wrap to 0 and make the tail look hidden.
  std::uint64_t cursor = first;
  for (const auto& [index, size] : walk) {
    // `index` is above the cursor and so at least 1, which means `index - 1` can't wrap.
    if (default_hidden && index > cursor) add(std::uint32_t(cursor), index - 1);
    if (size <= 0) add(index, index);
    cursor = std::uint64_t(index) + 1;
  }
  if (default_hidden && cursor <= last) add(std::uint32_t(cursor), last);
  return runs;
}

// Adds the runs to the sheet's record as text whether or not hidden cells are exported, so a
// reader of the export can see which spans were hidden. Each text is charged before it is stored,
// and a stop leaves the remaining runs unlisted.
Step list_hidden(ExportWalk& w, ExportSheet& rec, const std::vector<Span>& runs, bool rows, const Anchor& anchor) {
  bool include = rows ? w.content.included.hidden_rows : w.content.included.hidden_columns;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Reported once per axis, and not at all when there are no runs.
    if (i == 0 && !include) {
      if (auto s = push_info(w, DiagnosticCode::HiddenContentExcluded, anchor,
                             fmt::format("Cells in hidden {}, and links and tables wholly inside them, are excluded; "
                                         "set {} to export them.",
                                         rows ? "rows" : "columns", rows ? "includeHiddenRows" : "includeHiddenColumns")))
        return s;
    }
    // Runs are zero-based while the row text is one-based: {3,5} becomes "4:6".
    std::string text = rows ? fmt::format("{}:{}", runs[i].first + 1, runs[i].second + 1)
                            : fmt::format("{}:{}", model::column_letters(runs[i].first), model::column_letters(runs[i].second));
    if (auto s = charge_string_item(w, text, anchor)) return s;
    (rows ? rec.hidden_rows : rec.hidden_columns).push_back(std::move(text));
  }
  return std::nullopt;
}

// What inspect_sheet_part gathers for walk_sheet to report. `exhausted` names the part at which
// the source allowance ran out; the other fields then hold what was found up to that point.
struct SourceFindings {
  std::vector<std::string> inventory;
  std::vector<std::string> unreadable;
  std::uint64_t comments = 0;
  std::optional<std::string> exhausted;
};

// Relationship types are matched by their last path segment alone, so the same kind is recognized
// under different namespace prefixes. A type without a slash is returned whole.
std::string_view last_segment(std::string_view type) {
  auto slash = type.rfind('/');
  return slash == std::string_view::npos ? type : type.substr(slash + 1);
}

enum class CommentScan : std::uint8_t { Complete, Exhausted, Unreadable };

// Streams a comments part, one node of the allowance per event read, counting
// the start tags named `counted`; the part is never built into a tree, so its
// size is bounded by the allowance alone. What the system's XML rules refuse
// (bad text, a doctype, an unknown reference, a part that ends inside an
// element or has no root) makes the part unreadable.
CommentScan count_comment_elements(std::string_view path, std::string_view bytes, std::string_view counted,
                                   opc::TreeBudget& budget, std::uint64_t& count) {
  if (!read::check_part_text(path, bytes)) return CommentScan::Unreadable;
  read::XmlReader reader(bytes);
  bool root_seen = false;
  std::string scratch;
  while (true) {
    auto ev = reader.next_event();
    if (!ev) {
      // Hitting one of the reader's own limits counts as running out, not as a damaged part.
      // Zeroing the nodes carries that into the shared allowance once the caller writes it back.
      if (ev.error().kind == opc::SpreadsheetErrorKind::DepthExceeded ||
          ev.error().kind == opc::SpreadsheetErrorKind::TreeTooLarge) {
        budget.nodes = 0;
        return CommentScan::Exhausted;
      }
      return CommentScan::Unreadable;
    }
    // Tested before the allowance, so a part whose last event uses the last node is still
    // Complete.
    if (ev->kind == opc::XmlEventKind::Eof)
      return root_seen && reader.depth() == 0 ? CommentScan::Complete : CommentScan::Unreadable;
    if (budget.nodes == 0) return CommentScan::Exhausted;
    --budget.nodes;
    if (ev->kind == opc::XmlEventKind::Doctype) return CommentScan::Unreadable;
    // Only whether the reference resolves matters; the resolved text is not used.
    if (ev->kind == opc::XmlEventKind::Reference && !opc::xml_resolve_reference(ev->name, scratch))
      return CommentScan::Unreadable;
    if (ev->kind == opc::XmlEventKind::StartTag) {
      root_seen = true;
      // The count grows while streaming, so it is partial unless the result is Complete; the
      // caller adds it to the total only in that case.
      if (read::local_name(*ev) == counted) ++count;
    }
  }
}

// Collects findings without reporting any. The inventory comes from the sheet part's top-level
// elements and its relationships; comments are counted by streaming the related parts.
void inspect_sheet_part(ExportWalk& w, const read::SheetOrigin& origin, SourceFindings& f) {
  static constexpr std::pair<std::string_view, std::string_view> element_labels[] = {
      {"conditionalFormatting", "conditional formatting"}, {"dataValidations", "data validation"},
      {"autoFilter", "autofilter"},                         {"scenarios", "scenarios"},
      {"oleObjects", "embedded objects"},                   {"controls", "form controls"},
      {"picture", "background picture"}};
  // Labels drive the outer loop, so each appears at most once and in table order, however often
  // the element occurs.
  for (const auto& [element, label] : element_labels) {
    for (const auto& child : origin.part_template().children) {
      if (child.local_name == element) {
        f.inventory.emplace_back(label);
        break;
      }
    }
  }
  const auto& pkg = *w.source->source_package;
  // Work is done on a copy that is written back at the end. The loops below leave by `break` and
  // not `return`, so what was spent always reaches the walk's allowance.
  opc::TreeBudget budget = w.budget.source_allowance;
  const std::string& part = origin.part_path;
  std::string rels_path = opc::rels_path_for(part);
  auto rels_bytes = opc::find_part(pkg.parts, rels_path);
  if (rels_bytes) {
    auto tree = opc::parse_part_tree_budgeted(budget, *rels_bytes);
    if (tree.outcome == opc::BudgetedOutcome::Skipped) {
      f.exhausted = rels_path;
    } else if (tree.outcome == opc::BudgetedOutcome::Invalid) {
      // Without a readable relationships part, neither the relationship labels nor the comments
      // can be determined, so only its path is recorded.
      f.unreadable.push_back(rels_path);
    } else {
      auto rels = opc::internal_relationships(tree.root->children);
      static constexpr std::pair<std::string_view, std::string_view> rel_labels[] = {
          {"pivotTable", "pivot tables"}, {"queryTable", "query tables"}, {"slicer", "slicers"}, {"timeline", "timelines"}};
      for (const auto& [segment, label] : rel_labels) {
        for (const auto& rel : rels) {
          if (last_segment(rel.type) == segment) {
            f.inventory.emplace_back(label);
            break;
          }
        }
      }
      std::string base = folder_of(part);
      for (const auto& rel : rels) {
        std::string_view seg = last_segment(rel.type);
        if (seg != "comments" && seg != "threadedComment") continue;
        std::string target = opc::resolve_relationship_target(base, rel.target);
        auto bytes = opc::find_part(pkg.parts, target);
        if (!bytes) {
          f.unreadable.push_back(target);
          continue;
        }
        // Checked before scanning, which also keeps the subtraction below from going under zero.
        if (budget.bytes < bytes->size()) {
          f.exhausted = target;
          break;
        }
        std::uint64_t count = 0;
        CommentScan scan =
            count_comment_elements(target, *bytes, seg == "comments" ? "comment" : "threadedComment", budget, count);
        // Charged whatever the scan's result, since an unreadable part has been read too.
        budget.bytes -= bytes->size();
        if (scan == CommentScan::Exhausted) {
          f.exhausted = target;
          break;
        }
        if (scan == CommentScan::Unreadable) {
          f.unreadable.push_back(target);
          continue;
        }
        f.comments += count;
      }
    }
  }
  w.budget.source_allowance = budget;
}

}  // namespace

// Exports one sheet in a fixed order: visibility, record, source findings, hidden spans, merges,
// tables, hyperlinks, drawing sources, cells. A Step that holds a stop is returned at once,
// leaving what was already recorded in place.
Step walk_sheet(ExportWalk& w, std::uint32_t index, const std::optional<model::CellRange>& scope_range) {
  const ExportSource& src = *w.source;
  const model::Sheet& sheet = src.model->sheets[index];
  // One shared identity serves the sheet anchor and the anchors of its merges, tables and links.
  auto identity = std::make_shared<const SheetIdentity>(current_sheet_identity(src, index));
  Anchor sheet_anchor = Anchor::sheet_anchor(identity);

  std::uint8_t vis = sheet_visibility(src, index);
  // Decided before the record is made, so an excluded sheet leaves a diagnostic but no entry in
  // the sheets list.
  if (!w.content.included.hidden_sheets && vis != 0) {
    if (vis == 3) {
      return push_warning(w, DiagnosticCode::VisibilityUnknown, sheet_anchor,
                          "The sheet's visibility is unavailable or not a known state, so it is excluded as hidden; set "
                          "includeHiddenSheets to export it.");
    }
    return push_info(w, DiagnosticCode::HiddenContentExcluded, sheet_anchor,
                     "The sheet is hidden and excluded; set includeHiddenSheets to export it.");
  }

  const read::SheetOrigin* origin = sheet_origin(src, index);
  // Stays Worksheet when there is no origin or no relationship type to judge by.
  SheetKind kind = SheetKind::Worksheet;
  if (origin && origin->relationship_type) {
    std::string_view seg = last_segment(*origin->relationship_type);
    if (seg == "worksheet") kind = SheetKind::Worksheet;
    else if (seg == "chartsheet") kind = SheetKind::Chartsheet;
    else if (seg == "dialogsheet") kind = SheetKind::Dialogsheet;
    else if (seg == "xlMacrosheet" || seg == "xlIntlMacrosheet") kind = SheetKind::Macrosheet;
    else kind = SheetKind::Other;
  }

  std::optional<model::CellRange> used = sheet.used_range();
  // A requested scope replaces the used range. With neither, the region is empty: no hidden spans
  // are computed, merges, tables and links are not filtered by position, and no cells are walked.
  std::optional<model::CellRange> region = scope_range ? scope_range : used;
  if (region) *region = region->normalized();

  ExportSheet rec;
  rec.id = fmt::format("s{}", index);
  rec.anchor = sheet_anchor;
  rec.kind = kind;
  rec.visibility = static_cast<SheetVisibility>(vis);
  if (used) rec.used_range = range_text(*used);
  if (region) rec.selected_range = range_text(*region);
  if (origin) rec.source = source_part_record(src, origin->part_path, {});
  std::uint64_t total = w.budget.bytes_used + json_len(rec) + 1;
  // Landing exactly on the limit is allowed. With 900 bytes used and a limit of 1000, a record of
  // 99 fits and one of 100 stops. The test precedes both the charge and the push, so a stop here
  // adds no record.
  if (total > w.budget.byte_limit) return ExportStop{sheet_anchor, std::nullopt, BudgetKind::MaxBytes};
  w.budget.bytes_used = total;
  w.content.sheets.push_back(std::move(rec));
  // `rec` has been moved from, so later steps must go through this. It looks up the last sheet on
  // each call, which is right as long as no other sheet is appended during this walk.
  auto record = [&]() -> ExportSheet& { return w.content.sheets.back(); };

  if (kind != SheetKind::Worksheet) {
    if (auto s = push_warning(w, DiagnosticCode::UnsupportedSheet, sheet_anchor,
                              "This is not a worksheet; only its drawing objects are exported."))
      return s;
  }

  SourceFindings found;
  if (origin) inspect_sheet_part(w, *origin, found);
  if (found.comments > 0) {
    if (auto s = push_info(w, DiagnosticCode::CommentsOmitted, sheet_anchor,
                           fmt::format("Comments on this sheet are not exported ({}).", found.comments)))
      return s;
  }
  if (!found.inventory.empty()) {
    if (auto s = push_warning(w, DiagnosticCode::UnsupportedContent, sheet_anchor,
                              fmt::format("This sheet carries content the export does not represent: {}.",
                                          fmt::join(found.inventory, ", "))))
      return s;
  }
  for (const auto& part : found.unreadable) {
    if (auto s = push_warning(w, DiagnosticCode::UnreadableObject, sheet_anchor,
                              fmt::format("The part {} could not be read; what it holds is not exported.", part)))
      return s;
  }
  // Comes after the reports above so that findings made before the allowance ran out still reach
  // the diagnostics.
  if (found.exhausted) return stop_for_source_inspection(w, sheet_anchor, *found.exhausted);

  std::vector<Span> row_spans, col_spans;
  if (region) {
    auto rows = sheet.row_heights_in_range(region->start.row, region->end.row);
    // Rows the map doesn't hold follow the sheet's zero-height default; columns have no such
    // default here, so only listed widths can hide them.
    row_spans = hidden_runs(rows, region->start.row, region->end.row, sheet.zero_height);
    if (auto s = list_hidden(w, record(), row_spans, true, sheet_anchor)) return s;
    auto cols = sheet.column_widths_in_range(region->start.col, region->end.col);
    col_spans = hidden_runs(cols, region->start.col, region->end.col, false);
    if (auto s = list_hidden(w, record(), col_spans, false, sheet_anchor)) return s;
  }

  std::vector<model::CellRange> exported_merges;
  for (const auto& m : sheet.merges) {
    // Charged before any filter, so merges outside the region count as visited work too.
    if (auto s = charge_visited(w, 1, sheet_anchor)) return s;
    if (region && !intersects(m, *region)) continue;
    // Ids number the exported merges, not the source ones, so skipped merges leave no gaps. The
    // last field is true when the merge reaches outside the region.
    ExportMerge merge{fmt::format("s{}:m{}", index, record().merges.size()), Anchor::range(identity, range_text(m)),
                      region && !inside(m, *region)};
    if (auto s = charge_metadata(w, json_len(merge), sheet_anchor)) return s;
    record().merges.push_back(std::move(merge));
    // Kept normalized for walk_cells, and only after the charge has succeeded.
    exported_merges.push_back(m.normalized());
  }

  // Tables belong to the model, not the sheet, so each sheet walked visits the full list: 3 sheets
  // and 10 tables cost 30 visits.
  for (const auto& t : src.model->tables) {
    if (auto s = charge_visited(w, 1, sheet_anchor)) return s;
    if (t.sheet != index) continue;
    if (region && !intersects(t.range, *region)) continue;
    // Follows the intersects test because the clipping inside needs an overlap.
    if (range_wholly_hidden(region, w.content.included, row_spans, col_spans, t.range)) continue;
    ExportTable table{fmt::format("s{}:t{}", index, record().tables.size()),
                      Anchor::range(identity, range_text(t.range)),
                      t.name,
                      t.header_row_count,
                      t.totals_row_count,
                      t.columns,
                      region && !inside(t.range, *region)};
    if (auto s = charge_metadata(w, json_len(table), sheet_anchor)) return s;
    record().tables.push_back(std::move(table));
  }

  for (const auto& h : sheet.hyperlinks) {
    if (auto s = charge_visited(w, 1, sheet_anchor)) return s;
    if (region && !intersects(h.range, *region)) continue;
    if (range_wholly_hidden(region, w.content.included, row_spans, col_spans, h.range)) continue;
    ExportHyperlink link{fmt::format("s{}:h{}", index, record().hyperlinks.size()),
                         Anchor::range(identity, range_text(h.range)),
                         h.external_target,
                         h.location,
                         h.tooltip,
                         h.display,
                         region && !inside(h.range, *region)};
    if (auto s = charge_metadata(w, json_len(link), sheet_anchor)) return s;
    record().hyperlinks.push_back(std::move(link));
  }

  // Receives the requested scope and not the region, so without a scope it isn't told to limit
  // itself to the used range. Runs for every sheet kind.
  if (auto s = read_sheet_sources(w, index, sheet, scope_range)) return s;

  // Cells come last, and only for worksheets; the merge list is handed over because nothing here
  // needs it afterwards.
  if (region && kind == SheetKind::Worksheet)
    return walk_cells(w, index, sheet, *region, std::move(exported_merges), sheet_anchor);
  return std::nullopt;
}

}  // namespace vantreo::exports
