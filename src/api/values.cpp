// Readers of the value types of the edit API (cell values, number-format
// mutations, style patches, guards, targets, steps) from already parsed
// generic values: objects hold each key once, visited in byte order.
#include <algorithm>
#include <array>

#include "api/api.hpp"
#include "api/internal.hpp"
#include "json/members.hpp"

namespace vantreo::api {

using json::Error;
using json::Reader;
using json::Value;

// Readers in this file funnel a wrong kind of value through here: the found part of the message is
// derived from the value itself, the expected part is the caller's text.
Error type_error(const Value& v, std::string_view expected) {
  return Error::invalid_type(json::unexpected(v), expected);
}

namespace {

// The position in this list is the case number in deserialize_cell_value: 1 is number, 2 text, 3
// bool, and 4 falls to the default. Reordering it changes which reader gets the payload.
constexpr std::string_view kValueTags[] = {"empty", "number", "text", "bool", "error"};
// Runs parallel to kValueTags and supplies the variant name for a length error. Slot 0 is never
// read, because the empty kind returns before its payload is checked.
constexpr std::string_view kValueVariants[] = {"", "CellValue::Number", "CellValue::Text", "CellValue::Bool",
                                               "CellValue::Error"};
// The index is cast straight to NumberFormatMutation::Kind, so the order must follow that enum.
// For example "custom" is entry 8 and must equal Kind::Custom for the pattern to be read.
constexpr std::string_view kFormatTags[] = {"automatic", "plainText",  "number", "percent",
                                            "scientific", "currency", "date",   "time",
                                            "custom",    "increaseDecimal", "decreaseDecimal"};
// This list and the three after it are cast by index to their enums, so a new name has to go in
// the same place in both.
constexpr std::string_view kHorizontal[] = {"left", "center", "right"};
constexpr std::string_view kVertical[] = {"top", "middle", "bottom"};
constexpr std::string_view kWrapping[] = {"overflow", "wrap", "clip"};
constexpr std::string_view kLineStyles[] = {"solid", "dashed", "dotted", "double"};
constexpr std::string_view kPresets[] = {"all", "inner", "horizontal", "vertical", "outer",
                                         "left", "top", "right", "bottom", "none"};
// Names allowed inside a patch's clear list, cast by index to ops::ClearProperty. The borders
// entry is plural here, while the patch member that sets them is "border".
constexpr std::string_view kProperties[] = {"bold", "italic", "strikethrough", "fontFamily", "fontSize", "textColor",
                                            "fillColor", "borders", "horizontalAlignment", "verticalAlignment",
                                            "textWrapping"};
// Gives the meaning of each position when a style patch is written as an array: element 0 is bold,
// element 11 is clear. Moving a name changes how existing arrays are read.
constexpr std::string_view kPatchMembers[] = {"bold", "italic", "strikethrough", "fontFamily", "fontSize",
                                              "textColor", "fillColor", "border", "horizontalAlignment",
                                              "verticalAlignment", "textWrapping", "clear"};
// Serves both as the position order of a guard written as an array and as the list of accepted
// keys in the unknown-field error.
constexpr std::string_view kGuardKeys[] = {"value", "formula", "displayText"};
constexpr std::string_view kGuardCellsKey[] = {"cells"};
// The text reader passes its callbacks an index into this array, not a name, so 0 must stay the
// sheet id and 1 the range. The key arrays below carry the same duty.
constexpr std::array<std::string_view, 2> kTargetKeys{"sheetId", "range"};
constexpr std::string_view kAddressTags[] = {"a1", "rowCol"};
constexpr std::array<std::string_view, 1> kA1Keys{"a1"};
constexpr std::array<std::string_view, 2> kRowColKeys{"start", "end"};
constexpr std::array<std::string_view, 2> kPositionKeys{"row", "col"};
// Cast by index to StepOp and paired with kPayloadKeys: setNumberFormat is entry 2, so its payload
// is looked for under entry 2 there, "format". Both lists and the enum must change together.
constexpr std::string_view kOps[] = {"setCellInputs", "setFormulas", "setNumberFormat", "patchStyle"};
constexpr std::string_view kPayloadKeys[] = {"inputs", "formulas", "format", "patch"};

// Lets one return statement serve functions with different result types, since an unexpected error
// converts to any json::Result.
std::unexpected<Error> err(Error e) { return std::unexpected(std::move(e)); }

// The match is exact and case-sensitive, and nullopt leaves it to the caller to choose the error.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view s) {
  auto it = std::find(names.begin(), names.end(), s);
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

// A tag given as text (a variant identifier).
json::Result<std::size_t> tag_index(const Value& v, std::span<const std::string_view> names) {
  // A wrong type and an unknown name give different errors, and the latter carries the whole list
  // of names. The returned index is always below names.size(), which callers rely on when they
  // cast it.
  if (!v.is_string()) return err(type_error(v, json::kExpectVariant));
  auto i = index_of(names, v.as_string());
  if (!i) return err(Error::unknown_variant(v.as_string(), names));
  return *i;
}

// A unit enumeration: "name" or {"name": null} / {"name": {}}.
json::Result<std::size_t> enum_value(const Value& v, std::span<const std::string_view> names) {
  // Text is the short form; the map form below yields the same index, so "left" and {"left": null}
  // are equal to callers.
  if (v.is_string()) {
    auto i = index_of(names, v.as_string());
    if (!i) return err(Error::unknown_variant(v.as_string(), names));
    return *i;
  }
  if (v.is_object()) {
    const auto& o = v.as_object();
    // Must come before begin() is dereferenced, since an empty object has no first member. It also
    // refuses two names at once, as in {"left": null, "right": null}.
    if (o.size() != 1) return err(Error::invalid_value(json::kUnexpectedMap, json::kExpectSingleKeyMap));
    const auto& m = *o.begin();
    auto i = index_of(names, m.key);
    if (!i) return err(Error::unknown_variant(m.key, names));
    // The name is looked up before its content, so {"middle": 1} against the horizontal names
    // reports the unknown name, while {"left": 1} fails here because 1 is neither null nor an
    // empty object.
    bool unit = m.value.is_null() || (m.value.is_object() && m.value.as_object().empty());
    if (!unit) return err(type_error(m.value, json::kExpectUnit));
    return *i;
  }
  return err(type_error(v, "string or map"));
}

// Makes an owned copy of the text, so the structures filled from it do not depend on the parsed
// value staying alive.
json::Result<std::string> string_of(const Value& v) {
  auto s = json::str_from(v);
  if (!s) return err(s.error());
  return std::string(*s);
}

}  // namespace

// ---- cell values ---------------------------------------------------------------

std::string_view error_value_text(model::CellErrorKind e) noexcept { return model::error_text(e); }

// The accepted names come from the model's own table, and the index found there is cast to the
// enum, so that table must keep the enum's order.
json::Result<model::CellErrorKind> deserialize_error_value(const Value& v) {
  auto i = enum_value(v, model::kCellErrorTexts);
  if (!i) return err(i.error());
  return static_cast<model::CellErrorKind>(*i);
}

// Accepts {"kind": "number", "value": 2} and ["number", 2]. Both are first reduced to a tag and a
// payload pointer, so that the typed part below is written once. Other keys in the object form are
// ignored.
json::Result<model::CellValue> deserialize_cell_value(const Value& v) {
  const Value* tag = nullptr;
  const Value* payload = nullptr;
  bool array = v.is_array();
  if (v.is_object()) {
    tag = v.as_object().find("kind");
    if (!tag) return err(Error::missing_field("kind"));
    payload = v.as_object().find("value");
  } else if (array) {
    const auto& a = v.as_array();
    // The tag is the first element, so an empty array lacks the kind rather than having a wrong
    // length.
    if (a.empty()) return err(Error::missing_field("kind"));
    tag = &a[0];
    // Lengths are reported without the tag: three elements give 2. The check runs before the tag
    // is examined, so an overlong array with an unknown tag reports its length.
    if (a.size() > 2) return err(Error::invalid_length(a.size() - 1, json::kExpectFewerElements));
    if (a.size() == 2) payload = &a[1];
  } else {
    return err(type_error(v, "internally tagged enum CellValue"));
  }
  auto t = tag_index(*tag, kValueTags);
  if (!t) return err(t.error());
  // Returns before the payload is looked at, so an empty value needs none and one that is given
  // has no effect.
  if (*t == 0) return model::CellValue{};
  // A null pointer means the payload is absent. A JSON null is present, so it goes on to the typed
  // reader. The array form reports the absence as length 0 against 1, the object form as a missing
  // field.
  if (!payload) {
    if (array) return err(Error::invalid_length(0, json::struct_variant_len_expectation(kValueVariants[*t], 1)));
    return err(Error::missing_field("value"));
  }
  switch (*t) {
    case 1: {
      auto d = json::f64_from(*payload);
      if (!d) return err(d.error());
      return model::CellValue::number(*d);
    }
    case 2: {
      auto s = json::str_from(*payload);
      if (!s) return err(s.error());
      return model::CellValue::text(*s);
    }
    case 3: {
      auto b = json::bool_from(*payload);
      if (!b) return err(b.error());
      return model::CellValue::boolean(*b);
    }
    // Only index 4 gets here, because tag_index returns below 5 and 0 has already returned. A new
    // tag would need its own case above.
    default: {
      auto e = deserialize_error_value(*payload);
      if (!e) return err(e.error());
      return model::CellValue::error(*e);
    }
  }
}

// Writes the object form that deserialize_cell_value reads: the tag for each kind, and a value for
// all but the empty kind. An error is written as its text, not as a number.
json::Value cell_value_to_json(const model::CellValue& v) {
  json::Object o;
  switch (v.kind()) {
    case model::ValueKind::Empty: json::insert_tag_field(o, "empty"); break;
    case model::ValueKind::Number:
      json::insert_tag_field(o, "number");
      json::insert_number_field(o, "value", v.as_number());
      break;
    case model::ValueKind::Text:
      json::insert_tag_field(o, "text");
      json::insert_str_field(o, "value", v.as_text());
      break;
    case model::ValueKind::Bool:
      json::insert_tag_field(o, "bool");
      json::insert_bool_field(o, "value", v.as_bool());
      break;
    case model::ValueKind::Error:
      json::insert_tag_field(o, "error");
      json::insert_str_field(o, "value", error_value_text(v.as_error()));
      break;
  }
  return Value::object(std::move(o));
}

// ---- number-format mutation ------------------------------------------------------

json::Result<ops::NumberFormatMutation> deserialize_number_format_mutation(const Value& v) {
  // A mutation may be a bare tag, an object with a type, or an array led by the tag. As with cell
  // values, the three forms are reduced to two pointers before anything is interpreted.
  const Value* tag = nullptr;
  const Value* pattern = nullptr;
  bool array = v.is_array();
  Value rewritten;
  if (v.is_string()) {
    // Text has no place for a pattern, so "percent" is complete, while "custom" written this way
    // ends in the missing pattern error below.
    tag = &v;
  } else if (v.is_object()) {
    tag = v.as_object().find("type");
    if (!tag) return err(Error::missing_field("type"));
    pattern = v.as_object().find("pattern");
  } else if (array) {
    const auto& a = v.as_array();
    if (a.empty()) return err(Error::missing_field("type"));
    tag = &a[0];
    // A longer array is let through at this point, because its length matters only for the custom
    // kind and is checked there.
    if (a.size() > 1) pattern = &a[1];
  } else {
    return err(type_error(v, "internally tagged enum NumberFormatMutation"));
  }
  auto t = tag_index(*tag, kFormatTags);
  if (!t) return err(t.error());
  ops::NumberFormatMutation m;
  m.kind = static_cast<ops::NumberFormatMutation::Kind>(*t);
  // All kinds but custom end here, so a pattern or further elements given with them are not
  // examined.
  if (m.kind != ops::NumberFormatMutation::Kind::Custom) return m;
  if (!pattern) {
    if (array) {
      return err(Error::invalid_length(0, json::struct_variant_len_expectation("NumberFormatMutation::Custom", 1)));
    }
    return err(Error::missing_field("pattern"));
  }
  // Runs once the pattern is known to be there: ["custom", "0.00", "x"] reports 2, the number of
  // elements after the tag.
  if (array && v.as_array().size() > 2) {
    return err(Error::invalid_length(v.as_array().size() - 1, json::kExpectFewerElements));
  }
  auto p = string_of(*pattern);
  if (!p) return err(p.error());
  m.pattern = std::move(*p);
  return m;
}

// ---- style patch -----------------------------------------------------------------

namespace {

// Both written forms go through the member lambda, so they share one set of rules: null leaves a
// field unset, and a name that is not known is passed over without an error.
json::Result<ops::BorderPatch> deserialize_border_patch(const Value& v) {
  ops::BorderPatch b;
  auto member = [&](std::string_view name, const Value& x) -> json::Result<void> {
    if (x.is_null()) return {};
    if (name == "color") {
      auto s = string_of(x);
      if (!s) return err(s.error());
      b.color = std::move(*s);
    } else if (name == "preset") {
      auto i = enum_value(x, kPresets);
      if (!i) return err(i.error());
      b.preset = static_cast<ops::BorderPreset>(*i);
    } else if (name == "style") {
      auto i = enum_value(x, kLineStyles);
      if (!i) return err(i.error());
      b.style = static_cast<ops::BorderLineStyle>(*i);
    }
    return {};
  };
  // Members arrive in byte order, color, preset, style, so with several bad values the error is
  // for the first in that order, not the first as written.
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (auto r = member(m.key, m.value); !r) return err(r.error());
    }
    return b;
  }
  if (v.is_array()) {
    // Element order of the array form, which differs from the byte order of the object form. The
    // limit of 3 below keeps order[i] within this list; a shorter array, such as ["all"], leaves
    // the rest unset.
    static constexpr std::string_view order[] = {"preset", "style", "color"};
    const auto& a = v.as_array();
    if (a.size() > 3) return err(Error::invalid_length(a.size(), json::kExpectFewerElements));
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto r = member(order[i], a[i]); !r) return err(r.error());
    }
    return b;
  }
  return err(type_error(v, "struct BorderPatch"));
}

