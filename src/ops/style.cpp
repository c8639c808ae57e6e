// Style patches, number-format changes and captured-format restores: every
// cell's new style index is worked out first (a failure rolls the stylesheet
// back), then the cells whose index changes are listed, and written where the
// edit is applied to a model.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "base/debug_text.hpp"
#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "model/numfmt.hpp"
#include "ops/restyle.hpp"
#include "ops/style.hpp"

namespace vantreo::ops {

using model::CellFormat;
using model::CellRange;
using model::NumberFormat;

// Takes six hex digits with or without "#" and returns them in one form, so "1A2B3C" and "#1A2B3C"
// both become "#1a2b3c" and later comparisons do not depend on the spelling. The error quotes the
// text as it was given.
std::expected<std::string, OpError> parse_hex_color(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '#') s.remove_prefix(1);
  if (s.size() != 6 || !std::all_of(s.begin(), s.end(), base::is_hex_digit))
    return std::unexpected(OpError::invalid_style(fmt::format("invalid color {}; expected #rrggbb", base::debug_quoted_echo(text))));
  return "#" + base::ascii_lower(s);
}

// Works on a pattern: a custom format supplies its own, a built-in one with an id from 1 to 49 its
// code, and anything else counts as General.
NumberFormat adjust_decimals(const NumberFormat& format, bool increase) {
  std::string code;
  if (format.is_custom()) code = format.pattern;
  else if (auto b = model::builtin_format_code(format.id); b && format.id >= 1 && format.id <= 49) code = std::string(*b);
  else code = "General";
  // General and the code of format 49 have no decimals to step, so they start from a fixed
  // pattern: "0.0" when increasing, "0" when decreasing.
  const auto text49 = model::builtin_format_code(49);
  if (base::ascii_iequals(code, "general") || (text49 && code == *text49))
    return NumberFormat::custom(increase ? "0.0" : "0");
  auto stepped = model::step_format_decimals(code, increase);
  if (!stepped) return format;  // a date or time
  return NumberFormat::custom(std::move(*stepped));
}

// The default format is expressed by having no index at all, so an empty optional inside a success
// means "no style", not an error. A failure to intern is reported as a full number-format table.
std::expected<std::optional<std::uint32_t>, OpError> intern_cell_format(model::Stylesheet& styles,
                                                                        const CellFormat& format) {
  if (format.is_default()) return std::optional<std::uint32_t>{};
  auto r = model::intern_cell_format(styles, format);
  if (!r) return std::unexpected(OpError::num_fmt_table_full());
  return std::optional<std::uint32_t>{*r};
}

