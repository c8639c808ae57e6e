// The extension module's entry point: multi-phase initialisation; the
// execution step fills the module and keeps no per-module state.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kVersion = "0.2.0";
constexpr long long kMaxCollaborationBytes = 67108864;

// Appends `name` to __all__ (creating it) and then sets the attribute.
int add_public(PyObject* module, const char* name, PyObject* value) {
  if (!value) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* text = PyUnicode_FromString(name);
  int rc = text ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  if (rc == 0) rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

int module_exec(PyObject* module) {
  if (add_public(module, "__version__", PyUnicode_FromString(kVersion)) < 0) return -1;
  if (add_public(module, "MAX_COLLABORATION_BYTES", PyLong_FromLongLong(kMaxCollaborationBytes)) < 0) return -1;
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_vantreo_xlsx",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vantreo_xlsx() {
  return PyModuleDef_Init(&module_def);
}
