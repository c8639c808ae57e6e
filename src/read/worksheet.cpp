#include "read/worksheet.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/a1.hpp"
#include "base/calendar.hpp"
#include "base/utf8.hpp"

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

inline CellType cell_type(std::optional<std::string_view> t) noexcept {
  if (!t) return CellType::Number;
  if (t->size() == 1) {
    switch ((*t)[0]) {
      case 'b': return CellType::Bool;
      case 'e': return CellType::Error;
      case 's': return CellType::Shared;
      case 'd': return CellType::Date;
      default: return CellType::Number;
    }
  }
  if (*t == "str") return CellType::Str;
  if (*t == "inlineStr") return CellType::Inline;
  return CellType::Number;
}

// Cell values rarely have white space around them: skip the full trim then.
inline std::string_view trim_cell_text(std::string_view s) noexcept {
  auto plain = [](char c) { return static_cast<unsigned char>(c) > ' ' && static_cast<unsigned char>(c) < 0x80; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  return trim_white_space(s);
}

// What the children of one cell element held, as text read from the part.
struct CellContent {
  bool has_v = false;
  bool has_is = false;
  bool is_has_run = false;
  bool has_f = false;
  // The value of a number cell or the index of a shared one, when it was
  // read together with v.
  bool has_number = false;
  bool has_index = false;
  double number = 0;
  std::uint64_t index = 0;
  std::string_view v, is, f;
};

// ---------------------------------------------------------------- dates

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
  std::int64_t day = base::days_from_civil(y, mo, d);
  std::int64_t serial;
  if (system == m::DateSystem::V1904) {
    serial = day - base::days_from_civil(1904, 1, 1);
  } else {
    serial = day - base::days_from_civil(1899, 12, 30);
    // The 1900 system counts a 29 February 1900 that never was.
    if (day < base::days_from_civil(1900, 3, 1)) serial -= 1;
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

// ---------------------------------------------------------------- rows and cells

namespace {

// A cell reference of letters then digits, no "$", inside the grid: the form
// nearly every r attribute has, read here without the general parser. From
// the front of [p, e): past its last digit, or null when the letters and
// digits there are no such reference.
inline const char* plain_cell_ref_at(const char* p, const char* e, m::CellPos& pos) noexcept {
  constexpr std::ptrdiff_t kMaxLetters = 3, kMaxDigits = 7;
  const char* const letters = p;
  const auto col = base::read_column_letters(std::string_view(p, static_cast<std::size_t>(e - p)), m::kMaxColumns, kMaxLetters);
  const auto c = static_cast<std::uint32_t>(col.column);
  p += col.length;
  const char* const digits = p;
  std::uint32_t r = 0;
  constexpr std::ptrdiff_t kWord = 8;
  if (e - p >= kWord) {
    // Eight digits are one too many: the count alone refuses them below.
    const std::uint64_t w = load8_bytes(p);
    const int n = leading_digits(w);
    r = digits_value(w, n);
    p += n;
  } else {
    for (; p < e && p - digits <= kMaxDigits; ++p) {
      const unsigned d = static_cast<unsigned char>(*p) - unsigned('0');
      if (d > 9) break;
      r = r * 10 + d;
    }
  }
  if (digits == letters || p == digits || p - digits > kMaxDigits) return nullptr;
  if (c > m::kMaxColumns || r < 1 || r > m::kMaxRows) return nullptr;
  pos = m::CellPos{r - 1, c - 1};
  return p;
}
inline bool plain_cell_ref(std::string_view s, m::CellPos& pos) noexcept {
  const char* const e = s.data() + s.size();
  return plain_cell_ref_at(s.data(), e, pos) == e;
}

// The state of rows and cells while a sheet is read. Both the event reader
// and the plain-run scanner below feed it, one construct at a time, in
// document order.
class SheetCells {
 public:
  SheetCells(m::Sheet& sheet, const WorksheetInput& in, SharedFormulaBudget& workbook_budget)
      : sheet_(sheet), in_(in), sst_(*in.shared_strings), budget_(workbook_budget) {
    budget_.sheet = kSharedFormulaSheetBudget;
    // The tally keeps a counter per text of the table: worth it when the
    // sheet could hold many shared cells beside the table's size.
    constexpr std::size_t kSharedCellBytes = 16;
    if (sst_.size() <= in.bytes.size() / kSharedCellBytes) tally_.emplace(std::span(sst_.vec()));
  }

  Result<void> start_row(std::optional<std::string_view> r, std::optional<std::string_view> ht,
                         std::optional<std::string_view> hidden, std::optional<std::string_view> s = std::nullopt,
                         std::optional<std::string_view> custom_format = std::nullopt) {
    std::uint32_t index;
    if (r) {
      auto n = parse_u32(*r);
      if (!n) return malformed(fmt::format("bad index {}", *r));
      if (*n == 0 || *n > m::kMaxRows) return malformed(fmt::format("index out of range {}", *r));
      index = *n - 1;
    } else {
      std::uint64_t next = row_seen_ ? std::uint64_t(current_row_) + 1 : 0;
      if (next > m::kLastRow) return malformed(fmt::format("index out of range {}", next + 1));
      index = static_cast<std::uint32_t>(next);
    }
    current_row_ = index;
    row_seen_ = true;
    std::optional<double> height = ht ? parse_float(*ht) : std::nullopt;
    if (height) src_heights_.emplace_back(index, *height);
    // A formatted row: what a cell typed into it takes.
    if (custom_format && parse_bool(*custom_format) && s)
      if (auto xf = parse_u32(*s)) row_styles_.emplace_back(index, *xf);
    // Excel lays out no row taller than its limit, and writes back what it read.
    if (hidden && parse_bool(*hidden)) heights_.emplace_back(index, 0.0);
    else if (height) heights_.emplace_back(index, *height > m::kMaxRowHeight ? m::kMaxRowHeight : *height);
    in_row_ = true;
    cursor_ = 0;
    return {};
  }
  void end_row() noexcept { in_row_ = false; }
  // The row being read, if any.
  std::optional<std::uint32_t> open_row() const noexcept {
    return in_row_ ? std::optional<std::uint32_t>(current_row_) : std::nullopt;
  }

  // `read_ref` is where r points when it was read with the tag.
  [[gnu::always_inline]] Result<void> start_cell(std::optional<std::string_view> r, std::optional<std::string_view> s,
                                                 std::optional<std::string_view> t,
                                                 const m::CellPos* read_ref = nullptr,
                                                 std::optional<std::string_view> cm = std::nullopt) {
    if (++cell_count_ > kMaxCells) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TooManyCells));
    if (r) {
      m::CellPos pos;
      if (read_ref) {
        pos = *read_ref;
      } else if (!plain_cell_ref(*r, pos)) {
        auto p = m::parse_cell_address(*r);
        if (!p) return malformed(fmt::format("bad cell ref {}", *r));
        pos = m::CellPos{p->row, p->col};
      }
      row_ = pos.row;
      col_ = pos.col;
      cursor_ = col_;
      if (in_row_ && row_ != current_row_) cells_off_their_rows_ = true;
    } else {
      row_ = in_row_ ? current_row_ : 0;
      // Cells past the last column have no place in the grid.
      if (cursor_ > m::kLastColumn) return malformed(fmt::format("index out of range {}", cursor_ + 1));
      col_ = static_cast<std::uint32_t>(cursor_);
    }
    style_ = s ? parse_u32(*s) : std::nullopt;
    type_ = cell_type(t);
    cm_ = cm ? parse_u32(*cm) : std::nullopt;
    return {};
  }

  // The f element of the open cell.
  Result<void> formula(std::optional<std::string_view> ft, std::optional<std::string_view> ref,
                       std::optional<std::string_view> si, std::string_view text) {
    if (ft == "array") {
      if (auto range = array_formula_range(ref, row_, col_)) {
        // Without the dynamic-array mark it is a legacy array: it fills the range it was entered over.
        const bool dynamic = cm_ && in_.cell_metadata && in_.cell_metadata->names_dynamic(*cm_);
        sheet_.array_formulas.insert_or_assign(m::CellPos{row_, col_}, m::ArrayRange{*range, !dynamic});
        if (cm_) dynamic_arrays_.emplace_back(m::CellPos{row_, col_}, *cm_);
      }
    } else if (ft == "shared") {
      return record_shared_formula(shared_, budget_, si, ref, row_, col_, formula_text(text));
    }
    return {};
  }
  // Formula text carries characters XML cannot as escapes ("_x0001_").
  std::string_view formula_text(std::string_view f) {
    if (f.find("_x") == std::string_view::npos) return f;
    decoded_formula_ = decode_x_escapes(f);
    return decoded_formula_;
  }

  Result<void> finish_cell(const CellContent& cell) {
    const m::CellPos pos{row_, col_};
    if (cell.has_f && !cell.has_v && !cell.has_is) missing_.push_back(pos);
    m::CellValue value;
    switch (type_) {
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
          if (auto idx = cell.has_index ? std::optional(cell.index) : parse_u64(trim_cell_text(cell.v)))
            value = shared_value(*idx, pos);
        }
        break;
      case CellType::Str:
        value = cell.has_v ? m::CellValue::text(decode_x_escapes(cell.v)) : m::CellValue::text(m::SharedText());
        break;
      case CellType::Inline:
        if (cell.has_is) {
          std::string decoded = decode_x_escapes(cell.is);
          value = m::CellValue::text(decoded);
          if (cell.is_has_run) rich_.emplace_back(pos, std::move(decoded));
        }
        break;
      case CellType::Date:
      case CellType::Number:
        if (cell.has_number) {
          value = m::CellValue::number(cell.number);
        } else if (cell.has_v) {
          std::string_view t = trim_cell_text(cell.v);
          if (!t.empty()) {
            auto d = type_ == CellType::Date ? parse_iso_date_serial(t, in_.date_system) : parse_float(t);
            if (!d) return malformed(fmt::format("bad number {}", cell.v));
            value = m::CellValue::number(*d);
          }
        }
        break;
    }
    if (!value.is_empty() || cell.has_f || style_)
      sheet_.cells.insert_or_assign(
          row_, col_,
          m::Cell{.formula = cell.has_f ? m::SharedText(formula_text(cell.f)) : m::SharedText(), .value = std::move(value),
                  .style = style_});
    ++cursor_;
    return {};
  }
  // finish_cell for a number cell without a formula whose value was read
  // as a number: nearly every cell of a big sheet of figures.
  [[gnu::always_inline]] void finish_number_cell(double number) {
    sheet_.cells.insert_or_assign(
        row_, col_, m::Cell{.formula = m::SharedText(), .value = m::CellValue::number(number), .style = style_});
    ++cursor_;
  }
  // finish_cell for a shared cell without a formula whose index was read
  // with its v: the other common cell of a big sheet.
  [[gnu::always_inline]] void finish_shared_cell(std::uint64_t index) {
    m::CellValue value = shared_value(index, m::CellPos{row_, col_});
    if (!value.is_empty() || style_)
      sheet_.cells.insert_or_assign(row_, col_, m::Cell{.formula = m::SharedText(), .value = std::move(value), .style = style_});
    ++cursor_;
  }
  // The end tag of a cell whose start tag was not met still moves the cursor.
  void skip_cell() noexcept { ++cursor_; }

  Result<void> finish(WorksheetByproducts& bp, SharedFormulaBudget& workbook_budget) {
    auto ex = expand_shared_formulas(shared_, budget_, sheet_.cells);
    if (!ex) return fail(std::move(ex.error()));
    workbook_budget.workbook = budget_.workbook;
    sheet_.row_heights = to_flat_map(heights_);
    bp.shared_string_cells = sst_out_of_order_ ? to_flat_map(sst_cells_) : std::move(sst_map_);
    bp.dynamic_array_anchors = to_flat_map(dynamic_arrays_);
    std::sort(missing_.begin(), missing_.end());
    missing_.erase(std::unique(missing_.begin(), missing_.end()), missing_.end());
    bp.inline_string_cells.missing_result_cells = std::move(missing_);
    bp.inline_string_cells.inline_rich_texts = to_flat_map(rich_);
    bp.source_dimensions.row_heights = to_flat_map(src_heights_);
    bp.row_styles = to_flat_map(row_styles_);
    bp.cells_off_their_rows = cells_off_their_rows_;
    return {};
  }

  std::uint32_t row() const noexcept { return row_; }
  std::uint32_t col() const noexcept { return col_; }

 private:
  static Result<void> malformed(std::string what) { return fail(SpreadsheetError::malformed(std::move(what))); }

  // The table's text at `index`, sharing its buffer, noted as the cell's;
  // nothing for an index past the table.
  m::CellValue shared_value(std::uint64_t index, m::CellPos pos) {
    if (index >= sst_.size()) return {};
    m::CellValue value = m::CellValue::text(tally_ ? tally_->copy(index) : sst_[index].unshared_copy());
    note_shared_cell(pos, index);
    return value;
  }

  // Shared cells in key order, as nearly every sheet has them, go straight
  // into the by-product: a side list copied over at the end would write
  // fresh memory twice. The first one out of order moves them to the list.
  void note_shared_cell(m::CellPos pos, std::uint64_t index) {
    if (!sst_out_of_order_) {
      if (sst_map_.empty() || last_sst_pos_ < pos) {
        sst_map_.insert_or_assign(pos, index);
        last_sst_pos_ = pos;
        return;
      }
      sst_cells_.assign(sst_map_.begin(), sst_map_.end());
      sst_map_.clear();
      sst_out_of_order_ = true;
    }
    sst_cells_.emplace_back(pos, index);
  }

  m::Sheet& sheet_;
  const WorksheetInput& in_;
  const m::CowVector<m::SharedText>& sst_;
  SharedFormulaBudget budget_;
  SharedFormulaState shared_;
  std::uint64_t cell_count_ = 0;
  bool in_row_ = false, row_seen_ = false, cells_off_their_rows_ = false;
  std::uint32_t current_row_ = 0;
  std::uint64_t cursor_ = 0;
  // The open cell.
  std::uint32_t row_ = 0, col_ = 0;
  CellType type_ = CellType::Number;
  std::optional<std::uint32_t> style_;
  std::optional<std::uint32_t> cm_;

  std::optional<m::SharedTextTally> tally_;
  static_assert(kMaxCells <= m::SharedTextTally::kMaxCopies);

  SharedStringCells sst_map_;
  m::CellPos last_sst_pos_;
  bool sst_out_of_order_ = false;
  std::vector<std::pair<m::CellPos, std::uint64_t>> sst_cells_;
  std::vector<m::CellPos> missing_;
  std::vector<std::pair<m::CellPos, std::string>> rich_;
  std::vector<std::pair<std::uint32_t, double>> heights_, src_heights_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> row_styles_;
  std::vector<std::pair<m::CellPos, std::uint32_t>> dynamic_arrays_;
  std::string decoded_formula_;
};

