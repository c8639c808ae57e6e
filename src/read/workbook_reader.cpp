/*
 * Reads a spreadsheet package into a WorkbookModel, together with by-products that tie the model
 * back to the package's parts. The workbook part comes first, since its sheet list and
 * relationships decide where the other parts are. Shared strings, styles and cell metadata follow,
 * because the sheet reader is handed the strings and metadata when it turns cells into values.
 * Sheets are then read in list order, and entry i of the per-sheet by-products belongs to sheet i.
 * The first error ends the read and no partial result is returned; an error raised while reading a
 * sheet carries that sheet's name.
 */
#include "read/workbook_reader.hpp"

#include <fmt/format.h>

namespace vantreo::read {

namespace m = vantreo::model;
using opc::XmlEventKind;

namespace {

// What the workbook part says by itself. The sheet entries have no part path yet: read_workbook
// fills that in from the relationships.
struct WorkbookPartData {
  std::vector<SheetEntry> sheets;
  bool date1904 = false;
  std::vector<m::DefinedName> names;
  std::uint32_t active_tab = 0;
};

// Walks the part once as a stream of events. Sheets are held to a fixed depth; the other elements
// are taken wherever they occur. A repeated element is settled by its own branch below.
Result<WorkbookPartData> read_workbook_part(std::string_view bytes) {
  WorkbookPartData out;
  XmlReader r(bytes);
  bool sheets_open = false, view_seen = false;
  std::uint64_t sheets_depth = 0;  // depth just inside the open sheets element
  std::string text;
  for (;;) {
    auto ev = r.next_event();
    if (!ev) return fail(std::move(ev.error()));
    if (ev->kind == XmlEventKind::Eof) break;
    std::string_view name = local_name(*ev);
    if (ev->kind == XmlEventKind::EndTag) {
      // The depth has already dropped when an end tag is seen. The list opens at depth 2, so its
      // own end tag gives 1 and closes it, while a nested sheets element ends at 2 and leaves it
      // open.
      if (name == "sheets" && sheets_open && r.depth() < sheets_depth) sheets_open = false;
      continue;
    }
    if (ev->kind != XmlEventKind::StartTag) continue;
    if (name == "sheets") {
      // Only a child of the root is the list a save rewrites; sheets listed
      // anywhere else would stay beside it and come back twice.
      if (r.depth() == 2) {
        sheets_open = true;
        sheets_depth = r.depth();
      }
    } else if (name == "sheet") {
      // A sheet element outside the sheets list would give the model a sheet
      // that has no origin in the package; the two must pair one to one.
      if (!sheets_open || r.depth() != sheets_depth + 1)
        return fail(SpreadsheetError::malformed("sheet element outside the workbook's sheets list"));
      // Values are fetched by position in this list: 0 is name, 1 is id, 2 is sheetId. Reordering
      // the names means renumbering the get calls.
      AttributeScan a(ev->body, {"name", "id", "sheetId"});
      if (a.error()) return fail(*a.error());
      // The complete attribute list is kept beside the three decoded values, so attributes not
      // interpreted here stay with the entry.
      auto attrs = opc::read_attribute_list(ev->body);
      if (!attrs) return fail(std::move(attrs.error()));
      SheetEntry e;
      // A sheet name is an escaped string as the formulas naming it are: one reading for both.
      e.name = a.get(0) ? decode_x_escapes(*a.get(0)) : std::string();
      // Left unset when there is no id; read_workbook then falls back to a path numbered by the
      // sheet's position.
      if (a.get(1)) e.relationship_id = std::string(*a.get(1));
      if (a.get(2)) e.sheet_id = parse_u32(*a.get(2));
      e.attributes = std::move(*attrs);
      out.sheets.push_back(std::move(e));
    } else if (name == "workbookPr") {
      AttributeScan a(ev->body, {"date1904"});
      if (a.error()) return fail(*a.error());
      // The flag is only ever raised, so a later workbookPr without date1904 does not undo an
      // earlier one.
      if (a.get(0) && parse_bool(*a.get(0))) out.date1904 = true;
    } else if (name == "definedName") {
      // Tested before the name is read, so the list can reach the cap but not pass it.
      if (out.names.size() >= kMaxDefinedNames)
        return fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyDefinedNames));
      AttributeScan a(ev->body, {"name", "localSheetId", "hidden"});
      if (a.error()) return fail(*a.error());
      m::DefinedName dn;
      dn.name = a.get(0) ? std::string(*a.get(0)) : std::string();
      if (a.get(1)) dn.local_sheet = parse_u32(*a.get(1));
      dn.hidden = a.get(2) && parse_bool(*a.get(2));
      auto t = r.read_element_text(text);
      if (!t) return fail(std::move(t.error()));
      dn.formula = decode_x_escapes(text);
      out.names.push_back(std::move(dn));
    } else if (name == "workbookView") {
      // The first view decides, even when it has no activeTab or an unreadable one; the tab then
      // stays 0.
      if (view_seen) continue;
      view_seen = true;
      AttributeScan a(ev->body, {"activeTab"});
      if (a.error()) return fail(*a.error());
      if (a.get(0))
        if (auto v = parse_u32(*a.get(0))) out.active_tab = *v;
    }
  }
  return out;
}

