#include "read/worksheet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace vantreo::read {

namespace m = vantreo::model;
using opc::XmlEventKind;

namespace {

// Entries collected in document order become an ordered map in which the
// last write of a key wins; O(n log n) whatever the order.
template <class K, class V>
m::FlatMap<K, V> to_flat_map(std::vector<std::pair<K, V>>& v) {
  auto less = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Cells come in sheet order almost always; a stable sort would still
  // allocate and merge.
  auto not_ascending = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  if (std::adjacent_find(v.begin(), v.end(), not_ascending) != v.end()) std::stable_sort(v.begin(), v.end(), less);
  m::FlatMap<K, V> out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i + 1 < v.size() && !(v[i].first < v[i + 1].first)) continue;
    out.insert_or_assign(v[i].first, std::move(v[i].second));
  }
  return out;
}

struct ColumnSpan {
  std::uint32_t first, last;
  double value;
};

// Column spans in document order to a per-column map where the last span
// wins; each column is written once however many spans cover it.
m::SizeMap paint_columns(const std::vector<ColumnSpan>& spans) {
  if (spans.empty()) return {};
  std::vector<std::uint32_t> next(m::kMaxColumns + 1);
  for (std::uint32_t i = 0; i <= m::kMaxColumns; ++i) next[i] = i;
  auto find = [&](std::uint32_t x) {
    while (next[x] != x) {
      next[x] = next[next[x]];
      x = next[x];
    }
    return x;
  };
  std::vector<std::optional<double>> value(m::kMaxColumns);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    for (std::uint32_t c = find(it->first); c <= it->last; c = find(c)) {
      value[c] = it->value;
      next[c] = c + 1;
    }
  }
  m::SizeMap out;
  for (std::uint32_t c = 0; c < m::kMaxColumns; ++c)
    if (value[c]) out.insert_or_assign(c, *value[c]);
  return out;
}

enum class CellType : std::uint8_t { Number, Bool, Error, Shared, Str, Inline, Date };

CellType cell_type(std::optional<std::string_view> t) {
  if (!t) return CellType::Number;
  if (*t == "b") return CellType::Bool;
  if (*t == "e") return CellType::Error;
  if (*t == "s") return CellType::Shared;
  if (*t == "str") return CellType::Str;
  if (*t == "inlineStr") return CellType::Inline;
  if (*t == "d") return CellType::Date;
  return CellType::Number;
}

struct OpenCell {
  std::uint32_t row = 0;
  std::uint32_t col = 0;
  CellType type = CellType::Number;
  std::optional<std::uint32_t> style;
  bool has_v = false;
  bool has_is = false;
  bool is_has_run = false;
  bool has_f = false;
  std::string v;
  std::string is;
  std::string f;
};

// ---------------------------------------------------------------- dates

std::int64_t days_from_civil(std::int64_t y, unsigned mo, unsigned d) noexcept {
  y -= mo <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

// hh:mm[:ss[.fff]] from `at`; the fraction of a day, or nothing.
std::optional<double> parse_time(std::string_view s, std::size_t at, std::size_t& end) {
  unsigned h, mi, sec = 0;
  if (!digits(s, at, 2, h) || at + 2 >= s.size() || s[at + 2] != ':' || !digits(s, at + 3, 2, mi)) return std::nullopt;
  std::size_t p = at + 5;
  double frac = 0.0;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, sec)) return std::nullopt;
    p += 3;
    if (p < s.size() && s[p] == '.') {
      std::size_t q = p + 1;
      while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
      if (q == p + 1) return std::nullopt;
      std::string t = "0";
      t.append(s.substr(p, q - p));
      auto f = parse_float(t);
      if (!f) return std::nullopt;
      frac = *f;
      p = q;
    }
  }
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  end = p;
  return ((static_cast<double>(h) * 60.0 + mi) * 60.0 + sec + frac) / 86400.0;
}

}  // namespace

