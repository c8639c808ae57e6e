#include "render/chart_canvas.hpp"

#include <algorithm>
#include <cmath>
#include <new>

namespace vantreo::render {
namespace {

using Fault = ChartAnchorFault;

std::expected<void, Fault> check_cell(const model::AnchorCell& c) {
  if (c.col >= kGridColumns || c.row >= kGridRows) return std::unexpected(Fault::CellOutOfBounds);
  if (c.col_off < 0 || c.row_off < 0) return std::unexpected(Fault::NegativeOffset);
  return {};
}

double cell_x(const model::AnchorCell& c, const GridGeometry& g) {
  return double(g.column_edge(c.col)) + emu_to_px(double(c.col_off));
}
double cell_y(const model::AnchorCell& c, const GridGeometry& g) {
  return double(g.row_edge(c.row)) + emu_to_px(double(c.row_off));
}

bool finite32(double v) { return std::isfinite(float(v)); }
bool positive32(double v) { return float(v) > 0.0f && std::isfinite(float(v)); }

struct Converter {
  const ChartCanvas& canvas;
  // The item, or none with `refused` telling geometry from "nothing to draw".
  bool refused = false;

  std::optional<DisplayItem> operator()(ChartDrawOp::FillRect& op) {
    if (!finite32(op.x) || !finite32(op.y) || !positive32(op.width) || !positive32(op.height)) return refuse();
    return DisplayItem(DisplayItem::FillRect{float(op.x), float(op.y), float(op.width), float(op.height),
                                             canvas.clip, make_text(op.color)});
  }
  std::optional<DisplayItem> operator()(ChartDrawOp::Line& op) {
    if (!finite32(op.x1) || !finite32(op.y1) || !finite32(op.x2) || !finite32(op.y2) || !positive32(op.width))
      return refuse();
    return DisplayItem(DisplayItem::Line{float(op.x1), float(op.y1), float(op.x2), float(op.y2), float(op.width),
                                         canvas.clip, std::nullopt, make_text(op.color)});
  }
  std::optional<DisplayItem> operator()(ChartDrawOp::Path& op) {
    for (const auto& c : op.commands) {
      bool ok = std::visit(
          [](const auto& cmd) {
            using T = std::decay_t<decltype(cmd)>;
            if constexpr (std::is_same_v<T, PathCommand::Close>) {
              return true;
            } else if constexpr (std::is_same_v<T, PathCommand::QuadTo>) {
              return finite32(cmd.x1) && finite32(cmd.y1) && finite32(cmd.x) && finite32(cmd.y);
            } else if constexpr (std::is_same_v<T, PathCommand::CubicTo>) {
              return finite32(cmd.x1) && finite32(cmd.y1) && finite32(cmd.x2) && finite32(cmd.y2) &&
                     finite32(cmd.x) && finite32(cmd.y);
            } else {
              return finite32(cmd.x) && finite32(cmd.y);
            }
          },
          c.value);
      if (!ok) return refuse();
    }
    if (op.stroke && !positive32(op.stroke->width)) return refuse();
    DisplayItem::Path item;
    item.clip = canvas.clip;
    if (op.stroke) {
      item.stroke = make_text(op.stroke->color);
      item.stroke_width = float(op.stroke->width);
    }
    item.fill = make_text(op.fill);
    item.commands = std::move(op.commands);
    return DisplayItem(std::move(item));
  }
  std::optional<DisplayItem> operator()(ChartDrawOp::Text& op) {
    const double size = op.style.size;
    if (!finite32(op.x) || !finite32(op.y) || !positive32(op.width) || !positive32(size)) return refuse();
    const float points = float(size * 72.0 / 96.0);
    if (!(points > 0) || std::isinf(points)) return refuse();
    const PixelRect& clip = canvas.clip;
    const double left = std::max(op.x, double(clip.x));
    const double right = std::min(op.x + op.width, double(clip.x) + double(clip.width));
    const double top = std::max(op.y - size, double(clip.y));
    const double bottom = std::min(op.y - size + 1.25 * size, double(clip.y) + double(clip.height));
    if (right <= left || bottom <= top) return std::nullopt;
    if (!finite32(left) || !finite32(top) || !finite32(right - left) || !finite32(bottom - top)) return refuse();
    DisplayItem::Text item;
    item.anchor = op.centered ? TextAnchor::Middle : TextAnchor::Start;
    item.bold = op.style.weight >= 600;
    item.x = float(op.centered ? op.x + op.width / 2 : op.x);
    item.y = float(op.y);
    item.size = points;
    item.bounds = PixelRect{float(left), float(top), float(right - left), float(bottom - top)};
    item.text = make_text(op.text);
    item.color = make_text(op.style.color);
    return DisplayItem(std::move(item));
  }

