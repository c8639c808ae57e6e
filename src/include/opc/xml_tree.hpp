#pragma once
// Decoding XML parts to text and building bounded element trees whose
// elements record the byte span of their content; small fixed queries over
// trees; patching a part by byte spans without re-serialising it.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "opc/error.hpp"
#include "opc/xml_input.hpp"

namespace vantreo::opc {

inline constexpr std::uint64_t kMaxTreePartBytes = 33554432;  // part bytes and decoded text, 32 MiB each
inline constexpr std::uint64_t kMaxTreeTextBytes = 33554432;  // bytes of text nodes in one tree
inline constexpr std::uint64_t kDefaultTreeNodes = 1000000;   // elements plus attributes

struct DecodedPart {
  std::string text;  // UTF-8, without a byte-order mark
  TextEncoding encoding = TextEncoding::Utf8;
  bool had_bom = false;
};

// A namespace URI shared by the declaration and every name resolved to it.
using NamespaceUri = std::shared_ptr<const std::string>;
// Namespace URIs compared byte for byte (e.g. transitional and strict forms).
using NamespaceSet = std::span<const std::string_view>;

struct XmlAttribute {
  std::string name;   // qualified, as written
  std::string value;  // normalised and unescaped
  NamespaceUri ns;    // only for a prefixed name whose prefix is bound to a non-empty URI

  bool is(NamespaceSet set, std::string_view local) const;
};

struct XmlNode;

struct XmlElement {
  std::string name;  // qualified, as written
  std::vector<XmlAttribute> attributes;
  std::vector<XmlNode> children;
  NamespaceUri ns;
  std::uint64_t content_start = 0;  // just after the start tag, in the decoded text
  std::uint64_t content_end = 0;    // where the end tag begins
  bool default_namespace_reset = false;
  bool self_closing = false;

  bool is(NamespaceSet set, std::string_view local) const;
  // With a prefix: "prefix:name", else bare "name"; without: bare "name".
  std::optional<std::string_view> attr(std::optional<std::string_view> prefix, std::string_view name) const;
  // The attribute matching the set strictly (an unprefixed attribute never does).
  std::optional<std::string_view> attr_ns(NamespaceSet set, std::string_view local) const;
  void text_content(std::string& out) const;
};

struct XmlNode {
  std::variant<XmlElement, std::string> value;

  bool is_element() const noexcept { return value.index() == 0; }
  const XmlElement* element() const noexcept { return std::get_if<XmlElement>(&value); }
  XmlElement* element() noexcept { return std::get_if<XmlElement>(&value); }
  const std::string* text() const noexcept { return std::get_if<std::string>(&value); }
  // Appends the text of every text node at or below this node, in document order.
  void text_content(std::string& out) const;
};

struct XmlTree {
  XmlElement root;
  std::uint64_t nodes_used = 0;
};

// A tree together with the decoded text its spans point into.
struct XmlPartTree {
  DecodedPart decoded;
  XmlTree tree;
};

struct TreeBudget {
  std::uint64_t nodes = 0;
  std::uint64_t bytes = 0;
};

enum class BudgetedOutcome : std::uint8_t { Tree, Skipped, Invalid };
struct BudgetedTree {
  BudgetedOutcome outcome = BudgetedOutcome::Invalid;
  std::optional<XmlElement> root;  // set for Tree
};

SpreadsheetResult<DecodedPart> decode_part_text(std::string_view bytes);
SpreadsheetResult<XmlTree> build_tree(std::string_view text, std::uint64_t allowance);
// Decodes and builds with an allowance of 1,000,000 nodes; returns the root.
SpreadsheetResult<XmlElement> parse_part_tree(std::string_view bytes);
// The same, keeping the decoded text for span rewrites.
SpreadsheetResult<XmlPartTree> parse_part_tree_with_text(std::string_view bytes,
                                                         std::uint64_t allowance = kDefaultTreeNodes);
// Never fails: too large or too deep parts are skipped (charging the whole
// allowance), other errors are invalid (charging no nodes).
BudgetedTree parse_part_tree_budgeted(TreeBudget& budget, std::string_view bytes);

// ----------------------------------------------------------------- queries

std::optional<std::string_view> qname_local_in(std::string_view qname, const NamespaceUri& ns,
                                               bool default_namespace_reset, NamespaceSet set, bool strict);
bool has_valid_qualified_names(const XmlElement& element);
std::optional<std::string_view> attr_by_local_name(const XmlElement& element, std::string_view name);
std::size_t count_attributes_with_local_name(const XmlElement& element, std::string_view name);
// First element in pre-order among `nodes` and their descendants whose local
// name is `name`, descending at most 64 levels below the given nodes.
const XmlElement* find_descendant(std::span<const XmlNode> nodes, std::string_view name);
// The branch to use among the children of an mc:AlternateContent element.
const XmlElement* alternate_content_choice(std::span<const XmlNode> children);

// ---------------------------------------------------------------- rewrites

struct SpanRewrite {
  enum class Kind : std::uint8_t { Text, Markup };
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  Kind kind = Kind::Text;
  std::string replacement;

  static SpanRewrite text(std::uint64_t s, std::uint64_t e, std::string r) { return {s, e, Kind::Text, std::move(r)}; }
  static SpanRewrite markup(std::uint64_t s, std::uint64_t e, std::string r) {
    return {s, e, Kind::Markup, std::move(r)};
  }
};

SpreadsheetResult<std::string> check_xml_expressible(std::string_view text);
SpreadsheetResult<std::string> apply_span_rewrites(const DecodedPart& part, std::span<const SpanRewrite> rewrites);

}  // namespace vantreo::opc
