#include "collab/encode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "collab/catalog.hpp"
#include "collab/sheet_json.hpp"

namespace vantreo::collab {

using ydoc::Any;

namespace {

bool key_less(std::string_view a, std::string_view b) { return a < b; }

std::string index_text(std::uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// An 8-byte image of a number's decimal text that sorts as the text does,
// the text padded with `pad`: ':' for a row (the separator sorts above every
// digit), NUL for a column (a shorter text sorts first).
std::uint64_t text_image(std::uint32_t v, char pad) {
  char buf[10];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  std::size_t n = static_cast<std::size_t>(end - buf);
  std::uint64_t img = 0;
  for (std::size_t i = 0; i < 8; ++i) img = (img << 8) | static_cast<unsigned char>(i < n ? buf[i] : pad);
  return img;
}

// Cells in key-text order ("row:col" compared as bytes). The cell map holds
// them by (row, column), so the cells of one row stay together: the rows are
// ordered by their text, then each row's cells by their column text. Only a
// record per row is kept, not one per cell. Rows ahead of the one `f`
// visits are fetched, and `warm` sees the cells of the row fetched last.
template <class F, class W>
void for_each_in_key_text_order(const model::Sheet& sheet, F&& f, W&& warm) {
  // Rows are sorted as small records; where each row starts stays apart.
  struct Run {
    std::uint64_t image;
    std::uint32_t start;  // into `starts`
    std::uint32_t count;
  };
  std::vector<Run> rows;
  std::vector<model::CellMap::const_iterator> starts;
  // Rows come in number order, so those of one digit count come together and
  // already in text order: merging those groups sorts them all.
  std::vector<std::size_t> group_ends;
  std::uint32_t row = 0;
  std::uint32_t group_below = 0;  // the first row with more digits than this group's
  for (auto it = sheet.cells.begin(), end = sheet.cells.end(); it != end; ++it) {
    if (rows.empty() || row != it->row()) {
      row = it->row();
      if (rows.empty() || row >= group_below) {
        if (!rows.empty()) group_ends.push_back(rows.size());
        group_below = 1;
        while (group_below <= row && group_below < 1000000000u) group_below *= 10;
        if (group_below <= row) group_below = std::numeric_limits<std::uint32_t>::max();
      }
      rows.push_back({text_image(row, ':'), static_cast<std::uint32_t>(starts.size()), 0});
      starts.push_back(it);
    }
    ++rows.back().count;
  }
  auto by_image = [](const Run& a, const Run& b) { return a.image < b.image; };
  group_ends.push_back(rows.size());
  for (std::size_t g = 1; g < group_ends.size(); ++g)
    std::inplace_merge(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(group_ends[g - 1]),
                       rows.begin() + static_cast<std::ptrdiff_t>(group_ends[g]), by_image);
  // Column images are worked out once per column, not once per cell.
  std::vector<std::uint64_t> col_images;
  auto col_image = [&](std::uint32_t col) {
    if (col >= model::kMaxColumns) return text_image(col, '\0');
    if (col >= col_images.size()) {
      std::size_t from = col_images.size();
      col_images.resize(std::size_t{col} + 1);
      for (std::size_t c = from; c <= col; ++c) col_images[c] = text_image(static_cast<std::uint32_t>(c), '\0');
    }
    return col_images[col];
  };
  constexpr std::size_t kRowsAhead = 3;
  constexpr std::size_t kLine = 64;
  // The compiler counts a call that only prefetches as free of effects and
  // drops it: the prefetching lambdas are inlined to keep them.
  auto fetch_row = [&](const Run& r) __attribute__((always_inline)) {
    auto from = reinterpret_cast<std::uintptr_t>(&*starts[r.start]);
    for (std::size_t b = 0; b < r.count * sizeof(model::CellEntry); b += kLine)
      __builtin_prefetch(reinterpret_cast<const void*>(from + b));
  };
  // Rows usually hold the same columns as the row before: their order is
  // then the same too.
  std::vector<const model::CellEntry*> row_entries;
  auto warm_row = [&](const Run& r) __attribute__((always_inline)) {
    auto it = starts[r.start];
    for (std::uint32_t k = 0; k < r.count; ++k, ++it) warm(*it);
  };
  std::vector<std::uint32_t> sorted_cols;  // the columns `order` was worked out for
  std::vector<std::pair<std::uint64_t, std::uint32_t>> row_cells;
  std::vector<std::uint32_t> order;  // positions within the row, in key text order
  bool have_order = false;
  for (std::size_t ri = 0; ri < rows.size() && ri < kRowsAhead; ++ri) warm_row(rows[ri]);
  for (std::size_t ri = 0; ri < rows.size(); ++ri) {
    const Run& r = rows[ri];
    // The row fetched last time round has arrived by now: warm what its cells name.
    if (ri + kRowsAhead < rows.size()) warm_row(rows[ri + kRowsAhead]);
    if (ri + kRowsAhead + 1 < rows.size()) fetch_row(rows[ri + kRowsAhead + 1]);
    row_entries.clear();
    auto it = starts[r.start];
    for (std::uint32_t k = 0; k < r.count; ++k, ++it) row_entries.push_back(&*it);
    bool same = have_order && sorted_cols.size() == r.count;
    for (std::uint32_t k = 0; same && k < r.count; ++k) same = sorted_cols[k] == row_entries[k]->col();
    if (!same) {
      sorted_cols.clear();
      row_cells.clear();
      for (std::uint32_t k = 0; k < r.count; ++k) {
        sorted_cols.push_back(row_entries[k]->col());
        row_cells.emplace_back(col_image(sorted_cols.back()), k);
      }
      std::sort(row_cells.begin(), row_cells.end());
      order.clear();
      for (const auto& [img, k] : row_cells) order.push_back(k);
      have_order = true;
    }
    for (std::uint32_t k : order) f(*row_entries[k]);
  }
}

template <class F>
void for_each_in_key_text_order(const model::Sheet& sheet, F&& f) {
  for_each_in_key_text_order(sheet, std::forward<F>(f), [](const model::CellEntry&) {});
}

// Cells showing one shared string share its encoded text (values are
// immutable). Texts are remembered by address in a table that grows with the
// distinct texts, so it stays in cache however many cells show them.
// References are taken in batches: an atomic step per cell stalls the
// bootstrap.
class TextShare {
 public:
  TextShare() : slots_(kFirstSlots) {}
  TextShare(const TextShare&) = delete;
  TextShare& operator=(const TextShare&) = delete;
  ~TextShare() {
    for (const auto& s : slots_) s.value.release_prepaid(s.prepaid);
  }
  // The sheet's texts all stay alive through the pass, so two never share
  // an address: the address alone names the text, and a hit reads nothing
  // of the text itself.
  Any get(const model::SharedText& text) {
    const char* data = text.view().data();
    Slot* s = &slot_of(data);
    if (s->value.is_undefined()) {
      if ((used_ + 1) * 2 > slots_.size()) {
        grow();
        s = &slot_of(data);
      }
      ++used_;
      s->data = data;
      s->value = Any::string(text.view());
    }
    if (s->prepaid == 0) {
      s->value.retain_prepaid(kPrepaidBatch);
      s->prepaid = kPrepaidBatch;
    }
    --s->prepaid;
    return s->value.prepaid_copy();
  }
  [[gnu::always_inline]] void prefetch_slot(const model::Cell& cell) {
    if (is_literal_text(cell)) __builtin_prefetch(&slots_[home(cell.value.as_text().data())]);
  }

 private:
  static constexpr std::size_t kFirstSlots = 1024;
  static constexpr std::uint32_t kPrepaidBatch = 1024;
  struct Slot {
    const char* data = nullptr;
    Any value;                  // undefined: a free slot
    std::uint32_t prepaid = 0;  // references of `value` taken, not yet handed out
  };
  static bool is_literal_text(const model::Cell& cell) {
    return !cell.has_formula() && cell.value.kind() == model::ValueKind::Text;
  }
  std::size_t home(const char* p) const {
    std::uint64_t h = (reinterpret_cast<std::uintptr_t>(p) >> 3) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & (slots_.size() - 1);
  }
  // The text's slot, or the free slot where it goes.
  Slot& slot_of(const char* p) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = home(p);; i = (i + 1) & mask)
      if (slots_[i].value.is_undefined() || slots_[i].data == p) return slots_[i];
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (auto& s : old)
      if (!s.value.is_undefined()) slot_of(s.data) = std::move(s);
  }
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// Cell key texts, as append_cell_key_text writes them, in a buffer of their
// own: a row's cells come together, so the row's text is written once, and
// rows repeat their columns, whose texts are remembered.
class CellKeyTexts {
 public:
  std::string_view text(std::uint32_t row, std::uint32_t col) {
    if (row != row_ || row_len_ == 0) {
      row_ = row;
      char* colon = std::to_chars(buf_, std::end(buf_), row).ptr;
      *colon = ':';
      row_len_ = static_cast<std::size_t>(colon + 1 - buf_);
      std::memcpy(&row_word_, buf_, sizeof row_word_);
      if (row_len_ < sizeof row_word_) row_word_ &= (std::uint64_t{1} << (8 * row_len_)) - 1;
    }
    ColText& c = cols_[col % kColSlots];
    if (c.len == 0 || c.col != col) {
      char digits[10];
      char* end = std::to_chars(digits, std::end(digits), col).ptr;
      std::size_t n = static_cast<std::size_t>(end - digits);
      if (n > sizeof c.chars) {
        std::memcpy(buf_ + row_len_, digits, n);
        return {buf_, row_len_ + n};
      }
      std::memcpy(c.chars, digits, n);
      c.len = static_cast<std::uint8_t>(n);
      c.col = col;
    }
    if constexpr (std::endian::native == std::endian::little) {
      // A short key goes out as one word: the writer reads it back as
      // words, which a store in parts would keep waiting.
      if (row_len_ + c.len <= sizeof row_word_) {
        std::uint64_t col_word;
        std::memcpy(&col_word, c.chars, sizeof col_word);
        std::uint64_t key = row_word_ | (col_word << (8 * row_len_));
        std::memcpy(buf_, &key, sizeof key);
        return {buf_, row_len_ + c.len};
      }
    }
    std::memcpy(buf_ + row_len_, c.chars, sizeof c.chars);
    return {buf_, row_len_ + c.len};
  }

