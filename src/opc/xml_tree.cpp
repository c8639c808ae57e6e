/*
 * Decodes the bytes of an XML part to UTF-8, builds an element tree from the text, answers name
 * and namespace queries on that tree, and splices edits back into the text. TreeBuilder pulls
 * tokenizer events and keeps a stack of open elements in step with a stack of namespace scopes; a
 * finished element moves into its parent or becomes the root. Separate node and text allowances
 * limit how large a tree can grow. The content offsets kept on elements count bytes of the decoded
 * text, so span rewrites have to be applied to the same DecodedPart the tree was built from.
 */
#include "opc/xml_tree.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "opc/xml_tokenizer.hpp"
#include "opc/xml_namespaces.hpp"

namespace vantreo::opc {

namespace {

bool is_xml_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Runs on text already converted to UTF-8, so a declared utf-16 name is accepted here and is not
// compared with the encoding that was sniffed. A missing or unreadable declaration passes; only a
// name that can be read and is not in the list fails, such as `encoding="latin1"`.
SpreadsheetResult<void> check_declared_encoding(std::string_view text) {
  if (!text.starts_with("<?xml")) return {};
  std::string_view rest = text.substr(5);
  std::size_t close = rest.find("?>");
  if (close == std::string_view::npos) return {};
  std::string_view decl = rest.substr(0, close);
  std::size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  std::size_t i = at + 8;
  while (i < decl.size() && is_xml_ws(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return {};
  ++i;
  while (i < decl.size() && is_xml_ws(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return {};
  char quote = decl[i++];
  std::size_t end = decl.find(quote, i);
  // Without a closing quote the name runs to the end of the declaration.
  std::string_view name = decl.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
  for (std::string_view ok : {"utf8", "utf-8", "utf16", "utf-16", "utf-16le", "utf-16be"}) {
    if (base::ascii_iequals(name, ok)) return {};
  }
  return fail(SpreadsheetError::malformed(fmt::format("part declares the unsupported encoding {}", name)));
}

}  // namespace

// The byte-order mark is cut off before decoding, so offset 0 of the text is the first byte after
// it. `encoding` and `had_bom` are kept because apply_span_rewrites needs both to write the part
// back in its first form.
SpreadsheetResult<DecodedPart> decode_part_text(std::string_view bytes) {
  if (bytes.size() > kMaxTreePartBytes) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TreeTooLarge));
  const EncodingMark mark = sniff_encoding(bytes);
  if (mark.utf32) return fail(SpreadsheetError::malformed("part is not utf-8 or utf-16"));
  DecodedPart out;
  out.encoding = mark.encoding;
  out.had_bom = mark.bom_bytes != 0;
  std::string_view body = bytes.substr(mark.bom_bytes);
  if (mark.encoding != TextEncoding::Utf8) {
    if (auto ok = append_utf16_as_utf8(body, mark.encoding, out.text, kMaxTreePartBytes); !ok)
      return fail(std::move(ok.error()));
  } else {
    if (!base::utf8_valid(body)) return fail(SpreadsheetError::malformed("part is not valid utf-8"));
    out.text.assign(body);
  }
  // UTF-16 can grow on conversion: U+4E2D takes two bytes there and three in UTF-8. The check on
  // the input size alone would therefore not limit the text.
  if (out.text.size() > kMaxTreePartBytes) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TreeTooLarge));
  if (auto ok = check_declared_encoding(out.text); !ok) return fail(std::move(ok.error()));
  return out;
}

namespace {

// Good for one run over one text. open_element() opens a namespace scope for each element, and
// run() closes it at the end tag, or at once for an empty tag.
class TreeBuilder {
 public:
  TreeBuilder(std::string_view text, std::uint64_t allowance)
      : tok_(text, XmlTokenizerOptions{false, kMaxXmlDepth}), allowance_(allowance), nodes_left_(allowance) {}

