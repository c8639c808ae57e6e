#pragma once
// Reference remapping under structural edits and sheet renames: shift rules,
// sheet predicates, the tree walk, the text scanners and the per-structure
// remaps (cell formulas, defined names, charts, hyperlinks, tables).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "calc/syntax/ast.hpp"
#include "ops/edit_op.hpp"

namespace vantreo::ops {

// A row or column insert or delete, as the remaps see it.
struct StructuralEdit {
  enum class Kind : std::uint8_t { InsertRows, DeleteRows, InsertColumns, DeleteColumns };
  Kind kind = Kind::InsertRows;
  std::uint32_t sheet = 0;
  std::uint32_t at = 0;
  std::uint32_t count = 0;

  bool is_rows() const noexcept { return kind == Kind::InsertRows || kind == Kind::DeleteRows; }
  bool is_insert() const noexcept { return kind == Kind::InsertRows || kind == Kind::InsertColumns; }
  std::uint32_t last_index() const noexcept { return is_rows() ? model::kLastRow : model::kLastColumn; }
  // One past the band of a delete, saturating.
  std::uint32_t band_end() const noexcept;
};

// The structural edit of a record, or none for every other kind.
std::optional<StructuralEdit> structural_edit(const EditOp& op) noexcept;

enum class Shift : std::uint8_t { Moved, Unchanged, Deleted };

template <class T>
struct ShiftOutcome {
  Shift kind = Shift::Unchanged;
  T value{};  // Moved only
};

struct LinePair {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// New index of one position along the edit's dimension; none when deleted.
std::optional<std::uint32_t> shift_index(std::uint32_t i, const StructuralEdit& e);
ShiftOutcome<model::CellRef> shift_cell_ref(const model::CellRef& ref, const StructuralEdit& edit);
ShiftOutcome<model::CellRange> shift_cell_range(const model::CellRange& range, const StructuralEdit& edit);
ShiftOutcome<LinePair> shift_line_range(std::uint32_t first, std::uint32_t last, bool columns,
                                        const StructuralEdit& edit);

struct SheetLookup {
  std::unordered_map<std::string, std::uint32_t> by_lower;  // first sheet of each folded name (base::fold_case)
  std::string edited_name;
  std::uint32_t edited = 0;

  std::optional<std::uint32_t> find(std::string_view name) const;
};
SheetLookup make_sheet_lookup(const std::vector<model::Sheet>& sheets, std::uint32_t edited);

// The qualifier as held in a tree or token (unquoted; "First:Last" for 3-D).
using SheetPredicate = std::function<bool(std::optional<std::string_view>)>;

bool ref_targets_sheet(std::optional<std::string_view> qualifier, std::uint32_t holder, const SheetLookup& lookup);
bool resolve_ref_sheet(std::optional<std::string_view> qualifier, const SheetLookup& lookup, bool scoped_to_edited,
                       bool only_sheet_edited);

// A copy of the tree with every reference the predicate selects shifted;
// `changed` is set when any node was replaced.
calc::Expr remap_expr(const calc::Expr& e, const StructuralEdit& edit, const SheetPredicate& pred, bool& changed);

struct NameToken {
  std::string name;  // unquoted
  std::size_t start = 0;
  std::size_t end = 0;
  bool quoted = false;
};
std::optional<NameToken> read_name_token(std::string_view text, std::size_t offset);
// Offset after the string literal that starts at i (a doubled quote stays inside).
std::size_t skip_string_literal(std::string_view t, std::size_t i);
std::optional<std::vector<std::string_view>> split_top_level_commas(std::string_view text);

struct SheetToken {
  std::string first;
  std::string last;
  std::size_t start = 0;
  std::size_t bang = 0;  // offset of "!", or of the end when unqualified
  bool after_bracket = false;
  bool qualified = false;
  bool followed_by_paren = false;
};
std::vector<SheetToken> scan_sheet_tokens(std::string_view text);
bool find_unresolvable_3d_ref(std::string_view text, const SheetLookup& lookup);
bool qualifier_touches_edited_sheet(std::string_view text, const SheetLookup& lookup);

// ---- text rewriting of chart and name formulas -----------------------------

struct RewriteOutcome {
  enum class Kind : std::uint8_t { Unchanged, Rewritten, UnresolvedSheet, ReparseFailed, Unscannable };
  Kind kind = Kind::Unchanged;
  std::string text;  // Rewritten only
};

using NameSet = std::unordered_set<std::string>;
NameSet make_name_set(const std::vector<model::DefinedName>& names);

struct LineRange {
  std::optional<std::string> qualifier;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  bool columns = false;
  bool abs_first = false;
  bool abs_last = false;
  std::string prefix;  // qualifier as written with its "!"
};
std::optional<LineRange> parse_line_range(std::string_view text);

RewriteOutcome rewrite_formula(std::string_view text, const StructuralEdit& edit, const SheetPredicate& pred,
                               bool refuse_unqualified, const NameSet& names);

// ---- sheet renames ----------------------------------------------------------

struct RenameResult {
  std::string text;
  bool bare_old_name = false;
};
RenameResult rename_sheet_in_formula(std::string_view text, std::string_view old_name, std::string_view new_name);
std::string format_sheet_qualifier(std::string_view first, std::string_view last);
bool is_bare_sheet_name(std::string_view name);

// ---- the remaps ---------------------------------------------------------------

std::expected<OpList, OpError> remap_formulas(std::vector<model::Sheet>& sheets, const EditOp& op);
std::expected<std::optional<EditOp>, OpError> remap_defined_names(model::WorkbookModel& model, const EditOp& op);
std::optional<EditOp> rename_sheet_in_defined_names(model::WorkbookModel& model, std::string_view old_name,
                                                    std::string_view new_name);

enum class AnchorShift : std::uint8_t { Moved, Unchanged, OffGrid };
struct AnchorShiftOutcome {
  AnchorShift kind = AnchorShift::Unchanged;
  model::ChartAnchor anchor;  // Moved only
};
AnchorShiftOutcome shift_range(const model::ChartAnchor& anchor, const EditOp& op);

std::expected<OpList, OpError> remap_charts(model::WorkbookModel& model, const EditOp& op);
OpList rename_sheet_in_charts(std::vector<model::Sheet>& sheets, std::string_view old_name,
                              std::string_view new_name);
std::optional<std::string> remove_sheet_in_chart_ref(std::string_view text, const std::vector<std::string>& old_names,
                                                     std::string_view removed);

OpList remap_hyperlinks(std::vector<model::Sheet>& sheets, const EditOp& op);
OpList rename_sheet_in_hyperlinks(std::vector<model::Sheet>& sheets, std::string_view old_name,
                                  std::string_view new_name);

// Tables on the edited sheet follow the edit; a table that cannot (a cut
// header, edge or column) refuses it. Checks everything before changing.
std::expected<void, OpError> remap_tables(model::WorkbookModel& model, const StructuralEdit& edit, bool apply = true);

}  // namespace vantreo::ops
