#pragma once
// Pruning parts the saved package no longer reaches, and the content-types part.
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "opc/error.hpp"
#include "opc/package.hpp"
#include "read/package_reader.hpp"
#include "write/relationships.hpp"
#include "write/save_parts.hpp"

namespace vantreo::write {

using KeySet = std::set<std::string, std::less<>>;

using RelationshipLists = std::map<std::string, std::vector<opc::InternalRelationship>>;

// The keys of the parts reached from the package root; each relationships
// part's list is taken from `lists` by key (missing there: no relationships).
KeySet reachable_parts(std::span<const opc::PackagePart> parts, const RelationshipLists& lists);
// Removes the parts the source reached and the saved package no longer
// does. Source relationships parts keep the lists read at open; generated
// ones are read by the same rule.
opc::SpreadsheetResult<KeySet> prune_unreachable_parts(SaveParts& parts, const read::SourcePackage& source);
// New Override entries name their parts as `parts` stores them.
std::string rewrite_content_types(const read::SourcePackage& source, const SaveParts& parts,
                                  const std::vector<SheetPartPlan>& plans,
                                  const std::optional<PartSlot>& shared_strings, const std::optional<PartSlot>& styles,
                                  const std::optional<PartSlot>& theme, bool modified, const KeySet& removed,
                                  const std::optional<PartSlot>& metadata = std::nullopt);

}  // namespace vantreo::write