std::optional<double> parse_iso_date_serial(std::string_view text, m::DateSystem system) {
  std::string_view s = text;
  if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
  if (s.size() >= 5 && s[2] == ':') {
    std::size_t end = 0;
    auto t = parse_time(s, 0, end);
    if (!t || end != s.size()) return std::nullopt;
    return *t;
  }
  unsigned y, mo, d;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  unsigned dim = kDays[mo - 1] + (mo == 2 && leap ? 1 : 0);
  if (d > dim) return std::nullopt;
  double frac = 0.0;
  if (s.size() > 10) {
    if (s[10] != 'T' && s[10] != ' ') return std::nullopt;
    std::size_t end = 0;
    auto t = parse_time(s, 11, end);
    if (!t || end != s.size()) return std::nullopt;
    frac = *t;
  }
  std::int64_t day = days_from_civil(y, mo, d);
  std::int64_t serial;
  if (system == m::DateSystem::V1904) {
    serial = day - days_from_civil(1904, 1, 1);
  } else {
    serial = day - days_from_civil(1899, 12, 30);
    // The 1900 system counts a 29 February 1900 that never was.
    if (day < days_from_civil(1900, 3, 1)) serial -= 1;
  }
  if (serial < 0) return std::nullopt;
  return static_cast<double>(serial) + frac;
}

// ---------------------------------------------------------------- hyperlinks

Result<std::optional<m::Hyperlink>> read_hyperlink(std::string_view raw, const RelationshipMap* rels) {
  AttributeScan a(raw, {"ref", "id", "location", "tooltip", "display"});
  if (a.error()) return fail(*a.error());
  auto ref = a.get(0);
  if (!ref) return std::optional<m::Hyperlink>();
  auto range = m::parse_range(*ref);
  if (!range) return fail(SpreadsheetError::malformed(fmt::format("bad hyperlink ref {}", *ref)));
  m::Hyperlink link;
  link.range = *range;
  if (auto id = a.get(1); id && rels) {
    auto it = rels->find(*id);
    if (it != rels->end()) {
      const Relationship& r = it->second;
      if (r.external && r.type && r.type->ends_with("/hyperlink") && !r.target.empty())
        link.external_target = r.target;
    }
  }
  if (auto loc = a.get(2); loc && !loc->empty()) link.location = std::string(*loc);
  if (!link.external_target && !link.location) return std::optional<m::Hyperlink>();
  if (auto t = a.get(3)) link.tooltip = std::string(*t);
  if (auto d = a.get(4)) link.display = std::string(*d);
  return std::optional<m::Hyperlink>(std::move(link));
}

// ---------------------------------------------------------------- merges

namespace {

// A bucket quadtree over the grid holding pairwise disjoint rectangles.
// Emptiness of a subtree answers for a query that covers its whole area.
class MergeIndex {
 public:
  MergeIndex() {
    Node root{};
    root.r1 = m::kLastRow;
    root.c1 = m::kLastColumn;
    nodes_.push_back(std::move(root));
  }

  bool intersects(const m::CellRange& q) const { return query(0, q); }
  void insert(const m::CellRange& r) { insert_at(0, r); }

 private:
  static constexpr std::size_t kBucket = 16;
  struct Node {
    std::uint32_t r0 = 0, c0 = 0, r1 = 0, c1 = 0;
    std::vector<m::CellRange> items;
    std::uint32_t child[4] = {0, 0, 0, 0};  // 0: none
    std::uint32_t nchildren = 0;
    std::uint64_t count = 0;
  };
  static bool overlap(const m::CellRange& a, std::uint32_t r0, std::uint32_t c0, std::uint32_t r1,
                      std::uint32_t c1) {
    return a.start.row <= r1 && r0 <= a.end.row && a.start.col <= c1 && c0 <= a.end.col;
  }
  static bool inside(const m::CellRange& a, const Node& n) {
    return a.start.row >= n.r0 && a.end.row <= n.r1 && a.start.col >= n.c0 && a.end.col <= n.c1;
  }