 private:
  static constexpr std::size_t kColSlots = 64;
  struct ColText {
    char chars[8] = {};
    std::uint32_t col = 0;
    std::uint8_t len = 0;  // 0: empty
  };
  char buf_[24];  // a u32 text, the colon and room for a column's 8 bytes or 10 digits
  std::size_t row_len_ = 0;  // 0: no row written yet
  std::uint64_t row_word_ = 0;  // the row's text and colon, as bytes of a word
  std::uint32_t row_ = 0;
  ColText cols_[kColSlots];
};

constexpr std::string_view kBudgetPassed = "collaboration payload exceeds its limit";

// Counts the structs written since the last count; with `fresh` (entries
// about to be set in `map`, which holds none of them), also what they will
// take. False once the limit is passed.
void count_written(UpdateBudget& budget, const ydoc::WriteTxn& txn) {
  std::uint64_t client = txn.doc().client_id();
  budget.counted += txn.encoded_struct_size(client, budget.counted_clock);
  budget.counted_clock = txn.state_vector().get(client);
}

bool within_budget(UpdateBudget* budget, const ydoc::WriteTxn& txn, const ydoc::MapRef& map = {},
                   const WantedEntries* fresh = nullptr) {
  if (!budget) return true;
  count_written(*budget, txn);
  if (fresh) {
    for (const auto& [k, v] : *fresh) {
      budget->counted += map.new_entry_encoded_size(k, v);
      if (budget->passed()) return false;
    }
    budget->counted_clock += static_cast<std::uint32_t>(fresh->size());
  }
  return !budget->passed();
}

}  // namespace

void sort_by_key_text(WantedEntries& entries) {
  auto less = [](const auto& a, const auto& b) { return key_less(a.first, b.first); };
  if (!std::is_sorted(entries.begin(), entries.end(), less)) std::sort(entries.begin(), entries.end(), less);
}

Expected<EncodedCatalog> encode_catalog_entries(const model::Stylesheet& styles) {
  EncodedCatalog out;
  auto def = encode_cell_format(model::CellFormat{});
  if (!def) return std::unexpected(def.error());
  out.default_format = std::move(*def);
  const std::size_t n = cell_style_count(styles);
  if (n - 1 > 0xFFFFFFFFull) return document_error("cell format table is too large");
  out.by_index.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto e = encode_cell_format(styles.cell_format(static_cast<std::uint32_t>(i)));
    if (!e) return std::unexpected(e.error());
    out.by_index.push_back(std::move(*e));
  }
  return out;
}

