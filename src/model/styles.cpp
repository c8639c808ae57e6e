/*
 * Interns fonts, fills, borders, number-format codes and cell formats into a stylesheet's tables,
 * and turns stored records back into resolved formats and colors. An intern call splits a
 * CellFormat into parts, finds or appends the parts, then finds or appends a CellXf that refers to
 * them by position. Positions stay valid because the tables grow at the end, until
 * truncate_to_checkpoint cuts them back. The lookup indexes hang off the stylesheet, are built on
 * first use and notice change by table length alone, so an edit that keeps a length must be
 * followed by invalidate_indexes. Where a new number-format id may be needed it is settled before
 * other tables grow, so running out of ids leaves them untouched.
 */
#include "model/styles.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "base/hash.hpp"
#include "base/numtext.hpp"
#include "model/numfmt.hpp"

namespace vantreo::model {

namespace {

// Stored dark before light in the first two pairs; resolve_color swaps those pairs when it maps a
// theme index to a slot here.
constexpr std::array<std::string_view, kThemeColorCount> kDefaultTheme = {
    "#000000", "#ffffff", "#44546a", "#e7e6e6", "#4472c4", "#ed7d31",
    "#a5a5a5", "#ffc000", "#5b9bd5", "#70ad47", "#0563c1", "#954f72",
};

constexpr std::array<std::string_view, 64> kIndexedPalette = {
    "#000000", "#ffffff", "#ff0000", "#00ff00", "#0000ff", "#ffff00", "#ff00ff", "#00ffff",
    "#000000", "#ffffff", "#ff0000", "#00ff00", "#0000ff", "#ffff00", "#ff00ff", "#00ffff",
    "#800000", "#008000", "#000080", "#808000", "#800080", "#008080", "#c0c0c0", "#808080",
    "#9999ff", "#993366", "#ffffcc", "#ccffff", "#660066", "#ff8080", "#0066cc", "#ccccff",
    "#000080", "#ff00ff", "#ffff00", "#00ffff", "#800080", "#800000", "#008080", "#0000ff",
    "#00ccff", "#ccffff", "#ccffcc", "#ffff99", "#99ccff", "#ff99cc", "#cc99ff", "#ffcc99",
    "#3366ff", "#33cccc", "#99cc00", "#ffcc00", "#ff9900", "#ff6600", "#666699", "#969696",
    "#003366", "#339966", "#003300", "#333300", "#993300", "#993366", "#333399", "#333333",
};

// Tables shorter than this are scanned; longer ones go through the hash index.
constexpr std::size_t kIndexedTableMin = 128;

// ---- record hashing (internal; equal records hash alike, 0 and -0 alike) ----

struct Hasher {
  std::uint64_t h = base::kFnvOffset;
  void add(std::uint64_t v) noexcept { h = base::hash_combine(h, v) * base::kFnvPrime; }
  void add(double d) noexcept {
    // Replaces -0.0 by +0.0: the two compare equal but differ in their bits, and equal records
    // must hash alike.
    if (d == 0) d = 0;
    add(std::bit_cast<std::uint64_t>(d));
  }
  void add(std::string_view s) noexcept {
    add(std::uint64_t(s.size()));
    add(base::fnv1a(s));
  }
  template <class T>
  void add_opt(const std::optional<T>& o) noexcept {
    // The presence flag goes in first, so an absent value (0) differs from a present zero (1, then
    // 0).
    add(std::uint64_t(o.has_value()));
    if (o) add_val(*o);
  }
  void add_val(const std::string& s) noexcept { add(std::string_view(s)); }
  void add_val(double d) noexcept { add(d); }
  void add_val(std::uint32_t v) noexcept { add(std::uint64_t(v)); }
  void add_val(std::uint16_t v) noexcept { add(std::uint64_t(v)); }
  // Hashes just the fields that matter for the color's kind. Leaving a field out costs at most a
  // collision, which the later comparison settles, while hashing a field that equality ignores
  // would make lookups miss equal records.
  void add_val(const Color& c) noexcept {
    add(std::uint64_t(c.kind));
    switch (c.kind) {
      case Color::Kind::Rgb: add(std::string_view(c.rgb)); break;
      case Color::Kind::Theme: add(std::uint64_t(c.idx)); add(c.tint); break;
      case Color::Kind::Indexed: add(std::uint64_t(c.idx)); break;
      case Color::Kind::Auto: break;
    }
  }
  void add_val(const BorderEdge& e) noexcept {
    add(std::uint64_t(e.style));
    add_opt(e.color);
    add(std::string_view(e.style_name));
    add(std::string_view(e.color_markup));
  }
  void add_val(const Alignment& a) noexcept {
    // Absent hashes as 0 and an enumerator of value n as n + 1, so an unset alignment stays apart
    // from the enumerator of value 0.
    add(std::uint64_t(a.horizontal ? 1 + int(*a.horizontal) : 0));
    add(std::uint64_t(a.vertical ? 1 + int(*a.vertical) : 0));
    add(std::uint64_t(a.wrap_text) * 2 + std::uint64_t(a.shrink_to_fit));
    add(std::string_view(a.kept));
  }
};

std::uint64_t hash_of(const Font& f) noexcept {
  Hasher h;
  h.add_opt(f.name);
  h.add_opt(f.size_pt);
  // One bit per flag: bold with underline gives 1 + 4 = 5.
  h.add(std::uint64_t(f.bold) | std::uint64_t(f.italic) << 1 | std::uint64_t(f.underline) << 2 |
        std::uint64_t(f.strike) << 3);
  h.add_opt(f.color);
  h.add(std::string_view(f.underline_style));
  h.add(std::string_view(f.color_markup));
  h.add(std::string_view(f.kept));
  h.add(std::string_view(f.kept_with_name));
  return h.h;
}
std::uint64_t hash_of(const Fill& f) noexcept {
  Hasher h;
  h.add_opt(f.solid);
  h.add(std::string_view(f.markup));
  return h.h;
}
std::uint64_t hash_of(const Border& b) noexcept {
  Hasher h;
  h.add_opt(b.left);
  h.add_opt(b.right);
  h.add_opt(b.top);
  h.add_opt(b.bottom);
  h.add(std::string_view(b.kept_attributes));
  h.add(std::string_view(b.kept));
  return h.h;
}
// As same_record reads it: an absent number format is General.
std::uint64_t hash_of(const CellXf& x) noexcept {
  Hasher h;
  h.add_opt(x.font);
  h.add_opt(x.fill);
  h.add_opt(x.border);
  // Absent and 0 must hash the same here because same_record treats them as equal. The unapplied
  // id below keeps its presence flag. unwritten_applies is not hashed, so records that differ just
  // there land on the same hash and are left to same_record.
  h.add(std::uint64_t(x.num_fmt_id.value_or(0)));
  h.add_opt(x.alignment);
  h.add(std::string_view(x.kept_attributes));
  h.add(std::string_view(x.kept));
  h.add_opt(x.unapplied_font);
  h.add_opt(x.unapplied_fill);
  h.add_opt(x.unapplied_border);
  h.add_opt(x.unapplied_num_fmt_id);
  return h.h;
}

// Maps record hashes to table positions. len is how many leading table entries the map covers; a
// value that disagrees with the table's size means the map is out of date. It is a multimap
// because unequal records can share a hash and a loaded table can hold duplicates.
struct TableIndex {
  std::size_t len = 0;
  std::unordered_multimap<std::uint64_t, std::uint32_t> positions;
};


}  // namespace

// Lookup state derived from one stylesheet's tables, so it can be dropped at any time and rebuilt.
// The exact and the bare indexes over the same table advance separately, each with its own len.
struct StyleIndexes {
  TableIndex fonts, fills, borders, cell_xfs;
  // By what each entry reads as without its markup (cell formats: resolved),
  // brought up to date over the entries appended since.
  TableIndex bare_fonts, bare_fills, bare_borders, bare_formats;
  // Code -> (id, position) of the entry that owns the code.
  std::size_t num_fmts_len = 0;
  // Tells "never built" from "built over an empty table", since num_fmts_len is 0 in both cases.
  bool num_fmts_built = false;
  std::unordered_map<std::string, std::pair<std::uint16_t, std::uint32_t>> codes;
  // Number-format ids in use, over the entries seen so far of num_fmts,
  // cell_xfs and the differential ids (tables only grow while this lives),
  // and the id below which every custom one is taken.
  std::vector<bool> used_ids;
  // How far each table has been read into used_ids.
  std::size_t ids_num_fmts = 0, ids_cell_xfs = 0, ids_differential = 0;
  std::uint32_t free_from = kFirstCustomNumFmtId;
};

namespace {

// Whether interning may take one record for the other: equal, but that a
// cell format without a number format is one of General's.
template <class T>
bool same_record(const T& a, const T& b) {
  return a == b;
}
// Overload resolution prefers this non-template function for CellXf, so cell formats don't fall
// through to plain ==.
bool same_record(const CellXf& a, const CellXf& b) { return a.same_as(b, true); }

// Returns the lowest position holding a record equal to rec, appending rec if there is none. Both
// the scan and the indexed path give the same answer, so crossing the size limit does not change
// which duplicate is chosen.
template <class T>
std::uint32_t find_or_append(std::vector<T>& table, TableIndex& index, const T& rec) {
  if (table.size() < kIndexedTableMin) {
    for (std::size_t i = 0; i < table.size(); ++i)
      if (same_record(table[i], rec)) return static_cast<std::uint32_t>(i);
    // The index is not told about this append. Once the table reaches 128 entries, the next call
    // finds that len disagrees with the size and builds the index from scratch.
    table.push_back(rec);
    return static_cast<std::uint32_t>(table.size() - 1);
  }
  if (index.len != table.size()) {
    // Loaded or rolled back since last use: rebuild from every entry.
    index.positions.clear();
    index.positions.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i)
      index.positions.emplace(hash_of(table[i]), static_cast<std::uint32_t>(i));
    index.len = table.size();
  }
  const std::uint64_t h = hash_of(rec);
  auto [b, e] = index.positions.equal_range(h);
  // The table size stands for "not found". Entries with equal hashes come back in no useful order,
  // so the whole range is walked for the smallest matching position.
  std::size_t best = table.size();
  for (auto it = b; it != e; ++it) {
    const std::size_t pos = it->second;
    if (pos < table.size() && pos < best && same_record(table[pos], rec)) best = pos;
  }
  if (best < table.size()) return static_cast<std::uint32_t>(best);
  table.push_back(rec);
  const auto pos = static_cast<std::uint32_t>(table.size() - 1);
  index.positions.emplace(h, pos);
  // Keeps len in step with the append; otherwise the next call would rebuild the entire index.
  index.len = table.size();
  return pos;
}

// Creates the indexes on first use. The reference is good until the stylesheet is assigned to or
// invalidate_indexes runs; the intern functions here do neither while they hold it.
StyleIndexes& indexes_of(Stylesheet& s) {
  if (!s.indexes_) s.indexes_ = std::make_unique<StyleIndexes>();
  return *s.indexes_;
}

// Code index over the entries cell_format would resolve (the ids whose file
// code counts), first entry of each id, first entry of each code.
void refresh_code_index(const Stylesheet& s, StyleIndexes& ix) {
  if (ix.num_fmts_built && ix.num_fmts_len == s.num_fmts.size()) return;
  ix.codes.clear();
  // One flag for each possible 16-bit id, so any id can be used as a subscript without a check.
  std::vector<bool> seen(65536, false);
  for (std::size_t i = 0; i < s.num_fmts.size(); ++i) {
    const NumFmt& f = s.num_fmts[i];
    // Lookup by id stops at the first entry, so a later entry with the same id never shows. If an
    // id is listed with code A and then code B, B is not indexed, and interning B takes a fresh id
    // instead of one that displays as A.
    if (seen[f.id]) continue;
    seen[f.id] = true;
    // For these ids file_code ignores the file's text in favor of the built-in code, so handing
    // the id out for that text would show something else.
    if (f.id < kFirstCustomNumFmtId && builtin_format_code(f.id)) continue;
    ix.codes.try_emplace(f.code, f.id, static_cast<std::uint32_t>(i));
  }
  ix.num_fmts_len = s.num_fmts.size();
  ix.num_fmts_built = true;
}

// Smallest custom id that no num_fmts entry, cell format or differential
// format uses; a cell format pointing at a missing id must keep showing what
// it shows now.
std::optional<std::uint16_t> free_custom_id(const Stylesheet& s, StyleIndexes& ix) {
  // A cursor past the end of its table means the table was cut back, so ids marked from the lost
  // entries can't be relied on and the scan starts over.
  if (ix.used_ids.empty() || ix.ids_num_fmts > s.num_fmts.size() || ix.ids_cell_xfs > s.cell_xfs.size() ||
      ix.ids_differential > s.differential_num_fmt_ids.size()) {
    ix.used_ids.assign(65536, false);
    ix.ids_num_fmts = ix.ids_cell_xfs = ix.ids_differential = 0;
    ix.free_from = kFirstCustomNumFmtId;
  }
  // Only what was added since the last call is read.
  for (; ix.ids_num_fmts < s.num_fmts.size(); ++ix.ids_num_fmts) ix.used_ids[s.num_fmts[ix.ids_num_fmts].id] = true;
  for (; ix.ids_differential < s.differential_num_fmt_ids.size(); ++ix.ids_differential)
    ix.used_ids[s.differential_num_fmt_ids[ix.ids_differential]] = true;
  for (; ix.ids_cell_xfs < s.cell_xfs.size(); ++ix.ids_cell_xfs) {
    const CellXf& x = s.cell_xfs[ix.ids_cell_xfs];
    if (x.num_fmt_id) ix.used_ids[*x.num_fmt_id] = true;
    // Unapplied ids count as used too, because named_format resolves them; defining a new code
    // under such an id would change what it returns.
    if (x.unapplied_num_fmt_id) ix.used_ids[*x.unapplied_num_fmt_id] = true;
  }
  while (ix.free_from <= kLastCustomNumFmtId && ix.used_ids[ix.free_from]) ++ix.free_from;
  if (ix.free_from > kLastCustomNumFmtId) return std::nullopt;
  // The id is not marked as taken here. The caller has to append a num_fmts entry with it, which
  // the next call then reads; without that, the same id would be returned again.
  return static_cast<std::uint16_t>(ix.free_from);
}

// Expects channels in 0 to 255, since just the low eight bits are written. For example, 171
// becomes "ab".
std::string hex_color(int r, int g, int b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "#";
  for (int v : {r, g, b}) {
    s.push_back(kHex[(v >> 4) & 15]);
    s.push_back(kHex[v & 15]);
  }
  return s;
}

// Changes a color's lightness by going from RGB to hue, saturation and lightness and back. Text
// that is not six hex digits, with or without a leading '#', is returned unchanged. For example,
// "#ffffff" with tint -0.25 has saturation 0 and lightness 1, which drops to 0.75; 0.75 * 255
// rounds to 191, giving "#bfbfbf".
std::string apply_tint(std::string_view text, double tint) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '#') t.remove_prefix(1);
  if (t.size() != 6) return std::string(text);
  int ch[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = base::hex_digit_value(t[2 * i]), lo = base::hex_digit_value(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::string(text);
    ch[i] = hi * 16 + lo;
  }
  // Skips the floating-point round trip but still rewrites the text, so the result has a '#' and
  // lower-case digits.
  if (tint == 0) return hex_color(ch[0], ch[1], ch[2]);

  const double R = ch[0] / 255.0, G = ch[1] / 255.0, B = ch[2] / 255.0;
  const double mx = std::max({R, G, B}), mn = std::min({R, G, B});
  const double L = (mx + mn) * 0.5;
  const double D = mx - mn;
  double H = 0, S = 0;
  // Grays have no hue and keep H and S at 0. The test also protects the division below: its
  // divisor is zero just for black and white, where D is 0.
  if (D != 0) {
    S = D / (1 - std::fabs(2 * L - 1));
    double sector;
    if (mx == R) {
      sector = std::fmod((G - B) / D, 6.0);
      // With red largest and blue above green the quotient is negative; adding 6 moves it to the
      // end of the hue circle. "#ff0080" gives about -0.5, which becomes 5.5, or 330 degrees.
      if (sector < 0) sector += 6;
    } else if (mx == G) {
      sector = (B - R) / D + 2;
    } else {
      sector = (R - G) / D + 4;
    }
    H = sector * 60;
  }
  // A negative tint scales lightness toward 0 and a positive one moves it toward 1. Lightness 0.5
  // with tint 0.4 gives 0.5 * 0.6 + 0.4 = 0.7. The clamp below covers tints outside -1 to 1.
  double L2 = tint < 0 ? L * (1 + tint) : L * (1 - tint) + tint;
  L2 = std::clamp(L2, 0.0, 1.0);

  const double C = S * (1 - std::fabs(2 * L2 - 1));
  const double h = H / 60;
  double hm = std::fmod(h, 2.0);
  if (hm < 0) hm += 2;
  const double X = C * (1 - std::fabs(hm - 1));
  // The switch below produces channels between 0 and C; adding m shifts them so that the middle of
  // their range is the new lightness.
  const double m = L2 - C / 2;
  const double kt = std::trunc(h);
  const long k = std::isnan(kt) ? 0 : static_cast<long>(kt);
  double r, g, b;
  switch (k) {
    case 0: r = C; g = X; b = 0; break;
    case 1: r = X; g = C; b = 0; break;
    case 2: r = 0; g = C; b = X; break;
    case 3: r = 0; g = X; b = C; break;
    case 4: r = X; g = 0; b = C; break;
    // Takes sector 5, and also an H that rounded up to exactly 360, where X is 0 and the result is
    // pure red as in sector 0.
    default: r = C; g = 0; b = X; break;
  }
  auto channel = [m](double v) {
    // Rounding to nearest, not truncating, lets an unchanged channel survive small arithmetic
    // errors; the clamp then keeps the result within two hex digits.
    const double x = std::round((v + m) * 255);
    return static_cast<int>(std::clamp(x, 0.0, 255.0));
  };
  return hex_color(channel(r), channel(g), channel(b));
}

}  // namespace