  bool query(std::uint32_t i, const m::CellRange& q) const {
    const Node& n = nodes_[i];
    if (n.count == 0 || !overlap(q, n.r0, n.c0, n.r1, n.c1)) return false;
    if (q.start.row <= n.r0 && q.end.row >= n.r1 && q.start.col <= n.c0 && q.end.col >= n.c1) return true;
    for (const auto& it : n.items)
      if (overlap(q, it.start.row, it.start.col, it.end.row, it.end.col)) return true;
    for (std::uint32_t k = 0; k < n.nchildren; ++k)
      if (query(n.child[k], q)) return true;
    return false;
  }

  // Child of node i that holds r entirely, or 0.
  std::uint32_t child_for(std::uint32_t i, const m::CellRange& r) const {
    const Node& n = nodes_[i];
    for (std::uint32_t k = 0; k < n.nchildren; ++k)
      if (inside(r, nodes_[n.child[k]])) return n.child[k];
    return 0;
  }

  void split(std::uint32_t i) {
    Node n = nodes_[i];
    std::uint32_t rm = n.r0 + (n.r1 - n.r0) / 2, cm = n.c0 + (n.c1 - n.c0) / 2;
    bool sr = n.r1 > n.r0, sc = n.c1 > n.c0;
    std::vector<Node> kids;
    for (int a = 0; a < (sr ? 2 : 1); ++a)
      for (int b = 0; b < (sc ? 2 : 1); ++b) {
        Node k{};
        k.r0 = !sr ? n.r0 : (a == 0 ? n.r0 : rm + 1);
        k.r1 = !sr ? n.r1 : (a == 0 ? rm : n.r1);
        k.c0 = !sc ? n.c0 : (b == 0 ? n.c0 : cm + 1);
        k.c1 = !sc ? n.c1 : (b == 0 ? cm : n.c1);
        kids.push_back(std::move(k));
      }
    nodes_[i].nchildren = 0;
    for (auto& k : kids) {
      nodes_[i].child[nodes_[i].nchildren++] = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(std::move(k));
    }
    std::vector<m::CellRange> keep;
    std::vector<m::CellRange> items = std::move(nodes_[i].items);
    for (const auto& r : items) {
      if (std::uint32_t c = child_for(i, r)) {
        nodes_[c].items.push_back(r);
        nodes_[c].count++;
      } else {
        keep.push_back(r);
      }
    }
    nodes_[i].items = std::move(keep);
  }

  void insert_at(std::uint32_t i, const m::CellRange& r) {
    for (;;) {
      nodes_[i].count++;
      if (nodes_[i].nchildren > 0) {
        if (std::uint32_t c = child_for(i, r)) {
          i = c;
          continue;
        }
        nodes_[i].items.push_back(r);
        return;
      }
      nodes_[i].items.push_back(r);
      const Node& n = nodes_[i];
      if (n.items.size() > kBucket && (n.r1 > n.r0 || n.c1 > n.c0)) split(i);
      return;
    }
  }

  std::vector<Node> nodes_;
};

}  // namespace

std::vector<m::CellRange> remove_overlapping_merges(const std::vector<m::CellRange>& merges) {
  std::vector<m::CellRange> kept;
  kept.reserve(merges.size());
  MergeIndex index;
  for (const auto& r : merges) {
    m::CellRange n = r.normalized();
    if (index.intersects(n)) continue;
    index.insert(n);
    kept.push_back(r);
  }
  return kept;
}

// ---------------------------------------------------------------- worksheet