void write_cell_format_catalog(const ydoc::MapRef& catalog, ydoc::WriteTxn& txn, const EncodedCatalog& entries) {
  catalog.set_if_changed(txn, entries.default_format.key, Any::string(entries.default_format.text));
  // An empty table's one index stands for the default format, written above.
  if (entries.by_index.size() == 1 && entries.by_index[0].key == entries.default_format.key) return;
  for (const auto& e : entries.by_index) catalog.set_if_changed(txn, e.key, Any::string(e.text));
}

Expected<void> encode_cell_format_catalog(const ydoc::MapRef& catalog, ydoc::WriteTxn& txn,
                                          const model::Stylesheet& styles) {
  auto entries = encode_catalog_entries(styles);
  if (!entries) return std::unexpected(entries.error());
  write_cell_format_catalog(catalog, txn, *entries);
  return {};
}

WantedEntries encode_contents_entries(const model::Sheet& sheet) {
  WantedEntries out;
  out.reserve(sheet.cells.size());
  // Produced in key-text order already, so the caller's ordering is a check.
  for_each_in_key_text_order(sheet, [&](const model::CellEntry& e) {
    auto content = encode_cell_content(e.cell);
    if (content) out.emplace_back(cell_key_text(e.row(), e.col()), std::move(*content));
  });
  return out;
}

