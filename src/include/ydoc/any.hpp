#pragma once
// ydoc::Any: the plain values of the Yjs encoding (lib0 "any"): undefined,
// null, booleans, numbers (64-bit floats), 64-bit signed big integers,
// strings (UTF-8), byte buffers, arrays of values and objects (string keys ->
// values, in their stored order). Values are immutable; copies share their
// heap payload by reference count, so an Any is 16 bytes and cheap to copy.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantreo::ydoc {

class Any;
using AnyField = std::pair<std::string, Any>;

namespace detail {
struct AnyHeap;
}

class Any {
 public:
  enum class Kind : std::uint8_t { Undefined, Null, Bool, Number, BigInt, String, Bytes, Array, Object };

  Any() noexcept : kind_(Kind::Undefined) { u_.i = 0; }
  Any(const Any& o) noexcept : kind_(o.kind_), u_(o.u_) {
    if (kind_ >= Kind::String) retain();
  }
  Any(Any&& o) noexcept : kind_(o.kind_), u_(o.u_) {
    o.kind_ = Kind::Undefined;
    o.u_.i = 0;
  }
  Any& operator=(const Any& o) noexcept;
  Any& operator=(Any&& o) noexcept {
    if (this != &o) {
      release();
      kind_ = o.kind_;
      u_ = o.u_;
      o.kind_ = Kind::Undefined;
      o.u_.i = 0;
    }
    return *this;
  }
  ~Any() { release(); }

  // Constructors by kind.
  static Any undefined() noexcept { return Any(); }
  // Scalars are built inline: a bulk write makes millions of them.
  static Any null() noexcept { return scalar(Kind::Null, 0); }
  static Any boolean(bool b) noexcept {
    Any a = scalar(Kind::Bool, 0);
    a.u_.b = b;
    return a;
  }
  static Any number(double d) noexcept {
    Any a;
    a.kind_ = Kind::Number;
    a.u_.d = d;
    return a;
  }
  static Any bigint(std::int64_t v) noexcept { return scalar(Kind::BigInt, v); }
  static Any string(std::string_view s);
  static Any bytes(std::span<const std::uint8_t> b);
  static Any array(std::vector<Any> items);
  static Any array(std::initializer_list<Any> items);
  // Keys are kept in the given order; a repeated key keeps the first position
  // and the later value.
  static Any object(std::vector<AnyField> fields);
  // The library's conversion of a signed 64-bit integer: a number when its
  // magnitude is at most 2^53 - 1, else a big integer.
  static Any from_i64(std::int64_t v) noexcept;

  // Convenience implicit constructors.
  Any(bool b) noexcept : Any(boolean(b)) {}                  // NOLINT
  Any(double d) noexcept : Any(number(d)) {}                 // NOLINT
  Any(const char* s) : Any(string(std::string_view(s))) {}   // NOLINT
  Any(std::string_view s) : Any(string(s)) {}                // NOLINT
  Any(const std::string& s) : Any(string(std::string_view(s))) {}  // NOLINT
  Any(int) = delete;  // ambiguous: use number() or bigint()

  Kind kind() const noexcept { return kind_; }
  bool is_undefined() const noexcept { return kind_ == Kind::Undefined; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  bool is_bool() const noexcept { return kind_ == Kind::Bool; }
  bool is_number() const noexcept { return kind_ == Kind::Number; }
  bool is_bigint() const noexcept { return kind_ == Kind::BigInt; }
  bool is_string() const noexcept { return kind_ == Kind::String; }
  bool is_bytes() const noexcept { return kind_ == Kind::Bytes; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_object() const noexcept { return kind_ == Kind::Object; }

  // Accessors; calling one on another kind gives the kind's neutral value
  // (false, 0, empty).
  bool as_bool() const noexcept { return kind_ == Kind::Bool && u_.b; }
  double as_number() const noexcept { return kind_ == Kind::Number ? u_.d : 0.0; }
  std::int64_t as_bigint() const noexcept { return kind_ == Kind::BigInt ? u_.i : 0; }
  std::string_view as_string() const noexcept;
  std::span<const std::uint8_t> as_bytes() const noexcept;
  std::span<const Any> as_array() const noexcept;
  std::span<const AnyField> as_object() const noexcept;
  // Object member by key, or nullptr.
  const Any* find(std::string_view key) const noexcept;

  // The library's value equality: numbers compare as floating-point numbers
  // (0.0 equals -0.0, NaN equals nothing), big integers by value, texts and
  // buffers byte for byte, arrays element by element, objects as key -> value
  // maps; values of different kinds are unequal.
  friend bool operator==(const Any& a, const Any& b) noexcept;

  // Nesting depth: 0 for a scalar, 1 + deepest element for arrays and objects.
  std::size_t depth() const noexcept;

  // Many copies of one shared value without an atomic step each: take `n`
  // references at once, make up to `n` copies that each own one of them,
  // and give back the ones left unused (this value keeps its own).
  void retain_prepaid(std::uint32_t n) const noexcept;
  Any prepaid_copy() const noexcept {
    Any a;
    a.kind_ = kind_;
    a.u_ = u_;
    return a;
  }
  void release_prepaid(std::uint32_t n) const noexcept;

 private:
  static Any scalar(Kind k, std::int64_t bits) noexcept {
    Any a;
    a.kind_ = k;
    a.u_.i = bits;
    return a;
  }
  // Only values with a heap payload (string and later kinds) count references.
  void release() noexcept {
    if (kind_ >= Kind::String) release_heap();
  }
  void retain() const noexcept;
  void release_heap() noexcept;
  Kind kind_;
  union {
    bool b;
    double d;
    std::int64_t i;
    detail::AnyHeap* h;
  } u_;
};

// Canonical debug text of a value (see dump.hpp for the format).
void append_debug_text(std::string& out, const Any& v);
std::string debug_text(const Any& v);

}  // namespace vantreo::ydoc
