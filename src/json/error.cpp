/*
 * Builds the error values and message texts for JSON reading and conversion. The factories pair an
 * error kind with finished text and leave line and column at 0, so the code that knows the offset
 * can fill them in later. Messages about a wrong value take two phrases, one for what was found
 * and one for what was expected; the helpers in the second half write those phrases, and the
 * factories join them without looking inside.
 */
#include "json/error.hpp"

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace vantreo::json {

// Kinds whose text depends on arguments, such as InvalidType, fall to the default and give an
// empty view; their own factories write the message.
std::string_view syntax_message(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorKind::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorKind::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorKind::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorKind::ExpectedColon: return "expected `:`";
    case ErrorKind::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorKind::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorKind::ExpectedSomeIdent: return "expected ident";
    case ErrorKind::ExpectedSomeValue: return "expected value";
    case ErrorKind::InvalidEscape: return "invalid escape";
    case ErrorKind::InvalidNumber: return "invalid number";
    case ErrorKind::NumberOutOfRange: return "number out of range";
    case ErrorKind::InvalidUtf8: return "invalid UTF-8 in string";
    case ErrorKind::ControlCharacterInString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorKind::KeyMustBeAString: return "key must be a string";
    case ErrorKind::LoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case ErrorKind::LoneTrailingSurrogate: return "lone trailing surrogate in hex escape";
    case ErrorKind::TrailingComma: return "trailing comma";
    case ErrorKind::TrailingCharacters: return "trailing characters";
    case ErrorKind::RecursionLimitExceeded: return "recursion limit exceeded";
    default: return {};
  }
}

std::string Error::display() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Error Error::syntax(ErrorKind kind) { return Error{kind, std::string(syntax_message(kind)), 0, 0}; }

Error Error::invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error{ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", unexpected, expected), 0, 0};
}

Error Error::invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error{ErrorKind::InvalidValue, fmt::format("invalid value: {}, expected {}", unexpected, expected), 0, 0};
}

Error Error::invalid_length(std::size_t len, std::string_view expected) {
  return Error{ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", len, expected), 0, 0};
}

// An empty list gets its own wording, because name_list would return just "one of " with nothing
// after it.
Error Error::unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty())
    return Error{ErrorKind::UnknownVariant, fmt::format("unknown variant `{}`, there are no variants", name), 0, 0};
  return Error{ErrorKind::UnknownVariant, fmt::format("unknown variant `{}`, expected {}", name, name_list(names)), 0,
               0};
}

Error Error::unknown_field(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty())
    return Error{ErrorKind::UnknownField, fmt::format("unknown field `{}`, there are no fields", name), 0, 0};
  return Error{ErrorKind::UnknownField, fmt::format("unknown field `{}`, expected {}", name, name_list(names)), 0, 0};
}

Error Error::missing_field(std::string_view name) {
  return Error{ErrorKind::MissingField, fmt::format("missing field `{}`", name), 0, 0};
}

Error Error::duplicate_field(std::string_view name) {
  return Error{ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name), 0, 0};
}

Error Error::custom(std::string message) { return Error{ErrorKind::Custom, std::move(message), 0, 0}; }

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`. Callers must
// handle the empty list themselves.
std::string name_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Any count but 1 takes the plural, so 0 reads "with 0 elements" and 1 reads "with 1 element".
std::string struct_len_expectation(std::string_view record, std::size_t fields) {
  return fmt::format("struct {} with {} element{}", record, fields, fields == 1 ? "" : "s");
}

std::string struct_variant_len_expectation(std::string_view variant, std::size_t fields) {
  return fmt::format("struct variant {} with {} element{}", variant, fields, fields == 1 ? "" : "s");
}

std::string unexpected_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
// Signed and unsigned integers share one wording, so a message does not reveal which of the two
// types held the number.
std::string unexpected_u64(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string unexpected_i64(std::int64_t v) { return fmt::format("integer `{}`", v); }

std::string unexpected_f64(double v) {
  char buf[kF64Chars];
  // The result of format_f64 is used as the text length, so the buffer needs no terminating zero.
  return fmt::format("floating point `{}`", std::string_view(buf, format_f64(v, buf)));
}

std::string unexpected_str(std::string_view s) {
  // Control characters stay visible.
  return "string " + base::debug_quoted(s, base::QuoteEscapes::Controls);
}

// Scalars show their content, while arrays and objects are named by a fixed phrase, which keeps
// the message short however large the value is.
std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return std::string(kUnexpectedNull);
    case Value::Kind::Bool: return unexpected_bool(v.as_bool());
    case Value::Kind::U64: return unexpected_u64(v.as_u64());
    case Value::Kind::I64: return unexpected_i64(v.as_i64());
    case Value::Kind::F64: return unexpected_f64(v.as_f64());
    case Value::Kind::String: return unexpected_str(v.as_string());
    case Value::Kind::Array: return std::string(kUnexpectedSequence);
    case Value::Kind::Object: return std::string(kUnexpectedMap);
  }
  return {};
}

}  // namespace vantreo::json
