#include "chart/cache.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "chart/xml_read.hpp"

namespace vantreo::chart {

using opc::SpreadsheetError;

std::string chart_number_text(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, p);
}

opc::SpreadsheetResult<std::optional<std::string>> chart_cache_value_text(const model::CellValue& v, bool numeric,
                                                                          bool display_refresh, bool labels) {
  using K = model::ValueKind;
  if (v.kind() == K::Empty) return std::optional<std::string>{};
  if (numeric) {
    if (v.kind() == K::Number) return std::optional<std::string>(chart_number_text(v.as_number()));
    // The spreadsheet plots text among numbers as 0; among categories and x
    // values it is a label (and x values with text plot at 1..n).
    if (v.kind() == K::Text && display_refresh)
      return std::optional<std::string>(labels ? std::string(v.as_text()) : std::string("0"));
    return std::optional<std::string>{};
  }
  if (v.kind() == K::Text) return std::optional<std::string>(std::string(v.as_text()));
  if (!display_refresh)
    return opc::fail(SpreadsheetError::unsupported_edit("a string cache over non-text cells cannot be regenerated"));
  switch (v.kind()) {
    case K::Number: return std::optional<std::string>(chart_number_text(v.as_number()));
    case K::Bool: return std::optional<std::string>(v.as_bool() ? "TRUE" : "FALSE");
    case K::Error: return std::optional<std::string>(std::string(model::error_text(v.as_error())));
    default: break;
  }
  return std::optional<std::string>{};
}

namespace {
SpreadsheetError refuse_ref(std::string_view formula, std::string_view reason) {
  return SpreadsheetError::unsupported_edit(fmt::format("chart reference {} {}", formula, reason));
}

// Hidden rows and columns are held as sizes of 0; rows without a size are
// hidden on a sheet whose rows default to hidden.
bool row_hidden(const model::Sheet& sheet, std::uint32_t row) {
  const double* h = sheet.row_heights.get(row);
  return h ? !(*h > 0) : sheet.zero_height;
}

bool column_hidden(const model::Sheet& sheet, std::uint32_t col) {
  const double* w = sheet.column_widths.get(col);
  return w && !(*w > 0);
}

// One bound of a whole-column ("$B") or whole-row ("$3") reference.
std::optional<std::uint32_t> whole_line_index(std::string_view t, bool letters) {
  if (!t.empty() && t.front() == '$') t.remove_prefix(1);
  if (t.empty() || t.size() > 7) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (letters) {
      const char u = char(c & ~0x20);
      if (u < 'A' || u > 'Z') return std::nullopt;
      n = n * 26 + std::uint64_t(u - 'A' + 1);
    } else {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + std::uint64_t(c - '0');
    }
  }
  const std::uint64_t limit = letters ? 16384 : 1048576;
  if (n == 0 || n > limit) return std::nullopt;
  return std::uint32_t(n - 1);
}

// A1 areas, and for a picture the whole columns and rows spreadsheets write
// as "$A:$A" and "$1:$1".
std::optional<model::CellRange> chart_area(std::string_view text, bool whole_lines) {
  if (auto a = parse_normalized_area(text)) return a;
  const std::size_t colon = text.find(':');
  if (!whole_lines || colon == std::string_view::npos) return std::nullopt;
  for (const bool letters : {true, false}) {
    auto a = whole_line_index(text.substr(0, colon), letters), b = whole_line_index(text.substr(colon + 1), letters);
    if (!a || !b) continue;
    const std::uint32_t lo = std::min(*a, *b), hi = std::max(*a, *b);
    return letters ? model::CellRange{model::cell_ref(0, lo), model::cell_ref(1048575, hi)}
                   : model::CellRange{model::cell_ref(lo, 0), model::cell_ref(hi, 16383)};
  }
  return std::nullopt;
}

// The area cut to the last stored cell holding content inside it: what a
// picture plots of a whole column (none: its first cell alone).
void cut_to_content(const model::Sheet& sheet, model::CellRange& area) {
  std::uint32_t last_row = area.start.row, last_col = area.start.col;
  model::CellRangeIter it = sheet.iter_range(area);
  while (const model::CellEntry* e = it.next()) {
    if (e->cell.value.is_empty() && !e->cell.has_formula()) continue;
    last_row = std::max(last_row, e->row());
    last_col = std::max(last_col, e->col());
  }
  area.end.row = last_row;
  area.end.col = last_col;
}
}  // namespace

