#include "write/content_types.hpp"

#include <deque>
#include <map>
#include <unordered_map>

#include "base/unicode.hpp"
#include "opc/inventory.hpp"
#include "opc/namespaces.hpp"
#include "write/cell_metadata.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace {

constexpr std::string_view kWorkbookType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
constexpr std::string_view kRelsType = "application/vnd.openxmlformats-package.relationships+xml";

std::string resolve(std::string_view folder, std::string_view target) {
  std::vector<std::string_view> segs;
  if (target.starts_with('/')) {
    target.remove_prefix(1);
  } else {
    std::size_t p = 0;
    while (p <= folder.size() && !folder.empty()) {
      std::size_t q = folder.find('/', p);
      if (q == std::string_view::npos) q = folder.size();
      if (q > p) segs.push_back(folder.substr(p, q - p));
      p = q + 1;
    }
  }
  std::size_t p = 0;
  while (p <= target.size()) {
    std::size_t q = target.find('/', p);
    if (q == std::string_view::npos) q = target.size();
    std::string_view s = target.substr(p, q - p);
    if (s == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!s.empty() && s != ".") {
      segs.push_back(s);
    }
    p = q + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out += '/';
    out += segs[i];
  }
  return out;
}

std::string rels_part_of(std::string_view target) {
  std::size_t slash = target.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(target) + ".rels";
  return std::string(target.substr(0, slash)) + "/_rels/" + std::string(target.substr(slash + 1)) + ".rels";
}

std::string_view folder_of(std::string_view target) {
  std::size_t slash = target.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : target.substr(0, slash);
}

bool is_strict(const read::SourcePackage& source) {
  const auto& ns = source.workbook_template.root_namespace;
  return ns && *ns == opc::ns::kSpreadsheetMlStrict;
}

}  // namespace

KeySet reachable_parts(std::span<const opc::PackagePart> parts, const RelationshipLists& lists) {
  KeySet present;
  for (const auto& p : parts) present.insert(opc::part_key(p.name));
  KeySet set;
  set.insert(opc::part_key("[Content_Types].xml"));
  std::deque<std::string> queue;
  auto visit_rels = [&](const std::string& rels_key, std::string_view folder) {
    if (!present.count(rels_key)) return;
    set.insert(rels_key);
    auto it = lists.find(rels_key);
    if (it == lists.end()) return;
    for (const auto& r : it->second) queue.push_back(resolve(folder, r.target));
  };
  visit_rels(opc::part_key("_rels/.rels"), "");
  while (!queue.empty()) {
    std::string target = std::move(queue.front());
    queue.pop_front();
    std::string key = opc::part_key(target);
    if (set.count(key)) continue;
    set.insert(key);
    std::string rels_key = opc::part_key(rels_part_of(target));
    if (set.count(rels_key)) continue;
    visit_rels(rels_key, folder_of(target));
  }
  return set;
}

opc::SpreadsheetResult<KeySet> prune_unreachable_parts(SaveParts& parts, const read::SourcePackage& source) {
  const KeySet before = reachable_parts(source.parts, source.relationship_parts);
  RelationshipLists lists = source.relationship_parts;
  std::vector<opc::PackagePart> current;
  for (const auto& e : parts.entries()) {
    if (e.kind == SaveParts::Kind::Removed) continue;
    current.push_back(opc::PackagePart{e.name, e.data});
    if (e.kind != SaveParts::Kind::Generated || !opc::is_relationships_part(e.name)) continue;
    auto list = opc::read_internal_relationship_list(e.data);
    if (!list) return opc::fail(std::move(list.error()));
    lists.insert_or_assign(opc::part_key(e.name), std::move(*list));
  }
  const KeySet after = reachable_parts(current, lists);
  KeySet removed;
  for (const auto& p : current) {
    std::string key = opc::part_key(p.name);
    if (before.count(key) && !after.count(key)) {
      parts.remove(p.name);
      removed.insert(std::move(key));
    }
  }
  return removed;
}

