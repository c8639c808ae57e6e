#pragma once
// The base fingerprint: a SHA-256 digest over a canonical byte stream of the
// opened workbook, per schema version, and the WorkbookBase snapshot of what
// the document does not carry.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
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

// One (column widths, row heights) pair per sheet position, as authored.
using AuthoredSizes = std::vector<std::pair<model::SizeMap, model::SizeMap>>;
using AcceptedFingerprints = std::map<std::int64_t, std::vector<std::string>>;  // schema version -> fingerprints

// The fingerprints a base accepts beyond its own, worked out from the opened
// workbook the first time a document bound to another one is checked: they
// hash every cell several times over and a freshly opened document never
// needs them. The snapshot shares the workbook's cell storage.
class DeferredFingerprints {
 public:
  DeferredFingerprints(model::WorkbookModel opened, AuthoredSizes sizes, std::optional<model::Stylesheet> authored)
      : opened_(std::move(opened)), sizes_(std::move(sizes)), authored_(std::move(authored)) {}
  // Empty when they cannot be worked out (the eager road fails alike).
  const AcceptedFingerprints& accepted() const;

 private:
  mutable model::WorkbookModel opened_;  // released once worked out
  AuthoredSizes sizes_;
  std::optional<model::Stylesheet> authored_;
  mutable std::once_flag once_;
  mutable AcceptedFingerprints accepted_;
};

struct WorkbookBase {
  std::string base_fingerprint;
  std::uint64_t bootstrap_client_id = 1;
  AcceptedFingerprints accepted;
  std::shared_ptr<const DeferredFingerprints> deferred;  // set when `accepted` holds the canonical one only
  std::vector<model::DefinedName> defined_names;
  model::CowVector<model::SharedText> shared_strings;
  model::Stylesheet stylesheet;
  std::vector<model::Table> tables;
  model::DateSystem date_system = model::DateSystem::V1900;
  std::vector<SheetBase> sheets;
};

Expected<Fingerprint> fingerprint_base(const model::WorkbookModel& model, std::int64_t version, bool defined_names,
                                       bool column_styles);
Expected<WorkbookBase> fingerprint_workbook_base(const model::WorkbookModel& model, const AuthoredSizes& authored_sizes,
                                                 const std::optional<model::Stylesheet>& authored_stylesheet);
// With `defer_older`, `accepted` holds the canonical fingerprint only and the
// rest are worked out when first asked for.
Expected<WorkbookBase> fingerprint_workbook_base(const model::WorkbookModel& model, const AuthoredSizes& authored_sizes,
                                                 const std::optional<model::Stylesheet>& authored_stylesheet,
                                                 bool defer_older);
// Every fingerprint the base accepts, the deferred ones included.
const AcceptedFingerprints& accepted_fingerprints(const WorkbookBase& base);
bool fingerprint_accepted(const WorkbookBase& base, std::int64_t version, std::string_view fingerprint);

}  // namespace vantreo::collab