Expected<WantedEntries> encode_style_map(const model::Sheet& sheet, const model::Stylesheet& styles,
                                         const EncodedCatalog* known) {
  WantedEntries out;
  std::vector<std::optional<Any>> keys;  // per style index, computed once
  // The first failure in cell order is the one reported.
  bool any_style = false;
  for (const auto& e : sheet.cells) {
    if (!e.cell.style) continue;
    if (*e.cell.style >= cell_style_count(styles))
      return document_error(fmt::format("cell style index {} is out of range", *e.cell.style));
    any_style = true;
  }
  if (!any_style) return out;
  std::optional<std::string> failure;
  for_each_in_key_text_order(sheet, [&](const model::CellEntry& e) {
    if (!e.cell.style || failure) return;
    std::uint32_t idx = *e.cell.style;
    if (keys.size() <= idx) keys.resize(cell_style_count(styles));
    if (!keys[idx] && known) {
      keys[idx] = Any::string(known->by_index[idx].key);
    } else if (!keys[idx]) {
      auto k = encode_cell_format_at(styles, idx);
      if (!k) {
        failure = k.error().text;
        return;
      }
      keys[idx] = Any::string(*k);
    }
    out.emplace_back(cell_key_text(e.row(), e.col()), *keys[idx]);
  });
  if (failure) return document_error(std::move(*failure));
  return out;
}

void sync_string_map(const ydoc::MapRef& map, ydoc::WriteTxn& txn, const WantedEntries& wanted) {
  if (map.size(txn) != 0) {
    std::vector<std::string> stale;
    for (auto& k : map.keys(txn)) {
      auto it = std::lower_bound(wanted.begin(), wanted.end(), k,
                                 [](const auto& e, const std::string& key) { return key_less(e.first, key); });
      if (it == wanted.end() || it->first != k) stale.push_back(std::move(k));
    }
    std::sort(stale.begin(), stale.end(), key_less);
    for (const auto& k : stale) map.remove(txn, k);
  } else if (map.set_fresh(txn, wanted)) {
    return;
  } else {
    map.reserve(txn, wanted.size());
  }
  for (const auto& [k, v] : wanted) map.set_if_changed(txn, k, v);
}

