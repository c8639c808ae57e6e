// Workbook.apply_update and the proposal methods.
#include <span>

#include "common.hpp"
#include "model/address.hpp"
#include "session/error.hpp"
#include "session/session.hpp"

namespace vantreo::python {

namespace {

using session::WorkbookSession;

bool now_arg(PyObject* o, std::optional<double>& now) {
  bool ok;
  now = optional_float_arg(o, "now_serial", ok);
  return ok;
}

PyObject* raise_error(const WorkbookSession& s, const session::WorkbookError& e) {
  if (e.kind == session::WorkbookErrorKind::StaleProposal) return raise_stale_proposal(e.display(), e.stale_cells(), s.sheet_ids());
  return raise_workbook_error(e);
}

ProposalValue proposal_value(const session::Proposal& p) {
  ProposalValue v;
  v.id = p.id;
  v.agent_id = p.agent_id;
  v.note = p.note;
  for (const auto& e : p.edits) {
    ProposedEditValue ev;
    ev.address = model::format_cell_address(model::cell_ref(e.row, e.col));
    ev.input = e.input;
    ev.before = e.before;
    ev.after = e.after;
    ev.sheet = e.sheet;
    v.edits.push_back(std::move(ev));
  }
  return v;
}

// The (sheet, address, input) triples of propose, unresolved; nullopt with
// the exception set.
struct Triple {
  Ref sheet;
  std::string address;
  std::string input;
};

std::optional<std::vector<Triple>> edit_triples(PyObject* edits) {
  auto failed = [] {
    add_param_note("edits");
    return std::optional<std::vector<Triple>>{};
  };
  if (!edit_sequence(edits)) return failed();
  std::vector<Triple> out;
  Ref it(PyObject_GetIter(edits));
  if (!it) return failed();
  while (Ref item{PyIter_Next(it.get())}) {
    if (!PyTuple_Check(item.get())) {
      raise_wrong_type(item.get(), "tuple");
      return failed();
    }
    Py_ssize_t n = PyTuple_Size(item.get());
    if (n != 3) {
      raise_text(PyExc_ValueError, "expected tuple of length 3, but got tuple of length " + std::to_string(n));
      return failed();
    }
    Triple t{Ref::borrowed(PyTuple_GetItem(item.get(), 0)), {}, {}};
    for (int k = 1; k < 3; ++k) {
      PyObject* part = PyTuple_GetItem(item.get(), k);
      if (!PyUnicode_Check(part)) {
        raise_wrong_type(part, "str");
        return failed();
      }
      Py_ssize_t len = 0;
      const char* p = PyUnicode_AsUTF8AndSize(part, &len);
      if (!p) return failed();
      (k == 1 ? t.address : t.input).assign(p, static_cast<std::size_t>(len));
    }
    out.push_back(std::move(t));
  }
  if (PyErr_Occurred()) return failed();
  return out;
}

// Matches the arguments, then runs `body` under the exclusive borrow.
template <class F>
PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs, const Params& params, F&& body) {
  return frame([&]() -> PyObject* {
    Args a;
    if (!match_args(params, args, kwargs, a)) return nullptr;
    return workbook_call(self, [&](WorkbookSession& s) { return body(s, a); });
  });
}

}  // namespace

PyObject* wb_apply_update(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.apply_update()", {"update"}, {"now_serial"}};
  return call(self, args, kwargs, params, [&](WorkbookSession& s, const Args& a) -> PyObject* {
    if (!PyBytes_Check(a[0])) {
      raise_wrong_type(a[0], "bytes");
      add_param_note("update");
      return nullptr;
    }
    std::optional<double> now;
    if (!now_arg(a[1], now)) return nullptr;
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(a[0], &data, &n) < 0) return nullptr;
    if (static_cast<unsigned long long>(n) > static_cast<unsigned long long>(kMaxCollaborationBytes)) {
      return raise_workbook_error(session::WorkbookError::data_too_large(static_cast<std::uint64_t>(n),
                                                                         static_cast<std::uint64_t>(kMaxCollaborationBytes)));
    }
    std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data),
                                    reinterpret_cast<const std::uint8_t*>(data) + n);
    Ref result = prepare_mutation(s);
    if (!result) return nullptr;
    session::Result<session::EditOutcome> outcome;
    {
      Unlocked unlocked;
      outcome = s.apply_update(bytes, now);
    }
    if (!outcome) return raise_error(s, outcome.error());
    return finish_mutation(std::move(result), s, std::move(*outcome));
  });
}

PyObject* wb_propose(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.propose()", {"agent_id", "edits"}, {"note", "now_serial"}};
  return call(self, args, kwargs, params, [&](WorkbookSession& s, const Args& a) -> PyObject* {
    auto agent = text_arg(a[0], "agent_id");
    if (!agent) return nullptr;
    auto triples = edit_triples(a[1]);
    if (!triples) return nullptr;
    auto note = optional_text_arg(a[2], "note");
    if (!note) return nullptr;
    std::optional<double> now;
    if (!now_arg(a[3], now)) return nullptr;
    std::vector<session::ProposalInput> edits;
    for (auto& t : *triples) {
      auto sheet = workbook_sheet_arg(s, t.sheet.get());
      if (!sheet) return nullptr;
      auto ref = workbook_address_arg(t.address);
      if (!ref) return nullptr;
      edits.push_back({*sheet, *ref, std::move(t.input)});
    }
    auto p = s.propose(std::move(*agent), edits, std::move(*note), now);
    if (!p) return raise_error(s, p.error());
    return box(ClassId::Proposal, proposal_value(*p));
  });
}

PyObject* wb_proposals(PyObject* self, PyObject*) {
  return frame([&]() -> PyObject* {
    return workbook_read(self, [&](const WorkbookSession& s) -> PyObject* {
      Ref list(PyList_New(0));
      if (!list) return nullptr;
      for (const auto& p : s.proposals()) {
        Ref item(box(ClassId::Proposal, proposal_value(p)));
        if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
      }
      return list.release();
    });
  });
}

PyObject* wb_accept_proposal(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.accept_proposal()", {"proposal_id"}, {"force", "now_serial"}};
  return call(self, args, kwargs, params, [&](WorkbookSession& s, const Args& a) -> PyObject* {
    auto id = text_arg(a[0], "proposal_id");
    if (!id) return nullptr;
    bool force = false;
    if (a[1]) {
      auto f = flag_arg(a[1], "force");
      if (!f) return nullptr;
      force = *f;
    }
    std::optional<double> now;
    if (!now_arg(a[2], now)) return nullptr;
    Ref result = prepare_mutation(s);
    if (!result) return nullptr;
    auto outcome = s.accept_proposal(*id, force, now);
    if (!outcome) return raise_error(s, outcome.error());
    return finish_mutation(std::move(result), s, std::move(*outcome));
  });
}

PyObject* wb_reject_proposal(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.reject_proposal()", {"proposal_id"}, {}};
  return call(self, args, kwargs, params, [&](WorkbookSession& s, const Args& a) -> PyObject* {
    auto id = text_arg(a[0], "proposal_id");
    if (!id) return nullptr;
    return PyBool_FromLong(s.reject_proposal(*id));
  });
}

}  // namespace vantreo::python