// ---------------------------------------------------------------- plain runs

inline bool is_plain_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.';
}

// The attributes of one start tag whose values need no unescaping.
struct PlainAttributes {
  static constexpr std::size_t kMax = 8;
  std::string_view names[kMax];
  std::string_view locals[kMax];
  std::string_view values[kMax];
  std::size_t count = 0;
  // First by local name, as AttributeScan finds it.
  std::optional<std::string_view> get(std::string_view local) const noexcept {
    for (std::size_t i = 0; i < count; ++i)
      if (same_name(locals[i], local)) return values[i];
    return std::nullopt;
  }
};

// From the ">" or "/" that ends a start tag: past its end, or null when the
// "/" is not followed by ">".
inline const char* past_tag_end(const char* p, const char* e, bool& empty) noexcept {
  if (*p == '>') {
    empty = false;
    return p + 1;
  }
  if (p + 1 < e && p[1] == '>') {
    empty = true;
    return p + 2;
  }
  return nullptr;
}

// The closing quote of an attribute value needing no unescaping, or null
// (a reference, "<", a tab or a line break in it, or no closing quote).
inline const char* plain_value_end(const char* p, const char* e, char quote) noexcept {
  // The bytes that end a value or forbid it, and quotes.
  static constexpr auto kStops = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'&', '<', '\t', '\n', '\r', '"', '\''}) t[c] = true;
    return t;
  }();
  constexpr std::uint64_t kOnes = 0x0101010101010101, kTops = 0x8080808080808080;
  constexpr std::uint64_t kBelowStops = 0x28 * kOnes;  // every stop but '<' lies below '('
  for (;;) {
    // Eight bytes at a time straight to the first that could be a stop;
    // only the lowest flag is sure (borrows run upward), and only it is used.
    if (e - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      const std::uint64_t lt = v ^ ('<' * kOnes);
      const std::uint64_t flags = (((v - kBelowStops) & ~v) | ((lt - kOnes) & ~lt)) & kTops;
      if (!flags) {
        p += 8;
        continue;
      }
      p += std::countr_zero(flags) / 8;
    } else if (p >= e) {
      return nullptr;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == static_cast<unsigned char>(quote)) return p;
    if (kStops[c] && c != '"' && c != '\'') return nullptr;
    ++p;
  }
}