  SpreadsheetResult<XmlTree> run() {
    XmlEvent ev;
    std::optional<XmlElement> root;
    for (;;) {
      if (!tok_.next(ev)) return fail(xml_syntax_error(tok_.error()));
      switch (ev.kind) {
        case XmlEventKind::StartTag:
        case XmlEventKind::EmptyTag: {
          // Tested before the push, so `open_` holds at most kMaxXmlDepth elements. Empty tags are
          // held to the same limit although they are not pushed.
          if (open_.size() >= kMaxXmlDepth) return fail(SpreadsheetError::of(SpreadsheetErrorKind::DepthExceeded));
          auto el = open_element(ev);
          if (!el) return fail(std::move(el.error()));
          if (ev.kind == XmlEventKind::StartTag) {
            open_.push_back(std::move(*el));
          } else {
            el->self_closing = true;
            close_scope();
            if (auto r = finish(std::move(*el), root); !r) return fail(std::move(r.error()));
          }
          break;
        }
        case XmlEventKind::EndTag: {
          if (open_.empty()) return fail(SpreadsheetError::malformed("unbalanced end tag"));
          // The element has to leave the stack before finish(), which takes the new top as the
          // parent.
          XmlElement el = std::move(open_.back());
          open_.pop_back();
          // For `<a>xy</a>` the content runs from 3 to 5, the start of the end tag. The max keeps
          // the range from running backwards.
          el.content_end = std::max<std::uint64_t>(ev.begin, el.content_start);
          close_scope();
          if (auto r = finish(std::move(el), root); !r) return fail(std::move(r.error()));
          break;
        }
        case XmlEventKind::Text:
        case XmlEventKind::CData:
          if (!open_.empty()) {
            if (auto r = add_text(ev.body); !r) return fail(std::move(r.error()));
          }
          break;
        case XmlEventKind::Reference: {
          scratch_.clear();
          // Resolved outside the root too, so an unknown reference fails wherever it stands.
          // Inside an element the result joins the text around it: `a&amp;b` arrives in three
          // pieces and ends as the single node `a&b`.
          if (!xml_resolve_reference(ev.name, scratch_)) {
            return fail(SpreadsheetError::xml(fmt::format("unrecognized reference `&{};` at byte {}", ev.name, ev.begin)));
          }
          if (!open_.empty()) {
            if (auto r = add_text(scratch_); !r) return fail(std::move(r.error()));
          }
          break;
        }
        case XmlEventKind::Doctype:
          return fail(SpreadsheetError::malformed("doctype is not accepted"));
        case XmlEventKind::Comment:
        case XmlEventKind::ProcessingInstruction:
        case XmlEventKind::Declaration:
          break;
        case XmlEventKind::Eof:
          if (!open_.empty()) return fail(SpreadsheetError::malformed("unclosed element"));
          if (!root) return fail(SpreadsheetError::malformed("no root element"));
          // The second value is the number of nodes used, which parse_part_tree_budgeted takes off
          // its budget.
          return XmlTree{std::move(*root), allowance_ - nodes_left_};
      }
    }
  }

 private:
  // An undeclaring binding (an empty URI) gives null and sets `reset`.
  NamespaceUri lookup(std::string_view prefix, bool* reset) const {
    // An unbound prefix gives null as well but leaves `reset` alone, which is how a caller tells
    // the two cases apart.
    const NamespaceUri* uri = scopes_.find(prefix);
    if (!uri) return nullptr;
    if ((*uri)->empty()) {
      if (reset) *reset = true;
      return nullptr;
    }
    return *uri;
  }