std::string rewrite_content_types(const read::SourcePackage& source, const SaveParts& parts,
                                  const std::vector<SheetPartPlan>& plans,
                                  const std::optional<PartSlot>& shared_strings, const std::optional<PartSlot>& styles,
                                  const std::optional<PartSlot>& theme, bool modified, const KeySet& removed,
                                  const std::optional<PartSlot>& metadata) {
  const bool strict = is_strict(source);
  const auto& entries = source.content_types;
  // Only an Override counts: taking the extension's Default here would give
  // a worksheet "application/xml" and drop its Override.
  auto override_for = [&](std::string_view name) -> std::optional<std::string> {
    const std::string key = opc::part_key(name);
    for (const auto& e : entries) {
      if (e.kind != "Override") continue;
      const std::string* pn = opc::find_attribute_by_local_name(e.attributes, "PartName");
      if (!pn || opc::part_key(*pn) != key) continue;
      if (const std::string* ct = opc::find_attribute_by_local_name(e.attributes, "ContentType")) return *ct;
    }
    return std::nullopt;
  };
  // Part key -> (the name as the part is stored, its content type).
  std::map<std::string, std::pair<std::string, std::string>> wanted;
  auto want = [&](std::string_view name, std::string type) {
    wanted[opc::part_key(name)] = {parts.name_for(name), std::move(type)};
  };
  want(source.workbook_part, override_for(source.workbook_part).value_or(std::string(kWorkbookType)));
  std::string worksheet_fallback = strict ? "application/vnd.ms-excel.worksheet+xml"
                                          : "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
  for (const auto& o : source.sheet_origins) {
    bool ws = true;
    if (o.relationship_type) {
      std::string_view t = *o.relationship_type;
      std::size_t slash = t.rfind('/');
      ws = slash == std::string_view::npos || t.substr(slash + 1) == "worksheet";
    }
    if (!ws) continue;
    if (auto ct = override_for(o.part_path)) worksheet_fallback = *ct;
    break;
  }
  for (const auto& p : plans) {
    std::optional<std::string> ct;
    if (p.origin && *p.origin < source.sheet_origins.size()) ct = override_for(source.sheet_origins[*p.origin].part_path);
    want(p.part_path, ct.value_or(worksheet_fallback));
  }
  auto slot_type = [&](const std::optional<PartSlot>& slot, const std::optional<read::RelatedPart>& src,
                       std::string_view transitional, std::string_view strict_type) {
    if (!slot) return;
    std::optional<std::string> ct;
    if (src) ct = override_for(src->path);
    want(slot->path, ct.value_or(std::string(strict ? strict_type : transitional)));
  };
  slot_type(shared_strings, source.shared_strings_part,
            "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml",
            "application/vnd.ms-excel.sharedStrings+xml");
  slot_type(styles, source.styles_part, "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml",
            "application/vnd.ms-excel.styles+xml");
  slot_type(theme, source.theme_part, "application/vnd.openxmlformats-officedocument.theme+xml",
            "application/vnd.openxmlformats-officedocument.theme+xml");
  slot_type(metadata, std::nullopt, kSheetMetadataContentType, kSheetMetadataContentType);

  KeySet managed;
  managed.insert(opc::part_key(source.workbook_part));
  for (const auto& o : source.sheet_origins) managed.insert(opc::part_key(o.part_path));
  for (const auto* p : {&source.shared_strings_part, &source.styles_part, &source.theme_part})
    if (*p && opc::find_part(source.parts, (*p)->path)) managed.insert(opc::part_key((*p)->path));
  KeySet calc;
  for (const auto& c : source.calc_chain_parts) calc.insert(opc::part_key(c.path));

  std::vector<opc::ContentTypeEntry> out;
  std::map<std::string, std::string> defaults;
  KeySet written;
  for (const auto& e : entries) {
    if (e.kind == "Default") {
      if (const std::string* ext = opc::find_attribute_by_local_name(e.attributes, "Extension")) {
        std::string lower = base::ascii_lower(*ext);
        const std::string* ct = opc::find_attribute_by_local_name(e.attributes, "ContentType");
        defaults.emplace(std::move(lower), ct ? *ct : std::string());
      }
      out.push_back(e);
      continue;
    }
    const std::string* name = opc::find_attribute_by_local_name(e.attributes, "PartName");
    if (!name) {
      out.push_back(e);
      continue;
    }
    std::string key = opc::part_key(*name);
    if (modified && calc.count(key)) continue;
    if (removed.count(key)) continue;
    if (managed.count(key)) {
      if (wanted.count(key) && !written.count(key)) {
        written.insert(key);
        out.push_back(e);
      }
      continue;
    }
    out.push_back(e);
  }
  for (const auto& [key, entry] : wanted) {
    const auto& [name, type] = entry;
    std::size_t dot = key.rfind('.');
    if (dot != std::string::npos) {
      auto d = defaults.find(key.substr(dot + 1));
      if (d != defaults.end() && d->second == type) continue;
    }
    if (written.count(key)) continue;
    out.push_back({"Override", {{"PartName", "/" + name}, {"ContentType", type}}});
  }
  if (!defaults.count("rels")) out.insert(out.begin(), {"Default", {{"Extension", "rels"}, {"ContentType", std::string(kRelsType)}}});
  if (!defaults.count("xml")) {
    out.insert(out.begin() + std::min<std::size_t>(1, out.size()),
               {"Default", {{"Extension", "xml"}, {"ContentType", "application/xml"}}});
  }
  std::string bytes;
  XmlWriter w(bytes);
  w.declaration();
  w.open("Types").attr("xmlns", opc::ns::kContentTypes).close();
  for (const auto& e : out) write_start_tag(bytes, e.kind, e.attributes, true);
  w.end("Types");
  return bytes;
}

}  // namespace vantreo::write
