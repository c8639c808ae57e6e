#include "collab/fingerprint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <type_traits>

#include "base/digest.hpp"
#include "collab/sheet_json.hpp"
#include "collab/style_json.hpp"
#include "json/write.hpp"

namespace vantreo::collab {

namespace {

constexpr std::string_view kDomainTags[4] = {
    "vantreo.collab.base.v03.", "vantreo.collab.base.v04.", "vantreo.collab.base.v05.", "vantreo.collab.base.v06."};
static_assert(kDomainTags[0].size() == 24 && kDomainTags[3].size() == 24);

// Writes `v` little-endian at `w`; returns the end of what was written.
template <class T>
unsigned char* put_le(unsigned char* w, T v) noexcept {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(w, &v, sizeof v);
  } else {
    for (std::size_t i = 0; i < sizeof v; ++i) w[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return w + sizeof v;
}

// The longest text a cell record carries inline; longer ones go through the
// feed's general copy.
constexpr std::size_t kShortText = 32;

// Copies a text of at most kShortText bytes without a call: two overlapping
// fixed-width moves.
unsigned char* put_short(unsigned char* w, std::string_view t) noexcept {
  const char* p = t.data();
  std::size_t n = t.size();
  if (n >= 16) {
    std::memcpy(w, p, 16);
    std::memcpy(w + n - 16, p + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(w, p, 8);
    std::memcpy(w + n - 8, p + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(w, p, 4);
    std::memcpy(w + n - 4, p + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<unsigned char>(p[i]);
  }
  return w + n;
}

unsigned char* put_f64(unsigned char* w, double d) noexcept {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return put_le(w, bits);
}

// Batches writes into one large buffer, so the digests see big blocks.
// Several digests can be fed at once: what they share is serialized once and
// passed to each; `only` narrows the writes to one digest until `all`.
// Records are written with fixed-width stores into `room` and closed by `done`.
class Feed {
 public:
  static constexpr std::size_t kCap = std::size_t{1} << 16;

  explicit Feed(std::size_t digests = 1) {
    for (std::size_t i = 0; i < digests; ++i) shas_.push_back(std::make_unique<base::Sha256>());
    last_ = digests;
  }
  void only(std::size_t i) {
    flush();
    first_ = i;
    last_ = i + 1;
  }
  void all() {
    flush();
    first_ = 0;
    last_ = shas_.size();
  }
  // At least `n` (at most kCap) writable bytes.
  unsigned char* room(std::size_t n) {
    if (used_ + n > kCap) flush();
    return buf_.get() + used_;
  }
  void done(const unsigned char* end) noexcept { used_ = static_cast<std::size_t>(end - buf_.get()); }
  // A run of records written at a cursor kept by the caller: while the
  // cursor is below `limit()`, kSlack bytes may be written at it.
  static constexpr std::size_t kSlack = 256;
  unsigned char* cursor() noexcept { return buf_.get() + used_; }
  const unsigned char* limit() const noexcept { return buf_.get() + (kCap - kSlack); }
  unsigned char* drain(const unsigned char* end) {
    done(end);
    flush();
    return buf_.get();
  }
  void bytes(const void* p, std::size_t n) {
    if (used_ + n > kCap) flush();
    if (n >= kCap) {
      for (std::size_t i = first_; i < last_; ++i) shas_[i]->update(p, n);
      return;
    }
    if (n == 0) return;  // an empty text may have no storage at all
    std::memcpy(buf_.get() + used_, p, n);
    used_ += n;
  }
  void u8(std::uint8_t v) { put(v); }
  void u32(std::uint32_t v) { put(v); }
  void u64(std::uint64_t v) { put(v); }
  void f64(double d) { done(put_f64(room(8), d)); }
  void counted(std::string_view s) {
    u64(s.size());
    bytes(s.data(), s.size());
  }
  base::Sha256Digest finish(std::size_t i = 0) {
    flush();
    return shas_[i]->finish();
  }

 private:
  template <class T>
  void put(T v) {
    done(put_le(room(sizeof v), v));
  }
  void flush() {
    if (used_ != 0)
      for (std::size_t i = first_; i < last_; ++i) shas_[i]->update(buf_.get(), used_);
    used_ = 0;
  }
  std::vector<std::unique_ptr<base::Sha256>> shas_;
  std::size_t first_ = 0;
  std::size_t last_ = 1;
  std::unique_ptr<unsigned char[]> buf_ = std::make_unique_for_overwrite<unsigned char[]>(kCap);
  std::size_t used_ = 0;
};

void base_json(std::string& out, const model::WorkbookModel& m, bool defined_names) {
  out.append(m.is_1904() ? "[\"V1904\"" : "[\"V1900\"");
  if (defined_names) {
    out.append(",[");
    bool first = true;
    for (const auto& n : m.defined_names) {
      if (!first) out.push_back(',');
      first = false;
      out.append("{\"name\":");
      json::write_string(out, n.name);
      out.append(",\"formula\":");
      json::write_string(out, n.formula);
      out.append(",\"local_sheet\":");
      if (n.local_sheet) json::write_u64(out, *n.local_sheet);
      else out.append("null");
      out.append(n.hidden ? ",\"hidden\":true}" : ",\"hidden\":false}");
    }
    out.push_back(']');
  }
  out.append(",[");
  bool first = true;
  for (const auto& s : m.shared_strings) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, s.view());
  }
  out.append("],");
  serialize_stylesheet(out, m.styles);
  out.push_back(']');
}

// A long text is copied by the feed; the cursor comes back with kSlack bytes
// of room again.
[[gnu::noinline]] unsigned char* put_long(Feed& f, unsigned char* w, std::string_view t) {
  f.done(w);
  f.bytes(t.data(), t.size());
  return f.room(Feed::kSlack);
}

// A flag byte and a counted text.
[[gnu::always_inline]] inline unsigned char* put_counted(Feed& f, unsigned char* w, std::uint8_t flag, std::string_view t) {
  *w = flag;
  w = put_le(w + 1, std::uint64_t{t.size()});
  if (t.size() <= kShortText) [[likely]]
    return put_short(w, t);
  return put_long(f, w, t);
}

// One cell's record at `w` (room for its fixed parts and short texts): row,
// column, value (kind tag, then its number, flag or counted text), formula
// (flag, then counted text) and style (flag, then index).
[[gnu::always_inline]] inline unsigned char* put_cell(Feed& f, unsigned char* w, const model::CellEntry& e) {
  static_assert(Feed::kSlack >= 4 + 4 + 1 + 8 + kShortText + 1 + 8 + kShortText + 1 + 4);
  w = put_le(w, std::rotl(e.key, 32));  // the row's four bytes, then the column's
  const model::CellValue& v = e.cell.value;
  switch (v.kind()) {
    case model::ValueKind::Number: *w = 1; w = put_f64(w + 1, v.as_number()); break;
    case model::ValueKind::Text: w = put_counted(f, w, 2, v.as_text()); break;
    case model::ValueKind::Empty: *w++ = 0; break;
    case model::ValueKind::Bool: w[0] = 3; w[1] = v.as_bool() ? 1 : 0; w += 2; break;
    case model::ValueKind::Error: w = put_counted(f, w, 4, model::error_text(v.as_error())); break;
  }
  if (e.cell.has_formula()) w = put_counted(f, w, 1, e.cell.formula_text());
  else *w++ = 0;
  if (e.cell.style) {
    *w = 1;
    w = put_le(w + 1, *e.cell.style);
  } else {
    *w++ = 0;
  }
  return w;
}

void feed_cells(Feed& f, const model::CellMap& cells) {
  constexpr model::CellRange kEveryCell{model::cell_ref(0, 0), model::cell_ref(UINT32_MAX, UINT32_MAX)};
  // The cursor and its limit are locals, kept in registers: the records'
  // byte stores could alias anything the feed holds in memory.
  unsigned char* w = f.cursor();
  const unsigned char* const limit = f.limit();
  cells.for_each_in(kEveryCell, [&](const model::CellEntry& e) __attribute__((always_inline)) {
    model::prefetch_entries_after(e);
    if (w >= limit) [[unlikely]] w = f.drain(w);
    w = put_cell(f, w, e);
  });
  f.done(w);
}

void feed_ref(Feed& f, const model::CellRef& r) {
  f.u32(r.row);
  f.u32(r.col);
  f.u8(r.abs_row ? 1 : 0);
  f.u8(r.abs_col ? 1 : 0);
}

void feed_sizes(Feed& f, const model::SizeMap& m) {
  f.u64(m.size());
  for (const auto& [k, v] : m) {
    f.u32(k);
    f.f64(v);
  }
}

Fingerprint finish_fingerprint(Feed& f, std::size_t i) {
  auto d = f.finish(i);
  std::uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = (id << 8) | d[i];
  id &= (std::uint64_t{1} << 53) - 1;
  if (id == 0) id = 1;
  return Fingerprint{base::to_hex_lower(d.data(), d.size()), id};
}

void append_unique(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

}  // namespace

namespace {

struct Variant {
  std::int64_t version;
  bool defined_names;
  bool column_styles;
};

// The fingerprints of several variants in one pass over the model: the cells
// (the bulk of the bytes) are serialized once for all of them.
Expected<std::vector<Fingerprint>> fingerprint_variants(const model::WorkbookModel& m, std::span<const Variant> variants) {
  for (const auto& v : variants)
    if (v.version < 3 || v.version > 6)
      return document_error(
          fmt::format("unsupported schema version {}; supported versions are {} through {}", v.version, 3, 6));
  bool any_column_styles =
      std::any_of(m.sheets.begin(), m.sheets.end(), [](const model::Sheet& s) { return !s.column_styles.empty(); });
  Feed f(variants.size());
  std::string text;
  text.reserve(128);
  for (std::size_t i = 0; i < variants.size(); ++i) {
    f.only(i);
    f.bytes(kDomainTags[variants[i].version - 3].data(), 24);
    text.clear();
    base_json(text, m, variants[i].defined_names);
    f.counted(text);
  }
  f.all();
  f.u64(m.sheets.size());
  for (const auto& s : m.sheets) {
    f.counted(s.name);
    f.u64(s.cells.size());
    feed_cells(f, s.cells);
    f.u64(s.merges.size());
    for (const auto& r : s.merges) {
      feed_ref(f, r.start);
      feed_ref(f, r.end);
    }
    feed_sizes(f, s.column_widths);
    feed_sizes(f, s.row_heights);
    for (std::size_t i = 0; i < variants.size(); ++i) {
      std::int64_t version = variants[i].version;
      f.only(i);
      if (version >= 4) {
        if (s.freeze_pane) {
          f.u8(1);
          f.u32(s.freeze_pane->frozen_rows);
          f.u32(s.freeze_pane->frozen_cols);
          f.u32(s.freeze_pane->top_left.row);
          f.u32(s.freeze_pane->top_left.col);
          f.u8(s.freeze_pane->top_left.abs_row ? 1 : 0);
          f.u8(s.freeze_pane->top_left.abs_col ? 1 : 0);
        } else {
          f.u8(0);
        }
      }
      if (version >= 5) {
        text.clear();
        serialize_hyperlinks(text, s.hyperlinks);
        f.counted(text);
      }
      if (version == 6) {
        text.clear();
        serialize_chart_frames(text, s.charts);
        f.counted(text);
      }
      if (version == 6 && variants[i].column_styles && any_column_styles) {
        text.clear();
        text.push_back('[');
        bool first = true;
        for (const auto& c : s.column_styles) {
          if (!first) text.push_back(',');
          first = false;
          text.append("{\"first\":");
          json::write_u64(text, c.first);
          text.append(",\"last\":");
          json::write_u64(text, c.last);
          text.append(",\"xf\":");
          json::write_u64(text, c.xf);
          text.push_back('}');
        }
        text.push_back(']');
        f.counted(text);
      }
    }
    f.all();
  }
  std::vector<Fingerprint> out;
  out.reserve(variants.size());
  for (std::size_t i = 0; i < variants.size(); ++i) out.push_back(finish_fingerprint(f, i));
  return out;
}

}  // namespace

Expected<Fingerprint> fingerprint_base(const model::WorkbookModel& m, std::int64_t version, bool defined_names,
                                       bool column_styles) {
  Variant v{version, defined_names, column_styles};
  auto r = fingerprint_variants(m, std::span<const Variant>(&v, 1));
  if (!r) return std::unexpected(r.error());
  return std::move(r->front());
}

namespace {

bool sizes_eq(const model::SizeMap& a, const model::SizeMap& b) {
  if (a.size() != b.size()) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib)
    if (ia->first != ib->first || !(ia->second == ib->second)) return false;
  return true;
}

void merge_accepted(WorkbookBase& into, const WorkbookBase& from) {
  for (const auto& [v, list] : from.accepted)
    for (const auto& t : list) append_unique(into.accepted[v], t);
}

}  // namespace

namespace {

// The base's fingerprint and client ID and every fingerprint it accepts.
Expected<void> fingerprint_all(WorkbookBase& base, const model::WorkbookModel& m, const AuthoredSizes& sizes,
                               const std::optional<model::Stylesheet>& authored) {
  // Column styles count only for version 6 and only when some sheet has them;
  // settings that give the same byte stream are hashed once per model.
  struct Memo {
    const model::WorkbookModel* model;
    std::int64_t version;
    bool names;
    bool cols;
    Fingerprint fingerprint;
  };
  std::vector<Memo> memo;
  auto fp = [&](const model::WorkbookModel& mm, std::int64_t v, bool names, bool cols) -> Expected<Fingerprint> {
    bool effective_cols = cols && v == 6 && std::any_of(mm.sheets.begin(), mm.sheets.end(), [](const model::Sheet& s) {
                            return !s.column_styles.empty();
                          });
    for (const auto& e : memo)
      if (e.model == &mm && e.version == v && e.names == names && e.cols == effective_cols) return e.fingerprint;
    auto r = fingerprint_base(mm, v, names, cols);
    if (r) memo.push_back({&mm, v, names, effective_cols, *r});
    return r;
  };
  // Every variant a model will be asked for, computed in one pass.
  auto prefetch = [&](const model::WorkbookModel& mm, std::initializer_list<Variant> wanted) -> Expected<void> {
    bool any_cols = std::any_of(mm.sheets.begin(), mm.sheets.end(), [](const model::Sheet& s) {
      return !s.column_styles.empty();
    });
    std::vector<Variant> todo;
    for (Variant w : wanted) {
      w.column_styles = w.column_styles && w.version == 6 && any_cols;
      bool known = std::any_of(memo.begin(), memo.end(), [&](const Memo& e) {
        return e.model == &mm && e.version == w.version && e.names == w.defined_names && e.cols == w.column_styles;
      });
      bool queued = std::any_of(todo.begin(), todo.end(), [&](const Variant& t) {
        return t.version == w.version && t.defined_names == w.defined_names && t.column_styles == w.column_styles;
      });
      if (!known && !queued) todo.push_back(w);
    }
    if (todo.empty()) return {};
    auto r = fingerprint_variants(mm, todo);
    if (!r) return std::unexpected(r.error());
    for (std::size_t i = 0; i < todo.size(); ++i)
      memo.push_back({&mm, todo[i].version, todo[i].defined_names, todo[i].column_styles, (*r)[i]});
    return {};
  };
  if (auto r = prefetch(m, {{6, true, true}, {3, false, true}, {4, true, true}, {5, true, true}, {3, true, true},
                            {3, false, false}, {4, true, false}, {5, true, false}, {6, true, false}});
      !r)
    return std::unexpected(r.error());
  auto canonical = fp(m, 6, true, true);
  if (!canonical) return std::unexpected(canonical.error());
  base.base_fingerprint = canonical->text;
  base.bootstrap_client_id = canonical->client_id;
  for (std::int64_t v = 3; v <= 6; ++v) {
    if (v == 6) {
      base.accepted[v].push_back(canonical->text);
      continue;
    }
    auto c = fp(m, v, v >= 4, true);
    if (!c) return std::unexpected(c.error());
    base.accepted[v].push_back(c->text);
  }
  {
    auto c = fp(m, 3, true, true);
    if (!c) return std::unexpected(c.error());
    append_unique(base.accepted[3], c->text);
  }
  for (std::int64_t v = 3; v <= 6; ++v) {
    auto c = fp(m, v, v >= 4, false);
    if (!c) return std::unexpected(c.error());
    append_unique(base.accepted[v], c->text);
  }
  std::size_t k = std::min(sizes.size(), m.sheets.size());
  bool differs = false;
  for (std::size_t i = 0; i < k && !differs; ++i)
    differs = !sizes_eq(m.sheets[i].column_widths, sizes[i].first) || !sizes_eq(m.sheets[i].row_heights, sizes[i].second);
  if (differs) {
    model::WorkbookModel copy = m;
    for (std::size_t i = 0; i < k; ++i) {
      copy.sheets[i].column_widths = sizes[i].first;
      copy.sheets[i].row_heights = sizes[i].second;
    }
    if (auto r = prefetch(copy, {{3, false, true}, {4, true, true}, {5, true, true}, {3, true, true}}); !r)
      return std::unexpected(r.error());
    for (std::int64_t v = 3; v <= 5; ++v) {
      for (bool cols : {true, false}) {
        auto c = fp(copy, v, v >= 4, cols);
        if (!c) return std::unexpected(c.error());
        append_unique(base.accepted[v], c->text);
      }
    }
    auto c = fp(copy, 3, true, true);
    if (!c) return std::unexpected(c.error());
    append_unique(base.accepted[3], c->text);
    std::erase_if(memo, [&](const Memo& e) { return e.model == &copy; });
  }
  if (authored && !(*authored == m.styles)) {
    model::WorkbookModel copy = m;
    copy.styles = *authored;
    WorkbookBase sub;
    if (auto r = fingerprint_all(sub, copy, sizes, std::nullopt); !r) return r;
    merge_accepted(base, sub);
  }
  if (!m.styles.indexed_colors.empty()) {
    model::WorkbookModel copy = m;
    copy.styles.indexed_colors.clear();
    WorkbookBase sub;
    if (auto r = fingerprint_all(sub, copy, sizes, authored); !r) return r;
    merge_accepted(base, sub);
  }
  return {};
}

void fill_base(WorkbookBase& base, const model::WorkbookModel& m, const AuthoredSizes& sizes) {
  base.defined_names = m.defined_names;
  base.shared_strings = m.shared_strings;
  base.stylesheet = m.styles;
  base.tables = m.tables;
  base.date_system = m.date_system;
  base.sheets.reserve(m.sheets.size());
  for (std::size_t i = 0; i < m.sheets.size(); ++i) {
    const auto& s = m.sheets[i];
    SheetBase sb;
    sb.sheet_format = s.sheet_format();
    sb.freeze_pane = s.freeze_pane;
    sb.column_styles = s.column_styles;
    sb.filter_range = s.filter_range;
    sb.hyperlinks = s.hyperlinks;
    sb.charts = s.charts;
    if (i < sizes.size()) {
      sb.column_widths = sizes[i].first;
      sb.row_heights = sizes[i].second;
    }
    base.sheets.push_back(std::move(sb));
  }
}

}  // namespace

Expected<WorkbookBase> fingerprint_workbook_base(const model::WorkbookModel& m, const AuthoredSizes& sizes,
                                                 const std::optional<model::Stylesheet>& authored) {
  return fingerprint_workbook_base(m, sizes, authored, false);
}

Expected<WorkbookBase> fingerprint_workbook_base(const model::WorkbookModel& m, const AuthoredSizes& sizes,
                                                 const std::optional<model::Stylesheet>& authored, bool defer_older) {
  WorkbookBase base;
  if (defer_older) {
    auto canonical = fingerprint_base(m, kSchemaVersion, true, true);
    if (!canonical) return std::unexpected(canonical.error());
    base.base_fingerprint = canonical->text;
    base.bootstrap_client_id = canonical->client_id;
    base.accepted[kSchemaVersion].push_back(canonical->text);
    base.deferred = std::make_shared<const DeferredFingerprints>(m, sizes, authored);
  } else if (auto r = fingerprint_all(base, m, sizes, authored); !r) {
    return std::unexpected(r.error());
  }
  fill_base(base, m, sizes);
  return base;
}

const AcceptedFingerprints& DeferredFingerprints::accepted() const {
  std::call_once(once_, [this] {
    WorkbookBase full;
    if (fingerprint_all(full, opened_, sizes_, authored_)) accepted_ = std::move(full.accepted);
    opened_ = {};
  });
  return accepted_;
}

const AcceptedFingerprints& accepted_fingerprints(const WorkbookBase& base) {
  return base.deferred ? base.deferred->accepted() : base.accepted;
}

bool fingerprint_accepted(const WorkbookBase& base, std::int64_t version, std::string_view fingerprint) {
  auto in = [&](const AcceptedFingerprints& accepted) {
    auto it = accepted.find(version);
    return it != accepted.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](const std::string& s) { return s == fingerprint; });
  };
  return in(base.accepted) || (base.deferred && in(base.deferred->accepted()));
}

}  // namespace vantreo::collab
