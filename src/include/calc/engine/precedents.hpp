#pragma once
// What a parsed formula reads, found from its text alone: the rectangles it
// names, the defined names and table references it mentions, and whether its
// targets can only be known by evaluating it (volatility).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "calc/syntax/ast.hpp"
#include "model/address.hpp"

namespace vantreo::calc {

// One rectangle of a formula before its sheet qualifier is resolved. The
// range is normalised and carries no absolute markers. A reference across a
// range of sheets (Sheet1:Sheet3!A1) reads it on every sheet from `sheet` to
// `last_sheet`.
struct StaticRef {
  std::optional<std::string> sheet;
  model::CellRange range{};
  std::optional<std::string> last_sheet;
  friend bool operator==(const StaticRef&, const StaticRef&) = default;
};

struct StaticRefHash {
  std::size_t operator()(const StaticRef& r) const noexcept;
};
using StaticRefSet = std::unordered_set<StaticRef, StaticRefHash>;

// A defined-name mention: the sheet of the formula that contains it, the
// qualifier and the name as written.
struct NameRef {
  std::uint32_t sheet = 0;
  std::optional<std::string> qualifier;
  std::string name;
};

// A table reference, borrowed from its tree.
struct TableRefUse {
  std::string_view table;
  const TableSelector* selector = nullptr;
};

// Appends every rectangle of the tree not yet in `seen`.
void collect_static_refs(const Expr& tree, std::vector<StaticRef>& out, StaticRefSet& seen);
// A reference as written: the corners keep their "$" flags (whole columns
// or rows count as fixed on both corners).
struct RefShape {
  std::optional<std::string> sheet;
  model::CellRef start{};
  model::CellRef end{};
};
// The references of a tree in the order collect_static_refs finds them, for
// trees where they alone decide what the formula reads; false (and `out`
// unspecified) for a tree with names, table references, range operators or
// a function whose targets or volatility are computed (OFFSET, INDIRECT,
// NOW, ...). Such a tree is never volatile.
bool collect_ref_shapes(const Expr& tree, std::vector<RefShape>& out);
// Defined-name mentions in walk order, duplicates included.
std::vector<NameRef> collect_name_refs(std::uint32_t sheet, const Expr& tree);
// Table references in walk order.
std::vector<TableRefUse> collect_table_refs(const Expr& tree);
// What a formula's text cannot settle before it runs.
struct RunTimeFacts {
  bool is_volatile = false;    // it runs on every recalculation
  // It reads cells only its run names (INDIRECT, OFFSET of computed
  // arguments, a range ended by CHOOSE); such a formula is volatile too.
  bool computes_refs = false;
  // It holds a reference across a range of sheets, which is not evaluated.
  bool spans_sheets = false;
  // It names a whole column or row, which its run cuts to the content of
  // the sheet: what it gives may move with that extent.
  bool reads_extent = false;
  // It calls a function the catalogue lacks: its run gives #NAME?.
  bool calls_missing = false;
  RunTimeFacts& operator|=(const RunTimeFacts& o) noexcept {
    is_volatile |= o.is_volatile;
    computes_refs |= o.computes_refs;
    spans_sheets |= o.spans_sheets;
    reads_extent |= o.reads_extent;
    calls_missing |= o.calls_missing;
    return *this;
  }
};
// The facts of the tree by itself; appends the names it mentions (no
// argument skipped) to `names`, for the caller to test their formulas alike.
RunTimeFacts run_time_facts(std::uint32_t sheet, const Expr& tree, std::vector<NameRef>& names);

// Whether no run computes the formula, whatever the cells hold: its text does
// not parse, it calls a function the catalogue lacks or it reads across a
// range of sheets. A value its cell holds (the one a file cached) stays.
bool never_computed(std::string_view formula_text);

// Whether the tree names a whole column or row anywhere (arguments read only
// for their place or size included).
bool names_whole_lines(const Expr& tree);

// The rectangle a node stands for when the text tells it.
std::optional<StaticRef> static_ref_of_expr(const Expr& node);
std::optional<StaticRef> union_static_refs(const Expr& lhs, const Expr& rhs);

enum class OffsetKind : std::uint8_t { Target, NotReference, Dynamic };
struct OffsetTarget {
  OffsetKind kind = OffsetKind::NotReference;
  StaticRef target;  // meaningful for Target only
};
OffsetTarget static_offset_target(std::span<const Expr> args);
std::optional<std::int64_t> constant_integer(const Expr& node);

// The OFFSET rectangle arithmetic: the base moved by rows and cols, resized
// to height and width when given; none when it would leave the sheet or a
// size is 0.
std::optional<model::CellRange> offset_rectangle(const model::CellRange& base, std::int64_t rows,
                                                 std::int64_t cols, std::optional<std::int64_t> height,
                                                 std::optional<std::int64_t> width);

}  // namespace vantreo::calc