// Cells refer to these strings by position, so each si read here adds one entry, even an empty
// one; skipping one would shift the strings after it. The model gets the table only after the
// whole part has been read.
Result<void> read_shared_strings(std::string_view bytes, m::WorkbookModel& model, std::set<std::uint64_t>& rich,
                                 std::optional<std::string>& other_root) {
  XmlReader r(bytes);
  std::vector<m::SharedText> table;
  std::string text;
  for (;;) {
    auto ev = r.next_event();
    if (!ev) return fail(std::move(ev.error()));
    if (ev->kind == XmlEventKind::Eof) break;
    // A root other than sst is noted by name but is no error: reading goes on and si elements
    // below it still count.
    if (ev->kind == XmlEventKind::StartTag && r.depth() == 1 && r.spreadsheet_ml_name(*ev) != "sst")
      other_root = std::string(ev->name);
    if (ev->kind != XmlEventKind::StartTag || r.spreadsheet_ml_name(*ev) != "si") continue;
    if (table.size() >= kMaxSharedStrings) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyStrings));
    auto has_run = r.read_text_content(text);
    if (!has_run) return fail(std::move(has_run.error()));
    // The string is not in the table yet, so the current size is its index: for the third si the
    // size is 2, and 2 is what cells use.
    if (*has_run) rich.insert(table.size());
    // Writers carry characters XML cannot hold (CR, control characters) as
    // _xHHHH_ escapes; cell text reads back only if they are decoded.
    table.emplace_back(decode_x_escapes(text));
  }
  model.shared_strings = m::CowVector<m::SharedText>(std::move(table));
  return {};
}

