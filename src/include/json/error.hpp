#pragma once
// The one error value of the JSON reader. It carries a kind, the finished
// message text (with whatever the caller spliced in: field names, name lists,
// expectations) and the position where reading stopped. Callers wrap
// `display()` in their own texts ("malformed request: {}", ...).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vantreo::json {

class Value;

enum class ErrorKind : std::uint8_t {
  // Syntax: the reader's own texts.
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUtf8,
  ControlCharacterInString,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  LoneTrailingSurrogate,
  TrailingComma,
  TrailingCharacters,
  RecursionLimitExceeded,
  // Data: texts built from the caller's names and expectations.
  InvalidType,
  InvalidValue,
  InvalidLength,
  UnknownVariant,
  UnknownField,
  MissingField,
  DuplicateField,
  Custom,
};

// The fixed text of a syntax kind; empty for the data kinds.
std::string_view syntax_message(ErrorKind kind) noexcept;

struct Error {
  ErrorKind kind = ErrorKind::Custom;
  std::string message;
  // Line counted from 1 and column in bytes within the line; line 0 means
  // no position is known and `display()` adds no suffix.
  std::size_t line = 0;
  std::size_t column = 0;

  bool has_position() const noexcept { return line != 0; }
  bool is_syntax() const noexcept { return kind < ErrorKind::InvalidType; }

  // message, then " at line {} column {}" when the position is known.
  std::string display() const;

  static Error syntax(ErrorKind kind);
  // "invalid type: {unexpected}, expected {expected}"
  static Error invalid_type(std::string_view unexpected, std::string_view expected);
  // "invalid value: {unexpected}, expected {expected}"
  static Error invalid_value(std::string_view unexpected, std::string_view expected);
  // "invalid length {len}, expected {expected}"
  static Error invalid_length(std::size_t len, std::string_view expected);
  // "unknown variant `{name}`, expected {names as a list}"
  static Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
  // "unknown field `{name}`, expected {names as a list}"
  static Error unknown_field(std::string_view name, std::span<const std::string_view> names);
  // "missing field `{name}`"
  static Error missing_field(std::string_view name);
  // "duplicate field `{name}`"
  static Error duplicate_field(std::string_view name);
  // Any other text, e.g. "unsupported schemaVersion 2; expected 1".
  static Error custom(std::string message);

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Expectation texts of the primitive readers.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBool = "a boolean";
inline constexpr std::string_view kExpectF64 = "f64";
inline constexpr std::string_view kExpectU8 = "u8";
inline constexpr std::string_view kExpectU16 = "u16";
inline constexpr std::string_view kExpectU32 = "u32";
inline constexpr std::string_view kExpectU64 = "u64";
inline constexpr std::string_view kExpectI64 = "i64";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectMap = "a map";
inline constexpr std::string_view kExpectVariant = "variant identifier";
inline constexpr std::string_view kExpectSingleKeyMap = "map with a single key";
inline constexpr std::string_view kExpectFewerElements = "fewer elements in array";

// A list of names: "`a`" for one, "`a` or `b`" for two, "one of `a`, `b`, `c`"
// for more.
std::string name_list(std::span<const std::string_view> names);

// "struct {name} with {n} element(s)" and "struct variant {name} with ...".
std::string struct_len_expectation(std::string_view record, std::size_t fields);
std::string struct_variant_len_expectation(std::string_view variant, std::size_t fields);

// How a value that was met is named in the invalid-type and invalid-value
// texts: "null", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"abc\"", "sequence", "map".
inline constexpr std::string_view kUnexpectedNull = "null";
inline constexpr std::string_view kUnexpectedSequence = "sequence";
inline constexpr std::string_view kUnexpectedMap = "map";
std::string unexpected_bool(bool v);
std::string unexpected_u64(std::uint64_t v);
std::string unexpected_i64(std::int64_t v);
std::string unexpected_f64(double v);
std::string unexpected_str(std::string_view s);
std::string unexpected(const Value& v);

}  // namespace vantreo::json
