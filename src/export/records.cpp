/*
 * Writes structured workbook content as JSON text, measures that text, and reads it back; anchors
 * and diagnostics can also become json::Value trees. A single set of emit templates walks the
 * records into either a TextSink or a CountSink, so writing and measuring follow the same path,
 * and a sorted flag chooses declared or byte order for object keys. The readers mirror the
 * emitters with their own key lists in the same declared order, and hand the first error up
 * through Result. Both directions share the text tables at the top, where an entry's position is
 * the enumerator's numeric value.
 */
#include "export/records.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "json/members.hpp"

namespace vantreo::exports {

using json::Error;
using json::Object;
using json::Reader;
using json::Value;

namespace {

// These tables are indexed by enumerator value when writing, and the matched index is cast back to
// the enumerator when reading. A new enumerator needs its text at the same position; reordering a
// table alone would silently change what existing text means.
constexpr std::array<std::string_view, 5> kFormulaResults = {"unverified", "missing", "uncertain", "cycle", "limited"};
constexpr std::array<std::string_view, 9> kObjectKinds = {"chart",     "picture",      "shape",
                                                          "group",     "connector",    "diagram",
                                                          "graphicFrame", "contentPart", "unknown"};
constexpr std::array<std::string_view, 5> kSheetKinds = {"worksheet", "chartsheet", "dialogsheet", "macrosheet",
                                                         "other"};
constexpr std::array<std::string_view, 4> kVisibilities = {"visible", "hidden", "veryHidden", "unknown"};
constexpr std::array<std::string_view, 16> kCodes = {
    "hidden-content-excluded", "visibility-unknown",       "unsupported-sheet",     "unsupported-content",
    "object-placeholder",      "unreadable-object",        "provenance-unavailable", "comments-omitted",
    "rich-text-omitted",       "formatting-approximate",   "formula-cache-unverified", "formula-result-missing",
    "calculation-failure",     "value-unavailable",        "truncated",             "markdown-lossy"};
constexpr std::array<std::string_view, 3> kSeverities = {"info", "warning", "error"};
constexpr std::array<std::string_view, 5> kAnchorKinds = {"sheet", "cell", "range", "definedName", "sourcePart"};
// The position serves double duty: it is the ExportValue::Kind, and read_value also uses it to
// pick the variant name for its error messages.
constexpr std::array<std::string_view, 6> kValueKinds = {"empty", "number", "text", "bool", "error", "unavailable"};
constexpr std::array<std::string_view, 2> kScopes = {"session", "snapshot"};
// Index 1 stands for date1904 being true. Both emit_root and read_structured_content rely on that
// position.
constexpr std::array<std::string_view, 2> kDateSystems = {"1900", "1904"};

}  // namespace

// Like the five lookups below, this indexes without a range check, so the argument must be a
// declared enumerator. The returned view points into a constant table and stays valid for the
// whole run.
std::string_view formula_result_text(FormulaResult r) noexcept { return kFormulaResults[std::size_t(r)]; }
std::string_view object_kind_text(ObjectKind k) noexcept { return kObjectKinds[std::size_t(k)]; }
std::string_view sheet_kind_text(SheetKind k) noexcept { return kSheetKinds[std::size_t(k)]; }
std::string_view sheet_visibility_text(SheetVisibility v) noexcept { return kVisibilities[std::size_t(v)]; }
std::string_view diagnostic_code_text(DiagnosticCode c) noexcept { return kCodes[std::size_t(c)]; }
std::string_view severity_text(Severity s) noexcept { return kSeverities[std::size_t(s)]; }

// Compares just the fields that belong to the shared kind. Leftovers in the others, such as an a1
// on a Sheet-kind anchor that differs from the other side's, have no influence for kinds that
// don't use them except that Sheet, Cell and Range share one comparison including a1.
bool operator==(const Anchor& a, const Anchor& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Anchor::Kind::Sheet:
    case Anchor::Kind::Cell:
    case Anchor::Kind::Range: {
      // Pointer equality comes first: it settles anchors that share an identity cheaply, and it
      // makes two null sheets equal. Otherwise both must be set and their contents match, so one
      // null against one set is unequal.
      bool same_id = a.sheet == b.sheet || (a.sheet && b.sheet && *a.sheet == *b.sheet);
      return same_id && a.a1 == b.a1;
    }
    case Anchor::Kind::DefinedName:
      return a.name == b.name && a.local_sheet == b.local_sheet && a.ordinal == b.ordinal;
    case Anchor::Kind::SourcePart:
      return a.part == b.part && a.part_sha256 == b.part_sha256 && a.path == b.path;
  }
  // Reached only if kind holds a value outside the enumerators handled above.
  return false;
}

// ============================================================ compact text

namespace {

// A record's keys in declared order, with the permutation that lists them in
// ascending byte order: one emitter serves the compact text (declared order)
// and the written value form (sorted order).
template <std::size_t N>
struct Keys {
  std::array<std::string_view, N> names;
  // Holds indexes into names, not a second copy of the names. They are stored as bytes, which
  // limits a record to 256 keys; the largest one here has 15.
  std::array<std::uint8_t, N> sorted{};
  constexpr explicit Keys(std::array<std::string_view, N> n) : names(n) {
    for (std::size_t i = 0; i < N; ++i) sorted[i] = std::uint8_t(i);
    // For {"sheetId", "index", "name"} the result is 1, 2, 0, that is index, name, sheetId. The
    // Keys objects below are static constexpr, so this sort happens at compile time.
    std::sort(sorted.begin(), sorted.end(), [&](std::uint8_t a, std::uint8_t b) { return names[a] < names[b]; });
  }
};

// `field(sink, i)` writes the value of field i.
template <class Sink, std::size_t N, class F>
void fields(Sink& s, bool sorted, const Keys<N>& keys, F&& field) {
  json::ObjectOut<Sink> o(s);
  for (std::size_t n = 0; n < N; ++n) {
    // The callback receives the declared index whichever order is in use, so each emitter needs
    // one switch for both forms. With the identity keys sorted, n = 0 gives i = 1 and writes
    // "index" first.
    std::size_t i = sorted ? keys.sorted[n] : n;
    field(o.key(keys.names[i]), i);
  }
  o.end();
}

// Declared up front: the list writer names them before their definitions.
template <class Sink> void emit(const ExportCell& c, Sink& s, bool sorted);
template <class Sink> void emit(const ExportMerge& m, Sink& s, bool sorted);
template <class Sink> void emit(const ExportTable& t, Sink& s, bool sorted);
template <class Sink> void emit(const ExportHyperlink& h, Sink& s, bool sorted);
template <class Sink> void emit(const ExportObject& x, Sink& s, bool sorted);
template <class Sink> void emit(const ExportSheet& x, Sink& s, bool sorted);
template <class Sink> void emit(const ExportDefinedName& n, Sink& s, bool sorted);
template <class Sink> void emit(const Diagnostic& d, Sink& s, bool sorted);

// The caller has already written the key, so something must follow it: null marks an absent
// string, which stays distinct from a present empty one.
template <class Sink>
void opt_str(Sink& s, const std::optional<std::string>& v) {
  if (v) s.str(*v);
  else s.null();
}

// Lets the emitters and to_value treat an anchor without a sheet as having a default identity, so
// they need no null check. The reference is either to a static object or into the anchor's shared
// identity, and in the latter case is good only while something keeps that identity alive.
const SheetIdentity& identity_of(const Anchor& a) {
  static const SheetIdentity empty;
  return a.sheet ? *a.sheet : empty;
}

template <class Sink>
void emit(const SheetIdentity& id, Sink& s, bool sorted) {
  // The callback tests positions in this list, so the list and the branches below must change
  // together. The same holds for the Keys lists of the other emitters.
  static constexpr Keys<3> keys({"sheetId", "index", "name"});
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    if (i == 0) v.str(id.sheet_id);
    else if (i == 1) v.u64(id.index);
    else v.str(id.name);
  });
}

