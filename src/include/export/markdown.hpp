#pragma once
// Markdown rendering of structured content: one section per sheet (a grid,
// or an HTML table when merges fall inside it), the defined names, and the
// anchors that tie each marked block back to the structured export.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/options.hpp"
#include "export/records.hpp"
#include "json/value.hpp"
#include "model/address.hpp"
#include "session/error.hpp"

namespace vantreo::exports {

struct MarkdownAnchor {
  std::string marker;
  Anchor anchor;
};

struct MarkdownExport {
  std::string markdown;
  std::vector<MarkdownAnchor> anchors;
  std::vector<Diagnostic> diagnostics;
  bool truncated = false;
};

std::expected<MarkdownExport, session::WorkbookError> render_markdown(const StructuredContent& content,
                                                                      const MarkdownOptions& options);

// Compact text, keys markdown, anchors, diagnostics, truncated; over
// 67,108,864 bytes is InvalidOperation.
std::expected<std::string, session::WorkbookError> write_markdown_result(const MarkdownExport& result);
json::Value to_value(const MarkdownExport& result);

// ---- pieces shared with the tests ----
std::string escape_markdown_text(std::string_view text);
std::string escape_html_text(std::string_view text);
// Whether a hyperlink target may be linked: its scheme, after decoding
// character references, dropping controls and blanks and percent-decoding,
// is http, https or mailto.
bool link_target_is_safe(std::string_view target);
std::optional<model::CellRange> parse_canonical_range(std::string_view text);

}  // namespace vantreo::exports