// Reads a start tag's attributes from just past its name through its ">"
// or "/>". Null for anything the event reader might read otherwise or
// refuse: white space around "=", references or white space in a value,
// a duplicate name, an unusual character.
const char* read_plain_tag(const char* p, const char* e, PlainAttributes& out, bool& empty) noexcept {
  out.count = 0;
  for (;;) {
    const char* gap = p;
    while (p < e && opc::is_xml_space(*p)) ++p;
    if (p >= e) return nullptr;
    if (*p == '>' || *p == '/') return past_tag_end(p, e, empty);
    if (p == gap || out.count == PlainAttributes::kMax) return nullptr;
    const char* name = p;
    const char* colon = nullptr;
    for (; p < e && is_plain_name_char(*p); ++p)
      if (*p == ':' && !colon) colon = p;
    if (p == name || p + 1 >= e || *p != '=') return nullptr;
    const char quote = p[1];
    if (quote != '"' && quote != '\'') return nullptr;
    p += 2;
    const char* value = p;
    p = plain_value_end(p, e, quote);
    if (!p) return nullptr;
    const std::string_view n(name, static_cast<std::size_t>(value - 2 - name));
    // A declaration changes what names mean: the event reader tracks it.
    if (n.starts_with("xmlns")) return nullptr;
    for (std::size_t i = 0; i < out.count; ++i)
      if (same_name(out.names[i], n)) return nullptr;
    out.names[out.count] = n;
    out.locals[out.count] = colon ? std::string_view(colon + 1, static_cast<std::size_t>(value - 2 - colon - 1)) : n;
    out.values[out.count] = std::string_view(value, static_cast<std::size_t>(p - value));
    ++out.count;
    ++p;
  }
}