  // Works in two passes, because a declaration may follow the names that use it, as in `<p:a
  // p:x="1" xmlns:p="u">`. The first pass unescapes the values and binds the declarations; the
  // second resolves the element and its attributes. The scope is left open for the caller to
  // close.
  SpreadsheetResult<XmlElement> open_element(const XmlEvent& ev) {
    scopes_.open();
    attrs_.clear();
    XmlAttributeReader ar(ev.body);
    XmlRawAttribute raw;
    while (ar.next(raw)) attrs_.push_back(raw);
    if (ar.failed()) return fail(SpreadsheetError::xml(fmt::format("{} at byte {}", ar.error(), ev.begin)));
    std::vector<std::string> values;
    values.reserve(attrs_.size());
    std::string err;
    for (const XmlRawAttribute& a : attrs_) {
      std::string v;
      if (!xml_unescape(a.raw_value, v, true, &err)) {
        return fail(SpreadsheetError::xml(fmt::format("{} at byte {}", err, ev.begin)));
      }
      // The length test below keeps a bare `xmlns:` from binding the empty prefix, which stands
      // for the default namespace.
      if (a.name == "xmlns") {
        scopes_.bind({}, std::make_shared<const std::string>(v));
      } else if (a.name.size() > 6 && a.name.starts_with("xmlns:")) {
        scopes_.bind(a.name.substr(6), std::make_shared<const std::string>(v));
      }
      values.push_back(std::move(v));
    }
    // An element costs one node and so does each attribute, declarations included: `<a x="1"
    // y="2"/>` takes three. Text is charged to its own allowance in add_text().
    if (nodes_left_ == 0) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TreeTooLarge));
    --nodes_left_;
    XmlElement el;
    el.name.assign(ev.name);
    std::size_t colon = ev.name.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : ev.name.substr(0, colon);
    bool dummy = false;
    el.ns = lookup(prefix, &dummy);
    bool reset = false;
    // Recorded for prefixed elements too, since it describes the default binding in scope and not
    // this element's name.
    lookup({}, &reset);
    el.default_namespace_reset = reset;
    el.attributes.reserve(attrs_.size());
    for (std::size_t i = 0; i < attrs_.size(); ++i) {
      if (nodes_left_ == 0) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TreeTooLarge));
      --nodes_left_;
      XmlAttribute at;
      at.name.assign(attrs_[i].name);
      at.value = std::move(values[i]);
      std::size_t c = attrs_[i].name.find(':');
      // An attribute without a prefix keeps a null namespace, because the default namespace does
      // not apply to attributes.
      if (c != std::string_view::npos) at.ns = lookup(attrs_[i].name.substr(0, c), nullptr);
      el.attributes.push_back(std::move(at));
    }
    // Both ends start equal, so an empty tag has an empty content range; an end tag later moves
    // `content_end`.
    el.content_start = el.content_end = ev.end;
    return el;
  }

  void close_scope() { scopes_.close(); }

  // Expects the element to be off the stack already. With nothing open it becomes the root, and a
  // second one at that level is an error.
  SpreadsheetResult<void> finish(XmlElement el, std::optional<XmlElement>& root) {
    if (!open_.empty()) {
      open_.back().children.push_back(XmlNode{std::move(el)});
      return {};
    }
    if (root) return fail(SpreadsheetError::malformed("more than one root element"));
    root = std::move(el);
    return {};
  }

  // Needs an open element. Adjacent pieces merge into one string node, so character data, CDATA
  // and references give a single child, and a comment between them does not split it. The
  // allowance counts bytes over the whole document.
  SpreadsheetResult<void> add_text(std::string_view t) {
    if (t.size() > text_left_) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TreeTooLarge));
    text_left_ -= t.size();
    auto& kids = open_.back().children;
    if (!kids.empty()) {
      if (std::string* s = std::get_if<std::string>(&kids.back().value)) {
        s->append(t);
        return {};
      }
    }
    kids.push_back(XmlNode{std::string(t)});
    return {};
  }

  XmlTokenizer tok_;
  std::uint64_t allowance_;
  std::uint64_t nodes_left_;
  std::uint64_t text_left_ = kMaxTreeTextBytes;
  // The path from the root to the innermost open element, whose last entry receives new children.
  std::vector<XmlElement> open_;
  NamespaceScopes<NamespaceUri> scopes_;
  std::vector<XmlRawAttribute> attrs_;
  std::string scratch_;
};

}  // namespace

// The tree keeps its own strings for names, values and text, so it can outlive `text`.
SpreadsheetResult<XmlTree> build_tree(std::string_view text, std::uint64_t allowance) {
  TreeBuilder b(text, allowance);
  return b.run();
}

// Keeps the decoded text beside the tree, for callers that need the content offsets to mean
// something.
SpreadsheetResult<XmlPartTree> parse_part_tree_with_text(std::string_view bytes, std::uint64_t allowance) {
  auto decoded = decode_part_text(bytes);
  if (!decoded) return fail(std::move(decoded.error()));
  auto tree = build_tree(decoded->text, allowance);
  if (!tree) return fail(std::move(tree.error()));
  return XmlPartTree{std::move(*decoded), std::move(*tree)};
}

SpreadsheetResult<XmlElement> parse_part_tree(std::string_view bytes) {
  auto decoded = decode_part_text(bytes);
  if (!decoded) return fail(std::move(decoded.error()));
  auto tree = build_tree(decoded->text, kDefaultTreeNodes);
  if (!tree) return fail(std::move(tree.error()));
  return std::move(tree->root);
}

// Bytes are charged before decoding and stay charged if the part fails. Nodes are charged by
// outcome: the exact number for a tree, the whole allowance when a depth or size limit was hit,
// none for an invalid part. A part too large for the remaining bytes costs nothing.
BudgetedTree parse_part_tree_budgeted(TreeBudget& budget, std::string_view bytes) {
  if (budget.bytes < bytes.size()) return {BudgetedOutcome::Skipped, std::nullopt};
  budget.bytes -= bytes.size();
  const std::uint64_t allowance = std::min<std::uint64_t>(budget.nodes, kDefaultTreeNodes);
  auto decoded = decode_part_text(bytes);
  // A decoding error is put into the same result type, so a part that is too large to decode is
  // also reported as Skipped below.
  SpreadsheetResult<XmlTree> tree = decoded ? build_tree(decoded->text, allowance)
                                            : SpreadsheetResult<XmlTree>(fail(std::move(decoded.error())));
  if (tree) {
    budget.nodes -= tree->nodes_used;
    return {BudgetedOutcome::Tree, std::move(tree->root)};
  }
  const auto kind = tree.error().kind;
  if (kind == SpreadsheetErrorKind::DepthExceeded || kind == SpreadsheetErrorKind::TreeTooLarge) {
    // The error does not say how many nodes were built, so the full allowance goes.
    budget.nodes -= std::min(budget.nodes, allowance);
    return {BudgetedOutcome::Skipped, std::nullopt};
  }
  return {BudgetedOutcome::Invalid, std::nullopt};
}

