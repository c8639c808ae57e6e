#pragma once
// Pruning parts the saved package no longer reaches, and the content-types part.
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

opc::SpreadsheetResult<KeySet> reachable_parts(std::span<const opc::PackagePart> parts);
opc::SpreadsheetResult<KeySet> prune_unreachable_parts(SaveParts& parts, std::span<const opc::PackagePart> source_parts);
std::string rewrite_content_types(const read::SourcePackage& source, const std::vector<SheetPartPlan>& plans,
                                  const std::optional<PartSlot>& shared_strings, const std::optional<PartSlot>& styles,
                                  const std::optional<PartSlot>& theme, bool modified, const KeySet& removed);

}  // namespace vantreo::write