// The attributes a cell's start tag nearly always has.
struct CellTag {
  std::optional<std::string_view> r, s, t;
  // Where r points, when the tag's reading took it as a plain reference.
  bool ref_read = false;
  m::CellPos ref;
  std::optional<std::string_view> cm;  // read only from tags with other attributes
};

// A cell's start tag from just past "<c" when it holds only unprefixed r, s
// and t attributes, each at most once, after single spaces and in double
// quotes; null for any other form, which read_plain_tag then reads. What it
// takes, read_plain_tag would read the same way.
const char* read_cell_tag(const char* p, const char* e, CellTag& out, bool& empty) noexcept {
  constexpr std::ptrdiff_t kNameAndQuote = 4;  // ` r="`
  for (;;) {
    if (p >= e) return nullptr;
    if (*p == '>' || *p == '/') return past_tag_end(p, e, empty);
    if (*p != ' ' || e - p <= kNameAndQuote || p[2] != '=' || p[3] != '"') return nullptr;
    std::optional<std::string_view>* slot = p[1] == 'r' ? &out.r : p[1] == 's' ? &out.s : p[1] == 't' ? &out.t : nullptr;
    if (!slot || *slot) return nullptr;
    const char* value = p + kNameAndQuote;
    // A plain reference is read where its closing quote is looked for.
    if (slot == &out.r)
      if (const char* q = plain_cell_ref_at(value, e, out.ref); q && q < e && *q == '"') {
        out.r = std::string_view(value, static_cast<std::size_t>(q - value));
        out.ref_read = true;
        p = q + 1;
        continue;
      }
    const char* q = plain_value_end(value, e, '"');
    if (!q) return nullptr;
    *slot = std::string_view(value, static_cast<std::size_t>(q - value));
    p = q + 1;
  }
}

