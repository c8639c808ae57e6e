#pragma once
// Errors of the ydoc library: a kind and the exact display text.
#include <cstdint>
#include <expected>
#include <string>

namespace vantreo::ydoc {

enum class ErrorKind : std::uint8_t {
  EndOfBuffer,      // "while trying to read more data (expected: {} bytes), an unexpected end of buffer was reached"
  InvalidVarint,    // "failed to decode variable length integer"
  UnexpectedValue,  // "while reading, an unexpected value was found"
  InvalidUtf8,      // a string that is not UTF-8
  Unsupported,      // content or shared types this library does not implement
  Malformed,        // structurally impossible updates (references, lengths, clocks)
  LimitExceeded,    // nesting or size limits
  InvalidOperation  // misuse of the API (index out of range, ...)
};

struct Error {
  ErrorKind kind;
  std::string message;
  const std::string& display() const noexcept { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

}  // namespace vantreo::ydoc
