/*
 * Copies, compares, destroys and prints expression trees, and hands out raw memory from an arena.
 * Runs such as 1+2+3 nest along the left operand, so the code avoids recursing down that side:
 * InfixChain flattens a run into its links, outermost first, plus the leftmost operand, and
 * copying, comparison and the debug text loop over those. The destructor does its own unhooking
 * along the same side. The arena is independent of this: allocate moves a pointer through blocks
 * that reserve adds and the arena's destructor frees.
 */
#include "calc/syntax/ast.hpp"

#include <algorithm>
#include <cstddef>

#include "base/numtext.hpp"

namespace vantreo::calc {

namespace {

// Indexed by the numeric value of InfixOp, so the order must follow the enum, as must kTexts in
// infix_op_text.
constexpr std::string_view kInfixNames[] = {"Add", "Sub", "Mul", "Div", "Pow", "Concat",
                                            "Eq",  "Ne",  "Lt",  "Le",  "Gt",  "Ge"};

void append_sheet(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    out += *s;
    out += '!';
  }
}

void debug(std::string& out, const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Number:
      out += "Number(";
      base::append_shortest_double(out, e.as<Expr::Number>().value);
      out += ')';
      return;
    case ExprKind::Value: {
      const auto& v = e.as<Expr::Value>().value;
      out += "Value(";
      switch (v.kind()) {
        case model::ValueKind::Empty: out += "Empty"; break;
        case model::ValueKind::Number: base::append_shortest_double(out, v.as_number()); break;
        case model::ValueKind::Text: out += '"'; out += v.as_text(); out += '"'; break;
        case model::ValueKind::Bool: out += v.as_bool() ? "TRUE" : "FALSE"; break;
        case model::ValueKind::Error: out += model::error_name(v.as_error()); break;
      }
      out += ')';
      return;
    }
    case ExprKind::Array: {
      const auto& a = e.as<Expr::Array>();
      out += "Array(" + std::to_string(a.columns);
      for (const auto& el : a.elements) {
        out += ", ";
        debug(out, el);
      }
      out += ')';
      return;
    }
    case ExprKind::Text:
      out += "Text(\"";
      out += e.as<Expr::Text>().text.view();
      out += "\")";
      return;
    case ExprKind::Bool: out += e.as<Expr::Bool>().value ? "Bool(TRUE)" : "Bool(FALSE)"; return;
    case ExprKind::Error:
      out += "Error(";
      out += model::error_name(e.as<Expr::Error>().kind);
      out += ')';
      return;
    case ExprKind::Ref: {
      const auto& r = e.as<Expr::Ref>();
      out += "Ref(";
      append_sheet(out, r.sheet);
      model::append_cell_address(out, r.cell);
      out += ')';
      return;
    }
    case ExprKind::Range: {
      const auto& r = e.as<Expr::Range>();
      out += "Range(";
      append_sheet(out, r.sheet);
      model::append_cell_address(out, r.range.start);
      out += ':';
      model::append_cell_address(out, r.range.end);
      out += ')';
      return;
    }
    case ExprKind::ColumnRange: {
      const auto& r = e.as<Expr::ColumnRange>();
      out += "ColumnRange(";
      append_sheet(out, r.sheet);
      if (r.range.abs_start) out += '$';
      model::append_column_letters(out, r.range.start);
      out += ':';
      if (r.range.abs_end) out += '$';
      model::append_column_letters(out, r.range.end);
      out += ')';
      return;
    }
    case ExprKind::RowRange: {
      const auto& r = e.as<Expr::RowRange>();
      out += "RowRange(";
      append_sheet(out, r.sheet);
      out += (r.range.abs_start ? "$" : "") + std::to_string(std::uint64_t(r.range.start) + 1) + ':' +
             (r.range.abs_end ? "$" : "") + std::to_string(std::uint64_t(r.range.end) + 1) + ')';
      return;
    }
    case ExprKind::TableRef: {
      const auto& t = e.as<Expr::TableRef>();
      out += "TableRef(" + t.table;
      for (TableBand b : t.selector->bands) {
        out += ", ";
        out += table_band_name(b);
      }
      if (t.selector->first_column) out += ", [" + *t.selector->first_column + "]";
      if (t.selector->last_column) out += ", [" + *t.selector->last_column + "]";
      out += ')';
      return;
    }
    case ExprKind::Name: {
      const auto& n = e.as<Expr::Name>();
      out += "Name(";
      append_sheet(out, n.scope);
      out += n.name;
      out += ')';
      return;
    }
    case ExprKind::Prefix: {
      const auto& p = e.as<Expr::Prefix>();
      out += p.op == PrefixOp::Minus ? "Prefix(Minus, " : "Prefix(Plus, ";
      debug(out, *p.operand);
      out += ')';
      return;
    }
    case ExprKind::Infix: {
      const InfixChain chain(e);
      // Openers go out outermost first and closers innermost first: Add over Sub prints Infix(Add,
      // Infix(Sub, a, b), c), where a is first() and b the right operand of the last link.
      for (std::size_t i = 0; i < chain.size(); ++i) {
        out += "Infix(";
        out += kInfixNames[static_cast<std::size_t>(chain.link(i).op)];
        out += ", ";
      }
      debug(out, chain.first());
      for (std::size_t i = chain.size(); i-- > 0;) {
        out += ", ";
        debug(out, *chain.link(i).rhs);
        out += ')';
      }
      return;
    }
    case ExprKind::Percent:
      out += "Percent(";
      debug(out, *e.as<Expr::Percent>().operand);
      out += ')';
      return;
    case ExprKind::RangeOp: {
      const auto& r = e.as<Expr::RangeOp>();
      out += "RangeOp(";
      debug(out, *r.lhs);
      out += ", ";
      debug(out, *r.rhs);
      out += ')';
      return;
    }
    case ExprKind::Call: {
      const auto& c = e.as<Expr::Call>();
      out += "Call(" + c.name + "#" + std::to_string(c.function_id);
      for (const auto& a : c.args) {
        out += ", ";
        debug(out, a);
      }
      out += ')';
      return;
    }
  }
}

}  // namespace