// Takes no sorted flag because the order of the numbers is data. Sorting concerns object keys
// alone.
template <class Sink>
void emit_path(const std::vector<std::uint32_t>& path, Sink& s) {
  json::ArrayOut<Sink> a(s);
  for (auto n : path) a.next().u64(n);
  a.end();
}

// Each kind writes its own set of keys, and fields unused by that kind are left out rather than
// written as null. The sorted flag is passed on to the nested identity, so one text doesn't mix
// the two orders.
template <class Sink>
void emit(const Anchor& a, Sink& s, bool sorted) {
  static constexpr Keys<2> sheet_keys({"kind", "sheet"});
  // Sorted, these become a1, kind, sheet, so the tag isn't first in that form. This is one reason
  // begin_tagged must accept "kind" at any position.
  static constexpr Keys<3> cell_keys({"kind", "sheet", "a1"});
  static constexpr Keys<4> name_keys({"kind", "name", "localSheet", "ordinal"});
  static constexpr Keys<4> part_keys({"kind", "part", "partSha256", "path"});
  std::string_view tag = kAnchorKinds[std::size_t(a.kind)];
  switch (a.kind) {
    case Anchor::Kind::Sheet:
      fields(s, sorted, sheet_keys, [&](Sink& v, std::size_t i) {
        if (i == 0) v.str(tag);
        else emit(identity_of(a), v, sorted);
      });
      return;
    case Anchor::Kind::Cell:
    case Anchor::Kind::Range:
      fields(s, sorted, cell_keys, [&](Sink& v, std::size_t i) {
        if (i == 0) v.str(tag);
        else if (i == 1) emit(identity_of(a), v, sorted);
        else v.str(a.a1);
      });
      return;
    case Anchor::Kind::DefinedName:
      fields(s, sorted, name_keys, [&](Sink& v, std::size_t i) {
        if (i == 0) v.str(tag);
        else if (i == 1) v.str(a.name);
        else if (i == 2) a.local_sheet ? emit(*a.local_sheet, v, sorted) : v.null();
        else v.u64(a.ordinal);
      });
      return;
    case Anchor::Kind::SourcePart:
      fields(s, sorted, part_keys, [&](Sink& v, std::size_t i) {
        if (i == 0) v.str(tag);
        else if (i == 1) v.str(a.part);
        else if (i == 2) v.str(a.part_sha256);
        else emit_path(a.path, v);
      });
      return;
  }
}

// Used where the anchor itself is optional, in objects and diagnostics. The other records hold a
// plain anchor and call emit directly.
template <class Sink>
void emit_opt(const std::optional<Anchor>& a, Sink& s, bool sorted) {
  if (a) emit(*a, s, sorted);
  else s.null();
}

template <class Sink>
void emit(const std::optional<SourcePart>& p, Sink& s, bool sorted) {
  // The same three fields as a SourcePart anchor, but without a "kind" tag, since no other shape
  // can occur here.
  static constexpr Keys<3> keys({"part", "partSha256", "path"});
  // An absent source becomes null in place of the object, matching the null check at the start of
  // read_source.
  if (!p) return s.null();
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    if (i == 0) v.str(p->part);
    else if (i == 1) v.str(p->part_sha256);
    else emit_path(p->path, v);
  });
}

// "kind" sorts before "reason" and "value", so one order serves both forms.
template <class Sink>
void emit(const ExportValue& v, Sink& s) {
  // An empty value consists of its tag alone, {"kind":"empty"}, while true becomes
  // {"kind":"bool","value":true}.
  json::ObjectOut<Sink> o(s);
  o.tag(kValueKinds[std::size_t(v.kind)]);
  switch (v.kind) {
    case ExportValue::Kind::Empty: break;
    case ExportValue::Kind::Number: o.f64("value", v.number); break;
    case ExportValue::Kind::Text: o.str("value", v.text); break;
    case ExportValue::Kind::Bool: o.boolean("value", v.boolean); break;
    case ExportValue::Kind::Error: o.str("value", model::error_text(v.error)); break;
    // The reason is kept in the same text member that a Text value uses; the key name and the kind
    // tell them apart.
    case ExportValue::Kind::Unavailable: o.str("reason", v.text); break;
  }
  o.end();
}

// All eight keys are written for each cell. A cell without formula, formula result or merge shows
// null for those three, so consumers see one fixed shape.
template <class Sink>
void emit(const ExportCell& c, Sink& s, bool sorted) {
  // In byte order the keys come out as anchor, displayText, formula, formulaResult, id, merge,
  // numberFormat, value. A key that is a prefix of another, like formula, goes first.
  static constexpr Keys<8> keys(
      {"id", "anchor", "value", "formula", "displayText", "numberFormat", "formulaResult", "merge"});
  static constexpr Keys<2> merge_keys({"range", "origin"});
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    switch (i) {
      case 0: v.str(c.id); break;
      case 1: emit(c.anchor, v, sorted); break;
      case 2: emit(c.value, v); break;
      case 3: opt_str(v, c.formula); break;
      case 4: v.str(c.display_text); break;
      case 5: v.str(c.number_format); break;
      case 6:
        if (c.formula_result) v.str(formula_result_text(*c.formula_result));
        else v.null();
        break;
      default:
        // The default branch is index 7, the merge. Its object has its own key list and a separate
        // index k, so the inner callback must test k rather than i.
        if (!c.merge) {
          v.null();
          break;
        }
        fields(v, sorted, merge_keys, [&](Sink& m, std::size_t k) {
          if (k == 0) m.str(c.merge->range);
          else m.boolean(c.merge->origin);
        });
    }
  });
}

template <class Sink>
void emit(const ExportMerge& m, Sink& s, bool sorted) {
  // Sorted order is anchor, clipped, id, so the id leads the record only in the declared form.
  static constexpr Keys<3> keys({"id", "anchor", "clipped"});
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    if (i == 0) v.str(m.id);
    else if (i == 1) emit(m.anchor, v, sorted);
    else v.boolean(m.clipped);
  });
}

