/*
 * Cuts an XML part into the text up to the end of the root start tag, the root's direct children,
 * and the text from the root end tag on, so that some children can be replaced while the others
 * keep their bytes. Parsing also records the root's prefix, namespace and declarations, which
 * later decide which children count as the root's own and how generated fragments are named. One
 * writer replaces the children of a single name in place; the other takes several names and puts
 * new children where a caller-given order wants them. All of this works on UTF-8 text, and a part
 * that came in as UTF-16 is converted on the way in and again as the last step of writing.
 */
#include "opc/part_template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "opc/xml_input.hpp"
#include "opc/xml_namespaces.hpp"

namespace vantreo::opc {

namespace {

std::string undeclared(std::string_view prefix) {
  std::string s(1, '\0');
  s += prefix;
  return s;
}

// Namespace bindings in scope while walking a document.
class NsScope {
 public:
  // Opens a scope with the declarations among a tag's attributes.
  SpreadsheetResult<void> open(std::string_view raw_attributes, std::vector<NamespaceDeclaration>* record = nullptr) {
    // Opened before the attributes are read, so the scope stays open when reading fails. A caller
    // that goes on using this object must close it in that case too.
    scopes_.open();
    auto attrs = read_attribute_list(raw_attributes);
    if (!attrs) return fail(std::move(attrs.error()));
    for (AttributeEntry& a : *attrs) {
      if (a.name == "xmlns") {
        // Recorded before the bind, because the bind moves the value out.
        if (record) record->push_back({std::nullopt, a.value});
        scopes_.bind({}, std::move(a.value));
      } else if (a.name.starts_with("xmlns:")) {
        // Six characters are cut off, the length of "xmlns:", so xmlns:mc is bound as mc.
        if (record) record->push_back({a.name.substr(6), a.value});
        scopes_.bind(std::string_view(a.name).substr(6), std::move(a.value));
      }
    }
    return {};
  }
  // Opens a scope with declarations already read.
  void open(const std::vector<NamespaceDeclaration>& declarations) {
    scopes_.open();
    for (const NamespaceDeclaration& d : declarations) scopes_.bind(d.prefix ? *d.prefix : std::string_view(), d.uri);
  }
  void close() { scopes_.close(); }
  // Gives nothing for an unprefixed name outside any default namespace. An unbound prefix is not
  // an error here: it resolves to the marker from undeclared, so the name can still be compared.
  std::optional<std::string> resolve(std::string_view qname) const {
    std::size_t colon = qname.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    if (const std::string* uri = scopes_.find(prefix)) {
      if (prefix.empty() && uri->empty()) return std::nullopt;  // xmlns="" undeclares the default
      return *uri;
    }
    if (prefix.empty()) return std::nullopt;
    return undeclared(prefix);
  }

