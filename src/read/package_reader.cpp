#include "read/package_reader.hpp"

#include "base/unicode.hpp"
#include "opc/namespaces.hpp"
#include "read/xml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vantreo::read {

namespace {

std::optional<RelatedPart> related(const std::optional<ResolvedPart>& p) {
  if (!p) return std::nullopt;
  return RelatedPart{p->path, p->relationship_id};
}

// The part's shared buffer, so that templates share it rather than copy it.
const opc::SharedBytes* find_shared(const opc::PartList& parts, std::string_view name) {
  const opc::PackagePart* p = parts.find(name);
  return p ? &p->data : nullptr;
}

// The part a reader takes for the calculation chain when no relationship
// names one.
std::optional<std::string> default_calc_chain(const opc::PartList& parts, std::string_view folder) {
  std::string chain = opc::resolve_target_path(folder, "calcChain.xml");
  if (!opc::find_part(parts, chain)) return std::nullopt;
  return chain;
}

// A save writes, or drops, each of these parts for its own role: a part
// named for two roles would lose one of them, or an edit, on save. Two
// calculation-chain relationships may name one part, many relationships one
// related part; nothing else may share. Every relationships part is one role
// (the workbook's, a sheet's... or any other), and so is every part a
// relationship outside the package and workbook relationships names. A save
// of an edit drops the calculation chain's relationships, and a reader then
// takes the part at the chain's default name for the chain: that part is the
// chain's whatever the relationships say.
Result<void> check_part_roles(const SourcePackage& src, const opc::PartList& parts, std::string_view workbook_path) {
  enum Kind : std::uint8_t { Workbook, WorkbookRels, PackageRels, ContentTypes, Sheet, SheetRels, SharedStrings,
                             Styles, Theme, CellMetadata, CalcChain, CalcChainRels, CoreProperties, AppProperties,
                             CustomProperties, RelationshipsPart, Related };
  static constexpr std::string_view kNames[] = {
      "the workbook", "the workbook relationships", "the package relationships", "the content types", "a sheet",
      "the relationships of a sheet", "the shared strings", "the styles", "the theme", "the cell metadata",
      "the calculation chain",
      "the relationships of the calculation chain", "the core properties", "the app properties",
      "the custom properties", "a relationships part", "a related part"};
  auto is_rels = [](Kind k) { return k == WorkbookRels || k == PackageRels || k == SheetRels || k == CalcChainRels; };
  struct Role {
    std::string key;
    Kind kind;
    std::string path;
    std::string named_by;  // of a related part: the relationships part naming it
  };
  std::vector<Role> roles;
  auto add = [&](Kind kind, std::string path, std::string named_by = {}) {
    roles.push_back(Role{opc::part_key(path), kind, std::move(path), std::move(named_by)});
  };
  add(Workbook, std::string(workbook_path));
  add(WorkbookRels, opc::rels_path_for(workbook_path));
  add(PackageRels, "_rels/.rels");
  add(ContentTypes, "[Content_Types].xml");
  for (const SheetOrigin& o : src.sheet_origins) {
    add(Sheet, o.part_path);
    add(SheetRels, opc::rels_path_for(o.part_path));
  }
  if (src.shared_strings_part) add(SharedStrings, src.shared_strings_part->path);
  if (src.styles_part) add(Styles, src.styles_part->path);
  if (src.theme_part) add(Theme, src.theme_part->path);
  if (src.metadata_part) add(CellMetadata, src.metadata_part->path);
  auto add_chain = [&](const std::string& path) {
    add(CalcChain, path);
    add(CalcChainRels, opc::rels_path_for(path));
  };
  for (const RelatedPart& c : src.calc_chain_parts) add_chain(c.path);
  if (auto chain = default_calc_chain(parts, opc::part_folder(workbook_path))) add_chain(*chain);
  for (const opc::AttributeList& rel : src.package_relationships) {
    const Kind kind = opc::relationship_type_is(rel, "core-properties")       ? CoreProperties
                      : opc::relationship_type_is(rel, "extended-properties") ? AppProperties
                      : opc::relationship_type_is(rel, "custom-properties")   ? CustomProperties
                                                                               : Related;
    if (kind == Related) continue;
    const std::string* mode = opc::find_attribute_by_local_name(rel, "TargetMode");
    if (mode && base::ascii_lower(*mode) == "external") continue;
    if (auto t = opc::relationship_target(rel, "")) add(kind, std::move(t->path));
  }
  const std::string workbook_rels = opc::part_key(opc::rels_path_for(workbook_path));
  for (const auto& [stored, list] : src.relationship_parts) {
    // Keyed as stored: "xl//_rels/workbook.xml.rels" is the workbook's.
    auto normal = opc::normalize_zip_path(stored);
    const std::string key = normal ? std::move(*normal) : stored;
    add(RelationshipsPart, key);
    if (key == workbook_rels || key == "_rels/.rels") continue;
    const std::size_t at = key.rfind("_rels/");
    const std::string_view folder = at == 0 ? std::string_view() : std::string_view(key).substr(0, at - 1);
    for (const opc::InternalRelationship& rel : list) add(Related, opc::resolve_target_path(folder, rel.target), key);
  }
  std::stable_sort(roles.begin(), roles.end(),
                   [](const Role& a, const Role& b) { return std::tie(a.key, a.kind) < std::tie(b.key, b.kind); });
  // Of several clashes the one between the first roles is named: a sheet on
  // the workbook part clashes with the workbook itself before their rels do.
  const Role* first = nullptr;
  const Role* second = nullptr;
  for (std::size_t i = 1; i < roles.size(); ++i) {
    const Role& a = roles[i - 1];
    const Role& b = roles[i];
    if (a.key != b.key || (a.kind == b.kind && a.kind != Sheet)) continue;
    if (b.kind == RelationshipsPart && is_rels(a.kind)) continue;
    if (!first || std::tie(a.kind, b.kind) < std::tie(first->kind, second->kind)) {
      first = &a;
      second = &b;
    }
  }
  if (!first) return {};
  const std::string other = first->kind == second->kind ? std::string("another sheet")
                            : second->kind == Related   ? fmt::format("a part {} names", second->named_by)
                                                        : std::string(kNames[second->kind]);
  return fail(SpreadsheetError::malformed(fmt::format("part {} is both {} and {}", first->path, kNames[first->kind], other)));
}

// The sheet part's root must be a sheet of SpreadsheetML (a macro sheet's
// is Excel's own), holding at most one sheetData: a reader takes the cells of
// the last, a save would write into the first and change cells nobody edited.
Result<void> check_sheet_root(const opc::PartTemplate& t) {
  const std::string_view root = opc::local_name_after_first_colon(t.root_name);
  const bool sheet = root == "worksheet" || root == "chartsheet" || root == "dialogsheet" || root == "macrosheet";
  const bool known = t.root_namespace && (opc::ns::is_spreadsheet_ml(*t.root_namespace) ||
                                          (root == "macrosheet" && *t.root_namespace == opc::ns::kExcelMain));
  if (!sheet || !known)
    return fail(SpreadsheetError::malformed(fmt::format("the sheet part's root element is <{}>{}", t.root_name,
                                                        sheet ? fmt::format(" in namespace {}", t.root_namespace.value_or(""))
                                                              : std::string())));
  std::size_t data = 0;
  for (const opc::TemplateChild& c : t.children)
    if (c.local_name == "sheetData" && c.ns && opc::ns::is_spreadsheet_ml(*c.ns) && ++data > 1)
      return fail(SpreadsheetError::malformed("the sheet part holds more than one sheetData"));
  return {};
}

}  // namespace