namespace {

// The range is kept normalized, so positions count from its top left cell whichever way the caller
// gave the corners. The counts are 64 bits wide, like the loop variables that run up to them.
struct Grid {
  CellRange range;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

Grid grid_of(const CellRange& range) {
  const CellRange r = range.normalized();
  return Grid{r, r.row_count(), r.col_count()};
}

using Restyles = std::expected<std::vector<Restyled>, OpError>;

// First every cell's new style index: `compute` maps the current one and the
// position to it (memoised on both), and a failure cuts the stylesheet back.
// Then the cells whose index changes.
template <class F>
Restyles restyle(model::Stylesheet& styles, const CellReader& cells, const CellRange& range, F&& compute) {
  const Grid g = grid_of(range);
  // Taken before `compute` can add any record. If a later cell fails, the formats interned for
  // earlier cells are cut off again, and nothing from the failed edit stays in the stylesheet.
  const model::StyleCheckpoint cp = styles.checkpoint();
  std::vector<Restyled> out;
  for (std::uint64_t r = 0; r < g.rows; ++r) {
    for (std::uint64_t c = 0; c < g.cols; ++c) {
      const auto row = static_cast<std::uint32_t>(g.range.start.row + r);
      const auto col = static_cast<std::uint32_t>(g.range.start.col + c);
      const model::Cell* cur = cells(row, col);
      // A missing cell and a cell without a style look the same to `compute`; the difference
      // matters again when the result is compared below.
      const std::optional<std::uint32_t> style = cur ? cur->style : std::nullopt;
      auto n = compute(style, r, c, g);
      if (!n) {
        model::truncate_to_checkpoint(styles, cp);
        return std::unexpected(n.error());
      }
      // A missing cell is listed only when it would gain an index, so an edit that leaves blank
      // cells unstyled does not create them. An existing cell is listed when its index differs,
      // including when it loses its index.
      if (cur ? cur->style != *n : n->has_value()) out.push_back({model::cell_ref(row, col), *n});
    }
  }
  return out;
}

// Writes the new indices cell by cell; returns the SetCell records that undo it.
OpResult write_restyles(model::WorkbookModel& m, std::uint32_t sheet, Restyles restyled) {
  // The failure is handed on before any cell is touched; restyle has already rolled the stylesheet
  // back by then.
  if (!restyled) return std::unexpected(std::move(restyled.error()));
  OpList inv;
  inv.reserve(restyled->size());
  model::Sheet& s = m.sheets[sheet];
  for (const auto& r : *restyled) {
    const model::Cell* cur = s.cell(r.cell.row, r.cell.col);
    // A position without a cell starts from a blank one, which is also what its undo record will
    // hold.
    model::Cell n = cur ? *cur : model::Cell{};
    // The undo record must be made before the next line, while n still carries the old style;
    // afterwards undoing would write the new index back.
    inv.emplace_back(EditOp::SetCell{model::CellAddress{model::SheetId{sheet}, r.cell}, n, CellWrite::Restyle});
    n.style = r.style;
    s.set_cell(r.cell.row, r.cell.col, std::move(n));
  }
  return inv;
}

// What a cell shows: a cell without a style index shows the first format.
CellFormat current_format(const model::Stylesheet& styles, std::optional<std::uint32_t> style, FormatRoad road) {
  // Markup is dropped here only on the Resolved road. Otherwise it stays with the format, and the
  // setters below clear the part that belongs to a changed property.
  if (road == FormatRoad::Resolved) return model::without_markup(styles.cell_format(style));
  if (!style && !styles.cell_xfs.empty()) return styles.named_format(0);
  return styles.named_format(style);
}

// The cell's format as read with what the patch changed; its own index when
// nothing did. A replica's format (`asked` Resolved) names the records that
// read as its parts, the file's as written where one does, as its catalog
// does when it builds the format from the document.
std::expected<std::optional<std::uint32_t>, OpError> edited_index(model::Stylesheet& styles,
                                                                  std::optional<std::uint32_t> style,
                                                                  const CellFormat& next, FormatRoad road,
                                                                  FormatRoad asked) {
  // `asked` is tested before `road` because road_for may turn a request into Resolved when the
  // stylesheet has no cell formats. Looking at `road` alone would treat that case as a replica's.
  if (asked == FormatRoad::Resolved) {
    if (next.is_default()) return std::optional<std::uint32_t>{};
    auto r = model::intern_resolved_format(styles, next);
    if (!r) return std::unexpected(OpError::num_fmt_table_full());
    return std::optional<std::uint32_t>{*r};
  }
  // Reached when the caller did not ask for Resolved but the stylesheet started without cell
  // formats, so there is no existing record to base the edit on.
  if (road == FormatRoad::Resolved) return ops::intern_cell_format(styles, next);
  auto r = model::intern_edited_format(styles, style, next);
  if (!r) return std::unexpected(OpError::num_fmt_table_full());
  return *r;
}

// A property the patch names changes only where it differs, so the markup
// that goes with it is kept where it does not.
void set_font_name(model::Font& font, std::optional<std::string> name) {
  if (font.name == name) return;
  font.name = std::move(name);
  // Family, character set and theme scheme describe the font named before.
  font.kept_with_name.clear();
}

void set_font_color(model::Font& font, std::optional<model::Color> c) {
  if (font.color == c) return;
  font.color = std::move(c);
  font.color_markup.clear();
}

// A remaining style_name counts as a difference even when the style matches, so the edge ends up
// described by the style alone.
void set_edge_line(model::BorderEdge& e, model::BorderStyle style) {
  if (e.style == style && e.style_name.empty()) return;
  e.style = style;
  e.style_name.clear();
}

void set_edge_color(model::BorderEdge& e, std::optional<model::Color> c) {
  if (e.color == c) return;
  e.color = std::move(c);
  e.color_markup.clear();
}

// The reader holds a reference into m.sheets, so it must not outlive the model or a change to that
// vector. The index is not checked here; both callers compare it with the sheet count first.
CellReader sheet_reader(const model::WorkbookModel& m, std::uint32_t sheet) {
  const model::Sheet& s = m.sheets[sheet];
  return [&s](std::uint32_t row, std::uint32_t col) { return s.cell(row, col); };
}

// A patch that names no line style gets a thin line, the same as Solid.
model::BorderStyle map_line(std::optional<BorderLineStyle> s) {
  if (!s) return model::BorderStyle::Thin;
  switch (*s) {
    case BorderLineStyle::Solid: return model::BorderStyle::Thin;
    case BorderLineStyle::Dashed: return model::BorderStyle::Dashed;
    case BorderLineStyle::Dotted: return model::BorderStyle::Dotted;
    case BorderLineStyle::Double: return model::BorderStyle::Double;
  }
  return model::BorderStyle::Thin;
}

// Left, right, top, bottom selected by a preset at a position of the range.
std::array<bool, 4> selected_edges(BorderPreset p, bool first_row, bool last_row, bool first_col, bool last_col) {
  // Inner lines are drawn from both sides: in a range three columns wide the first column gets its
  // right edge, the middle one both and the last its left. A single cell is first and last at
  // once, so Inner selects nothing there and Outer selects all four edges.
  switch (p) {
    case BorderPreset::All: return {true, true, true, true};
    case BorderPreset::Inner: return {!first_col, !last_col, !first_row, !last_row};
    case BorderPreset::Horizontal: return {false, false, !first_row, !last_row};
    case BorderPreset::Vertical: return {!first_col, !last_col, false, false};
    case BorderPreset::Outer: return {first_col, last_col, first_row, last_row};
    case BorderPreset::Left: return {first_col, false, false, false};
    case BorderPreset::Top: return {false, false, first_row, false};
    case BorderPreset::Right: return {false, last_col, false, false};
    case BorderPreset::Bottom: return {false, false, false, last_row};
    case BorderPreset::None: break;
  }
  return {false, false, false, false};
}

// A stylesheet without cell formats has no record to edit: the formats are
// interned as resolved, the first of them at index 0.
FormatRoad road_for(const model::Stylesheet& styles, FormatRoad road) {
  return styles.cell_xfs.empty() ? FormatRoad::Resolved : road;
}

Restyles restyle_patch(model::Stylesheet& styles, const CellReader& cells, const EditOp::PatchStyle& op,
                       FormatRoad asked) {
  // Decided once for the whole edit. The stylesheet may gain its first cell format during the
  // loop, and deciding again per cell would make an unstyled cell read as that new format at index
  // 0.
  const FormatRoad road = road_for(styles, asked);
  const StylePatch& p = op.patch;
  // Validations, in step order, before any cell is looked at.
  if (p.font_family) {
    // A name made of white space alone counts as empty.
    std::string_view f = *p.font_family;
    while (!f.empty() && base::is_white_space(static_cast<unsigned char>(f.front()))) f.remove_prefix(1);
    while (!f.empty() && base::is_white_space(static_cast<unsigned char>(f.back()))) f.remove_suffix(1);
    if (f.empty()) return std::unexpected(OpError::invalid_style("font family must not be empty"));
  }
  // Both bounds are allowed. The check for a finite number states outright that NaN and infinity
  // are refused.
  if (p.font_size && !(std::isfinite(*p.font_size) && *p.font_size >= 1.0 && *p.font_size <= 400.0))
    return std::unexpected(OpError::invalid_style("font size must be between 1 and 400"));
  // Colors are parsed once, ahead of the loop, so a bad color fails before anything is interned.
  // Inside the loop the remaining failure is a full number-format table.
  std::optional<std::string> text_color, fill_color, border_color;
  if (p.text_color) {
    auto c = parse_hex_color(*p.text_color);
    if (!c) return std::unexpected(c.error());
    text_color = *c;
  }
  if (p.fill_color) {
    auto c = parse_hex_color(*p.fill_color);
    if (!c) return std::unexpected(c.error());
    fill_color = *c;
  }
  if (p.borders && p.borders->color) {
    auto c = parse_hex_color(*p.borders->color);
    if (!c) return std::unexpected(c.error());
    border_color = *c;
  }
  const auto color = [](const std::optional<std::string>& c) -> std::optional<model::Color> {
    if (!c) return std::nullopt;
    return model::Color::from_rgb(*c);
  };
  // The result depends on the old index and on which sides of the range the cell lies, because
  // border presets do, so both form the key. A large range in one style needs at most nine
  // computations: four corners, four sides and the interior.
  std::map<std::pair<std::optional<std::uint32_t>, unsigned>, std::optional<std::uint32_t>> memo;
  return restyle(styles, cells, op.range,
                 [&](std::optional<std::uint32_t> style, std::uint64_t r, std::uint64_t c,
                     const Grid& g) -> std::expected<std::optional<std::uint32_t>, OpError> {
    // Packs the four side flags into one number: the top left cell of a 3 by 3 range gives 1 + 4 =
    // 5, its center 0, and a range of one cell 15.
    const bool fr = r == 0, lr = r + 1 == g.rows, fc = c == 0, lc = c + 1 == g.cols;
    const unsigned pos = (fr ? 1u : 0u) | (lr ? 2u : 0u) | (fc ? 4u : 0u) | (lc ? 8u : 0u);
    const auto key = std::make_pair(style, pos);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    CellFormat f = current_format(styles, style, road);
    model::Font& font = f.font;
    // Clearing runs before setting, so a property named in both ends up with the new value:
    // clearing the borders and asking for an outer preset leaves just the outer lines.
    for (ClearProperty cp : p.clear) {
      switch (cp) {
        case ClearProperty::Bold: font.bold = false; break;
        case ClearProperty::Italic: font.italic = false; break;
        case ClearProperty::Strikethrough: font.strike = false; break;
        case ClearProperty::FontFamily: set_font_name(font, std::nullopt); break;
        case ClearProperty::FontSize: font.size_pt.reset(); break;
        case ClearProperty::TextColor: set_font_color(font, std::nullopt); break;
        // A fill without a solid color is left alone, together with whatever else it carries.
        case ClearProperty::FillColor: if (f.fill.solid) f.fill = model::Fill::none(); break;
        case ClearProperty::Borders: f.border.left = f.border.right = f.border.top = f.border.bottom = std::nullopt; break;
        case ClearProperty::HorizontalAlignment: f.alignment.horizontal.reset(); break;
        case ClearProperty::VerticalAlignment: f.alignment.vertical.reset(); break;
        // Both flags go together because the wrapping patch further down uses both: Wrap sets one,
        // Clip the other.
        case ClearProperty::TextWrapping: f.alignment.wrap_text = false; f.alignment.shrink_to_fit = false; break;
      }
    }
    // An absent value leaves the property alone, while a present false switches it off; the same
    // holds for the next two.
    if (p.bold) font.bold = *p.bold;
    if (p.italic) font.italic = *p.italic;
    if (p.strikethrough) font.strike = *p.strikethrough;
    if (p.font_family) set_font_name(font, *p.font_family);
    if (p.font_size && !(font.size_pt && *font.size_pt == *p.font_size)) font.size_pt = *p.font_size;
    if (text_color) set_font_color(font, color(text_color));
    // The fill is kept only if it already has this color and no markup. Otherwise it is replaced
    // as a whole, which also removes the markup.
    if (fill_color && !(f.fill.solid == color(fill_color) && f.fill.markup.empty()))
      f.fill = model::Fill::solid_color(*color(fill_color));
    if (p.horizontal_alignment) {
      using H = model::HorizontalAlignment;
      f.alignment.horizontal = *p.horizontal_alignment == HorizontalPatch::Left     ? H::Left
                               : *p.horizontal_alignment == HorizontalPatch::Center ? H::Center
                                                                                    : H::Right;
    }
    if (p.vertical_alignment) {
      using V = model::VerticalAlignment;
      f.alignment.vertical = *p.vertical_alignment == VerticalPatch::Top      ? V::Top
                             : *p.vertical_alignment == VerticalPatch::Middle ? V::Center
                                                                              : V::Bottom;
    }
    if (p.text_wrapping) {
      // Each flag is assigned either way, so choosing one mode switches the other off, and a value
      // that is neither Wrap nor Clip clears both.
      f.alignment.wrap_text = *p.text_wrapping == TextWrapping::Wrap;
      f.alignment.shrink_to_fit = *p.text_wrapping == TextWrapping::Clip;
    }
    if (p.borders) {
      std::optional<model::BorderEdge>* edges[4] = {&f.border.left, &f.border.right, &f.border.top, &f.border.bottom};
      // Without a preset the patch restyles or recolors the edges a cell already has. Missing
      // edges are not added, and an edge keeps whichever of style and color the patch leaves out.
      if (!p.borders->preset) {
        for (auto* e : edges) {
          if (!*e) continue;
          if (p.borders->style) set_edge_line(**e, map_line(p.borders->style));
          if (border_color) set_edge_color(**e, color(border_color));
        }
      } else if (*p.borders->preset == BorderPreset::None) {
        // The None preset removes the four edges, whatever style or color came with it.
        for (auto* e : edges) e->reset();
      } else {
        const auto sel = selected_edges(*p.borders->preset, fr, lr, fc, lc);
        // A preset describes the complete edge: without a style it is thin, and without a color it
        // has none, even if the edge it replaces was colored.
        const model::BorderEdge edge{map_line(p.borders->style), color(border_color), {}, {}};
        // An edge that already matches is left in place, so its color markup survives. Edges the
        // preset does not select keep their old state.
        for (int i = 0; i < 4; ++i)
          if (sel[i] && !(*edges[i] && (*edges[i])->style == edge.style && (*edges[i])->style_name.empty() &&
                          (*edges[i])->color == edge.color))
            *edges[i] = edge;
      }
    }
    auto n = edited_index(styles, style, f, road, asked);
    // Only successes are remembered; a failure makes restyle stop, so its key is not asked for
    // again.
    if (n) memo.emplace(key, *n);
    return n;
  });
}

Restyles restyle_number_format(model::Stylesheet& styles, const CellReader& cells, const EditOp::SetNumberFormat& op,
                               FormatRoad asked) {
  const FormatRoad road = road_for(styles, asked);
  using K = NumberFormatMutation::Kind;
  // A number format does not depend on the position in the range, so the old index alone is the
  // key and each distinct index is worked out once.
  std::map<std::optional<std::uint32_t>, std::optional<std::uint32_t>> memo;
  return restyle(styles, cells, op.range,
                 [&](std::optional<std::uint32_t> style, std::uint64_t, std::uint64_t,
                     const Grid&) -> std::expected<std::optional<std::uint32_t>, OpError> {
    if (auto it = memo.find(style); it != memo.end()) return it->second;
    CellFormat f = current_format(styles, style, road);
    switch (op.format.kind) {
      case K::Automatic: f.number_format = NumberFormat::builtin(0); break;
      case K::PlainText: f.number_format = NumberFormat::builtin(49); break;
      case K::Number: f.number_format = NumberFormat::builtin(4); break;
      case K::Percent: f.number_format = NumberFormat::builtin(10); break;
      case K::Scientific: f.number_format = NumberFormat::builtin(11); break;
      case K::Currency: f.number_format = NumberFormat::custom("$#,##0.00"); break;
      case K::Date: f.number_format = NumberFormat::builtin(14); break;
      case K::Time: f.number_format = NumberFormat::builtin(20); break;
      case K::Custom: f.number_format = NumberFormat::custom(op.format.pattern); break;
      // The step starts from each cell's own format, so cells with different formats in one range
      // move separately. A General cell becomes "0.0" here and "0" in the opposite case.
      case K::IncreaseDecimal: f.number_format = adjust_decimals(f.number_format, true); break;
      case K::DecreaseDecimal: f.number_format = adjust_decimals(f.number_format, false); break;
    }
    auto n = edited_index(styles, style, f, road, asked);
    if (n) memo.emplace(style, *n);
    return n;
  });
}

// Zero dimensions are refused because the restore takes remainders by them, and zero rows would
// otherwise match an empty list. The product is formed in 64 bits: 65536 by 65536 would wrap to 0
// in 32.
bool restore_shape_matches(const EditOp::RestoreFormats& op) {
  return op.rows != 0 && op.columns != 0 && op.formats.size() == std::uint64_t(op.rows) * op.columns;
}

Restyles restyle_restore(model::Stylesheet& styles, const CellReader& cells, const EditOp::RestoreFormats& op) {
  // Checked here as well as in apply_restore_formats, because restyle_cells comes straight to this
  // function.
  if (!restore_shape_matches(op))
    return std::unexpected(OpError::invalid_style("captured format dimensions do not match its cells"));
  // The outer optional tells whether a captured format has been interned yet, the inner one
  // whether it has an index; a default format is remembered as "no style".
  std::vector<std::optional<std::optional<std::uint32_t>>> memo(op.formats.size());
  return restyle(styles, cells, op.range,
                 [&](std::optional<std::uint32_t>, std::uint64_t r, std::uint64_t c,
                     const Grid&) -> std::expected<std::optional<std::uint32_t>, OpError> {
    // The captured block is repeated over a larger range. With 2 rows and 3 columns captured, the
    // cell at row 3, column 4 of the range takes 1 * 3 + 1 = 4, the fifth format. The cell's
    // present style plays no part.
    const std::size_t i = static_cast<std::size_t>((r % op.rows) * op.columns + (c % op.columns));
    if (memo[i]) return *memo[i];
    auto n = ops::intern_cell_format(styles, op.formats[i]);
    if (n) memo[i] = *n;
    return n;
  });
}

}  // namespace

// Names the same three kinds that restyle_cells dispatches on, so a new format edit has to be
// added in both places.
bool is_format_edit(const EditOp& op) noexcept {
  return op.is<EditOp::PatchStyle>() || op.is<EditOp::SetNumberFormat>() || op.is<EditOp::RestoreFormats>();
}

// Works out the changes without writing cells, though the stylesheet may gain records that the
// returned indices refer to. The road has no effect on a restore, and an op of another kind gives
// an empty list.
std::expected<std::vector<Restyled>, OpError> restyle_cells(model::Stylesheet& styles, const CellReader& cells,
                                                            const EditOp& op, FormatRoad road) {
  if (const auto* o = op.get_if<EditOp::PatchStyle>()) return restyle_patch(styles, cells, *o, road);
  if (const auto* o = op.get_if<EditOp::SetNumberFormat>()) return restyle_number_format(styles, cells, *o, road);
  if (const auto* o = op.get_if<EditOp::RestoreFormats>()) return restyle_restore(styles, cells, *o);
  return std::vector<Restyled>{};
}

OpResult apply_patch_style(model::WorkbookModel& m, const EditOp::PatchStyle& op) {
  return apply_format_edit(m, op, FormatRoad::AsRead);
}

OpResult apply_set_number_format(model::WorkbookModel& m, const EditOp::SetNumberFormat& op) {
  return apply_format_edit(m, op, FormatRoad::AsRead);
}

// `cells`, when given, replaces the sheet as the source of the current styles, while the results
// are still written to the model. A restore branches off first and reads the sheet itself, so
// neither `road` nor `cells` applies to it.
OpResult apply_format_edit(model::WorkbookModel& m, const EditOp& op, FormatRoad road, const CellReader* cells) {
  if (const auto* o = op.get_if<EditOp::RestoreFormats>()) return apply_restore_formats(m, *o);
  // Takes the sheet from whichever alternative has both a range and a sheet. The others yield the
  // largest index, which the bounds check below turns into a sheet-not-found error.
  const std::uint32_t sheet = std::visit(
      [](const auto& x) -> std::uint32_t {
        if constexpr (requires { x.range; x.sheet; }) return static_cast<std::uint32_t>(x.sheet);
        else return UINT32_MAX;
      },
      op.node);
  if (sheet >= m.sheets.size()) return std::unexpected(OpError::sheet_not_found(sheet));
  // The list of changes is complete before the first write, so reading never meets a half-edited
  // sheet, and a failed computation leaves the cells as they were.
  return write_restyles(m, sheet, restyle_cells(m.styles, cells ? *cells : sheet_reader(m, sheet), op, road));
}

// The shape and the sheet index are both checked before the stylesheet is touched, so a refused
// restore needs no rollback. The shape comes first and decides the error when both are wrong.
OpResult apply_restore_formats(model::WorkbookModel& m, const EditOp::RestoreFormats& op) {
  if (!restore_shape_matches(op))
    return std::unexpected(OpError::invalid_style("captured format dimensions do not match its cells"));
  if (op.sheet >= m.sheets.size()) return std::unexpected(OpError::sheet_not_found(op.sheet));
  return write_restyles(m, op.sheet, restyle_restore(m.styles, sheet_reader(m, op.sheet), op));
}

}  // namespace vantreo::ops