// Elements keep their stored order in both text forms, and an empty vector becomes an empty array
// rather than null.
template <class Sink>
void emit_strings(const std::vector<std::string>& list, Sink& s) {
  json::ArrayOut<Sink> a(s);
  for (const auto& t : list) a.next().str(t);
  a.end();
}

template <class Sink>
void emit(const ExportTable& t, Sink& s, bool sorted) {
  // The default branch below takes index 6, clipped. A key appended here without its own case
  // would fall into that branch and be written with the clipped flag.
  static constexpr Keys<7> keys({"id", "anchor", "name", "headerRows", "totalsRows", "columns", "clipped"});
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    switch (i) {
      case 0: v.str(t.id); break;
      case 1: emit(t.anchor, v, sorted); break;
      case 2: v.str(t.name); break;
      case 3: v.u64(t.header_rows); break;
      case 4: v.u64(t.totals_rows); break;
      case 5: emit_strings(t.columns, v); break;
      default: v.boolean(t.clipped);
    }
  });
}

template <class Sink>
void emit(const ExportHyperlink& h, Sink& s, bool sorted) {
  // The four keys from externalTarget to display hold optional strings and may be null; id, anchor
  // and clipped have a value in each link.
  static constexpr Keys<7> keys({"id", "anchor", "externalTarget", "location", "tooltip", "display", "clipped"});
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    switch (i) {
      case 0: v.str(h.id); break;
      case 1: emit(h.anchor, v, sorted); break;
      case 2: opt_str(v, h.external_target); break;
      case 3: opt_str(v, h.location); break;
      case 4: opt_str(v, h.tooltip); break;
      case 5: opt_str(v, h.display); break;
      default: v.boolean(h.clipped);
    }
  });
}

template <class Sink>
void emit(const ExportObject& x, Sink& s, bool sorted) {
  // Anchor, name, altText, title, part and source may be null here. read_object marks those same
  // six as not required.
  static constexpr Keys<9> keys({"id", "kind", "anchor", "name", "altText", "title", "hidden", "part", "source"});
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    switch (i) {
      case 0: v.str(x.id); break;
      case 1: v.str(object_kind_text(x.kind)); break;
      case 2: emit_opt(x.anchor, v, sorted); break;
      case 3: opt_str(v, x.name); break;
      case 4: opt_str(v, x.alt_text); break;
      case 5: opt_str(v, x.title); break;
      case 6: v.boolean(x.hidden); break;
      case 7: opt_str(v, x.part); break;
      default: emit(x.source, v, sorted);
    }
  });
}

template <class Sink, class T>
void emit_list(const std::vector<T>& list, Sink& s, bool sorted) {
  json::ArrayOut<Sink> a(s);
  // The element type selects the emit overload, so a record type needs its own overload before a
  // list of it can be written. The sorted flag travels along so that nested records use the same
  // key order as their parent.
  for (const auto& e : list) emit(e, a.next(), sorted);
  a.end();
}

template <class Sink>
void emit(const ExportSheet& x, Sink& s, bool sorted) {
  // Fifteen keys, numbered 0 to 14 in the switch. The same order is repeated in read_sheet, where
  // it decides the array form, so a change to one list belongs in the other too.
  static constexpr Keys<15> keys({"id", "anchor", "kind", "visibility", "usedRange", "selectedRange", "hiddenRows",
                                  "hiddenColumns", "merges", "tables", "hyperlinks", "objects", "cells", "source",
                                  "truncated"});
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    switch (i) {
      case 0: v.str(x.id); break;
      case 1: emit(x.anchor, v, sorted); break;
      case 2: v.str(sheet_kind_text(x.kind)); break;
      case 3: v.str(sheet_visibility_text(x.visibility)); break;
      case 4: opt_str(v, x.used_range); break;
      case 5: opt_str(v, x.selected_range); break;
      // Hidden rows and columns are lists of strings, so they go through emit_strings and are read
      // back by read_strings, not as numbers.
      case 6: emit_strings(x.hidden_rows, v); break;
      case 7: emit_strings(x.hidden_columns, v); break;
      case 8: emit_list(x.merges, v, sorted); break;
      case 9: emit_list(x.tables, v, sorted); break;
      case 10: emit_list(x.hyperlinks, v, sorted); break;
      case 11: emit_list(x.objects, v, sorted); break;
      case 12: emit_list(x.cells, v, sorted); break;
      case 13: emit(x.source, v, sorted); break;
      default: v.boolean(x.truncated);
    }
  });
}

template <class Sink>
void emit(const ExportDefinedName& n, Sink& s, bool sorted) {
  // localSheet is null when the name has no sheet of its own. The same optional also exists inside
  // a DefinedName anchor, and the two are written independently.
  static constexpr Keys<6> keys({"id", "anchor", "name", "formula", "hidden", "localSheet"});
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    switch (i) {
      case 0: v.str(n.id); break;
      case 1: emit(n.anchor, v, sorted); break;
      case 2: v.str(n.name); break;
      case 3: v.str(n.formula); break;
      case 4: v.boolean(n.hidden); break;
      default: n.local_sheet ? emit(*n.local_sheet, v, sorted) : v.null();
    }
  });
}

template <class Sink>
void emit(const Diagnostic& d, Sink& s, bool sorted) {
  // Byte order here is anchor, code, message, severity, the order in which to_value for a
  // diagnostic inserts its members.
  static constexpr Keys<4> keys({"code", "severity", "anchor", "message"});
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    switch (i) {
      case 0: v.str(diagnostic_code_text(d.code)); break;
      case 1: v.str(severity_text(d.severity)); break;
      case 2: emit_opt(d.anchor, v, sorted); break;
      default: v.str(d.message);
    }
  });
}

// `lists` false writes the envelope: the three lists empty, truncated false.
template <class Sink>
void emit_root(const StructuredContent& c, Sink& s, bool sorted, bool lists) {
  static constexpr Keys<9> keys({"schemaVersion", "anchorScope", "dateSystem", "calculation", "included", "sheets",
                                 "definedNames", "diagnostics", "truncated"});
  static constexpr Keys<2> calc_keys({"policy", "freshness"});
  static constexpr Keys<5> inc_keys({"hiddenSheets", "hiddenRows", "hiddenColumns", "definedNames", "hiddenNames"});
  // Must follow the order of inc_keys, because the callback for "included" uses one index k for
  // both the name and the flag.
  const bool flags[5] = {c.included.hidden_sheets, c.included.hidden_rows, c.included.hidden_columns,
                         c.included.defined_names, c.included.hidden_names};
  fields(s, sorted, keys, [&](Sink& v, std::size_t i) {
    switch (i) {
      // The number that read_schema_version insists on. Changing it here alone would make the
      // reader refuse this file's own output.
      case 0: v.u64(1); break;
      case 1: v.str(kScopes[std::size_t(c.anchor_scope)]); break;
      case 2: v.str(kDateSystems[c.date1904 ? 1 : 0]); break;
      // Both values are constants rather than fields of the content, so read_calculation has
      // nothing to store and just checks them.
      case 3: fields(v, sorted, calc_keys, [&](Sink& w, std::size_t k) { w.str(k == 0 ? "asStored" : "unverified"); }); break;
      case 4: fields(v, sorted, inc_keys, [&](Sink& w, std::size_t k) { w.boolean(flags[k]); }); break;
      // The envelope keeps all nine keys and replaces the lists with empty arrays. Its length is
      // therefore the fixed part of the text, to which the lists' records and their separators are
      // added: two sheets of 100 and 200 bytes add 300 bytes plus one separator.
      case 5: lists ? emit_list(c.sheets, v, sorted) : v.raw("[]"); break;
      case 6: lists ? emit_list(c.defined_names, v, sorted) : v.raw("[]"); break;
      case 7: lists ? emit_list(c.diagnostics, v, sorted) : v.raw("[]"); break;
      // The envelope writes false here even for truncated content. As "false" is one byte longer
      // than "true", measuring the envelope covers the longer of the two spellings.
      default: v.boolean(lists && c.truncated);
    }
  });
}

}  // namespace

