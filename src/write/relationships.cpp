#include "write/relationships.hpp"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>

#include "opc/namespaces.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

std::string write_relationships_part(const std::vector<opc::AttributeList>& relationships) {
  std::string out;
  XmlWriter w(out);
  w.declaration();
  w.open("Relationships").attr("xmlns", opc::ns::kPackageRelationships).close();
  for (const opc::AttributeList& rel : relationships) write_start_tag(out, "Relationship", rel, true);
  w.end("Relationships");
  return out;
}

std::string next_relationship_id(IdSet& used) {
  for (std::uint64_t n = 1;; ++n) {
    std::string id = fmt::format("rId{}", n);
    if (!used.count(id)) {
      used.insert(id);
      return id;
    }
  }
}

const std::string* relationship_id_of(const opc::AttributeList& rel) { return opc::find_attribute_by_local_name(rel, "Id"); }

std::optional<std::string_view> relationship_type_tail_of(const opc::AttributeList& rel) {
  const std::string* t = opc::find_attribute_by_local_name(rel, "Type");
  if (!t) return std::nullopt;
  std::size_t slash = t->rfind('/');
  if (slash == std::string::npos) return std::string_view(*t);
  return std::string_view(*t).substr(slash + 1);
}

std::string transitional_type(std::string_view kind) { return fmt::format("{}{}", opc::ns::kRelTypeBase, kind); }

std::string relationship_type_for(const std::vector<opc::AttributeList>& relationships, std::string_view kind,
                                  std::string_view default_type) {
  for (const auto& rel : relationships) {
    const std::string* t = opc::find_attribute_by_local_name(rel, "Type");
    if (!t) continue;
    std::size_t slash = t->rfind('/');
    std::string_view tail = slash == std::string::npos ? std::string_view(*t) : std::string_view(*t).substr(slash + 1);
    if (tail == kind) return *t;
  }
  constexpr std::string_view kStrictSuffix = "/officeDocument/relationships";
  for (const auto& rel : relationships) {
    const std::string* t = opc::find_attribute_by_local_name(rel, "Type");
    if (!t) continue;
    std::size_t slash = t->rfind('/');
    if (slash == std::string::npos) continue;
    std::string_view base = std::string_view(*t).substr(0, slash);
    if (base.size() > 28 && base.ends_with(kStrictSuffix)) return fmt::format("{}/{}", base, kind);
  }
  return std::string(default_type);
}

opc::AttributeList new_relationship(std::string id, std::string type, std::string target) {
  return {{"Id", std::move(id)}, {"Type", std::move(type)}, {"Target", std::move(target)}};
}

std::string relationship_target_for(std::string_view workbook_folder, std::string_view path) {
  path = opc::strip_leading_slashes(path);
  if (workbook_folder.empty()) return std::string(path);
  if (path.size() > workbook_folder.size() && path.starts_with(workbook_folder) && path[workbook_folder.size()] == '/')
    return std::string(path.substr(workbook_folder.size() + 1));
  return fmt::format("/{}", path);
}

std::string rewrite_workbook_rels(const read::SourcePackage& source, const std::vector<SheetPartPlan>& plans,
                                  const std::optional<PartSlot>& shared_strings, const std::optional<PartSlot>& styles,
                                  const std::optional<PartSlot>& theme, bool modified,
                                  const std::optional<PartSlot>& metadata) {
  std::vector<const opc::AttributeList*> wanted;
  for (const auto& p : plans) wanted.push_back(&p.relationship);
  for (const auto* s : {&shared_strings, &styles, &theme, &metadata})
    if (*s) wanted.push_back(&(*s)->relationship);
  std::map<std::string, const opc::AttributeList*, std::less<>> by_id;
  for (const auto* w : wanted)
    if (const std::string* id = relationship_id_of(*w)) by_id.emplace(*id, w);
  IdSet managed;
  for (const auto& o : source.sheet_origins)
    if (o.relationship_id) managed.insert(*o.relationship_id);
  // A relationship that led to no part is not the writer's: see below. One
  // that led to a part is matched by its kind too: under a repeated Id
  // another kind's relationship is not its.
  std::set<std::pair<std::string, std::string_view>, std::less<>> managed_related;
  const std::pair<const std::optional<read::RelatedPart>*, std::string_view> related[] = {
      {&source.shared_strings_part, "sharedStrings"}, {&source.styles_part, "styles"}, {&source.theme_part, "theme"}};
  for (const auto& [p, kind] : related)
    if (*p && (*p)->relationship_id && opc::find_part(source.parts, (*p)->path))
      managed_related.emplace(*(*p)->relationship_id, kind);

  std::vector<opc::AttributeList> out;
  IdSet written;
  for (const opc::AttributeList& rel : source.workbook_relationships) {
    auto tail = relationship_type_tail_of(rel);
    if (modified && tail && *tail == "calcChain") continue;
    const std::string* id = relationship_id_of(rel);
    if (id) {
      auto it = by_id.find(*id);
      if (it != by_id.end() && !written.count(*id)) {
        out.push_back(*it->second);
        written.insert(*id);
        continue;
      }
      if (managed.count(*id) || (tail && managed_related.count(std::pair(*id, *tail)))) continue;
    }
    // A kind the writer writes is its own; one it does not write keeps the
    // source's relationship, which may lead nowhere: dropped, a reader would
    // take the kind's default part instead.
    if (tail && ((*tail == "sharedStrings" && shared_strings) || (*tail == "styles" && styles) ||
                 (*tail == "theme" && theme) || (*tail == "sheetMetadata" && metadata)))
      continue;
    out.push_back(rel);
    if (id) written.insert(*id);
  }
  for (const auto* w : wanted) {
    const std::string* id = relationship_id_of(*w);
    if (!id || written.count(*id)) continue;
    written.insert(*id);
    out.push_back(*w);
  }
  return write_relationships_part(out);
}

