#pragma once
// The strict JSON reader (RFC 8259). One pull reader serves every JSON text
// of the system: records are read field by field straight from the text,
// free-form documents into the generic `Value`.
//
// - Only blanks, tabs, line feeds and carriage returns between tokens; no
//   comments, trailing commas, NaN or infinity literals.
// - Strings must be valid UTF-8 and hold no raw control character; escapes
//   are decoded, a \u surrogate pair gives one character, a lone surrogate
//   is refused.
// - Arrays and objects nest at most 127 deep (records included).
// - Numbers keep integer and fraction apart: an integer written without
//   fraction or exponent is an integer, everything else a double.
// - Every error carries the line (from 1) and the column (bytes read on that
//   line) where reading stopped.
//
// A record reader typically looks like:
//
//   auto c = r.begin_record("struct Foo");            // '{' or '['
//   if (!c) return std::unexpected(c.error());
//   if (*c == Reader::Container::Object) {
//     while (true) {
//       auto k = r.next_key();                        // nullopt at '}'
//       if (!k) return std::unexpected(k.error());
//       if (!*k) break;
//       if (**k == "id") { ... r.read_string() ... }
//       else return std::unexpected(r.located(Error::unknown_field(**k, kFooKeys)));
//     }
//   } else { ... r.next_element() per field, then r.end_array(n, ...) ... }
//
// Every call that consumes a value leaves the reader after it. Views returned
// by `read_str` and `next_key` stay valid only until the next call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace vantreo::json {

// A JSON number as written.
struct Number {
  enum class Kind : std::uint8_t { U64, I64, F64 };
  Kind kind = Kind::U64;
  // Written without fraction or exponent (an integer too large for 64 bits
  // is held as F64 with this flag set).
  bool integer_text = true;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view text;

  double as_f64() const noexcept;
  // "integer `5`", "integer `-3`" or "floating point `2.5`".
  std::string unexpected() const;
};

class Reader {
 public:
  static constexpr std::size_t kMaxDepth = 127;

