#pragma once
// The failure of reading or writing the collaborative document: content it
// should not hold (or lacks), or what does not fit into it. The text is the
// message callers show.
#include <expected>
#include <string>
#include <utility>

namespace vantreo::collab {

struct DocumentError {
  std::string text;
  const std::string& display() const noexcept { return text; }
  friend bool operator==(const DocumentError&, const DocumentError&) = default;
};

template <class T>
using Expected = std::expected<T, DocumentError>;

inline std::unexpected<DocumentError> document_error(std::string text) {
  return std::unexpected(DocumentError{std::move(text)});
}

}  // namespace vantreo::collab