// The sheet's table parts, in byte order of the relationship Ids.
Result<void> read_tables(const opc::PartList& parts, const RelationshipMap& rels, std::string_view sheet_path,
                         std::uint32_t sheet_index, std::vector<m::Table>& tables,
                         std::vector<std::string>& table_parts) {
  // Relative targets start from the sheet's own folder: xl/worksheets/sheet1.xml gives
  // xl/worksheets, and a path without a slash gives an empty folder.
  std::size_t slash = sheet_path.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : sheet_path.substr(0, slash);
  std::string text;
  for (const auto& [id, rel] : rels) {
    if (rel.external || !rel.type || relationship_type_tail(*rel.type) != "table") continue;
    const std::string table_path = opc::resolve_target_path(folder, rel.target);
    auto found = find_text_part(parts, table_path);
    if (!found) return fail(std::move(found.error()));
    const std::optional<std::string_view>& bytes = *found;
    // A table relationship whose part is absent is passed over, whereas an absent sheet part fails
    // the read.
    if (!bytes) continue;
    XmlReader r(*bytes);
    std::optional<m::Table> table;
    // Kept apart from `table`, which is empty both before the table element and when none was
    // accepted.
    bool started = false;
    for (;;) {
      auto ev = r.next_event();
      if (!ev) return fail(std::move(ev.error()));
      if (ev->kind == XmlEventKind::Eof) break;
      if (ev->kind != XmlEventKind::StartTag) continue;
      std::string_view name = local_name(*ev);
      if (name == "table" && !started) {
        started = true;
        AttributeScan a(ev->body, {"ref", "displayName", "name"});
        if (a.error()) return fail(*a.error());
        auto ref = a.get(0);
        auto range = ref ? m::parse_range(*ref) : std::unexpected(m::AddressError::Malformed);
        // displayName wins over name when both are present.
        auto tname = a.get(1) ? a.get(1) : a.get(2);
        // Leaves the event loop with `table` still empty, so a table without a readable range or a
        // name is dropped without an error.
        if (!range || !tname) break;
        auto hrc = u32_attribute_or(ev->body, "headerRowCount", 1);
        if (!hrc) return fail(std::move(hrc.error()));
        auto trc = u32_attribute_or(ev->body, "totalsRowCount", 0);
        if (!trc) return fail(std::move(trc.error()));
        m::Table t;
        t.name = decode_x_escapes(*tname);
        t.range = *range;
        t.sheet = sheet_index;
        const std::uint64_t rows = range->row_count();
        // The header is clamped first and the totals get what remains, so the subtraction cannot
        // wrap. For five rows, counts of 1 and 9 become 1 and 4; counts of 7 and 2 become 5 and 0.
        t.header_row_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*hrc, rows));
        t.totals_row_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(*trc, rows - t.header_row_count));
        table = std::move(t);
      } else if (name == "tableColumn" && table) {
        if (table->columns.size() >= kMaxTableColumns)
          return fail(SpreadsheetError::malformed("table column count exceeded cap"));
        AttributeScan a(ev->body, {"name"});
        if (a.error()) return fail(*a.error());
        // A column without a name still takes a place, so positions in the list match the order of
        // the columns.
        table->columns.push_back(a.get(0) ? decode_x_escapes(*a.get(0)) : std::string());
      } else if (name == "filterColumn" && table && r.depth() == 3) {
        // Depth 3 is a grandchild of the root, where a table's autoFilter holds its criteria; a
        // filterColumn at another depth does not count.
        table->filtered = true;
      }
    }
    if (table) {
      // `tables` is the model's list for the whole workbook, so the cap covers the sheets
      // together, not each one.
      if (tables.size() >= kMaxTables) return fail(SpreadsheetError::malformed("table count exceeded cap"));
      tables.push_back(std::move(*table));
      // Pushed together with the table, so an index into one list fits the other.
      table_parts.push_back(table_path);
    }
  }
  return {};
}

}  // namespace

// Names the sheet an error came from, unless the error already names one.
SpreadsheetError in_sheet(SpreadsheetError e, const std::string& sheet_name) {
  if (!e.sheet) e.sheet = sheet_name;
  return e;
}

namespace {

// Finds the workbook part through the package's relationships; without a readable list,
// locate_workbook_part gets an empty one.
std::string workbook_part_of(const opc::PartList& parts) {
  std::vector<opc::AttributeList> rels;
  // A package relationships part that does not read is reported where the
  // package reader reads it; here it only leaves the default place.
  if (auto bytes = opc::find_part(parts, "_rels/.rels"))
    if (auto list = opc::read_relationship_list(*bytes)) rels = std::move(*list);
  return opc::locate_workbook_part(parts, rels);
}

}  // namespace