  enum class Token : std::uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };
  enum class Container : std::uint8_t { Object, Array };
  // A place in the text to read again later (a held entry of a tagged value).
  struct Mark {
    std::size_t offset = 0;
    std::size_t depth = 0;
  };
  struct VariantStart {
    std::size_t index = 0;
    // True for the one-key object form; the reader then stands at the
    // payload, and `end_variant()` must follow it.
    bool object = false;
  };

  // `text` must outlive the reader.
  explicit Reader(std::string_view text) noexcept : text_(text) {}

  // ---- Position and errors -------------------------------------------------
  std::size_t offset() const noexcept { return pos_; }
  std::size_t depth() const noexcept { return depth_; }
  std::string_view text() const noexcept { return text_; }
  // Gives `e` the reader's current position unless it has one already.
  Error located(Error e) const;
  // Gives `e` the reader's current position, replacing any it had.
  Error relocated(Error e) const;
  // Gives `e` the position after `offset` bytes of the text.
  Error at_offset(Error e, std::size_t offset) const;
  // A syntax error at the current position.
  Error error(ErrorKind kind) const;

  // ---- Whitespace and peeking ---------------------------------------------
  void skip_ws() noexcept;
  // Skips whitespace and names what comes next.
  Token peek() noexcept;
  // Skips whitespace; consumes `c` when it comes next.
  bool eat(char c) noexcept;
  // Skips whitespace and marks where the next value starts.
  Mark mark() noexcept;
  // A reader over the same text that stands at `m` (for reading a held value
  // again; its errors carry positions inside that value).
  Reader replay(Mark m) const noexcept;

  // ---- Containers ----------------------------------------------------------
  Result<void> begin_object(std::string_view expected = kExpectMap);
  Result<void> begin_array(std::string_view expected = kExpectSequence);
  // '{' or '['; anything else is an invalid-type error naming `expected`.
  Result<Container> begin_record(std::string_view expected);
  // Inside an object: the next key (the ':' consumed, the reader at its
  // value), or nullopt once the closing '}' is consumed.
  Result<std::optional<std::string_view>> next_key();
  // Inside an array: true when an element follows (the reader at it), false
  // once the closing ']' is consumed.
  Result<bool> next_element();
  // Inside an array after `read` elements: consumes ']'. Further elements are
  // skipped and refused with "invalid length {total}, expected {expected}".
  Result<void> end_array(std::size_t read, std::string_view expected);

  // ---- Scalars -------------------------------------------------------------
  // Wrong JSON types give "invalid type: {what was met}, expected {expected}".
  Result<std::string_view> read_str(std::string_view expected = kExpectString);
  Result<std::string> read_string(std::string_view expected = kExpectString);
  Result<bool> read_bool(std::string_view expected = kExpectBool);
  // Exactly the literal null.
  Result<void> read_null(std::string_view expected = kExpectUnit);
  // Consumes a null when one comes next and says so; leaves anything else.
  Result<bool> take_null();
  // null gives absent; any other value is read as a string.
  Result<std::optional<std::string>> read_opt_string(std::string_view expected = kExpectString);
  Result<Number> read_number(std::string_view expected = kExpectF64);
  // Any JSON number, integers included.
  Result<double> read_f64(std::string_view expected = kExpectF64);
  // An integer written without fraction or exponent, from 0 to `max`: a
  // negative or larger integer is an invalid value, any other number an
  // invalid type.
  Result<std::uint64_t> read_uint(std::uint64_t max, std::string_view expected);
  Result<std::uint32_t> read_u32(std::string_view expected = kExpectU32);
  Result<std::int64_t> read_int(std::int64_t min, std::int64_t max, std::string_view expected);

  // ---- Enumerations --------------------------------------------------------
  // A name as a string, or an object with exactly one key, a name, whose
  // value is null. Unknown names give "unknown variant `{}`, expected {names}";
  // other types an invalid-type error naming `expected`.
  Result<std::size_t> read_variant(std::span<const std::string_view> names,
                                   std::string_view expected = kExpectVariant);
  // For enumerations with payloads: a bare name (object false) or the
  // one-key object {"name": payload} (object true, reader at the payload).
  Result<VariantStart> begin_variant(std::span<const std::string_view> names,
                                     std::string_view expected = kExpectVariant);
  // Closes the one-key object of `begin_variant`; a second key is refused.
  Result<void> end_variant();

  // ---- Whole values --------------------------------------------------------
  // The next value as a generic value (a key given twice keeps its later value).
  Result<Value> read_value();
  Result<void> skip_value();
  // Only whitespace may follow; else "trailing characters".
  Result<void> finish();

  // The invalid-type error for the value that comes next, naming `expected`.
  // A scalar is consumed to describe it; a container is not.
  Error invalid_type(std::string_view expected);

 private:
  Error peek_error(ErrorKind kind) const;
  Result<void> enter(Container c);
  void leave() noexcept;
  Result<std::string_view> parse_string();
  Result<Number> parse_number();
  Result<void> parse_ident(std::string_view word);
  Result<void> parse_unicode_escape();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::array<bool, kMaxDepth + 1> first_{};
  std::string scratch_;
  std::vector<Value> value_stack_;
  std::vector<Member> member_stack_;
};

// Reads a whole text as one generic value; only whitespace may surround it.
Result<Value> parse(std::string_view text);

// Conversions of generic values already read, by the rules of the reader.
// Their errors carry no position: give them one with `Reader::located`.
Result<double> f64_from(const Value& v, std::string_view expected = kExpectF64);
Result<std::uint64_t> uint_from(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::uint32_t> u32_from(const Value& v, std::string_view expected = kExpectU32);
Result<std::int64_t> int_from(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);
Result<bool> bool_from(const Value& v, std::string_view expected = kExpectBool);
Result<std::string_view> str_from(const Value& v, std::string_view expected = kExpectString);

}  // namespace vantreo::json
