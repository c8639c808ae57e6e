#pragma once
// The walk's own state: the content under construction, the budgets, the
// stop record, and the charging rules every step follows.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "export/records.hpp"
#include "export/walk.hpp"
#include "opc/xml_tree.hpp"

namespace vantreo::exports {

inline constexpr std::uint64_t kMaxMetadataRecords = 100000;
inline constexpr std::size_t kMaxDiagnostics = 10000;
inline constexpr std::uint64_t kVisitedLimit = 20000000;
inline constexpr std::uint64_t kSourceNodes = 20000000;
inline constexpr std::uint64_t kSourceBytes = 268435456;

enum class BudgetKind : std::uint8_t { MaxCells, MaxBytes, MetadataRecord, Diagnostic, VisitedCell, SourceInspection };

struct ExportStop {
  std::optional<Anchor> anchor;
  std::optional<model::CellRef> position;
  BudgetKind kind = BudgetKind::MaxBytes;
};

// Continue when empty.
using Step = std::optional<ExportStop>;

struct ExportBudget {
  std::uint64_t bytes_used = 0;
  std::uint64_t byte_limit = 0;
  std::uint64_t record_count = 0;
  std::uint64_t visited_count = 0;
  std::uint64_t visited_limit = kVisitedLimit;
  opc::TreeBudget source_allowance{kSourceNodes, kSourceBytes};
  std::uint32_t cell_count = 0;
  std::uint32_t max_cells = 100000;
};

inline std::uint64_t cell_set_key(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) noexcept {
  return (std::uint64_t(sheet) << 34) | (std::uint64_t(row) << 14) | col;
}

struct ExportWalk {
  StructuredContent content;
  const ExportSource* source = nullptr;
  std::unordered_set<std::uint64_t> cycle_cells;
  std::unordered_set<std::uint64_t> limited_cells;
  ExportBudget budget;
};

// A1 text of a range, corners ordered and without "$"; one cell alone.
std::string range_text(const model::CellRange& range);
std::string cell_text(std::uint32_t row, std::uint32_t col);

SheetIdentity current_sheet_identity(const ExportSource& source, std::uint32_t index);
// The sheet anchor a stop carries for a diagnostic anchored this way.
std::optional<Anchor> stop_anchor_of(const std::optional<Anchor>& anchor);

Step push_diagnostic(ExportWalk& w, DiagnosticCode code, Severity severity, std::optional<Anchor> anchor,
                     std::string message, const std::optional<Anchor>& stop_anchor);
Step push_warning(ExportWalk& w, DiagnosticCode code, const std::optional<Anchor>& anchor, std::string message);
Step push_info(ExportWalk& w, DiagnosticCode code, const std::optional<Anchor>& anchor, std::string message);
Step charge_string_item(ExportWalk& w, std::string_view text, const Anchor& anchor);
// Charges a metadata record of `length` bytes: the record cap, then the bytes.
Step charge_metadata(ExportWalk& w, std::size_t length, const Anchor& stop_anchor);
// Adds `n` examined items; a stop once the count passes the limit.
Step charge_visited(ExportWalk& w, std::uint64_t n, const Anchor& stop_anchor);
Step stop_for_source_inspection(ExportWalk& w, const Anchor& anchor, std::string_view part);
Diagnostic truncation_diagnostic(const ExportStop& stop);

// Visibility of sheet `index`: 0 visible, 1 hidden, 2 very hidden, 3 unknown.
std::uint8_t sheet_visibility(const ExportSource& source, std::uint32_t index);
// The sheet's origin when it lies inside the package's list.
const read::SheetOrigin* sheet_origin(const ExportSource& source, std::uint32_t index);
const read::SheetStructureMap* position_map(const ExportSource& source, std::uint32_t index);

Step walk_sheet(ExportWalk& w, std::uint32_t index, const std::optional<model::CellRange>& scope_range);
Step walk_cells(ExportWalk& w, std::uint32_t index, const model::Sheet& sheet, const model::CellRange& region,
                std::vector<model::CellRange> merges, const Anchor& sheet_anchor);
Step read_sheet_sources(ExportWalk& w, std::uint32_t index, const model::Sheet& sheet,
                        const std::optional<model::CellRange>& scope_range);
std::optional<SourcePart> source_part_record(const ExportSource& source, const std::string& part,
                                             std::vector<std::uint32_t> path);
// The folder a part's relationship targets resolve against.
std::string folder_of(std::string_view part);

}  // namespace vantreo::exports