Result<m::Sheet> read_worksheet(const WorksheetInput& in, SharedFormulaBudget& workbook_budget,
                                WorksheetByproducts& bp) {
  m::Sheet sheet{std::string(in.name)};
  XmlReader r(in.bytes);
  const auto& sst = *in.shared_strings;

  std::uint64_t cell_count = 0, link_count = 0;
  bool in_row = false, row_seen = false;
  std::uint32_t current_row = 0;
  std::uint64_t cursor = 0;
  OpenCell cell;
  bool open = false;
  SharedFormulaState shared;
  SharedFormulaBudget budget = workbook_budget;
  budget.sheet = kSharedFormulaSheetBudget;

  std::vector<std::pair<m::CellPos, std::uint64_t>> sst_cells;
  std::vector<m::CellPos> missing;
  std::vector<std::pair<m::CellPos, std::string>> rich;
  std::vector<std::pair<std::uint32_t, double>> heights, src_heights;
  std::vector<ColumnSpan> widths, src_widths;
  std::string scratch;

  auto malformed = [](std::string what) { return fail(SpreadsheetError::malformed(std::move(what))); };

  for (;;) {
    auto ev = r.next_event();
    if (!ev) return fail(std::move(ev.error()));
    if (ev->kind == XmlEventKind::Eof) break;
    const std::string_view name = local_name(*ev);
    if (ev->kind == XmlEventKind::EndTag) {
      if (name == "c") {
        if (!open) {
          ++cursor;
          continue;
        }
        open = false;
        if (cell.has_f && !cell.has_v && !cell.has_is) missing.push_back(m::CellPos{cell.row, cell.col});
        m::CellValue value;
        switch (cell.type) {
          case CellType::Bool:
            value = m::CellValue::boolean(cell.has_v && cell.v == "1");
            break;
          case CellType::Error:
            if (!cell.has_v) value = m::CellValue::text(m::SharedText());
            else if (auto e = m::error_from_text(cell.v)) value = m::CellValue::error(*e);
            else value = m::CellValue::text(cell.v);
            break;
          case CellType::Shared:
            if (cell.has_v) {
              if (auto idx = parse_u64(trim_white_space(cell.v)); idx && *idx < sst.size()) {
                value = m::CellValue::text(sst[*idx]);  // shares the table's buffer
                sst_cells.emplace_back(m::CellPos{cell.row, cell.col}, *idx);
              }
            }
            break;
          case CellType::Str:
            value = cell.has_v ? m::CellValue::text(decode_x_escapes(cell.v)) : m::CellValue::text(m::SharedText());
            break;
          case CellType::Inline:
            if (cell.has_is) {
              std::string decoded = decode_x_escapes(cell.is);
              value = m::CellValue::text(decoded);
              if (cell.is_has_run) rich.emplace_back(m::CellPos{cell.row, cell.col}, std::move(decoded));
            }
            break;
          case CellType::Date:
          case CellType::Number:
            if (cell.has_v) {
              std::string_view t = trim_white_space(cell.v);
              if (!t.empty()) {
                auto d = cell.type == CellType::Date ? parse_iso_date_serial(t, in.date_system) : parse_float(t);
                if (!d) return malformed(fmt::format("bad number {}", cell.v));
                value = m::CellValue::number(*d);
              }
            }
            break;
        }
        if (!value.is_empty() || cell.has_f || cell.style) {
          m::Cell c;
          c.value = std::move(value);
          c.style = cell.style;
          if (cell.has_f) c.formula = m::SharedText(cell.f);
          sheet.cells.insert_or_assign(cell.row, cell.col, std::move(c));
        }
        ++cursor;
      } else if (name == "row") {
        in_row = false;
      }
      continue;
    }
    if (ev->kind != XmlEventKind::StartTag) continue;

    if (name == "c") {
      if (++cell_count > kMaxCells) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyCells));
      AttributeScan a(ev->body, {"r", "s", "t"});
      if (a.error()) return fail(*a.error());
      std::uint32_t row, col;
      if (auto ref = a.get(0)) {
        auto p = m::parse_cell_address(*ref);
        if (!p) return malformed(fmt::format("bad cell ref {}", *ref));
        row = p->row;
        col = p->col;
        cursor = col;
      } else {
        row = in_row ? current_row : 0;
        // Cells past the last column have no place in the grid.
        if (cursor > m::kLastColumn) return malformed(fmt::format("index out of range {}", cursor + 1));
        col = static_cast<std::uint32_t>(cursor);
      }
      cell.row = row;
      cell.col = col;
      cell.style = a.get(1) ? parse_u32(*a.get(1)) : std::nullopt;
      cell.type = cell_type(a.get(2));
      cell.has_v = cell.has_is = cell.is_has_run = cell.has_f = false;
      cell.v.clear();
      cell.is.clear();
      cell.f.clear();
      open = true;
    } else if (name == "v") {
      if (open) {
        auto t = r.read_element_text(cell.v);
        if (!t) return fail(std::move(t.error()));
        cell.has_v = true;
      } else {
        auto t = r.read_element_text(scratch);
        if (!t) return fail(std::move(t.error()));
      }
    } else if (name == "is") {
      auto t = r.read_text_content(open ? cell.is : scratch);
      if (!t) return fail(std::move(t.error()));
      if (open) {
        cell.has_is = true;
        cell.is_has_run = *t;
      }
    } else if (name == "f") {
      AttributeScan a(ev->body, {"t", "ref", "si"});
      if (a.error()) return fail(*a.error());
      std::optional<std::string> ft, ref, si;
      if (a.get(0)) ft = std::string(*a.get(0));
      if (a.get(1)) ref = std::string(*a.get(1));
      if (a.get(2)) si = std::string(*a.get(2));
      std::string& text = open ? cell.f : scratch;
      auto t = r.read_element_text(text);
      if (!t) return fail(std::move(t.error()));
      if (!open) continue;
      if (ft == "array") {
        if (auto range = array_formula_range(ref, cell.row, cell.col))
          sheet.array_formulas.insert_or_assign(m::CellPos{cell.row, cell.col}, *range);
      } else if (ft == "shared") {
        auto rec = record_shared_formula(shared, budget, si, ref, cell.row, cell.col, text);
        if (!rec) return fail(std::move(rec.error()));
      }
      cell.has_f = true;
    } else if (name == "row") {
      AttributeScan a(ev->body, {"r", "ht", "hidden"});
      if (a.error()) return fail(*a.error());
      std::uint32_t index;
      if (auto rv = a.get(0)) {
        auto n = parse_u32(*rv);
        if (!n) return malformed(fmt::format("bad index {}", *rv));
        if (*n == 0 || *n > m::kMaxRows) return malformed(fmt::format("index out of range {}", *rv));
        index = *n - 1;
      } else {
        std::uint64_t next = row_seen ? std::uint64_t(current_row) + 1 : 0;
        if (next > m::kLastRow) return malformed(fmt::format("index out of range {}", next + 1));
        index = static_cast<std::uint32_t>(next);
      }
      current_row = index;
      row_seen = true;
      std::optional<double> ht = a.get(1) ? parse_float(*a.get(1)) : std::nullopt;
      if (ht) src_heights.emplace_back(index, *ht);
      bool hidden = a.get(2) && parse_bool(*a.get(2));
      if (hidden) heights.emplace_back(index, 0.0);
      else if (ht) heights.emplace_back(index, *ht);
      in_row = true;
      cursor = 0;
    } else if (name == "col") {
      AttributeScan a(ev->body, {"hidden", "width", "style", "min", "max"});
      if (a.error()) return fail(*a.error());
      bool hidden = a.get(0) && parse_bool(*a.get(0));
      double width_value = 0.0;
      bool has_width = false;
      if (a.get(1))
        if (auto w = parse_float(*a.get(1))) {
          width_value = *w;
          has_width = true;
        }
      std::optional<std::uint32_t> style = a.get(2) ? parse_u32(*a.get(2)) : std::nullopt;
      if (!style && !hidden && !has_width) continue;
      std::uint32_t lo = 1;
      if (a.get(3))
        if (auto v = parse_u32(*a.get(3))) lo = *v;
      if (lo == 0) lo = 1;
      if (lo > m::kMaxColumns) lo = m::kMaxColumns;
      std::uint32_t hi = lo;
      if (a.get(4))
        if (auto v = parse_u32(*a.get(4))) hi = *v;
      hi = std::clamp(hi, lo, m::kMaxColumns);
      if (style) {
        if (sheet.column_styles.size() >= kMaxColumnStyles)
          return fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyColumnStyles));
        sheet.column_styles.push_back(m::ColumnStyle{lo - 1, hi - 1, *style});
      }
      if (!hidden && !has_width) continue;
      double record = 0.0;
      if (!hidden && width_value > 0) record = width_value;
      widths.push_back(ColumnSpan{lo - 1, hi - 1, record});
      if (has_width) src_widths.push_back(ColumnSpan{lo - 1, hi - 1, width_value});
    } else if (name == "pane") {
      if (sheet.freeze_pane) continue;
      AttributeScan a(ev->body, {"state", "ySplit", "xSplit", "topLeftCell"});
      if (a.error()) return fail(*a.error());
      auto state = a.get(0);
      if (!state || (*state != "frozen" && *state != "frozenSplit")) continue;
      auto split = [&](std::size_t slot, double cap) -> std::uint32_t {
        auto v = a.get(slot);
        if (!v) return 0;
        auto d = parse_float(*v);
        if (!d || !std::isfinite(*d) || *d < 0 || std::floor(*d) != *d) return 0;
        return static_cast<std::uint32_t>(std::min(*d, cap));
      };
      std::uint32_t ys = split(1, m::kMaxRows), xs = split(2, m::kMaxColumns);
      if (ys == 0 && xs == 0) continue;
      m::CellRef tl{std::min(ys, m::kLastRow), std::min(xs, m::kLastColumn), false, false};
      if (auto t = a.get(3))
        if (auto p = m::parse_cell_address(*t)) tl = *p;
      sheet.freeze_pane = m::FreezePane{ys, xs, tl};
    } else if (name == "hyperlink") {
      if (++link_count > kMaxHyperlinks) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyHyperlinks));
      auto link = read_hyperlink(ev->body, in.relationships);
      if (!link) return fail(std::move(link.error()));
      if (*link) sheet.hyperlinks.push_back(std::move(**link));
    } else if (name == "mergeCell") {
      AttributeScan a(ev->body, {"ref"});
      if (a.error()) return fail(*a.error());
      auto ref = a.get(0);
      if (!ref) continue;
      auto range = m::parse_range(*ref);
      if (!range) return malformed(fmt::format("bad merge ref {}", *ref));
      sheet.merges.push_back(*range);
    } else if (name == "sheetFormatPr") {
      AttributeScan a(ev->body, {"defaultRowHeight", "customHeight", "zeroHeight"});
      if (a.error()) return fail(*a.error());
      std::optional<double> h = a.get(0) ? parse_float(*a.get(0)) : std::nullopt;
      if (h && !(std::isfinite(*h) && *h >= 0 && *h <= m::kMaxRowHeight)) h.reset();
      sheet.default_row_height = h;
      sheet.custom_height = a.get(1) && parse_bool(*a.get(1));
      sheet.zero_height = a.get(2) && parse_bool(*a.get(2));
    }
  }

  auto ex = expand_shared_formulas(shared, budget, sheet.cells);
  if (!ex) return fail(std::move(ex.error()));
  sheet.cells.pack();
  workbook_budget.workbook = budget.workbook;
  sheet.merges = remove_overlapping_merges(sheet.merges);
  sheet.column_widths = paint_columns(widths);
  sheet.row_heights = to_flat_map(heights);

  bp.shared_string_cells = to_flat_map(sst_cells);
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  bp.inline_string_cells.missing_result_cells = std::move(missing);
  bp.inline_string_cells.inline_rich_texts = to_flat_map(rich);
  bp.source_dimensions.column_widths = paint_columns(src_widths);
  bp.source_dimensions.row_heights = to_flat_map(src_heights);
  return sheet;
}

}  // namespace vantreo::read
