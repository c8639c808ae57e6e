#pragma once
// The base fingerprint: a SHA-256 digest over a canonical byte stream of the
// opened workbook, per schema version, and the WorkbookBase snapshot of what
// the document does not carry.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "collab/layout.hpp"
#include "model/workbook.hpp"

namespace vantreo::collab {

struct Fingerprint {
  std::string text;        // 64 lower-case hex digits
  std::uint64_t client_id; // 1 .. 2^53 - 1
};

struct WorkbookBase {
  std::string base_fingerprint;
  std::uint64_t bootstrap_client_id = 1;
  std::map<std::int64_t, std::vector<std::string>> accepted;  // schema version -> fingerprints
  std::vector<model::DefinedName> defined_names;
  model::CowVector<model::SharedText> shared_strings;
  model::Stylesheet stylesheet;
  std::vector<model::Table> tables;
  model::DateSystem date_system = model::DateSystem::V1900;
  std::vector<SheetBase> sheets;
};

// One (column widths, row heights) pair per sheet position, as authored.
using AuthoredSizes = std::vector<std::pair<model::SizeMap, model::SizeMap>>;

Expected<Fingerprint> fingerprint_base(const model::WorkbookModel& model, std::int64_t version, bool defined_names,
                                       bool column_styles);
Expected<WorkbookBase> fingerprint_workbook_base(const model::WorkbookModel& model, const AuthoredSizes& authored_sizes,
                                                 const std::optional<model::Stylesheet>& authored_stylesheet);
bool fingerprint_accepted(const WorkbookBase& base, std::int64_t version, std::string_view fingerprint);

}  // namespace vantreo::collab