// ------------------------------------------------------------------ queries

std::optional<std::string_view> qname_local_in(std::string_view qname, const NamespaceUri& ns,
                                               bool default_namespace_reset, NamespaceSet set, bool strict) {
  // A resolved namespace must be in the set. Without one, only an unprefixed name can match, and
  // only if the lookup is not strict and the default namespace was not undeclared: plain `row`
  // matches, `x:row` with x unbound does not.
  std::size_t colon = qname.find(':');
  std::string_view local;
  bool prefixed = colon != std::string_view::npos;
  if (prefixed) {
    local = qname.substr(colon + 1);
    // Refuses `:a`, `a:` and `a:b:c`.
    if (colon == 0 || local.empty() || local.find(':') != std::string_view::npos) return std::nullopt;
  } else {
    if (qname.empty()) return std::nullopt;
    local = qname;
  }
  if (ns) {
    for (std::string_view u : set) {
      if (u == *ns) return local;
    }
    return std::nullopt;
  }
  if (!default_namespace_reset && !prefixed && !strict) return local;
  return std::nullopt;
}

bool XmlElement::is(NamespaceSet set, std::string_view local) const {
  auto l = qname_local_in(name, ns, default_namespace_reset, set, false);
  return l && *l == local;
}

bool XmlAttribute::is(NamespaceSet set, std::string_view local) const {
  auto l = qname_local_in(name, ns, false, set, false);
  return l && *l == local;
}

// Compares the prefix as written, not its namespace, then falls back to the unprefixed name. For
// prefix `r` and name `id` the length must be 1 + 1 + 2, which also keeps the index of the colon
// in range. The view points into this element.
std::optional<std::string_view> XmlElement::attr(std::optional<std::string_view> prefix, std::string_view n) const {
  if (prefix) {
    for (const XmlAttribute& a : attributes) {
      std::string_view q = a.name;
      if (q.size() == prefix->size() + 1 + n.size() && q.starts_with(*prefix) && q[prefix->size()] == ':' &&
          q.ends_with(n)) {
        return std::string_view(a.value);
      }
    }
  }
  for (const XmlAttribute& a : attributes) {
    if (a.name == n) return std::string_view(a.value);
  }
  return std::nullopt;
}

// Strict, unlike XmlAttribute::is: an unprefixed attribute does not match here, whatever its name.
std::optional<std::string_view> XmlElement::attr_ns(NamespaceSet set, std::string_view local) const {
  for (const XmlAttribute& a : attributes) {
    auto l = qname_local_in(a.name, a.ns, false, set, true);
    if (l && *l == local) return std::string_view(a.value);
  }
  return std::nullopt;
}

// Appends in document order without clearing `out`. The element overload calls back into this one
// for its children.
void XmlNode::text_content(std::string& out) const {
  if (const std::string* t = text()) {
    out += *t;
  } else {
    element()->text_content(out);
  }
}

void XmlElement::text_content(std::string& out) const {
  for (const XmlNode& c : children) c.text_content(out);
}

namespace {
// Looks at the colon only: none, or one with something on both sides. Other characters are not
// checked.
bool valid_qname(std::string_view q) {
  if (q.empty()) return false;
  std::size_t c = q.find(':');
  if (c == std::string_view::npos) return true;
  return c > 0 && c + 1 < q.size() && q.find(':', c + 1) == std::string_view::npos;
}
}  // namespace

bool has_valid_qualified_names(const XmlElement& element) {
  if (!valid_qname(element.name)) return false;
  for (const XmlAttribute& a : element.attributes) {
    if (!valid_qname(a.name)) return false;
  }
  for (const XmlNode& c : element.children) {
    if (const XmlElement* e = c.element(); e && !has_valid_qualified_names(*e)) return false;
  }
  return true;
}

// The first match in document order wins and the namespace plays no part.
// count_attributes_with_local_name tells whether the match was the only one.
std::optional<std::string_view> attr_by_local_name(const XmlElement& element, std::string_view name) {
  for (const XmlAttribute& a : element.attributes) {
    if (local_name(a.name) == name) return std::string_view(a.value);
  }
  return std::nullopt;
}

