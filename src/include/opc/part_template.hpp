#pragma once
// Part templates: an XML part cut into head (through the root start tag),
// top-level children with the text before each, trailing text and tail, so
// that regenerated children can be written into the part while everything
// else comes back byte for byte.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opc/error.hpp"
#include "opc/package.hpp"
#include "opc/relationships.hpp"
#include "opc/xml_input.hpp"

namespace vantreo::opc {

// A child's bytes: a range of the part's shared buffer, so that a template
// of a large sheet holds no second copy of its sheet data. Reads as a
// std::string_view; converts to std::string where a copy is wanted.
class TemplateBytes {
 public:
  TemplateBytes() = default;
  explicit TemplateBytes(std::string bytes) : owner_(std::move(bytes)), len_(owner_.size()) {}
  TemplateBytes(SharedBytes owner, std::size_t offset, std::size_t length)
      : owner_(std::move(owner)), off_(offset), len_(length) {}

  std::string_view view() const noexcept { return std::string_view(owner_.data() + off_, len_); }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }

  const char* data() const noexcept { return owner_.data() + off_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t length() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const char* begin() const noexcept { return data(); }
  const char* end() const noexcept { return data() + len_; }
  char operator[](std::size_t i) const noexcept { return data()[i]; }
  std::size_t find(std::string_view s, std::size_t pos = 0) const noexcept { return view().find(s, pos); }
  std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const {
    return view().substr(pos, n);
  }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }

  friend bool operator==(const TemplateBytes& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::string operator+(std::string_view a, const TemplateBytes& b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s += a;
    s += b.view();
    return s;
  }
  friend std::string operator+(const TemplateBytes& a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s += a.view();
    s += b;
    return s;
  }

 private:
  SharedBytes owner_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

struct TemplateChild {
  std::string leading;     // bytes between the previous child (or the root start tag) and this child
  std::string local_name;  // after the first ":"
  TemplateBytes bytes;     // the element from "<" to its closing ">"
  std::optional<std::string> ns;  // resolved; "\0" + prefix for an undeclared prefix
};

struct NamespaceDeclaration {
  std::optional<std::string> prefix;  // absent for "xmlns"
  std::string uri;
  friend bool operator==(const NamespaceDeclaration&, const NamespaceDeclaration&) = default;
};

// Position of a child's local name in the schema's sequence.
using ChildOrder = std::function<std::uint64_t(std::string_view)>;
inline constexpr std::uint64_t kUnknownChildPosition = std::numeric_limits<std::uint64_t>::max();

struct GeneratedChild {
  std::string local_name;
  std::optional<std::string> fragment;  // absent: remove children of that name
};

struct AttributeOverride {
  std::string name;
  std::string value;
};

// A child of a part's root element whose content a reader has already
// tokenized through without error: the offsets of its start tag and of its
// end tag in the part's text.
struct CheckedChild {
  std::size_t start_tag = 0;
  std::size_t end_tag = 0;
};

struct PartTemplate {
  std::string head;
  std::vector<TemplateChild> children;
  std::string trailing;
  std::string tail;
  std::string root_name;
  std::vector<NamespaceDeclaration> namespace_declarations;
  std::optional<std::string> root_prefix;
  std::optional<std::string> root_namespace;
  // A UTF-16 part is cut as UTF-8 text; what is rendered goes back to UTF-16.
  TextEncoding encoding = TextEncoding::Utf8;
  bool had_bom = false;  // of a UTF-16 part; a UTF-8 mark stays in `head`

  static SpreadsheetResult<PartTemplate> parse(std::string_view bytes);
  // The same; the children share `bytes` instead of copying it (unless the
  // part is UTF-16: they then share its decoded text).
  static SpreadsheetResult<PartTemplate> parse(const SharedBytes& bytes);
  // The same, stepping over the content of checked children of a UTF-8 part
  // (ascending by offset); the template is the one parse(bytes) gives.
  static SpreadsheetResult<PartTemplate> parse(const SharedBytes& bytes, std::span<const CheckedChild> checked);
  // First child with this local name in the root's namespace.
  const TemplateChild* find_child(std::string_view local) const;
  bool in_root_namespace(const TemplateChild& child) const { return child.ns == root_namespace; }

  // Replaces the children named `child_local` (in the root's namespace) by
  // `new_children` in order, optionally setting attributes of the root start tag.
  SpreadsheetResult<std::string> render(std::string_view child_local, std::span<const std::string> new_children,
                                        std::span<const AttributeOverride> overrides = {}) const;
  // Replaces, removes or inserts differently named children at once, new ones
  // at their schema position.
  SpreadsheetResult<std::string> merge_children(std::span<const GeneratedChild> generated,
                                                const ChildOrder& order) const;

 private:
  static SpreadsheetResult<PartTemplate> parse_text(const SharedBytes& utf8, std::span<const CheckedChild> checked = {});
  std::string in_source_encoding(std::string text) const;
};

// Adapts a fragment written with unprefixed names to the template root's namespace form.
SpreadsheetResult<std::string> write_root_start_tag(const PartTemplate& tmpl, std::string_view fragment);
SpreadsheetResult<AttributeList> parse_fragment_start_tag(std::string_view bytes);
void set_attribute(AttributeList& attrs, std::string_view local, std::string_view qualified, std::string value);
void remove_attribute(AttributeList& attrs, std::string_view local);

}  // namespace vantreo::opc

template <>
struct fmt::formatter<vantreo::opc::TemplateBytes> : fmt::formatter<std::string_view> {
  auto format(const vantreo::opc::TemplateBytes& b, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(b.view(), ctx);
  }
};
