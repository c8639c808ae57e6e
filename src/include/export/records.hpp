#pragma once
// The records of the structured export: what a sheet, cell, merge, table,
// hyperlink, drawing object, defined name and diagnostic look like, with
// their compact writer, the byte-exact counting twin (one template over a
// JSON sink serves both), the generic-value form for the Workbook envelopes
// and the strict readers used when content comes back as JSON.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "model/error.hpp"

namespace vantreo::exports {

// ---- Sheet identity and anchors --------------------------------------------

struct SheetIdentity {
  std::string sheet_id;
  std::uint32_t index = 0;
  std::string name;
  friend bool operator==(const SheetIdentity&, const SheetIdentity&) = default;
};

// One identity is shared by every anchor of a sheet.
using SharedIdentity = std::shared_ptr<const SheetIdentity>;

struct Anchor {
  enum class Kind : std::uint8_t { Sheet, Cell, Range, DefinedName, SourcePart };
  Kind kind = Kind::Sheet;
  SharedIdentity sheet;                       // Sheet, Cell, Range
  std::string a1;                             // Cell, Range
  std::string name;                           // DefinedName
  std::optional<SheetIdentity> local_sheet;   // DefinedName
  std::uint32_t ordinal = 0;                  // DefinedName
  std::string part;                           // SourcePart
  std::string part_sha256;
  std::vector<std::uint32_t> path;

  static Anchor sheet_anchor(SharedIdentity id) { Anchor a; a.kind = Kind::Sheet; a.sheet = std::move(id); return a; }
  static Anchor cell(SharedIdentity id, std::string a1) {
    Anchor a; a.kind = Kind::Cell; a.sheet = std::move(id); a.a1 = std::move(a1); return a;
  }
  static Anchor range(SharedIdentity id, std::string a1) {
    Anchor a; a.kind = Kind::Range; a.sheet = std::move(id); a.a1 = std::move(a1); return a;
  }
  bool has_sheet() const noexcept { return kind == Kind::Sheet || kind == Kind::Cell || kind == Kind::Range; }