std::size_t count_attributes_with_local_name(const XmlElement& element, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(element.attributes.begin(), element.attributes.end(),
                                                [&](const XmlAttribute& a) { return local_name(a.name) == name; }));
}

namespace {
// Tests an element before its children, and its children before its next sibling, so the first
// match in document order is returned. The depth limit bounds the recursion.
const XmlElement* find_descendant_at(std::span<const XmlNode> nodes, std::string_view name, std::size_t depth) {
  for (const XmlNode& n : nodes) {
    const XmlElement* e = n.element();
    if (!e) continue;
    if (local_name(e->name) == name) return e;
    if (depth < kMaxXmlDepth) {
      if (const XmlElement* f = find_descendant_at(e->children, name, depth + 1)) return f;
    }
  }
  return nullptr;
}
}  // namespace

const XmlElement* find_descendant(std::span<const XmlNode> nodes, std::string_view name) {
  return find_descendant_at(nodes, name, 0);
}

// Takes the first child element of the first Choice or Fallback that has one; an empty Choice
// passes on to the next branch. Conditions on a Choice are not evaluated.
const XmlElement* alternate_content_choice(std::span<const XmlNode> children) {
  for (const XmlNode& n : children) {
    const XmlElement* e = n.element();
    if (!e) continue;
    std::string_view l = local_name(e->name);
    if (l != "Choice" && l != "Fallback") continue;
    for (const XmlNode& c : e->children) {
      if (const XmlElement* first = c.element()) return first;
    }
  }
  return nullptr;
}

// ----------------------------------------------------------------- rewrites

SpreadsheetResult<std::string> check_xml_expressible(std::string_view text) {
  // Escapes for element content: quotes pass unchanged, so the result does not suit an attribute
  // value.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    char32_t cp = base::utf8_next(text, i);
    switch (cp) {
      case '\t':
      case '\n': out += static_cast<char>(cp); break;
      // A parser turns a literal carriage return into a line feed, so only a reference brings it
      // back intact.
      case '\r': out += "&#13;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default:
        if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF) {
          return fail(SpreadsheetError::unsupported_edit(
              fmt::format("a rewrite carries U+{:04X}, which xml cannot express", static_cast<std::uint32_t>(cp))));
        }
        out.append(text.data() + at, i - at);
    }
  }
  return out;
}

// Rewrites must come in ascending order without overlap, with offsets into `part.text`. Spans may
// touch, and an empty span inserts. Replacing 3 to 5 of `<a>xy</a>` with `z` copies `<a>`, adds
// `z`, then copies the tail.
SpreadsheetResult<std::string> apply_span_rewrites(const DecodedPart& part, std::span<const SpanRewrite> rewrites) {
  const std::string& t = part.text;
  const std::uint64_t len = t.size();
  // UTF-8 continuation bytes have the form 10xxxxxx; an offset on one would cut a character in
  // two.
  auto inside_char = [&](std::uint64_t off) { return off < len && (static_cast<unsigned char>(t[off]) & 0xC0) == 0x80; };
  std::string out;
  out.reserve(t.size());
  std::uint64_t copy = 0;
  std::uint64_t last_end = 0;
  for (const SpanRewrite& r : rewrites) {
    // The last two tests together also keep `r.start` within the text.
    if (r.start < copy || r.end > len || r.end < r.start) {
      return fail(SpreadsheetError::malformed("overlapping rewrite span"));
    }
    // `copy` is the end of the previous span, so each step checks that end and the new start. The
    // end of the last span is checked after the loop.
    if (copy != len && ((copy != 0 && inside_char(copy)) || (r.start != len && inside_char(r.start)))) {
      return fail(SpreadsheetError::malformed("rewrite span split a character"));
    }
    out.append(t, copy, r.start - copy);
    if (r.kind == SpanRewrite::Kind::Markup) {
      out += r.replacement;
    } else {
      auto esc = check_xml_expressible(r.replacement);
      if (!esc) return fail(std::move(esc.error()));
      out += *esc;
    }
    copy = r.end;
    last_end = r.end;
  }
  if (last_end != 0 && last_end != len && inside_char(last_end)) {
    return fail(SpreadsheetError::malformed("rewrite span split a character"));
  }
  out.append(t, copy, std::string::npos);
  if (part.encoding == TextEncoding::Utf8 && !part.had_bom) return out;
  return encode_part_text(out, part.encoding, part.had_bom);
}

}  // namespace vantreo::opc