const std::array<std::string_view, kThemeColorCount>& default_theme_colors() noexcept { return kDefaultTheme; }
const std::array<std::string_view, 64>& builtin_indexed_colors() noexcept { return kIndexedPalette; }

ThemePalette::ThemePalette() {
  for (std::size_t i = 0; i < kThemeColorCount; ++i) colors[i] = std::string(kDefaultTheme[i]);
}

Stylesheet::Stylesheet() = default;
// Defined here, after StyleIndexes, because the owning pointer needs the complete type in order to
// delete it.
Stylesheet::~Stylesheet() = default;
// Copies the data and leaves indexes_ empty, so the copy builds its own on first use. The members
// are listed by hand: a new one has to be added both here and in the assignment below.
Stylesheet::Stylesheet(const Stylesheet& o)
    : fonts(o.fonts),
      fills(o.fills),
      borders(o.borders),
      cell_xfs(o.cell_xfs),
      num_fmts(o.num_fmts),
      theme(o.theme),
      indexed_colors(o.indexed_colors),
      differential_num_fmt_ids(o.differential_num_fmt_ids) {}
Stylesheet& Stylesheet::operator=(const Stylesheet& o) {
  if (this != &o) {
    fonts = o.fonts;
    fills = o.fills;
    borders = o.borders;
    cell_xfs = o.cell_xfs;
    num_fmts = o.num_fmts;
    theme = o.theme;
    indexed_colors = o.indexed_colors;
    differential_num_fmt_ids = o.differential_num_fmt_ids;
    // The old indexes describe the tables just replaced, and a new table of the same length would
    // not be noticed as different.
    indexes_.reset();
  }
  return *this;
}
// A move takes the indexes along with the tables, so their positions still match.
Stylesheet::Stylesheet(Stylesheet&& o) noexcept = default;
Stylesheet& Stylesheet::operator=(Stylesheet&& o) noexcept = default;

