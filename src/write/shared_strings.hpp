#pragma once
// The shared-strings part as written: which position keeps an authored si
// entry byte for byte and which is written fresh, and the part itself.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/workbook.hpp"
#include "read/package_reader.hpp"
#include "write/relationships.hpp"
#include "write/save_parts.hpp"

namespace vantreo::write {

struct SharedStringIdentityPlan {
  // Per position of the model's list: the authored entry kept there, or none (fresh).
  std::vector<std::optional<std::uint64_t>> entries;
  std::unordered_map<std::uint64_t, std::uint64_t> authored_to_position;
  std::unordered_map<std::string_view, std::uint64_t> text_to_position;  // views into the model's list

  static opc::SpreadsheetResult<SharedStringIdentityPlan> build(
      const read::SourcePackage& source, const model::WorkbookModel& model,
      std::span<const read::SharedStringCells> authored_indices);
};

std::string write_shared_strings(const model::CowVector<model::SharedText>& strings, std::string_view ns);

opc::SpreadsheetResult<void> write_shared_strings_part(SaveParts& parts,
                                                       const model::CowVector<model::SharedText>& strings,
                                                       const read::SourcePackage& source,
                                                       const std::optional<PartSlot>& slot, std::string_view ns,
                                                       const SharedStringIdentityPlan* plan);

// True when every authored shared-string index names the same text at the
// same position in the saved list, so cells holding one are kept as written.
bool authored_string_positions_kept(const model::CowVector<model::SharedText>& strings,
                                    const model::CowVector<model::SharedText>& authored,
                                    const SharedStringIdentityPlan* plan);

// The si children of the source shared-strings template, in document order.
std::vector<const opc::TemplateChild*> authored_si_entries(const opc::PartTemplate& tmpl);

}  // namespace vantreo::write
