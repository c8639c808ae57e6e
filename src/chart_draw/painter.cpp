#include "chart_draw/painter.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "chart_draw/text_style.hpp"

namespace vantreo::chart_draw {

bool ChartPainter::take() {
  if (!ok()) return false;
  if (canvas->budget->remaining == 0) {
    canvas->status = render::ChartCanvasStatus::BudgetExhausted;
    return false;
  }
  return true;
}

void ChartPainter::submit(render::ChartDrawOp op) {
  if (canvas->draw(std::move(op))) --ops_left;
  else ops_left = 0;
}

void ChartPainter::rect(std::string_view color, double x, double y, double w, double h) {
  if (h <= 0 || w <= 0 || !take()) return;
  submit(render::ChartDrawOp::FillRect{std::string(color), x, y, w, h});
}

void ChartPainter::line(std::string_view color, double x1, double y1, double x2, double y2, double width) {
  if (!take()) return;
  submit(render::ChartDrawOp::Line{std::string(color), x1, y1, x2, y2, width});
}

void ChartPainter::path(std::vector<render::PathCommand> commands, std::string_view fill, std::string_view stroke,
                        double stroke_width) {
  if (commands.empty() || !take()) return;
  render::ChartDrawOp::Path p{std::move(commands), std::string(fill), std::nullopt};
  if (!stroke.empty()) p.stroke = render::ChartDrawOp::Stroke{std::string(stroke), stroke_width};
  submit(std::move(p));
}

void ChartPainter::text(std::string_view text, const render::ResolvedTextStyle& style, bool centered, double x,
                        double y, double w) {
  if (w <= 0 || text.empty() || !take()) return;
  std::string_view cut = text.substr(0, base::utf8_offset_of_char(text, 120));
  submit(render::ChartDrawOp::Text{std::string(cut), style, x, y, w, centered});
}

double ChartPainter::whole_width(std::string_view text, const render::ResolvedTextStyle& style) {
  // Room for the face's side bearings and kerning the estimate leaves out.
  return estimate_text_width(text, style.size, style.letter_spacing) + 0.1 * style.size + 1;
}

void ChartPainter::whole_text(std::string_view line, const render::ResolvedTextStyle& style, bool centered,
                              double x, double y, double w) {
  if (line.empty() || !(w > 0)) return;
  line = line.substr(0, base::utf8_offset_of_char(line, 120));
  std::string shortened;
  double need = whole_width(line, style);
  const double room = right - left;
  if (need > room) {
    constexpr std::string_view kEllipsis = "\u2026";
    std::size_t chars = base::utf8_char_count(line);
    do {
      --chars;
      shortened = std::string(line.substr(0, base::utf8_offset_of_char(line, chars))) + std::string(kEllipsis);
      // The face's ellipsis is wider than the half em the estimate gives it.
      need = whole_width(shortened, style) + 0.25 * style.size;
    } while (chars > 0 && need > room);
    line = shortened;
  }
  // The box is the line's own extent, so moving it moves the line.
  double start = centered ? x + w / 2 - need / 2 : x;
  if (start + need > right) start = right - need;
  if (start < left) start = left;
  text(line, style, centered, start, y, need);
}

}  // namespace vantreo::chart_draw