void encode_size_map(const ydoc::MapRef& map, ydoc::WriteTxn& txn, const model::SizeMap& sizes) {
  if (map.size(txn) != 0) {
    std::vector<std::string> stale;
    for (auto& k : map.keys(txn)) {
      std::uint32_t v = 0;
      auto r = std::from_chars(k.data(), k.data() + k.size(), v);
      bool wanted = r.ec == std::errc() && r.ptr == k.data() + k.size() && index_text(v) == k && sizes.contains(v);
      if (!wanted) stale.push_back(std::move(k));
    }
    std::sort(stale.begin(), stale.end(), key_less);
    for (const auto& k : stale) map.remove(txn, k);
  }
  for (const auto& [idx, size] : sizes) map.set_if_changed(txn, index_text(idx), Any::number(size));
}

Expected<void> encode_sheet_map(const ydoc::MapRef& sheet_map, ydoc::WriteTxn& txn, const model::Sheet& sheet,
                                const model::Stylesheet& styles, UpdateBudget* budget, const EncodedCatalog* known) {
  auto col_widths = sheet_map.get_or_insert_map(txn, "colWidths");
  auto contents = sheet_map.get_or_insert_map(txn, "contents");
  sheet_map.set_if_changed(txn, "freezePane", encode_freeze_pane(sheet.freeze_pane));
  std::string text;
  serialize_hyperlinks(text, sheet.hyperlinks);
  sheet_map.set_if_changed(txn, "hyperlinks", Any::string(text));
  text.clear();
  serialize_chart_frames(text, sheet.charts);
  sheet_map.set_if_changed(txn, "charts", Any::string(text));
  sheet_map.set_if_changed(txn, "merges", encode_merges(sheet.merges));
  sheet_map.set_if_changed(txn, "name", Any::string(sheet.name));
  auto row_heights = sheet_map.get_or_insert_map(txn, "rowHeights");
  auto style_map = sheet_map.get_or_insert_map(txn, "styles");
  encode_size_map(col_widths, txn, sheet.column_widths);
  bool styled = true;  // whether a pass over every cell saw a style
  if (contents.size(txn) == 0) {
    // A fresh map takes the cells straight from the sheet, already in key
    // order; a budget counts each entry before it is written.
    styled = false;
    if (budget) count_written(*budget, txn);
    // A literal cell is written as its value's parts, kept without arrays.
    TextShare shared_texts;
    CellKeyTexts keys;
    ydoc::FreshWriter writer(contents, txn, sheet.cells.size());
    ydoc::FreshEntry entry;
    bool stopped = false;  // by the budget or a key out of order
    for_each_in_key_text_order(
        sheet,
        [&](const model::CellEntry& e) {
          if (stopped) return;
          const model::Cell& cell = e.cell;
          styled |= cell.style.has_value();
          if (cell.has_formula()) {
            auto content = encode_cell_content(cell);
            if (!content) return;
            entry.value = std::move(*content);
          } else if (cell.value.kind() == model::ValueKind::Text) {
            entry.value = shared_texts.get(cell.value.shared_text());
            entry.nested = true;
            entry.outer = kLiteralContent;
            entry.inner = kTextTag;
          } else if (cell.value.kind() == model::ValueKind::Number) {
            entry.value = Any::number(cell.value.as_number());
            entry.nested = true;
            entry.outer = kLiteralContent;
            entry.inner = kNumberTag;
          } else {
            auto parts = encode_value_parts(cell.value);
            if (!parts) return;
            entry.value = std::move(parts->payload);
            entry.nested = true;
            entry.outer = kLiteralContent;
            entry.inner = parts->tag;
          }
          entry.key = keys.text(e.row(), e.col());
          if (budget) {
            budget->counted += contents.new_entry_encoded_size(entry);
            if (budget->passed()) {
              stopped = true;
              return;
            }
            ++budget->counted_clock;
          }
          stopped = !writer.add(entry);
        },
        [&](const model::CellEntry& e) __attribute__((always_inline)) { shared_texts.prefetch_slot(e.cell); });
    bool ascending = writer.finish();
    if (budget && budget->passed()) return document_error(std::string(kBudgetPassed));
    if (!ascending) return document_error(std::string("cell keys out of order"));
  } else {
    auto entries = encode_contents_entries(sheet);
    sort_by_key_text(entries);
    if (!within_budget(budget, txn, contents, contents.size(txn) == 0 ? &entries : nullptr))
      return document_error(std::string(kBudgetPassed));
    sync_string_map(contents, txn, entries);
    entries = {};
  }
  encode_size_map(row_heights, txn, sheet.row_heights);
  auto style_entries = styled ? encode_style_map(sheet, styles, known) : WantedEntries{};
  if (!style_entries) return std::unexpected(style_entries.error());
  sort_by_key_text(*style_entries);
  if (!within_budget(budget, txn, style_map, style_map.size(txn) == 0 ? &*style_entries : nullptr))
    return document_error(std::string(kBudgetPassed));
  sync_string_map(style_map, txn, *style_entries);
  return {};
}

