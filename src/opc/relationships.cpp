/*
 * Reads the relationship and content type parts of a package and answers which part a relationship
 * leads to and which content type a part has. Raw bytes pass through scan_start_tags, which
 * decodes and tokenizes them and hands over the attributes of the wanted elements as owned copies.
 * The lookups then work on those lists: relationship_type_is picks a relationship,
 * relationship_target resolves its path, and the workbook functions compare that path with the
 * stored parts. The functions share no state, but several return pointers or views into their
 * arguments, so the lists and parts must outlive the results.
 */
#include "opc/relationships.hpp"

#include <fmt/format.h>

#include <set>

#include "base/unicode.hpp"
#include "opc/namespaces.hpp"
#include "opc/xml_input.hpp"
#include "opc/xml_tokenizer.hpp"

namespace vantreo::opc {

namespace {

// Every start tag whose local name (after the first ":") is accepted by
// `want`, with its attributes; self-closing tags count as start tags.
template <class Want, class Take>
SpreadsheetResult<void> scan_start_tags(std::string_view bytes, Want want, Take take) {
  // Must live as long as the tokenizer: for a UTF-16 part the text is a view into this string.
  std::string decoded;
  auto text = utf8_text_of_part(bytes, decoded);
  if (!text) return fail(std::move(text.error()));
  // Expanding empty elements turns <Relationship .../> into a StartTag plus an EndTag; as an
  // EmptyTag it would be dropped by the kind test below.
  XmlTokenizer tok(*text, XmlTokenizerOptions{true, kMaxXmlDepth});
  XmlEvent ev;
  for (;;) {
    if (!tok.next(ev)) return fail(xml_syntax_error(tok.error()));
    if (ev.kind == XmlEventKind::Eof) return {};
    if (ev.kind != XmlEventKind::StartTag) continue;
    std::string_view local = local_name_after_first_colon(ev.name);
    if (!want(local)) continue;
    auto attrs = read_attribute_list(ev.body);
    // One bad attribute list ends the whole scan. Entries already given to `take` stay in the
    // caller's vector, which the callers here discard on failure.
    if (!attrs) return fail(std::move(attrs.error()));
    take(local, std::move(*attrs));
  }
}

}  // namespace

// Returns the first match as a pointer into `attrs`, or null, so the result dies when the list is
// changed or destroyed.
const std::string* find_attribute_by_local_name(const AttributeList& attrs, std::string_view local) {
  for (const AttributeEntry& a : attrs) {
    if (local_name(a.name) == local) return &a.value;
  }
  return nullptr;
}

// Copies names and unescaped values, so the list does not depend on `raw_attributes` afterwards.
// Order is kept, and the first bad reference or malformed attribute fails the whole list.
SpreadsheetResult<AttributeList> read_attribute_list(std::string_view raw_attributes) {
  AttributeList out;
  XmlAttributeReader r(raw_attributes);
  XmlRawAttribute raw;
  std::string err;
  while (r.next(raw)) {
    // Has to be new on each pass, since xml_unescape appends to the value.
    AttributeEntry e;
    e.name.assign(raw.name);
    // With `false` tabs and line breaks in the value stay as written instead of becoming spaces.
    if (!xml_unescape(raw.raw_value, e.value, false, &err)) return fail(SpreadsheetError::xml(err));
    out.push_back(std::move(e));
  }
  // next() returns false both at the end and on an error; this check tells the two apart.
  if (r.failed()) return fail(SpreadsheetError::xml(r.error()));
  return out;
}

// Two passes, so that an exact name wins even when a name differing in case is stored before it:
// with "XL/a.xml" and "xl/a.xml" stored, "xl/a.xml" finds the second.
std::optional<std::string_view> find_part(std::span<const PackagePart> parts, std::string_view name) {
  std::string_view want = strip_leading_slashes(name);
  for (const PackagePart& p : parts) {
    if (strip_leading_slashes(p.name) == want) return p.data.view();
  }
  for (const PackagePart& p : parts) {
    if (base::ascii_iequals(strip_leading_slashes(p.name), want)) return p.data.view();
  }
  return std::nullopt;
}

std::optional<std::string_view> find_part(const PartList& parts, std::string_view name) {
  const PackagePart* p = parts.find(name);
  if (!p) return std::nullopt;
  return p->data.view();
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", "workbook.xml" gives
// "_rels/workbook.xml.rels", and an empty name gives "_rels/.rels", the relationships of the
// package itself.
std::string rels_path_for(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return fmt::format("_rels/{}.rels", name);
  return fmt::format("{}/_rels/{}.rels", name.substr(0, slash), name.substr(slash + 1));
}

// Walks the segments of both paths over one stack. Base "xl/worksheets" with target
// "../media/./a.png" pushes xl and worksheets, pops worksheets, skips the dot and yields
// "xl/media/a.png". A leading slash means the package root, so `base_dir` is then ignored.
std::string resolve_target_path(std::string_view base_dir, std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  std::vector<std::string_view> stack;
  auto split = [](std::string_view s, auto&& each) {
    std::size_t pos = 0;
    // With "<=" an empty string or a trailing slash still produces a final empty segment, which
    // both callbacks drop.
    while (pos <= s.size()) {
      std::size_t slash = s.find('/', pos);
      if (slash == std::string_view::npos) slash = s.size();
      each(s.substr(pos, slash - pos));
      pos = slash + 1;
    }
  };
  split(base_dir, [&](std::string_view seg) {
    if (!seg.empty()) stack.push_back(seg);
  });
  split(target, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg == "..") {
      // A ".." above the package root is ignored rather than treated as an error.
      if (!stack.empty()) stack.pop_back();
      return;
    }
    stack.push_back(seg);
  });
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i) out += '/';
    out += stack[i];
  }
  return out;
}

