/*
 * Patches the kept workbook part so that it follows the model. rewrite_workbook_part gathers the
 * children that have to be written in one list and hands it to the template, which places them by
 * workbook_child_order; children not in the list stay as kept. The relationships namespace is
 * settled before the sheets element, whose entries depend on it. Book views and defined names try
 * to reuse the kept bytes first, and defined names are written anew when that cannot work. The
 * first error met ends the rewrite.
 */
#include "write/workbook_part.hpp"

#include <fmt/format.h>

#include <map>

#include "opc/namespaces.hpp"
#include "opc/xml_input.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace m = vantreo::model;

// The local sheet is tested for presence, not value, so a name local to sheet 0 still gets its
// localSheetId, and a workbook-wide name gets none. Attributes must be written before close() ends
// the start tag; the formula follows as element text.
void write_defined_name(std::string& out, const m::DefinedName& n) {
  XmlWriter w(out);
  w.open("definedName").attr("name", n.name);
  if (n.local_sheet) w.attr_uint("localSheetId", *n.local_sheet);
  if (n.hidden) w.attr("hidden", "1");
  w.close();
  append_formula_text(out, n.formula);
  w.end("definedName");
}

// A URI of 1024 bytes passes and one of 1025 fails. The result is a copy, so it does not depend on
// the text the view came from.
opc::SpreadsheetResult<std::string> capped_relationship_namespace(std::string_view uri) {
  if (uri.size() > kMaxGeneratedNamespaceBytes) {
    return opc::fail(opc::SpreadsheetError::unsupported_edit("relationship namespace exceeds the generated-attribute cap"));
  }
  return std::string(uri);
}

// Three places are tried in turn: a prefixed declaration on the workbook's root, the Type of a
// workbook relationship, then the built-in office namespace. The first match decides, so a match
// over the cap fails the call instead of moving on to the next place.
opc::SpreadsheetResult<std::string> source_relationship_namespace(const read::SourcePackage& source) {
  constexpr std::string_view kSuffix = "/officeDocument/relationships";
  for (const auto& d : source.workbook_template.namespace_declarations) {
    // An unprefixed declaration is passed over, because in XML a default namespace does not apply
    // to attributes and r:id needs a prefix.
    if (d.prefix && d.uri.size() > 28 && std::string_view(d.uri).ends_with(kSuffix)) {
      return capped_relationship_namespace(d.uri);
    }
  }
  for (const auto& rel : source.workbook_relationships) {
    const std::string* t = opc::find_attribute_by_local_name(rel, "Type");
    if (!t) continue;
    // The last segment names the kind of relationship, so cutting at the last slash leaves the
    // namespace: a Type ending in /officeDocument/relationships/worksheet gives a base ending in
    // /officeDocument/relationships.
    std::size_t slash = t->rfind('/');
    if (slash == std::string::npos) continue;
    std::string_view base = std::string_view(*t).substr(0, slash);
    if (base.size() > 28 && base.ends_with(kSuffix)) return capped_relationship_namespace(base);
  }
  return capped_relationship_namespace(opc::ns::kOfficeRelationships);
}

// The index in the table is the position: workbookPr is 2, sheets 5, definedNames 8, calcPr 9. The
// table follows the schema's child sequence, so reordering it would put merged children where the
// schema does not allow them.
std::uint64_t workbook_child_order(std::string_view n) {
  static constexpr std::string_view kNames[] = {
      "fileVersion",  "fileSharing",         "workbookPr",  "workbookProtection", "bookViews",
      "sheets",       "functionGroups",      "externalReferences", "definedNames", "calcPr",
      "oleSize",      "customWorkbookViews", "pivotCaches", "smartTagPr",         "smartTagTypes",
      "webPublishing", "fileRecoveryPr",     "webPublishObjects", "extLst"};
  for (std::size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == n) return i;
  return opc::kUnknownChildPosition;
}

std::uint64_t book_views_child_order(std::string_view n) {
  return n == "workbookView" ? 0 : opc::kUnknownChildPosition;
}

// begin and end bound the start tag inside text; the bytes on both sides are copied untouched.
// raw_attributes must come from that same tag, and its other attributes are kept. empty tells
// whether the tag closes itself: a wrong value would leave the element unclosed or give it a stray
// end tag.
opc::SpreadsheetResult<std::string> set_workbook_view_active_tab(std::string_view text, std::size_t begin,
                                                                 std::size_t end, std::string_view qname,
                                                                 std::string_view raw_attributes,
                                                                 std::uint32_t active, bool empty) {
  auto attrs = opc::read_attribute_list(raw_attributes);
  if (!attrs) return opc::fail(std::move(attrs.error()));
  opc::set_attribute(*attrs, "activeTab", "activeTab", fmt::format("{}", active));
  std::string out(text.substr(0, begin));
  write_start_tag(out, qname, *attrs, empty);
  out += text.substr(end);
  return out;
}