// The variant holds pointers that are dereferenced without a check, so the record must be non-null
// and must outlive the call. Keys come out in declared order.
void write_record_json(RecordRef r, std::string& out) {
  json::TextSink s(out);
  std::visit([&](const auto* record) { emit(*record, s, false); }, r);
}

// Same walk and same key order as write_record_json, with a counter in place of the string. Being
// noexcept, it ends the program if anything inside throws.
std::size_t record_json_len(RecordRef r) noexcept {
  json::CountSink s;
  std::visit([&](const auto* record) { emit(*record, s, false); }, r);
  return s.count();
}

void write_json(const StructuredContent& c, std::string& out) {
  json::TextSink s(out);
  emit_root(c, s, false, true);
}

// The length of what write_json produces for the same content, found without building the string.
// Both pass identical flags to emit_root, and they must stay identical for the count to match.
std::size_t json_len(const StructuredContent& c) noexcept {
  json::CountSink s;
  emit_root(c, s, false, true);
  return s.count();
}

// The size of the content with its three lists emptied, in declared key order. Flags, date system
// and scope are still taken from c.
std::size_t envelope_len(const StructuredContent& c) noexcept {
  json::CountSink s;
  emit_root(c, s, false, false);
  return s.count();
}

// Differs from write_json in key order alone, at every nesting level. The root then begins with
// anchorScope, and schemaVersion comes seventh.
void write_sorted_json(const StructuredContent& c, std::string& out) {
  json::TextSink s(out);
  emit_root(c, s, true, true);
}

// Counts the sorted form by the same walk as write_sorted_json. The keys and values are those of
// the declared form, just in another sequence.
std::size_t sorted_json_len(const StructuredContent& c) noexcept {
  json::CountSink s;
  emit_root(c, s, true, true);
  return s.count();
}

// ============================================================ value form

namespace {

// The value-tree counterpart of emit_path; an empty path gives an empty array, not null.
Value path_value(const std::vector<std::uint32_t>& path) {
  json::Array a;
  for (auto n : path) a.push_back(Value::u64(n));
  return Value::array(std::move(a));
}

// An absent anchor becomes an explicit null, as emit_opt does for text, so the member is there
// either way.
Value opt_anchor_value(const std::optional<Anchor>& a) { return a ? to_value(*a) : Value::null(); }

}  // namespace

// Strings are taken from the identity by name, so this version has no index to keep in step, but a
// new identity field must be added here as well as in the emitter and read_identity.
Value to_value(const SheetIdentity& s) {
  Object o;
  o.insert("index", Value::u64(s.index));
  o.insert("name", Value::string(s.name));
  o.insert("sheetId", Value::string(s.sheet_id));
  return Value::object(std::move(o));
}

// Carries the same members per kind as the Anchor emitter, though built separately. A change to an
// anchor's shape has to be made in both places, and in read_anchor_into, to keep the forms in
// agreement.
Value to_value(const Anchor& a) {
  Object o;
  o.insert("kind", Value::string(kAnchorKinds[std::size_t(a.kind)]));
  switch (a.kind) {
    case Anchor::Kind::Sheet: o.insert("sheet", to_value(identity_of(a))); break;
    case Anchor::Kind::Cell:
    case Anchor::Kind::Range:
      // Goes through identity_of, so an anchor without a sheet yields the default identity here
      // too, just as in the text form.
      o.insert("sheet", to_value(identity_of(a)));
      o.insert("a1", Value::string(a.a1));
      break;
    case Anchor::Kind::DefinedName:
      o.insert("name", Value::string(a.name));
      o.insert("localSheet", a.local_sheet ? to_value(*a.local_sheet) : Value::null());
      o.insert("ordinal", Value::u64(a.ordinal));
      break;
    case Anchor::Kind::SourcePart:
      o.insert("part", Value::string(a.part));
      o.insert("partSha256", Value::string(a.part_sha256));
      o.insert("path", path_value(a.path));
      break;
  }
  return Value::object(std::move(o));
}

Value to_value(const Diagnostic& d) {
  Object o;
  o.insert("anchor", opt_anchor_value(d.anchor));
  o.insert("code", Value::string(diagnostic_code_text(d.code)));
  o.insert("message", Value::string(d.message));
  o.insert("severity", Value::string(severity_text(d.severity)));
  return Value::object(std::move(o));
}

// ============================================================ readers