std::uint64_t bootstrap_size_lower_bound(const model::WorkbookModel& model, std::uint64_t stop_above) {
  // Per entry: info byte, parent flag, parent client and clock (one byte
  // each at least), the key, the value count and the value.
  constexpr std::uint64_t kEntryFloor = 5;
  std::uint64_t total = 0;
  for (const auto& sheet : model.sheets) {
    for (const auto& e : sheet.cells) {
      ydoc::SizeCounter key;
      key.string(cell_key_text(e.row(), e.col()));
      if (auto content = encode_cell_content(e.cell)) {
        ydoc::SizeCounter value;
        value.any(*content);
        total += kEntryFloor + key.size() + value.size();
      }
      // A style entry's value is a format key: a tag and a length at least.
      if (e.cell.style) total += kEntryFloor + key.size() + 2;
      if (total > stop_above) return total;
    }
  }
  return total;
}

Expected<std::unique_ptr<ydoc::Doc>> bootstrap_document(const model::WorkbookModel& model,
                                                        std::string_view base_fingerprint,
                                                        std::uint64_t bootstrap_client, UpdateBudget* budget) {
  ydoc::DocOptions opts;
  opts.client_id = bootstrap_client;
  opts.guid = "xlsx";  // the GUID is not encoded in updates; fixed for determinism
  auto doc = std::make_unique<ydoc::Doc>(opts);
  {
    auto txn = doc->transact("xlsx:bootstrap");
    auto catalog = txn.get_or_insert_map(kRootFormats);
    if (auto r = encode_cell_format_catalog(catalog, txn, model.styles); !r) return std::unexpected(r.error());
    auto meta = txn.get_or_insert_map(kRootMeta);
    meta.set(txn, "baseFingerprint", Any::string(base_fingerprint));
    meta.set(txn, "schemaVersion", Any::number(static_cast<double>(kSchemaVersion)));
    meta.set(txn, "structureGeneration", Any::number(0.0));
    auto order = txn.get_or_insert_array(kRootOrder);
    std::vector<Any> keys;
    keys.reserve(model.sheets.size());
    for (std::size_t i = 0; i < model.sheets.size(); ++i) keys.push_back(Any::string(fmt::format("sheet:{}", i)));
    if (!keys.empty()) {
      if (auto r = order.insert(txn, 0, keys); !r) return document_error(r.error().display());
    }
    auto sheets = txn.get_or_insert_map(kRootSheets);
    for (std::size_t i = 0; i < model.sheets.size(); ++i) {
      auto sm = sheets.insert_map(txn, keys[i].as_string());
      if (auto r = encode_sheet_map(sm, txn, model.sheets[i], model.styles, budget); !r) return std::unexpected(r.error());
    }
    if (!within_budget(budget, txn)) return document_error(std::string(kBudgetPassed));
    txn.commit();
  }
  return doc;
}

Expected<std::vector<SheetUpgradeRecord>> encode_sheet_json(const std::vector<std::string>& sheet_keys,
                                                            const std::vector<model::Sheet>& sheets) {
  std::vector<SheetUpgradeRecord> out;
  std::size_t n = std::min(sheet_keys.size(), sheets.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    SheetUpgradeRecord r;
    r.key = sheet_keys[i];
    serialize_hyperlinks(r.hyperlinks_json, sheets[i].hyperlinks);
    serialize_chart_frames(r.charts_json, sheets[i].charts);
    r.column_widths = sheets[i].column_widths;
    r.row_heights = sheets[i].row_heights;
    r.freeze_pane = sheets[i].freeze_pane;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vantreo::collab