// Returns the first entry with the id. The pointer goes into num_fmts and dangles once that table
// grows or is replaced.
const std::string* Stylesheet::custom_code(std::uint16_t id) const noexcept {
  for (const auto& f : num_fmts)
    if (f.id == id) return &f.code;
  return nullptr;
}

// Null means the file's text does not apply, either because a built-in code takes precedence or
// because the id has no entry. Callers then fall back to the built-in meaning of the id.
const std::string* Stylesheet::file_code(std::uint16_t id) const noexcept {
  if (id < kFirstCustomNumFmtId && builtin_format_code(id)) return nullptr;
  return custom_code(id);
}

// A missing or out-of-range cell format, one without a number format, and an id with no known code
// all read as General. The view may point into num_fmts, so it must not outlive a change to that
// table.
std::string_view Stylesheet::number_format_code(std::optional<std::uint32_t> xf) const noexcept {
  if (!xf || *xf >= cell_xfs.size() || !cell_xfs[*xf].num_fmt_id) return "General";
  const std::uint16_t id = *cell_xfs[*xf].num_fmt_id;
  if (const std::string* code = file_code(id)) return *code;
  return builtin_format_code(id).value_or("General");
}

CellFormat Stylesheet::cell_format(std::optional<std::uint32_t> xf) const {
  if (!xf || *xf >= cell_xfs.size()) return CellFormat{};
  return resolve(cell_xfs[*xf]);
}

