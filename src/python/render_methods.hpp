#pragma once
// Workbook.render_png: argument conversion and the render call.
#include <cstdint>
#include <optional>
#include <string>

#include "common.hpp"
#include "model/address.hpp"

namespace vantreo::session {
class WorkbookSession;
}

namespace vantreo::python {

struct RenderArgs {
  float scale = 1.0f;
  std::optional<std::string> range;
  std::optional<std::uint32_t> max_width, max_height;
};

// Converts the keyword-only arguments in slots 1 to 4; false with the
// exception set.
bool convert_render_args(const Args& a, RenderArgs& out);

// Renders without the interpreter lock and returns a Png, or raises.
PyObject* render_png_result(const session::WorkbookSession& session, std::uint32_t sheet,
                            const std::optional<model::CellRange>& range, const RenderArgs& args);

}  // namespace vantreo::python