Result<PackageReadResult> read_workbook_package(std::vector<opc::PackagePart> package, ChartPartReader* charts) {
  opc::PartList parts(std::move(package));
  auto wr = read_workbook(parts, charts);
  if (!wr) return fail(std::move(wr.error()));
  WorkbookReadResult& w = *wr;
  PackageReadResult out;
  SourcePackage& src = out.source;

  src.workbook_part = std::move(w.workbook_part);
  const std::string_view folder = opc::part_folder(src.workbook_part);
  const opc::SharedBytes* wb_bytes = find_shared(parts, src.workbook_part);
  if (!wb_bytes) return fail(SpreadsheetError::missing_part(src.workbook_part));
  auto tmpl = opc::PartTemplate::parse(*wb_bytes);
  if (!tmpl) return fail(std::move(tmpl.error()));
  src.workbook_template = std::move(*tmpl);
  for (std::string_view child : {"workbookPr", "sheets", "calcPr"}) {
    const opc::TemplateChild* c = src.workbook_template.find_child(child);
    if (!c) continue;
    auto attrs = opc::parse_fragment_start_tag(c->bytes);
    if (!attrs) return fail(std::move(attrs.error()));
    if (child == "workbookPr") src.workbook_pr_tag = std::move(*attrs);
    else if (child == "sheets") src.sheets_tag = std::move(*attrs);
    else src.calc_pr_tag = std::move(*attrs);
  }
  if (auto rb = opc::find_part(parts, opc::rels_path_for(src.workbook_part))) {  // checked by read_workbook
    auto list = opc::read_relationship_list(*rb);
    if (!list) return fail(std::move(list.error()));
    opc::keep_last_of_each_id(*list);
    src.workbook_relationships = std::move(*list);
  }

  // One origin per model sheet, from the same resolution the model used.
  src.sheet_origins.reserve(w.sheet_entries.size());
  for (std::size_t i = 0; i < w.sheet_entries.size(); ++i) {
    SheetEntry& e = w.sheet_entries[i];
    const opc::SharedBytes* part = find_shared(parts, e.part_path);
    if (!part) return fail(in_sheet(SpreadsheetError::missing_part(e.part_path), e.name));
    std::span<const opc::CheckedChild> checked;
    if (i < w.checked_parts.size() && w.checked_parts[i].text.data() == part->view().data() &&
        w.checked_parts[i].text.size() == part->view().size())
      checked = w.checked_parts[i].children;
    auto t = opc::PartTemplate::parse(*part, checked);
    if (!t) return fail(in_sheet(std::move(t.error()), e.name));
    SheetOrigin o;
    o.part_path = e.part_path;
    o.sheet_attributes = std::move(e.attributes);
    o.template_ = std::move(*t);
    o.relationship_id = e.relationship_id;
    o.relationship_type = e.relationship_type;
    if (i < w.shared_string_cells.size()) o.shared_string_cells = std::move(w.shared_string_cells[i]);
    if (i < w.inline_string_cells.size()) o.inline_string_cells = std::move(w.inline_string_cells[i]);
    if (i < w.dynamic_array_anchors.size()) o.dynamic_array_anchors = std::move(w.dynamic_array_anchors[i]);
    if (i < w.row_styles.size()) o.row_styles = std::move(w.row_styles[i]);
    o.cells_off_their_rows = i < w.cells_off_their_rows.size() && w.cells_off_their_rows[i];
    o.sheet_id = e.sheet_id ? *e.sheet_id : static_cast<std::uint32_t>(i + 1);
    src.sheet_origins.push_back(std::move(o));
  }

  src.shared_strings_part = related(w.shared_strings_part);
  src.styles_part = related(w.styles_part);
  src.theme_part = related(w.theme_part);
  src.metadata_part = related(w.metadata_part);
  src.cell_metadata = std::move(w.cell_metadata);
  if (w.shared_strings_part && w.shared_strings_part->bytes) {
    const opc::SharedBytes* b = find_shared(parts, w.shared_strings_part->path);
    auto t = b ? opc::PartTemplate::parse(*b) : opc::PartTemplate::parse(*w.shared_strings_part->bytes);
    if (!t) return fail(std::move(t.error()));
    src.shared_strings_template = std::move(*t);
  }
  for (const opc::AttributeList& rel : src.workbook_relationships) {
    if (!opc::relationship_type_is(rel, "calcChain")) continue;
    if (auto t = opc::relationship_target(rel, folder)) src.calc_chain_parts.push_back(RelatedPart{t->path, t->id});
  }
  if (auto chain = default_calc_chain(parts, folder); chain && src.calc_chain_parts.empty())
    src.calc_chain_parts.push_back(RelatedPart{std::move(*chain), std::nullopt});
  if (w.styles_part && w.styles_part->bytes) {
    const opc::SharedBytes* b = find_shared(parts, w.styles_part->path);
    auto t = b ? opc::PartTemplate::parse(*b) : opc::PartTemplate::parse(*w.styles_part->bytes);
    if (!t) return fail(std::move(t.error()));
    src.styles_template = std::move(*t);
  }
  auto ct_found = find_text_part(parts, "[Content_Types].xml");
  if (!ct_found) return fail(std::move(ct_found.error()));
  if (const auto& ct = *ct_found) {
    auto list = opc::read_content_types(*ct);
    if (!list) return fail(std::move(list.error()));
    src.content_types = std::move(*list);
  }
  opc::PartContentTypes part_types;
  for (const opc::PackagePart& p : parts)
    if (auto ct = opc::content_type_of_part(src.content_types, p.name)) part_types.push_back(std::move(*ct));
  std::vector<std::string> sheet_names, sheet_paths;
  for (const auto& s : w.model.sheets) sheet_names.push_back(s.name);
  for (const auto& o : src.sheet_origins) sheet_paths.push_back(o.part_path);
  auto inv = opc::build_package_inventory(parts, part_types, sheet_names, sheet_paths, w.reported_part_paths,
                                          charts ? &charts->inventory(w.model) : nullptr, src.workbook_part);
  if (!inv) return fail(std::move(inv.error()));
  src.inventory = std::move(*inv);
  for (const opc::PackagePart& p : parts) {
    if (!opc::is_relationships_part(p.name)) continue;
    if (auto ok = check_part_text(p.name, p.data); !ok) return fail(std::move(ok.error()));
    auto list = opc::read_internal_relationship_list(p.data);
    if (!list) {
      const SpreadsheetError& e = list.error();
      if (!e.has_payload()) return fail(e);
      const std::string why = e.kind == SpreadsheetErrorKind::Malformed ? e.payload : e.display();
      return fail(SpreadsheetError::malformed(fmt::format("part {}: {}", p.name, why)));
    }
    src.relationship_parts.emplace(opc::part_key(p.name), std::move(*list));
  }
  if (auto pr = opc::find_part(parts, "_rels/.rels")) {
    auto list = opc::read_relationship_list(*pr);
    if (!list) return fail(std::move(list.error()));
    opc::keep_last_of_each_id(*list);
    src.package_relationships = std::move(*list);
  }
  if (auto roles = check_part_roles(src, parts, src.workbook_part); !roles) return fail(std::move(roles.error()));
  // Another part (the theme, say) in the shared strings' place reads as an
  // empty table, and every shared-string cell as empty.
  if (w.shared_strings_root) {
    return fail(SpreadsheetError::malformed(
        fmt::format("the shared strings part's root element is <{}>", *w.shared_strings_root)));
  }
  // A save writes a sheet's data inside the part's root: under any other root
  // (or a root of another namespace, which no other reader reads as a sheet)
  // the data it writes would not be read back.
  for (std::size_t i = 0; i < src.sheet_origins.size(); ++i) {
    const opc::PartTemplate& t = src.sheet_origins[i].template_;
    if (auto ok = check_sheet_root(t); !ok) return fail(in_sheet(std::move(ok.error()), w.sheet_entries[i].name));
  }
  src.baseline = w.model;
  src.rich_shared_strings = std::move(w.rich_shared_strings);
  src.table_parts = std::move(w.table_parts);
  src.active_tab = w.active_tab;
  src.parts = std::move(parts);

  out.model = std::move(w.model);
  out.source_dimensions = std::move(w.source_dimensions);
  out.style_source = std::move(w.style_source);
  out.active_tab = w.active_tab;
  return out;
}

std::uint8_t sheet_visibility_at(const std::vector<SheetOrigin>& origins, std::size_t index) noexcept {
  if (index >= origins.size()) return 255;
  const std::string* state = opc::find_attribute_by_local_name(origins[index].sheet_attributes, "state");
  if (!state) return 0;
  if (*state == "visible") return 0;
  if (*state == "hidden") return 1;
  if (*state == "veryHidden") return 2;
  return 3;
}

bool sheet_origin_is_worksheet(const SheetOrigin& origin) noexcept {
  if (!origin.relationship_type) return true;
  return relationship_type_tail(*origin.relationship_type) == "worksheet";
}

bool sheet_origin_is_worksheet_at(const std::vector<SheetOrigin>& origins, std::size_t index) noexcept {
  return index >= origins.size() || sheet_origin_is_worksheet(origins[index]);
}

}  // namespace vantreo::read