Expr::Expr(const Expr& o) : node(Value{}) {
  if (!o.is<Infix>()) {
    node = o.node;
    return;
  }
  const InfixChain chain(o);
  // Rebuilds from the innermost link outward, each step moving the finished left part into a new
  // parent. first() is not an infix node, so copying it takes the plain branch above.
  Expr acc(chain.first());
  for (std::size_t i = chain.size(); i-- > 0;) {
    const Infix& link = chain.link(i);
    acc = Expr(Infix{link.op, Box<Expr>(std::move(acc)), link.rhs});
  }
  node = std::move(acc.node);
}

Expr& Expr::operator=(const Expr& o) {
  // Copying before replacing keeps `o` readable to the end even when it lies inside this tree.
  if (this != &o) *this = Expr(o);
  return *this;
}

Expr& Expr::operator=(Expr&& o) noexcept {
  if (this != &o) {
    // `old` keeps the previous tree alive until the new node is in place, which matters when `o`
    // is one of its subtrees, and then frees it through the destructor below.
    Expr old(std::move(*this));
    node = std::move(o.node);
  }
  return *this;
}

Expr::~Expr() {
  auto* in = get_if<Infix>();
  if (!in || !in->lhs.get() || !in->lhs->is<Infix>()) return;
  // Unhook each left operand before its parent goes, so no free recurses down the chain.
  Box<Expr> next = std::move(in->lhs);
  while (next.get() && next->is<Infix>()) {
    // Taking the left operand out first means that the parent freed by the next assignment has a
    // null one, so its destructor returns at once.
    Box<Expr> lhs = std::move(next->as<Infix>().lhs);
    next = std::move(lhs);
  }
}

bool operator==(const Expr& a, const Expr& b) {
  if (!a.is<Expr::Infix>() || !b.is<Expr::Infix>()) return a.node == b.node;
  const InfixChain ca(a), cb(b);
  // Link i exists on both sides only if the sizes agree, and runs of different length can't be
  // equal.
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i)
    if (ca.link(i).op != cb.link(i).op || !(*ca.link(i).rhs == *cb.link(i).rhs)) return false;
  return ca.first() == cb.first();
}

// Keeps raw pointers into `e`, which must outlive the chain and stay unchanged. The first kInline
// links are stored in place; longer runs spill into more_.
InfixChain::InfixChain(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* in = cur->get_if<Expr::Infix>()) {
    if (size_ < kInline)
      inline_[size_] = in;
    else
      more_.push_back(in);
    ++size_;
    cur = in->lhs.get();
  }
  first_ = cur;
}

struct TreeArena::Block {
  Block* next;
};

// Frees raw memory only: no destructor runs here for what was placed in the blocks.
TreeArena::~TreeArena() {
  while (blocks_) {
    Block* b = blocks_;
    blocks_ = b->next;
    ::operator delete(static_cast<void*>(b));
  }
}

void TreeArena::reserve(std::size_t bytes) {
  if (static_cast<std::size_t>(end_ - cur_) >= bytes) return;
  // Header size rounded up to the strictest fundamental alignment, so the usable bytes begin
  // aligned; a header of 8 bytes and an alignment of 16 give (8 + 15) & ~15 = 16.
  const std::size_t head = (sizeof(Block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  auto* b = static_cast<Block*>(::operator new(head + bytes));
  b->next = blocks_;
  blocks_ = b;
  // Whatever was left in the previous block is given up; that block stays linked so that it gets
  // freed.
  cur_ = reinterpret_cast<char*>(b) + head;
  end_ = cur_ + bytes;
}

void* TreeArena::allocate(std::size_t size, std::size_t align) {
  auto aligned = [&] {
    // Rounds up by masking, so `align` must be a power of two: 0x1003 with 8 becomes 0x1008.
    return reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~(std::uintptr_t{align} - 1));
  };
  char* p = cur_ ? aligned() : nullptr;
  if (!p || p + size > end_) {
    // Asking for size + align leaves room for the worst rounding, so the second try fits.
    reserve(std::max<std::size_t>(size + align, 256));
    p = aligned();
  }
  cur_ = p + size;
  return p;
}

std::string_view infix_op_text(InfixOp op) noexcept {
  static constexpr std::string_view kTexts[] = {"+", "-", "*", "/", "^", "&", "=", "<>", "<", "<=", ">", ">="};
  return kTexts[static_cast<std::size_t>(op)];
}

std::string expr_debug(const Expr& e) {
  std::string out;
  debug(out, e);
  return out;
}

}  // namespace vantreo::calc