json::Result<void> patch_member(ops::StylePatch& p, std::string_view name, const Value& x) {
  // Handled ahead of the null test, so "clear": null is refused as not being a sequence, unlike
  // the other members, where null counts as not given.
  if (name == "clear") {
    if (!x.is_array()) return err(type_error(x, json::kExpectSequence));
    for (const auto& e : x.as_array()) {
      auto i = enum_value(e, kProperties);
      if (!i) return err(i.error());
      // Entries are appended in the order given, and a property named twice is kept twice.
      p.clear.push_back(static_cast<ops::ClearProperty>(*i));
    }
    return {};
  }
  // After this line the helpers can take x as a real value. A null leaves the optional empty, the
  // same result as leaving the member out, so removing a property goes through clear.
  if (x.is_null()) return {};
  auto flag = [&](std::optional<bool>& out) -> json::Result<void> {
    auto b = json::bool_from(x);
    if (!b) return err(b.error());
    out = *b;
    return {};
  };
  auto text = [&](std::optional<std::string>& out) -> json::Result<void> {
    auto s = string_of(x);
    if (!s) return err(s.error());
    out = std::move(*s);
    return {};
  };
  // The enum type is taken from the optional being filled, so the compiler cannot notice a list
  // paired with the wrong field; the names passed must belong to that field's enum.
  auto choice = [&](auto& out, std::span<const std::string_view> names) -> json::Result<void> {
    auto i = enum_value(x, names);
    if (!i) return err(i.error());
    out = static_cast<typename std::remove_reference_t<decltype(out)>::value_type>(*i);
    return {};
  };
  if (name == "bold") return flag(p.bold);
  if (name == "italic") return flag(p.italic);
  if (name == "strikethrough") return flag(p.strikethrough);
  if (name == "fontFamily") return text(p.font_family);
  if (name == "textColor") return text(p.text_color);
  if (name == "fillColor") return text(p.fill_color);
  if (name == "fontSize") {
    auto d = json::f64_from(x);
    if (!d) return err(d.error());
    p.font_size = *d;
    return {};
  }
  // The border is read into a patch of its own and stored only when all of it was valid. An empty
  // object still stores a patch, with none of its fields set.
  if (name == "border") {
    auto b = deserialize_border_patch(x);
    if (!b) return err(b.error());
    p.borders = std::move(*b);
    return {};
  }
  if (name == "horizontalAlignment") return choice(p.horizontal_alignment, kHorizontal);
  if (name == "verticalAlignment") return choice(p.vertical_alignment, kVertical);
  if (name == "textWrapping") return choice(p.text_wrapping, kWrapping);
  // Unknown members are skipped, in contrast to guards, targets and steps, which refuse them.
  return {};
}

}  // namespace

