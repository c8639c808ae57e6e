/*
 * Works out which package parts depend on worksheet cells (pivot tables, pivot caches and charts)
 * and how far down and right their ranges reach, so a caller can ask whether a row or column is
 * still referred to. An inventory entry without references means the extent is unknown, and the
 * lookup treats it as a match. The build first checks content types, relationships, drawings and
 * the workbook; one failure switches to a coarse listing with nothing interpreted. Otherwise cache
 * definitions are resolved before the entries are written, because records parts borrow the result
 * of the definition that claims them. Parsed trees are shared through one cache during a build.
 */
#include "opc/inventory.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/a1.hpp"
#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "opc/namespaces.hpp"
#include "opc/xml_tokenizer.hpp"

namespace vantreo::opc {

namespace {

// Zero-based limits: the last row is number 1048576 in cell text and the last column is XFD,
// number 16384. parse_cell therefore compares its one-based numbers with these plus 1.
constexpr std::uint32_t kLastRow = 1048575;
constexpr std::uint32_t kLastCol = 16383;
using Refs = std::optional<std::vector<SheetAreaRef>>;

bool ascii_ieq(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

std::string rel_type(std::string_view base, std::string_view name) { return fmt::format("{}{}", base, name); }

// Compares the whole type with both base forms, so a type that merely ends in the same word does
// not match. relationships_pass uses that difference to refuse such types.
bool type_in_full(std::string_view value, std::string_view name) {
  return value == rel_type(ns::kRelTypeBase, name) || value == rel_type(ns::kRelTypeBaseStrict, name);
}

std::string_view after_last_slash(std::string_view s) {
  std::size_t p = s.rfind('/');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

// Gives "xl/worksheets" for "xl/worksheets/sheet1.xml", and an empty string for a name without a
// slash.
std::string folder_of(std::string_view name) {
  std::size_t p = name.rfind('/');
  return p == std::string_view::npos ? std::string() : std::string(name.substr(0, p));
}

// An attribute occurs at most once: no two share the local name, and the one
// present is unprefixed or in the set.
bool at_most_once(const XmlElement& el, std::string_view local, NamespaceSet set) {
  const XmlAttribute* found = nullptr;
  for (const XmlAttribute& a : el.attributes) {
    if (local_name(a.name) != local) continue;
    if (found) return false;
    found = &a;
  }
  // Absence passes, so a caller that needs the attribute must test for it separately.
  if (!found) return true;
  return found->name.find(':') == std::string::npos || found->is(set, local);
}

// The count rules out absence, which at_most_once accepts; at_most_once then adds the namespace
// rule.
bool exactly_once(const XmlElement& el, std::string_view local, NamespaceSet set) {
  return count_attributes_with_local_name(el, local) == 1 && at_most_once(el, local, set);
}

std::vector<const XmlElement*> element_children(const XmlElement& el) {
  std::vector<const XmlElement*> out;
  for (const XmlNode& n : el.children) {
    if (const XmlElement* e = n.element()) out.push_back(e);
  }
  return out;
}

bool has_element_child(const XmlElement& el) {
  return std::any_of(el.children.begin(), el.children.end(), [](const XmlNode& n) { return n.is_element(); });
}

// The one child with this local name, in the SpreadsheetML set; null when
// there is none, a second one, or it is in another namespace.
const XmlElement* only_child(const XmlElement& el, std::string_view local) {
  const XmlElement* found = nullptr;
  for (const XmlNode& n : el.children) {
    const XmlElement* e = n.element();
    if (!e || local_name(e->name) != local) continue;
    if (found) return nullptr;
    found = e;
  }
  // The namespace is tested after the loop, so a second child with the same local name voids the
  // result even when it is from a foreign namespace.
  if (found && !found->is(ns::kSpreadsheetMlSet, local)) return nullptr;
  return found;
}

// Looks at el itself as well as its descendants, and at local names alone, so the namespace does
// not matter.
bool contains_local(const XmlElement& el, std::string_view local, std::size_t depth = 0) {
  if (local_name(el.name) == local) return true;
  if (depth >= kMaxXmlDepth) return true;  // too deep to be sure: treat as present
  for (const XmlNode& n : el.children) {
    if (const XmlElement* e = n.element(); e && contains_local(*e, local, depth + 1)) return true;
  }
  return false;
}

std::size_t count_local(const XmlElement& el, std::string_view local) {
  std::size_t n = local_name(el.name) == local ? 1 : 0;
  for (const XmlNode& c : el.children) {
    if (const XmlElement* e = c.element()) n += count_local(*e, local);
  }
  return n;
}

// The element trees of the parts the checks read, each part parsed at most
// once however many checks ask for it.
class PartTrees {
 public:
  explicit PartTrees(const PartList& parts) : parts_(parts) {}
  const PartList& parts() const noexcept { return parts_; }
  // The root of the named part; null when it is absent or does not parse.
  const XmlElement* root(std::string_view name) {
    auto it = trees_.find(name);
    if (it == trees_.end()) {
      std::optional<XmlElement> tree;
      if (auto bytes = find_part(parts_, name))
        if (auto t = parse_part_tree(*bytes)) tree = std::move(*t);
      it = trees_.emplace(std::string(name), std::move(tree)).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  // Held by reference: the list must outlive this object.
  const PartList& parts_;
  // A failed lookup or parse is stored as an empty optional, so it is not tried again. Map nodes
  // keep their address, so pointers handed out by root() stay valid while later parts are added.
  std::map<std::string, std::optional<XmlElement>, std::less<>> trees_;
};

struct PartRel {
  std::string id;
  std::string type;
  std::string target_key;
};

// Gives an empty list when the relationships part is absent or does not parse; a caller that must
// tell these apart runs relationships_pass as well. Targets are resolved against the source part's
// folder and then put through part_key, so they can be compared with the keys of part names.
std::vector<PartRel> part_relationships(PartTrees& trees, std::string_view name) {
  std::vector<PartRel> out;
  const XmlElement* root = trees.root(rels_path_for(name));
  if (!root) return out;
  std::string folder = folder_of(name);
  for (InternalRelationship& r : internal_relationships(root->children)) {
    out.push_back(PartRel{std::move(r.id), std::move(r.type), part_key(resolve_target_path(folder, r.target))});
  }
  return out;
}

bool is_pivot_part(std::string_view name, const PartContentTypes& types) {
  std::string key = part_key(name);
  // The folder test skips relationship files, which sit below the same folders, as in
  // "xl/pivottables/_rels/". A part stored elsewhere can still qualify through its content type.
  if (key.find("_rels/") == std::string::npos &&
      (key.starts_with("xl/pivottables/") || key.starts_with("xl/pivotcache/"))) {
    return true;
  }
  for (const auto& [k, ct] : types) {
    if (k == key && (ascii_ieq(ct, ns::kPivotCacheDefinitionType) || ascii_ieq(ct, ns::kPivotCacheRecordsType) ||
                     ascii_ieq(ct, ns::kPivotTableType))) {
      return true;
    }
  }
  return false;
}

// The content-types part.
bool content_types_pass(PartTrees& trees) {
  const XmlElement* root = trees.root("[Content_Types].xml");
  if (!root || !root->is(ns::kContentTypesSet, "Types")) return false;
  // Both sets hold normalized spellings, so two Default entries for "xml" and "XML" count as a
  // duplicate and fail the check.
  std::set<std::string> overrides, defaults;
  for (const XmlNode& n : root->children) {
    const XmlElement* e = n.element();
    if (!e) continue;
    if (has_element_child(*e)) return false;
    for (std::string_view a : {"PartName", "ContentType", "Extension"}) {
      if (!at_most_once(*e, a, ns::kContentTypesSet)) return false;
    }
    auto ct = attr_by_local_name(*e, "ContentType");
    // A content type made up of white space counts as missing.
    if (!ct || base::trim_white_space(*ct).empty()) return false;
    if (e->is(ns::kContentTypesSet, "Override")) {
      auto pn = attr_by_local_name(*e, "PartName");
      // The length test refuses a bare "/", which names no part.
      if (!pn || pn->size() < 2 || (*pn)[0] != '/') return false;
      if (!overrides.insert(part_key(*pn)).second) return false;
    } else if (e->is(ns::kContentTypesSet, "Default")) {
      auto ext = attr_by_local_name(*e, "Extension");
      if (!ext || ext->empty() || ext->find('/') != std::string_view::npos) return false;
      if (!defaults.insert(base::ascii_lower(*ext)).second) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Whether one source part's relationships part, if any, reads cleanly.
bool relationships_pass(PartTrees& trees, std::string_view source) {
  const std::string rels = rels_path_for(source);
  if (!find_part(trees.parts(), rels)) return true;
  const XmlElement* root = trees.root(rels);
  // A relationships part that exists but does not parse fails here, while an absent one has
  // already passed above.
  if (!root || !root->is(ns::kPackageRelationshipsSet, "Relationships")) return false;
  std::set<std::string, std::less<>> ids;
  for (const XmlNode& n : root->children) {
    const XmlElement* e = n.element();
    if (!e) continue;
    if (!e->is(ns::kPackageRelationshipsSet, "Relationship") || has_element_child(*e)) return false;
    for (std::string_view a : {"Id", "Type", "Target", "TargetMode"}) {
      if (!at_most_once(*e, a, ns::kPackageRelationshipsSet)) return false;
    }
    auto type = attr_by_local_name(*e, "Type");
    if (!type || type->empty()) return false;
    std::string_view last = after_last_slash(*type);
    // Later steps pick relationships with type_in_full and would silently skip a type that ends in
    // one of these words under another base. Refusing it here sends the build to the fallback
    // instead of losing a dependency.
    for (std::string_view full : {"drawing", "chart", "pivotTable", "pivotCacheRecords"}) {
      if (last == full && !type_in_full(*type, full)) return false;
    }
    auto target = attr_by_local_name(*e, "Target");
    if (!target || target->empty()) return false;
    // A missing TargetMode is accepted; a present one must match one of the two words exactly,
    // case included.
    if (auto mode = attr_by_local_name(*e, "TargetMode"); mode && *mode != "Internal" && *mode != "External") {
      return false;
    }
    auto id = attr_by_local_name(*e, "Id");
    // Ids must be unique because a cache definition finds its records part by id and stops at the
    // first match.
    if (!id || id->empty() || !ids.insert(std::string(*id)).second) return false;
  }
  return true;
}

// Whether one drawing part reads cleanly.
bool drawing_passes(PartTrees& trees, std::string_view drawing) {
  const XmlElement* root = trees.root(drawing);
  if (!root || !has_valid_qualified_names(*root)) return false;
  if (local_name(root->name) == "wsDr" && root->is(ns::kSpreadsheetDrawingSet, "wsDr")) {
    for (const XmlNode& n : root->children) {
      const XmlElement* e = n.element();
      // An anchor nested too deep to count yields the largest 64-bit value, which also exceeds 1
      // and so fails here. A drawing whose root is not wsDr skips this test and passes.
      if (e && is_drawing_anchor_element(*e) && count_chart_rid_refs(*e) > 1) return false;
    }
  }
  return true;
}

// The workbook part.
bool workbook_passes(PartTrees& trees, std::string_view workbook_part) {
  const XmlElement* root = trees.root(workbook_part);
  if (!root) return false;
  const XmlElement* sheets = only_child(*root, "sheets");
  if (!sheets) return false;
  std::size_t direct = 0;
  for (const XmlNode& n : sheets->children) {
    const XmlElement* e = n.element();
    if (!e || local_name(e->name) != "sheet") continue;
    ++direct;
    if (!e->is(ns::kSpreadsheetMlSet, "sheet")) return false;
    // The count refuses a second attribute with local name "id" in whatever namespace, and the
    // lookup then demands that the single one is a relationship id.
    if (count_attributes_with_local_name(*e, "id") != 1 || !e->attr_ns(ns::kSheetRelationshipIdSet, "id")) return false;
    if (!at_most_once(*e, "name", ns::kSpreadsheetMlSet) || !at_most_once(*e, "sheetId", ns::kSpreadsheetMlSet)) {
      return false;
    }
  }
  // Every sheet element in the workbook must be a direct child of sheets. With two direct ones and
  // a third inside a wrapper element, direct is 2 and the count is 3, so the check fails.
  return count_local(*root, "sheet") == direct;
}

// Reads one source range as a list of one entry. An element carrying a name or id attribute is
// refused even when sheet and ref are present, since the range may then not be the one written in
// ref.
Refs area_of(const XmlElement& el) {
  if (count_attributes_with_local_name(el, "name") != 0 || count_attributes_with_local_name(el, "id") != 0) {
    return std::nullopt;
  }
  if (!exactly_once(el, "sheet", ns::kSpreadsheetMlSet) || !exactly_once(el, "ref", ns::kSpreadsheetMlSet)) {
    return std::nullopt;
  }
  auto area = parse_normalized_area(*attr_by_local_name(el, "ref"));
  if (!area) return std::nullopt;
  // Keeps just the far corner, which is what find_reference compares: ref "A1:D10" gives last row
  // 9 and last column 3. The dereferences rely on exactly_once having found both attributes.
  return std::vector<SheetAreaRef>{{std::string(*attr_by_local_name(el, "sheet")), area->last_row, area->last_col}};
}

// Gives the source ranges of a pivot cache, or nullopt when the source has a shape not handled
// here. It is all or nothing: one range set that cannot be read voids the whole list, because a
// partial list would hide a dependency.
Refs cache_definition_refs(const XmlElement& root) {
  const XmlElement* source = only_child(root, "cacheSource");
  if (!source) return std::nullopt;
  auto kids = element_children(*source);
  if (kids.size() != 1) return std::nullopt;
  if (!at_most_once(*source, "type", ns::kSpreadsheetMlSet)) return std::nullopt;
  // A missing type attribute is read as "worksheet".
  std::string_view type = attr_by_local_name(*source, "type").value_or("worksheet");
  const XmlElement& only = *kids[0];
  if (type == "worksheet") {
    if (!only.is(ns::kSpreadsheetMlSet, "worksheetSource")) return std::nullopt;
    return area_of(only);
  }
  if (type == "consolidation") {
    if (!only.is(ns::kSpreadsheetMlSet, "consolidation")) return std::nullopt;
    const XmlElement* range_sets = nullptr;
    for (const XmlElement* e : element_children(only)) {
      if (e->is(ns::kSpreadsheetMlSet, "pages")) continue;
      if (!e->is(ns::kSpreadsheetMlSet, "rangeSets") || range_sets) return std::nullopt;
      range_sets = e;
    }
    if (!range_sets) return std::nullopt;
    std::vector<SheetAreaRef> out;
    for (const XmlElement* e : element_children(*range_sets)) {
      if (!e->is(ns::kSpreadsheetMlSet, "rangeSet")) return std::nullopt;
      auto a = area_of(*e);
      if (!a) return std::nullopt;
      out.push_back(std::move(a->front()));
    }
    // An empty list would match no row or column in find_reference, so a source without range sets
    // is reported as unknown instead.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Gives the table's far corner once for each hosting sheet, pushed out by the page counts. With
// ref "A3:C20", rowPageCount 2 and colPageCount 1, the last row goes from 19 to 21 and the last
// column from 2 to 3.
Refs pivot_table_refs(const XmlElement& root, const std::vector<std::string>* hosts) {
  const XmlElement* loc = only_child(root, "location");
  if (!loc || count_attributes_with_local_name(*loc, "ref") != 1) return std::nullopt;
  auto area = parse_normalized_area(*attr_by_local_name(*loc, "ref"));
  if (!area) return std::nullopt;
  std::uint32_t counts[2] = {0, 0};
  const char* names[2] = {"rowPageCount", "colPageCount"};
  for (int i = 0; i < 2; ++i) {
    std::size_t c = count_attributes_with_local_name(*loc, names[i]);
    if (c > 1) return std::nullopt;
    // An absent count leaves the zero from the initializer; a present one that is not a number
    // voids the result.
    if (c == 1) {
      auto v = base::parse_unsigned<std::uint32_t>(base::trim_white_space(*attr_by_local_name(*loc, names[i])));
      if (!v) return std::nullopt;
      counts[i] = *v;
    }
  }
  // Adds in 64 bits and clamps to the sheet edge. In 32 bits, last row 19 plus a count of
  // 4294967295 would wrap to 18 and shrink the area; here it becomes 1048575.
  auto sat_add = [](std::uint32_t a, std::uint32_t b, std::uint32_t cap) {
    std::uint64_t s = static_cast<std::uint64_t>(a) + b;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(s, cap));
  };
  // The location does not say which sheet it is on, so without a host the reference stays unknown.
  if (!hosts || hosts->empty()) return std::nullopt;
  std::vector<SheetAreaRef> out;
  for (const std::string& sheet : *hosts) {
    out.push_back({sheet, sat_add(area->last_row, counts[0], kLastRow), sat_add(area->last_col, counts[1], kLastCol)});
  }
  return out;
}

// The local name of a pivot part's root when it is in SpreadsheetML.
std::optional<std::string> pivot_kind(std::string_view bytes) {
  std::string decoded;
  auto text = utf8_text_of_part(bytes, decoded);
  if (!text) return std::nullopt;
  XmlTokenizer tok(*text, XmlTokenizerOptions{false, kMaxXmlDepth});
  XmlEvent ev;
  std::optional<std::string> kind;
  bool seen_root = false;
  for (;;) {
    // The loop goes on to the end of the part after the root is seen, so a tokenizer error further
    // down still voids the kind.
    if (!tok.next(ev)) return std::nullopt;
    if (ev.kind == XmlEventKind::Eof) break;
    if (seen_root || (ev.kind != XmlEventKind::StartTag && ev.kind != XmlEventKind::EmptyTag)) continue;
    seen_root = true;
    std::size_t colon = ev.name.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : ev.name.substr(0, colon);
    // The namespace is resolved from the root's own declarations: a root named
    // "x:pivotCacheRecords" needs "xmlns:x", an unprefixed one needs "xmlns". If the declaration
    // is absent or has another value, the kind stays empty.
    std::string decl = prefix.empty() ? std::string("xmlns") : fmt::format("xmlns:{}", prefix);
    auto attrs = read_attribute_list(ev.body);
    if (!attrs) return std::nullopt;
    for (const AttributeEntry& a : *attrs) {
      if (a.name != decl) continue;
      for (std::string_view u : ns::kSpreadsheetMlSet) {
        if (a.value == u) kind = std::string(local_name_after_first_colon(ev.name));
      }
      break;
    }
  }
  return kind;
}

// Each referenced sheet must match exactly one name, ignoring ASCII case. An unknown sheet, or two
// sheets differing just in case, makes the target ambiguous, so the whole list is dropped and the
// part counts as unknown.
void check_sheets(Refs& refs, std::span<const std::string> sheet_names) {
  if (!refs) return;
  for (const SheetAreaRef& r : *refs) {
    std::size_t matches = 0;
    for (const std::string& s : sheet_names) matches += ascii_ieq(r.sheet_name, s) ? 1 : 0;
    if (matches != 1) {
      refs.reset();
      return;
    }
  }
}

bool is_chart_content_type(std::string_view ct) {
  return ascii_ieq(ct, ns::kChartType) || ascii_ieq(ct, ns::kChartExType);
}

// Tests the value of each attribute whatever its name or element, because the fallback may be
// looking at a content-types part that failed the structure checks.
bool attribute_value_is_dependent(const XmlElement& el, std::size_t depth) {
  for (const XmlAttribute& a : el.attributes) {
    for (std::string_view t : {ns::kPivotCacheDefinitionType, ns::kPivotCacheRecordsType, ns::kPivotTableType,
                               ns::kChartType, ns::kChartExType}) {
      if (ascii_ieq(a.value, t)) return true;
    }
  }
  if (depth >= kMaxXmlDepth) return false;
  for (const XmlNode& n : el.children) {
    if (const XmlElement* e = n.element(); e && attribute_value_is_dependent(*e, depth + 1)) return true;
  }
  return false;
}

// Decides for the package as a whole: if a part's folder or a content-type value points to pivots
// or charts, every part is listed as unknown; otherwise the list is empty. Nothing is narrowed
// down, because the checks that would support it have failed.
PackageInventory fallback_inventory(PartTrees& trees) {
  const PartList& parts = trees.parts();
  bool conservative = false;
  for (const PackagePart& p : parts) {
    std::string k = part_key(p.name);
    if (k.starts_with("xl/pivottables/") || k.starts_with("xl/pivotcache/") || k.starts_with("xl/charts/")) {
      conservative = true;
      break;
    }
  }
  if (!conservative) {
    const XmlElement* root = trees.root("[Content_Types].xml");
    conservative = root && attribute_value_is_dependent(*root, 0);
  }
  PackageInventory inv;
  if (conservative) {
    for (const PackagePart& p : parts) inv.push_back(InventoryEntry{p.name, std::nullopt});
  }
  return inv;
}

// A reported part ends up unknown even if its references were worked out, so this must run after
// the other entries are in. The scan does not stop at the first match, since a part can have more
// than one entry.
void add_reported(PackageInventory& inv, std::span<const std::string> reported) {
  for (const std::string& r : reported) {
    bool found = false;
    for (InventoryEntry& e : inv) {
      if (e.part == r) {
        e.references.reset();
        found = true;
      }
    }
    if (!found) inv.push_back(InventoryEntry{r, std::nullopt});
  }
}

// Returns the first entry, in inventory order, that may reach position `at` or beyond. An area
// with last row 9 matches at 9 but not at 10; where the area starts is not considered. The
// returned view points into the inventory's own strings and is valid no longer than they are.
std::optional<std::string_view> find_reference(const PackageInventory& inv, std::string_view sheet, std::uint32_t at,
                                               bool rows) {
  for (const InventoryEntry& e : inv) {
    if (!e.references) return std::string_view(e.part);
    for (const SheetAreaRef& r : *e.references) {
      if (ascii_ieq(r.sheet_name, sheet) && (rows ? r.last_row : r.last_column) >= at) return std::string_view(e.part);
    }
  }
  return std::nullopt;
}

}  // namespace

SpreadsheetResult<PackageInventory> build_package_inventory(const PartList& parts,
                                                            const PartContentTypes& content_types,
                                                            std::span<const std::string> sheet_names,
                                                            std::span<const std::string> sheet_part_paths,
                                                            std::span<const std::string> reported_part_paths,
                                                            const ChartInventorySource* charts,
                                                            std::string_view workbook_part) {
  // Collected before the checks because the relationships of the pivot parts are among those
  // checked.
  std::vector<std::string> pivot_parts;
  for (const PackagePart& p : parts) {
    if (is_pivot_part(p.name, content_types)) pivot_parts.push_back(p.name);
  }
  // Steps 1 to 4: checks that decide between interpretation and fallback.
  std::vector<std::string> drawings;
  PartTrees trees(parts);
  bool pass = content_types_pass(trees);
  if (pass) {
    // This reads the sheets' relationships before they are validated. A relationships part that
    // does not parse adds no drawings here, but the sheet itself is in the sources below and fails
    // there.
    for (const std::string& sheet : sheet_part_paths) {
      for (const PartRel& r : part_relationships(trees, sheet)) {
        if (type_in_full(r.type, "drawing")) drawings.push_back(r.target_key);
      }
    }
    std::vector<std::string> sources{std::string(workbook_part)};
    sources.insert(sources.end(), sheet_part_paths.begin(), sheet_part_paths.end());
    sources.insert(sources.end(), drawings.begin(), drawings.end());
    sources.insert(sources.end(), pivot_parts.begin(), pivot_parts.end());
    for (const std::string& s : sources) {
      if (!relationships_pass(trees, s)) {
        pass = false;
        break;
      }
    }
  }
  if (pass) {
    for (const std::string& d : drawings) {
      // A drawing target that is not in the package is skipped and does not fail the checks.
      if (find_part(parts, d) && !drawing_passes(trees, d)) {
        pass = false;
        break;
      }
    }
  }
  if (pass) pass = workbook_passes(trees, workbook_part);
  if (!pass) {
    // On this path the chart source is not consulted; parts reported by the caller are still
    // added.
    PackageInventory inv = fallback_inventory(trees);
    add_reported(inv, reported_part_paths);
    return inv;
  }

  // The sheets hosting each pivot table.
  std::unordered_map<std::string, std::vector<std::string>> hosts;
  // Paths and names are matched by index, and surplus entries in the longer list are ignored. A
  // table that several sheets refer to collects one host for each.
  for (std::size_t i = 0; i < std::min(sheet_part_paths.size(), sheet_names.size()); ++i) {
    for (const PartRel& r : part_relationships(trees, sheet_part_paths[i])) {
      if (type_in_full(r.type, "pivotTable")) hosts[r.target_key].push_back(sheet_names[i]);
    }
  }
  // Pivot cache definitions and the records parts they claim.
  std::vector<std::optional<std::string>> kinds;
  std::unordered_map<std::string, Refs> cache_results;
  std::unordered_map<std::string, std::vector<std::string>> record_claims;  // records key -> definition keys
  for (const std::string& name : pivot_parts) {
    auto bytes = find_part(parts, name);
    // Pushed before the continue below so that kinds stays index-aligned with pivot_parts, which
    // the entry loop relies on.
    kinds.push_back(bytes ? pivot_kind(*bytes) : std::nullopt);
    if (kinds.back() != "pivotCacheDefinition") continue;
    const std::string key = part_key(name);
    const XmlElement* root = trees.root(name);
    Refs refs;
    // AlternateContent offers several versions of the same content, so which source applies is not
    // certain and the references stay empty.
    if (root && !contains_local(*root, "AlternateContent")) {
      refs = cache_definition_refs(*root);
      if (auto rid = root->attr_ns(ns::kSheetRelationshipIdSet, "id")) {
        for (const PartRel& r : part_relationships(trees, name)) {
          if (r.id == *rid && type_in_full(r.type, "pivotCacheRecords")) {
            // The claim is recorded even when the definition's own references could not be read;
            // the records part then inherits the unknown result.
            record_claims[r.target_key].push_back(key);
            break;
          }
        }
      }
    }
    cache_results[key] = std::move(refs);
  }
  // One entry per pivot part.
  PackageInventory inv;
  for (std::size_t i = 0; i < pivot_parts.size(); ++i) {
    const std::string& name = pivot_parts[i];
    const std::string key = part_key(name);
    Refs refs;
    if (kinds[i] == "pivotCacheDefinition") {
      // Copied, not moved: a records part later in the list may still need the same result.
      refs = cache_results[key];
    } else if (kinds[i] == "pivotCacheRecords") {
      auto claim = record_claims.find(key);
      // A records part claimed by no definition, or by two, stays unknown because there is no
      // single source to borrow from.
      if (claim != record_claims.end() && claim->second.size() == 1) refs = cache_results[claim->second.front()];
    } else if (kinds[i] == "pivotTableDefinition") {
      const XmlElement* root = trees.root(name);
      if (root && !contains_local(*root, "AlternateContent")) {
        auto h = hosts.find(key);
        refs = pivot_table_refs(*root, h == hosts.end() ? nullptr : &h->second);
      }
    }
    check_sheets(refs, sheet_names);
    inv.push_back(InventoryEntry{name, std::move(refs)});
  }
  // Charts.
  if (charts) {
    auto candidates = charts->sheet_charts(parts, content_types);
    // A failure from the chart source aborts the whole build, whereas a pivot part that cannot be
    // read just becomes an unknown entry.
    if (!candidates) return fail(std::move(candidates.error()));
    for (const ChartCandidate& c : *candidates) {
      Refs refs;
      auto bytes = find_part(parts, c.part);
      // A candidate marked unreadable, or one whose bytes are not found, is still listed, without
      // references.
      if (c.readable && bytes) {
        auto r = charts->chart_refs(*bytes, c.hint);
        if (!r) return fail(std::move(r.error()));
        refs = std::move(*r);
      }
      check_sheets(refs, sheet_names);
      inv.push_back(InventoryEntry{c.part, std::move(refs)});
    }
  } else {
    // Without a chart source the charts cannot be interpreted, so each part with a chart content
    // type is listed as unknown. The break keeps a part from being added twice when its key is
    // repeated in the content types.
    for (const PackagePart& p : parts) {
      const std::string key = part_key(p.name);
      for (const auto& [k, ct] : content_types) {
        if (k == key && is_chart_content_type(ct)) {
          inv.push_back(InventoryEntry{p.name, std::nullopt});
          break;
        }
      }
    }
  }
  add_reported(inv, reported_part_paths);
  return inv;
}

std::optional<std::string_view> find_part_reference_from_row(const PackageInventory& inventory,
                                                             std::string_view sheet_name, std::uint32_t row) {
  return find_reference(inventory, sheet_name, row, true);
}

std::optional<std::string_view> find_part_reference_from_col(const PackageInventory& inventory,
                                                             std::string_view sheet_name, std::uint32_t col) {
  return find_reference(inventory, sheet_name, col, false);
}

// ------------------------------------------------------------------ helpers

namespace {
// Returns row before column, both zero-based: "$B$12" gives (11, 1). The whole text must be
// consumed, so trailing characters, a column without a row ("A") and row 0 are refused.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cell(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '$') ++i;
  const auto letters = base::read_column_letters(s.substr(i), kLastCol + 1);
  if (letters.length == 0 || letters.column > kLastCol + 1) return std::nullopt;
  const auto col = static_cast<std::uint32_t>(letters.column);
  i += letters.length;
  if (i < s.size() && s[i] == '$') ++i;
  std::uint32_t row = 0;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    row = row * 10 + static_cast<std::uint32_t>(s[i] - '0');
    // Testing after each digit also keeps the 32-bit row from overflowing: it is at most 1048576
    // before the next step, which can reach no more than 10485769.
    if (row > kLastRow + 1) return std::nullopt;
    ++i;
    ++digits;
  }
  if (digits == 0 || row == 0 || i != s.size()) return std::nullopt;
  return std::make_pair(row - 1, col - 1);
}
}  // namespace

// Accepts corners in either order: "C5:A2" gives rows 1 to 4 and columns 0 to 2. Without a colon
// the single cell serves as both corners. "A1:" and "A1:B2:C3" fail, because the text after the
// first colon is not one cell.
std::optional<AreaCorners> parse_normalized_area(std::string_view text) {
  std::size_t colon = text.find(':');
  auto a = parse_cell(text.substr(0, colon));
  if (!a) return std::nullopt;
  auto b = colon == std::string_view::npos ? a : parse_cell(text.substr(colon + 1));
  if (!b) return std::nullopt;
  return AreaCorners{std::min(a->first, b->first), std::min(a->second, b->second), std::max(a->first, b->first),
                     std::max(a->second, b->second)};
}

// Passes a parse error on to the caller, where part_relationships would turn it into an empty
// list.
SpreadsheetResult<std::vector<InternalRelationship>> read_internal_rels_part(std::string_view bytes) {
  auto root = parse_part_tree(bytes);
  if (!root) return fail(std::move(root.error()));
  return internal_relationships(root->children);
}

bool is_drawing_anchor_element(const XmlElement& element) {
  return element.is(ns::kSpreadsheetDrawingSet, "twoCellAnchor") ||
         element.is(ns::kSpreadsheetDrawingSet, "oneCellAnchor") ||
         element.is(ns::kSpreadsheetDrawingSet, "absoluteAnchor");
}

namespace {
// Reserved as a marker; real counts are capped one below it, so the two cannot be confused.
constexpr std::uint64_t kTooDeep = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kChartNamespaces[] = {ns::kChart, "http://purl.oclc.org/ooxml/drawingml/chart"};

std::uint64_t count_chart_refs_at(const XmlElement& el, std::size_t depth) {
  if (depth > kMaxXmlDepth) return kTooDeep;
  std::uint64_t n = 0;
  // A chart element counts as written: one per relationship id, and one
  // without any.
  if (el.is(kChartNamespaces, "chart")) {
    for (const XmlAttribute& a : el.attributes) n += a.is(ns::kOfficeRelationshipsSet, "id");
    // A chart element with two relationship ids counts as 2, and one with none still counts as 1.
    n = std::max<std::uint64_t>(n, 1);
  }
  for (const XmlNode& c : el.children) {
    const XmlElement* e = c.element();
    if (!e) continue;
    std::uint64_t k = count_chart_refs_at(*e, depth + 1);
    if (k == kTooDeep) return kTooDeep;  // sticky: a parent never sums it away
    // The comparison is arranged so that it cannot overflow itself: n never exceeds kTooDeep - 1,
    // so the subtraction does not wrap.
    n = (k > kTooDeep - 1 - n) ? kTooDeep - 1 : n + k;
  }
  return n;
}
}  // namespace

// Starts at depth 1, so the given element counts as the first level. A result of the largest
// 64-bit value means the nesting was too deep to count.
std::uint64_t count_chart_rid_refs(const XmlElement& element) { return count_chart_refs_at(element, 1); }

}  // namespace vantreo::opc
