/*
 * Holds one cell value in a tagged union, where kind_ says which member is live. The factories
 * build an Empty value and then set the tag and payload together, so the two agree from the start.
 * Copying, moving and destroying all go through three private helpers, because the text member is
 * the only one that needs its constructor and destructor run by hand. Readers check the kind first
 * and then call the matching accessor.
 */
#pragma once
// A cell's constant or cached result: Empty, Number, Text, Bool or Error, in
// that order (the order is also the numeric tag where a form needs one).
#include <cstdint>
#include <string_view>
#include <utility>

#include "model/error.hpp"
#include "model/text.hpp"

namespace vantreo::model {

enum class ValueKind : std::uint8_t { Empty = 0, Number = 1, Text = 2, Bool = 3, Error = 4 };

class CellValue {
 public:
  CellValue() noexcept : num_(0) {}  // Empty
  static CellValue number(double v) noexcept { CellValue c; c.kind_ = ValueKind::Number; c.num_ = v; return c; }
  static CellValue text(SharedText t) noexcept {
    CellValue c;
    c.kind_ = ValueKind::Text;
    // Placement new, since no SharedText lives in the union yet; assigning to text_ would treat
    // the bytes of num_ as an existing text.
    new (&c.text_) SharedText(std::move(t));
    return c;
  }
  static CellValue text(std::string_view s) { return text(SharedText(s)); }
  static CellValue boolean(bool b) noexcept { CellValue c; c.kind_ = ValueKind::Bool; c.bool_ = b; return c; }
  static CellValue error(CellErrorKind e) noexcept { CellValue c; c.kind_ = ValueKind::Error; c.err_ = e; return c; }

  CellValue(const CellValue& o) noexcept : num_(0) { copy_from(o); }
  CellValue(CellValue&& o) noexcept : num_(0) { move_from(std::move(o)); }
  CellValue& operator=(const CellValue& o) noexcept {
    // The self check matters: destroy() would release the text and set the kind to Empty before
    // copy_from could read it.
    if (this != &o) { destroy(); copy_from(o); }
    return *this;
  }
  CellValue& operator=(CellValue&& o) noexcept {
    if (this != &o) { destroy(); move_from(std::move(o)); }
    return *this;
  }
  ~CellValue() { destroy(); }

  ValueKind kind() const noexcept { return kind_; }
  bool is_empty() const noexcept { return kind_ == ValueKind::Empty; }
  bool is_number() const noexcept { return kind_ == ValueKind::Number; }
  bool is_text() const noexcept { return kind_ == ValueKind::Text; }
  bool is_bool() const noexcept { return kind_ == ValueKind::Bool; }
  bool is_error() const noexcept { return kind_ == ValueKind::Error; }

  // Accessors require the matching kind.
  double as_number() const noexcept { return num_; }
  std::string_view as_text() const noexcept { return text_.view(); }
  const SharedText& shared_text() const noexcept { return text_; }
  bool as_bool() const noexcept { return bool_; }
  CellErrorKind as_error() const noexcept { return err_; }

  // Numbers by value (NaN equals nothing), texts by bytes.
  friend bool operator==(const CellValue& a, const CellValue& b) noexcept {
    // Kinds never convert here: Number 0, Bool false and Empty are all different.
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case ValueKind::Empty: return true;
      case ValueKind::Number: return a.num_ == b.num_;
      case ValueKind::Text: return a.text_ == b.text_;
      case ValueKind::Bool: return a.bool_ == b.bool_;
      case ValueKind::Error: return a.err_ == b.err_;
    }
    return false;
  }

 private:
  void destroy() noexcept {
    if (kind_ == ValueKind::Text) text_.~SharedText();
    // Resetting the tag keeps a second destroy() from running the text's destructor again.
    kind_ = ValueKind::Empty;
  }
  // Expects no live text in this object, as it overwrites the tag and payload without releasing
  // anything; callers destroy first or start from Empty.
  void copy_from(const CellValue& o) noexcept {
    kind_ = o.kind_;
    switch (kind_) {
      case ValueKind::Text: new (&text_) SharedText(o.text_); break;
      case ValueKind::Number: num_ = o.num_; break;
      case ValueKind::Bool: bool_ = o.bool_; break;
      case ValueKind::Error: err_ = o.err_; break;
      case ValueKind::Empty: break;
    }
  }
  void move_from(CellValue&& o) noexcept {
    kind_ = o.kind_;
    switch (kind_) {
      // A moved-from text becomes Empty, while the other kinds leave the source as it was: after
      // moving Number 5, both sides hold 5.
      case ValueKind::Text: new (&text_) SharedText(std::move(o.text_)); o.destroy(); break;
      case ValueKind::Number: num_ = o.num_; break;
      case ValueKind::Bool: bool_ = o.bool_; break;
      case ValueKind::Error: err_ = o.err_; break;
      case ValueKind::Empty: break;
    }
  }

  union {
    double num_;
    SharedText text_;
    bool bool_;
    CellErrorKind err_;
  };
  ValueKind kind_ = ValueKind::Empty;
};

// Cell in cell_map.hpp embeds this value and asserts its own size of 32 bytes, so growth here
// would break that too.
static_assert(sizeof(CellValue) == 16);

}  // namespace vantreo::model