// Object and array forms differ only in where the name comes from: the key, or the position in
// kPatchMembers. On an error the partly filled patch is dropped, so callers see a whole patch or
// none.
json::Result<ops::StylePatch> deserialize_style_patch(const Value& v) {
  ops::StylePatch p;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (auto r = patch_member(p, m.key, m.value); !r) return err(r.error());
    }
    return p;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    // Up to 12 elements are allowed and trailing ones may be left out. Null holds a place, so
    // [null, true] sets only italic; the twelfth, clear, must be a sequence if present.
    if (a.size() > std::size(kPatchMembers)) return err(Error::invalid_length(a.size(), json::kExpectFewerElements));
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto r = patch_member(p, kPatchMembers[i], a[i]); !r) return err(r.error());
    }
    return p;
  }
  return err(type_error(v, "struct StylePatch"));
}

// ---- guards ------------------------------------------------------------------------

namespace {

// Null does not mean the same for each key. For value and displayText it leaves the guard unset;
// for formula it is recorded as Formula::None, distinct from the default kept when the key is
// absent.
json::Result<void> guard_member(CellGuard& g, std::string_view name, const Value& x) {
  if (name == "value") {
    if (x.is_null()) return {};
    auto c = deserialize_cell_value(x);
    if (!c) return err(c.error());
    g.value = std::move(*c);
  } else if (name == "formula") {
    if (x.is_null()) {
      g.formula = CellGuard::Formula::None;
      return {};
    }
    auto s = string_of(x);
    if (!s) return err(s.error());
    // The kind is set together with the text, so formula_text has a meaning only while formula is
    // Formula::Text. An empty string still counts as text, not as None.
    g.formula = CellGuard::Formula::Text;
    g.formula_text = std::move(*s);
  } else if (name == "displayText") {
    if (x.is_null()) return {};
    auto s = string_of(x);
    if (!s) return err(s.error());
    g.display_text = std::move(*s);
  } else {
    // A misspelt key would otherwise drop a condition silently, so the guard is refused and the
    // error lists the accepted keys.
    return err(Error::unknown_field(name, kGuardKeys));
  }
  return {};
}

json::Result<CellGuard> cell_guard(const Value& v) {
  CellGuard g;
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (auto r = guard_member(g, m.key, m.value); !r) return err(r.error());
    }
    return g;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    // Elements follow kGuardKeys, and this limit keeps the index inside it. Reaching displayText
    // means passing the formula place: [null, null, "5"] sets the display text and also
    // Formula::None.
    if (a.size() > 3) return err(Error::invalid_length(a.size(), json::kExpectFewerElements));
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (auto r = guard_member(g, kGuardKeys[i], a[i]); !r) return err(r.error());
    }
    return g;
  }
  return err(type_error(v, "struct CellGuard"));
}

