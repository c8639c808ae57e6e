/*
 * Turns JSON text into export and Markdown options, and turns Markdown options into concrete
 * limits. Both from_json functions go through read_whole, which hands a Reader to a field reader
 * and then has finish check what is left; the first failure stops the read and comes back as an
 * invalid_request carrying its display text. A field that is absent or null stays an empty
 * optional, so reading applies no defaults. Those come in with validate, which also holds the
 * numeric bounds: a zero or oversized limit that fits in 32 bits passes from_json and is refused
 * there.
 */
#include "export/options.hpp"

#include <array>
#include <fmt/format.h>

#include "json/reader.hpp"

namespace vantreo::exports {

using json::Error;
using json::Reader;

namespace {

template <class T>
using R = json::Result<T>;

// Object form with any subset of `names`, or an array of up to N values in
// declared order; unknown and repeated keys refused.
template <std::size_t N, class F>
R<void> read_optional_fields(Reader& r, std::string_view expected, const std::array<std::string_view, N>& names,
                             F&& field) {
  auto c = r.begin_record(expected);
  if (!c) return std::unexpected(c.error());
  if (*c == Reader::Container::Array) {
    for (std::size_t i = 0; i < N; ++i) {
      auto e = r.next_element();
      if (!e) return std::unexpected(e.error());
      // A short array is accepted: the fields it doesn't reach keep their unset state. For the
      // Markdown options, [500] sets maxRows and leaves the other three empty.
      if (!*e) return {};
      if (auto v = field(i); !v) return v;
    }
    // The loop stops after N values without asking for another element, so the closing of the
    // array has to be demanded separately.
    return r.end_array(N, json::kExpectFewerElements);
  }
  std::array<bool, N> seen{};
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) return {};
    std::size_t i = 0;
    while (i < N && names[i] != **k) ++i;
    // The search ran off the end of names, so the key is unknown. This has to be settled before
    // seen[i] is touched, because seen has just N entries.
    if (i == N) return std::unexpected(r.located(Error::unknown_field(**k, names)));
    if (seen[i]) return std::unexpected(r.located(Error::duplicate_field(names[i])));
    seen[i] = true;
    if (auto v = field(i); !v) return v;
  }
}

// An explicit null clears the optional, the same end state as a missing field, so validate later
// fills in its default for both.
R<void> opt_u32(Reader& r, std::optional<std::uint32_t>& out) {
  auto n = r.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) { out.reset(); return {}; }
  auto v = r.read_u32();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// Three outcomes are kept apart: true, false and unset. A caller can therefore tell an explicit
// false from no answer.
R<void> opt_bool(Reader& r, std::optional<bool>& out) {
  auto n = r.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) { out.reset(); return {}; }
  auto v = r.read_bool();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

// Accepts an object or an array; sheet is required and range may be missing. {"sheet":3}, [3] and
// [3,"A1:B2"] are all valid.
R<ExportScope> read_scope_entry(Reader& r) {
  static constexpr std::array<std::string_view, 2> names = {"sheet", "range"};
  ExportScope s;
  auto c = r.begin_record("struct XlsxExportScope");
  if (!c) return std::unexpected(c.error());
  auto field = [&](std::size_t i) -> R<void> {
    if (i == 0) {
      auto v = r.read_u32();
      if (!v) return std::unexpected(v.error());
      s.sheet = *v;
      return {};
    }
    auto v = r.read_opt_string();
    if (!v) return std::unexpected(v.error());
    s.range = std::move(*v);
    return {};
  };
  if (*c == Reader::Container::Array) {
    for (std::size_t i = 0; i < 2; ++i) {
      auto e = r.next_element();
      if (!e) return std::unexpected(e.error());
      if (!*e) {
        // At i == 1 the sheet has been read and just the optional range is missing, so the entry
        // is complete. Ending at i == 0 means an empty array and is a length error.
        if (i == 1) return s;
        return std::unexpected(r.located(Error::invalid_length(0, json::struct_len_expectation("XlsxExportScope", 2))));
      }
      if (auto v = field(i); !v) return std::unexpected(v.error());
    }
    if (auto e = r.end_array(2, json::kExpectFewerElements); !e) return std::unexpected(e.error());
    return s;
  }
  bool seen[2] = {false, false};
  while (true) {
    auto k = r.next_key();
    if (!k) return std::unexpected(k.error());
    if (!*k) break;
    std::size_t i = **k == "sheet" ? 0 : **k == "range" ? 1 : 2;
    if (i == 2) return std::unexpected(r.located(Error::unknown_field(**k, names)));
    if (seen[i]) return std::unexpected(r.located(Error::duplicate_field(names[i])));
    seen[i] = true;
    if (auto v = field(i); !v) return std::unexpected(v.error());
  }
  // Keys may come in any order, so a missing sheet is known only once the object has ended.
  if (!seen[0]) return std::unexpected(r.located(Error::missing_field("sheet")));
  return s;
}

