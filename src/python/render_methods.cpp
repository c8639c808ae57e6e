#include "render_methods.hpp"

#include "session/render.hpp"
#include "session/session.hpp"

namespace vantreo::python {
namespace {

// An optional pixel bound: an integer from 0 to 4294967295.
bool pixel_bound(PyObject* o, const char* name, std::optional<std::uint32_t>& out) {
  if (!o || o == Py_None) return true;
  Ref index(PyNumber_Index(o));
  if (!index) {
    add_param_note(name);
    return false;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) {
    // Beyond 64 bits: the interpreter's own text.
    PyLong_AsLongLong(index.get());
    add_param_note(name);
    return false;
  }
  if (v == -1 && PyErr_Occurred()) {
    add_param_note(name);
    return false;
  }
  if (v < 0 || v > 4294967295LL) {
    raise_text(PyExc_OverflowError, "out of range integral type conversion attempted");
    add_param_note(name);
    return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

}  // namespace

bool convert_render_args(const Args& a, RenderArgs& out) {
  if (a[1]) {
    double v = PyFloat_AsDouble(a[1]);
    if (v == -1.0 && PyErr_Occurred()) {
      add_param_note("scale");
      return false;
    }
    out.scale = static_cast<float>(v);
  }
  auto range = optional_text_arg(a[2], "range");
  if (!range) return false;
  out.range = std::move(*range);
  return pixel_bound(a[3], "max_width", out.max_width) && pixel_bound(a[4], "max_height", out.max_height);
}

PyObject* render_png_result(const session::WorkbookSession& session, std::uint32_t sheet,
                            const std::optional<model::CellRange>& range, const RenderArgs& args) {
  session::Result<render::Png> png;
  {
    Unlocked unlocked;
    png = session::render_sheet_png(session, sheet, args.scale, range, args.max_width, args.max_height);
  }
  if (!png) return raise_workbook_error(png.error());
  return box(ClassId::Png, PngValue{std::move(png->bytes), png->width, png->height});
}

}  // namespace vantreo::python
