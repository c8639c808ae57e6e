#pragma once
// The structured walk: a budgeted pass over one open workbook that builds
// the structured content, and the two entry points that open or borrow the
// workbook for it.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calc/engine/recalc.hpp"
#include "export/options.hpp"
#include "export/records.hpp"
#include "json/value.hpp"
#include "model/workbook.hpp"
#include "read/package_reader.hpp"
#include "read/structure_map.hpp"
#include "session/error.hpp"

namespace vantreo::session {
class WorkbookSession;
}

namespace vantreo::exports {

// The read-only view of a workbook that the walk reads.
struct ExportSource {
  std::vector<std::string> sheet_ids;
  const model::WorkbookModel* model = nullptr;
  std::vector<std::optional<std::uint32_t>> sheet_origins;        // per sheet; may be shorter
  std::vector<const read::SharedStringCells*> shared_string_cells;  // per sheet; may be shorter
  std::vector<const read::SheetStructureMap*> position_maps;       // per sheet; may be shorter
  const calc::CalculationReport* calculation = nullptr;
  std::vector<std::uint8_t> visible_flags;                         // per sheet
  // The part digest cache: the digest text of the part at `path`.
  std::function<std::string(const std::string& path, std::string_view bytes)> part_digest;
  const read::SourcePackage* source_package = nullptr;
  bool recalculated = false;
};

ExportSource source_of(const session::WorkbookSession& session);

enum class RefusalCode : std::uint8_t { InvalidOptions, InvalidScope, LimitExceeded };

struct ExportRefusal {
  std::string message;
  std::optional<Anchor> target;
  RefusalCode code = RefusalCode::LimitExceeded;
};

// A refusal, or an internal failure (a broken invariant of the source view).
using WalkFailure = std::variant<ExportRefusal, session::WorkbookError>;

std::expected<StructuredContent, WalkFailure> walk_structured_export(const ExportSource& source,
                                                                     const ExportOptions& options, AnchorScope scope);

// Opens the bytes without engine state or collaboration and walks them with
// anchor scope "snapshot"; a refusal becomes InvalidRequest.
std::expected<StructuredContent, session::WorkbookError> export_structured_from_bytes(std::string_view bytes,
                                                                                      const ExportOptions& options);

struct SessionExport {
  std::string version;
  std::expected<StructuredContent, ExportRefusal> result;
};

std::expected<SessionExport, session::WorkbookError> export_structured_session(const session::WorkbookSession& session,
                                                                               const ExportOptions& options);

// {"failure": {...}, "version": ...} without "ok".
json::Value export_refusal_to_value(const std::string& version, const ExportRefusal& refusal);
// The text of a limit-exceeded refusal envelope with "ok" false.
std::string encode_export_envelope(const session::WorkbookSession& session, std::string message);

// The number-format code that applies to a cell's style, and the text the
// cell shows under it.
std::string_view number_format_code(const model::Stylesheet& styles, std::optional<std::uint32_t> style) noexcept;
std::string cell_display_text(const model::Stylesheet& styles, bool date1904, const model::Cell& cell);

}  // namespace vantreo::exports