  std::optional<DisplayItem> refuse() {
    refused = true;
    return std::nullopt;
  }
};

}  // namespace

double emu_to_px(double emu) noexcept { return emu / 12700.0 * 4.0 / 3.0; }

std::expected<AnchorRect, ChartAnchorFault> anchor_rect(const model::ChartAnchor& anchor, const GridGeometry& grid,
                                                        std::uint32_t frozen_rows, std::uint32_t frozen_cols) {
  AnchorRect r;
  if (const auto* a = anchor.two_cell()) {
    if (auto ok = check_cell(a->from); !ok) return std::unexpected(ok.error());
    if (auto ok = check_cell(a->to); !ok) return std::unexpected(ok.error());
    const double x1 = cell_x(a->from, grid), y1 = cell_y(a->from, grid);
    const double x2 = cell_x(a->to, grid), y2 = cell_y(a->to, grid);
    if (x1 >= x2 || y1 >= y2) return std::unexpected(Fault::InvertedCorners);
    r = {x1, y1, x2 - x1, y2 - y1, a->from.col < frozen_cols, a->from.row < frozen_rows};
  } else if (const auto* a = anchor.one_cell()) {
    if (a->extent.cx <= 0 || a->extent.cy <= 0) return std::unexpected(Fault::NonPositiveExtent);
    if (auto ok = check_cell(a->from); !ok) return std::unexpected(ok.error());
    r = {cell_x(a->from, grid), cell_y(a->from, grid), emu_to_px(double(a->extent.cx)),
         emu_to_px(double(a->extent.cy)), a->from.col < frozen_cols, a->from.row < frozen_rows};
  } else if (const auto* a = anchor.absolute()) {
    if (a->pos.x < 0 || a->pos.y < 0) return std::unexpected(Fault::NegativeOffset);
    if (a->extent.cx <= 0 || a->extent.cy <= 0) return std::unexpected(Fault::NonPositiveExtent);
    r = {emu_to_px(double(a->pos.x)), emu_to_px(double(a->pos.y)), emu_to_px(double(a->extent.cx)),
         emu_to_px(double(a->extent.cy)), false, false};
  }
  if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height) ||
      !std::isfinite(r.x + r.width) || !std::isfinite(r.y + r.height))
    return std::unexpected(Fault::NonFinite);
  if (r.y + r.height > double(grid.total_height()) || r.x + r.width > double(grid.total_width()) || r.x < 0 ||
      r.y < 0 || r.width <= 0 || r.height <= 0)
    return std::unexpected(Fault::OutsideGrid);
  return r;
}

bool ChartCanvas::draw(ChartDrawOp op) {
  if (status != ChartCanvasStatus::Ok) return false;
  if (budget->remaining == 0) {
    status = ChartCanvasStatus::BudgetExhausted;
    return false;
  }
  --budget->remaining;
  Converter convert{*this};
  std::optional<DisplayItem> item = std::visit(convert, op.value);
  if (convert.refused) {
    status = ChartCanvasStatus::InvalidGeometry;
    return false;
  }
  if (!item) return true;
  try {
    items->push_back(std::move(*item));
  } catch (const std::bad_alloc&) {
    status = ChartCanvasStatus::AllocationFailed;
    return false;
  }
  return true;
}

std::expected<void, DisplayListError> ChartCanvas::push_item(DisplayItem item) {
  if (budget->remaining == 0) return std::unexpected(DisplayListError::budget_exceeded(budget->max));
  --budget->remaining;
  try {
    items->push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    return std::unexpected(DisplayListError::allocation_failed());
  }
  return {};
}

}  // namespace vantreo::render