// Compares just the text after the last slash, case-sensitively, so the same type matches under
// the transitional and the strict URI prefix. A type without a slash is compared whole.
bool relationship_type_is(const AttributeList& relationship, std::string_view suffix) {
  const std::string* type = find_attribute_by_local_name(relationship, "Type");
  if (!type) return false;
  std::size_t slash = type->rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(*type) : std::string_view(*type).substr(slash + 1);
  return last == suffix;
}

// Yields nothing only if Target is absent; a missing Id still gives a path. TargetMode is not
// consulted, so a caller that must not follow external targets has to filter first, as
// locate_workbook_part does.
std::optional<WorkbookPartPath> relationship_target(const AttributeList& relationship, std::string_view base_dir) {
  const std::string* target = find_attribute_by_local_name(relationship, "Target");
  if (!target) return std::nullopt;
  WorkbookPartPath out{resolve_target_path(base_dir, *target), std::nullopt};
  if (const std::string* id = find_attribute_by_local_name(relationship, "Id")) out.id = *id;
  return out;
}

std::string_view part_folder(std::string_view name) noexcept {
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// Order of preference: the first internal officeDocument target that is stored, then the default
// name if it is stored or no target was usable, then the first target seen. The last two can name
// a part that is not in the package, so the result still has to be looked up.
std::string locate_workbook_part(const PartList& parts, std::span<const AttributeList> package_relationships) {
  std::optional<std::string> first;
  for (const AttributeList& rel : package_relationships) {
    if (!relationship_type_is(rel, "officeDocument")) continue;
    const std::string* mode = find_attribute_by_local_name(rel, "TargetMode");
    if (mode && base::ascii_iequals(*mode, "external")) continue;
    auto t = relationship_target(rel, "");
    // An empty Target resolves against the empty base to an empty path, which names no part.
    if (!t || t->path.empty()) continue;
    // Named as stored when the names differ only in case: what the save adds
    // then lands in the folder as the package spells it.
    if (const PackagePart* p = parts.find(t->path)) {
      std::string_view stored = strip_leading_slashes(p->name);
      return base::ascii_iequals(stored, t->path) ? std::string(stored) : std::move(t->path);
    }
    // Remembered but not returned yet, as a later relationship may lead to a part that exists.
    if (!first) first = std::move(t->path);
  }
  if (parts.find(kDefaultWorkbookPart) || !first) return std::string(kDefaultWorkbookPart);
  return std::move(*first);
}

// Falls back to `default_name` when the relationship is absent or leads to no stored part. That
// result carries no id, since no relationship led to it.
std::optional<WorkbookPartPath> resolve_workbook_part_path(const PartList& parts,
                                                           std::span<const AttributeList> relationships,
                                                           std::string_view suffix, std::string_view default_name) {
  for (const AttributeList& rel : relationships) {
    if (!relationship_type_is(rel, suffix)) continue;
    if (auto t = relationship_target(rel); t && find_part(parts, t->path)) return t;
    // The first relationship of the type decides; later ones of the same type are not tried, even
    // if their targets exist.
    break;
  }
  if (find_part(parts, default_name)) return WorkbookPartPath{std::string(default_name), std::nullopt};
  return std::nullopt;
}

// Keeps document order and drops nothing: external, repeated and incomplete relationships are all
// in the result, and filtering is left to callers.
SpreadsheetResult<std::vector<AttributeList>> read_relationship_list(std::string_view bytes) {
  std::vector<AttributeList> out;
  auto r = scan_start_tags(
      bytes, [](std::string_view local) { return local == "Relationship"; },
      [&](std::string_view, AttributeList attrs) { out.push_back(std::move(attrs)); });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// A reader follows, of the relationships under one Id, the last that has a
// Target: one without a Target leads nowhere and shadows none.
void keep_last_of_each_id(std::vector<AttributeList>& relationships) {
  // The sets hold views into the Id strings, so nothing may be moved until both passes are done.
  // Walking backwards makes the last entry the one that gets inserted first. For A with Target, A
  // without, A with Target, B without, B without, the entries at index 2 and 4 remain.
  std::set<std::string_view> followed, unfollowed;
  std::vector<bool> keep(relationships.size(), true);
  for (std::size_t i = relationships.size(); i-- > 0;) {
    const std::string* id = find_attribute_by_local_name(relationships[i], "Id");
    if (id && find_attribute_by_local_name(relationships[i], "Target") && !followed.insert(*id).second) keep[i] = false;
  }
  // Needs the finished `followed` set: an entry without a Target goes if its Id has a followed one
  // anywhere in the list, before or after it. Otherwise the last of its kind stays. Entries
  // without an Id are never dropped.
  for (std::size_t i = relationships.size(); i-- > 0;) {
    const std::string* id = find_attribute_by_local_name(relationships[i], "Id");
    if (id && !find_attribute_by_local_name(relationships[i], "Target") &&
        (followed.count(*id) || !unfollowed.insert(*id).second))
      keep[i] = false;
  }
  std::size_t n = 0;
  for (std::size_t i = 0; i < relationships.size(); ++i)
    if (keep[i]) {
      // Compacts in place and keeps the order; the test avoids moving an entry onto itself.
      if (n != i) relationships[n] = std::move(relationships[i]);
      ++n;
    }
  relationships.resize(n);
}

SpreadsheetResult<std::vector<InternalRelationship>> read_internal_relationship_list(std::string_view bytes) {
  auto list = read_relationship_list(bytes);
  if (!list) return fail(std::move(list.error()));
  // Done before external entries are dropped, so an external relationship that comes last under an
  // Id also hides an earlier internal one.
  keep_last_of_each_id(*list);
  std::vector<InternalRelationship> out;
  for (const AttributeList& rel : *list) {
    const std::string* mode = find_attribute_by_local_name(rel, "TargetMode");
    if (mode && base::ascii_iequals(*mode, "external")) continue;
    const std::string* id = find_attribute_by_local_name(rel, "Id");
    const std::string* target = find_attribute_by_local_name(rel, "Target");
    if (!id || !target) continue;
    const std::string* type = find_attribute_by_local_name(rel, "Type");
    // A missing Type becomes an empty string, whereas a missing Id or Target drops the
    // relationship.
    out.push_back(InternalRelationship{*id, type ? *type : std::string(), *target});
  }
  return out;
}

// Both the extension and the folder must fit: "xl/_rels/workbook.xml.rels" qualifies, "xl/a.rels"
// does not.
bool is_relationships_part(std::string_view name) {
  const std::string key = part_key(name);
  if (!key.ends_with(".rels")) return false;
  return key.starts_with("_rels/") || key.find("/_rels/") != std::string::npos;
}

// Works on already parsed nodes and looks at the given children alone, not deeper. Unlike
// read_internal_relationship_list it keeps repeated Ids.
std::vector<InternalRelationship> internal_relationships(std::span<const XmlNode> root_children) {
  std::vector<InternalRelationship> out;
  for (const XmlNode& n : root_children) {
    const XmlElement* e = n.element();
    if (!e || local_name(e->name) != "Relationship") continue;
    // An element whose namespace is unset is accepted; a different namespace rules it out.
    if (e->ns && *e->ns != ns::kPackageRelationships) continue;
    if (auto mode = attr_by_local_name(*e, "TargetMode"); mode && base::ascii_iequals(*mode, "external")) continue;
    auto id = attr_by_local_name(*e, "Id");
    auto target = attr_by_local_name(*e, "Target");
    if (!id || !target) continue;
    auto type = attr_by_local_name(*e, "Type");
    out.push_back(InternalRelationship{std::string(*id), type ? std::string(*type) : std::string(), std::string(*target)});
  }
  return out;
}

SpreadsheetResult<std::vector<ContentTypeEntry>> read_content_types(std::string_view bytes) {
  std::vector<ContentTypeEntry> out;
  auto r = scan_start_tags(
      bytes, [](std::string_view local) { return local == "Default" || local == "Override"; },
      [&](std::string_view local, AttributeList attrs) {
        // The element name is stored as `kind`, which content_type_override_for uses to tell
        // Override from Default.
        out.push_back(ContentTypeEntry{std::string(local), std::move(attrs)});
      });
  if (!r) return fail(std::move(r.error()));
  return out;
}

// An Override for the exact part beats a Default for its extension, wherever they stand in the
// list. The result is a view into `entries`.
std::optional<std::string_view> content_type_override_for(std::span<const ContentTypeEntry> entries,
                                                          std::string_view name) {
  const std::string key = part_key(name);
  for (const ContentTypeEntry& e : entries) {
    if (e.kind != "Override") continue;
    const std::string* pn = find_attribute_by_local_name(e.attributes, "PartName");
    if (!pn || part_key(*pn) != key) continue;
    // An entry without a ContentType does not end the search; a later match can still answer.
    if (const std::string* ct = find_attribute_by_local_name(e.attributes, "ContentType")) return std::string_view(*ct);
  }
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || entries.empty()) return std::nullopt;
  // The text after the last dot, so "xl/media/pic.PNG" is matched by a Default with Extension
  // "png".
  std::string_view ext = name.substr(dot + 1);
  for (const ContentTypeEntry& e : entries) {
    if (e.kind != "Default") continue;
    const std::string* x = find_attribute_by_local_name(e.attributes, "Extension");
    if (!x || !base::ascii_iequals(*x, ext)) continue;
    if (const std::string* ct = find_attribute_by_local_name(e.attributes, "ContentType")) return std::string_view(*ct);
  }
  return std::nullopt;
}

// Pairs the type with the part_key form of the name, both as copies that do not depend on
// `entries`.
std::optional<std::pair<std::string, std::string>> content_type_of_part(std::span<const ContentTypeEntry> entries,
                                                                        std::string_view name) {
  auto ct = content_type_override_for(entries, name);
  if (!ct) return std::nullopt;
  return std::make_pair(part_key(name), std::string(*ct));
}

}  // namespace vantreo::opc
