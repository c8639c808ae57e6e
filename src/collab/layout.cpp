#include "collab/layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/numtext.hpp"
#include "collab/sheet_json.hpp"

namespace vantreo::collab {

using ydoc::Any;

namespace {

// Whether a text base::parse_unsigned accepted is the one base::append_uint
// writes for its value: no sign and no leading zero (other than "0" itself).
bool canonical_u32_text(std::string_view s) { return !s.empty() && s[0] != '+' && (s.size() == 1 || s[0] != '0'); }

// One shared copy per distinct text: cells holding equal texts (values or
// formulas) share it.
class TextPool {
 public:
  model::SharedText get(std::string_view s) {
    if (s.empty()) return {};
    auto it = texts_.find(s);
    if (it != texts_.end()) return it->second;
    model::SharedText t(s);
    std::string_view stored = t.view();
    texts_.emplace(stored, t);
    return t;
  }

 private:
  std::unordered_map<std::string_view, model::SharedText> texts_;
};

// A kind tag: an integer value, or a number holding a whole value in the
// 64-bit range (peers built on yrs relay our integers as numbers).
std::optional<std::int64_t> kind_tag(const Any& v) {
  if (v.is_bigint()) return v.as_bigint();
  if (!v.is_number()) return std::nullopt;
  double d = v.as_number();
  if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
    return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Decodes a cell value straight into `out`; texts are shared through `texts`
// when given.
Expected<void> decode_value_into(const Any& value, model::CellValue& out, TextPool* texts) {
  if (!value.is_array()) return document_error("cell value is not an array");
  auto a = value.as_array();
  if (a.empty()) return document_error("cell value is empty");
  auto tag = kind_tag(a[0]);
  if (!tag) return document_error("cell value kind is not an integer");
  std::int64_t kind = *tag;
  if (kind < 0 || kind > 4) return document_error(fmt::format("unsupported cell value kind {}", kind));
  if (a.size() != (kind == 0 ? 1u : 2u)) return document_error("cell value has the wrong payload length");
  switch (kind) {
    case 0: out = model::CellValue{}; return {};
    case 1:
      if (!a[1].is_number() || !std::isfinite(a[1].as_number())) return document_error("numeric cell has a non-number value");
      out = model::CellValue::number(a[1].as_number());
      return {};
    case 2:
      if (!a[1].is_string()) return document_error("text cell has a non-string value");
      out = texts ? model::CellValue::text(texts->get(a[1].as_string())) : model::CellValue::text(a[1].as_string());
      return {};
    case 3:
      if (!a[1].is_bool()) return document_error("boolean cell has a non-boolean value");
      out = model::CellValue::boolean(a[1].as_bool());
      return {};
    default: {
      if (!a[1].is_string()) return document_error("error cell has a non-string value");
      auto e = parse_cell_error_literal(a[1].as_string());
      if (!e) return std::unexpected(e.error());
      out = model::CellValue::error(*e);
      return {};
    }
  }
}

// decode_cell_content, writing the formula and value straight into `cell`.
Expected<void> decode_content_into(const Any& value, model::Cell& cell, TextPool& texts) {
  if (!value.is_array()) return document_error("cell content is not an array");
  auto a = value.as_array();
  if (a.empty()) return document_error("cell content is empty");
  auto tag = kind_tag(a[0]);
  if (!tag) return document_error("cell content kind is not an integer");
  std::int64_t kind = *tag;
  if (kind == 0) {
    if (a.size() != 2) return document_error("cell content has the wrong payload length");
    if (auto v = decode_value_into(a[1], cell.value, &texts); !v) return v;
    if (cell.value.is_empty()) return document_error("empty literal cell content must be omitted");
    return {};
  }
  if (kind == 1) {
    if (a.size() != 3) return document_error("cell content has the wrong payload length");
    if (!a[1].is_string()) return document_error("formula cell content is missing formula text");
    if (auto v = decode_value_into(a[2], cell.value, &texts); !v) return v;
    cell.formula = texts.get(a[1].as_string());
    return {};
  }
  return document_error(fmt::format("unsupported cell content kind {}", kind));
}

// Sorts by key() (below 2^64), stable; keys are (row << 32 | column) cell keys.
template <class T, class KeyOf>
void sort_by_cell_key(std::vector<T>& v, KeyOf key_of) {
  auto less = [&](const T& a, const T& b) { return key_of(a) < key_of(b); };
  if (std::is_sorted(v.begin(), v.end(), less)) return;
  if (v.size() < 4096) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  // Radix passes over a compact key: row (20 bits) above column (14 bits).
  static_assert(model::kMaxRows <= (1u << 20) && model::kMaxColumns <= (1u << 14));
  auto compact = [&](const T& e) {
    std::uint64_t k = key_of(e);
    return ((k >> 32) << 14) | (k & 0x3FFF);
  };
  constexpr unsigned kBits = 12;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  std::vector<T> tmp(v.size());
  std::vector<std::size_t> count(kBuckets);
  for (unsigned shift = 0; shift < 34; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (const auto& e : v) ++count[(compact(e) >> shift) & (kBuckets - 1)];
    if (std::find(count.begin(), count.end(), v.size()) != count.end()) continue;  // one bucket: nothing moves
    std::size_t sum = 0;
    for (auto& c : count) {
      std::size_t n = c;
      c = sum;
      sum += n;
    }
    for (auto& e : v) tmp[count[(compact(e) >> shift) & (kBuckets - 1)]++] = std::move(e);
    v.swap(tmp);
  }
}

Expected<bool> read_bool_field(const Any& v, std::string_view label) {
  if (!v.is_bool()) return document_error(fmt::format("{} is not a boolean", label));
  return v.as_bool();
}

}  // namespace

void append_cell_key_text(std::string& out, std::uint32_t row, std::uint32_t col) {
  base::append_uint(out, row);
  out.push_back(':');
  base::append_uint(out, col);
}

std::string cell_key_text(std::uint32_t row, std::uint32_t col) {
  std::string s;
  s.reserve(18);
  append_cell_key_text(s, row, col);
  return s;
}

Expected<std::pair<std::uint32_t, std::uint32_t>> parse_cell_key(std::string_view key) {
  auto colon = key.find(':');
  if (colon == std::string_view::npos) return document_error(fmt::format("invalid cell key {}", key));
  auto row = base::parse_unsigned<std::uint32_t>(key.substr(0, colon));
  if (!row) return document_error(fmt::format("invalid cell row in {}", key));
  auto col_text = key.substr(colon + 1);
  auto col = col_text.find(':') == std::string_view::npos ? base::parse_unsigned<std::uint32_t>(col_text) : std::nullopt;
  if (!col) return document_error(fmt::format("invalid cell column in {}", key));
  if (!canonical_u32_text(key.substr(0, colon)) || !canonical_u32_text(col_text))
    return document_error(fmt::format("noncanonical cell key {}", key));
  if (*row >= model::kMaxRows || *col >= model::kMaxColumns) return document_error(fmt::format("cell key {} is out of bounds", key));
  return std::pair{*row, *col};
}

std::optional<EncodedValue> encode_value_parts(const model::CellValue& v) {
  switch (v.kind()) {
    case model::ValueKind::Empty: return std::nullopt;
    case model::ValueKind::Number: return EncodedValue{kNumberTag, Any::number(v.as_number())};
    case model::ValueKind::Text: return EncodedValue{kTextTag, Any::string(v.as_text())};
    case model::ValueKind::Bool: return EncodedValue{kBoolTag, Any::boolean(v.as_bool())};
    case model::ValueKind::Error: return EncodedValue{kErrorTag, Any::string(model::error_text(v.as_error()))};
  }
  return std::nullopt;
}

Any encode_cell_value(const model::CellValue& v) {
  auto parts = encode_value_parts(v);
  if (!parts) return Any::array({Any::bigint(kEmptyTag)});
  return Any::array({Any::bigint(parts->tag), std::move(parts->payload)});
}

std::optional<Any> encode_cell_content(const model::Cell& cell) {
  if (!cell.has_formula()) {
    if (cell.value.is_empty()) return std::nullopt;
    return Any::array({Any::bigint(kLiteralContent), encode_cell_value(cell.value)});
  }
  return Any::array({Any::bigint(kFormulaContent), Any::string(cell.formula_text()), encode_cell_value(cell.value)});
}

Expected<model::CellErrorKind> parse_cell_error_literal(std::string_view text) {
  if (auto k = model::error_from_text(text)) return *k;
  return document_error(fmt::format("unsupported cell error {}", text));
}

Expected<model::CellValue> decode_cell_value(const Any& value) {
  model::CellValue out;
  if (auto r = decode_value_into(value, out, nullptr); !r) return std::unexpected(r.error());
  return out;
}

Expected<std::pair<std::optional<std::string>, model::CellValue>> decode_cell_content(const Any& value) {
  if (!value.is_array()) return document_error("cell content is not an array");
  auto a = value.as_array();
  if (a.empty()) return document_error("cell content is empty");
  auto tag = kind_tag(a[0]);
  if (!tag) return document_error("cell content kind is not an integer");
  std::int64_t kind = *tag;
  if (kind == 0) {
    if (a.size() != 2) return document_error("cell content has the wrong payload length");
    auto v = decode_cell_value(a[1]);
    if (!v) return std::unexpected(v.error());
    if (v->is_empty()) return document_error("empty literal cell content must be omitted");
    return std::pair{std::optional<std::string>{}, std::move(*v)};
  }
  if (kind == 1) {
    if (a.size() != 3) return document_error("cell content has the wrong payload length");
    if (!a[1].is_string()) return document_error("formula cell content is missing formula text");
    auto v = decode_cell_value(a[2]);
    if (!v) return std::unexpected(v.error());
    return std::pair{std::optional<std::string>(std::string(a[1].as_string())), std::move(*v)};
  }
  return document_error(fmt::format("unsupported cell content kind {}", kind));
}

Expected<std::uint32_t> read_u32_field(const Any& v, std::string_view label) {
  if (v.is_bigint()) {
    auto i = v.as_bigint();
    if (i >= 0 && i <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(i);
  } else if (v.is_number()) {
    double d = v.as_number();
    if (d == 0.0) return 0u;  // either sign
    if (std::isfinite(d) && d > 0 && d <= 4294967295.0 && std::trunc(d) == d) return static_cast<std::uint32_t>(d);
  }
  return document_error(fmt::format("{} is not a u32", label));
}

Any encode_freeze_pane(const std::optional<model::FreezePane>& pane) {
  if (!pane) return Any::null();
  return Any::array({Any::number(pane->frozen_rows), Any::number(pane->frozen_cols), Any::number(pane->top_left.row),
                     Any::number(pane->top_left.col), Any::boolean(pane->top_left.abs_row),
                     Any::boolean(pane->top_left.abs_col)});
}

Expected<std::optional<model::FreezePane>> decode_freeze_pane(const Any& value) {
  if (value.is_null()) return std::optional<model::FreezePane>{};
  if (!value.is_array()) return document_error("sheet freeze pane is not an array");
  auto a = value.as_array();
  if (a.size() != 6) return document_error("sheet freeze pane must contain six values");
  static constexpr std::string_view labels[6] = {"frozen row count",         "frozen column count",
                                                 "freeze pane top row",      "freeze pane left column",
                                                 "freeze pane absolute row", "freeze pane absolute column"};
  std::uint32_t u[4];
  for (int i = 0; i < 4; ++i) {
    auto v = read_u32_field(a[i], labels[i]);
    if (!v) return std::unexpected(v.error());
    u[i] = *v;
  }
  auto ar = read_bool_field(a[4], labels[4]);
  if (!ar) return std::unexpected(ar.error());
  auto ac = read_bool_field(a[5], labels[5]);
  if (!ac) return std::unexpected(ac.error());
  if (u[0] > model::kMaxRows || u[1] > model::kMaxColumns || u[2] > model::kLastRow || u[3] > model::kLastColumn)
    return document_error("sheet freeze pane is out of bounds");
  model::FreezePane p;
  p.frozen_rows = u[0];
  p.frozen_cols = u[1];
  p.top_left = model::CellRef{u[2], u[3], *ar, *ac};
  return std::optional(p);
}

Any encode_merges(const std::vector<model::CellRange>& merges) {
  std::vector<Any> out;
  out.reserve(merges.size());
  for (const auto& m : merges)
    out.push_back(Any::array({Any::number(m.start.row), Any::number(m.start.col), Any::boolean(m.start.abs_row),
                              Any::boolean(m.start.abs_col), Any::number(m.end.row), Any::number(m.end.col),
                              Any::boolean(m.end.abs_row), Any::boolean(m.end.abs_col)}));
  return Any::array(std::move(out));
}

Expected<model::CellRange> decode_merge_entry(const Any& value) {
  if (!value.is_array()) return document_error("merge entry is not an array");
  auto a = value.as_array();
  if (a.size() != 8) return document_error("merge entry must contain eight values");
  static constexpr std::string_view labels[8] = {
      "merge start row", "merge start column", "merge start absolute row", "merge start absolute column",
      "merge end row",   "merge end column",   "merge end absolute row",   "merge end absolute column"};
  model::CellRef refs[2];
  for (int h = 0; h < 2; ++h) {
    auto row = read_u32_field(a[h * 4], labels[h * 4]);
    if (!row) return std::unexpected(row.error());
    auto col = read_u32_field(a[h * 4 + 1], labels[h * 4 + 1]);
    if (!col) return std::unexpected(col.error());
    auto ar = read_bool_field(a[h * 4 + 2], labels[h * 4 + 2]);
    if (!ar) return std::unexpected(ar.error());
    auto ac = read_bool_field(a[h * 4 + 3], labels[h * 4 + 3]);
    if (!ac) return std::unexpected(ac.error());
    refs[h] = model::CellRef{*row, *col, *ar, *ac};
  }
  return model::CellRange{refs[0], refs[1]};
}

Expected<std::vector<model::CellRange>> decode_merges(const Any& value) {
  if (!value.is_array()) return document_error("sheet merges are not an array");
  std::vector<model::CellRange> out;
  out.reserve(value.as_array().size());
  for (const Any& e : value.as_array()) {
    auto m = decode_merge_entry(e);
    if (!m) return std::unexpected(m.error());
    out.push_back(*m);
  }
  return out;
}

static Expected<std::pair<std::uint32_t, double>> read_size_entry(std::string_view key, const ydoc::Value& v,
                                                                  std::uint32_t bound, std::string_view label) {
  auto idx = base::parse_unsigned<std::uint32_t>(key);
  if (!idx) return document_error(fmt::format("invalid numeric key {}", key));
  if (!canonical_u32_text(key)) return document_error(fmt::format("noncanonical numeric key {}", key));
  if (*idx >= bound) return document_error(fmt::format("{} key {} is out of bounds", label, key));
  double d;
  if (v.is_any() && v.any().is_number()) d = v.any().as_number();
  else if (v.is_any() && v.any().is_bigint()) d = static_cast<double>(v.any().as_bigint());
  else return document_error(fmt::format("invalid numeric value at {}", key));
  if (!std::isfinite(d)) return document_error(fmt::format("nonfinite {} at {}", label, key));
  return std::pair{*idx, d};
}

Expected<model::SizeMap> decode_size_map(const ydoc::MapRef& map, const ydoc::ReadTxn& txn, std::uint32_t bound,
                                         std::string_view label) {
  std::vector<std::pair<std::uint32_t, double>> entries;
  std::string failure;
  map.for_each(txn, [&](std::string_view key, const ydoc::Value& v) {
    if (!failure.empty()) return;
    auto e = read_size_entry(key, v, bound, label);
    if (!e) failure = std::move(e.error().text);
    else entries.push_back(*e);
  });
  if (!failure.empty()) return document_error(std::move(failure));
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  model::SizeMap out;
  for (auto& [k, v] : entries) out.insert_or_assign(k, v);
  return out;
}

static std::string not_atomic_content(std::string_view key) { return fmt::format("cell content {} is not an atomic value", key); }
static std::string style_not_string(std::string_view key) { return fmt::format("cell style {} is not a string", key); }

Expected<ydoc::MapRef> sheet_nested_map(const ydoc::MapRef& sheet, const ydoc::ReadTxn& txn, std::string_view key) {
  auto m = sheet.get_map(txn, key);
  if (!m) return document_error(fmt::format("sheet is missing {}", key));
  return *m;
}

Expected<std::vector<std::string>> sheet_order_keys(const ydoc::ArrayRef& order, const ydoc::ReadTxn& txn) {
  std::vector<std::string> keys;
  bool strings = true;
  order.for_each(txn, [&](const ydoc::Value& v) {
    strings = v.is_any() && v.any().is_string();
    if (strings) keys.emplace_back(v.any().as_string());
    return strings;
  });
  if (!strings) return document_error("sheet order contains a non-string key");
  return keys;
}

Expected<SheetMapIdentity> sheet_map_identity(const ydoc::MapRef& sheet, const ydoc::ReadTxn& txn) {
  SheetMapIdentity id;
  id.sheet = sheet.id();
  static constexpr std::string_view keys[4] = {"colWidths", "contents", "rowHeights", "styles"};
  ydoc::BranchId* slots[4] = {&id.col_widths, &id.contents, &id.row_heights, &id.styles};
  for (int i = 0; i < 4; ++i) {
    auto m = sheet_nested_map(sheet, txn, keys[i]);
    if (!m) return std::unexpected(m.error());
    *slots[i] = m->id();
  }
  return id;
}

Expected<model::Sheet> decode_sheet_map(const ydoc::MapRef& sheet_map, const ydoc::ReadTxn& txn,
                                        const FormatLookup& formats, std::int64_t version, const SheetBase& base) {
  model::Sheet sheet;
  auto name = sheet_map.get_any(txn, "name");
  if (!name || !name->is_string()) return document_error("sheet is missing its name");
  sheet.name = std::string(name->as_string());

  auto contents = sheet_nested_map(sheet_map, txn, "contents");
  if (!contents) return std::unexpected(contents.error());
  // Cells in the map's order, then their (key, position) pairs sorted by key.
  std::vector<model::Cell> decoded;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  {
    std::size_t n = contents->size(txn);
    if (n > 0xFFFFFFFFull) return document_error("sheet has too many cells");
    decoded.reserve(n);
    order.reserve(n);
  }
  TextPool texts;
  std::string failure;
  contents->for_each(txn, [&](std::string_view key, const ydoc::Value& v) {
    if (!failure.empty()) return;
    auto rc = parse_cell_key(key);
    if (!rc) {
      failure = std::move(rc.error().text);
      return;
    }
    if (!v.is_any()) {
      failure = not_atomic_content(key);
      return;
    }
    model::Cell& cell = decoded.emplace_back();
    if (auto c = decode_content_into(v.any(), cell, texts); !c) {
      failure = std::move(c.error().text);
      return;
    }
    order.emplace_back(model::cell_key(rc->first, rc->second), static_cast<std::uint32_t>(order.size()));
  });
  if (!failure.empty()) return document_error(std::move(failure));

  auto styles = sheet_nested_map(sheet_map, txn, "styles");
  if (!styles) return std::unexpected(styles.error());
  std::vector<std::pair<std::uint64_t, std::optional<std::uint32_t>>> styled;
  styled.reserve(styles->size(txn));
  // A format key the catalog does not hold (yet: a peer's reference may
  // arrive before the entry) reads as the default format.
  std::optional<std::string_view> last_key;
  std::optional<std::uint32_t> last_style;
  styles->for_each(txn, [&](std::string_view key, const ydoc::Value& v) {
    if (!failure.empty()) return;
    auto rc = parse_cell_key(key);
    if (!rc) {
      failure = std::move(rc.error().text);
      return;
    }
    if (!v.is_any() || !v.any().is_string()) {
      failure = style_not_string(key);
      return;
    }
    std::string_view fk = v.any().as_string();
    if (last_key != fk) {
      auto it = formats.find(fk);
      last_style = it == formats.end() ? std::nullopt : it->second;
      last_key = fk;
    }
    styled.emplace_back(model::cell_key(rc->first, rc->second), last_style);
  });
  if (!failure.empty()) return document_error(std::move(failure));

  sort_by_cell_key(order, [](const auto& e) { return e.first; });
  sort_by_cell_key(styled, [](const auto& e) { return e.first; });
  {
    std::size_t i = 0, j = 0;
    auto put = [&](std::uint64_t k, model::Cell&& c) {
      sheet.cells.insert_or_assign(static_cast<std::uint32_t>(k >> 32), static_cast<std::uint32_t>(k), std::move(c));
    };
    while (i < order.size() || j < styled.size()) {
      if (j == styled.size() || (i < order.size() && order[i].first < styled[j].first)) {
        put(order[i].first, std::move(decoded[order[i].second]));
        ++i;
      } else if (i == order.size() || styled[j].first < order[i].first) {
        model::Cell c;
        c.style = styled[j].second;
        // A styled empty cell whose format is the default carries nothing.
        if (!c.is_empty()) put(styled[j].first, std::move(c));
        ++j;
      } else {
        model::Cell& c = decoded[order[i].second];
        c.style = styled[j].second;
        put(order[i].first, std::move(c));
        ++i;
        ++j;
      }
    }
  }

  auto cw = sheet_nested_map(sheet_map, txn, "colWidths");
  if (!cw) return std::unexpected(cw.error());
  auto widths = decode_size_map(*cw, txn, model::kMaxColumns, "column width");
  if (!widths) return std::unexpected(widths.error());
  auto rh = sheet_nested_map(sheet_map, txn, "rowHeights");
  if (!rh) return std::unexpected(rh.error());
  auto heights = decode_size_map(*rh, txn, model::kMaxRows, "row height");
  if (!heights) return std::unexpected(heights.error());
  sheet.column_widths = std::move(*widths);
  sheet.row_heights = std::move(*heights);
  if (version < 6) {
    for (const auto& [k, v] : base.column_widths)
      if (!sheet.column_widths.contains(k)) sheet.column_widths.insert_or_assign(k, v);
    for (const auto& [k, v] : base.row_heights)
      if (!sheet.row_heights.contains(k)) sheet.row_heights.insert_or_assign(k, v);
  }
  sheet.column_styles = base.column_styles;
  sheet.filter_range = base.filter_range;
  sheet.set_sheet_format(base.sheet_format);

  if (version == 3) {
    sheet.freeze_pane = base.freeze_pane;
  } else {
    auto fp = sheet_map.get(txn, "freezePane");
    if (!fp || !fp->is_any()) return document_error("sheet is missing freeze pane");
    auto pane = decode_freeze_pane(fp->any());
    if (!pane) return std::unexpected(pane.error());
    sheet.freeze_pane = *pane;
  }

  if (version <= 4) {
    sheet.hyperlinks = base.hyperlinks;
  } else {
    auto h = sheet_map.get(txn, "hyperlinks");
    if (!h) return document_error("sheet is missing hyperlinks");
    if (!h->is_any() || !h->any().is_string()) return document_error("sheet hyperlinks are not a string");
    auto links = decode_hyperlink_list(h->any().as_string());
    if (!links) return std::unexpected(links.error());
    sheet.hyperlinks = std::move(*links);
  }

  if (version <= 5) {
    sheet.charts = base.charts;
  } else {
    auto c = sheet_map.get(txn, "charts");
    if (!c) {
      sheet.charts = base.charts;
    } else {
      if (!c->is_any() || !c->any().is_string()) return document_error("sheet charts are not a string");
      auto frames = decode_chart_list(c->any().as_string());
      if (!frames) return std::unexpected(frames.error());
      sheet.charts = std::move(*frames);
    }
  }

  auto m = sheet_map.get(txn, "merges");
  if (!m || !m->is_any()) return document_error("sheet is missing merges");
  auto merges = decode_merges(m->any());
  if (!merges) return std::unexpected(merges.error());
  sheet.merges = std::move(*merges);
  return sheet;
}

std::optional<std::int64_t> metadata_integer(const Any& v) {
  if (v.is_bigint()) return v.as_bigint();
  if (!v.is_number()) return std::nullopt;
  double d = v.as_number();
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return INT64_MAX;
  if (d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}

}  // namespace vantreo::collab
