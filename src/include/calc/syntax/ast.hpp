#pragma once
// The formula syntax tree. A node owns its children; copying a node copies
// the whole subtree (a deep copy), so a tree is a plain value.
//
// Usage:
//   switch (e.kind()) { case ExprKind::Infix: { auto& n = e.as<Expr::Infix>(); ... } }
//   if (auto* r = e.get_if<Expr::Ref>()) ...
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "calc/catalog/catalog.hpp"
#include "calc/syntax/token.hpp"
#include "model/address.hpp"
#include "model/cell_value.hpp"
#include "model/error.hpp"
#include "model/text.hpp"

namespace vantreo::calc {

// Bump storage for the nodes of trees that live and die together (the
// parse cache's): one block instead of one allocation per node, so building
// and freeing many trees stays cheap. Objects placed here are destroyed by
// their owners; the arena only releases the memory.
class TreeArena {
 public:
  TreeArena() = default;
  TreeArena(const TreeArena&) = delete;
  TreeArena& operator=(const TreeArena&) = delete;
  ~TreeArena();

  // Makes the next allocations up to `bytes` in total come from one block.
  void reserve(std::size_t bytes);
  void* allocate(std::size_t size, std::size_t align);

 private:
  struct Block;
  Block* blocks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

// An owning pointer whose copy is a deep copy. Never null except after a
// move. Its object is either on the heap or placed in a TreeArena (then the
// Box destroys it in place and must not outlive the arena); a copy is always
// on the heap.
template <class T>
class Box {
 public:
  Box(T value) : bits_(reinterpret_cast<std::uintptr_t>(new T(std::move(value)))) {}
  Box(TreeArena& arena, T value)
      : bits_(reinterpret_cast<std::uintptr_t>(new (arena.allocate(sizeof(T), alignof(T))) T(std::move(value))) |
              kInArena) {
    static_assert(alignof(T) > 1);
  }
  Box(const Box& o) : bits_(o.get() ? reinterpret_cast<std::uintptr_t>(new T(*o.get())) : 0) {}
  Box(Box&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  Box& operator=(const Box& o) {
    if (this != &o) {
      Box copy(o);
      std::swap(bits_, copy.bits_);
    }
    return *this;
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      reset();
      bits_ = std::exchange(o.bits_, 0);
    }
    return *this;
  }
  ~Box() { reset(); }

  T& operator*() noexcept { return *get(); }
  const T& operator*() const noexcept { return *get(); }
  T* operator->() noexcept { return get(); }
  const T* operator->() const noexcept { return get(); }
  T* get() noexcept { return reinterpret_cast<T*>(bits_ & ~kInArena); }
  const T* get() const noexcept { return reinterpret_cast<const T*>(bits_ & ~kInArena); }

  friend bool operator==(const Box& a, const Box& b) {
    return a.get() && b.get() ? *a.get() == *b.get() : a.get() == b.get();
  }

 private:
  static constexpr std::uintptr_t kInArena = 1;
  void reset() noexcept {
    T* p = get();
    if (!p) return;
    if (bits_ & kInArena)
      p->~T();
    else
      delete p;
    bits_ = 0;
  }
  std::uintptr_t bits_;
};

// `c` with its relative parts moved by (dr, dc), modulo 2^32: how a cell of
// a filled formula reads the reference written for another cell.
constexpr model::CellRef moved_ref(model::CellRef c, std::uint32_t dr, std::uint32_t dc) noexcept {
  if (!c.abs_row) c.row += dr;
  if (!c.abs_col) c.col += dc;
  return c;
}

enum class PrefixOp : std::uint8_t { Minus = 0, Plus = 1 };

enum class InfixOp : std::uint8_t {
  Add = 0,
  Sub = 1,
  Mul = 2,
  Div = 3,
  Pow = 4,
  Concat = 5,
  Eq = 6,
  Ne = 7,
  Lt = 8,
  Le = 9,
  Gt = 10,
  Ge = 11,
};

// "+", "-", "*", "/", "^", "&", "=", "<>", "<", "<=", ">", ">=".
std::string_view infix_op_text(InfixOp op) noexcept;

// Node kinds, in the order of the alternatives of `Expr::Node`.
enum class ExprKind : std::uint8_t {
  Number,
  Value,
  Array,
  Text,
  Bool,
  Error,
  Ref,
  Range,
  ColumnRange,
  RowRange,
  TableRef,
  Name,
  Prefix,
  Infix,
  Percent,
  RangeOp,
  Call,
};

struct Expr {
  // A number literal: finite, never negative.
  struct Number {
    double value = 0;
    friend bool operator==(const Number&, const Number&) = default;
  };
  // An embedded value. The parser makes it only for an omitted argument
  // (Empty); other code may substitute any of the five values. `blank`
  // marks an Empty that stands for a blank cell's value, which functions
  // read as 0 or "", not as an omitted argument.
  struct Value {
    model::CellValue value;
    bool blank = false;
    friend bool operator==(const Value&, const Value&) = default;
  };
  // An array constant: `elements` row-major, `columns` per row.
  struct Array {
    std::vector<Expr> elements;
    std::uint32_t columns = 0;
    friend bool operator==(const Array&, const Array&) = default;
  };
  struct Text {
    model::SharedText text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Bool {
    bool value = false;
    friend bool operator==(const Bool&, const Bool&) = default;
  };
  struct Error {
    model::CellErrorKind kind = model::CellErrorKind::Ref;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Ref {
    std::optional<std::string> sheet;
    model::CellRef cell{};
    friend bool operator==(const Ref&, const Ref&) = default;
  };
  struct Range {
    std::optional<std::string> sheet;
    model::CellRange range{};
    friend bool operator==(const Range&, const Range&) = default;
  };
  struct ColumnRange {
    std::optional<std::string> sheet;
    calc::ColumnRange range{};
    friend bool operator==(const ColumnRange&, const ColumnRange&) = default;
  };
  struct RowRange {
    std::optional<std::string> sheet;
    calc::RowRange range{};
    friend bool operator==(const RowRange&, const RowRange&) = default;
  };
  struct TableRef {
    std::string table;  // as written
    Box<TableSelector> selector;
    friend bool operator==(const TableRef&, const TableRef&) = default;
  };
  struct Name {
    std::optional<std::string> scope;  // sheet qualifier
    std::string name;                  // as written
    friend bool operator==(const Name&, const Name&) = default;
  };
  struct Prefix {
    PrefixOp op = PrefixOp::Minus;
    Box<Expr> operand;
    friend bool operator==(const Prefix&, const Prefix&) = default;
  };
  struct Infix {
    InfixOp op = InfixOp::Add;
    Box<Expr> lhs;
    Box<Expr> rhs;
    friend bool operator==(const Infix&, const Infix&) = default;
  };
  struct Percent {
    Box<Expr> operand;
    friend bool operator==(const Percent&, const Percent&) = default;
  };
  struct RangeOp {
    Box<Expr> lhs;
    Box<Expr> rhs;
    friend bool operator==(const RangeOp&, const RangeOp&) = default;
  };
  struct Call {
    std::string name;  // as written: case and "_xlfn." / "_xlws." kept
    std::uint8_t function_id = kUnknownFunctionId;
    std::vector<Expr> args;  // an omitted argument is Value(Empty)
    friend bool operator==(const Call&, const Call&) = default;
  };