// Null leaves the scope unset, while [] yields a list that is present but empty. Entries gather in
// a local list, so a bad entry leaves out as it was.
R<void> read_scope(Reader& r, std::optional<std::vector<ExportScope>>& out) {
  auto n = r.take_null();
  if (!n) return std::unexpected(n.error());
  if (*n) { out.reset(); return {}; }
  if (auto b = r.begin_array(); !b) return b;
  std::vector<ExportScope> list;
  while (true) {
    auto e = r.next_element();
    if (!e) return std::unexpected(e.error());
    if (!*e) break;
    auto s = read_scope_entry(r);
    if (!s) return std::unexpected(s.error());
    list.push_back(std::move(*s));
  }
  out = std::move(list);
  return {};
}

template <class T, class F>
std::expected<T, session::WorkbookError> read_whole(std::string_view text, F&& body) {
  Reader r(text);
  T out;
  auto v = body(r, out);
  // Runs only if the body succeeded, so that an error from the body is the one reported.
  if (v) v = r.finish();
  if (!v) return std::unexpected(session::WorkbookError::invalid_request(v.error().display()));
  return out;
}

}  // namespace

std::expected<ExportOptions, session::WorkbookError> ExportOptions::from_json(std::string_view text) {
  // The position in this list is the index passed to the switch below and also the slot in the
  // array form. Reordering it without the switch would store values in the wrong fields.
  static constexpr std::array<std::string_view, 8> names = {
      "scope",           "includeHiddenSheets", "includeHiddenRows", "includeHiddenColumns",
      "includeDefinedNames", "includeHiddenNames", "maxCells",        "maxBytes"};
  return read_whole<ExportOptions>(text, [](Reader& r, ExportOptions& o) {
    return read_optional_fields(r, "struct XlsxExportOptions", names, [&](std::size_t i) -> R<void> {
      switch (i) {
        case 0: return read_scope(r, o.scope);
        case 1: return opt_bool(r, o.include_hidden_sheets);
        case 2: return opt_bool(r, o.include_hidden_rows);
        case 3: return opt_bool(r, o.include_hidden_columns);
        case 4: return opt_bool(r, o.include_defined_names);
        case 5: return opt_bool(r, o.include_hidden_names);
        case 6: return opt_u32(r, o.max_cells);
        default: return opt_u32(r, o.max_bytes);
      }
    });
  });
}

std::expected<MarkdownOptions, session::WorkbookError> MarkdownOptions::from_json(std::string_view text) {
  static constexpr std::array<std::string_view, 4> names = {"maxRows", "maxColumns", "maxCells", "maxBytes"};
  return read_whole<MarkdownOptions>(text, [](Reader& r, MarkdownOptions& o) {
    // Parallel to names: entry i points at the field that names[i] fills.
    std::optional<std::uint32_t>* slots[4] = {&o.max_rows, &o.max_columns, &o.max_cells, &o.max_bytes};
    return read_optional_fields(r, "struct XlsxMarkdownOptions", names,
                                [&](std::size_t i) { return opt_u32(r, *slots[i]); });
  });
}

std::expected<MarkdownLimits, MarkdownBound> validate(const MarkdownOptions& o) {
  MarkdownLimits l;
  l.max_rows = o.max_rows.value_or(200);
  l.max_columns = o.max_columns.value_or(50);
  l.max_cells = o.max_cells.value_or(10000);
  l.max_bytes = o.max_bytes.value_or(8388608);
  // Tested ahead of the loop, so maxBytes of 0 reports the 4096 minimum rather than "must be
  // positive".
  if (l.max_bytes < 4096) return std::unexpected(MarkdownBound{"maxBytes must be at least 4096", true});
  struct Bound {
    const char* name;
    std::uint64_t value;
    std::uint64_t max;
  };
  // The order decides which problem is reported when several limits are out of range: with maxRows
  // and maxCells both 0, the message is about maxRows. The maximum itself is allowed, so 100000
  // rows pass and 100001 fail.
  const Bound bounds[] = {{"maxRows", l.max_rows, 100000},
                          {"maxColumns", l.max_columns, 16384},
                          {"maxCells", l.max_cells, 1000000},
                          {"maxBytes", l.max_bytes, 16777216}};
  for (const auto& b : bounds) {
    if (b.value == 0) return std::unexpected(MarkdownBound{fmt::format("{} must be positive", b.name), false});
    if (b.value > b.max) return std::unexpected(MarkdownBound{fmt::format("{} is at most {}", b.name, b.max), true});
  }
  return l;
}

std::string request_too_large_text(std::uint64_t limit) {
  return fmt::format("a request carries at most {} bytes", limit);
}

std::string result_too_large_text() { return fmt::format("the result exceeds {} bytes", kMaxResultBytes); }

}  // namespace vantreo::exports