// "<name" followed by what ends a tag name.
inline bool at_start_tag(const char* p, const char* e, std::string_view name) noexcept {
  const std::size_t n = name.size() + 1;
  if (static_cast<std::size_t>(e - p) <= n || p[0] != '<' || std::memcmp(p + 1, name.data(), name.size()) != 0)
    return false;
  const char c = p[n];
  return opc::is_xml_space(c) || c == '>' || c == '/';
}
// "</name>" exactly.
inline bool at_end_tag(const char* p, const char* e, std::string_view name) noexcept {
  const std::size_t n = name.size();
  return static_cast<std::size_t>(e - p) >= n + 3 && p[0] == '<' && p[1] == '/' &&
         std::memcmp(p + 2, name.data(), n) == 0 && p[n + 2] == '>';
}

// Skips sixteen-byte blocks of ASCII holding no "<", "&" or carriage
// return. The "<" that ends the run when nothing needing a look of its own
// comes before it; else null, with `p` at the block that needs a look (or
// the last few bytes). Inline: a cell's value is read through it.
[[gnu::always_inline]] inline const char* plain_ascii_run([[maybe_unused]] const char*& p,
                                                          [[maybe_unused]] const char* e) noexcept {
#if defined(__SSE2__)
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned lt = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('<'))));
    const unsigned other = static_cast<unsigned>(_mm_movemask_epi8(
                               _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('&')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))))) |
                           static_cast<unsigned>(_mm_movemask_epi8(v));
    if (!(lt | other)) {
      p += 16;
      continue;
    }
    if (lt && (other & ((lt & -lt) - 1)) == 0) return p + __builtin_ctz(lt);
    return nullptr;
  }
#endif
  return nullptr;
}

// Character data from p to the next "<", references resolved into `buffer`
// when there are any. Null at a carriage return, a reference the reader
// would refuse or bytes that are not UTF-8.
const char* read_plain_text(const char* p, const char* e, std::string& buffer, bool append,
                            std::string_view& out) {
  const char* start = p;
  unsigned char high = 0;
  const char* amp = nullptr;
  if (const char* lt = plain_ascii_run(p, e); lt && !append) {
    out = std::string_view(start, static_cast<std::size_t>(lt - start));
    return lt;
  }
  for (; p < e && *p != '<'; ++p) {
    const char c = *p;
    high |= static_cast<unsigned char>(c);
    if (c == '\r') return nullptr;
    if (c == '&' && !amp) amp = p;
  }
  if (p >= e) return nullptr;
  const std::string_view run(start, static_cast<std::size_t>(p - start));
  if (high >= 0x80 && !base::utf8_valid(run)) return nullptr;
  if (!amp && !append) {
    out = run;
    return p;
  }
  if (!append) buffer.clear();
  const char* q = start;
  while (q < p) {
    if (*q != '&') {
      const char* next = std::find(q, p, '&');
      buffer.append(q, static_cast<std::size_t>(next - q));
      q = next;
      continue;
    }
    const char* name = q + 1;
    const char* semi = name;
    while (semi < p && *semi != ';' && *semi != '&' && !opc::is_xml_space(*semi)) ++semi;
    if (semi >= p || *semi != ';' || semi == name) return nullptr;
    if (!opc::xml_resolve_reference(std::string_view(name, static_cast<std::size_t>(semi - name)), buffer))
      return nullptr;
    q = semi + 1;
  }
  out = buffer;
  return p;
}

