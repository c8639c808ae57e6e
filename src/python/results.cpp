// The class registry and the immutable result classes.
#include "common.hpp"

namespace vantreo::python {

namespace {

const char* const kClassNames[kClassCount] = {
    "Workbook", "CellError", "Png", "Calculation", "Mutation", "History", "Proposal", "ProposedEdit",
};

// Process-wide cells, so re-imports share the classes.
PyObject* g_classes[kClassCount] = {};

}  // namespace

const char* class_name(ClassId id) noexcept { return kClassNames[static_cast<int>(id)]; }

PyTypeObject* class_object(ClassId id) noexcept {
  int i = static_cast<int>(id);
  if (!g_classes[i]) {
    g_classes[i] = frame([&]() -> PyObject* {
      switch (id) {
        case ClassId::Workbook: return make_workbook_class();
        case ClassId::CellError: return make_cell_error_class();
        case ClassId::Png: return make_png_class();
        case ClassId::Calculation: return make_calculation_class();
        case ClassId::Mutation: return make_mutation_class();
        case ClassId::History: return make_history_class();
        case ClassId::Proposal: return make_proposal_class();
        case ClassId::ProposedEdit: return make_proposed_edit_class();
      }
      return nullptr;
    });
  }
  return reinterpret_cast<PyTypeObject*>(g_classes[i]);
}

PyObject* make_class(const char* name, const char* doc, int basicsize, std::vector<PyType_Slot> slots) {
  std::string qualified = std::string("_vantreo_xlsx.") + name;
  if (doc) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({0, nullptr});
  PyType_Spec shape{qualified.c_str(), basicsize, 0,
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  return PyType_FromSpec(&shape);
}

namespace {

template <class T>
const T& self_of(PyObject* self) noexcept {
  return unbox<T>(self);
}

PyObject* u64(std::uint64_t v) noexcept { return PyLong_FromUnsignedLongLong(v); }

PyObject* format_repr(const std::string& text) noexcept { return new_str(text); }

// ---- CellError ----

PyObject* cell_error_code(PyObject* self, void*) {
  return frame([&] { return new_str(self_of<CellErrorValue>(self).code); });
}
PyObject* cell_error_str(PyObject* self) {
  return frame([&] { return new_str(self_of<CellErrorValue>(self).code); });
}
PyObject* cell_error_repr(PyObject* self) {
  return frame([&] { return format_repr("CellError(" + quoted(self_of<CellErrorValue>(self).code) + ")"); });
}
Py_hash_t cell_error_hash(PyObject* self) {
  return frame<Py_hash_t>(-1, [&]() -> Py_hash_t {
    Ref s(new_str(self_of<CellErrorValue>(self).code));
    return s ? PyObject_Hash(s.get()) : -1;
  });
}
PyObject* cell_error_compare(PyObject* self, PyObject* other, int op) {
  return frame([&]() -> PyObject* {
    if (op == Py_NE) {
      int eq = PyObject_RichCompareBool(self, other, Py_EQ);
      if (eq < 0) return nullptr;
      return PyBool_FromLong(!eq);
    }
    if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
    const std::string& code = self_of<CellErrorValue>(self).code;
    PyTypeObject* cls = class_object(ClassId::CellError);
    if (!cls) return nullptr;
    int is_error = PyObject_TypeCheck(other, cls);
    if (is_error) return PyBool_FromLong(self_of<CellErrorValue>(other).code == code);
    if (PyUnicode_Check(other)) {
      Ref mine(new_str(code));
      if (!mine) return nullptr;
      int eq = PyUnicode_Compare(mine.get(), other);
      if (eq == -1 && PyErr_Occurred()) return nullptr;
      return PyBool_FromLong(eq == 0);
    }
    Py_RETURN_FALSE;
  });
}

PyGetSetDef cell_error_getset[] = {
    {"code", cell_error_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Png ----

PyObject* png_width(PyObject* self, void*) { return frame([&] { return u64(self_of<PngValue>(self).width); }); }
PyObject* png_height(PyObject* self, void*) { return frame([&] { return u64(self_of<PngValue>(self).height); }); }
PyObject* png_bytes(PyObject* self, void*) {
  return frame([&] {
    const auto& b = self_of<PngValue>(self).bytes;
    return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
  });
}
Py_ssize_t png_len(PyObject* self) {
  return frame<Py_ssize_t>(-1, [&] { return static_cast<Py_ssize_t>(self_of<PngValue>(self).bytes.size()); });
}
PyObject* png_repr(PyObject* self) {
  return frame([&] {
    const auto& p = self_of<PngValue>(self);
    return format_repr("Png(width=" + std::to_string(p.width) + ", height=" + std::to_string(p.height) +
                       ", bytes=" + std::to_string(p.bytes.size()) + ")");
  });
}
PyObject* png_write(PyObject* self, PyObject* args, PyObject* kwargs) {
  return frame([&]() -> PyObject* {
    static const Params params{"Png.write()", {"path"}, {}};
    Args a;
    if (!match_args(params, args, kwargs, a)) return nullptr;
    auto path = path_arg(a[0], "path");
    if (!path) return nullptr;
    const auto& p = self_of<PngValue>(self);
    IoFailure err;
    {
      Unlocked unlocked;
      err = write_file_atomically(*path, p.bytes);
    }
    if (err) return raise_io_error(err, *path);
    Py_RETURN_NONE;
  });
}

PyGetSetDef png_getset[] = {
    {"width", png_width, nullptr, nullptr, nullptr},
    {"height", png_height, nullptr, nullptr, nullptr},
    {"bytes", png_bytes, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyMethodDef png_methods[] = {
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(png_write)), METH_VARARGS | METH_KEYWORDS,
     "write($self, path)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Calculation ----

PyObject* calc_changed(PyObject* self, void*) { return frame([&] { return u64(self_of<CalculationValue>(self).changed); }); }
PyObject* calc_cycles(PyObject* self, void*) { return frame([&] { return u64(self_of<CalculationValue>(self).cycles); }); }
PyObject* calc_limited(PyObject* self, void*) { return frame([&] { return u64(self_of<CalculationValue>(self).limited); }); }
PyObject* calc_repr(PyObject* self) {
  return frame([&] {
    const auto& c = self_of<CalculationValue>(self);
    return format_repr("Calculation(changed=" + std::to_string(c.changed) + ", cycles=" + std::to_string(c.cycles) +
                       ", limited=" + std::to_string(c.limited) + ")");
  });
}
PyGetSetDef calc_getset[] = {
    {"changed", calc_changed, nullptr, nullptr, nullptr},
    {"cycles", calc_cycles, nullptr, nullptr, nullptr},
    {"limited", calc_limited, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Mutation ----

PyObject* mut_applied(PyObject* self, void*) { return frame([&] { return PyBool_FromLong(self_of<MutationValue>(self).applied); }); }
PyObject* mut_cells(PyObject* self, std::vector<model::CellAddress> MutationValue::*cells) {
  return frame([&] {
    const auto& m = self_of<MutationValue>(self);
    return str_list(cells_to_a1(m.sheet_names, m.active, m.*cells));
  });
}
PyObject* mut_changed(PyObject* self, void*) { return mut_cells(self, &MutationValue::changed); }
PyObject* mut_cycles(PyObject* self, void*) { return mut_cells(self, &MutationValue::cycles); }
PyObject* mut_limited(PyObject* self, void*) { return mut_cells(self, &MutationValue::limited); }
int mut_bool(PyObject* self) { return self_of<MutationValue>(self).applied ? 1 : 0; }
PyObject* mut_repr(PyObject* self) {
  return frame([&] {
    const auto& m = self_of<MutationValue>(self);
    return format_repr(std::string("Mutation(applied=") + (m.applied ? "True" : "False") +
                       ", changed=" + std::to_string(m.changed.size()) + ")");
  });
}
PyGetSetDef mut_getset[] = {
    {"applied", mut_applied, nullptr, nullptr, nullptr},
    {"changed", mut_changed, nullptr, nullptr, nullptr},
    {"cycles", mut_cycles, nullptr, nullptr, nullptr},
    {"limited", mut_limited, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- History ----

PyObject* hist_can_undo(PyObject* self, void*) { return frame([&] { return PyBool_FromLong(self_of<HistoryValue>(self).undo_depth > 0); }); }
PyObject* hist_can_redo(PyObject* self, void*) { return frame([&] { return PyBool_FromLong(self_of<HistoryValue>(self).redo_depth > 0); }); }
PyObject* hist_undo_depth(PyObject* self, void*) { return frame([&] { return u64(self_of<HistoryValue>(self).undo_depth); }); }
PyObject* hist_redo_depth(PyObject* self, void*) { return frame([&] { return u64(self_of<HistoryValue>(self).redo_depth); }); }
PyObject* hist_repr(PyObject* self) {
  return frame([&] {
    const auto& h = self_of<HistoryValue>(self);
    return format_repr("History(undo_depth=" + std::to_string(h.undo_depth) +
                       ", redo_depth=" + std::to_string(h.redo_depth) + ")");
  });
}
PyGetSetDef hist_getset[] = {
    {"can_undo", hist_can_undo, nullptr, nullptr, nullptr},
    {"can_redo", hist_can_redo, nullptr, nullptr, nullptr},
    {"undo_depth", hist_undo_depth, nullptr, nullptr, nullptr},
    {"redo_depth", hist_redo_depth, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- ProposedEdit ----

PyObject* pe_sheet(PyObject* self, void*) { return frame([&] { return u64(self_of<ProposedEditValue>(self).sheet); }); }
PyObject* pe_address(PyObject* self, void*) { return frame([&] { return new_str(self_of<ProposedEditValue>(self).address); }); }
PyObject* pe_input(PyObject* self, void*) { return frame([&] { return new_str(self_of<ProposedEditValue>(self).input); }); }
PyObject* pe_before(PyObject* self, void*) { return frame([&] { return new_str(self_of<ProposedEditValue>(self).before); }); }
PyObject* pe_after(PyObject* self, void*) { return frame([&] { return new_str(self_of<ProposedEditValue>(self).after); }); }
PyObject* pe_repr(PyObject* self) {
  return frame([&] {
    const auto& e = self_of<ProposedEditValue>(self);
    return format_repr("ProposedEdit(" + e.address + " " + quoted(e.before) + " -> " + quoted(e.after) + ")");
  });
}
PyGetSetDef pe_getset[] = {
    {"sheet", pe_sheet, nullptr, nullptr, nullptr},
    {"address", pe_address, nullptr, nullptr, nullptr},
    {"input", pe_input, nullptr, nullptr, nullptr},
    {"before", pe_before, nullptr, nullptr, nullptr},
    {"after", pe_after, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Proposal ----

PyObject* prop_id(PyObject* self, void*) { return frame([&] { return new_str(self_of<ProposalValue>(self).id); }); }
PyObject* prop_agent(PyObject* self, void*) { return frame([&] { return new_str(self_of<ProposalValue>(self).agent_id); }); }
PyObject* prop_note(PyObject* self, void*) {
  return frame([&]() -> PyObject* {
    const auto& note = self_of<ProposalValue>(self).note;
    if (!note) Py_RETURN_NONE;
    return new_str(*note);
  });
}
PyObject* prop_edits(PyObject* self, void*) {
  return frame([&]() -> PyObject* {
    const auto& edits = self_of<ProposalValue>(self).edits;
    Ref list(PyList_New(static_cast<Py_ssize_t>(edits.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < edits.size(); ++i) {
      PyObject* e = box(ClassId::ProposedEdit, ProposedEditValue(edits[i]));
      if (!e) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), e);
    }
    return list.release();
  });
}
PyObject* prop_repr(PyObject* self) {
  return frame([&] {
    const auto& p = self_of<ProposalValue>(self);
    return format_repr("Proposal(id=" + quoted(p.id) + ", agent_id=" + quoted(p.agent_id) +
                       ", edits=" + std::to_string(p.edits.size()) + ")");
  });
}
PyGetSetDef prop_getset[] = {
    {"id", prop_id, nullptr, nullptr, nullptr},
    {"agent_id", prop_agent, nullptr, nullptr, nullptr},
    {"note", prop_note, nullptr, nullptr, nullptr},
    {"edits", prop_edits, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class T>
int size_of() {
  return static_cast<int>(sizeof(Boxed<T>));
}

template <class T>
PyType_Slot dealloc_slot() {
  return {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<T>)};
}

}  // namespace

PyObject* make_cell_error_class() {
  return make_class("CellError", "An Excel error value, distinct from a cell holding that text.",
                    size_of<CellErrorValue>(),
                    {dealloc_slot<CellErrorValue>(),
                     {Py_tp_getset, cell_error_getset},
                     {Py_tp_str, reinterpret_cast<void*>(cell_error_str)},
                     {Py_tp_repr, reinterpret_cast<void*>(cell_error_repr)},
                     {Py_tp_hash, reinterpret_cast<void*>(cell_error_hash)},
                     {Py_tp_richcompare, reinterpret_cast<void*>(cell_error_compare)}});
}

PyObject* make_png_class() {
  return make_class("Png", nullptr, size_of<PngValue>(),
                    {dealloc_slot<PngValue>(),
                     {Py_tp_getset, png_getset},
                     {Py_tp_methods, png_methods},
                     {Py_mp_length, reinterpret_cast<void*>(png_len)},
                     {Py_tp_repr, reinterpret_cast<void*>(png_repr)}});
}

PyObject* make_calculation_class() {
  return make_class("Calculation", nullptr, size_of<CalculationValue>(),
                    {dealloc_slot<CalculationValue>(),
                     {Py_tp_getset, calc_getset},
                     {Py_tp_repr, reinterpret_cast<void*>(calc_repr)}});
}

PyObject* make_mutation_class() {
  return make_class("Mutation", "What a mutating call changed.", size_of<MutationValue>(),
                    {dealloc_slot<MutationValue>(),
                     {Py_tp_getset, mut_getset},
                     {Py_nb_bool, reinterpret_cast<void*>(mut_bool)},
                     {Py_tp_repr, reinterpret_cast<void*>(mut_repr)}});
}

PyObject* make_history_class() {
  return make_class("History", nullptr, size_of<HistoryValue>(),
                    {dealloc_slot<HistoryValue>(),
                     {Py_tp_getset, hist_getset},
                     {Py_tp_repr, reinterpret_cast<void*>(hist_repr)}});
}

PyObject* make_proposal_class() {
  return make_class("Proposal", "A staged edit set awaiting a human decision.", size_of<ProposalValue>(),
                    {dealloc_slot<ProposalValue>(),
                     {Py_tp_getset, prop_getset},
                     {Py_tp_repr, reinterpret_cast<void*>(prop_repr)}});
}

PyObject* make_proposed_edit_class() {
  return make_class("ProposedEdit", "One cell inside a proposal, with the text a reviewer would compare.",
                    size_of<ProposedEditValue>(),
                    {dealloc_slot<ProposedEditValue>(),
                     {Py_tp_getset, pe_getset},
                     {Py_tp_repr, reinterpret_cast<void*>(pe_repr)}});
}

}  // namespace vantreo::python
