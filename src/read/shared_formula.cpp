#include "read/shared_formula.hpp"

#include <algorithm>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vantreo::read {

namespace m = vantreo::model;

namespace {

SpreadsheetError malformed(const char* what) { return SpreadsheetError::malformed(what); }
constexpr const char* kByteLimit = "shared formula expansion exceeds the byte limit";

// Byte length of the white-space character at i, or 0.
std::size_t ws_len(std::string_view s, std::size_t i) noexcept {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
  std::size_t p = i;
  char32_t cp = base::utf8_next(s, p);
  return base::is_white_space(cp) ? p - i : 0;
}

bool is_separator_byte(char c) noexcept {
  switch (c) {
    case '#': case '%': case '&': case '(': case ')': case '*': case '+': case ',': case '-':
    case '/': case ';': case '<': case '=': case '>': case '^': case '{': case '}': case '@':
      return true;
    default:
      return false;
  }
}

// Length of the separator at i (white space or one punctuation byte), or 0.
std::size_t separator_len(std::string_view s, std::size_t i) noexcept {
  if (is_separator_byte(s[i])) return 1;
  return ws_len(s, i);
}

// Past a run quoted by s[i] (a doubled quote stays inside), or the end.
std::size_t skip_quoted(std::string_view s, std::size_t i) noexcept {
  const char q = s[i];
  const std::size_t n = s.size();
  ++i;
  while (i < n) {
    if (s[i] == q) {
      if (i + 1 < n && s[i + 1] == q) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return i;
}

// Past a bracket group opened at s[i] ("'" escapes the next byte), or the end.
std::size_t skip_bracketed(std::string_view s, std::size_t i) noexcept {
  const std::size_t n = s.size();
  int depth = 1;
  ++i;
  while (i < n && depth > 0) {
    if (s[i] == '[') ++depth;
    else if (s[i] == ']') --depth;
    else if (s[i] == '\'') ++i;
    ++i;
  }
  return std::min(i, n);
}

// Positions of `delim` outside quoted runs and bracket groups.
std::vector<std::size_t> split_outside_quotes(std::string_view s, char delim) {
  std::vector<std::size_t> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      i = skip_quoted(s, i);
      continue;
    }
    if (c == '[') {
      i = skip_bracketed(s, i);
      continue;
    }
    if (c == delim) out.push_back(i);
    ++i;
  }
  return out;
}

// Length of the sheet prefix ("...!"), 0 when there is none.
std::size_t sheet_prefix_len(std::string_view part) {
  auto bangs = split_outside_quotes(part, '!');
  return bangs.empty() ? 0 : bangs.back() + 1;
}

std::string_view trim(std::string_view s) noexcept { return trim_white_space(s); }

std::optional<m::CellRef> parse_cell_upper(std::string_view s) {
  std::string up = base::ascii_upper(s);
  auto r = m::parse_cell_address(up);
  if (!r) return std::nullopt;
  return *r;
}

struct Axis {
  std::uint32_t value = 0;
  bool absolute = false;
};

std::optional<Axis> parse_column_only(std::string_view s) {
  Axis a;
  if (!s.empty() && s[0] == '$') {
    a.absolute = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  std::string t = base::ascii_upper(s);
  t += '1';
  auto r = m::parse_cell_address(t);
  if (!r) return std::nullopt;
  a.value = r->col;
  return a;
}

std::optional<Axis> parse_row_only(std::string_view s) {
  Axis a;
  if (!s.empty() && s[0] == '$') {
    a.absolute = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::string t = "A";
  t += s;
  auto r = m::parse_cell_address(t);
  if (!r) return std::nullopt;
  a.value = r->row;
  return a;
}

enum class Mode { Cell, Column, Row };

struct Writer {
  std::string out;
  std::size_t cap;
  bool append(std::string_view s) {
    if (out.size() + s.size() > cap) return false;
    out.append(s);
    return true;
  }
};

// Writes one reference part moved by the offsets.
bool write_part(Writer& w, std::string_view part, Mode mode, std::int64_t drow, std::int64_t dcol) {
  std::size_t plen = sheet_prefix_len(part);
  std::string_view prefix = part.substr(0, plen);
  std::string_view rest = part.substr(plen);
  std::string_view ref = trim(rest);
  std::size_t lead = ref.empty() ? rest.size() : static_cast<std::size_t>(ref.data() - rest.data());
  std::string_view leading = rest.substr(0, lead);
  std::string_view trailing = rest.substr(lead + ref.size());

  std::int64_t row = 0, col = 0;
  bool abs_row = false, abs_col = false;
  if (mode == Mode::Column) {
    auto a = parse_column_only(ref);
    if (!a) return w.append(part);
    col = a->value;
    abs_col = a->absolute;
  } else if (mode == Mode::Row) {
    auto a = parse_row_only(ref);
    if (!a) return w.append(part);
    row = a->value;
    abs_row = a->absolute;
  } else {
    auto c = parse_cell_upper(ref);
    if (!c) return w.append(part);
    row = c->row;
    col = c->col;
    abs_row = c->abs_row;
    abs_col = c->abs_col;
  }
  std::int64_t nrow = row, ncol = col;
  if (!abs_row && mode != Mode::Column) nrow += drow;
  if (!abs_col && mode != Mode::Row) ncol += dcol;
  std::string text;
  if (nrow < 0 || nrow > m::kLastRow || ncol < 0 || ncol > m::kLastColumn) {
    text = "#REF!";
  } else if (nrow == row && ncol == col) {
    text = std::string(ref);
  } else if (mode == Mode::Column) {
    if (abs_col) text = "$";
    m::append_column_letters(text, static_cast<std::uint32_t>(ncol));
  } else if (mode == Mode::Row) {
    if (abs_row) text = "$";
    text += std::to_string(nrow + 1);
  } else {
    text = m::format_cell_address(
        m::CellRef{static_cast<std::uint32_t>(nrow), static_cast<std::uint32_t>(ncol), abs_row, abs_col});
  }
  return w.append(prefix) && w.append(leading) && w.append(text) && w.append(trailing);
}

bool process_token(Writer& w, std::string_view token, bool function, std::int64_t drow, std::int64_t dcol) {
  auto colons = split_outside_quotes(token, ':');
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (std::size_t c : colons) {
    parts.push_back(token.substr(from, c - from));
    from = c + 1;
  }
  parts.push_back(token.substr(from));

  std::size_t first_ref = 0;
  if (parts.size() >= 2 && sheet_prefix_len(parts[0]) == 0 && sheet_prefix_len(parts[1]) != 0 &&
      !parse_cell_upper(trim(parts[0]))) {
    first_ref = 1;
  }
  Mode mode = Mode::Cell;
  if (parts.size() - first_ref >= 2) {
    auto ref_of = [&](std::string_view p) { return trim(p.substr(sheet_prefix_len(p))); };
    bool cols = true, rows = true;
    for (std::size_t i = first_ref; i < parts.size(); ++i) {
      if (cols && !parse_column_only(ref_of(parts[i]))) cols = false;
      if (rows && !parse_row_only(ref_of(parts[i]))) rows = false;
    }
    if (cols) mode = Mode::Column;
    else if (rows) mode = Mode::Row;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !w.append(":")) return false;
    bool verbatim = (i == 0 && first_ref == 1) || (i + 1 == parts.size() && function);
    if (verbatim) {
      if (!w.append(parts[i])) return false;
    } else if (!write_part(w, parts[i], mode, drow, dcol)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::string> translate_shared_formula(std::string_view s, std::int64_t drow, std::int64_t dcol,
                                             std::size_t cap) {
  Writer w{{}, cap};
  w.out.reserve(std::min(cap, s.size() + 16));
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto overflow = [] { return fail(malformed(kByteLimit)); };
  while (i < n) {
    char c = s[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < n) {
        if (s[j] == '"') {
          if (j + 1 < n && s[j + 1] == '"') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      if (!w.append(s.substr(i, j - i))) return overflow();
      i = j;
      continue;
    }
    if (std::size_t sl = separator_len(s, i)) {
      if (!w.append(s.substr(i, sl))) return overflow();
      i += sl;
      continue;
    }
    std::size_t j = i;
    while (j < n) {
      char d = s[j];
      if (d == '\'') {
        j = skip_quoted(s, j);
        continue;
      }
      if (d == '[') {
        j = skip_bracketed(s, j);
        continue;
      }
      if (d == '"') break;
      if (std::size_t wl = ws_len(s, j)) {
        std::string_view before = trim(s.substr(i, j - i));
        bool joins = !before.empty() && before.back() == ':';
        if (!joins) {
          std::size_t k = j;
          while (k < n) {
            std::size_t l = ws_len(s, k);
            if (!l) break;
            k += l;
          }
          joins = k < n && s[k] == ':';
        }
        if (!joins) break;
        j += wl;
        continue;
      }
      if (is_separator_byte(d)) break;
      ++j;
    }
    if (j > n) j = n;
    std::size_t k = j;
    while (k < n) {
      std::size_t l = ws_len(s, k);
      if (!l) break;
      k += l;
    }
    bool function = k < n && s[k] == '(';
    if (!process_token(w, s.substr(i, j - i), function, drow, dcol)) return overflow();
    i = j;
  }
  return std::move(w.out);
}

Result<void> record_shared_formula(SharedFormulaState& state, SharedFormulaBudget& budget,
                                   std::optional<std::string_view> si, std::optional<std::string_view> ref,
                                   std::uint32_t row, std::uint32_t col, std::string_view text) {
  std::optional<std::uint32_t> group = si ? parse_u32(trim(*si)) : std::nullopt;
  if (!group) return fail(malformed("shared formula has no valid group index"));
  state.groups.insert_or_assign(m::CellPos{row, col}, *group);
  if (!ref) return {};
  auto range = m::parse_range(*ref);
  if (!range) return fail(malformed("shared formula has an invalid range"));
  if (!range->contains(row, col) || trim(text).empty()) return fail(malformed("shared formula has an invalid master"));
  if (state.masters.contains(*group)) return fail(malformed("shared formula group has multiple masters"));
  if (text.size() > kMaxFormulaBytes) return fail(malformed("shared formula exceeds the formula length limit"));
  if (text.size() > budget.remaining()) return fail(malformed(kByteLimit));
  budget.charge(text.size());
  state.masters.emplace(*group, SharedMaster{std::string(text), *range, row, col});
  return {};
}

std::optional<m::CellRange> array_formula_range(std::optional<std::string_view> ref, std::uint32_t row,
                                                std::uint32_t col) {
  if (!ref) return std::nullopt;
  auto range = m::parse_range(*ref);
  if (!range) return std::nullopt;
  if (!range->contains(row, col)) return std::nullopt;
  return *range;
}

Result<void> expand_shared_formulas(const SharedFormulaState& state, SharedFormulaBudget& budget,
                                    m::CellMap& cells) {
  for (const auto& [pos, group] : state.groups) {
    auto it = state.masters.find(group);
    if (it == state.masters.end()) return fail(malformed("shared formula group has no master"));
    const SharedMaster& mr = it->second;
    if (!mr.range.contains(pos.row, pos.col)) return fail(malformed("shared formula is outside its master's range"));
    if (pos.row == mr.row && pos.col == mr.col) continue;
    std::size_t cap = static_cast<std::size_t>(std::min<std::uint64_t>(budget.remaining(), kMaxFormulaBytes));
    if (mr.text.size() > cap) return fail(malformed(kByteLimit));
    auto text = translate_shared_formula(mr.text, std::int64_t(pos.row) - mr.row, std::int64_t(pos.col) - mr.col, cap);
    if (!text) return fail(std::move(text.error()));
    m::Cell* cell = cells.find_mut(pos.row, pos.col);
    if (!cell) return fail(malformed("shared formula cell is missing"));
    budget.charge(text->size());
    cell->formula = m::SharedText(*text);
  }
  return {};
}

}  // namespace vantreo::read
