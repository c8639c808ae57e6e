#pragma once
// A chart model drawn into a frame at the origin, and its items by kind.
#include <gtest/gtest.h>

#include <vector>

#include "chart_draw/chart_draw.hpp"

namespace vantreo::chart_draw::testing {

inline std::vector<render::DisplayItem> draw_model(const chart::ChartModel& m, double w = 400, double h = 300) {
  std::vector<render::DisplayItem> items;
  render::ChartOpBudget budget;
  render::ChartCanvas canvas(items, budget, render::PixelRect{0, 0, float(w), float(h)});
  render_chart(m, 0, 0, w, h, canvas);
  EXPECT_EQ(canvas.status, render::ChartCanvasStatus::Ok);
  return items;
}

template <class T>
std::vector<const T*> all_of(const std::vector<render::DisplayItem>& items) {
  std::vector<const T*> out;
  for (const auto& i : items)
    if (const auto* t = std::get_if<T>(&i.value)) out.push_back(t);
  return out;
}

}  // namespace vantreo::chart_draw::testing