// Keeps the rows as written: they may be empty or differ in length, and nothing here compares them
// with the size of the target range.
json::Result<std::vector<std::vector<CellGuard>>> guard_cells(const Value& v) {
  if (!v.is_array()) return err(type_error(v, json::kExpectSequence));
  std::vector<std::vector<CellGuard>> rows;
  for (const auto& row : v.as_array()) {
    if (!row.is_array()) return err(type_error(row, json::kExpectSequence));
    // The reference is used only until the next row is added, since growing the outer vector may
    // move its elements.
    auto& out = rows.emplace_back();
    for (const auto& c : row.as_array()) {
      auto g = cell_guard(c);
      if (!g) return err(g.error());
      out.push_back(std::move(*g));
    }
  }
  return rows;
}

}  // namespace

json::Result<StepGuard> read_step_guard(const Value& v) {
  StepGuard g;
  if (v.is_object()) {
    // Tells a missing key from an empty list: {"cells": []} is accepted with no rows, while {} is
    // refused.
    bool seen = false;
    for (const auto& m : v.as_object()) {
      if (m.key != "cells") return err(Error::unknown_field(m.key, kGuardCellsKey));
      auto c = guard_cells(m.value);
      if (!c) return err(c.error());
      g.cells = std::move(*c);
      seen = true;
    }
    if (!seen) return err(Error::missing_field("cells"));
    return g;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) return err(Error::invalid_length(0, json::struct_len_expectation("StepGuard", 1)));
    auto c = guard_cells(a[0]);
    if (!c) return err(c.error());
    // Checked after the first element was read, so a fault inside the cells is reported before
    // surplus elements. The length counts the whole array, as there is no tag here.
    if (a.size() > 1) return err(Error::invalid_length(a.size(), json::kExpectFewerElements));
    g.cells = std::move(*c);
    return g;
  }
  return err(type_error(v, "struct StepGuard"));
}

