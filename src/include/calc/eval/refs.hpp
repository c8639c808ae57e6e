#pragma once
// Where a reference argument points: one rectangle of one sheet, how its
// cells are read and charged, the range operator, structured table
// references and defined names.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calc/syntax/ast.hpp"
#include "model/address.hpp"
#include "model/cell_value.hpp"
#include "model/error.hpp"

namespace vantreo::model {
struct Table;
}

namespace vantreo::calc {

class EvalContext;

struct ResolvedRef {
  std::uint32_t sheet = 0;
  std::uint32_t row = 0;  // top
  std::uint32_t col = 0;  // left
  std::uint64_t rows = 1;
  std::uint64_t cols = 1;
  friend bool operator==(const ResolvedRef&, const ResolvedRef&) = default;
};

// The cells of a rectangle, row-major, as views of the stored values
// (blanks, long texts and non-finite numbers point at shared constants).
// Valid while the workbook is not changed.
class RangeValues {
 public:
  RangeValues() = default;
  RangeValues(std::uint64_t rows, std::uint64_t cols, std::vector<const model::CellValue*> cells)
      : rows_(rows), cols_(cols), cells_(std::move(cells)) {}
  std::uint64_t rows() const noexcept { return rows_; }
  std::uint64_t cols() const noexcept { return cols_; }
  std::size_t size() const noexcept { return cells_.size(); }
  const model::CellValue& operator[](std::size_t i) const noexcept { return *cells_[i]; }
  const model::CellValue& at(std::uint64_t row, std::uint64_t col) const noexcept { return *cells_[row * cols_ + col]; }
  // Owned copies (texts share their buffers).
  std::vector<model::CellValue> to_values() const;

 private:
  std::uint64_t rows_ = 0;
  std::uint64_t cols_ = 0;
  std::vector<const model::CellValue*> cells_;
};

// The rectangle a node denotes, or nothing when it is not a reference (a
// missing sheet or table, an unresolvable name, any other node kind).
std::optional<ResolvedRef> eval_reference(const Expr& node, EvalContext& ctx);
// The same, telling a reference form (INDEX, OFFSET, INDIRECT, CHOOSE, the
// range operator) that failed with its own error from a node that is no
// reference at all (none).
using RefOutcome = std::expected<ResolvedRef, std::optional<model::CellErrorKind>>;
RefOutcome reference_or_error(const Expr& node, EvalContext& ctx);

// One cell of a reference: charged one cell, then its text's bytes; a
// copy. Long texts give #VALUE!, non-finite numbers #NUM!.
std::expected<model::CellValue, model::CellErrorKind> read_ref_cell(const ResolvedRef& r, std::uint64_t dr,
                                                                    std::uint64_t dc, EvalContext& ctx);
// The same without the text charge, as a view of the stored value.
std::expected<const model::CellValue*, model::CellErrorKind> read_ref_cell_checked(const ResolvedRef& r,
                                                                                   std::uint64_t dr,
                                                                                   std::uint64_t dc,
                                                                                   EvalContext& ctx);

// The range operator ":" between two references.
std::expected<ResolvedRef, model::CellErrorKind> range_union(const Expr& lhs, const Expr& rhs, EvalContext& ctx);
// An operand of ":" as a rectangle; errors as error kinds.
std::expected<ResolvedRef, model::CellErrorKind> operand_reference(const Expr& node, EvalContext& ctx);

// Rows and columns a structured reference selects; `current` is the
// formula's cell (for "#This Row").
std::expected<model::CellRange, model::CellErrorKind> resolve_table_ref(const model::Table& table,
                                                                        const TableSelector& selector,
                                                                        std::optional<model::CellRef> current);

// Whole-column and whole-row references cut to the sheet's used extent
// (at least one row and one column).
ResolvedRef trim_to_used(const ResolvedRef& r, EvalContext& ctx);

// Defined names. The key is (sheet, name with ASCII letters lower-cased);
// the sheet is the one the reference is evaluated for.
struct NameKey {
  std::uint32_t sheet = 0;
  std::string name;
  friend bool operator==(const NameKey&, const NameKey&) = default;
};
struct NameKeyHash {
  std::size_t operator()(const NameKey& k) const noexcept;
};

struct ResolvedName {
  NameKey key;
  std::shared_ptr<const Expr> tree;
  std::uint32_t eval_sheet = 0;  // the name's own sheet, else the using sheet
};

// Key of a name node (#REF! for a missing qualifying sheet).
std::expected<NameKey, model::CellErrorKind> defined_name_key(const Expr::Name& name, EvalContext& ctx);
std::expected<ResolvedName, model::CellErrorKind> resolve_defined_name(const NameKey& key,
                                                                       std::string_view written,
                                                                       EvalContext& ctx);
model::CellValue eval_defined_name(const ResolvedName& name, EvalContext& ctx);
std::optional<ResolvedRef> eval_defined_name_reference(const ResolvedName& name, EvalContext& ctx);
// The value path of a name node after the local lookup: memo, resolve,
// evaluate, memoise.
model::CellValue eval_name_value(const Expr::Name& name, EvalContext& ctx);

}  // namespace vantreo::calc