  friend bool operator==(const Anchor& a, const Anchor& b);
};

struct SourcePart {
  std::string part;
  std::string part_sha256;
  std::vector<std::uint32_t> path;
  friend bool operator==(const SourcePart&, const SourcePart&) = default;
};

// ---- Values and cells --------------------------------------------------------

struct ExportValue {
  enum class Kind : std::uint8_t { Empty, Number, Text, Bool, Error, Unavailable };
  Kind kind = Kind::Empty;
  double number = 0;
  std::string text;  // Text value, or the reason of Unavailable
  bool boolean = false;
  model::CellErrorKind error = model::CellErrorKind::Div0;
  friend bool operator==(const ExportValue&, const ExportValue&) = default;
};

enum class FormulaResult : std::uint8_t { Unverified, Missing, Uncertain, Cycle, Limited };

struct CellMerge {
  std::string range;
  bool origin = false;
  friend bool operator==(const CellMerge&, const CellMerge&) = default;
};

struct ExportCell {
  std::string id;
  Anchor anchor;
  ExportValue value;
  std::optional<std::string> formula;
  std::string display_text;
  std::string number_format;
  std::optional<FormulaResult> formula_result;
  std::optional<CellMerge> merge;
  friend bool operator==(const ExportCell&, const ExportCell&) = default;
};

// ---- Sheet-level records -----------------------------------------------------

struct ExportMerge {
  std::string id;
  Anchor anchor;
  bool clipped = false;
  friend bool operator==(const ExportMerge&, const ExportMerge&) = default;
};

struct ExportTable {
  std::string id;
  Anchor anchor;
  std::string name;
  std::uint32_t header_rows = 0;
  std::uint32_t totals_rows = 0;
  std::vector<std::string> columns;
  bool clipped = false;
  friend bool operator==(const ExportTable&, const ExportTable&) = default;
};

struct ExportHyperlink {
  std::string id;
  Anchor anchor;
  std::optional<std::string> external_target;
  std::optional<std::string> location;
  std::optional<std::string> tooltip;
  std::optional<std::string> display;
  bool clipped = false;
  friend bool operator==(const ExportHyperlink&, const ExportHyperlink&) = default;
};

enum class ObjectKind : std::uint8_t {
  Chart, Picture, Shape, Group, Connector, Diagram, GraphicFrame, ContentPart, Unknown
};

struct ExportObject {
  std::string id;
  ObjectKind kind = ObjectKind::Unknown;
  std::optional<Anchor> anchor;
  std::optional<std::string> name;
  std::optional<std::string> alt_text;
  std::optional<std::string> title;
  bool hidden = false;
  std::optional<std::string> part;
  std::optional<SourcePart> source;
  friend bool operator==(const ExportObject&, const ExportObject&) = default;
};

enum class SheetKind : std::uint8_t { Worksheet, Chartsheet, Dialogsheet, Macrosheet, Other };
enum class SheetVisibility : std::uint8_t { Visible, Hidden, VeryHidden, Unknown };

struct ExportSheet {
  std::string id;
  Anchor anchor;
  SheetKind kind = SheetKind::Worksheet;
  SheetVisibility visibility = SheetVisibility::Visible;
  std::optional<std::string> used_range;
  std::optional<std::string> selected_range;
  std::vector<std::string> hidden_rows;
  std::vector<std::string> hidden_columns;
  std::vector<ExportMerge> merges;
  std::vector<ExportTable> tables;
  std::vector<ExportHyperlink> hyperlinks;
  std::vector<ExportObject> objects;
  std::vector<ExportCell> cells;
  std::optional<SourcePart> source;
  bool truncated = false;
  friend bool operator==(const ExportSheet&, const ExportSheet&) = default;
};

// ---- Names, diagnostics, root ------------------------------------------------

struct ExportDefinedName {
  std::string id;
  Anchor anchor;
  std::string name;
  std::string formula;
  bool hidden = false;
  std::optional<SheetIdentity> local_sheet;
  friend bool operator==(const ExportDefinedName&, const ExportDefinedName&) = default;
};

enum class DiagnosticCode : std::uint8_t {
  HiddenContentExcluded, VisibilityUnknown, UnsupportedSheet, UnsupportedContent, ObjectPlaceholder,
  UnreadableObject, ProvenanceUnavailable, CommentsOmitted, RichTextOmitted, FormattingApproximate,
  FormulaCacheUnverified, FormulaResultMissing, CalculationFailure, ValueUnavailable, Truncated, MarkdownLossy,
};
enum class Severity : std::uint8_t { Info, Warning, Error };

struct Diagnostic {
  DiagnosticCode code = DiagnosticCode::Truncated;
  Severity severity = Severity::Info;
  std::optional<Anchor> anchor;
  std::string message;
  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

enum class AnchorScope : std::uint8_t { Session, Snapshot };

struct Included {
  bool hidden_sheets = false;
  bool hidden_rows = false;
  bool hidden_columns = false;
  bool defined_names = true;
  bool hidden_names = false;
  friend bool operator==(const Included&, const Included&) = default;
};

struct StructuredContent {
  AnchorScope anchor_scope = AnchorScope::Snapshot;
  bool date1904 = false;
  Included included;
  std::vector<ExportSheet> sheets;
  std::vector<ExportDefinedName> defined_names;
  std::vector<Diagnostic> diagnostics;
  bool truncated = false;
  friend bool operator==(const StructuredContent&, const StructuredContent&) = default;
};

// ---- Texts of the enumerations -------------------------------------------------

std::string_view formula_result_text(FormulaResult r) noexcept;
std::string_view object_kind_text(ObjectKind k) noexcept;
std::string_view sheet_kind_text(SheetKind k) noexcept;
std::string_view sheet_visibility_text(SheetVisibility v) noexcept;
std::string_view diagnostic_code_text(DiagnosticCode c) noexcept;
std::string_view severity_text(Severity s) noexcept;

// ---- Compact text, counting twin, value form ---------------------------------

// One record written on its own (a sheet with all its lists).
using RecordRef = std::variant<const Anchor*, const ExportCell*, const ExportMerge*, const ExportTable*,
                               const ExportHyperlink*, const ExportObject*, const ExportSheet*,
                               const ExportDefinedName*, const Diagnostic*>;
void write_record_json(RecordRef r, std::string& out);
std::size_t record_json_len(RecordRef r) noexcept;

template <class T>
  requires std::is_constructible_v<RecordRef, const T*>
void write_json(const T& record, std::string& out) {
  write_record_json(&record, out);
}
template <class T>
  requires std::is_constructible_v<RecordRef, const T*>
std::size_t json_len(const T& record) noexcept {
  return record_json_len(&record);
}
void write_json(const StructuredContent& c, std::string& out);
std::size_t json_len(const StructuredContent& c) noexcept;
// The root with its three lists empty and "truncated" false.
std::size_t envelope_len(const StructuredContent& c) noexcept;
// The written value form: the same members with every object's keys in
// ascending byte order, without building the generic value.
void write_sorted_json(const StructuredContent& c, std::string& out);
std::size_t sorted_json_len(const StructuredContent& c) noexcept;
// The escaped length of a JSON string element plus its quotes.
inline std::size_t string_item_len(std::string_view s) noexcept { return json::string_len(s); }

json::Value to_value(const Anchor& a);
json::Value to_value(const SheetIdentity& s);
json::Value to_value(const Diagnostic& d);

// ---- Readers -------------------------------------------------------------------

// The whole text: one content value with only whitespace around it.
json::Result<StructuredContent> read_structured_content(std::string_view text);
json::Result<Anchor> read_anchor(json::Reader& r);

}  // namespace vantreo::exports