// ---- targets -------------------------------------------------------------------------

namespace {

json::Result<CellPosition> cell_position(const Value& v) {
  CellPosition p;
  // Zero is a valid row and column, so the numbers in p cannot show whether a key was given; these
  // flags do.
  bool row = false, col = false;
  // Treats any name other than row as col, so callers must check the key first, as the object
  // branch does.
  auto member = [&](std::string_view name, const Value& x) -> json::Result<void> {
    auto u = json::u32_from(x);
    if (!u) return err(u.error());
    if (name == "row") {
      p.row = *u;
      row = true;
    } else {
      p.col = *u;
      col = true;
    }
    return {};
  };
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (m.key != "row" && m.key != "col") return err(Error::unknown_field(m.key, kPositionKeys));
      if (auto r = member(m.key, m.value); !r) return err(r.error());
    }
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    // The array form takes exactly two elements, row first: [0, 3] is row 0, column 3. Too few and
    // too many give different expectations.
    if (a.size() < 2) return err(Error::invalid_length(a.size(), json::struct_len_expectation("CellPosition", 2)));
    if (a.size() > 2) return err(Error::invalid_length(a.size(), json::kExpectFewerElements));
    if (auto r = member("row", a[0]); !r) return err(r.error());
    if (auto r = member("col", a[1]); !r) return err(r.error());
  } else {
    return err(type_error(v, "struct CellPosition"));
  }
  if (!row) return err(Error::missing_field("row"));
  if (!col) return err(Error::missing_field("col"));
  return p;
}

}  // namespace