std::string rewrite_package_rels(const std::vector<opc::AttributeList>& package_relationships,
                                 std::string_view workbook_part) {
  std::vector<opc::AttributeList> rels = package_relationships;
  for (const auto& r : rels) {
    auto tail = relationship_type_tail_of(r);
    if (tail && *tail == "officeDocument") return write_relationships_part(rels);
  }
  IdSet used;
  for (const auto& r : rels)
    if (const std::string* id = relationship_id_of(r)) used.insert(*id);
  std::string id = next_relationship_id(used);
  std::string type = relationship_type_for(rels, "officeDocument", transitional_type("officeDocument"));
  rels.push_back(new_relationship(std::move(id), std::move(type), std::string(workbook_part)));
  return write_relationships_part(rels);
}

SheetPlanState make_sheet_plan_state(const read::SourcePackage& source) {
  SheetPlanState s;
  for (const auto& r : source.workbook_relationships)
    if (const std::string* id = relationship_id_of(r)) s.used_relationship_ids.insert(*id);
  for (const auto& p : source.parts) s.used_part_keys.insert(opc::part_key(p.name));
  std::uint32_t max_id = 0;
  bool any = false;
  for (const auto& o : source.sheet_origins) {
    s.used_sheet_ids.insert(o.sheet_id);
    max_id = std::max(max_id, o.sheet_id);
    any = true;
  }
  s.next_sheet_id = any ? std::uint64_t(max_id) + 1 : 1;
  s.worksheet_type = relationship_type_for(source.workbook_relationships, "worksheet", transitional_type("worksheet"));
  s.workbook_folder = opc::part_folder(source.workbook_part);
  return s;
}

opc::SpreadsheetResult<SheetPartPlan> allocate_worksheet_id(SheetPlanState& state, const read::SourcePackage& source,
                                                            std::optional<std::size_t> origin) {
  constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint32_t>::max();
  if (origin && *origin < source.sheet_origins.size() && !state.claimed.count(*origin)) {
    state.claimed.insert(*origin);
    const read::SheetOrigin& o = source.sheet_origins[*origin];
    SheetPartPlan p;
    p.origin = *origin;
    p.part_path = o.part_path;
    const opc::AttributeList* found = nullptr;
    if (o.relationship_id) {
      for (const auto& r : source.workbook_relationships) {
        const std::string* id = relationship_id_of(r);
        if (id && *id == *o.relationship_id) {
          found = &r;
          break;
        }
      }
    }
    if (found) {
      p.relationship = *found;
    } else {
      std::string id = next_relationship_id(state.used_relationship_ids);
      p.relationship = new_relationship(std::move(id), o.relationship_type ? *o.relationship_type : state.worksheet_type,
                                        relationship_target_for(state.workbook_folder, o.part_path));
    }
    p.sheet_attributes = o.sheet_attributes;
    p.sheet_id = o.sheet_id;
    return p;
  }
  SheetPartPlan p;
  for (std::uint64_t n = 1;; ++n) {
    std::string path = opc::resolve_target_path(state.workbook_folder, fmt::format("worksheets/sheet{}.xml", n));
    std::string key = opc::part_key(path);
    if (state.used_part_keys.count(key)) continue;
    state.used_part_keys.insert(std::move(key));
    p.part_path = std::move(path);
    break;
  }
  std::string id = next_relationship_id(state.used_relationship_ids);
  p.relationship =
      new_relationship(std::move(id), state.worksheet_type, relationship_target_for(state.workbook_folder, p.part_path));
  std::optional<std::uint32_t> sheet_id;
  while (state.next_sheet_id <= kMaxId) {
    auto candidate = static_cast<std::uint32_t>(state.next_sheet_id++);
    if (!state.used_sheet_ids.count(candidate)) {
      sheet_id = candidate;
      break;
    }
  }
  if (!sheet_id) {
    // The set is ordered: the first gap from 1 upward is found in one walk.
    std::uint64_t expect = 1;
    for (std::uint32_t used : state.used_sheet_ids) {
      if (used == 0) continue;
      if (used > expect) break;
      expect = std::uint64_t(used) + 1;
    }
    if (expect > kMaxId) return opc::fail(opc::SpreadsheetError::malformed("worksheet ids exhausted"));
    sheet_id = static_cast<std::uint32_t>(expect);
  }
  state.used_sheet_ids.insert(*sheet_id);
  p.sheet_id = *sheet_id;
  return p;
}

opc::SpreadsheetResult<std::vector<SheetPartPlan>> assign_new_sheet_parts(
    const std::vector<std::optional<std::size_t>>& origins, const read::SourcePackage& source, SheetPlanState& state) {
  std::vector<SheetPartPlan> plans;
  plans.reserve(origins.size());
  for (const auto& o : origins) {
    auto p = allocate_worksheet_id(state, source, o);
    if (!p) return opc::fail(std::move(p.error()));
    plans.push_back(std::move(*p));
  }
  return plans;
}

}  // namespace vantreo::write
