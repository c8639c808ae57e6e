#pragma once
// Compact JSON text: no whitespace anywhere, strings escaped only where they
// must be, doubles in their shortest exact form. Every writer has a counting
// twin that returns the exact number of bytes the writer appends and
// allocates nothing.
//
// Records can be written once for both purposes as a template over a sink:
//
//   template <class Sink> void emit(const Rec& r, Sink& s) {
//     json::ObjectOut o(s);
//     o.str("id", r.id);
//     o.opt_str("name", r.name);
//     o.key("anchor"); emit(r.anchor, s);
//     o.end();
//   }
//   void write_json(const Rec& r, std::string& out) { json::TextSink s(out); emit(r, s); }
//   std::size_t json_len(const Rec& r) { json::CountSink s; emit(r, s); return s.count(); }
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace vantreo::json {

// ---- Strings ---------------------------------------------------------------

// Appends `s` in quotation marks, escaping '"', '\\' and bytes 0x00-0x1F.
void write_string(std::string& out, std::string_view s);
// 2 plus the escaped length.
std::size_t string_len(std::string_view s) noexcept;

// ---- Numbers ---------------------------------------------------------------

// Longest text of `format_f64`.
inline constexpr std::size_t kF64Chars = 32;
// Writes the float layout into `buf` (at least kF64Chars) and returns its
// length: "null" when not finite, "0.0", "-0.0", "12.5", "0.00001",
// "1000000000000000.0", "1e+16", "1e-6", "1.7976931348623157e+308".
std::size_t format_f64(double v, char* buf) noexcept;
void write_f64(std::string& out, double v);
std::size_t f64_len(double v) noexcept;

void write_u64(std::string& out, std::uint64_t v);
std::size_t u64_len(std::uint64_t v) noexcept;
void write_i64(std::string& out, std::int64_t v);
std::size_t i64_len(std::int64_t v) noexcept;

// ---- Sinks -----------------------------------------------------------------

class TextSink {
 public:
  explicit TextSink(std::string& out) noexcept : out_(&out) {}
  void raw(std::string_view s) { out_->append(s); }
  void byte(char c) { out_->push_back(c); }
  void str(std::string_view s) { write_string(*out_, s); }
  void f64(double v) { write_f64(*out_, v); }
  void u64(std::uint64_t v) { write_u64(*out_, v); }
  void i64(std::int64_t v) { write_i64(*out_, v); }
  void boolean(bool b) { out_->append(b ? "true" : "false"); }
  void null() { out_->append("null"); }
  std::string& out() noexcept { return *out_; }

 private:
  std::string* out_;
};

class CountSink {
 public:
  void raw(std::string_view s) noexcept { n_ += s.size(); }
  void byte(char) noexcept { ++n_; }
  void str(std::string_view s) noexcept { n_ += string_len(s); }
  void f64(double v) noexcept { n_ += f64_len(v); }
  void u64(std::uint64_t v) noexcept { n_ += u64_len(v); }
  void i64(std::int64_t v) noexcept { n_ += i64_len(v); }
  void boolean(bool b) noexcept { n_ += b ? 4 : 5; }
  void null() noexcept { n_ += 4; }
  std::size_t count() const noexcept { return n_; }

 private:
  std::size_t n_ = 0;
};

// An object being written: "{" now, "," before every field but the first,
// "}" at `end()`. Keys are written in the order the caller gives them.
template <class Sink>
class ObjectOut {
 public:
  explicit ObjectOut(Sink& s) : s_(s) { s_.byte('{'); }
  ObjectOut(const ObjectOut&) = delete;
  ObjectOut& operator=(const ObjectOut&) = delete;

  // Writes the separator and `"key":`; the caller writes the value to sink().
  Sink& key(std::string_view k) {
    if (!first_) s_.byte(',');
    first_ = false;
    s_.str(k);
    s_.byte(':');
    return s_;
  }
  void str(std::string_view k, std::string_view v) { key(k).str(v); }
  void opt_str(std::string_view k, std::optional<std::string_view> v) {
    if (v) key(k).str(*v);
    else key(k).null();
  }
  void boolean(std::string_view k, bool v) { key(k).boolean(v); }
  void u32(std::string_view k, std::uint32_t v) { key(k).u64(v); }
  void u64(std::string_view k, std::uint64_t v) { key(k).u64(v); }
  void i64(std::string_view k, std::int64_t v) { key(k).i64(v); }
  void f64(std::string_view k, double v) { key(k).f64(v); }
  void null(std::string_view k) { key(k).null(); }
  void tag(std::string_view v) { str("kind", v); }
  void end() { s_.byte('}'); }
  Sink& sink() noexcept { return s_; }

 private:
  Sink& s_;
  bool first_ = true;
};

// An array being written: "[" now, "," before every element but the first,
// "]" at `end()`.
template <class Sink>
class ArrayOut {
 public:
  explicit ArrayOut(Sink& s) : s_(s) { s_.byte('['); }
  ArrayOut(const ArrayOut&) = delete;
  ArrayOut& operator=(const ArrayOut&) = delete;

  Sink& next() {
    if (!first_) s_.byte(',');
    first_ = false;
    return s_;
  }
  void end() { s_.byte(']'); }
  Sink& sink() noexcept { return s_; }

 private:
  Sink& s_;
  bool first_ = true;
};

// ---- Field writers and their counting twins --------------------------------
// `first` is the object's first-field flag: each writer emits "," unless it
// is set, then clears it.

void write_key(std::string& out, bool& first, std::string_view key);
std::size_t count_key(bool& first, std::string_view key) noexcept;

void write_str_field(std::string& out, bool& first, std::string_view key, std::string_view v);
std::size_t count_str_field(bool& first, std::string_view key, std::string_view v) noexcept;
void write_opt_string_field(std::string& out, bool& first, std::string_view key,
                            std::optional<std::string_view> v);
std::size_t count_opt_string_field(bool& first, std::string_view key,
                                   std::optional<std::string_view> v) noexcept;
void write_bool_field(std::string& out, bool& first, std::string_view key, bool v);
std::size_t count_bool_field(bool& first, std::string_view key, bool v) noexcept;
void write_u32_field(std::string& out, bool& first, std::string_view key, std::uint32_t v);
std::size_t count_u32_field(bool& first, std::string_view key, std::uint32_t v) noexcept;
void write_f64_field(std::string& out, bool& first, std::string_view key, double v);
std::size_t count_f64_field(bool& first, std::string_view key, double v) noexcept;
void write_null_field(std::string& out, bool& first, std::string_view key);
std::size_t count_null_field(bool& first, std::string_view key) noexcept;
// The key is always "kind".
void write_tag_field(std::string& out, bool& first, std::string_view tag);
std::size_t count_tag_field(bool& first, std::string_view tag) noexcept;

// ---- Value-form field inserts ----------------------------------------------

void insert_str_field(Object& o, std::string_view key, std::string_view v);
void insert_string_field(Object& o, std::string_view key, std::string v);
void insert_opt_string_field(Object& o, std::string_view key, std::optional<std::string_view> v);
void insert_bool_field(Object& o, std::string_view key, bool v);
void insert_u32_field(Object& o, std::string_view key, std::uint32_t v);
// A non-finite double becomes null.
void insert_number_field(Object& o, std::string_view key, double v);
void insert_null_field(Object& o, std::string_view key);
void insert_tag_field(Object& o, std::string_view tag);

// ---- Generic values --------------------------------------------------------
// Objects come out in their (ascending byte) key order.

template <class Sink>
void emit_value(Sink& s, const Value& v);

void write_value(std::string& out, const Value& v);
std::size_t value_len(const Value& v) noexcept;
std::string to_json(const Value& v);

template <class Sink>
void emit_value(Sink& s, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: s.null(); return;
    case Value::Kind::Bool: s.boolean(v.as_bool()); return;
    case Value::Kind::U64: s.u64(v.as_u64()); return;
    case Value::Kind::I64: s.i64(v.as_i64()); return;
    case Value::Kind::F64: s.f64(v.as_f64()); return;
    case Value::Kind::String: s.str(v.as_string()); return;
    case Value::Kind::Array: {
      ArrayOut<Sink> a(s);
      for (const Value& e : v.as_array()) emit_value(a.next(), e);
      a.end();
      return;
    }
    case Value::Kind::Object: {
      ObjectOut<Sink> o(s);
      for (const Member& m : v.as_object()) emit_value(o.key(m.key), m.value);
      o.end();
      return;
    }
  }
}

}  // namespace vantreo::json