  using Node = std::variant<Number, Value, Array, Text, Bool, Error, Ref, Range, ColumnRange, RowRange,
                            TableRef, Name, Prefix, Infix, Percent, RangeOp, Call>;
  Node node;

  // An omitted argument: Value(Empty).
  Expr() : node(Value{}) {}
  // A chain of operators leans left as deep as it is long (a+b+c is
  // (a+b)+c): copying, comparing and freeing walk its left side in a loop,
  // so a long chain takes no stack per link.
  Expr(const Expr& o);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr& o);
  Expr& operator=(Expr&&) noexcept;
  ~Expr();
  Expr(Expr::Number n) : node(std::move(n)) {}
  Expr(Expr::Value n) : node(std::move(n)) {}
  Expr(Expr::Array n) : node(std::move(n)) {}
  Expr(Expr::Text n) : node(std::move(n)) {}
  Expr(Expr::Bool n) : node(std::move(n)) {}
  Expr(Expr::Error n) : node(std::move(n)) {}
  Expr(Expr::Ref n) : node(std::move(n)) {}
  Expr(Expr::Range n) : node(std::move(n)) {}
  Expr(Expr::ColumnRange n) : node(std::move(n)) {}
  Expr(Expr::RowRange n) : node(std::move(n)) {}
  Expr(Expr::TableRef n) : node(std::move(n)) {}
  Expr(Expr::Name n) : node(std::move(n)) {}
  Expr(Expr::Prefix n) : node(std::move(n)) {}
  Expr(Expr::Infix n) : node(std::move(n)) {}
  Expr(Expr::Percent n) : node(std::move(n)) {}
  Expr(Expr::RangeOp n) : node(std::move(n)) {}
  Expr(Expr::Call n) : node(std::move(n)) {}

  ExprKind kind() const noexcept { return static_cast<ExprKind>(node.index()); }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(node);
  }
  // Requires is<T>().
  template <class T>
  T& as() noexcept {
    return *std::get_if<T>(&node);
  }
  template <class T>
  const T& as() const noexcept {
    return *std::get_if<T>(&node);
  }
  template <class T>
  T* get_if() noexcept {
    return std::get_if<T>(&node);
  }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&node);
  }

  // Structural equality (numbers by value, texts by content).
  friend bool operator==(const Expr& a, const Expr& b);
};

// The links of the operator chain whose last link is `e`, outermost first:
// for a+b+c, link(0) is (a+b)+c, link(1) is a+b and first() is a. An
// operator's left operand that is itself an operator joins the chain, so a
// walker goes down a chain in a loop and recurses only into right operands.
class InfixChain {
 public:
  explicit InfixChain(const Expr& e);
  InfixChain(const InfixChain&) = delete;
  InfixChain& operator=(const InfixChain&) = delete;

  std::size_t size() const noexcept { return size_; }
  const Expr::Infix& link(std::size_t i) const noexcept { return i < kInline ? *inline_[i] : *more_[i - kInline]; }
  // The chain's first operand: no operator (e itself when e is none).
  const Expr& first() const noexcept { return *first_; }

 private:
  static constexpr std::size_t kInline = 16;
  const Expr::Infix* inline_[kInline];
  std::vector<const Expr::Infix*> more_;
  std::size_t size_ = 0;
  const Expr* first_;
};

// The parser's node for an omitted argument (an Empty value that is not a
// blank cell's).
inline bool is_omitted_literal(const Expr& node) noexcept {
  const auto* v = node.get_if<Expr::Value>();
  return v && v->value.is_empty() && !v->blank;
}

// Debug form of a tree, e.g. Infix(Add, Number(1), Ref(A1)); used by tests
// and diagnostics.
std::string expr_debug(const Expr& e);

}  // namespace vantreo::calc