json::Result<RangeAddress> range_address_from_value(const Value& v, bool numeric_tags) {
  // With numeric_tags on, an integer may stand for the tag: 0 selects a1 and 1 selects rowCol, the
  // same indices as kAddressTags. Other values go on to the text check, which refuses anything but
  // a string.
  auto tag_of = [&](const Value& t) -> json::Result<std::size_t> {
    if (numeric_tags && t.is_integer()) {
      auto u = json::uint_from(t, 1, "variant index 0 <= i < 2");
      if (!u) return err(u.error());
      return static_cast<std::size_t>(*u);
    }
    return tag_index(t, kAddressTags);
  };
  RangeAddress out;
  if (v.is_object()) {
    const auto& o = v.as_object();
    // Fetched before the loop because it decides which keys are allowed, and in byte order "a1"
    // and "end" come ahead of "kind".
    const Value* tag = o.find("kind");
    if (!tag) return err(Error::missing_field("kind"));
    auto t = tag_of(*tag);
    if (!t) return err(t.error());
    out.kind = static_cast<RangeAddress::Kind>(*t);
    bool a1 = false, start = false, end = false;
    for (const auto& m : o) {
      // The tag was already used, and it is in neither key list, so without this skip it would be
      // refused as an unknown field.
      if (m.key == "kind") continue;
      if (out.kind == RangeAddress::Kind::A1) {
        // Fields of the other variant are refused, not ignored: a start given with kind a1 ends
        // here.
        if (m.key != "a1") return err(Error::unknown_field(m.key, kA1Keys));
        auto s = string_of(m.value);
        if (!s) return err(s.error());
        out.a1 = std::move(*s);
        a1 = true;
      } else {
        if (m.key != "start" && m.key != "end") return err(Error::unknown_field(m.key, kRowColKeys));
        auto p = cell_position(m.value);
        if (!p) return err(p.error());
        (m.key == "start" ? out.start : out.end) = *p;
        (m.key == "start" ? start : end) = true;
      }
    }
    // Only the chosen variant's fields are required, and start is reported before end when both
    // are absent.
    if (out.kind == RangeAddress::Kind::A1 && !a1) return err(Error::missing_field("a1"));
    if (out.kind == RangeAddress::Kind::RowCol) {
      if (!start) return err(Error::missing_field("start"));
      if (!end) return err(Error::missing_field("end"));
    }
    return out;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) return err(Error::missing_field("kind"));
    auto t = tag_of(a[0]);
    if (!t) return err(t.error());
    out.kind = static_cast<RangeAddress::Kind>(*t);
    // Count of elements after the tag. ["rowCol", [0, 0]] has 1 where 2 are needed, so the error
    // gives length 1. The subtraction cannot wrap, since an empty array has returned above.
    std::size_t fields = out.kind == RangeAddress::Kind::A1 ? 1 : 2;
    if (a.size() - 1 < fields) {
      auto name = out.kind == RangeAddress::Kind::A1 ? "RangeAddress::A1" : "RangeAddress::RowCol";
      return err(Error::invalid_length(a.size() - 1, json::struct_variant_len_expectation(name, fields)));
    }
    if (a.size() - 1 > fields) return err(Error::invalid_length(a.size() - 1, json::kExpectFewerElements));
    if (out.kind == RangeAddress::Kind::A1) {
      auto s = string_of(a[1]);
      if (!s) return err(s.error());
      out.a1 = std::move(*s);
    } else {
      auto s = cell_position(a[1]);
      if (!s) return err(s.error());
      auto e = cell_position(a[2]);
      if (!e) return err(e.error());
      out.start = *s;
      out.end = *e;
    }
    return out;
  }
  return err(type_error(v, "internally tagged enum RangeAddress"));
}

json::Result<RangeTarget> range_target_fields(const Value& v, bool numeric_tags) {
  RangeTarget t;
  bool id = false, range = false;
  // Handles any name but sheetId as the range, so the object branch filters keys before calling
  // it. The numeric_tags setting is passed down unchanged to the address reader.
  auto member = [&](std::string_view name, const Value& x) -> json::Result<void> {
    if (name == "sheetId") {
      auto s = string_of(x);
      if (!s) return err(s.error());
      t.sheet_id = std::move(*s);
      id = true;
    } else {
      auto r = range_address_from_value(x, numeric_tags);
      if (!r) return err(r.error());
      t.range = std::move(*r);
      range = true;
    }
    return {};
  };
  if (v.is_object()) {
    for (const auto& m : v.as_object()) {
      if (m.key != "sheetId" && m.key != "range") return err(Error::unknown_field(m.key, kTargetKeys));
      if (auto r = member(m.key, m.value); !r) return err(r.error());
    }
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < 2) return err(Error::invalid_length(a.size(), json::struct_len_expectation("RangeTarget", 2)));
    if (a.size() > 2) return err(Error::invalid_length(a.size(), json::kExpectFewerElements));
    if (auto r = member("sheetId", a[0]); !r) return err(r.error());
    if (auto r = member("range", a[1]); !r) return err(r.error());
  } else {
    return err(type_error(v, "struct RangeTarget"));
  }
  // Needed for the object form; the array form has set both flags by now, since its length was
  // checked and both elements were read.
  if (!id) return err(Error::missing_field("sheetId"));
  if (!range) return err(Error::missing_field("range"));
  return t;
}

// Targets taken from parsed values accept 0 and 1 as address tags. The text reader below does not,
// because read_address_tag goes straight to the text check.
json::Result<RangeTarget> range_target_from_value(const Value& v) { return range_target_fields(v, true); }

// ---- range targets read from the text ------------------------------------------------
// A read request's targets are read as they stand in the text: keys in
// document order, and a key given twice is refused.