namespace {

template <class T>
using R = json::Result<T>;

// Turns "XlsxExportCell" into "struct XlsxExportCell" for the type error. The length errors in
// read_record take the bare record name instead.
std::string expect_struct(std::string_view record) { return fmt::format("struct {}", record); }

// A record given as an object (keys in any order; unknown and repeated keys
// refused; required keys checked in declared order) or as the array of its
// values in declared order. `min_array` values may end the array early.
template <std::size_t N, class F>
R<void> read_record(Reader& r, std::string_view record, const std::array<std::string_view, N>& names,
                    const std::array<bool, N>& required, F&& field, std::size_t min_array = N) {
  auto c = r.begin_record(expect_struct(record));
  if (!c) return std::unexpected(c.error());
  if (*c == Reader::Container::Array) {
    // No caller in this file passes min_array, so it equals N and short arrays are refused. A
    // field that an object may leave out, such as a cell's formula, therefore has to be given as
    // null in the array form.
    for (std::size_t i = 0; i < N; ++i) {
      auto e = r.next_element();
      if (!e) return std::unexpected(e.error());
      if (!*e) {
        if (i >= min_array) return {};
        // i is the number of values read so far. An identity given as ["s1",0] ends at i = 2 with
        // N = 3 and reports a length of 2.
        return std::unexpected(r.located(Error::invalid_length(i, json::struct_len_expectation(record, N))));
      }
      if (auto v = field(i); !v) return std::unexpected(v.error());
    }
    // The expectation text depends on whether short arrays were allowed: "fewer elements" makes
    // sense for those, the exact record length for the rest.
    return r.end_array(N, min_array < N ? json::kExpectFewerElements : json::struct_len_expectation(record, N));
  }
  // The returned flags say which keys occurred. check_required needs them, and can run only after
  // the whole object is read because the keys have no fixed order.
  auto seen = json::read_members(r, names, json::UnknownKeys::Refuse, field);
  if (!seen) return std::unexpected(seen.error());
  return json::check_required(r, names, required, *seen);
}

// Joins a reader call to a field in one expression. On failure the error is passed on and out
// isn't touched.
template <class T>
R<void> assign(R<T> v, T& out) {
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

template <class E, std::size_t N>
R<void> read_enum(Reader& r, const std::array<std::string_view, N>& names, E& out) {
  auto v = r.read_variant(names);
  if (!v) return std::unexpected(v.error());
  // The matched position becomes the enumerator, so names must list the texts in enumerator order.
  // The target may also be a plain integer, as the date system uses with std::uint8_t.
  out = static_cast<E>(*v);
  return {};
}

template <class E, std::size_t N>
R<void> read_opt_enum(Reader& r, const std::array<std::string_view, N>& names, std::optional<E>& out) {
  // The null test must come before read_enum, which accepts nothing but one of the names.
  auto n = r.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) { out.reset(); return {}; }
  // A temporary takes the result, so an unknown name leaves the previous value of out in place.
  E e{};
  if (auto v = read_enum(r, names, e); !v) return v;
  out = e;
  return {};
}

R<void> read_opt_str(Reader& r, std::optional<std::string>& out) { return assign(r.read_opt_string(), out); }

template <class T, class F>
R<void> read_list(Reader& r, std::vector<T>& out, F&& one) {
  if (auto b = r.begin_array(); !b) return b;
  // Comes after begin_array has succeeded, so a value of the wrong type doesn't wipe the list. If
  // a later element fails, the ones already read remain in out.
  out.clear();
  while (true) {
    auto e = r.next_element();
    if (!e) return std::unexpected(e.error());
    if (!*e) return {};
    // A fresh item for each element. Optional fields that an object leaves out then hold their
    // defaults instead of values from the element before.
    T item{};
    if (auto v = one(r, item); !v) return v;
    out.push_back(std::move(item));
  }
}

R<void> read_strings(Reader& r, std::vector<std::string>& out) {
  return read_list(r, out, [](Reader& in, std::string& s) { return assign(in.read_string(), s); });
}

// Each step must fit in 32 unsigned bits, as the element type requires; a failure in one step
// fails the whole path.
R<void> read_path(Reader& r, std::vector<std::uint32_t>& out) {
  return read_list(r, out, [](Reader& in, std::uint32_t& n) { return assign(in.read_u32(), n); });
}

// All three fields are required, in both forms. The identity is returned by value, and the callers
// choose whether to store it directly or in shared ownership.
R<SheetIdentity> read_identity(Reader& r) {
  static constexpr std::array<std::string_view, 3> names = {"sheetId", "index", "name"};
  SheetIdentity id;
  auto v = read_record(r, "XlsxSheetIdentity", names, {true, true, true}, [&](std::size_t i) -> R<void> {
    switch (i) {
      case 0: return assign(r.read_string(), id.sheet_id);
      case 1: return assign(r.read_u32(), id.index);
      default: return assign(r.read_string(), id.name);
    }
  });
  if (!v) return std::unexpected(v.error());
  return id;
}

// Used for localSheet, where null means that the name has no sheet of its own. It stores a plain
// optional, unlike read_identity_into, which fills the shared pointer of an anchor.
R<void> read_opt_identity(Reader& r, std::optional<SheetIdentity>& out) {
  auto n = r.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) { out.reset(); return {}; }
  auto id = read_identity(r);
  if (!id) return std::unexpected(id.error());
  out = std::move(*id);
  return {};
}

R<void> read_source(Reader& r, std::optional<SourcePart>& out) {
  auto n = r.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) { out.reset(); return {}; }
  static constexpr std::array<std::string_view, 3> names = {"part", "partSha256", "path"};
  // Filled completely before it is moved to out, so a source that fails halfway isn't left
  // visible.
  SourcePart p;
  auto v = read_record(r, "XlsxSourcePart", names, {true, true, true}, [&](std::size_t i) -> R<void> {
    switch (i) {
      case 0: return assign(r.read_string(), p.part);
      case 1: return assign(r.read_string(), p.part_sha256);
      default: return read_path(r, p.path);
    }
  });
  if (!v) return std::unexpected(v.error());
  out = std::move(p);
  return {};
}

// ---- tagged values: "kind" anywhere, the other entries held until it is known

struct Held {
  // The key is an owned copy, as it has to last until the variant is known, while the reader moves
  // on through later keys. The mark remembers where the value starts so that it can be read then.
  std::string key;
  Reader::Mark at;
};

// What begin_tagged hands over. With array set, the reader still stands inside the array, right
// after the tag, and held is empty. Otherwise the object has been read to its end and its other
// entries wait in held.
struct Tagged {
  std::size_t tag = 0;
  bool array = false;
  std::vector<Held> held;  // object form
};

template <std::size_t N>
R<std::size_t> read_tag(Reader& r, const std::array<std::string_view, N>& names) {
  // Checked first so that a number or object in the tag's place gives a type error naming what was
  // expected, rather than an unknown-variant error.
  if (r.peek() != Reader::Token::String) return std::unexpected(r.invalid_type(json::kExpectVariant));
  auto s = r.read_str();
  if (!s) return std::unexpected(s.error());
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == *s) return i;
  return std::unexpected(r.located(Error::unknown_variant(*s, names)));
}

// Finds the tag without judging the other keys, since which of them are allowed depends on the
// variant. That is left to read_variant_fields, so a missing "kind" is reported ahead of an
// unknown key.
template <std::size_t N>
R<Tagged> begin_tagged(Reader& r, std::string_view expected, const std::array<std::string_view, N>& names) {
  auto c = r.begin_record(expected);
  if (!c) return std::unexpected(c.error());
  Tagged t;
  if (*c == Reader::Container::Array) {
    t.array = true;
    auto e = r.next_element();
    if (!e) return std::unexpected(e.error());
    // In the array form the tag must be the first element, so an empty array lacks "kind".
    if (!*e) return std::unexpected(r.located(Error::missing_field("kind")));
    auto tag = read_tag(r, names);
    if (!tag) return std::unexpected(tag.error());
    t.tag = *tag;
    return t;
  }
  bool have = false;
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) break;
    if (**k == "kind") {
      // "kind" isn't kept in held, so a repeat has to be caught here; the other duplicates are
      // found later.
      if (have) return std::unexpected(r.located(Error::duplicate_field("kind")));
      have = true;
      auto tag = read_tag(r, names);
      if (!tag) return std::unexpected(tag.error());
      t.tag = *tag;
      continue;
    }
    // The mark must be taken before skip_value. Afterwards the reader stands behind the value, and
    // a replay would start at the wrong place.
    Held h{std::string(**k), r.mark()};
    if (auto s = r.skip_value(); !s) return std::unexpected(s.error());
    t.held.push_back(std::move(h));
  }
  if (!have) return std::unexpected(r.located(Error::missing_field("kind")));
  return t;
}