// Reads runs of row tags and plain cells straight from the part's text,
// where the event reader would spend most of a big sheet's time. A
// construct (a row start or end tag, a whole cell) is taken only when it is
// read whole and plain; at anything else the scanner hands the text back
// before that construct, so the event reader reads it, with the same
// results and the same errors.
class PlainRunScanner {
 public:
  PlainRunScanner(XmlReader& reader, SheetCells& cells, const bool& in_data)
      : r_(reader), cells_(cells), in_data_(in_data) {}

  Result<void> run() {
    const std::string_view text = r_.text();
    const char* const begin = text.data();
    const char* const e = begin + text.size();
    const char* p = begin + r_.position();
    for (;;) {
      const char* at = p;
      while (p < e && *p != '<' && *p != '&') ++p;
      if (p >= e || *p == '&') return stop(at);
      if (at_start_tag(p, e, "c")) {
        auto taken = cell(p, e);
        if (!taken) return fail(std::move(taken.error()));
        if (!*taken) return stop(p);
        continue;
      }
      if (at_start_tag(p, e, "row")) {
        bool empty = false;
        const char* end = read_plain_tag(p + 4, e, attrs_, empty);
        if (!end || r_.depth() != 2 || !in_data_) return stop(p);
        auto ok = cells_.start_row(attrs_.get("r"), attrs_.get("ht"), attrs_.get("hidden"), attrs_.get("s"),
                                   attrs_.get("customFormat"));
        if (!ok) return ok;
        if (empty) cells_.end_row();
        else r_.opened(static_cast<std::size_t>(p + 1 - begin), 3);
        p = end;
        continue;
      }
      if (at_end_tag(p, e, "row") && r_.depth() >= 2 && r_.innermost_open_name() == "row") {
        r_.closed();
        cells_.end_row();
        p += 6;
        continue;
      }
      return stop(p);
    }
  }

 private:
  Result<void> stop(const char* at) {
    r_.resume_at(static_cast<std::size_t>(at - r_.text().data()));
    return {};
  }

  // A whole plain cell from its "<c": true when taken, false to hand back.
  Result<bool> cell(const char*& at, const char* e) {
    // Reset by its flags: zeroing the whole tag per cell costs a string store.
    CellTag& tag = tag_;
    tag.r.reset();
    tag.s.reset();
    tag.t.reset();
    tag.cm.reset();
    tag.ref_read = false;
    const char* p = read_cell_tag(at + 2, e, tag, empty_);
    if (!p) {
      p = read_plain_tag(at + 2, e, cell_attrs_, empty_);
      if (p)
        tag = CellTag{cell_attrs_.get("r"), cell_attrs_.get("s"), cell_attrs_.get("t"), false, {}, cell_attrs_.get("cm")};
    }
    const std::uint64_t depth = r_.depth();
    if (!p || depth + 1 > opc::kMaxXmlDepth) return false;
    CellContent content;
    if (const char* q = empty_ ? nullptr : lone_value(p, e, depth, cell_type(tag.t), content)) {
      p = q;
    } else if (!empty_) {
      for (;;) {
        while (p < e && *p != '<' && *p != '&') ++p;
        if (p >= e || *p == '&') return false;
        if (at_end_tag(p, e, "c")) {
          p += 4;
          break;
        }
        if (depth + 2 > opc::kMaxXmlDepth) return false;
        if (e - p > 3 && p[1] == 'v' && p[2] == '>' && !content.has_v) {
          p = text_then_end(p + 3, e, "v", v_, false, content.v);
          content.has_v = true;
        } else if (at_start_tag(p, e, "v") && !content.has_v) {
          p = element_text(p + 2, e, "v", v_, content.v);
          content.has_v = true;
        } else if (at_start_tag(p, e, "f") && !content.has_f) {
          p = read_plain_tag(p + 2, e, attrs_, empty_);
          if (!p) return false;
          formula_ = FormulaAttributes{attrs_.get("t"), attrs_.get("ref"), attrs_.get("si")};
          content.f = {};
          if (!empty_) p = text_then_end(p, e, "f", f_, false, content.f);
          content.has_f = true;
        } else if (at_start_tag(p, e, "is") && !content.has_is) {
          p = inline_string(p, e, depth + 2, content.is);
          content.has_is = true;
        } else {
          return false;
        }
        if (!p) return false;
      }
    }
    auto started = cells_.start_cell(tag.r, tag.s, tag.t, tag.ref_read ? &tag.ref : nullptr, tag.cm);
    if (!started) return fail(std::move(started.error()));
    if (content.has_f)
      if (auto ok = cells_.formula(formula_.t, formula_.ref, formula_.si, content.f); !ok)
        return fail(std::move(ok.error()));
    if (content.has_number && !content.has_f) {
      cells_.finish_number_cell(content.number);
    } else if (content.has_index && !content.has_f) {
      cells_.finish_shared_cell(content.index);
    } else if (auto ok = cells_.finish_cell(content); !ok) {
      return fail(std::move(ok.error()));
    }
    at = p;
    return true;
  }