// A part whose index lies outside its table is left at its default, so damaged references still
// resolve.
CellFormat Stylesheet::resolve(const CellXf& x) const {
  CellFormat out;
  if (x.font && *x.font < fonts.size()) out.font = fonts[*x.font];
  if (x.fill && *x.fill < fills.size()) out.fill = fills[*x.fill];
  if (x.border && *x.border < borders.size()) out.border = borders[*x.border];
  if (x.num_fmt_id) {
    const std::uint16_t id = *x.num_fmt_id;
    const std::string* code = file_code(id);
    // An id with no code at all is passed on as a built-in id, so the number itself is kept.
    out.number_format = code ? NumberFormat::custom(*code) : NumberFormat::builtin(id);
  }
  if (x.alignment) out.alignment = *x.alignment;
  return out;
}

// Like cell_format, but parts the record names without applying are filled in. An applied part
// takes precedence over its unapplied counterpart.
CellFormat Stylesheet::named_format(std::optional<std::uint32_t> xf) const {
  if (!xf || *xf >= cell_xfs.size()) return cell_format(xf);
  const CellXf& x = cell_xfs[*xf];
  if (!x.unapplied_font && !x.unapplied_fill && !x.unapplied_border && !x.unapplied_num_fmt_id) return cell_format(xf);
  CellXf named = x;
  if (!named.font) named.font = x.unapplied_font;
  if (!named.fill) named.fill = x.unapplied_fill;
  if (!named.border) named.border = x.unapplied_border;
  if (!named.num_fmt_id) named.num_fmt_id = x.unapplied_num_fmt_id;
  return resolve(named);
}

