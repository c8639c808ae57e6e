#pragma once
// Package paths, relationships parts and the content-types part.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opc/error.hpp"
#include "opc/package.hpp"
#include "opc/xml_tree.hpp"

namespace vantreo::opc {

// One attribute as written: qualified name and value with references resolved.
struct AttributeEntry {
  std::string name;
  std::string value;
  friend bool operator==(const AttributeEntry&, const AttributeEntry&) = default;
};
using AttributeList = std::vector<AttributeEntry>;

// The value of the first attribute whose local name (after the last ":") is `local`.
const std::string* find_attribute_by_local_name(const AttributeList& attrs, std::string_view local);
// Reads a tag's raw attribute text (see XmlEvent::body) into a list.
SpreadsheetResult<AttributeList> read_attribute_list(std::string_view raw_attributes);

struct InternalRelationship {
  std::string id;
  std::string type;    // empty when absent
  std::string target;  // as written, unresolved
  friend bool operator==(const InternalRelationship&, const InternalRelationship&) = default;
};

struct ContentTypeEntry {
  std::string kind;  // "Default" or "Override"
  AttributeList attributes;
};

struct WorkbookPartPath {
  std::string path;
  std::optional<std::string> id;
};

// The bytes of the part of that name, matched as PartList::find does: an
// exact match first, else the first that differs only in ASCII case.
std::optional<std::string_view> find_part(std::span<const PackagePart> parts, std::string_view name);
// The same through the list's index.
std::optional<std::string_view> find_part(const PartList& parts, std::string_view name);
inline std::optional<std::string_view> find_part(const std::vector<PackagePart>& parts, std::string_view name) {
  return find_part(std::span<const PackagePart>(parts), name);
}
std::string rels_path_for(std::string_view name);
std::string resolve_target_path(std::string_view base_dir, std::string_view target);
inline std::string resolve_relationship_target(std::string_view base_dir, std::string_view target) {
  return resolve_target_path(base_dir, target);
}
bool relationship_type_is(const AttributeList& relationship, std::string_view suffix);
// The target resolved against `base_dir` (the folder of the part that owns
// the relationship) with the optional Id.
std::optional<WorkbookPartPath> relationship_target(const AttributeList& relationship,
                                                    std::string_view base_dir = "xl");
// The text before a part name's last "/"; empty for a part at the root.
std::string_view part_folder(std::string_view name) noexcept;

// Where the workbook part is, as the package relationships say: the target of
// the first internal officeDocument relationship that names a part (spelt as
// the part is stored), else "xl/workbook.xml" when that part exists, else the
// first such target (the part a refusal names), else "xl/workbook.xml".
std::string locate_workbook_part(const PartList& parts, std::span<const AttributeList> package_relationships);
std::optional<WorkbookPartPath> resolve_workbook_part_path(const PartList& parts,
                                                           std::span<const AttributeList> relationships,
                                                           std::string_view suffix, std::string_view default_name);
SpreadsheetResult<std::vector<AttributeList>> read_relationship_list(std::string_view bytes);
std::vector<InternalRelationship> internal_relationships(std::span<const XmlNode> root_children);
// Drops every relationship whose Id a later one repeats: the later one
// decides, for the reader and for a save alike. One without a Target gives
// way to any that has one.
void keep_last_of_each_id(std::vector<AttributeList>& relationships);
// The one rule by which a relationships part of a package is read, at open
// and for what a save writes: every Relationship start tag with an Id and a
// Target that is not TargetMode External, in document order, the last of
// those sharing an Id only. Text outside the markup is ignored; broken
// markup is an error.
SpreadsheetResult<std::vector<InternalRelationship>> read_internal_relationship_list(std::string_view bytes);
// A relationships part's name: a ".rels" part in a "_rels" folder.
bool is_relationships_part(std::string_view name);
SpreadsheetResult<std::vector<ContentTypeEntry>> read_content_types(std::string_view bytes);
std::optional<std::string_view> content_type_override_for(std::span<const ContentTypeEntry> entries,
                                                          std::string_view name);
std::optional<std::pair<std::string, std::string>> content_type_of_part(std::span<const ContentTypeEntry> entries,
                                                                        std::string_view name);

}  // namespace vantreo::opc