namespace {

// The fields of a record written as an array, after its tag if it has one.
template <class F>
json::Result<void> read_array_fields(Reader& r, std::size_t count, std::string_view short_expectation, F&& field) {
  // The field callback must consume exactly one element, or the next next_element call starts at
  // the wrong place. When the array stops early, i is the number of fields read, so a tag read
  // before the call is not counted.
  for (std::size_t i = 0; i < count; ++i) {
    auto more = r.next_element();
    if (!more) return err(more.error());
    if (!*more) return err(r.located(Error::invalid_length(i, short_expectation)));
    if (auto v = field(i); !v) return err(v.error());
  }
  return r.end_array(count, json::kExpectFewerElements);
}

// A record of two required fields, in either form, after its opening bracket.
template <class F>
json::Result<void> read_pair_record(Reader& r, Reader::Container c, std::string_view name,
                                    const std::array<std::string_view, 2>& names, F&& field) {
  // The callback receives an index into names in both forms, so one callback serves arrays and
  // objects. The object path then needs the separate check for required keys, which the array path
  // gets from its count.
  if (c == Reader::Container::Array) return read_array_fields(r, 2, json::struct_len_expectation(name, 2), field);
  auto seen = json::read_members(r, names, json::UnknownKeys::Refuse, field);
  if (!seen) return err(seen.error());
  return json::check_required(r, names, *seen);
}

json::Result<void> read_text_into(Reader& r, std::string& out) {
  auto s = r.read_string();
  if (!s) return err(s.error());
  out = std::move(*s);
  return {};
}

json::Result<CellPosition> read_cell_position(Reader& r) {
  auto c = r.begin_record("struct CellPosition");
  if (!c) return err(c.error());
  CellPosition p;
  // Index 0 is the row and 1 the column, matching kPositionKeys and the array order.
  auto field = [&](std::size_t i) -> json::Result<void> {
    auto u = r.read_u32();
    if (!u) return err(u.error());
    (i == 0 ? p.row : p.col) = *u;
    return {};
  };
  if (auto f = read_pair_record(r, *c, "CellPosition", kPositionKeys, field); !f) return err(f.error());
  return p;
}

json::Result<std::size_t> read_address_tag(Reader& r) {
  // Reads the tag as a whole value, so one of the wrong type gets the usual type error. That error
  // knows nothing of the text, hence the located call to add the position.
  auto v = r.read_value();
  if (!v) return err(v.error());
  auto t = tag_index(*v, kAddressTags);
  if (!t) return err(r.located(t.error()));
  return t;
}

json::Result<RangeAddress> read_range_address(Reader& r) {
  // Must be taken before begin_record moves past the opening bracket, because the second pass over
  // an object starts from here.
  Reader::Mark start = r.mark();
  auto c = r.begin_record("internally tagged enum RangeAddress");
  if (!c) return err(c.error());
  RangeAddress out;
  // Takes the reader as a parameter because arrays are read from r and objects from the replay. It
  // looks at out.kind to choose the type, so the kind must be set before the first call.
  auto variant_field = [&](Reader& in, std::size_t i) -> json::Result<void> {
    if (out.kind == RangeAddress::Kind::A1) return read_text_into(in, out.a1);
    auto p = read_cell_position(in);
    if (!p) return err(p.error());
    (i == 0 ? out.start : out.end) = *p;
    return {};
  };
  if (*c == Reader::Container::Array) {
    // An array has its tag first, so it needs one pass, and the helper can count the fields from
    // zero after it.
    auto more = r.next_element();
    if (!more) return err(more.error());
    if (!*more) return err(r.located(Error::missing_field("kind")));
    auto t = read_address_tag(r);
    if (!t) return err(t.error());
    out.kind = static_cast<RangeAddress::Kind>(*t);
    bool a1 = out.kind == RangeAddress::Kind::A1;
    auto expectation = json::struct_variant_len_expectation(a1 ? "RangeAddress::A1" : "RangeAddress::RowCol", a1 ? 1 : 2);
    auto fields = read_array_fields(r, a1 ? 1 : 2, expectation, [&](std::size_t i) { return variant_field(r, i); });
    if (!fields) return err(fields.error());
    return out;
  }
  // The tag may stand anywhere: find it first, then read the fields again in order.
  std::optional<std::size_t> tag;
  // First pass: other values are skipped unread, so {"start": [0, 0], "kind": "rowCol", "end": [1,
  // 1]} gives its tag here. Running to the end also leaves r past the object for the caller.
  while (true) {
    auto k = r.next_key();
    if (!k) return err(k.error());
    if (!*k) break;
    if (**k != "kind") {
      if (auto s = r.skip_value(); !s) return err(s.error());
      continue;
    }
    // A repeated tag has to be caught in this pass, since the second one passes over the tag key.
    if (tag) return err(r.located(Error::duplicate_field("kind")));
    auto t = read_address_tag(r);
    if (!t) return err(t.error());
    tag = *t;
  }
  if (!tag) return err(r.located(Error::missing_field("kind")));
  out.kind = static_cast<RangeAddress::Kind>(*tag);
  // The second pass uses a separate reader, so r keeps its place after the object. It starts at
  // the bracket again, which is why begin_object follows.
  Reader again = r.replay(start);
  if (auto b = again.begin_object(); !b) return err(b.error());
  if (out.kind == RangeAddress::Kind::A1) {
    // The last argument names the tag key, which is not in the key array and would otherwise be
    // refused as unknown.
    auto seen = json::read_members(
        again, kA1Keys, json::UnknownKeys::Refuse, [&](std::size_t i) { return variant_field(again, i); }, "kind");
    if (!seen) return err(seen.error());
    if (auto q = json::check_required(again, kA1Keys, *seen); !q) return err(q.error());
  } else {
    auto seen = json::read_members(
        again, kRowColKeys, json::UnknownKeys::Refuse, [&](std::size_t i) { return variant_field(again, i); }, "kind");
    if (!seen) return err(seen.error());
    if (auto q = json::check_required(again, kRowColKeys, *seen); !q) return err(q.error());
  }
  return out;
}

}  // namespace

