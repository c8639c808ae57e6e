/*
 * Reads a chart part's XML into a ChartModel. load_chart_model parses the bytes and turns down 3-D
 * charts; parse_chart_space then collects the plot groups and reads the axes, because series need
 * the category axis's number format, and after them the series, point colours, title, legend and
 * background. One ParseBudget is shared by all groups, so what is read early leaves less for what
 * comes later. A missing or malformed setting mostly becomes an unset field or a default and does
 * not end the parse.
 */
#include "chart/chart_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>
#include <fmt/format.h>

#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "chart/refs.hpp"
#include "chart/xml_read.hpp"
#include "model/numfmt.hpp"

namespace vantreo::chart {

using opc::XmlElement;

namespace {

// Limits on the work one chart may cause, whatever its XML claims. parse_chart_space makes one and
// passes it by reference; copying it would give each reader a fresh allowance.
struct ParseBudget {
  std::uint64_t series_left = 1024;
  std::uint64_t points_left = 200000;
  // Subtracts at most what is left, so the unsigned counter stops at 0 and cannot wrap round to a
  // huge allowance.
  void spend(std::uint64_t n) { points_left -= std::min(points_left, n); }
};

// Bounds a single list even when the budget would allow more.
constexpr std::uint64_t kListCap = 100000;

// Prefers the plain attribute to the one qualified with c. A null element gives nothing, so
// callers can pass the result of a child lookup without testing it.
std::optional<std::string_view> val_of(const XmlElement* e) {
  if (!e) return std::nullopt;
  if (auto v = e->attr(std::nullopt, "val")) return v;
  return e->attr(std::string_view("c"), "val");
}

std::optional<std::string_view> child_val(const XmlElement& e, std::string_view name) {
  return val_of(first_child(e, name));
}

// Accepts plain digits only, so "+5", "-1" and "1.5" all give nothing. A double holds every 32-bit
// whole number exactly, so the return type loses nothing.
std::optional<double> parse_u32(std::optional<std::string_view> t) {
  if (!t) return std::nullopt;
  std::string_view s = base::trim_white_space(*t);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  auto v = base::parse_uint(s);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<double>(*v);
}

// Three outcomes: on, off, or nothing when the child is absent or holds other text. Callers rely
// on the third to tell an unset option from one switched off.
std::optional<bool> bool_setting(const XmlElement& e, std::string_view name) {
  auto v = child_val(e, name);
  if (v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  return std::nullopt;
}

std::optional<std::string> trimmed_text(const XmlElement* e) {
  if (!e) return std::nullopt;
  const std::string all = text_of(*e);
  std::string_view t = base::trim_white_space(all);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Gathers the text of each t element in document order, without looking inside one. The count is
// shared by the whole recursion, and together with the depth limit it bounds the walk.
void collect_t(const XmlElement& e, std::string& out, std::size_t depth, std::size_t& count) {
  if (count >= 100000) return;
  if (local_name(e.name) == "t") {
    ++count;
    e.text_content(out);
    return;
  }
  if (depth >= kMaxXmlDepth) return;
  for_each_child(e, [&](const XmlElement& c) { collect_t(c, out, depth + 1, count); });
}

// Rich text wins. When it is absent or only white space, the first v element is used, which is
// where a cached string stands.
std::optional<std::string> read_text_element(const XmlElement* e) {
  if (!e) return std::nullopt;
  if (const XmlElement* rich = find_self_or_descendant(*e, "rich")) {
    std::string all;
    std::size_t count = 0;
    collect_t(*rich, all, 0, count);
    std::string_view t = base::trim_white_space(all);
    if (!t.empty()) return std::string(t);
  }
  if (const XmlElement* v = find_self_or_descendant(*e, "v")) return trimmed_text(v);
  return std::nullopt;
}

// Nothing means there is no ln element; an ln without settings still gives a LineProps with its
// fields unset. The width is kept in the file's own unit.
std::optional<LineProps> read_line_props(const XmlElement* sp_pr, const ChartTheme& theme) {
  if (!sp_pr) return std::nullopt;
  const XmlElement* ln = first_child(*sp_pr, "ln");
  if (!ln) return std::nullopt;
  LineProps p;
  p.width = parse_number_attr(ln->attr(std::nullopt, "w"));
  if (const XmlElement* f = first_child(*ln, "solidFill")) p.color = resolve_scheme_color(*f, theme);
  p.no_fill = first_child(*ln, "noFill") != nullptr;
  return p;
}

// The search covers all of spPr, the outline included. A line series that sets a solidFill only
// inside ln therefore still gets that colour as its own.
std::optional<std::string> read_sp_color(const XmlElement& parent, const ChartTheme& theme) {
  const XmlElement* sp = first_child(parent, "spPr");
  if (!sp) return std::nullopt;
  const XmlElement* fill = find_self_or_descendant(*sp, "solidFill");
  if (!fill) return std::nullopt;
  return resolve_scheme_color(*fill, theme);
}

// Whether shape properties fill: false for noFill, true for a fill of their
// own, nothing when they leave it to the level above.
std::optional<bool> own_fill(const XmlElement* sp_pr) {
  if (!sp_pr) return std::nullopt;
  // Only direct children count here, so a noFill inside ln switches off the outline and not the
  // shape's fill.
  if (first_child(*sp_pr, "noFill")) return false;
  for (std::string_view f : {"solidFill", "gradFill", "pattFill", "blipFill"})
    if (first_child(*sp_pr, f)) return true;
  return std::nullopt;
}

// A value outside the allowed list is treated like an absent one, so the model never carries an
// unknown keyword.
std::optional<std::string> one_of(std::optional<std::string_view> v, std::initializer_list<std::string_view> allowed) {
  if (!v) return std::nullopt;
  for (std::string_view a : allowed)
    if (*v == a) return std::string(a);
  return std::nullopt;
}

std::optional<bool> attr_flag(const XmlElement& e, std::string_view name) {
  auto v = e.attr(std::nullopt, name);
  if (v == "1" || v == "true") return true;
  if (v == "0" || v == "false") return false;
  return std::nullopt;
}

TextProps read_run_props(const XmlElement& r, const ChartTheme& theme) {
  TextProps t;
  if (const XmlElement* latin = find_self_or_descendant(r, "latin"))
    if (auto face = latin->attr(std::nullopt, "typeface"))
      if (std::string_view f = base::trim_white_space(*face); !f.empty()) t.typeface = std::string(f);
  // Sizes are stored in hundredths of a point: 1200 becomes 12. Zero and negative sizes stay
  // unset.
  if (auto sz = parse_number_attr(r.attr(std::nullopt, "sz")); sz && *sz > 0) t.size = *sz / 100;
  t.bold = attr_flag(r, "b");
  t.italic = attr_flag(r, "i");
  if (const XmlElement* fill = find_self_or_descendant(r, "solidFill")) t.color = resolve_scheme_color(*fill, theme);
  // Spacing uses hundredths of a point as well and may be negative. Values beyond 4000 points
  // either way are ignored.
  if (auto spc = parse_number_attr(r.attr(std::nullopt, "spc")); spc && std::abs(*spc) <= 400000)
    t.spacing = *spc / 100;
  return t;
}

// Returns nothing when no property is set, not an empty TextProps, so that a caller such as
// read_title_style can fall back to another source.
std::optional<TextProps> read_text_props(const XmlElement* e, const ChartTheme& theme) {
  if (!e) return std::nullopt;
  const XmlElement* r = find_self_or_descendant(*e, "defRPr");
  if (!r) r = find_self_or_descendant(*e, "rPr");
  if (!r) return std::nullopt;
  TextProps t = read_run_props(*r, theme);
  if (!t.any_set()) return std::nullopt;
  return t;
}

// The title's first run wins over the title's base text settings.
std::optional<TextProps> read_title_style(const XmlElement* title, const ChartTheme& theme) {
  if (!title) return std::nullopt;
  const XmlElement* rich = find_self_or_descendant(*title, "rich");
  auto base = read_text_props(first_child(*title, "txPr"), theme);
  if (!base) base = read_text_props(rich, theme);
  std::optional<TextProps> run;
  if (rich)
    if (const XmlElement* r = find_self_or_descendant(*rich, "rPr"))
      if (TextProps t = read_run_props(*r, theme); t.any_set()) run = std::move(t);
  // The merge goes property by property: a run that sets only bold over a base of size 14 gives
  // bold text at size 14.
  if (!run) return base;
  if (!base) return run;
  return run->fill_unset_from(*base);
}

bool source_linked(const XmlElement& num_fmt) {
  const auto v = num_fmt.attr(std::nullopt, "sourceLinked");
  return v == "1" || v == "true";
}

bool is_general(std::string_view code) { return base::ascii_iequals(code, "General"); }

// The number format of the first cell a reference reads, unless General;
// nothing when the reference names no cell of the workbook.
std::optional<std::string> cell_format_code(const std::optional<std::string>& formula, const ChartCells* cells) {
  if (!formula || !cells || !cells->workbook) return std::nullopt;
  auto target = parse_chart_ref_formula(base::trim_white_space(*formula));
  if (!target) return std::nullopt;
  auto area = parse_normalized_area(target->area);
  if (!area) return std::nullopt;
  // A reference without a sheet name is looked up on the chart's default sheet, cells->sheet_name.
  const std::string_view name = target->sheet ? std::string_view(*target->sheet) : cells->sheet_name;
  for (const model::Sheet& sheet : cells->workbook->sheets) {
    if (!sheet_name_eq(sheet.name, name)) continue;
    const model::Cell* cell = sheet.cell(area->start.row, area->start.col);
    if (!cell) return std::nullopt;
    const std::string_view code = cells->workbook->styles.number_format_code(cell->style);
    if (is_general(code)) return std::nullopt;
    return std::string(code);
  }
  return std::nullopt;
}

// How the numbers a series reads become texts.
struct SeriesFormats {
  const ChartAxis* category_axis = nullptr;
  const ChartCells* cells = nullptr;
  bool date1904 = false;
};

// Numeric categories in their number format: the category axis's own, else
// their cache's, else their cells', else the axis's source-linked copy.
// General leaves the cached texts as they are.
void format_categories(ChartSeries& s, const std::optional<std::string>& cache_code, const SeriesFormats& f) {
  const ChartAxis* axis = f.category_axis;
  std::optional<std::string> code;
  if (axis && axis->format_code && !axis->format_source_linked) code = axis->format_code;
  if (!code && cache_code && !cache_code->empty()) code = cache_code;
  if (!code) code = cell_format_code(s.categories_ref, f.cells);
  if (!code && axis) code = axis->format_code;
  // General counts as a choice and ends the search. A cache whose code is General therefore leaves
  // its texts alone, and neither the cells nor the linked axis format is tried.
  if (!code || code->empty() || is_general(*code)) return;
  for (std::string& text : s.categories) {
    // Labels that are not finite numbers, such as "Total", keep their text, so a mixed list is
    // formatted only in part.
    const auto v = base::parse_decimal(base::trim_white_space(text));
    if (v && std::isfinite(*v)) text = model::format_number(*code, f.date1904, *v).text;
  }
}

DataLabelSettings parse_label_settings(const XmlElement& e, const ChartTheme& theme) {
  DataLabelSettings s;
  s.deleted = bool_setting(e, "delete");
  s.show_val = bool_setting(e, "showVal");
  s.show_cat_name = bool_setting(e, "showCatName");
  s.show_ser_name = bool_setting(e, "showSerName");
  s.show_percent = bool_setting(e, "showPercent");
  s.show_legend_key = bool_setting(e, "showLegendKey");
  s.show_bubble_size = bool_setting(e, "showBubbleSize");
  // The separator is not trimmed, since a space or a line break can be its whole content.
  if (const XmlElement* sep = first_child(e, "separator"))
    if (std::string t = text_of(*sep); !t.empty()) s.separator = std::move(t);
  if (auto v = child_val(e, "dLblPos")) s.position = std::string(*v);
  // A source-linked format leaves the labels to their values' format.
  if (const XmlElement* nf = first_child(e, "numFmt"); nf && !source_linked(*nf))
    if (auto f = nf->attr(std::nullopt, "formatCode")) s.format_code = std::string(*f);
  s.text_props = read_text_props(first_child(e, "txPr"), theme);
  return s;
}

// Splits a label's rich text into fixed pieces and fields. Without at least one field it returns
// nothing, as DataLabel::text already carries the plain wording.
std::optional<std::vector<LabelRun>> read_label_runs(const XmlElement* tx) {
  const XmlElement* rich = tx ? find_self_or_descendant(*tx, "rich") : nullptr;
  if (!rich) return std::nullopt;
  std::vector<LabelRun> runs;
  bool any_field = false;
  for_each_child(*rich, [&](const XmlElement& para) {
    if (local_name(para.name) != "p") return;
    // Joins paragraphs with a line break. While no run has been collected, leading empty
    // paragraphs add none.
    if (!runs.empty()) runs.push_back(LabelRun{false, "\n"});
    for_each_child(para, [&](const XmlElement& c) {
      const std::string_view l = local_name(c.name);
      if (l == "r") {
        runs.push_back(LabelRun{false, text_of(c)});
      } else if (l == "fld") {
        // A field run holds the field's type, not the text stored for it, so the value has to be
        // filled in later from the point.
        runs.push_back(LabelRun{true, std::string(c.attr(std::nullopt, "type").value_or(""))});
        any_field = true;
      }
    });
  });
  if (!any_field) return std::nullopt;
  return runs;
}

constexpr std::size_t kMaxDataLabels = 4096;

// One cached point. The index comes from the file and may lie past the slots that read_points
// grants; number is NaN when the text is not numeric.
struct Point {
  std::uint64_t index;
  std::string text;
  double number;
};

// A missing or unreadable idx falls back to next, the position after the last point kept, so a
// cache without indexes reads in order.
std::uint64_t point_index(const XmlElement& pt, std::uint64_t next) {
  auto a = pt.attr(std::nullopt, "idx");
  if (!a) return next;
  std::string_view s = base::trim_white_space(*a);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return next;
  for (char c : s)
    if (c < '0' || c > '9') return next;
  auto v = base::parse_uint(s);
  return v ? *v : next;
}

// The points of a cache or literal as dense slots; `numeric` drops points
// whose value is not a number.
std::vector<Point> read_points(const XmlElement* cache, bool numeric, ParseBudget& budget, std::size_t& length) {
  length = 0;
  std::vector<Point> kept;
  if (!cache) return kept;
  // Every pt element looked at costs one point, including those dropped below, so a long run of
  // useless elements still uses up the budget.
  const std::uint64_t take = std::min(budget.points_left, kListCap);
  std::uint64_t looked = 0, next = 0;
  for (const opc::XmlNode& n : cache->children) {
    const XmlElement* pt = n.element();
    if (!pt || local_name(pt->name) != "pt") continue;
    if (looked >= take) break;
    ++looked;
    const XmlElement* v = first_child(*pt, "v");
    std::string text = v ? std::string(base::trim_white_space(text_of(*v))) : std::string();
    auto num = parse_number_attr(text);
    // Skipping happens before next moves on. For elements without idx holding 5, x and 7, the
    // numeric list has 5 in slot 0 and 7 in slot 1.
    if (numeric && !num) continue;
    const std::uint64_t idx = point_index(*pt, next);
    next = idx == UINT64_MAX ? idx : idx + 1;
    kept.push_back(Point{idx, std::move(text), num.value_or(std::nan(""))});
  }
  budget.spend(looked);
  const std::size_t n_kept = kept.size();
  // Drops points at or past the declared count: with a ptCount of 3, index 3 goes. A larger count
  // does not lengthen the list, whose length comes from the highest index kept.
  if (auto count = parse_u32(child_val(*cache, "ptCount"))) {
    std::erase_if(kept, [&](const Point& p) { return static_cast<double>(p.index) >= *count; });
  }
  if (kept.empty()) return kept;
  std::uint64_t m = 0;
  for (const auto& p : kept) m = std::max(m, p.index);
  const std::uint64_t m1 = m == UINT64_MAX ? m : m + 1;
  // Blank slots are paid for as well. Points at 0, 1 and 9 need 10 slots, so 7 more are spent. A
  // lone point at index 4000000 on a fresh budget is held to 100000 slots; it stays in kept, so
  // callers must compare each index with length before storing.
  const std::uint64_t l = std::min<std::uint64_t>({m1, n_kept + std::min(budget.points_left, kListCap), kListCap});
  if (l > n_kept) budget.spend(l - n_kept);
  length = static_cast<std::size_t>(l);
  return kept;
}

// The order of names decides, not the order in the document: the first name found anywhere under
// the element wins.
const XmlElement* first_cache(const XmlElement* e, std::initializer_list<std::string_view> names) {
  if (!e) return nullptr;
  for (std::string_view n : names)
    if (const XmlElement* c = find_self_or_descendant(*e, n)) return c;
  return nullptr;
}

// Slots without a point stay NaN, which keeps values in line with their categories. If two points
// share an index, the later one wins.
std::vector<double> read_number_list(const XmlElement* e, ParseBudget& budget) {
  std::size_t len = 0;
  auto pts = read_points(first_cache(e, {"numCache", "numLit"}), true, budget, len);
  std::vector<double> out(len, std::nan(""));
  for (const auto& p : pts)
    if (p.index < len) out[p.index] = p.number;
  return out;
}

// The cache or literal that category labels are read from.
const XmlElement* label_cache(const XmlElement* e) {
  return first_cache(e, {"strCache", "multiLvlStrCache", "numCache", "strLit", "numLit"});
}

std::vector<std::string> read_label_list(const XmlElement* e, ParseBudget& budget) {
  std::size_t len = 0;
  auto pts = read_points(label_cache(e), false, budget, len);
  std::vector<std::string> out(len);
  for (auto& p : pts)
    if (p.index < len) out[p.index] = std::move(p.text);
  return out;
}

std::optional<std::string> read_formula_text(const XmlElement* e) {
  if (!e) return std::nullopt;
  return trimmed_text(find_self_or_descendant(*e, "f"));
}

// Walks the children named `name` (dPt, dLbl) under the point budget: each
// one looked at costs a point, and one whose idx does not parse is dropped.
template <class F>
void for_each_indexed_child(const XmlElement& parent, std::string_view name, ParseBudget& budget, F&& f) {
  const std::uint64_t take = std::min(budget.points_left, kListCap);
  std::uint64_t looked = 0;
  for (const opc::XmlNode& n : parent.children) {
    const XmlElement* d = n.element();
    if (!d || local_name(d->name) != name) continue;
    if (looked >= take) break;
    ++looked;
    std::optional<double> idx;
    if (const XmlElement* i = first_child(*d, "idx")) {
      idx = parse_u32(val_of(i));
      if (!idx) continue;
    }
    // An element with no idx child still reaches f, with idx unset; only one that is present and
    // unreadable is skipped.
    f(*d, idx);
  }
  budget.spend(looked);
}

std::optional<DataLabels> parse_data_labels(const XmlElement* e, ParseBudget& budget, const ChartTheme& theme) {
  if (!e) return std::nullopt;
  std::vector<DataLabel> kept;
  for_each_indexed_child(*e, "dLbl", budget, [&](const XmlElement& d, std::optional<double> idx) {
    // Labels past the cap are not kept, but the walk goes on and charges the budget for them.
    if (kept.size() >= kMaxDataLabels) return;
    DataLabel l;
    l.idx = idx;
    const XmlElement* tx = first_child(d, "tx");
    l.text = read_text_element(tx);
    l.runs = read_label_runs(tx);
    l.settings = parse_label_settings(d, theme);
    kept.push_back(std::move(l));
  });
  DataLabels out;
  // Assigns only the settings shared with DataLabel, here read from the dLbls element itself. The
  // list of single labels is a separate field and stays unset when none was kept.
  static_cast<DataLabelSettings&>(out) = parse_label_settings(*e, theme);
  if (!kept.empty()) out.labels = std::move(kept);
  return out;
}

// An absent delete child gives an empty optional, which differs from "1", so the labels count as
// present.
bool labels_present(const XmlElement* dlbls) { return dlbls && child_val(*dlbls, "delete") != "1"; }

bool labels_show_values(const XmlElement* dlbls) {
  if (!dlbls) return false;
  if (child_val(*dlbls, "delete") == "1") return false;
  return bool_setting(*dlbls, "showVal").value_or(false);
}

// Builds one series. position picks its palette colour and counts across all groups; vary asks for
// a colour per point. Point overrides, categories, values, bubble sizes and labels draw on the
// budget in that order, so a very long early list can shorten a later one.
ChartSeries parse_series(const XmlElement& ser, std::uint64_t position, bool vary, ParseBudget& budget,
                         const ChartTheme& theme, bool plot_shows_values, const SeriesFormats& formats) {
  ChartSeries s;
  const XmlElement* x_val = first_child(ser, "xVal");
  const XmlElement* cat = first_child(ser, "cat");
  const XmlElement* values = first_child(ser, "val");
  if (!values) values = first_child(ser, "yVal");
  if (const XmlElement* m = first_child(ser, "marker")) {
    SeriesMarker mk;
    if (const XmlElement* sym = first_child(*m, "symbol"))
      if (auto v = val_of(sym)) mk.symbol = std::string(*v);
    mk.size = parse_number_attr(child_val(*m, "size"));
    mk.fill = read_sp_color(*m, theme);
    const XmlElement* sp = first_child(*m, "spPr");
    // Compares an optional with false, so it holds only for an explicit noFill; a shape that says
    // nothing about its fill does not match.
    mk.no_fill = own_fill(sp) == false;
    const auto line = read_line_props(sp, theme);
    mk.no_line = line && line->no_fill;
    if (mk.symbol || mk.size || mk.fill || mk.no_fill) s.marker = std::move(mk);
  }
  auto own = read_sp_color(ser, theme);
  s.no_fill = own_fill(first_child(ser, "spPr")) == false;
  // A colour set on the series itself switches off the colour per point.
  const bool vary_points = !own && vary;
  std::vector<DataPointOverride> points;
  for_each_indexed_child(ser, "dPt", budget, [&](const XmlElement& d, std::optional<double> idx) {
    DataPointOverride p;
    p.idx = idx;
    // The point's own fill decides, else the series' does. With nothing on the point and noFill on
    // the series, value_or gives false and the negation makes the point unfilled too.
    p.no_fill = !own_fill(first_child(d, "spPr")).value_or(!s.no_fill);
    p.explosion = parse_number_attr(child_val(d, "explosion"));
    // Falls through from the point's own colour to the series colour, then to the palette by point
    // index when colours vary, and last to the palette by series position.
    if (auto c = read_sp_color(d, theme)) p.color = *c;
    else if (own) p.color = *own;
    else if (vary_points && p.idx) p.color = default_series_color(static_cast<std::uint64_t>(*p.idx));
    else p.color = default_series_color(position);
    points.push_back(std::move(p));
  });
  if (cat) {
    s.categories = read_label_list(cat, budget);
  } else if (x_val) {
    // X values holding text plot at 1..n, as a line chart places its
    // categories (see ordinal_x_values); the texts stay the labels.
    std::size_t len = 0;
    auto pts = read_points(first_cache(x_val, {"numCache", "numLit", "strCache", "strLit"}), false, budget, len);
    s.categories.assign(len, std::string());
    std::vector<double> xs(len, std::nan(""));
    bool text = false;
    for (auto& p : pts) {
      if (p.index >= len) continue;
      xs[p.index] = p.number;
      // One non-blank text is enough to leave x_values unset, and ordinal_x_values then supplies
      // 1..n for scatter and bubble plots. Blank entries do not count as text: 1, blank, 3 stays
      // numeric with NaN in the middle.
      text = text || (!p.text.empty() && std::isnan(p.number));
      s.categories[p.index] = std::move(p.text);
    }
    if (!xs.empty() && !text) s.x_values = std::move(xs);
  }
  s.values = read_number_list(values, budget);
  // With both elements present, cat has already given the labels and xVal adds only the numbers.
  if (cat && x_val) {
    auto xs = read_number_list(x_val, budget);
    if (!xs.empty()) s.x_values = std::move(xs);
  }
  s.name = read_text_element(first_child(ser, "tx"));
  s.color = own ? *own : default_series_color(position);
  s.idx = parse_u32(child_val(ser, "idx"));
  s.order = parse_u32(child_val(ser, "order"));
  s.categories_ref = read_formula_text(cat ? cat : x_val);
  s.values_ref = read_formula_text(values);
  if (values) {
    const XmlElement* c = find_self_or_descendant(*values, "numCache");
    if (!c) c = find_self_or_descendant(*values, "numLit");
    if (c)
      if (const XmlElement* f = first_child(*c, "formatCode"))
        if (std::string t = text_of(*f); !t.empty()) s.format_code = std::move(t);
  }
  // The code stored with the cached values wins; the format of the first referenced cell is asked
  // only when the cache names none.
  if (!s.format_code) s.format_code = cell_format_code(s.values_ref, formats.cells);
  if (const XmlElement* c = label_cache(cat)) {
    const std::string_view l = local_name(c->name);
    // Only numeric caches are formatted. Digits in a string cache are text already and stay as
    // written.
    if (l == "numCache" || l == "numLit") {
      const XmlElement* f = first_child(*c, "formatCode");
      format_categories(s, f ? std::optional<std::string>(text_of(*f)) : std::nullopt, formats);
    }
  }
  s.smooth = child_val(ser, "smooth") == "1";
  auto bubbles = read_number_list(first_child(ser, "bubbleSize"), budget);
  if (!bubbles.empty()) s.bubble_sizes = std::move(bubbles);
  const XmlElement* dl = first_child(ser, "dLbls");
  // A dLbls element on the series replaces the group's setting altogether: without a showVal of
  // its own the values are hidden, even if the group shows them.
  s.show_values = dl ? labels_show_values(dl) : plot_shows_values;
  s.data_labels = parse_data_labels(dl, budget, theme);
  s.line = read_line_props(first_child(ser, "spPr"), theme);
  if (!points.empty()) s.points = std::move(points);
  return s;
}

// Any element name other than the three tested counts as a value axis, so callers must pass axis
// elements only. Unknown axPos codes leave the position at its default.
ChartAxis parse_axis(const XmlElement& e, const ChartTheme& theme) {
  ChartAxis a;
  const std::string_view l = local_name(e.name);
  a.kind = l == "dateAx" ? "date" : l == "catAx" ? "category" : l == "serAx" ? "series" : "value";
  if (auto v = child_val(e, "axId")) a.id = std::string(*v);
  a.title = read_text_element(first_child(e, "title"));
  if (const XmlElement* sc = first_child(e, "scaling")) {
    a.min = parse_number_attr(child_val(*sc, "min"));
    a.max = parse_number_attr(child_val(*sc, "max"));
    a.log_base = parse_number_attr(child_val(*sc, "logBase"));
    a.reversed = child_val(*sc, "orientation") == "maxMin";
  }
  if (auto p = child_val(e, "axPos")) {
    if (*p == "b") a.position = "bottom";
    else if (*p == "l") a.position = "left";
    else if (*p == "r") a.position = "right";
    else if (*p == "t") a.position = "top";
  }
  if (auto v = child_val(e, "crossAx")) a.cross_axis_id = std::string(*v);
  a.crosses = one_of(child_val(e, "crosses"), {"autoZero", "min", "max"});
  a.crosses_at = parse_number_attr(child_val(e, "crossesAt"));
  a.cross_between = one_of(child_val(e, "crossBetween"), {"midCat", "between"});
  a.major_unit = parse_number_attr(child_val(e, "majorUnit"));
  a.minor_unit = parse_number_attr(child_val(e, "minorUnit"));
  if (const XmlElement* nf = first_child(e, "numFmt")) {
    if (auto f = nf->attr(std::nullopt, "formatCode")) a.format_code = std::string(*f);
    // Both the code and the link flag are kept, because format_categories ranks a linked format
    // last and an unlinked one first.
    a.format_source_linked = source_linked(*nf);
  }
  if (auto v = child_val(e, "majorTickMark")) a.major_tick_mark = std::string(*v);
  if (auto v = child_val(e, "minorTickMark")) a.minor_tick_mark = std::string(*v);
  if (auto v = child_val(e, "tickLblPos")) a.tick_label_position = std::string(*v);
  // A skip of 0 is left unset, so a reader never gets a step that does not advance.
  if (auto n = parse_u32(child_val(e, "tickLblSkip")); n && *n >= 1) a.tick_label_skip = n;
  a.deleted = child_val(e, "delete") == "1";
  if (const XmlElement* g = first_child(e, "majorGridlines")) {
    a.major_gridlines = true;
    a.major_gridlines_line = read_line_props(first_child(*g, "spPr"), theme);
  }
  if (const XmlElement* g = first_child(e, "minorGridlines")) {
    a.minor_gridlines = true;
    a.minor_gridlines_line = read_line_props(first_child(*g, "spPr"), theme);
  }
  a.line = read_line_props(first_child(e, "spPr"), theme);
  a.text_props = read_text_props(first_child(e, "txPr"), theme);
  return a;
}

// Maps a plot element to its family name, or nothing for an element that is not a known plot,
// which is how parse_chart_space picks out the groups. A bar chart is "column" unless barDir says
// "bar".
std::optional<std::string> plot_family(const XmlElement& e) {
  std::string name(local_name(e.name));
  // Turns bar3DChart into barChart. Each replacement shortens the name by two characters, so the
  // loop ends.
  for (std::size_t p; (p = name.find("3DChart")) != std::string::npos;) name.replace(p, 7, "Chart");
  if (name == "barChart") return child_val(e, "barDir") == "bar" ? "bar" : "column";
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"lineChart", "line"},       {"areaChart", "area"},       {"pieChart", "pie"},     {"ofPieChart", "ofPie"},
      {"doughnutChart", "doughnut"}, {"scatterChart", "scatter"}, {"bubbleChart", "bubble"}, {"radarChart", "radar"},
      {"stockChart", "stock"},     {"surfaceChart", "surface"}};
  for (const auto& [el, fam] : kTable)
    if (name == el) return std::string(fam);
  return std::nullopt;
}

// A scatter or bubble series without numeric x values (none given, or
// text among them) plots its points at x = 1..n, so that a series with
// values is never drawn empty.
void ordinal_x_values(ChartSeries& s, ParseBudget& budget) {
  if (s.x_values) return;
  // Takes the longer of the values and the labels: 3 values with 5 labels give 1 to 5.
  const std::size_t n = std::min<std::size_t>(std::max(s.values.size(), s.categories.size()), kListCap);
  if (n == 0) return;
  std::vector<double> xs(n);
  for (std::size_t i = 0; i < n; ++i) xs[i] = double(i + 1);
  budget.spend(n);
  s.x_values = std::move(xs);
}

// Searches the whole tree for an element whose name ends in 3DChart; view3D alone does not match.
// Below the depth limit it stops looking and reports none.
bool any_3d(const XmlElement& e, std::size_t depth) {
  std::string_view l = local_name(e.name);
  if (l.size() >= 7 && l.ends_with("3DChart")) return true;
  if (depth >= kMaxXmlDepth) return false;
  for (const opc::XmlNode& n : e.children)
    if (const XmlElement* c = n.element(); c && any_3d(*c, depth + 1)) return true;
  return false;
}

}  // namespace

// Takes each property from this object if set, else from inherited. The result is filled by
// position, so this order must follow the order of the fields in TextProps.
TextProps TextProps::fill_unset_from(const TextProps& inherited) const {
  auto pick = [](const auto& own, const auto& base) { return own ? own : base; };
  return {pick(size, inherited.size),         pick(spacing, inherited.spacing), pick(typeface, inherited.typeface),
          pick(color, inherited.color),       pick(bold, inherited.bold),       pick(italic, inherited.italic)};
}

// The palette repeats after eight colours, so position 8 gets the colour of position 0.
std::string default_series_color(std::uint64_t position) { return std::string(DEFAULT_SERIES_PALETTE[position % 8]); }

// The slot order is the one in kSlots below: dark 1, light 1, dark 2, light 2, six accents, then
// the two link colours. Entries carry no leading #, which resolve_scheme_color adds.
ChartTheme default_chart_theme() {
  return {"000000", "FFFFFF", "44546A", "E7E6E6", "4472C4", "ED7D31", "A5A5A5", "FFC000", "5B9BD5", "70AD47",
          "0563C1", "954F72"};
}

// Strips any leading # signs and uppercases, but does not check the digits; resolve_scheme_color
// does that when a slot is used.
ChartTheme chart_theme_from_palette(const std::array<std::string, 12>& palette) {
  ChartTheme t;
  for (std::size_t i = 0; i < 12; ++i) {
    std::string_view s = palette[i];
    while (s.starts_with('#')) s.remove_prefix(1);
    t[i] = base::ascii_upper(s);
  }
  return t;
}

// Gives "#RRGGBB" from the first srgbClr or schemeClr directly under holder, or nothing. Only its
// val is read, so adjustments nested inside it, such as lumMod, do not change the result.
std::optional<std::string> resolve_scheme_color(const XmlElement& holder, const ChartTheme& theme) {
  const XmlElement* pick = nullptr;
  for_each_child(holder, [&](const XmlElement& c) {
    std::string_view l = local_name(c.name);
    if (!pick && (l == "srgbClr" || l == "schemeClr")) pick = &c;
  });
  if (!pick) return std::nullopt;
  auto v = pick->attr(std::nullopt, "val");
  if (!v || v->empty()) return std::nullopt;
  std::string rgb;
  if (local_name(pick->name) == "srgbClr") {
    if (*v == "auto") return std::nullopt;
    rgb = std::string(*v);
  } else {
    std::string_view n = *v;
    // The text and background names are aliases of the dark and light slots: tx1 ends in slot 0
    // and bg1 in slot 1.
    if (n == "tx1") n = "dk1";
    else if (n == "bg1") n = "lt1";
    else if (n == "tx2") n = "dk2";
    else if (n == "bg2") n = "lt2";
    static constexpr std::pair<std::string_view, int> kSlots[] = {
        {"dk1", 0},     {"text1", 0},   {"lt1", 1},     {"background1", 1}, {"dk2", 2},     {"text2", 2},
        {"lt2", 3},     {"background2", 3}, {"accent1", 4}, {"accent2", 5},     {"accent3", 6}, {"accent4", 7},
        {"accent5", 8}, {"accent6", 9}, {"hlink", 10},  {"folHlink", 11}};
    int slot = -1;
    for (const auto& [name, i] : kSlots)
      if (n == name) slot = i;
    // An unknown scheme name gives black, while a known one whose theme slot is empty gives
    // nothing, which lets the caller use its own default.
    rgb = slot < 0 ? "000000" : theme[static_cast<std::size_t>(slot)];
    if (rgb.empty()) return std::nullopt;
  }
  std::string_view s = rgb;
  if (s.starts_with('#')) s.remove_prefix(1);
  if (s.size() != 6) return std::nullopt;
  // from_chars takes no plus sign, so one is skipped, though it still counts towards the six
  // characters: +1A2B3 gives #01A2B3. The end pointer must reach the last character, which rejects
  // a value such as 12G456.
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  std::uint32_t value = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return fmt::format("#{:06X}", value);
}

// Reads a finite decimal, or a whole number in base 16, 2 or 8 after 0x, 0b or 0o: "0x1F" gives
// 31. Empty text, infinities and trailing characters after a prefixed number all give nothing.
std::optional<double> parse_number_attr(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = base::trim_white_space(*text);
  if (s.empty()) return std::nullopt;
  if (s.size() >= 2 && s[0] == '0') {
    int base = 0;
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'b': case 'B': base = 2; break;
      case 'o': case 'O': base = 8; break;
      default: break;
    }
    // Once a prefix is seen the text is settled here; bad digits fail at once and are not tried as
    // a decimal. "0.5" has no base and goes on to the decimal reader.
    if (base) {
      std::string_view d = s.substr(2);
      if (d.starts_with('+')) d.remove_prefix(1);
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
      if (d.empty() || ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
      return static_cast<double>(v);
    }
  }
  auto v = base::parse_decimal(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Returns nothing without a plotArea or without a known plot inside it. cells may be null: formats
// then come from the chart XML alone and no series is left out.
std::optional<ChartModel> parse_chart_space(const XmlElement& root, const ChartTheme& theme, const ChartCells* cells) {
  const XmlElement* area = find_self_or_descendant(root, "plotArea");
  if (!area) return std::nullopt;
  std::vector<std::pair<const XmlElement*, std::string>> groups;
  for_each_child(*area, [&](const XmlElement& c) {
    if (groups.size() >= 64) return;
    if (auto f = plot_family(c)) groups.emplace_back(&c, std::move(*f));
  });
  if (groups.empty()) return std::nullopt;
  ChartModel m;
  if (const XmlElement* lay = first_child(*area, "layout"))
    if (const XmlElement* ml = first_child(*lay, "manualLayout")) {
      auto exact = [&](std::string_view n) -> std::optional<double> {
        auto v = child_val(*ml, n);
        if (!v) return std::nullopt;
        auto d = base::parse_decimal(*v);
        if (!d || !std::isfinite(*d)) return std::nullopt;
        return d;
      };
      auto x = exact("x"), y = exact("y"), w = exact("w"), h = exact("h");
      // The layout is taken whole or not at all. It must describe the inner plot area with
      // edge-based x and y, a positive size and an origin between 0 and 1; otherwise m.layout
      // stays unset.
      if (child_val(*ml, "layoutTarget") == "inner" && child_val(*ml, "xMode") == "edge" &&
          child_val(*ml, "yMode") == "edge" && x && y && w && h && *w > 0 && *h > 0 && *x >= 0 && *x <= 1 &&
          *y >= 0 && *y <= 1)
        m.layout = PlotAreaLayout{*x, *y, *w, *h};
    }
  std::vector<ChartAxis> axes;
  const XmlElement *cat = nullptr, *date = nullptr, *val = nullptr;
  for_each_child(*area, [&](const XmlElement& c) {
    std::string_view l = local_name(c.name);
    if (l != "catAx" && l != "valAx" && l != "dateAx" && l != "serAx") return;
    if (l == "catAx" && !cat) cat = &c;
    if (l == "dateAx" && !date) date = &c;
    if (l == "valAx" && !val) val = &c;
    // The cap limits the list only. The first axis of each kind was noted above, so it is found
    // even beyond 128 axes.
    if (axes.size() < 128) axes.push_back(parse_axis(c, theme));
  });
  if (!axes.empty()) m.axes = std::move(axes);
  // A date axis serves as the category axis only when there is no catAx.
  if (!cat) cat = date;
  if (cat) m.category_axis = parse_axis(*cat, theme);
  if (val) m.value_axis = parse_axis(*val, theme);
  const auto date1904 = child_val(root, "date1904");
  m.date1904 = date1904 == "1" || date1904 == "true";
  // Points into m.category_axis, so that field must not be reset or replaced while series are
  // being parsed.
  const SeriesFormats formats{m.category_axis ? &*m.category_axis : nullptr, cells, m.date1904};
  ParseBudget budget;
  std::vector<std::pair<std::size_t, std::vector<const XmlElement*>>> varied;
  // Default series colours run on across the groups, in series order.
  std::uint64_t position = 0;
  std::uint64_t series_seen = 0;
  auto left_out = [&](std::uint64_t ordinal) {
    // Ordinals count every ser element across all groups from 0, including those dropped, so
    // left_out_series has to be numbered the same way.
    if (!cells) return false;
    const auto& out = cells->left_out_series;
    return std::find(out.begin(), out.end(), ordinal) != out.end();
  };
  for (const auto& [g, family] : groups) {
    ChartPlot p;
    p.family = family;
    p.grouping = one_of(child_val(*g, "grouping"), {"standard", "clustered", "stacked", "percentStacked"});
    for_each_child(*g, [&](const XmlElement& c) {
      if (local_name(c.name) != "axId" || p.axis_ids.size() >= 16) return;
      if (auto v = val_of(&c); v && !v->empty()) p.axis_ids.emplace_back(*v);
    });
    // An absent varyColors means false, except in pie and doughnut plots.
    if (const XmlElement* vc = first_child(*g, "varyColors")) {
      const auto v = val_of(vc);
      p.vary_colors = !(v == "false" || v == "0");
    } else {
      p.vary_colors = family == "pie" || family == "ofPie" || family == "doughnut";
    }
    std::size_t ser_count = 0;
    for_each_child(*g, [&](const XmlElement& c) { ser_count += local_name(c.name) == "ser"; });
    std::string group_name(local_name(g->name));
    for (std::size_t q; (q = group_name.find("3DChart")) != std::string::npos;) group_name.replace(q, 7, "Chart");
    // The colour per point applies to pies, doughnuts and bar charts with a single series. A
    // column chart with two series keeps p.vary_colors as read, yet vary is false.
    const bool vary = p.vary_colors && (group_name == "pieChart" || group_name == "ofPieChart" ||
                                        group_name == "doughnutChart" || (group_name == "barChart" && ser_count == 1));
    const XmlElement* group_labels = first_child(*g, "dLbls");
    const bool plot_values = labels_show_values(group_labels);
    p.labels_shown = labels_present(group_labels);
    std::size_t examined = 0;
    for_each_child(*g, [&](const XmlElement& c) {
      if (p.labels_shown || local_name(c.name) != "ser" || examined >= 1024) return;
      ++examined;
      p.labels_shown = labels_present(first_child(c, "dLbls"));
    });
    std::vector<const XmlElement*> sers;
    for_each_child(*g, [&](const XmlElement& c) {
      if (local_name(c.name) != "ser") return;
      const std::uint64_t ordinal = series_seen++;
      // series_left is lowered only after the whole group, so the comparison with the number of
      // series read so far is what limits this group.
      if (p.series.size() >= budget.series_left) return;
      // A series whose every plotted cell is hidden leaves the chart; the
      // rest keep their colours.
      if (left_out(ordinal)) {
        // The position still moves on: if the second of three series is hidden, the third keeps
        // palette position 2.
        ++position;
        return;
      }
      // Must stay in step with p.series, since the colour pass below pairs the two lists by index.
      sers.push_back(&c);
      p.series.push_back(parse_series(c, position++, vary, budget, theme, plot_values, formats));
      if (family == "scatter" || family == "bubble") ordinal_x_values(p.series.back(), budget);
    });
    budget.series_left -= std::min<std::uint64_t>(budget.series_left, p.series.size());
    p.gap_width = parse_number_attr(child_val(*g, "gapWidth"));
    p.overlap = parse_number_attr(child_val(*g, "overlap"));
    p.first_slice_angle = parse_number_attr(child_val(*g, "firstSliceAng"));
    p.doughnut_hole = parse_number_attr(child_val(*g, "holeSize"));
    p.scatter_style =
        one_of(child_val(*g, "scatterStyle"), {"none", "line", "marker", "smooth", "lineMarker", "smoothMarker"});
    p.radar_style = one_of(child_val(*g, "radarStyle"), {"standard", "marker", "filled"});
    p.bubble_scale = parse_number_attr(child_val(*g, "bubbleScale"));
    p.size_represents = one_of(child_val(*g, "sizeRepresents"), {"area", "w"});
    p.markers = bool_setting(*g, "marker");
    p.wireframe = bool_setting(*g, "wireframe");
    p.hi_low_lines = first_child(*g, "hiLowLines") != nullptr;
    p.up_down_bars = first_child(*g, "upDownBars") != nullptr;
    p.data_labels = parse_data_labels(group_labels, budget, theme);
    // Before the push, the size is the index this plot is about to get. An index is stored because
    // a pointer would not survive the growth of m.plots.
    if (vary) varied.emplace_back(m.plots.size(), std::move(sers));
    m.plots.push_back(std::move(p));
  }
  // Point colours come after every group is read, so they spend what the
  // groups' own lists left of the point budget.
  for (auto& [plot_index, sers] : varied) {
    ChartPlot& p = m.plots[plot_index];
    for (std::size_t k = 0; k < sers.size() && k < p.series.size(); ++k) {
      const XmlElement* sp = first_child(*sers[k], "spPr");
      const XmlElement* fill = sp ? find_self_or_descendant(*sp, "solidFill") : nullptr;
      // A series with a solid colour of its own keeps it for all its points, matching the test in
      // parse_series.
      if (fill && resolve_scheme_color(*fill, theme)) continue;
      ChartSeries& s = p.series[k];
      // Points that already have an override are skipped, so their authored colour and explosion
      // stay.
      std::unordered_set<std::uint64_t> named;
      if (s.points)
        for (const auto& o : *s.points)
          if (o.idx) named.insert(static_cast<std::uint64_t>(*o.idx));
      // Blank points keep their own colour too: the legend lists every
      // category.
      std::vector<DataPointOverride> added;
      const std::size_t n = std::max(s.values.size(), s.categories.size());
      // Stops when the budget is used up; the points after that get no override.
      for (std::size_t i = 0; i < n && added.size() < budget.points_left; ++i) {
        if (named.count(i)) continue;
        added.push_back(DataPointOverride{static_cast<double>(i), std::nullopt, default_series_color(i), s.no_fill});
      }
      budget.spend(added.size());
      if (added.empty()) continue;
      if (!s.points) s.points.emplace();
      for (auto& o : added) s.points->push_back(std::move(o));
    }
  }
  // Reduces the first plot's family to one of five names. ofPie counts as pie, and others such as
  // scatter or area count as line.
  const std::string& f0 = m.plots.front().family;
  m.primary_family = (f0 == "bar" || f0 == "column" || f0 == "line" || f0 == "pie" || f0 == "doughnut") ? f0
                     : f0 == "ofPie"                                                                     ? "pie"
                                                                                                         : "line";
  // The flat list holds copies, so it must be built after the colour pass or its series would lack
  // the added points.
  for (const auto& p : m.plots)
    for (const auto& s : p.series) m.series.push_back(s);
  // Only this separate copy of the axis gets the labels; the matching entry in m.axes does not.
  if (m.category_axis && !m.series.empty() && !m.series.front().categories.empty())
    m.category_axis->labels = m.series.front().categories;
  // Only the chart's own title is the chart title (axes carry titles too).
  // One without text of its own shows the single series' name.
  const XmlElement* chart = first_child(root, "chart");
  const XmlElement* title = chart ? first_child(*chart, "title") : nullptr;
  m.title = read_text_element(title);
  // Needs a title element: a chart without one stays untitled, even with a single named series.
  if (title && !m.title && m.series.size() == 1) m.title = m.series.front().name;
  m.title_style = read_title_style(title, theme);
  // Without the element blanks are gaps, as the spreadsheet draws them; the
  // element's own default is zero.
  if (const XmlElement* d = chart ? first_child(*chart, "dispBlanksAs") : nullptr) {
    const auto v = val_of(d);
    m.blanks_as = v == "gap" || v == "span" ? std::string(*v) : "zero";
  }
  m.text_style = read_text_props(first_child(root, "txPr"), theme);
  if (const XmlElement* lg = find_self_or_descendant(root, "legend")) {
    ChartLegend l;
    if (auto p = child_val(*lg, "legendPos")) {
      if (*p == "b") l.position = "bottom";
      else if (*p == "l") l.position = "left";
      else if (*p == "r") l.position = "right";
      else if (*p == "t") l.position = "top";
      else if (*p == "tr") l.position = "topRight";
    }
    if (const XmlElement* o = first_child(*lg, "overlay")) {
      auto v = val_of(o);
      // An overlay element without a value means true; without the element the field keeps its
      // default.
      l.overlay = !(v == "false" || v == "0");
    }
    l.text_style = read_text_props(first_child(*lg, "txPr"), theme);
    m.legend = l;
  }
  // Reads the fill of the chart space itself, not of the plot area. With no spPr, or an empty one,
  // the background stays unset.
  if (const XmlElement* sp = first_child(root, "spPr"); sp && !sp->children.empty()) {
    if (first_child(*sp, "noFill")) {
      m.background = ChartFill{ChartFill::Kind::NoFill, {}, {}, {}, {}};
    } else if (const XmlElement* sf = first_child(*sp, "solidFill")) {
      auto c = resolve_scheme_color(*sf, theme);
      // A fill whose colour cannot be resolved gives a default ChartFill, so the model still shows
      // that a fill was given.
      m.background = c ? ChartFill{ChartFill::Kind::Solid, *c, {}, {}, {}} : ChartFill{};
    } else if (const XmlElement* gf = first_child(*sp, "gradFill")) {
      ChartFill f{ChartFill::Kind::Gradient, {}, {}, {}, {}};
      if (const XmlElement* lst = first_child(*gf, "gsLst"))
        for (const opc::XmlNode& n : lst->children) {
          const XmlElement* c = n.element();
          if (!c || local_name(c->name) != "gs") continue;
          if (f.stops.size() == 10) break;
          auto col = resolve_scheme_color(*c, theme);
          // One stop without a colour discards the whole gradient, and the empty list then becomes
          // a default ChartFill. Stops past the tenth are not read.
          if (!col) {
            f.stops.clear();
            break;
          }
          f.stops.push_back(*col);
        }
      m.background = f.stops.empty() ? ChartFill{} : std::move(f);
    } else if (const XmlElement* pf = first_child(*sp, "pattFill")) {
      ChartFill f{ChartFill::Kind::Pattern, {}, {}, {}, {}};
      if (const XmlElement* fg = first_child(*pf, "fgClr")) f.foreground = resolve_scheme_color(*fg, theme);
      if (const XmlElement* bg = first_child(*pf, "bgClr")) f.background = resolve_scheme_color(*bg, theme);
      m.background = std::move(f);
    } else if (first_child(*sp, "blipFill") || first_child(*sp, "grpFill")) {
      m.background = ChartFill{};
    }
  }
  return m;
}

// Returns nothing for bytes that do not parse and for any 3-D chart. The 3-D names handled in
// plot_family therefore matter only to callers that use parse_chart_space directly.
std::optional<ChartModel> load_chart_model(std::string_view bytes, const ChartTheme& theme, const ChartCells* cells) {
  auto tree = opc::parse_part_tree(bytes);
  if (!tree) return std::nullopt;
  if (any_3d(*tree, 0)) return std::nullopt;
  return parse_chart_space(*tree, theme, cells);
}

}  // namespace vantreo::chart
