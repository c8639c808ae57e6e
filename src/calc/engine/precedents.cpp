/*
 * Works out what a parsed formula reads before any value is computed: rectangles, names, tables,
 * and flags for what only a run can tell. A literal reference gives its rectangle directly, a
 * constant OFFSET is resolved by arithmetic, and a range operator by joining its two sides. Where
 * an OFFSET or range operator depends on values, collect_static_refs adds nothing for it and
 * run_time_facts raises computes_refs instead, so the two must stay in step. The walks use
 * explicit stacks and share one child order, but differ in whether they skip arguments read only
 * for place or size. No state is kept between calls.
 */
#include "calc/engine/precedents.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/syntax/parser.hpp"

namespace vantreo::calc {
namespace {

// Calls store the ids of scalar functions only; a function that exists only
// in array form is found by its name.
std::uint8_t flags_of(const Expr::Call& c) noexcept {
  if (c.function_id != kUnknownFunctionId) return function_flags(c.function_id);
  if (auto id = find_function(c.name)) return function_flags(*id);
  // RAND has no row (a call is #NAME?), yet its formula is recalculated every
  // run as Excel does; only the bare name counts.
  return base::ascii_iequals(c.name, "RAND") ? kVolatile : 0;
}

bool is_call_of(const Expr::Call& c, FunctionId id) noexcept { return c.function_id == std::to_underlying(id); }

// A call whose target the text does not tell: OFFSET only when an argument is
// not constant.
bool computes_references(const Expr::Call& c) {
  if (!(flags_of(c) & kComputedRefs)) return false;
  // OFFSET(A1,1,0) is fixed at A2 and so is not computed, while OFFSET(A1,B1,0) has to wait for
  // the value of B1.
  return !is_call_of(c, FunctionId::Offset) || static_offset_target(c.args).kind == OffsetKind::Dynamic;
}

// Puts the corners in order and clears the dollar flags, so $B$2:A1 and A1:B2 give the same range
// and can be recognised as duplicates.
model::CellRange rect(std::uint32_t r1, std::uint32_t c1, std::uint32_t r2, std::uint32_t c2) noexcept {
  model::CellRange r{};
  r.start.row = std::min(r1, r2);
  r.start.col = std::min(c1, c2);
  r.end.row = std::max(r1, r2);
  r.end.col = std::max(c1, c2);
  r.start.abs_row = r.start.abs_col = r.end.abs_row = r.end.abs_col = false;
  return r;
}

// A qualifier "First:Last" (written quoted, 'First:Last'!A1) names a range of
// sheets: no sheet name holds a colon.
StaticRef qualified(const std::optional<std::string>& sheet, model::CellRange range) {
  StaticRef out{sheet, range, std::nullopt};
  if (sheet) {
    // "Jan:Mar" splits into sheet "Jan" and last_sheet "Mar". Without a colon last_sheet stays
    // unset, which the rest of the code takes to mean a single sheet.
    if (auto colon = sheet->find(':'); colon != std::string::npos) {
      out.last_sheet = sheet->substr(colon + 1);
      out.sheet = sheet->substr(0, colon);
    }
  }
  return out;
}

// The rectangle of a reference node itself (cell, range, whole columns or
// rows), or none for any other kind.
std::optional<StaticRef> own_rectangle(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Ref: {
      const auto& n = e.as<Expr::Ref>();
      return qualified(n.sheet, rect(n.cell.row, n.cell.col, n.cell.row, n.cell.col));
    }
    case ExprKind::Range: {
      const auto& n = e.as<Expr::Range>();
      return qualified(n.sheet, rect(n.range.start.row, n.range.start.col, n.range.end.row, n.range.end.col));
    }
    case ExprKind::ColumnRange: {
      const auto& n = e.as<Expr::ColumnRange>();
      // Whole columns become rows 0 to kLastRow, so later code can treat them like any other
      // rectangle. The ends may come reversed, as in C:A, because rect orders them.
      return qualified(n.sheet, rect(0, n.range.start, model::kLastRow, n.range.end));
    }
    case ExprKind::RowRange: {
      const auto& n = e.as<Expr::RowRange>();
      return qualified(n.sheet, rect(n.range.start, 0, n.range.end, model::kLastColumn));
    }
    default:
      return std::nullopt;
  }
}

// Sheet1:Sheet3!A1 reads as a range between a name and a reference: its
// span of sheets and the rectangle read on each.
std::optional<StaticRef> sheet_span_of(const Expr::RangeOp& op) {
  const auto* first = op.lhs->get_if<Expr::Name>();
  // A name with a scope cannot be the first sheet of a span, so the operator is then left as an
  // ordinary range.
  if (!first || first->scope) return std::nullopt;
  auto last = own_rectangle(*op.rhs);
  // The right side must carry exactly one sheet. Unqualified, as in Total:A1, it is a range that
  // starts at a name; already a span, it cannot take another first sheet.
  if (!last || !last->sheet || last->last_sheet) return std::nullopt;
  // The right side's sheet has to move to last_sheet before the name overwrites it:
  // Sheet1:Sheet3!A1 ends with sheet "Sheet1" and last_sheet "Sheet3".
  last->last_sheet = std::move(last->sheet);
  last->sheet = first->name;
  return last;
}

// Wider than own_rectangle, since names and tables count too. Calls and range operators do not, so
// as arguments they are walked and the references inside them are found.
bool is_reference_kind(const Expr& e) noexcept {
  switch (e.kind()) {
    case ExprKind::Ref:
    case ExprKind::Range:
    case ExprKind::ColumnRange:
    case ExprKind::RowRange:
    case ExprKind::TableRef:
    case ExprKind::Name:
      return true;
    default:
      return false;
  }
}

// A plain reference that a call reads only for its place or size (ROWS,
// OFFSET's base, ...) is no precedent.
bool skips_reference_arg(const Expr::Call& call, std::size_t pos, const Expr& arg) noexcept {
  return pos == 0 && (flags_of(call) & kReferenceArgs) && is_reference_kind(arg);
}

// Keeps the order in which references are first met. The caller owns `seen`, so passing the same
// set for several trees removes duplicates across all of them.
void push_static_ref(StaticRef ref, std::vector<StaticRef>& out, StaticRefSet& seen) {
  ref.range = rect(ref.range.start.row, ref.range.start.col, ref.range.end.row, ref.range.end.col);
  if (seen.insert(ref).second) out.push_back(std::move(ref));
}

// Each child that the name and table walks visit, in walk order.
template <class F>
void for_each_walked_child(const Expr& e, bool apply_skip, F&& f) {
  switch (e.kind()) {
    case ExprKind::Array:
      for (const auto& el : e.as<Expr::Array>().elements) f(el);
      break;
    case ExprKind::Prefix:
      f(*e.as<Expr::Prefix>().operand);
      break;
    case ExprKind::Percent:
      f(*e.as<Expr::Percent>().operand);
      break;
    case ExprKind::Infix:
      f(*e.as<Expr::Infix>().lhs);
      f(*e.as<Expr::Infix>().rhs);
      break;
    case ExprKind::RangeOp: {
      const auto& op = e.as<Expr::RangeOp>();
      // Must use the same test as the callers that treat a span as one reference; otherwise
      // "Sheet1" would also be reported as a defined name.
      if (sheet_span_of(op)) break;  // one reference, not a name and a reference
      f(*op.lhs);
      f(*op.rhs);
      break;
    }
    case ExprKind::Call: {
      const auto& c = e.as<Expr::Call>();
      for (std::size_t i = 0; i < c.args.size(); ++i)
        if (!apply_skip || !skips_reference_arg(c, i, c.args[i])) f(c.args[i]);
      break;
    }
    default:
      break;
  }
}

// Pre-order walk with an explicit stack; `visit` sees every walked node.
template <class F>
void walk_preorder(const Expr& root, bool apply_skip, F&& visit) {
  std::vector<const Expr*> stack{&root};
  std::vector<const Expr*> kids;
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    // A false result from `visit` ends the whole walk, not just the branch below this node.
    if (!visit(*e)) return;
    kids.clear();
    for_each_walked_child(*e, apply_skip, [&](const Expr& k) { kids.push_back(&k); });
    // Pushed in reverse because the stack pops the last one first: for A1+B1 the children go on as
    // B1, A1 and A1 is visited first.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

std::optional<StaticRef> ref_of_expr_depth(const Expr& node, int depth);

// Joins two operands into the smallest rectangle that holds both, so B5 and A1:A3 give A1:B5. An
// operand that has no rectangle of its own makes the whole union unknown.
std::optional<StaticRef> union_depth(const Expr& lhs, const Expr& rhs, int depth) {
  auto a = ref_of_expr_depth(lhs, depth + 1);
  if (!a) return std::nullopt;
  auto b = ref_of_expr_depth(rhs, depth + 1);
  if (!b) return std::nullopt;
  if (a->last_sheet || b->last_sheet) return std::nullopt;
  // One side qualified and the other not is refused, because the formula's own sheet is not known
  // here and the two cannot be compared.
  if (a->sheet.has_value() != b->sheet.has_value()) return std::nullopt;
  if (a->sheet && *a->sheet != *b->sheet) return std::nullopt;
  StaticRef out;
  out.sheet = std::move(a->sheet);
  out.range = rect(std::min(a->range.start.row, b->range.start.row), std::min(a->range.start.col, b->range.start.col),
                   std::max(a->range.end.row, b->range.end.row), std::max(a->range.end.col, b->range.end.col));
  return out;
}

// Trees from the parser are at most 100 levels high; the guard keeps a tree
// built elsewhere from running the stack down.
constexpr int kMaxRefDepth = 256;

std::optional<StaticRef> ref_of_expr_depth(const Expr& node, int depth) {
  const Expr* e = &node;
  while (true) {
    if (depth > kMaxRefDepth) return std::nullopt;
    if (const auto* c = e->get_if<Expr::Call>()) {
      if (is_call_of(*c, FunctionId::Index)) {
        if (c->args.empty()) return std::nullopt;
        // INDEX can return any cell of its first argument, so the whole argument stands in for the
        // result: A1:INDEX(B1:B10,3) is taken as A1:B10, which may be more than is read but never
        // less.
        e = &c->args[0];
        ++depth;
        continue;
      }
      if (is_call_of(*c, FunctionId::Offset)) {
        auto t = static_offset_target(c->args);
        if (t.kind == OffsetKind::Target) return std::move(t.target);
        return std::nullopt;
      }
      return std::nullopt;
    }
    if (const auto* r = e->get_if<Expr::RangeOp>()) return union_depth(*r->lhs, *r->rhs, depth);
    return own_rectangle(*e);
  }
}

}  // namespace

// Only the first sheet and the corners are hashed, so Jan!A1 and 'Jan:Mar'!A1 hash alike. The
// dollar flags are left out as well, which fits ranges normalised by rect.
std::size_t StaticRefHash::operator()(const StaticRef& r) const noexcept {
  std::uint64_t h = r.sheet ? std::hash<std::string_view>{}(*r.sheet) + 1 : 0;
  h = base::hash_combine(h, (std::uint64_t{r.range.start.row} << 32) | r.range.start.col);
  h = base::hash_combine(h, (std::uint64_t{r.range.end.row} << 32) | r.range.end.col);
  return static_cast<std::size_t>(h);
}

// Accepts a number under any run of signs and nothing else, so even 1+1 gives none. The fraction
// is dropped before the signs apply: -2.7 becomes 2, then -2.
std::optional<std::int64_t> constant_integer(const Expr& node) {
  // Signs apply from the innermost outward; gather them first so that no
  // recursion is needed.
  const Expr* e = &node;
  std::vector<PrefixOp> signs;
  while (const auto* p = e->get_if<Expr::Prefix>()) {
    signs.push_back(p->op);
    e = p->operand.get();
  }
  const auto* n = e->get_if<Expr::Number>();
  if (!n || !std::isfinite(n->value)) return std::nullopt;
  double t = std::trunc(n->value);
  std::int64_t v;
  // Converting a double outside the 64-bit range is undefined behaviour, so huge values are
  // clamped to the ends first. They then fail the bounds checks in offset_rectangle instead of
  // wrapping round.
  if (t >= 9.223372036854775e18)
    v = std::numeric_limits<std::int64_t>::max();
  else if (t < -9.223372036854775e18)
    v = std::numeric_limits<std::int64_t>::min();
  else
    v = static_cast<std::int64_t>(t);
  for (auto it = signs.rbegin(); it != signs.rend(); ++it) {
    if (*it == PrefixOp::Plus) continue;
    // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

// Moves the base by rows and cols and applies the new size, or keeps the base's size where height
// or width is absent. Gives none when the result is empty or leaves the sheet.
std::optional<model::CellRange> offset_rectangle(const model::CellRange& base, std::int64_t rows, std::int64_t cols,
                                                 std::optional<std::int64_t> height,
                                                 std::optional<std::int64_t> width) {
  // Solves one axis, with indexes from 0. `first` 0, default count 2 and shift 3 give 3 to 4; the
  // caller uses lo and hi only when this returns true.
  auto axis = [](std::int64_t first, std::int64_t count_default, std::int64_t shift, std::optional<std::int64_t> size,
                 std::int64_t last_index, std::int64_t& lo, std::int64_t& hi) -> bool {
    std::int64_t n = size.value_or(count_default);
    std::int64_t top;
    if (__builtin_add_overflow(first, shift, &top)) return false;
    if (n == 0) return false;
    if (n > 0) {
      std::int64_t end;
      if (__builtin_add_overflow(top, n - 1, &end)) return false;
      if (end > last_index) return false;
      lo = top;
      hi = end;
    } else {
      std::int64_t start;
      // A negative size counts backwards from the moved start, which stays included: top 5 with
      // size -3 gives 5 + (-3 + 1) = 3, so 3 to 5.
      if (__builtin_add_overflow(top, n + 1, &start)) return false;
      if (top > last_index) return false;
      lo = start;
      hi = top;
    }
    // Since lo is never above hi, this one check catches either end lying before the first row or
    // column.
    return lo >= 0;
  };
  std::int64_t r1 = base.start.row, r2 = base.end.row, c1 = base.start.col, c2 = base.end.col;
  std::int64_t rlo, rhi, clo, chi;
  if (!axis(std::min(r1, r2), std::llabs(r2 - r1) + 1, rows, height, model::kLastRow, rlo, rhi)) return std::nullopt;
  if (!axis(std::min(c1, c2), std::llabs(c2 - c1) + 1, cols, width, model::kLastColumn, clo, chi)) return std::nullopt;
  return rect(static_cast<std::uint32_t>(rlo), static_cast<std::uint32_t>(clo), static_cast<std::uint32_t>(rhi),
              static_cast<std::uint32_t>(chi));
}

// Sorts an OFFSET call into Target, when its rectangle follows from the text, or Dynamic, when
// values are needed. A wrong argument count or a target off the sheet returns the default result,
// with no rectangle filled in.
OffsetTarget static_offset_target(std::span<const Expr> args) {
  OffsetTarget out;
  if (args.size() < 3 || args.size() > 5) return out;
  auto base = own_rectangle(args[0]);
  // Only a literal reference serves as a base here, so an OFFSET nested inside another makes the
  // outer one Dynamic.
  if (!base) {
    out.kind = OffsetKind::Dynamic;
    return out;
  }
  auto rows = constant_integer(args[1]);
  auto cols = constant_integer(args[2]);
  std::optional<std::int64_t> height, width;
  bool constant = rows && cols;
  if (args.size() >= 4) {
    height = constant_integer(args[3]);
    constant = constant && height;
  }
  if (args.size() == 5) {
    width = constant_integer(args[4]);
    constant = constant && width;
  }
  if (!constant) {
    out.kind = OffsetKind::Dynamic;
    return out;
  }
  auto moved = offset_rectangle(base->range, *rows, *cols, height, width);
  if (!moved) return out;
  out.kind = OffsetKind::Target;
  // A span of sheets on the base carries over, since moving changes only the rectangle.
  out.target = StaticRef{std::move(base->sheet), *moved, std::move(base->last_sheet)};
  return out;
}

std::optional<StaticRef> static_ref_of_expr(const Expr& node) { return ref_of_expr_depth(node, 0); }

std::optional<StaticRef> union_static_refs(const Expr& lhs, const Expr& rhs) { return union_depth(lhs, rhs, 0); }

// Appends to `out` each rectangle the text fixes, in walk order and without repeats. Operands are
// recorded as well as the rectangle they form, because evaluating an operand can read cells of its
// own.
void collect_static_refs(const Expr& tree, std::vector<StaticRef>& out, StaticRefSet& seen) {
  // Post entries record what a range operator or OFFSET adds after its
  // operands have been walked.
  struct Item {
    const Expr* e;
    bool post;
  };
  std::vector<Item> stack{{&tree, false}};
  std::vector<const Expr*> kids;
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    const Expr& e = *it.e;
    if (it.post) {
      if (const auto* r = e.get_if<Expr::RangeOp>()) {
        if (auto u = union_static_refs(*r->lhs, *r->rhs)) push_static_ref(std::move(*u), out, seen);
      } else if (const auto* c = e.get_if<Expr::Call>()) {
        auto t = static_offset_target(c->args);
        if (t.kind == OffsetKind::Target) push_static_ref(std::move(t.target), out, seen);
      }
      continue;
    }
    if (auto own = own_rectangle(e)) {
      push_static_ref(std::move(*own), out, seen);
      continue;
    }
    if (const auto* r = e.get_if<Expr::RangeOp>()) {
      if (auto span = sheet_span_of(*r)) {
        push_static_ref(std::move(*span), out, seen);
        continue;
      }
      // Pushed before the children, so it comes off the stack only after their whole subtrees are
      // done.
      stack.push_back({&e, true});
    }
    if (const auto* c = e.get_if<Expr::Call>(); c && is_call_of(*c, FunctionId::Offset)) stack.push_back({&e, true});
    kids.clear();
    for_each_walked_child(e, true, [&](const Expr& k) { kids.push_back(&k); });
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back({*k, false});
  }
}

// Lists references with their dollar flags, in walk order and with repeats kept. False means the
// formula cannot be described this way, and `out` may then already hold some entries, so the
// caller must disregard them.
bool collect_ref_shapes(const Expr& tree, std::vector<RefShape>& out) {
  std::vector<const Expr*> stack{&tree};
  std::vector<const Expr*> kids;
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    if (auto own = own_rectangle(e); own && own->last_sheet) return false;
    switch (e.kind()) {
      case ExprKind::Ref: {
        const auto& n = e.as<Expr::Ref>();
        out.push_back(RefShape{n.sheet, n.cell, n.cell});
        continue;
      }
      case ExprKind::Range: {
        const auto& n = e.as<Expr::Range>();
        out.push_back(RefShape{n.sheet, n.range.start, n.range.end});
        continue;
      }
      case ExprKind::ColumnRange:
      case ExprKind::RowRange: {
        auto own = own_rectangle(e);
        // own_rectangle clears the flags, so they are set here: both corners of whole columns or
        // rows are stored as absolute, whatever dollars the text had.
        own->range.start.abs_row = own->range.start.abs_col = own->range.end.abs_row = own->range.end.abs_col = true;
        out.push_back(RefShape{std::move(own->sheet), own->range.start, own->range.end});
        continue;
      }
      // Names and tables hold no rectangle in the tree, and a range operator's result has to be
      // derived from its operands.
      case ExprKind::Name:
      case ExprKind::TableRef:
      case ExprKind::RangeOp:
        return false;
      case ExprKind::Call: {
        const auto& c = e.as<Expr::Call>();
        // Tests the plain flag rather than computes_references, so a flagged OFFSET is refused
        // even when its arguments are constant.
        if (flags_of(c) & (kVolatile | kComputedRefs)) return false;
        // The name walks also see arguments the rectangle walk skips.
        for (const Expr& a : c.args)
          if (a.is<Expr::Name>() || a.is<Expr::TableRef>()) return false;
        break;
      }
      default:
        break;
    }
    kids.clear();
    for_each_walked_child(e, true, [&](const Expr& k) { kids.push_back(&k); });
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back(*k);
  }
  return true;
}

// Nothing is looked up or merged here: a name used twice gives two entries. One read only for
// place or size, as in ROWS(Total), is left out.
std::vector<NameRef> collect_name_refs(std::uint32_t sheet, const Expr& tree) {
  std::vector<NameRef> out;
  walk_preorder(tree, true, [&](const Expr& e) {
    if (const auto* n = e.get_if<Expr::Name>()) out.push_back(NameRef{sheet, n->scope, n->name});
    return true;
  });
  return out;
}

std::vector<TableRefUse> collect_table_refs(const Expr& tree) {
  std::vector<TableRefUse> out;
  walk_preorder(tree, true, [&](const Expr& e) {
    // The selector is a borrowed pointer into the tree, so the tree must outlive the returned
    // list.
    if (const auto* t = e.get_if<Expr::TableRef>()) out.push_back(TableRefUse{t->table, t->selector.get()});
    return true;
  });
  return out;
}

// Skips no arguments, so ROWS(A:A) counts too. The walk stops at the first match, which keeps
// `found` from being overwritten by a later node.
bool names_whole_lines(const Expr& tree) {
  bool found = false;
  walk_preorder(tree, false, [&](const Expr& e) {
    found = e.is<Expr::ColumnRange>() || e.is<Expr::RowRange>();
    return !found;
  });
  return found;
}

// Gathers in one walk what the evaluator must know beyond fixed rectangles. Names are appended to
// the caller's list, including those that collect_name_refs leaves out.
RunTimeFacts run_time_facts(std::uint32_t sheet, const Expr& tree, std::vector<NameRef>& names) {
  RunTimeFacts facts;
  std::vector<const Expr*> stack{&tree};
  std::vector<const Expr*> kids;
  while (!stack.empty()) {
    const Expr& e = *stack.back();
    stack.pop_back();
    if (const auto* c = e.get_if<Expr::Call>()) {
      if (flags_of(*c) & kVolatile) facts.is_volatile = true;
      if (computes_references(*c)) facts.is_volatile = facts.computes_refs = true;
      // A function known only in array form has no stored id either, so its name is checked before
      // the call is counted as missing. RAND ends up both volatile and missing.
      if (c->function_id == kUnknownFunctionId && !is_array_function_name(c->name)) facts.calls_missing = true;
    } else if (const auto* r = e.get_if<Expr::RangeOp>()) {
      if (sheet_span_of(*r)) facts.spans_sheets = true;
      else if (!union_static_refs(*r->lhs, *r->rhs)) facts.is_volatile = facts.computes_refs = true;
    } else if (const auto* n = e.get_if<Expr::Name>()) {
      names.push_back(NameRef{sheet, n->scope, n->name});
    } else if (auto own = own_rectangle(e); own && own->last_sheet) {
      facts.spans_sheets = true;
    } else if (e.is<Expr::ColumnRange>() || e.is<Expr::RowRange>()) {
      facts.reads_extent = true;
    }
    kids.clear();
    for_each_walked_child(e, false, [&](const Expr& k) { kids.push_back(&k); });
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) stack.push_back(*k);
  }
  return facts;
}

// True for text that does not parse, calls a missing function or reads across a span of sheets.
// One such part anywhere is enough, even in a branch that might not be taken.
bool never_computed(std::string_view formula_text) {
  auto tree = parse_formula(formula_text);
  if (!tree) return true;
  std::vector<NameRef> names;
  // The sheet number only labels the collected names, which are thrown away, so 0 serves for any
  // formula.
  const RunTimeFacts facts = run_time_facts(0, *tree, names);
  return facts.calls_missing || facts.spans_sheets;
}

}  // namespace vantreo::calc
