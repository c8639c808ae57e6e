/*
 * Turns a cell-format index into a drawable style, and a cell's value into the text and colour to
 * paint. StyleCache builds a style on the first request for its index and hands out the same
 * object afterwards, so the format code is parsed once per index. render_display_text then works
 * from that style, while cell_display_text goes straight from the stylesheet and keeps only the
 * text.
 */
#include "render/style.hpp"

#include "model/format_codes.hpp"

namespace vantreo::render {
namespace {

// Absent both when no colour is given and when the stylesheet can't resolve it, so callers choose
// one fallback for both cases.
std::optional<SharedText> resolved_color(const model::Stylesheet& styles, const std::optional<model::Color>& c) {
  if (!c) return std::nullopt;
  auto text = model::resolve_color(styles, *c);
  if (!text) return std::nullopt;
  return make_text(*text);
}

std::unique_ptr<ResolvedStyle> build_style(const model::Stylesheet& styles, std::uint32_t xf) {
  auto out = std::make_unique<ResolvedStyle>();
  out->number_format = number_format_code(styles, xf);
  out->parsed_format = model::FormatCode::parse(out->number_format);
  // An index past the table still leaves with its number format set; font, fill, borders and
  // alignment stay at their defaults.
  if (xf >= styles.cell_xfs.size()) return out;
  const auto& f = styles.cell_xfs[xf];
  if (f.font && *f.font < styles.fonts.size()) {
    const auto& font = styles.fonts[*f.font];
    out->font = ResolvedFont{font.size_pt, font.name, resolved_color(styles, font.color),
                             font.bold, font.italic, font.underline, font.strike};
  }
  if (f.fill && *f.fill < styles.fills.size()) out->fill = resolved_color(styles, styles.fills[*f.fill].solid);
  if (f.border && *f.border < styles.borders.size()) {
    const auto& b = styles.borders[*f.border];
    // Set even when all four edges turn out absent, so it tells that a border record exists, not
    // that a line is drawn.
    out->has_border = true;
    auto edge = [&](const std::optional<model::BorderEdge>& e) -> std::optional<EdgeLine> {
      if (!e) return std::nullopt;
      return border_edge_line(styles, *e);
    };
    out->top = edge(b.top);
    out->left = edge(b.left);
    out->bottom = edge(b.bottom);
    out->right = edge(b.right);
  }
  if (f.alignment) {
    out->vertical = f.alignment->vertical;
    out->horizontal = f.alignment->horizontal;
    out->no_overflow = f.alignment->wrap_text || f.alignment->shrink_to_fit;
    out->wrap = f.alignment->wrap_text;
  }
  return out;
}

}  // namespace

const ResolvedStyle& StyleCache::resolved_style(std::optional<std::uint32_t> xf) {
  if (!xf) {
    if (!default_) {
      default_ = std::make_unique<ResolvedStyle>();
      default_->number_format = "General";
    }
    return *default_;
  }
  // A new slot starts null and is filled here. Entries are never erased, so a returned reference
  // holds for the life of the cache.
  auto& slot = entries_[*xf];
  if (!slot) slot = build_style(styles_, *xf);
  return *slot;
}

std::string number_format_code(const model::Stylesheet& styles, std::optional<std::uint32_t> xf) {
  return std::string(styles.number_format_code(xf));
}

std::string cell_display_text(const model::Stylesheet& styles, bool date1904, const model::Cell& cell) {
  if (cell.value.is_empty()) return {};
  return model::format_value(cell.value, number_format_code(styles, cell.style), date1904).text;
}

// Starts from a solid line of width 1 and changes only what the style needs: Medium gives width 2
// and stays solid, Dashed keeps width 1 and sets the style text.
EdgeLine border_edge_line(const model::Stylesheet& styles, const model::BorderEdge& edge) {
  using S = model::BorderStyle;
  EdgeLine line;
  switch (edge.style) {
    case S::Thin: break;
    case S::Medium: line.width = 2.0f; break;
    case S::Thick: line.width = 3.0f; break;
    case S::Dashed: line.style = make_text("dashed"); break;
    case S::Dotted: case S::Hair: line.style = make_text("dotted"); break;
    case S::Double: line.style = make_text("double"); break;
  }
  line.color = resolved_color(styles, edge.color).value_or(make_text("#000000"));
  return line;
}

std::optional<DisplayText> render_display_text(const ResolvedStyle& style, bool date1904, const model::Cell& cell,
                                               const SharedText& default_color) {
  if (cell.value.is_empty()) return std::nullopt;
  const auto& font_color = style.font ? style.font->color : std::nullopt;
  // A text under "General" or "@" shows itself: share it rather than copy it.
  if (cell.value.is_text() && (model::is_general_code(style.number_format) || style.number_format == "@")) {
    if (cell.value.shared_text().empty()) return std::nullopt;
    return DisplayText{cell.value.shared_text(), font_color.value_or(default_color)};
  }
  auto formatted = model::FormatCode::format(cell.value, style.number_format, style.parsed_format, date1904);
  if (formatted.text.empty()) return std::nullopt;
  // Colour precedence: one produced by the number format, then the font's, then the caller's
  // default.
  DisplayText out{make_text(formatted.text), default_color};
  if (formatted.color) out.color = make_text(*formatted.color);
  else if (font_color) out.color = *font_color;
  return out;
}

}  // namespace vantreo::render
