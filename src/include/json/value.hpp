#pragma once
// The generic JSON value: null, boolean, number (unsigned 64-bit, signed
// 64-bit or finite double), string, array, object. An object keeps its keys
// in ascending byte order; inserting a present key replaces its value.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantreo::json {

class Value;
struct Member;
using Array = std::vector<Value>;

class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;

  // Sorted insert; a present key gets the new value.
  void insert(std::string key, Value value);
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  // Removes the key and hands its value over.
  std::optional<Value> take(std::string_view key);
  bool erase(std::string_view key);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t n);
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  // Builds an object from members in any order, duplicates allowed: the
  // later of two equal keys wins.
  static Object from_unsorted(std::vector<Member> members);

  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept;
  static Value null() noexcept;
  static Value boolean(bool b) noexcept;
  static Value u64(std::uint64_t v) noexcept;
  // A non-negative integer is held as unsigned, so equal numbers compare equal.
  static Value i64(std::int64_t v) noexcept;
  // A non-finite double is null.
  static Value f64(double v) noexcept;
  static Value string(std::string s) noexcept;
  static Value string(std::string_view s);
  static Value string(const char* s);
  static Value array() noexcept;
  static Value array(Array a) noexcept;
  static Value object() noexcept;
  static Value object(Object o) noexcept;

  Kind kind() const noexcept { return static_cast<Kind>(repr_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept {
    auto k = kind();
    return k == Kind::U64 || k == Kind::I64 || k == Kind::F64;
  }
  bool is_integer() const noexcept { return kind() == Kind::U64 || kind() == Kind::I64; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors; the kind must match.
  bool as_bool() const { return std::get<1>(repr_); }
  std::uint64_t as_u64() const { return std::get<2>(repr_); }
  std::int64_t as_i64() const { return std::get<3>(repr_); }
  double as_f64() const { return std::get<4>(repr_); }
  const std::string& as_string() const { return std::get<5>(repr_); }
  std::string& as_string() { return std::get<5>(repr_); }
  const Array& as_array() const { return std::get<6>(repr_); }
  Array& as_array() { return std::get<6>(repr_); }
  const Object& as_object() const { return std::get<7>(repr_); }
  Object& as_object() { return std::get<7>(repr_); }

  // Any number as the nearest double.
  double number_as_f64() const;

  // Kinds and values equal; doubles compare by bits (-0.0 differs from 0.0).
  bool operator==(const Value& other) const;

 private:
  using Repr = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            Array, Object>;
  explicit Value(Repr r) noexcept;
  Repr repr_;
};

struct Member {
  std::string key;
  Value value;
  bool operator==(const Member& other) const { return key == other.key && value == other.value; }
};

// Defined here, where Member is complete.
inline Value::Value() noexcept = default;
inline Value::Value(Repr r) noexcept : repr_(std::move(r)) {}
inline Value Value::null() noexcept { return Value(); }
inline Value Value::boolean(bool b) noexcept { return Value(Repr(std::in_place_index<1>, b)); }
inline Value Value::u64(std::uint64_t v) noexcept { return Value(Repr(std::in_place_index<2>, v)); }
inline Value Value::string(std::string s) noexcept { return Value(Repr(std::in_place_index<5>, std::move(s))); }
inline Value Value::string(std::string_view s) { return string(std::string(s)); }
inline Value Value::string(const char* s) { return string(std::string(s)); }
inline Value Value::array(Array a) noexcept { return Value(Repr(std::in_place_index<6>, std::move(a))); }
inline Value Value::object(Object o) noexcept { return Value(Repr(std::in_place_index<7>, std::move(o))); }
inline Value Value::array() noexcept { return array(Array()); }
inline Value Value::object() noexcept { return object(Object()); }

}  // namespace vantreo::json