// Reads the fields of the chosen variant: from the held entries or from the
// rest of the array. `field(reader, i)` reads field i.
template <std::size_t N, class F>
R<void> read_variant_fields(Reader& r, const Tagged& t, std::string_view variant,
                            const std::array<std::string_view, N>& names, const std::array<bool, N>& required,
                            F&& field) {
  // In the array form every field of the variant must be present, and required plays no part. A
  // DefinedName anchor without a local sheet is ["definedName","Total",null,0], where the object
  // form may drop localSheet altogether.
  if (t.array) {
    std::string expect = json::struct_variant_len_expectation(variant, N);
    for (std::size_t i = 0; i < N; ++i) {
      auto e = r.next_element();
      if (!e) return std::unexpected(e.error());
      // i counts the fields after the tag: ["cell"] followed by an identity alone ends at i = 1.
      if (!*e) return std::unexpected(r.located(Error::invalid_length(i, expect)));
      if (auto v = field(r, i); !v) return v;
    }
    return r.end_array(N, expect);
  }
  std::array<bool, N> seen{};
  for (const auto& h : t.held) {
    std::size_t i = 0;
    while (i < N && names[i] != h.key) ++i;
    if (i == N) return std::unexpected(r.located(Error::unknown_field(h.key, names)));
    if (seen[i]) return std::unexpected(r.located(Error::duplicate_field(names[i])));
    seen[i] = true;
    // A second reader starts at the mark, while r stays behind the object for whatever comes next.
    // For this reason the field callbacks must read from the reader they are given, not from the
    // outer r.
    Reader rr = r.replay(h.at);
    if (auto v = field(rr, i); !v) return v;
  }
  // Goes through the names in declared order, so with several fields missing the first declared
  // one is reported, whatever the order in the text.
  for (std::size_t i = 0; i < N; ++i)
    if (required[i] && !seen[i]) return std::unexpected(r.located(Error::missing_field(names[i])));
  return {};
}

// Makes a new shared identity for every anchor read. Two anchors of one sheet therefore don't
// share a pointer after reading, and their equality rests on comparing the contents.
R<void> read_identity_into(Reader& r, SharedIdentity& out) {
  auto id = read_identity(r);
  if (!id) return std::unexpected(id.error());
  out = std::make_shared<const SheetIdentity>(std::move(*id));
  return {};
}

// Accepts the error as its text or as its number. The table follows the numbering, so 2 and
// "#NAME?" give the same kind; the emitter writes the text.
R<void> read_error_kind(Reader& r, model::CellErrorKind& out) {
  static constexpr std::array<std::string_view, 9> texts = {"#DIV/0!", "#N/A", "#NAME?", "#NULL!", "#NUM!",
                                                             "#REF!", "#VALUE!", "#SPILL!", "#CALC!"};
  if (r.peek() == Reader::Token::Number) {
    // 8 is the last index of the nine texts. The bound keeps the cast below within the listed
    // kinds.
    auto n = r.read_uint(8, "error code 0 to 8");
    if (!n) return std::unexpected(n.error());
    out = static_cast<model::CellErrorKind>(*n);
    return {};
  }
  return read_enum(r, texts, out);
}

R<void> read_value(Reader& r, ExportValue& out) {
  auto t = begin_tagged(r, "internally tagged enum XlsxExportValue", kValueKinds);
  if (!t) return std::unexpected(t.error());
  // Clears a reused value, so that text or a number from an earlier read doesn't survive beside
  // the new kind.
  out = ExportValue{};
  out.kind = static_cast<ExportValue::Kind>(t->tag);
  static constexpr std::array<std::string_view, 1> value_key = {"value"};
  static constexpr std::array<std::string_view, 1> reason_key = {"reason"};
  static constexpr std::array<std::string_view, 6> variants = {
      "XlsxExportValue::Empty", "XlsxExportValue::Number", "XlsxExportValue::Text",
      "XlsxExportValue::Bool",  "XlsxExportValue::Error",  "XlsxExportValue::Unavailable"};
  switch (out.kind) {
    case ExportValue::Kind::Empty:
      // An empty value has no fields, so the array form must close right after its tag. In the
      // object form the reader is already past the end and nothing is left to read.
      if (t->array) return r.end_array(1, json::struct_variant_len_expectation(variants[0], 0));
      return {};
    case ExportValue::Kind::Unavailable:
      return read_variant_fields(r, *t, variants[5], reason_key, {true}, [&](Reader& rr, std::size_t) {
        return assign(rr.read_string(), out.text);
      });
    default:
      // Number, text, bool and error share the single key "value"; out.kind, set above, decides
      // how it is read. The inner default can only be the error kind, as empty and unavailable
      // have returned by then.
      return read_variant_fields(r, *t, variants[t->tag], value_key, {true}, [&](Reader& rr, std::size_t) -> R<void> {
        switch (out.kind) {
          case ExportValue::Kind::Number: return assign(rr.read_f64(), out.number);
          case ExportValue::Kind::Text: return assign(rr.read_string(), out.text);
          case ExportValue::Kind::Bool: return assign(rr.read_bool(), out.boolean);
          default: return read_error_kind(rr, out.error);
        }
      });
  }
}

R<void> read_anchor_into(Reader& r, Anchor& out) {
  auto t = begin_tagged(r, "internally tagged enum XlsxAnchor", kAnchorKinds);
  if (!t) return std::unexpected(t.error());
  // Starts from a default anchor, so the fields that the new kind doesn't use don't keep old
  // contents.
  out = Anchor{};
  out.kind = static_cast<Anchor::Kind>(t->tag);
  switch (out.kind) {
    case Anchor::Kind::Sheet: {
      static constexpr std::array<std::string_view, 1> names = {"sheet"};
      return read_variant_fields(r, *t, "XlsxAnchor::Sheet", names, {true},
                                 [&](Reader& rr, std::size_t) { return read_identity_into(rr, out.sheet); });
    }
    case Anchor::Kind::Cell:
    case Anchor::Kind::Range: {
      static constexpr std::array<std::string_view, 2> names = {"sheet", "a1"};
      // Cell and range have the same two fields and are read alike. The choice of name affects the
      // error text only; a1 is stored as given, with no check of its form here.
      return read_variant_fields(r, *t, out.kind == Anchor::Kind::Cell ? "XlsxAnchor::Cell" : "XlsxAnchor::Range",
                                 names, {true, true}, [&](Reader& rr, std::size_t i) -> R<void> {
                                   if (i == 0) return read_identity_into(rr, out.sheet);
                                   return assign(rr.read_string(), out.a1);
                                 });
    }
    case Anchor::Kind::DefinedName: {
      static constexpr std::array<std::string_view, 3> names = {"name", "localSheet", "ordinal"};
      // localSheet is the one anchor field that an object may leave out. A missing key and an
      // explicit null both end as an empty optional.
      return read_variant_fields(r, *t, "XlsxAnchor::DefinedName", names, {true, false, true},
                                 [&](Reader& rr, std::size_t i) -> R<void> {
                                   if (i == 0) return assign(rr.read_string(), out.name);
                                   if (i == 1) return read_opt_identity(rr, out.local_sheet);
                                   return assign(rr.read_u32(), out.ordinal);
                                 });
    }
    case Anchor::Kind::SourcePart: {
      static constexpr std::array<std::string_view, 3> names = {"part", "partSha256", "path"};
      return read_variant_fields(r, *t, "XlsxAnchor::SourcePart", names, {true, true, true},
                                 [&](Reader& rr, std::size_t i) -> R<void> {
                                   if (i == 0) return assign(rr.read_string(), out.part);
                                   if (i == 1) return assign(rr.read_string(), out.part_sha256);
                                   return read_path(rr, out.path);
                                 });
    }
  }
  return {};
}