  // The usual cell body from just past the start tag: one v element of
  // plain text and the cell's end tag, read as the loop in cell() would;
  // null for anything else, which that loop then reads. A number cell's
  // value is read as a number in the same pass when it is a plain decimal,
  // a shared cell's index when it is plain digits.
  const char* lone_value(const char* p, const char* e, std::uint64_t depth, CellType type, CellContent& content) {
    constexpr std::string_view kOpen = "<v>", kClose = "</v></c>";
    if (static_cast<std::size_t>(e - p) < kOpen.size() || std::memcmp(p, kOpen.data(), kOpen.size()) != 0 ||
        depth + 2 > opc::kMaxXmlDepth)
      return nullptr;
    const char* const start = p + kOpen.size();
    auto closed_at = [&](const char* q) {
      return static_cast<std::size_t>(e - q) >= kClose.size() && std::memcmp(q, kClose.data(), kClose.size()) == 0;
    };
    // The decimal's last byte followed by "<" leaves no byte the trim or
    // the text checks would look at: the value reads as parse_float reads v.
    if (type == CellType::Number) {
      if (const char* q = parse_decimal_prefix(start, e, content.number); q && closed_at(q)) {
        content.v = std::string_view(start, static_cast<std::size_t>(q - start));
        content.has_v = true;
        content.has_number = true;
        return q + kClose.size();
      }
    } else if (type == CellType::Shared) {
      // Up to 19 digits cannot overflow the index.
      constexpr std::ptrdiff_t kMaxIndexDigits = 19;
      const char* q = start;
      std::uint64_t index = 0;
      for (unsigned d; q < e && q - start < kMaxIndexDigits && (d = static_cast<unsigned char>(*q) - unsigned('0')) <= 9; ++q)
        index = index * 10 + d;
      if (q != start && closed_at(q)) {
        content.v = std::string_view(start, static_cast<std::size_t>(q - start));
        content.has_v = true;
        content.has_index = true;
        content.index = index;
        return q + kClose.size();
      }
    }
    p = start;
    // The view is stored field by field: a copy of a whole view written
    // just before stalls on the two halves.
    if (const char* lt = plain_ascii_run(p, e)) {
      p = lt;
      content.v = std::string_view(start, static_cast<std::size_t>(lt - start));
    } else {
      p = read_plain_text(start, e, v_, false, content.v);
    }
    if (!p || !closed_at(p)) return nullptr;
    content.has_v = true;
    return p + kClose.size();
  }

  // An element's text from just past its "<name", through its end tag.
  const char* element_text(const char* p, const char* e, std::string_view name, std::string& buffer,
                           std::string_view& out) {
    p = read_plain_tag(p, e, attrs_, empty_);
    out = {};
    if (!p || empty_) return p;
    return text_then_end(p, e, name, buffer, false, out);
  }
  const char* text_then_end(const char* p, const char* e, std::string_view name, std::string& buffer, bool append,
                            std::string_view& out) {
    p = read_plain_text(p, e, buffer, append, out);
    if (!p || !at_end_tag(p, e, name)) return nullptr;
    return p + name.size() + 3;
  }

  // An is element of plain text and t elements, from its "<is"; `depth` is
  // the nesting of the is element.
  const char* inline_string(const char* p, const char* e, std::uint64_t depth, std::string_view& out) {
    p = read_plain_tag(p + 3, e, attrs_, empty_);
    is_.clear();
    out = {};
    if (!p || empty_) return p;
    for (;;) {
      // Text between the t elements is no part of the string.
      std::string_view piece;
      p = read_plain_text(p, e, between_, false, piece);
      if (!p) return nullptr;
      if (at_end_tag(p, e, "is")) {
        out = is_;
        return p + 5;
      }
      if (!at_start_tag(p, e, "t") || depth + 1 > opc::kMaxXmlDepth) return nullptr;
      p = read_plain_tag(p + 2, e, attrs_, empty_);
      if (!p) return nullptr;
      if (!empty_) p = text_then_end(p, e, "t", is_, true, piece);
      if (!p) return nullptr;
    }
  }

  XmlReader& r_;
  SheetCells& cells_;
  const bool& in_data_;
  CellTag tag_;
  PlainAttributes cell_attrs_, attrs_;
  // The f element's attributes of the cell being read, set where it is met:
  // most cells have none, and nothing is reset for them.
  struct FormulaAttributes {
    std::optional<std::string_view> t, ref, si;
  } formula_;
  bool empty_ = false;
  std::string v_, f_, is_, between_;
};

}  // namespace

// ---------------------------------------------------------------- worksheet