json::Result<RangeTarget> read_range_target(Reader& r) {
  auto c = r.begin_record("struct RangeTarget");
  if (!c) return err(c.error());
  RangeTarget t;
  // Both fields read from the same reader, so they are consumed in the order the text gives them;
  // the index says which one is next, following kTargetKeys.
  auto field = [&](std::size_t i) -> json::Result<void> {
    if (i == 0) return read_text_into(r, t.sheet_id);
    auto a = read_range_address(r);
    if (!a) return err(a.error());
    t.range = std::move(*a);
    return {};
  };
  if (auto f = read_pair_record(r, *c, "RangeTarget", kTargetKeys, field); !f) return err(f.error());
  return t;
}

// ---- steps ---------------------------------------------------------------------------

json::Result<std::vector<std::vector<std::string>>> read_text_rows(const Value& v) {
  // Shared by inputs and formulas. Entries must be strings, so a bare number such as 5 is refused
  // and has to be written "5". Rows may differ in length or be empty.
  if (!v.is_array()) return err(type_error(v, json::kExpectSequence));
  std::vector<std::vector<std::string>> rows;
  rows.reserve(v.as_array().size());
  for (const auto& row : v.as_array()) {
    if (!row.is_array()) return err(type_error(row, json::kExpectSequence));
    auto& out = rows.emplace_back();
    out.reserve(row.as_array().size());
    for (const auto& t : row.as_array()) {
      auto s = string_of(t);
      if (!s) return err(s.error());
      out.push_back(std::move(*s));
    }
  }
  return rows;
}

json::Result<EditStep> edit_step_from_value(const Value& v) {
  // Unlike the records nested in it, a step has no array form.
  if (!v.is_object()) return err(Error::custom("an edit step must be an object"));
  EditStep step;
  const auto& o = v.as_object();
  // A null guard counts as no guard. It is read before the operation is looked up, so a bad guard
  // is reported even when op is missing or unknown.
  if (const Value* g = o.find("expect"); g && !g->is_null()) {
    auto guard = read_step_guard(*g);
    if (!guard) return err(guard.error());
    step.expect = std::move(*guard);
  }
  const Value* op = o.find("op");
  // The operation must be known before the members are visited, because it decides which payload
  // key is valid.
  if (!op) return err(Error::missing_field("op"));
  if (!op->is_string()) return err(type_error(*op, json::kExpectVariant));
  auto kind = index_of(kOps, op->as_string());
  if (!kind) return err(Error::unknown_variant(op->as_string(), kOps));
  step.op = static_cast<StepOp>(*kind);
  std::string_view payload_key = kPayloadKeys[*kind];
  // Used for the error text: for setFormulas the accepted keys are given as target and formulas.
  const std::string_view fields[] = {"target", payload_key};
  bool target = false, payload = false;
  // The payload keys all sort before "target", so when both are faulty the payload's error is the
  // one returned.
  for (const auto& m : o) {
    if (m.key == "op" || m.key == "expect") continue;
    if (m.key == "target") {
      auto t = range_target_from_value(m.value);
      if (!t) return err(t.error());
      step.target = std::move(*t);
      target = true;
    } else if (m.key == payload_key) {
      // Set on the key's presence, not its content, so a null payload is handed to its reader and
      // gets a type error instead of being reported as missing.
      payload = true;
      switch (step.op) {
        case StepOp::SetCellInputs:
        case StepOp::SetFormulas: {
          auto rows = read_text_rows(m.value);
          if (!rows) return err(rows.error());
          // Inputs and formulas share step.texts, so whoever uses the step must look at op to know
          // what the strings are.
          step.texts = std::move(*rows);
          break;
        }
        case StepOp::SetNumberFormat: {
          auto f = deserialize_number_format_mutation(m.value);
          if (!f) return err(f.error());
          step.format = std::move(*f);
          break;
        }
        case StepOp::PatchStyle: {
          auto p = deserialize_style_patch(m.value);
          if (!p) return err(p.error());
          step.patch = std::move(*p);
          break;
        }
      }
    } else {
      // A payload that belongs to another operation lands here too: "inputs" in a setFormulas step
      // is an unknown field.
      return err(Error::unknown_field(m.key, fields));
    }
  }
  // With both absent, the target is the one reported. An empty payload such as [] counts as
  // present, and its size is not compared with the target here.
  if (!target) return err(Error::missing_field("target"));
  if (!payload) return err(Error::missing_field(payload_key));
  return step;
}

}  // namespace vantreo::api