// Any entry in these tables counts as a change, even one equal to a default record. The theme is
// compared color by color as text, so the same color in another letter case also counts.
bool Stylesheet::is_default() const noexcept {
  if (!fonts.empty() || !fills.empty() || !borders.empty() || !cell_xfs.empty() || !num_fmts.empty()) return false;
  if (!indexed_colors.empty()) return false;
  for (std::size_t i = 0; i < kThemeColorCount; ++i)
    if (theme.colors[i] != kDefaultTheme[i]) return false;
  return true;
}

std::uint32_t intern_cell_xf(Stylesheet& s, const CellFormat& format, std::optional<std::uint16_t> num_fmt_id) {
  StyleIndexes& ix = indexes_of(s);
  // Parts are interned even when unset, so the first call on an empty stylesheet gives each of the
  // three tables an entry. The cell format then leaves out the index of an unset part.
  const std::uint32_t font = find_or_append(s.fonts, ix.fonts, format.font);
  const std::uint32_t fill = find_or_append(s.fills, ix.fills, format.fill);
  const std::uint32_t border = find_or_append(s.borders, ix.borders, format.border);
  CellXf xf;
  if (!format.font.is_unset()) xf.font = font;
  if (!format.fill.is_none()) xf.fill = fill;
  if (!format.border.is_empty()) xf.border = border;
  xf.num_fmt_id = num_fmt_id;
  if (!format.alignment.is_default()) xf.alignment = format.alignment;
  return find_or_append(s.cell_xfs, ix.cell_xfs, xf);
}

