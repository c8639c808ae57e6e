#pragma once
// The options documents of the structured and Markdown exports. The readers
// check shape and types only; defaults and bounds belong to the walk and to
// `validate`, so that a well-formed but unacceptable value is a coded refusal.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "session/error.hpp"

namespace vantreo::exports {

inline constexpr std::uint64_t kMaxRequestBytes = 16777216;
inline constexpr std::uint64_t kMaxContentBytes = 33554432;
inline constexpr std::uint64_t kMaxResultBytes = 67108864;

struct ExportScope {
  std::uint32_t sheet = 0;
  std::optional<std::string> range;
};

struct ExportOptions {
  std::optional<std::vector<ExportScope>> scope;
  std::optional<bool> include_hidden_sheets;
  std::optional<bool> include_hidden_rows;
  std::optional<bool> include_hidden_columns;
  std::optional<bool> include_defined_names;
  std::optional<bool> include_hidden_names;
  std::optional<std::uint32_t> max_cells;
  std::optional<std::uint32_t> max_bytes;

  // A malformed text is InvalidRequest with the reader's message.
  static std::expected<ExportOptions, session::WorkbookError> from_json(std::string_view text);
};

struct MarkdownLimits {
  std::uint64_t max_rows = 200;
  std::uint64_t max_columns = 50;
  std::uint64_t max_cells = 10000;
  std::uint64_t max_bytes = 8388608;
};

struct MarkdownOptions {
  std::optional<std::uint32_t> max_rows;
  std::optional<std::uint32_t> max_columns;
  std::optional<std::uint32_t> max_cells;
  std::optional<std::uint32_t> max_bytes;

  static std::expected<MarkdownOptions, session::WorkbookError> from_json(std::string_view text);
};

// A bound that a Markdown option breaks: its message, and whether it is a
// limit (rather than a non-positive value).
struct MarkdownBound {
  std::string message;
  bool limit = false;
};

std::expected<MarkdownLimits, MarkdownBound> validate(const MarkdownOptions& options);

// "a request carries at most {} bytes"
std::string request_too_large_text(std::uint64_t limit);
// "the result exceeds {} bytes"
std::string result_too_large_text();

}  // namespace vantreo::exports