Result<m::Sheet> read_worksheet(const WorksheetInput& in, SharedFormulaBudget& workbook_budget,
                                WorksheetByproducts& bp) {
  m::Sheet sheet{std::string(in.name)};
  XmlReader r(in.bytes);
  SheetCells cells(sheet, in, workbook_budget);
  // Rows are read where a save writes them, as children of the root's
  // sheetData; one elsewhere (inside an element of another vocabulary) is
  // passed over whole, from its start tag at depth `skipping`.
  bool in_data = false;
  std::uint64_t skipping = 0;
  PlainRunScanner plain(r, cells, in_data);

  std::uint64_t link_count = 0;
  // The cell whose start tag was read and whose end tag was not.
  bool open = false;
  std::string v, is, f;
  CellContent cell;
  std::vector<ColumnSpan> widths, src_widths;
  std::string scratch;
  // The range of the sheet's autoFilter while its children are read.
  std::optional<m::CellRange> filter;

  auto malformed = [](std::string what) { return fail(SpreadsheetError::malformed(std::move(what))); };

  auto read_events = [&]() -> Result<void> {
    for (;;) {
      if (in.plain_runs && !open && !skipping && r.can_hand_over())
        if (auto ok = plain.run(); !ok) return fail(std::move(ok.error()));
      auto ev = r.next_event();
      if (!ev) return fail(std::move(ev.error()));
      if (ev->kind == XmlEventKind::Eof) break;
      if (skipping) {
        if (ev->kind == XmlEventKind::EndTag && r.depth() < skipping) skipping = 0;
        continue;
      }
      const std::string_view name = r.spreadsheet_ml_name(*ev);
      if (ev->kind == XmlEventKind::EndTag) {
        if (name == "c") {
          if (!open) {
            cells.skip_cell();
            continue;
          }
          open = false;
          cell.v = v;
          cell.is = is;
          cell.f = f;
          if (auto ok = cells.finish_cell(cell); !ok) return fail(std::move(ok.error()));
        } else if (name == "row") {
          cells.end_row();
        } else if (name == "sheetData" && r.depth() == 1) {
          in_data = false;
        }
        continue;
      }
      if (ev->kind != XmlEventKind::StartTag) continue;
      if (filter && r.depth() <= 2) filter.reset();

      if (name == "c") {
        AttributeScan a(ev->body, {"r", "s", "t", "cm"});
        if (a.error()) return fail(*a.error());
        if (auto ok = cells.start_cell(a.get(0), a.get(1), a.get(2), nullptr, a.get(3)); !ok)
          return fail(std::move(ok.error()));
        cell = CellContent{};
        v.clear();
        is.clear();
        f.clear();
        open = true;
      } else if (name == "v") {
        auto t = r.read_element_text(open ? v : scratch);
        if (!t) return fail(std::move(t.error()));
        if (open) cell.has_v = true;
      } else if (name == "is") {
        auto t = r.read_text_content(open ? is : scratch);
        if (!t) return fail(std::move(t.error()));
        if (open) {
          cell.has_is = true;
          cell.is_has_run = *t;
        }
      } else if (name == "f") {
        AttributeScan a(ev->body, {"t", "ref", "si"});
        if (a.error()) return fail(*a.error());
        std::string& text = open ? f : scratch;
        auto t = r.read_element_text(text);
        if (!t) return fail(std::move(t.error()));
        if (!open) continue;
        if (auto ok = cells.formula(a.get(0), a.get(1), a.get(2), text); !ok) return fail(std::move(ok.error()));
        cell.has_f = true;
      } else if (name == "sheetData") {
        in_data = r.depth() == 2;
      } else if (name == "row") {
        if (!in_data || r.depth() != 3) {
          skipping = r.depth();
          continue;
        }
        AttributeScan a(ev->body, {"r", "ht", "hidden", "s", "customFormat"});
        if (a.error()) return fail(*a.error());
        if (auto ok = cells.start_row(a.get(0), a.get(1), a.get(2), a.get(3), a.get(4)); !ok)
          return fail(std::move(ok.error()));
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
        if (!hidden && width_value > 0) record = std::min(width_value, m::kMaxColumnWidth);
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
      } else if (name == "autoFilter" && r.depth() == 2) {
        AttributeScan a(ev->body, {"ref"});
        if (a.error()) return fail(*a.error());
        if (auto ref = a.get(0))
          if (auto range = m::parse_range(*ref)) filter = *range;
      } else if (name == "filterColumn" && filter && r.depth() == 3) {
        // Criteria make the rows the filter hides filtered ones.
        sheet.filter_range = filter;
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
    return {};
  };
  if (auto ok = read_events(); !ok) {
    // A fault inside a row names it.
    SpreadsheetError e = std::move(ok.error());
    e.row = cells.open_row();
    return fail(std::move(e));
  }

  if (auto ok = cells.finish(bp, workbook_budget); !ok) return fail(std::move(ok.error()));
  bp.checked_children = r.take_checked_children();
  sheet.cells.pack();
  sheet.merges = remove_overlapping_merges(sheet.merges);
  sheet.column_widths = paint_columns(widths);
  bp.source_dimensions.column_widths = paint_columns(src_widths);
  return sheet;
}

}  // namespace vantreo::read