 private:
  NamespaceScopes<std::string> scopes_;
};

// The local names of the elements in the root's namespace that the branches
// (Choice, Fallback) of an mc:AlternateContent child hold, read with the
// root's declarations in `scope`, which is left as it was.
SpreadsheetResult<std::vector<std::string>> alternate_content_names(const PartTemplate& t, const TemplateChild& c,
                                                                    NsScope& scope) {
  XmlTokenizer tok(c.bytes.view(), XmlTokenizerOptions{false, kMaxXmlDepth});
  XmlEvent ev;
  std::size_t depth = 0;
  std::vector<std::string> recorded;
  // Closes one scope per open element. The caller reuses the same NsScope for the next child, so
  // every way out has to leave just the root's declarations in it.
  auto unwind = [&] {
    for (; depth > 0; --depth) scope.close();
  };
  for (;;) {
    if (!tok.next(ev)) {
      unwind();
      return fail(xml_syntax_error(tok.error()));
    }
    if (ev.kind == XmlEventKind::Eof) break;
    if (ev.kind == XmlEventKind::StartTag || ev.kind == XmlEventKind::EmptyTag) {
      if (auto r = scope.open(ev.body); !r) {
        // The failed open has already pushed a scope that depth does not count yet, so unwind
        // alone would leave it behind.
        scope.close();
        unwind();
        return fail(std::move(r.error()));
      }
      // depth is the number of elements already open: AlternateContent itself is seen at 0, a
      // branch at 1 and the content of a branch at 2. Deeper elements are not recorded, since only
      // those at 2 would stand directly under the root if the branch were chosen.
      if (depth == 2 && scope.resolve(ev.name) == t.root_namespace) {
        recorded.emplace_back(local_name_after_first_colon(ev.name));
      }
      if (ev.kind == XmlEventKind::StartTag) {
        ++depth;
      } else {
        // An empty tag has no end tag to close its scope later.
        scope.close();
      }
    } else if (ev.kind == XmlEventKind::EndTag && depth > 0) {
      --depth;
      scope.close();
    }
  }
  unwind();
  return recorded;
}

// A save reads the branches of every mc:AlternateContent child to place
// the children it writes: what it could not read is refused at once.
SpreadsheetResult<void> check_alternate_content(const PartTemplate& t) {
  std::optional<NsScope> scope;
  for (const TemplateChild& c : t.children) {
    // A child of this local name in the root's own namespace is an ordinary child and is not
    // looked into.
    if (c.local_name != "AlternateContent" || t.in_root_namespace(c)) continue;
    if (!scope) {
      scope.emplace();
      scope->open(t.namespace_declarations);
    }
    if (auto r = alternate_content_names(t, c, *scope); !r) return fail(std::move(r.error()));
  }
  return {};
}

}  // namespace

SpreadsheetResult<PartTemplate> PartTemplate::parse(std::string_view bytes) {
  // parse_text builds the children from a SharedBytes and offsets into it, so a plain view is
  // first copied into one.
  return parse(SharedBytes(std::string(bytes)));
}

SpreadsheetResult<PartTemplate> PartTemplate::parse(const SharedBytes& part) {
  const EncodingMark mark = sniff_encoding(part.view());
  if (mark.encoding == TextEncoding::Utf8) return parse_text(part);
  std::string text;
  // The byte order mark is skipped before the conversion and remembered in had_bom for writing. A
  // UTF-8 part takes the return above instead, with nothing cut off, so whatever precedes its root
  // stays in head.
  if (auto ok = append_utf16_as_utf8(part.view().substr(mark.bom_bytes), mark.encoding, text); !ok)
    return fail(std::move(ok.error()));
  auto t = parse_text(SharedBytes(std::move(text)));
  if (t) {
    t->encoding = mark.encoding;
    t->had_bom = mark.bom_bytes != 0;
  }
  return t;
}

SpreadsheetResult<PartTemplate> PartTemplate::parse(const SharedBytes& part, std::span<const CheckedChild> checked) {
  // The offsets in checked count bytes of the part as given. They would not fit text converted
  // from UTF-16, so such a part is parsed in full without them.
  if (sniff_encoding(part.view()).encoding != TextEncoding::Utf8) return parse(part);
  return parse_text(part, checked);
}

// Walks the tokens with depth as the number of open elements, so a tag met at depth 1 is a direct
// child of the root. Children are first kept as offsets and become TemplateChild entries only
// after the root's end is found.
SpreadsheetResult<PartTemplate> PartTemplate::parse_text(const SharedBytes& shared,
                                                         std::span<const CheckedChild> checked) {
  const std::string_view bytes = shared.view();
  XmlTokenizer tok(bytes, XmlTokenizerOptions{false, kMaxXmlDepth});
  XmlEvent ev;
  PartTemplate t;
  NsScope scope;
  struct Span {
    std::size_t begin, end;
    std::string local;
    std::optional<std::string> ns;
  };
  std::vector<Span> spans;
  std::size_t depth = 0;
  bool have_root = false;
  std::size_t root_start_end = 0;
  std::optional<std::size_t> root_end_start;
  Span open_child{};
  auto record_root = [&](const XmlEvent& e) -> SpreadsheetResult<void> {
    have_root = true;
    t.root_name.assign(e.name);
    // The root's declarations are bound before its name is resolved, as they apply to the root
    // itself. This scope is left open so that the children resolve their prefixes against it.
    if (auto r = scope.open(e.body, &t.namespace_declarations); !r) return r;
    std::size_t last = e.name.rfind(':');
    if (last != std::string_view::npos) t.root_prefix = std::string(e.name.substr(0, last));
    t.root_namespace = scope.resolve(e.name);
    return {};
  };
  // A child's own declarations count for its name, so they are opened for the lookup and closed at
  // once; nothing below the child is resolved in this walk.
  auto child_ns = [&](const XmlEvent& e) -> SpreadsheetResult<std::optional<std::string>> {
    if (auto r = scope.open(e.body); !r) return fail(std::move(r.error()));
    auto ns = scope.resolve(e.name);
    scope.close();
    return ns;
  };
  // Stops at the root end tag. What follows is not tokenized and goes into tail as it stands.
  while (!root_end_start) {
    if (!tok.next(ev)) return fail(xml_syntax_error(tok.error()));
    if (ev.kind == XmlEventKind::Eof) break;
    if (ev.kind == XmlEventKind::StartTag) {
      if (depth == 0) {
        if (auto r = record_root(ev); !r) return fail(std::move(r.error()));
        root_start_end = ev.end;
        depth = 1;
      } else if (depth == 1) {
        auto ns = child_ns(ev);
        if (!ns) return fail(std::move(ns.error()));
        // The end is a placeholder until the matching end tag brings depth back to 1.
        open_child = Span{ev.begin, 0, std::string(local_name_after_first_colon(ev.name)), std::move(*ns)};
        depth = 2;
        while (!checked.empty() && checked.front().start_tag < ev.begin) checked = checked.subspan(1);
        // Jumps over the content of a child listed in checked, straight to its end tag. depth is
        // already 2, so that end tag closes the child in the usual way. checked must be sorted by
        // start_tag, because entries before the current child are dropped from its front: with
        // starts 40 and 90 and a child at 90, the 40 is discarded and the 90 matches.
        if (!checked.empty() && checked.front().start_tag == ev.begin && checked.front().end_tag >= ev.end)
          tok.resume_at(checked.front().end_tag);
      } else {
        if (depth + 1 > kMaxXmlDepth) return fail(SpreadsheetError::of(SpreadsheetErrorKind::DepthExceeded));
        ++depth;
      }
    } else if (ev.kind == XmlEventKind::EmptyTag) {
      if (depth == 0) {
        if (auto r = record_root(ev); !r) return fail(std::move(r.error()));
        // A self-closing root is rewritten as an open and close pair so that children can be put
        // between head and tail. For <a b="1"/> at bytes 0 to 10, the 7 bytes from 1 are kept,
        // giving the head <a b="1"> and the tail </a> plus anything after it.
        t.head.assign(bytes.substr(0, ev.begin));
        t.head += '<';
        t.head.append(bytes.substr(ev.begin + 1, ev.end - 2 - (ev.begin + 1)));
        t.head += '>';
        t.tail = fmt::format("</{}>", t.root_name);
        t.tail.append(bytes.substr(ev.end));
        return t;
      }
      if (depth == 1) {
        auto ns = child_ns(ev);
        if (!ns) return fail(std::move(ns.error()));
        spans.push_back(Span{ev.begin, ev.end, std::string(local_name_after_first_colon(ev.name)), std::move(*ns)});
      }
    } else if (ev.kind == XmlEventKind::EndTag) {
      if (depth == 0) {
        return fail(SpreadsheetError::xml(fmt::format("end tag </{}> without a start tag at byte {}", ev.name, ev.begin)));
      }
      if (depth == 1) {
        root_end_start = ev.begin;
      } else if (depth > 1) {
        --depth;
        if (depth == 1) {
          open_child.end = ev.end;
          spans.push_back(std::move(open_child));
        }
      }
    }
  }
  if (!have_root) return fail(SpreadsheetError::malformed("xml part has no root"));
  if (!root_end_start) return fail(SpreadsheetError::malformed("xml root is not closed"));
  // From here the text is cut without gaps: what lies before each child becomes its leading text
  // and what lies after the last one becomes trailing. In <r> <a/></r> the head is <r>, the child
  // <a/> has one space as leading text, trailing is empty and the tail is </r>.
  std::size_t cursor = root_start_end;
  t.children.reserve(spans.size());
  for (Span& s : spans) {
    // The offsets are unsigned, so the subtractions below would wrap around if spans overlapped or
    // ran past the root's end.
    if (s.begin < cursor || s.end > *root_end_start) {
      return fail(SpreadsheetError::malformed("overlapping xml child spans"));
    }
    TemplateChild c;
    c.leading.assign(bytes.substr(cursor, s.begin - cursor));
    c.local_name = std::move(s.local);
    c.bytes = TemplateBytes(shared, s.begin, s.end - s.begin);
    c.ns = std::move(s.ns);
    t.children.push_back(std::move(c));
    cursor = s.end;
  }
  t.head.assign(bytes.substr(0, root_start_end));
  t.trailing.assign(bytes.substr(cursor, *root_end_start - cursor));
  t.tail.assign(bytes.substr(*root_end_start));
  if (t.root_name.empty()) return fail(SpreadsheetError::malformed("xml part has no root name"));
  if (auto r = check_alternate_content(t); !r) return fail(std::move(r.error()));
  return t;
}

// Returns the first match in document order, or null. The pointer refers into children and is good
// only while that vector is unchanged.
const TemplateChild* PartTemplate::find_child(std::string_view local) const {
  for (const TemplateChild& c : children) {
    if (c.local_name == local && in_root_namespace(c)) return &c;
  }
  return nullptr;
}

// Skips whatever precedes the first element and stops at its start tag; the rest of the fragment
// is not read here.
SpreadsheetResult<AttributeList> parse_fragment_start_tag(std::string_view bytes) {
  XmlTokenizer tok(bytes, XmlTokenizerOptions{false, kMaxXmlDepth});
  XmlEvent ev;
  for (;;) {
    if (!tok.next(ev)) return fail(xml_syntax_error(tok.error()));
    if (ev.kind == XmlEventKind::Eof) return fail(SpreadsheetError::malformed("xml fragment has no element"));
    if (ev.kind == XmlEventKind::StartTag || ev.kind == XmlEventKind::EmptyTag) return read_attribute_list(ev.body);
  }
}

// The entry found keeps its own full name and its place; qualified is used only when a new entry
// is appended. Only the first match changes, whereas remove_attribute drops all of them.
void set_attribute(AttributeList& attrs, std::string_view local, std::string_view qualified, std::string value) {
  for (AttributeEntry& a : attrs) {
    if (local_name(a.name) == local) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back(AttributeEntry{std::string(qualified), std::move(value)});
}

void remove_attribute(AttributeList& attrs, std::string_view local) {
  std::erase_if(attrs, [&](const AttributeEntry& a) { return local_name(a.name) == local; });
}

// Fits a fragment written without prefixes to a root that has one. If the root's prefix is bound
// to urn:a, <cols/> becomes <cols xmlns="urn:a"/>; if the prefix x is unbound there is no URI to
// declare, and it becomes <x:cols/>. Under a root without a prefix the fragment is returned as it
// is.
SpreadsheetResult<std::string> write_root_start_tag(const PartTemplate& tmpl, std::string_view fragment) {
  if (!tmpl.root_prefix) return std::string(fragment);
  const bool declare = tmpl.root_namespace && !(tmpl.root_namespace->size() > 0 && (*tmpl.root_namespace)[0] == '\0');
  XmlTokenizer tok(fragment, XmlTokenizerOptions{false, kMaxXmlDepth});
  XmlEvent ev;
  std::string out;
  out.reserve(fragment.size() + 64);
  std::size_t depth = 0;
  auto tag_name = [&](std::string_view name) {
    // Start and end tags both pass through here, so they stay matched. A name that already has a
    // prefix is left alone.
    if (!declare && name.find(':') == std::string_view::npos) {
      out += *tmpl.root_prefix;
      out += ':';
    }
    out += name;
  };
  auto has_xmlns = [](std::string_view body) {
    XmlAttributeReader r(body, false);
    XmlRawAttribute a;
    while (r.next(a)) {
      if (a.name == "xmlns") return true;
    }
    return false;
  };
  for (;;) {
    if (!tok.next(ev)) return fail(xml_syntax_error(tok.error()));
    switch (ev.kind) {
      case XmlEventKind::Eof: return out;
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag: {
        out += '<';
        tag_name(ev.name);
        out += ev.body;
        // A fragment that already declares its default namespace keeps it: a
        // second xmlns would make the element ill-formed.
        if (declare && depth == 0 && !has_xmlns(ev.body)) {
          // depth returns to 0 after each outermost element, so a fragment of several siblings
          // gets the declaration on each of them.
          out += " xmlns=\"";
          xml_escape_attribute(*tmpl.root_namespace, out);
          out += '"';
        }
        if (ev.kind == XmlEventKind::StartTag) {
          out += '>';
          ++depth;
        } else {
          out += "/>";
        }
        break;
      }
      case XmlEventKind::EndTag:
        out += "</";
        tag_name(ev.name);
        out += '>';
        if (depth > 0) --depth;
        break;
      default: out.append(fragment.substr(ev.begin, ev.end - ev.begin));
    }
  }
}

// Old children named child_local are replaced one for one. With two old ones and three new, the
// second old place receives the second and third new; with one new, the second old child is
// dropped but its leading text stays.
SpreadsheetResult<std::string> PartTemplate::render(std::string_view child_local,
                                                    std::span<const std::string> new_children,
                                                    std::span<const AttributeOverride> overrides) const {
  std::string out;
  std::size_t total = head.size() + trailing.size() + tail.size();
  for (const TemplateChild& c : children) total += c.leading.size() + c.bytes.size();
  for (const std::string& c : new_children) total += c.size();
  out.reserve(total);
  if (overrides.empty()) {
    out += head;
  } else {
    XmlTokenizer tok(head, XmlTokenizerOptions{false, kMaxXmlDepth});
    XmlEvent ev;
    for (;;) {
      if (!tok.next(ev)) return fail(xml_syntax_error(tok.error()));
      if (ev.kind == XmlEventKind::Eof) return fail(SpreadsheetError::malformed("xml template root start is missing"));
      // Waiting for a start tag alone is enough, since parse_text has already turned a
      // self-closing root into one.
      if (ev.kind == XmlEventKind::StartTag) break;
    }
    auto attrs = read_attribute_list(ev.body);
    if (!attrs) return fail(std::move(attrs.error()));
    for (const AttributeOverride& o : overrides) set_attribute(*attrs, o.name, o.name, o.value);
    // The root tag is built anew from its attributes, while the bytes before it, such as the XML
    // declaration, are copied.
    out.append(head, 0, ev.begin);
    out += '<';
    out += root_name;
    for (const AttributeEntry& a : *attrs) {
      out += ' ';
      out += a.name;
      out += "=\"";
      xml_escape_attribute(a.value, out);
      out += '"';
    }
    out += '>';
    out.append(head, ev.end, std::string::npos);
  }
  auto matches = [&](const TemplateChild& c) { return c.local_name == child_local && in_root_namespace(c); };
  std::optional<std::size_t> last_match;
  for (std::size_t n = 0; n < children.size(); ++n) {
    if (matches(children[n])) last_match = n;
  }
  const std::size_t k = new_children.size();
  std::size_t i = 0;
  for (std::size_t n = 0; n < children.size(); ++n) {
    const TemplateChild& c = children[n];
    out += c.leading;
    // With no old child to replace, all new ones go in front of the first child, after its leading
    // text.
    if (!last_match && i < k) {
      for (; i < k; ++i) out += new_children[i];
    }
    if (matches(c)) {
      if (i < k) out += new_children[i];
      // Counts old children even beyond the new ones, so the surplus ones write nothing.
      ++i;
    } else {
      out += c.bytes.view();
    }
    if (last_match && n == *last_match) {
      for (; i < k; ++i) out += new_children[i];
      i = std::max(i, k);
    }
  }
  out += trailing;
  // Has something left to write only when the root had no children at all.
  for (; i < k; ++i) out += new_children[i];
  out += tail;
  return in_source_encoding(std::move(out));
}

// A generated child without a fragment means that the child is deleted. Positions are worked out
// first, so a refused edit returns before any output is built. In the walk, an old child with a
// generated entry is replaced where it stands, and a new name goes before the first child with a
// higher position.
SpreadsheetResult<std::string> PartTemplate::merge_children(std::span<const GeneratedChild> generated,
                                                            const ChildOrder& order) const {
  std::map<std::string, std::optional<std::string>> gen;
  // A later entry of the same name replaces an earlier one.
  for (const GeneratedChild& g : generated) gen[g.local_name] = g.fragment;
  for (auto& [name, frag] : gen) {
    if (!frag) continue;
    auto adapted = write_root_start_tag(*this, *frag);
    if (!adapted) return fail(std::move(adapted.error()));
    *frag = std::move(*adapted);
  }
  std::set<std::string, std::less<>> existing;
  for (const TemplateChild& c : children) {
    if (in_root_namespace(c)) existing.insert(c.local_name);
  }
  // Position of each child.
  std::vector<std::uint64_t> pos(children.size(), kUnknownChildPosition);
  std::optional<NsScope> ac_scope;
  for (std::size_t n = 0; n < children.size(); ++n) {
    const TemplateChild& c = children[n];
    if (in_root_namespace(c)) {
      pos[n] = order(c.local_name);
      continue;
    }
    // Other foreign children keep the unknown position: they are copied through and do not serve
    // as a place to insert before.
    if (c.local_name != "AlternateContent") continue;
    if (!ac_scope) {
      ac_scope.emplace();
      ac_scope->open(namespace_declarations);
    }
    auto names = alternate_content_names(*this, c, *ac_scope);
    if (!names) return fail(std::move(names.error()));
    const std::vector<std::string>& recorded = *names;
    for (const std::string& name : recorded) {
      // Names without a fragment count as well, so deleting a child that lives in a branch is
      // refused too.
      if (gen.count(name)) {
        return fail(SpreadsheetError::unsupported_edit(
            fmt::format("{} lives inside an mc:AlternateContent branch", name)));
      }
    }
    // The block takes the lowest position among the names it holds: with 25 and 30 it stands at
    // 25, and a new child at 20 goes before it. This needs kUnknownChildPosition to be larger than
    // any real position.
    for (const std::string& name : recorded) pos[n] = std::min(pos[n], order(name));
  }
  std::optional<std::size_t> last_known;
  for (std::size_t n = 0; n < children.size(); ++n) {
    if (pos[n] != kUnknownChildPosition) last_known = n;
  }
  std::set<std::string, std::less<>> emitted;
  std::string out;
  out.reserve(head.size() + trailing.size() + tail.size());
  auto emit_sorted = [&](std::vector<std::pair<std::uint64_t, const std::string*>> list) {
    // Entries arrive in name order; a stable sort keeps that order among equal positions.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [p, name] : list) {
      // Marked even when there is no fragment, so that a deleted name is not taken up again.
      emitted.insert(*name);
      if (const auto& frag = gen.find(*name)->second) out += *frag;
    }
  };
  auto emit_rest = [&] {
    std::vector<std::pair<std::uint64_t, const std::string*>> list;
    for (const auto& [name, frag] : gen) {
      if (!emitted.count(name)) list.emplace_back(order(name), &name);
    }
    emit_sorted(std::move(list));
  };
  out += head;
  for (std::size_t n = 0; n < children.size(); ++n) {
    const TemplateChild& c = children[n];
    out += c.leading;
    if (pos[n] != kUnknownChildPosition) {
      std::vector<std::pair<std::uint64_t, const std::string*>> list;
      for (const auto& [name, frag] : gen) {
        // A name that has an old child waits for that child's place instead of being placed by
        // order.
        if (existing.count(name) || emitted.count(name)) continue;
        std::uint64_t p = order(name);
        // With children at 10 and 30, a new one at 20 is passed over at the first and written just
        // before the second. An equal position is not enough to go in front.
        if (p < pos[n]) list.emplace_back(p, &name);
      }
      emit_sorted(std::move(list));
    }
    auto g = in_root_namespace(c) ? gen.find(c.local_name) : gen.end();
    if (g != gen.end()) {
      // Only the first old child of a name is replaced; insert fails for later ones, and they are
      // dropped.
      if (emitted.insert(c.local_name).second && g->second) out += *g->second;
    } else {
      out += c.bytes.view();
    }
    // Leftover names go right after the last child with a known position, so foreign children
    // behind it stay behind.
    if (last_known && n == *last_known) emit_rest();
  }
  out += trailing;
  // Writes nothing if the call in the loop has run, as emitted then holds every name. Without any
  // known position, this is where the new children are written.
  emit_rest();
  out += tail;
  return in_source_encoding(std::move(out));
}

std::string PartTemplate::in_source_encoding(std::string text) const {
  // Head, children and fragments are all held as UTF-8, so the conversion is a single step over
  // the finished text.
  if (encoding == TextEncoding::Utf8) return text;
  return encode_part_text(text, encoding, had_bom);
}

}  // namespace vantreo::opc