// On failure out keeps its earlier value, because the anchor is read into a local first.
// read_anchor_into itself gives no such promise: it resets its target before reading the fields.
R<void> read_opt_anchor(Reader& r, std::optional<Anchor>& out) {
  auto n = r.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) { out.reset(); return {}; }
  Anchor a;
  if (auto v = read_anchor_into(r, a); !v) return v;
  out = std::move(a);
  return {};
}

R<void> read_cell_merge(Reader& r, std::optional<CellMerge>& out) {
  auto n = r.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) { out.reset(); return {}; }
  static constexpr std::array<std::string_view, 2> names = {"range", "origin"};
  // Moved to out only when both range and origin have been read, so a cell can't end up with half
  // a merge.
  CellMerge m;
  auto v = read_record(r, "XlsxCellMerge", names, {true, true}, [&](std::size_t i) -> R<void> {
    if (i == 0) return assign(r.read_string(), m.range);
    return assign(r.read_bool(), m.origin);
  });
  if (!v) return v;
  out = std::move(m);
  return {};
}

R<void> read_cell(Reader& r, ExportCell& c) {
  static constexpr std::array<std::string_view, 8> names = {"id",           "anchor",        "value", "formula",
                                                            "displayText", "numberFormat", "formulaResult", "merge"};
  // The flags run parallel to names: formula, formulaResult and merge are the three that may be
  // absent. A null is accepted for them as well, which is what the emitter writes.
  return read_record(r, "XlsxExportCell", names, {true, true, true, false, true, true, false, false},
                     [&](std::size_t i) -> R<void> {
                       switch (i) {
                         case 0: return assign(r.read_string(), c.id);
                         case 1: return read_anchor_into(r, c.anchor);
                         case 2: return read_value(r, c.value);
                         case 3: return read_opt_str(r, c.formula);
                         case 4: return assign(r.read_string(), c.display_text);
                         case 5: return assign(r.read_string(), c.number_format);
                         case 6: return read_opt_enum(r, kFormulaResults, c.formula_result);
                         default: return read_cell_merge(r, c.merge);
                       }
                     });
}

// Merges have no optional fields, so the object and the array form demand the same three values.
R<void> read_merge(Reader& r, ExportMerge& m) {
  static constexpr std::array<std::string_view, 3> names = {"id", "anchor", "clipped"};
  return read_record(r, "XlsxExportMerge", names, {true, true, true}, [&](std::size_t i) -> R<void> {
    if (i == 0) return assign(r.read_string(), m.id);
    if (i == 1) return read_anchor_into(r, m.anchor);
    return assign(r.read_bool(), m.clipped);
  });
}

// The row counts are read as 32-bit unsigned numbers and aren't compared with the anchor or the
// number of columns.
R<void> read_table(Reader& r, ExportTable& t) {
  static constexpr std::array<std::string_view, 7> names = {"id",         "anchor",  "name",   "headerRows",
                                                            "totalsRows", "columns", "clipped"};
  return read_record(r, "XlsxExportTable", names, {true, true, true, true, true, true, true},
                     [&](std::size_t i) -> R<void> {
                       switch (i) {
                         case 0: return assign(r.read_string(), t.id);
                         case 1: return read_anchor_into(r, t.anchor);
                         case 2: return assign(r.read_string(), t.name);
                         case 3: return assign(r.read_u32(), t.header_rows);
                         case 4: return assign(r.read_u32(), t.totals_rows);
                         case 5: return read_strings(r, t.columns);
                         default: return assign(r.read_bool(), t.clipped);
                       }
                     });
}

R<void> read_hyperlink(Reader& r, ExportHyperlink& h) {
  static constexpr std::array<std::string_view, 7> names = {"id",      "anchor",  "externalTarget", "location",
                                                            "tooltip", "display", "clipped"};
  // The flags let an object leave out externalTarget, location, tooltip and display. No check here
  // demands that one of them be set, so a link with none still reads.
  return read_record(r, "XlsxExportHyperlink", names, {true, true, false, false, false, false, true},
                     [&](std::size_t i) -> R<void> {
                       switch (i) {
                         case 0: return assign(r.read_string(), h.id);
                         case 1: return read_anchor_into(r, h.anchor);
                         case 2: return read_opt_str(r, h.external_target);
                         case 3: return read_opt_str(r, h.location);
                         case 4: return read_opt_str(r, h.tooltip);
                         case 5: return read_opt_str(r, h.display);
                         default: return assign(r.read_bool(), h.clipped);
                       }
                     });
}

R<void> read_object(Reader& r, ExportObject& x) {
  static constexpr std::array<std::string_view, 9> names = {"id",    "kind",   "anchor", "name",  "altText",
                                                            "title", "hidden", "part",   "source"};
  // hidden is required although it sits among optional fields; the six false flags match the
  // fields that the emitter may write as null.
  return read_record(r, "XlsxExportObject", names, {true, true, false, false, false, false, true, false, false},
                     [&](std::size_t i) -> R<void> {
                       switch (i) {
                         case 0: return assign(r.read_string(), x.id);
                         case 1: return read_enum(r, kObjectKinds, x.kind);
                         case 2: return read_opt_anchor(r, x.anchor);
                         case 3: return read_opt_str(r, x.name);
                         case 4: return read_opt_str(r, x.alt_text);
                         case 5: return read_opt_str(r, x.title);
                         case 6: return assign(r.read_bool(), x.hidden);
                         case 7: return read_opt_str(r, x.part);
                         default: return read_source(r, x.source);
                       }
                     });
}

