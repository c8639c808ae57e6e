// The JSON API methods of Workbook: each takes one request document as a
// str and answers one document as a str.
#include "api/api.hpp"
#include "common.hpp"
#include "session/error.hpp"
#include "session/session.hpp"

namespace vantreo::python {

namespace {

using Operation = session::Result<std::string> (*)(session::WorkbookSession&, std::string_view);

template <bool Exclusive, bool Unlock>
PyObject* json_method(PyObject* self, PyObject* args, PyObject* kwargs, const Params& params, Operation op) {
  return workbook_method(self, args, kwargs, params, Exclusive,
                         [&](session::WorkbookSession& s, const Args& a, const std::function<void()>& mutating) {
                           auto request = text_arg(a[0], "request");
                           if (!request) return static_cast<PyObject*>(nullptr);
                           if (Exclusive) mutating();
                           session::Result<std::string> out;
                           if (Unlock) {
                             Unlocked unlocked;
                             out = op(s, *request);
                           } else {
                             out = op(s, *request);
                           }
                           if (!out) return raise_workbook_error(out.error());
                           return new_str(*out);
                         });
}

session::Result<std::string> read_op(session::WorkbookSession& s, std::string_view r) {
  return api::read_cells_request(s, r);
}
session::Result<std::string> find_op(session::WorkbookSession& s, std::string_view r) {
  return api::find_text_request(s, r);
}
session::Result<std::string> validate_op(session::WorkbookSession& s, std::string_view r) {
  return api::validate_edits_request(s, r);
}
session::Result<std::string> apply_op(session::WorkbookSession& s, std::string_view r) {
  return api::apply_edits_request(s, r);
}

}  // namespace

PyObject* wb_read_cells_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.read_cells_json()", {"request"}, {}};
  return json_method<false, false>(self, args, kwargs, params, read_op);
}

PyObject* wb_find_text_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.find_text_json()", {"request"}, {}};
  return json_method<false, false>(self, args, kwargs, params, find_op);
}

PyObject* wb_validate_edits_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.validate_edits_json()", {"request"}, {}};
  return json_method<false, true>(self, args, kwargs, params, validate_op);
}

PyObject* wb_apply_edits_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.apply_edits_json()", {"request"}, {}};
  return json_method<true, true>(self, args, kwargs, params, apply_op);
}

}  // namespace vantreo::python