std::uint32_t intern_cell_format_with_id(Stylesheet& s, const CellFormat& format, std::uint16_t id) {
  // Id 0 is General, which is stored as an absent id. Other ids are taken as given, without
  // checking that num_fmts defines them.
  return intern_cell_xf(s, format, id != 0 ? std::optional<std::uint16_t>(id) : std::nullopt);
}

namespace {

// The id of a custom code: the entry that has it, else a new entry.
std::expected<std::uint16_t, StyleError> custom_num_fmt_id(Stylesheet& s, std::string_view code) {
  StyleIndexes& ix = indexes_of(s);
  refresh_code_index(s, ix);
  if (auto it = ix.codes.find(std::string(code)); it != ix.codes.end()) return it->second.first;
  auto free = free_custom_id(s, ix);
  if (!free) return std::unexpected(StyleError::NumFmtTableFull);
  s.num_fmts.push_back(NumFmt{*free, std::string(code)});
  ix.codes.try_emplace(std::string(code), *free, static_cast<std::uint32_t>(s.num_fmts.size() - 1));
  // The new code was just added to the index by hand, so recording the new length saves
  // refresh_code_index a full rebuild on the next call.
  ix.num_fmts_len = s.num_fmts.size();
  return *free;
}

}  // namespace

// The code argument decides the number format; the one inside format is not looked at. It is
// registered first, so a full id range fails before a font, fill or border is added.
std::expected<std::uint32_t, StyleError> intern_cell_format_with_code(Stylesheet& s, const CellFormat& format,
                                                                      std::string_view code) {
  auto id = custom_num_fmt_id(s, code);
  if (!id) return std::unexpected(id.error());
  return intern_cell_xf(s, format, *id);
}

std::expected<std::optional<std::uint32_t>, StyleError> intern_edited_format(Stylesheet& s,
                                                                            std::optional<std::uint32_t> base,
                                                                            const CellFormat& next) {
  using Edited = std::expected<std::optional<std::uint32_t>, StyleError>;
  // With no cell formats there is no entry 0 to start from, so the format is interned from
  // scratch.
  if (!base && s.cell_xfs.empty()) {
    // The in-place form makes a success that holds an empty optional, meaning no cell format index
    // is needed.
    if (next.is_default()) return Edited(std::in_place, std::nullopt);
    auto at = intern_cell_format(s, next);
    if (!at) return std::unexpected(at.error());
    return Edited(std::in_place, *at);
  }
  // A cell without an index is compared against entry 0.
  const std::optional<std::uint32_t> from = base ? base : std::optional<std::uint32_t>(0);
  // Unapplied parts are included, so a part that next merely repeats counts as unchanged and stays
  // unapplied below.
  const CellFormat before = s.named_format(from);
  if (next == before) return base;
  // Nothing set at all: the default format.
  if (next.is_default()) return Edited(std::in_place, std::nullopt);
  // Starting from the stored record keeps its extra attributes, markup and untouched parts, which
  // a record built from next alone would lose.
  CellXf xf = from && *from < s.cell_xfs.size() ? s.cell_xfs[*from] : CellXf{};
  // A part that changed is written with its apply flag.
  constexpr std::uint8_t kNumFmt = 1, kFont = 2, kFill = 4, kBorder = 8, kAlignment = 16;
  // Handled before the other parts because it is the one step that can fail, and at this point
  // nothing has been appended.
  if (!(next.number_format == before.number_format)) {
    if (next.number_format.is_custom()) {
      auto id = custom_num_fmt_id(s, next.number_format.pattern);
      if (!id) return std::unexpected(id.error());
      xf.num_fmt_id = *id;
    } else {
      xf.num_fmt_id = next.number_format.id != 0 ? std::optional<std::uint16_t>(next.number_format.id) : std::nullopt;
    }
    // Without this, switching to General would leave the applied id absent and named_format would
    // bring the old unapplied id back. The other parts clear theirs for the same reason.
    xf.unapplied_num_fmt_id.reset();
    xf.unwritten_applies &= ~kNumFmt;
  }
  StyleIndexes& ix = indexes_of(s);
  if (!(next.font == before.font)) {
    xf.font = next.font.is_unset() ? std::nullopt : std::optional(find_or_append(s.fonts, ix.fonts, next.font));
    xf.unapplied_font.reset();
    xf.unwritten_applies &= ~kFont;
  }
  if (!(next.fill == before.fill)) {
    xf.fill = next.fill.is_none() ? std::nullopt : std::optional(find_or_append(s.fills, ix.fills, next.fill));
    xf.unapplied_fill.reset();
    xf.unwritten_applies &= ~kFill;
  }
  if (!(next.border == before.border)) {
    xf.border =
        next.border.is_empty() ? std::nullopt : std::optional(find_or_append(s.borders, ix.borders, next.border));
    xf.unapplied_border.reset();
    xf.unwritten_applies &= ~kBorder;
  }
  if (!(next.alignment == before.alignment)) {
    xf.alignment = next.alignment.is_default() ? std::nullopt : std::optional(next.alignment);
    xf.unwritten_applies &= ~kAlignment;
  }
  // The edited record may equal an existing one, in which case that position is reused. Position 0
  // is reported as no index, mirroring how an absent base was read as entry 0 above.
  const std::uint32_t at = find_or_append(s.cell_xfs, ix.cell_xfs, xf);
  return Edited(std::in_place, at == 0 ? std::nullopt : std::optional<std::uint32_t>(at));
}

