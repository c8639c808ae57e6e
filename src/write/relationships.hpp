#pragma once
// Relationship parts of the saved package, the slots of workbook-level parts
// and the per-sheet part plans of a patch save.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "opc/error.hpp"
#include "opc/relationships.hpp"
#include "read/package_reader.hpp"

namespace vantreo::write {

// Path and workbook relationship of a workbook-level part.
struct PartSlot {
  std::string path;
  opc::AttributeList relationship;
};

struct SheetPartPlan {
  std::optional<std::size_t> origin;  // the SheetOrigin kept, none for new parts
  std::string part_path;
  opc::AttributeList relationship;
  opc::AttributeList sheet_attributes;
  std::uint32_t sheet_id = 0;
};

using IdSet = std::set<std::string, std::less<>>;

std::string write_relationships_part(const std::vector<opc::AttributeList>& relationships);
std::string next_relationship_id(IdSet& used);
std::string relationship_type_for(const std::vector<opc::AttributeList>& relationships, std::string_view kind,
                                  std::string_view default_type);
// The transitional type URI of a kind.
std::string transitional_type(std::string_view kind);
opc::AttributeList new_relationship(std::string id, std::string type, std::string target);
// A workbook relationship's target for a part: relative to the workbook's
// folder when the part lies inside it, else package-absolute.
std::string relationship_target_for(std::string_view workbook_folder, std::string_view part_path);
// Text after the last "/" of the first attribute named Type (local name).
std::optional<std::string_view> relationship_type_tail_of(const opc::AttributeList& rel);
const std::string* relationship_id_of(const opc::AttributeList& rel);

std::string rewrite_workbook_rels(const read::SourcePackage& source, const std::vector<SheetPartPlan>& plans,
                                  const std::optional<PartSlot>& shared_strings, const std::optional<PartSlot>& styles,
                                  const std::optional<PartSlot>& theme, bool modified,
                                  const std::optional<PartSlot>& metadata = std::nullopt);
// Adds an officeDocument relationship to `workbook_part` when there is none.
std::string rewrite_package_rels(const std::vector<opc::AttributeList>& package_relationships,
                                 std::string_view workbook_part);

// Planning state shared by the sheets of one save.
struct SheetPlanState {
  std::set<std::size_t> claimed;
  IdSet used_relationship_ids;
  std::set<std::string, std::less<>> used_part_keys;
  std::set<std::uint32_t> used_sheet_ids;
  std::uint64_t next_sheet_id = 1;
  std::string worksheet_type;
  std::string workbook_folder;  // where new sheet parts go and targets are relative to
};

SheetPlanState make_sheet_plan_state(const read::SourcePackage& source);
opc::SpreadsheetResult<SheetPartPlan> allocate_worksheet_id(SheetPlanState& state, const read::SourcePackage& source,
                                                            std::optional<std::size_t> origin);
opc::SpreadsheetResult<std::vector<SheetPartPlan>> assign_new_sheet_parts(
    const std::vector<std::optional<std::size_t>>& origins, const read::SourcePackage& source, SheetPlanState& state);

}  // namespace vantreo::write