namespace {

// Order counts: the same names in another sequence compare as changed.
bool names_equal(const std::vector<m::DefinedName>& a, const std::vector<m::DefinedName>& b) { return a == b; }

// Only the first workbookView is changed, so further windows keep their active tab. The tokenizer
// runs over kept.bytes itself, which is why its event offsets can be used to splice that text.
opc::SpreadsheetResult<std::string> rewrite_book_views(const opc::TemplateChild& kept, std::uint32_t active) {
  opc::XmlTokenizer tok(kept.bytes);
  opc::XmlEvent ev;
  for (;;) {
    if (!tok.next(ev)) return opc::fail(opc::xml_syntax_error(tok.error(), opc::SyntaxPosition::Omitted));
    if (ev.kind == opc::XmlEventKind::Eof) break;
    if ((ev.kind == opc::XmlEventKind::StartTag || ev.kind == opc::XmlEventKind::EmptyTag) &&
        opc::local_name(ev.name) == "workbookView") {
      return set_workbook_view_active_tab(kept.bytes, ev.begin, ev.end, ev.name, ev.body, active,
                                          ev.kind == opc::XmlEventKind::EmptyTag);
    }
  }
  // Reached when the kept bookViews holds no workbookView: one is merged in, and the element's
  // other content stays.
  std::string view;
  XmlWriter(view).open("workbookView").attr_uint("activeTab", active).close_empty();
  auto t = opc::PartTemplate::parse(kept.bytes);
  if (!t) return opc::fail(std::move(t.error()));
  opc::GeneratedChild g{"workbookView", std::move(view)};
  return t->merge_children(std::span(&g, 1), book_views_child_order);
}

// The result has three forms. No value means the kept element cannot carry the model's names and
// the caller has to write a new one; an empty string means that no name is left; other text is the
// rewritten element.
opc::SpreadsheetResult<std::optional<std::string>> rewrite_defined_names(const opc::TemplateChild& kept,
                                                                         const std::vector<m::DefinedName>& model,
                                                                         const std::vector<m::DefinedName>& source) {
  auto t = opc::PartTemplate::parse(kept.bytes);
  if (!t) return opc::fail(std::move(t.error()));
  std::vector<const opc::TemplateChild*> elems;
  for (const auto& c : t->children)
    if (c.local_name == "definedName" && t->in_root_namespace(c)) elems.push_back(&c);
  // Elements and source names are paired by index below, so unequal counts would reuse the bytes
  // of the wrong name or read past the end of elems.
  if (elems.size() != source.size()) return std::optional<std::string>();  // signalled below
  std::map<std::string_view, std::pair<std::size_t, std::size_t>> counts;  // source, model
  for (const auto& n : source) ++counts[n.name].first;
  for (const auto& n : model) {
    auto it = counts.find(n.name);
    if (it != counts.end()) ++it->second.second;
  }
  // A repeated name whose count changed cannot be matched to one particular element, so its
  // entries are written from the model. A name found twice in the source and once in the model has
  // counts 2 and 1 and is marked; with 2 and 2 it is not.
  std::map<std::string_view, bool> whole;
  for (const auto& [name, c] : counts)
    if (c.first > 1 && c.first != c.second) whole[name] = true;

  std::vector<std::string> produced;
  // mi advances only when a source name matches the current model name, and an unmatched source
  // entry produces nothing, which is how a deletion takes effect. Source A, B, C with model A, C
  // keeps A, skips B and keeps C. With model C, A only C is placed, mi stops at 1 and the walk
  // gives up.
  std::size_t mi = 0;
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (mi >= model.size()) continue;
    const m::DefinedName& cur = model[mi];
    if (cur.name != source[i].name) continue;
    ++mi;
    const bool same = cur.hidden == source[i].hidden && cur.formula == source[i].formula &&
                      cur.local_sheet == source[i].local_sheet;
    if (same && !whole.count(cur.name)) {
      produced.push_back(elems[i]->bytes);
      continue;
    }
    std::string fresh;
    if (whole.count(cur.name)) {
      write_defined_name(fresh, cur);
    } else {
      auto attrs = opc::parse_fragment_start_tag(elems[i]->bytes);
      if (!attrs) return opc::fail(std::move(attrs.error()));
      if (cur.local_sheet) opc::set_attribute(*attrs, "localSheetId", "localSheetId", fmt::format("{}", *cur.local_sheet));
      else opc::remove_attribute(*attrs, "localSheetId");
      write_start_tag(fresh, "definedName", *attrs, false);
      append_formula_text(fresh, cur.formula);
      fresh += "</definedName>";
    }
    // The fresh element has an unprefixed name, so it is adapted to the kept root before it joins
    // that root's own elements.
    auto adapted = opc::write_root_start_tag(*t, fresh);
    if (!adapted) return opc::fail(std::move(adapted.error()));
    produced.push_back(std::move(*adapted));
  }
  // Model names the walk did not place were added or reordered: the kept
  // element cannot carry them.
  if (mi < model.size()) return std::optional<std::string>();
  if (produced.empty()) return std::optional<std::string>(std::string());
  auto r = t->render("definedName", produced);
  if (!r) return opc::fail(std::move(r.error()));
  return std::optional<std::string>(std::move(*r));
}