// Clears the text carried over from a file and keeps the modeled values, so two formats that
// differ just in that text compare equal. Border edges keep their presence and style; absent ones
// are skipped because they have nothing to clear.
CellFormat without_markup(CellFormat f) {
  f.font.underline_style.clear();
  f.font.color_markup.clear();
  f.font.kept.clear();
  f.font.kept_with_name.clear();
  f.fill.markup.clear();
  for (auto* e : {&f.border.left, &f.border.right, &f.border.top, &f.border.bottom}) {
    if (!*e) continue;
    (*e)->style_name.clear();
    (*e)->color_markup.clear();
  }
  f.border.kept_attributes.clear();
  f.border.kept.clear();
  f.alignment.kept.clear();
  return f;
}

namespace {

// Both sides of a lookup must be passed through without_markup first, since leftover markup would
// change the hash.
std::uint64_t format_hash(const CellFormat& f) noexcept {
  Hasher h;
  h.add(hash_of(f.font));
  h.add(hash_of(f.fill));
  h.add(hash_of(f.border));
  h.add(std::uint64_t(f.number_format.kind));
  h.add(std::uint64_t(f.number_format.id));
  h.add(std::string_view(f.number_format.pattern));
  h.add_val(f.alignment);
  return h.h;
}

// The first position whose entry reads as `want` (`read(i)`: what entry i
// reads as, markup aside), through an index kept up to date over the
// entries appended since it last looked.
template <class Read, class Hash>
std::optional<std::uint32_t> first_reading_as(TableIndex& index, std::size_t size, const Read& read, Hash&& hash,
                                              std::uint64_t want_hash, const auto& want) {
  // An index that covers more entries than exist was built before the table was cut back, so it
  // starts over.
  if (index.len > size) {
    index.positions.clear();
    index.len = 0;
  }
  for (; index.len < size; ++index.len)
    index.positions.emplace(hash(read(index.len)), static_cast<std::uint32_t>(index.len));
  std::optional<std::uint32_t> best;
  auto [b, e] = index.positions.equal_range(want_hash);
  // Reading an entry can mean resolving a whole format, so it is done just for hash matches that
  // would improve on the best position so far.
  for (auto it = b; it != e; ++it)
    if ((!best || it->second < *best) && read(it->second) == want) best = it->second;
  return best;
}

// What a record reads as once its markup is left out.
Font bare_record(const Font& f) {
  CellFormat c;
  c.font = f;
  return without_markup(std::move(c)).font;
}
Fill bare_record(const Fill& f) { return Fill{f.solid, {}}; }
Border bare_record(const Border& b) {
  CellFormat c;
  c.border = b;
  return without_markup(std::move(c)).border;
}

// Takes a record already stripped of markup; one with markup left in could never equal a stripped
// entry. The match may be an entry that does carry markup. An appended record is not indexed here,
// as the next lookup catches up from len.
template <class T>
std::uint32_t find_bare_or_append(std::vector<T>& table, TableIndex& index, const T& bare) {
  const auto read = [&](std::size_t i) { return bare_record(table[i]); };
  if (auto at = first_reading_as(index, table.size(), read, [](const T& x) { return hash_of(x); }, hash_of(bare), bare))
    return *at;
  table.push_back(bare);
  return static_cast<std::uint32_t>(table.size() - 1);
}

}  // namespace

