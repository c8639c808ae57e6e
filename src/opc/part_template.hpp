#pragma once
// Part templates: an XML part cut into head (through the root start tag),
// top-level children with the text before each, trailing text and tail, so
// that regenerated children can be written into the part while everything
// else comes back byte for byte.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opc/error.hpp"
#include "opc/relationships.hpp"

namespace vantreo::opc {

struct TemplateChild {
  std::string leading;     // bytes between the previous child (or the root start tag) and this child
  std::string local_name;  // after the first ":"
  std::string bytes;       // the element from "<" to its closing ">"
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

struct PartTemplate {
  std::string head;
  std::vector<TemplateChild> children;
  std::string trailing;
  std::string tail;
  std::string root_name;
  std::vector<NamespaceDeclaration> namespace_declarations;
  std::optional<std::string> root_prefix;
  std::optional<std::string> root_namespace;

  static SpreadsheetResult<PartTemplate> parse(std::string_view bytes);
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
};

// Adapts a fragment written with unprefixed names to the template root's namespace form.
SpreadsheetResult<std::string> write_root_start_tag(const PartTemplate& tmpl, std::string_view fragment);
SpreadsheetResult<AttributeList> parse_fragment_start_tag(std::string_view bytes);
void set_attribute(AttributeList& attrs, std::string_view local, std::string_view qualified, std::string value);
void remove_attribute(AttributeList& attrs, std::string_view local);

}  // namespace vantreo::opc
