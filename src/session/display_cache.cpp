#include "session/display_cache.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>
#include <set>

#include "base/unicode.hpp"
#include "ops/traits.hpp"
#include "render/grid.hpp"
#include "session/render.hpp"
#include "session/session.hpp"

namespace vantreo::session {

std::optional<DisplaySnapshot> display_snapshot(const WorkbookSession& session) {
  const auto& model = session.model();
  std::uint32_t active = session.active_sheet();
  if (active >= model.sheets.size()) return std::nullopt;
  return session.with_display_cache([&](std::optional<DisplayCache>& cache) -> std::optional<DisplaySnapshot> {
    if (!cache) {
      DisplayCache built = build_display_cache(session);
      if (session.replica()) {
        built.sheet_keys = session.replica()->frozen.sheet_keys;
      } else {
        for (std::size_t i = 0; i < model.sheets.size(); ++i) built.sheet_keys.push_back(fmt::format("sheet:{}", i));
      }
      cache = std::move(built);
    }
    return DisplaySnapshot{cache->sheet_keys, cache->sheet_names, cache->active_sheet, cache->extent};
  });
}

CellStyleSnapshot display_styles_before(const ViewCaches& views, std::uint32_t active,
                                        const model::WorkbookModel& before, const ops::OpList& ops) {
  return views.with_display([&](const std::optional<DisplayCache>& cache) {
    CellStyleSnapshot snap;
    if (!cache || active >= before.sheets.size()) return snap;
    const auto& sheet = before.sheets[active];
    for (const auto& op : ops) {
      auto* o = op.get_if<ops::EditOp::SetCell>();
      if (!o || o->address.sheet.index != active) continue;
      if (const auto* c = sheet.cell(o->address.cell.row, o->address.cell.col)) {
        snap[{o->address.cell.row, o->address.cell.col}] = c->style;
      }
    }
    return snap;
  });
}

DisplayChange plan_display_change(const ViewCaches& views, std::uint32_t active, const model::WorkbookModel& after,
                                  const ops::OpList& ops, const CellStyleSnapshot& before) {
  return views.with_display([&](const std::optional<DisplayCache>& cache) {
    DisplayChange out;
    if (!cache || ops.empty()) return out;
    out.tracked = cache->tracked;
    out.extent = cache->extent;
    for (const auto& op : ops) {
      if (auto* o = op.get_if<ops::EditOp::SetCell>()) {
        if (o->address.sheet.index != active) continue;
        std::uint32_t row = o->address.cell.row, col = o->address.cell.col;
        auto prev = before.find({row, col});
        bool existed = prev != before.end();
        bool writes = !o->cell.is_empty();
        bool drop = false;
        auto grows_row = [&](std::optional<std::uint32_t> style) {
          if (active >= after.sheets.size()) return true;
          return render::row_needs_auto_height(after.sheets[active], after.styles, o->address.cell, style);
        };
        if (writes) {
          if (existed) drop = prev->second != o->cell.style;
          else drop = grows_row(o->cell.style);
        } else if (existed) {
          if (out.tracked) {
            const auto& t = *out.tracked;
            bool inside = t.contains(row, col);
            bool on_edge = row == t.start.row || row == t.end.row || col == t.start.col || col == t.end.col;
            if (inside && on_edge) drop = true;
          }
          if (!drop) drop = grows_row(prev->second);
        }
        if (drop) {
          out.drop = true;
          return out;
        }
        if (!out.tracked) {
          out.tracked = model::CellRange::single(model::cell_ref(row, col));
        } else {
          auto& t = *out.tracked;
          t.start.row = std::min(t.start.row, row);
          t.start.col = std::min(t.start.col, col);
          t.end.row = std::max(t.end.row, row);
          t.end.col = std::max(t.end.col, col);
        }
        DisplayRect rect{out.tracked->start.row, out.tracked->start.col, out.tracked->end.row, out.tracked->end.col};
        out.extent = display_extent(out.tracked, rect, cache->grid);
        out.moved = true;
        continue;
      }
      switch (ops::traits(op).display) {
        case ops::DisplayEffect::None: case ops::DisplayEffect::Cells:
          break;
        case ops::DisplayEffect::Workbook:
          out.drop = true;
          return out;
        case ops::DisplayEffect::OwnSheet:
          if (ops::target_sheet(op) == active) {
            out.drop = true;
            return out;
          }
      }
    }
    return out;
  });
}

}  // namespace vantreo::session