// `charts` may be null, and then no drawings are read.
Result<WorkbookReadResult> read_workbook(const opc::PartList& parts, ChartPartReader* charts) {
  WorkbookReadResult out;
  out.workbook_part = workbook_part_of(parts);
  const std::string_view folder = opc::part_folder(out.workbook_part);
  // Two outcomes are kept apart: an error when the lookup fails, and an empty optional when there
  // is no such part. Each caller decides what absence means; here it is fatal.
  auto wb_found = find_text_part(parts, out.workbook_part);
  if (!wb_found) return fail(std::move(wb_found.error()));
  const std::optional<std::string_view>& wb_bytes = *wb_found;
  if (!wb_bytes) return fail(SpreadsheetError::missing_part(out.workbook_part));
  auto wb = read_workbook_part(*wb_bytes);
  if (!wb) return fail(std::move(wb.error()));
  m::WorkbookModel& model = out.model;
  model.date_system = wb->date1904 ? m::DateSystem::V1904 : m::DateSystem::V1900;
  model.defined_names = std::move(wb->names);
  out.active_tab = wb->active_tab;

  RelationshipMap wb_rels;
  auto rels_found = find_text_part(parts, opc::rels_path_for(out.workbook_part));
  if (!rels_found) return fail(std::move(rels_found.error()));
  const std::optional<std::string_view>& rels_bytes = *rels_found;
  // Without a relationships part the map stays empty, and the sheets below get their numbered
  // paths.
  if (rels_bytes) {
    auto rm = read_relationships(*rels_bytes);
    if (!rm) return fail(std::move(rm.error()));
    wb_rels = std::move(*rm);
  }

  // Where every sheet's part is, decided once for the model and the origins.
  out.sheet_entries = std::move(wb->sheets);
  for (std::size_t i = 0; i < out.sheet_entries.size(); ++i) {
    SheetEntry& e = out.sheet_entries[i];
    const Relationship* rel = nullptr;
    if (e.relationship_id) {
      auto it = wb_rels.find(*e.relationship_id);
      // An id that matches no relationship is treated like no id at all.
      if (it != wb_rels.end()) rel = &it->second;
    }
    if (rel) {
      if (rel->external)
        return fail(SpreadsheetError::malformed(fmt::format("sheet {} names an external part", e.name)));
      e.part_path = opc::resolve_target_path(folder, rel->target);
      e.relationship_type = rel->type;
      // A relationship without a type is taken as a worksheet. Other types keep their place in the
      // sheet list, but their cells are not read.
      e.worksheet = !rel->type || relationship_type_tail(*rel->type) == "worksheet";
    } else {
      // Positions count from zero and file numbers from one: the third sheet, i = 2, gets
      // worksheets/sheet3.xml.
      e.part_path = opc::resolve_target_path(folder, fmt::format("worksheets/sheet{}.xml", i + 1));
    }
  }

  auto sst = resolve_workbook_relationship(parts, rels_bytes, folder, "sharedStrings", "sharedStrings.xml");
  if (!sst) return fail(std::move(sst.error()));
  out.shared_strings_part = std::move(*sst);
  // Its cells would all read empty.
  if (out.shared_strings_part && !out.shared_strings_part->bytes)
    return fail(SpreadsheetError::missing_part(out.shared_strings_part->path));
  if (out.shared_strings_part && out.shared_strings_part->bytes) {
    auto s = read_shared_strings(*out.shared_strings_part->bytes, model, out.rich_shared_strings,
                                 out.shared_strings_root);
    if (!s) return fail(std::move(s.error()));
  }

  auto styles = resolve_workbook_relationship(parts, rels_bytes, folder, "styles", "styles.xml");
  if (!styles) return fail(std::move(styles.error()));
  auto theme = resolve_workbook_relationship(parts, rels_bytes, folder, "theme", "theme/theme1.xml");
  if (!theme) return fail(std::move(theme.error()));
  out.styles_part = std::move(*styles);
  out.theme_part = std::move(*theme);
  // Gives nothing both when no part was resolved and when the resolved part has no bytes, so
  // absent styles or theme are left to read_stylesheet.
  auto bytes_of = [](const std::optional<ResolvedPart>& p) -> std::optional<std::string_view> {
    return p ? p->bytes : std::nullopt;
  };
  auto ss = read_stylesheet(bytes_of(out.styles_part), bytes_of(out.theme_part));
  if (!ss) return fail(std::move(ss.error()));
  model.styles = std::move(ss->stylesheet);
  out.style_source = std::move(ss->style_source);

  auto metadata = resolve_workbook_relationship(parts, rels_bytes, folder, "sheetMetadata", "");
  if (!metadata) return fail(std::move(metadata.error()));
  // Metadata counts only when a relationship names it; there is no default path to fall back on.
  if (*metadata && (*metadata)->by_relationship && (*metadata)->bytes) {
    auto facts = read_cell_metadata(*(*metadata)->bytes);
    if (!facts) {
      SpreadsheetError e = std::move(facts.error());
      // The new error is itself a malformed one, so the bare payload is used to avoid wrapping one
      // such message in another.
      const std::string why = e.kind == SpreadsheetErrorKind::Malformed && e.has_payload() ? e.payload : e.display();
      return fail(SpreadsheetError::malformed(fmt::format("part {}: {}", (*metadata)->path, why)));
    }
    out.cell_metadata = std::move(*facts);
    out.metadata_part = std::move(**metadata);
  }

  const std::size_t n = out.sheet_entries.size();
  model.sheets.reserve(n);
  out.shared_string_cells.reserve(n);
  out.inline_string_cells.reserve(n);
  out.source_dimensions.reserve(n);
  out.checked_parts.reserve(n);
  // Shared by the sheets: read_worksheet resets the per-sheet part for each and writes the
  // workbook part back, so that limit spans the whole workbook.
  SharedFormulaBudget budget;
  for (std::size_t i = 0; i < n; ++i) {
    const SheetEntry& e = out.sheet_entries[i];
    // A lambda, so that each early return inside it passes through the one place below that adds
    // the sheet's name.
    auto read_sheet = [&]() -> Result<void> {
      auto part_found = find_text_part(parts, e.part_path);
      if (!part_found) return fail(std::move(part_found.error()));
      const std::optional<std::string_view>& part = *part_found;
      if (!part) return fail(SpreadsheetError::missing_part(e.part_path));
      WorksheetByproducts bp;
      // A sheet that is not a worksheet goes on with just its name and empty by-products, which
      // keeps the lists below aligned.
      m::Sheet sheet{e.name};
      if (e.worksheet) {
        std::optional<RelationshipMap> sheet_rels;
        auto rels_part = find_text_part(parts, opc::rels_path_for(e.part_path));
        if (!rels_part) return fail(std::move(rels_part.error()));
        if (const std::optional<std::string_view>& rb = *rels_part) {
          auto rm = read_relationships(*rb);
          if (!rm) return fail(std::move(rm.error()));
          sheet_rels = std::move(*rm);
        }
        WorksheetInput in;
        in.name = e.name;
        in.bytes = *part;
        in.shared_strings = &model.shared_strings;
        // Points into sheet_rels, which must outlive the read_worksheet call. With null, a
        // hyperlink known only by its relationship id is dropped.
        in.relationships = sheet_rels ? &*sheet_rels : nullptr;
        in.cell_metadata = &out.cell_metadata;
        // Cells holding ISO dates need it: 2024-01-01 becomes 45292 in the 1900 system and 43830
        // in the 1904 one.
        in.date_system = model.date_system;
        auto sr = read_worksheet(in, budget, bp);
        if (!sr) return fail(std::move(sr.error()));
        sheet = std::move(*sr);
        if (sheet_rels) {
          auto t = read_tables(parts, *sheet_rels, e.part_path, static_cast<std::uint32_t>(i), model.tables,
                               out.table_parts);
          if (!t) return fail(std::move(t.error()));
        }
      }
      if (charts) {
        auto frames = charts->read_sheet_drawing(parts, e.part_path, out.reported_part_paths);
        if (!frames) return fail(std::move(frames.error()));
        sheet.charts = std::move(*frames);
      }
      // The pushes come after the last step that can return an error, so a sheet adds to these
      // lists completely or not at all. A new per-sheet list belongs here too.
      model.sheets.push_back(std::move(sheet));
      out.shared_string_cells.push_back(std::move(bp.shared_string_cells));
      out.dynamic_array_anchors.push_back(std::move(bp.dynamic_array_anchors));
      out.row_styles.push_back(std::move(bp.row_styles));
      out.inline_string_cells.push_back(std::move(bp.inline_string_cells));
      out.source_dimensions.push_back(std::move(bp.source_dimensions));
      out.cells_off_their_rows.push_back(bp.cells_off_their_rows);
      out.checked_parts.push_back(WorkbookReadResult::CheckedPart{*part, std::move(bp.checked_children)});
      return {};
    };
    if (auto ok = read_sheet(); !ok) return fail(in_sheet(std::move(ok.error()), e.name));
  }
  return out;
}

}  // namespace vantreo::read