// The caller asks for this only when the model has names, so no empty definedNames element is
// written.
std::string write_defined_names(const std::vector<m::DefinedName>& names) {
  std::string out;
  out += "<definedNames>";
  for (const auto& n : names) write_defined_name(out, n);
  out += "</definedNames>";
  return out;
}

}  // namespace

opc::SpreadsheetResult<std::string> rewrite_workbook_part(const m::WorkbookModel& model,
                                                          const read::SourcePackage& source,
                                                          const std::vector<SheetPartPlan>& plans, bool modified,
                                                          std::uint32_t active_sheet) {
  const opc::PartTemplate& tmpl = source.workbook_template;
  std::vector<opc::GeneratedChild> list;
  // workbookPr
  if (source.workbook_pr_tag || model.is_1904()) {
    // Other attributes of the kept tag survive. date1904 is false by default in the schema, so
    // removing it is enough to leave the 1904 date system.
    opc::AttributeList attrs = source.workbook_pr_tag.value_or(opc::AttributeList{});
    if (model.is_1904()) opc::set_attribute(attrs, "date1904", "date1904", "1");
    else opc::remove_attribute(attrs, "date1904");
    std::string s;
    write_start_tag(s, "workbookPr", attrs, true);
    list.push_back({"workbookPr", std::move(s)});
  }
  auto rel_ns = source_relationship_namespace(source);
  if (!rel_ns) return opc::fail(std::move(rel_ns.error()));
  // sheets
  {
    // The sheet entries use r:id, so r must be bound to rel_ns at this point. A matching binding
    // on the tag stays. One to another URI is removed, since it would hide the root's, and a new
    // one is added only if the root does not declare it.
    opc::AttributeList attrs = source.sheets_tag;
    bool keep = false;
    for (const auto& a : attrs)
      if (a.name == "xmlns:r" && a.value == *rel_ns) keep = true;
    if (!keep) {
      std::erase_if(attrs, [](const opc::AttributeEntry& a) { return a.name == "xmlns:r"; });
      bool root_declares = false;
      for (const auto& d : tmpl.namespace_declarations)
        if (d.prefix && *d.prefix == "r" && d.uri == *rel_ns) root_declares = true;
      if (!root_declares) attrs.push_back({"xmlns:r", *rel_ns});
    }
    std::string s;
    write_start_tag(s, "sheets", attrs, false);
    // Sheets and plans are paired by index; the shorter list bounds the loop.
    const std::size_t n = std::min(model.sheets.size(), plans.size());
    for (std::size_t i = 0; i < n; ++i) {
      opc::AttributeList sa = plans[i].sheet_attributes;
      opc::set_attribute(sa, "name", "name", guard_x_escapes(model.sheets[i].name));
      opc::set_attribute(sa, "sheetId", "sheetId", fmt::format("{}", plans[i].sheet_id));
      const std::string* id = relationship_id_of(plans[i].relationship);
      opc::set_attribute(sa, "id", "r:id", id ? *id : std::string());
      write_start_tag(s, "sheet", sa, true);
    }
    s += "</sheets>";
    list.push_back({"sheets", std::move(s)});
  }
  // calcPr
  if (modified) {
    // fullCalcOnLoad makes the application recompute formulas on opening, so results cached before
    // the edit are not relied on.
    opc::AttributeList attrs = source.calc_pr_tag.value_or(opc::AttributeList{});
    opc::set_attribute(attrs, "fullCalcOnLoad", "fullCalcOnLoad", "1");
    std::string s;
    write_start_tag(s, "calcPr", attrs, true);
    list.push_back({"calcPr", std::move(s)});
  }
  // bookViews
  if (active_sheet != source.active_tab) {
    if (const opc::TemplateChild* kept = tmpl.find_child("bookViews")) {
      auto r = rewrite_book_views(*kept, active_sheet);
      if (!r) return opc::fail(std::move(r.error()));
      list.push_back({"bookViews", std::move(*r)});
    } else {
      std::string s = "<bookViews>";
      XmlWriter(s).open("workbookView").attr_uint("activeTab", active_sheet).close_empty();
      s += "</bookViews>";
      list.push_back({"bookViews", std::move(s)});
    }
  }
  // definedNames: regenerated from the model whenever the kept element cannot
  // carry the change, so that no change is dropped.
  if (!names_equal(model.defined_names, source.baseline.defined_names)) {
    const opc::TemplateChild* kept = tmpl.find_child("definedNames");
    std::optional<std::string> text;
    if (kept) {
      auto r = rewrite_defined_names(*kept, model.defined_names, source.baseline.defined_names);
      if (!r) return opc::fail(std::move(r.error()));
      text = std::move(*r);
    }
    // When neither branch below applies, the entry keeps no fragment and the kept element is
    // removed: the names were all deleted.
    opc::GeneratedChild g{"definedNames", std::nullopt};
    if (text && !text->empty()) {
      g.fragment = std::move(*text);
    } else if (!text && !model.defined_names.empty()) {
      g.fragment = write_defined_names(model.defined_names);
    }
    list.push_back(std::move(g));
  }
  // The list need not be in schema order, as calcPr before bookViews shows; the merge sorts by
  // position.
  return tmpl.merge_children(list, workbook_child_order);
}

}  // namespace vantreo::write