opc::SpreadsheetResult<std::string> regenerate_chart_cache(const ChartCacheSite& cache, std::string_view formula,
                                                           const std::vector<model::Sheet>& sheets,
                                                           std::string_view default_sheet, PointAllowance& allowance,
                                                           model::ChartRefKind kind) {
  if (cache.name == "multiLvlStrCache")
    return opc::fail(SpreadsheetError::unsupported_edit("a multi-level category cache cannot be regenerated"));
  if (cache.unmodelled)
    return opc::fail(SpreadsheetError::unsupported_edit(
        "a chart cache carrying content this crate does not model cannot be regenerated"));
  const bool numeric = cache.name == "numCache";
  const std::string_view text = base::trim_white_space(formula);
  std::vector<model::CellValue> cells;
  std::uint64_t hidden_cells = 0;
  if (!text.empty() && text != "#REF!") {
    auto target = parse_chart_ref_formula(text);
    if (!target) return opc::fail(refuse_ref(text, "is not a single same-workbook area"));
    const std::string_view name = target->sheet ? std::string_view(*target->sheet) : default_sheet;
    const model::Sheet* sheet = nullptr;
    for (const auto& s : sheets) {
      if (sheet_name_eq(s.name, name)) {
        sheet = &s;
        break;
      }
    }
    if (!sheet) return opc::fail(refuse_ref(text, "names a sheet this workbook does not hold"));
    auto area = chart_area(target->area, allowance.display_refresh);
    if (!area) return opc::fail(refuse_ref(text, "is not a cell range"));
    std::uint64_t rows = std::uint64_t(area->end.row) - area->start.row + 1;
    std::uint64_t cols = std::uint64_t(area->end.col) - area->start.col + 1;
    if (rows >= 2 && cols >= 2) return opc::fail(refuse_ref(text, "spans more than one row and column"));
    const std::uint64_t room = std::min(allowance.per_reference, allowance.remaining);
    if (rows * cols > room && allowance.display_refresh) {
      // A picture draws a whole column up to its last cell holding
      // something: the empty rest adds no point.
      cut_to_content(*sheet, *area);
      rows = std::uint64_t(area->end.row) - area->start.row + 1;
      cols = std::uint64_t(area->end.col) - area->start.col + 1;
    }
    if (rows * cols > room) {
      allowance.exhausted = true;
      return opc::fail(refuse_ref(text, "would hold more points than a chart can carry"));
    }
    cells.reserve(rows * cols);
    // Hidden cells leave the plotted data, not the names and titles.
    const bool visible_only = allowance.visible_only && (kind == model::ChartRefKind::Categories ||
                                                         kind == model::ChartRefKind::Values ||
                                                         kind == model::ChartRefKind::BubbleSize);
    for (std::uint32_t r = area->start.row; r <= area->end.row; ++r) {
      if (visible_only && row_hidden(*sheet, r)) {
        hidden_cells += cols;
        continue;
      }
      for (std::uint32_t c = area->start.col; c <= area->end.col; ++c) {
        if (visible_only && column_hidden(*sheet, c)) {
          ++hidden_cells;
          continue;
        }
        const model::Cell* cell = sheet->cell(r, c);
        // A formula the file stored without its value is not computed yet:
        // the part's cache says more than the empty cell.
        if (allowance.display_refresh && cell && cell->has_formula() && cell->value.is_empty())
          return opc::fail(SpreadsheetError::unsupported_edit(
              "a chart cache over formulas not computed yet keeps its authored values"));
        cells.push_back(cell ? cell->value : model::CellValue());
      }
    }
  }
  allowance.remaining -= std::min<std::uint64_t>(allowance.remaining, cells.size());
  allowance.all_hidden = cells.empty() && hidden_cells > 0;
  // A blank among the cells is a point left out, which the chart draws as
  // its blanks setting says.
  std::vector<std::optional<std::string>> texts;
  texts.reserve(cells.size());
  const bool labels = kind == model::ChartRefKind::Categories;
  for (const auto& v : cells) {
    auto t = chart_cache_value_text(v, numeric, allowance.display_refresh, labels);
    if (!t) return opc::fail(std::move(t.error()));
    texts.push_back(std::move(*t));
  }
  const std::string& p = cache.prefix;
  std::string out;
  if (cache.format_code) {
    auto code = opc::check_xml_expressible(*cache.format_code);
    if (!code) return opc::fail(std::move(code.error()));
    out += fmt::format("<{}formatCode>{}</{}formatCode>", p, *code, p);
  }
  out += fmt::format("<{}ptCount val=\"{}\"/>", p, texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i]) continue;
    auto v = opc::check_xml_expressible(*texts[i]);
    if (!v) return opc::fail(std::move(v.error()));
    out += fmt::format("<{}pt idx=\"{}\"><{}v>{}</{}v></{}pt>", p, i, p, *v, p, p);
  }
  return out;
}

}  // namespace vantreo::chart