std::expected<std::uint32_t, StyleError> intern_resolved_format(Stylesheet& s, const CellFormat& format) {
  const CellFormat bare = without_markup(format);
  StyleIndexes& ix = indexes_of(s);
  const auto read = [&](std::size_t i) { return without_markup(s.cell_format(static_cast<std::uint32_t>(i))); };
  // Reuses the first cell format that looks the same, whatever markup it or its parts carry.
  // Compared formats are fully resolved, so records pointing at different but equal-looking fonts
  // also match.
  if (auto at = first_reading_as(ix.bare_formats, s.cell_xfs.size(), read, format_hash, format_hash(bare), bare))
    return *at;
  std::optional<std::uint16_t> id;
  if (bare.number_format.is_custom()) {
    auto custom = custom_num_fmt_id(s, bare.number_format.pattern);
    if (!custom) return std::unexpected(custom.error());
    id = *custom;
  } else if (bare.number_format.id != 0) {
    id = bare.number_format.id;
  }
  CellXf xf;
  // Unlike intern_cell_xf, unset parts add nothing to the tables.
  if (!bare.font.is_unset()) xf.font = find_bare_or_append(s.fonts, ix.bare_fonts, bare.font);
  if (!bare.fill.is_none()) xf.fill = find_bare_or_append(s.fills, ix.bare_fills, bare.fill);
  if (!bare.border.is_empty()) xf.border = find_bare_or_append(s.borders, ix.bare_borders, bare.border);
  xf.num_fmt_id = id;
  if (!bare.alignment.is_default()) xf.alignment = bare.alignment;
  return find_or_append(s.cell_xfs, ix.cell_xfs, xf);
}

std::expected<std::uint32_t, StyleError> intern_cell_format(Stylesheet& s, const CellFormat& format) {
  // Just a custom pattern needs an id looked up or allocated, so this is the branch that can fail.
  if (format.number_format.is_custom()) return intern_cell_format_with_code(s, format, format.number_format.pattern);
  return intern_cell_format_with_id(s, format, format.number_format.id);
}

void seed_default_styles(Stylesheet& styles) {
  // Existing cell formats may already refer to these tables by position, so a stylesheet that has
  // any is left alone.
  if (!styles.cell_xfs.empty()) return;
  if (styles.fonts.empty()) {
    // The font of Excel's Normal style, which other programs read a
    // workbook without one as having.
    Font f;
    f.name = "Calibri";
    f.size_pt = 11.0;
    // Theme index 1 maps to slot 0 in resolve_color, which is black in the default theme.
    f.color = Color::theme(1);
    f.kept_with_name = "<family val=\"2\"/><scheme val=\"minor\"/>";
    styles.fonts.push_back(f);
  }
  // Fill 1 is the slot readers reserve for the gray125 pattern.
  while (styles.fills.size() < 2) styles.fills.push_back(Fill::none());
  if (styles.borders.empty()) styles.borders.push_back(Border{});
  CellXf xf;
  xf.font = 0;
  xf.fill = 0;
  xf.border = 0;
  styles.cell_xfs.push_back(xf);
  // The records above were appended directly, bypassing the indexes.
  styles.invalidate_indexes();
}

// Needed after changing table entries in place, since the length checks can't see such an edit.
// The next intern call rebuilds what it needs.
void Stylesheet::invalidate_indexes() noexcept { indexes_.reset(); }

void truncate_to_checkpoint(Stylesheet& s, const StyleCheckpoint& cp) noexcept {
  // Forget the lookups too: tables cut back and then refilled to the same
  // length by plain appends must not be searched through stale positions.
  s.invalidate_indexes();
  // The size test stops resize from padding a table that is already shorter than the checkpoint
  // with blank records. The theme, indexed colors and differential ids are not rolled back.
  if (s.fonts.size() > cp.fonts) s.fonts.resize(cp.fonts);
  if (s.fills.size() > cp.fills) s.fills.resize(cp.fills);
  if (s.borders.size() > cp.borders) s.borders.resize(cp.borders);
  if (s.cell_xfs.size() > cp.cell_xfs) s.cell_xfs.resize(cp.cell_xfs);
  if (s.num_fmts.size() > cp.num_fmts) s.num_fmts.resize(cp.num_fmts);
}

// Returns nothing for automatic colors and for indexes out of range, leaving the choice to the
// caller. RGB text comes back exactly as stored, while well-formed theme colors come back as
// lower-case "#rrggbb".
std::optional<std::string> resolve_color(const Stylesheet& s, const Color& c) {
  switch (c.kind) {
    case Color::Kind::Rgb: return c.rgb;
    case Color::Kind::Auto: return std::nullopt;
    case Color::Kind::Indexed: {
      const std::size_t n = c.idx;
      // Also bounds the fallback lookup below, so entries past 63 in the stylesheet's own palette
      // are not used.
      if (n >= 64) return std::nullopt;
      // An empty entry counts as not overridden and falls through to the built-in color.
      if (n < s.indexed_colors.size() && !s.indexed_colors[n].empty()) return s.indexed_colors[n];
      return std::string(kIndexedPalette[n]);
    }
    case Color::Kind::Theme: {
      if (c.idx >= kThemeColorCount) return std::nullopt;
      // Swaps 0 with 1 and 2 with 3, because theme indexes count light before dark while the slots
      // hold dark first. Index 0 reads slot 1, which is white in the default theme.
      static constexpr std::uint8_t kSlot[kThemeColorCount] = {1, 0, 3, 2, 4, 5, 6, 7, 8, 9, 10, 11};
      return apply_tint(s.theme.colors[kSlot[c.idx]], c.tint);
    }
  }
  return std::nullopt;
}

}  // namespace vantreo::model