R<void> read_sheet(Reader& r, ExportSheet& s) {
  static constexpr std::array<std::string_view, 15> names = {
      "id",     "anchor", "kind",       "visibility", "usedRange", "selectedRange", "hiddenRows", "hiddenColumns",
      "merges", "tables", "hyperlinks", "objects",    "cells",     "source",        "truncated"};
  // Three keys may be missing: usedRange, selectedRange and source. The lists are required even
  // when they are empty, so their absence is an error rather than an empty sheet.
  return read_record(r, "XlsxExportSheet", names,
                     {true, true, true, true, false, false, true, true, true, true, true, true, true, false, true},
                     [&](std::size_t i) -> R<void> {
                       switch (i) {
                         case 0: return assign(r.read_string(), s.id);
                         case 1: return read_anchor_into(r, s.anchor);
                         case 2: return read_enum(r, kSheetKinds, s.kind);
                         case 3: return read_enum(r, kVisibilities, s.visibility);
                         case 4: return read_opt_str(r, s.used_range);
                         case 5: return read_opt_str(r, s.selected_range);
                         case 6: return read_strings(r, s.hidden_rows);
                         case 7: return read_strings(r, s.hidden_columns);
                         // The record readers have the signature that read_list calls for each
                         // element, so they are passed as they are. An error in one record ends
                         // the whole read.
                         case 8: return read_list(r, s.merges, read_merge);
                         case 9: return read_list(r, s.tables, read_table);
                         case 10: return read_list(r, s.hyperlinks, read_hyperlink);
                         case 11: return read_list(r, s.objects, read_object);
                         case 12: return read_list(r, s.cells, read_cell);
                         case 13: return read_source(r, s.source);
                         default: return assign(r.read_bool(), s.truncated);
                       }
                     });
}

// The name appears both as a field and inside the anchor. The two are read separately and aren't
// compared.
R<void> read_defined_name(Reader& r, ExportDefinedName& n) {
  static constexpr std::array<std::string_view, 6> names = {"id", "anchor", "name", "formula", "hidden", "localSheet"};
  return read_record(r, "XlsxExportDefinedName", names, {true, true, true, true, true, false},
                     [&](std::size_t i) -> R<void> {
                       switch (i) {
                         case 0: return assign(r.read_string(), n.id);
                         case 1: return read_anchor_into(r, n.anchor);
                         case 2: return assign(r.read_string(), n.name);
                         case 3: return assign(r.read_string(), n.formula);
                         case 4: return assign(r.read_bool(), n.hidden);
                         default: return read_opt_identity(r, n.local_sheet);
                       }
                     });
}

R<void> read_diagnostic(Reader& r, Diagnostic& d) {
  static constexpr std::array<std::string_view, 4> names = {"code", "severity", "anchor", "message"};
  // The anchor is the one optional field; a diagnostic without it applies to no particular place
  // in the output.
  return read_record(r, "XlsxExportDiagnostic", names, {true, true, false, true}, [&](std::size_t i) -> R<void> {
    switch (i) {
      case 0: return read_enum(r, kCodes, d.code);
      case 1: return read_enum(r, kSeverities, d.severity);
      case 2: return read_opt_anchor(r, d.anchor);
      default: return assign(r.read_string(), d.message);
    }
  });
}

// Stores nothing: each key has one accepted value, and any other makes the read fail. Supporting a
// second policy would need a field in the content and a change in emit_root.
R<void> read_calculation(Reader& r) {
  static constexpr std::array<std::string_view, 2> names = {"policy", "freshness"};
  static constexpr std::array<std::string_view, 1> policies = {"asStored"};
  static constexpr std::array<std::string_view, 1> freshness = {"unverified"};
  return read_record(r, "XlsxCalculationState", names, {true, true}, [&](std::size_t i) -> R<void> {
    auto v = r.read_variant(i == 0 ? std::span<const std::string_view>(policies) : std::span<const std::string_view>(freshness));
    if (!v) return std::unexpected(v.error());
    return {};
  });
}

R<void> read_included(Reader& r, Included& inc) {
  static constexpr std::array<std::string_view, 5> names = {"hiddenSheets", "hiddenRows", "hiddenColumns",
                                                            "definedNames", "hiddenNames"};
  // Follows the order of names, as flags does for inc_keys in emit_root. A mismatch would swap
  // flags without any error, since all five are booleans.
  bool* slots[5] = {&inc.hidden_sheets, &inc.hidden_rows, &inc.hidden_columns, &inc.defined_names,
                    &inc.hidden_names};
  return read_record(r, "XlsxExportIncluded", names, {true, true, true, true, true},
                     [&](std::size_t i) { return assign(r.read_bool(), *slots[i]); });
}

R<void> read_schema_version(Reader& r) {
  // Read at full 64-bit width although the expected type is named u8. A version such as 300 thus
  // gets the message about an unsupported version instead of a range error.
  auto v = r.read_uint(UINT64_MAX, "u8");
  if (!v) return std::unexpected(v.error());
  if (*v != 1) return std::unexpected(r.located(Error::custom(fmt::format("unsupported schemaVersion {}; expected 1", *v))));
  return {};
}

}  // namespace

// Doesn't call finish, so the caller's reader can go on behind the anchor. On failure the partly
// filled anchor is dropped and just the error is returned.
json::Result<Anchor> read_anchor(Reader& r) {
  Anchor a;
  if (auto v = read_anchor_into(r, a); !v) return std::unexpected(v.error());
  return a;
}

json::Result<StructuredContent> read_structured_content(std::string_view text) {
  static constexpr std::array<std::string_view, 9> names = {"schemaVersion", "anchorScope",  "dateSystem",
                                                            "calculation",   "included",     "sheets",
                                                            "definedNames",  "diagnostics", "truncated"};
  Reader r(text);
  StructuredContent c;
  // All nine keys are required, so an envelope with its empty lists reads back as valid content.
  // Object keys may come in any order, hence the version isn't necessarily checked first: a fault
  // in an earlier key is reported before an unsupported version.
  auto v = read_record(r, "XlsxStructuredContent", names, {true, true, true, true, true, true, true, true, true},
                       [&](std::size_t i) -> R<void> {
                         switch (i) {
                           case 0: return read_schema_version(r);
                           case 1: return read_enum(r, kScopes, c.anchor_scope);
                           case 2: {
                             // The flag is a bool, not an enum, so the table position goes through
                             // a small integer: "1904" gives 1 and sets date1904, "1900" gives 0.
                             std::uint8_t d = 0;
                             if (auto e = read_enum(r, kDateSystems, d); !e) return e;
                             c.date1904 = d == 1;
                             return {};
                           }
                           case 3: return read_calculation(r);
                           case 4: return read_included(r, c.included);
                           case 5: return read_list(r, c.sheets, read_sheet);
                           case 6: return read_list(r, c.defined_names, read_defined_name);
                           case 7: return read_list(r, c.diagnostics, read_diagnostic);
                           default: return assign(r.read_bool(), c.truncated);
                         }
                       });
  if (!v) return std::unexpected(v.error());
  // Runs after the record is complete, and the content is returned only if the reader also accepts
  // the end of the text.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return c;
}

}  // namespace vantreo::exports
