// Matching call arguments to parameters and converting them to engine values.

#include <cstring>

#include "common.hpp"
#include "base/fresh_memory.hpp"

namespace vantreo::python {

namespace {

std::string join_quoted(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

bool fail_type(const std::string& text) {
  raise_text(PyExc_TypeError, text);
  return false;
}

// Keyword names compared as UTF-8 text; the interpreter guarantees str keys.
bool key_is(PyObject* key, const char* name) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
  if (!s) { PyErr_Clear(); return false; }
  return std::string_view(s, static_cast<std::size_t>(n)) == name;
}

}  // namespace

namespace {

// The matching shared by both calling conventions: `given` positional
// arguments already in `out`, then each keyword pair handed over by
// `for_each_keyword(visit)`, where `visit(key, value)` is false on failure.
template <class Keywords>
bool match_core(const Params& params, Py_ssize_t given, Args& out, Keywords&& for_each_keyword) {
  const char* const* pos = params.positional.begin();
  const char* const* kw = params.keyword_only.begin();
  const std::size_t npos = params.positional.size();
  const std::size_t nall = npos + params.keyword_only.size();
  if (given > static_cast<Py_ssize_t>(npos)) {
    return fail_type(std::string(params.full_name) + " takes " + std::to_string(npos) +
                     " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
                     " given");
  }
  bool ok = for_each_keyword([&](PyObject* key, PyObject* value) {
    for (std::size_t i = 0; i < nall; ++i) {
      const char* name = i < npos ? pos[i] : kw[i - npos];
      if (!key_is(key, name)) continue;
      if (out.slot[i])
        return fail_type(std::string(params.full_name) + " got multiple values for argument '" + name + "'");
      out.slot[i] = value;
      return true;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &n) : nullptr;
    if (!s) { PyErr_Clear(); s = "?"; n = 1; }
    return fail_type(std::string(params.full_name) + " got an unexpected keyword argument '" +
                     std::string(s, static_cast<std::size_t>(n)) + "'");
  });
  if (!ok) return false;
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < npos; ++i)
    if (!out.slot[i]) missing.push_back(pos[i]);
  if (!missing.empty()) {
    return fail_type(std::string(params.full_name) + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                     join_quoted(missing));
  }
  return true;
}

}  // namespace

bool match_args(const Params& params, PyObject* args, PyObject* kwargs, Args& out) noexcept {
  try {
    Py_ssize_t given = args ? PyTuple_Size(args) : 0;
    if (given <= static_cast<Py_ssize_t>(params.positional.size()))
      for (Py_ssize_t i = 0; i < given; ++i) out.slot[i] = PyTuple_GetItem(args, i);
    return match_core(params, given, out, [&](auto&& visit) {
      if (!kwargs) return true;
      Py_ssize_t it = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &it, &key, &value))
        if (!visit(key, value)) return false;
      return true;
    });
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

bool match_vector_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       Args& out) noexcept {
  try {
    if (nargs <= static_cast<Py_ssize_t>(params.positional.size()))
      for (Py_ssize_t i = 0; i < nargs; ++i) out.slot[i] = args[i];
    return match_core(params, nargs, out, [&](auto&& visit) {
      const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
      for (Py_ssize_t i = 0; i < nkw; ++i)
        if (!visit(PyTuple_GetItem(kwnames, i), args[nargs + i])) return false;
      return true;
    });
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
}

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
void add_param_note(const char* name) noexcept {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    if (tb) PyException_SetTraceback(value, tb);
    std::string note = std::string("while processing '") + name + "'";
    // Interpreters without exception notes simply lack the method.
    if (PyObject_HasAttrString(value, "add_note")) {
      PyObject* r = PyObject_CallMethod(value, "add_note", "s", note.c_str());
      if (r) Py_DECREF(r);
      else PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

std::string type_name(PyObject* o) {
  Ref name(PyType_GetName(Py_TYPE(o)));
  if (!name) { PyErr_Clear(); return "object"; }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) { PyErr_Clear(); return "object"; }
  return std::string(s, static_cast<std::size_t>(n));
}

void raise_wrong_type(PyObject* o, const char* expected) noexcept {
  try {
    if (o == Py_None)
      raise_text(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'");
    else
      raise_text(PyExc_TypeError, "'" + type_name(o) + "' object is not an instance of '" + expected + "'");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  }
}

namespace {

std::optional<std::string> fail_note(const char* name) {
  add_param_note(name);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> text_arg(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    raise_wrong_type(o, "str");
    return fail_note(name);
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (!s) return fail_note(name);
  return std::string(s, static_cast<std::size_t>(n));
}

std::optional<std::optional<std::string>> optional_text_arg(PyObject* o, const char* name) {
  if (!o || o == Py_None) return std::optional<std::string>{};
  auto t = text_arg(o, name);
  if (!t) return std::nullopt;
  return std::optional<std::string>(std::move(*t));
}

std::optional<std::string> bytes_arg(PyObject* o, const char* name) {
  if (!PyBytes_Check(o)) {
    raise_wrong_type(o, "bytes");
    return fail_note(name);
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return fail_note(name);
  // A workbook's bytes fill fresh pages: map them in one call, not a fault each.
  std::string out;
  base::grow_uninitialized(out, static_cast<std::size_t>(n));
  base::map_for_writing(out.data(), out.size());
  if (n > 0) std::memcpy(out.data(), data, out.size());
  return out;
}

std::optional<std::string> path_arg(PyObject* o, const char* name) {
  Ref fs(PyOS_FSPath(o));
  if (!fs) return fail_note(name);
  Ref raw;
  if (PyUnicode_Check(fs.get())) {
    raw = Ref(PyUnicode_EncodeFSDefault(fs.get()));
    if (!raw) return fail_note(name);
  } else {
    raw = std::move(fs);
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(raw.get(), &data, &n) < 0) return fail_note(name);
  return std::string(data, static_cast<std::size_t>(n));
}

std::optional<double> optional_float_arg(PyObject* o, const char* name, bool& ok) {
  ok = true;
  if (!o || o == Py_None) return std::nullopt;
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    add_param_note(name);
    ok = false;
    return std::nullopt;
  }
  return v;
}

std::optional<bool> optional_bool_arg(PyObject* o, const char* name, bool& ok) {
  ok = true;
  if (!o || o == Py_None) return std::nullopt;
  auto v = flag_arg(o, name);
  if (!v) ok = false;
  return v;
}

std::optional<std::uint64_t> optional_u64_arg(PyObject* o, const char* name, bool& ok) {
  ok = true;
  if (!o || o == Py_None) return std::nullopt;
  Ref index(PyNumber_Index(o));
  unsigned long long v = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
  if (!index || (v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    add_param_note(name);
    ok = false;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(v);
}

std::optional<bool> flag_arg(PyObject* o, const char* name) {
  if (!o) return false;
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  // NumPy's boolean scalar counts as a flag: its truth value is taken.
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
  if (!module) PyErr_Clear();
  if (module && PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0) {
    std::string tn = type_name(o);
    if (tn == "bool_" || tn == "bool") {
      int truth = PyObject_IsTrue(o);
      if (truth < 0) {
        add_param_note(name);
        return std::nullopt;
      }
      return truth == 1;
    }
  }
  raise_wrong_type(o, "bool");
  add_param_note(name);
  return std::nullopt;
}

PyObject* str_list(const std::vector<std::string>& items) noexcept {
  Ref list(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = new_str(items[i]);
    if (!s) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
  }
  return list.release();
}

}  // namespace vantreo::python
