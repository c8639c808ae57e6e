#pragma once
// Shared plumbing of the extension module: owned references, the call frame
// that keeps C++ failures away from the interpreter, lock release, borrow
// flags, exceptions and argument conversion.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/debug_text.hpp"
#include "model/address.hpp"

namespace vantreo::session {
struct WorkbookError;
struct EditOutcome;
class WorkbookSession;
}  // namespace vantreo::session
namespace vantreo::model {
struct CellAddress;
struct CellRef;
}  // namespace vantreo::model

namespace vantreo::python {

inline constexpr long long kMaxCollaborationBytes = 67108864;

// An owned reference; null means "an exception is set" where a function
// returns one.
class Ref {
 public:
  Ref() noexcept = default;
  explicit Ref(PyObject* o) noexcept : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(r.o_) { r.o_ = nullptr; }
  Ref& operator=(Ref&& r) noexcept {
    if (this != &r) { Py_XDECREF(o_); o_ = r.o_; r.o_ = nullptr; }
    return *this;
  }
  ~Ref() { Py_XDECREF(o_); }
  static Ref borrowed(PyObject* o) noexcept { Py_XINCREF(o); return Ref(o); }
  PyObject* get() const noexcept { return o_; }
  PyObject* release() noexcept { PyObject* o = o_; o_ = nullptr; return o; }
  explicit operator bool() const noexcept { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// ---- call frame -----------------------------------------------------------

// Raises the internal-failure exception (a BaseException, not an Exception).
void raise_internal_failure(const char* message) noexcept;
[[noreturn]] void abort_at_boundary() noexcept;

// Sets the Python exception for a C++ exception that reached the boundary.
inline void translate_current_exception() noexcept {
  try {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      raise_internal_failure(e.what());
    } catch (...) {
      raise_internal_failure(nullptr);
    }
  } catch (...) {
    abort_at_boundary();
  }
}

// Puts in place, once per thread, the state that thread's first exception
// needs, while memory is still there to allocate it (see module.cpp).
void prepare_thread() noexcept;

// Runs an entry body; C++ exceptions become Python exceptions here and never
// cross into the interpreter. `failed` is what the slot returns on failure.
template <class R, class F>
R frame(R failed, F&& body) noexcept {
  prepare_thread();
  try {
    return body();
  } catch (...) {
    translate_current_exception();
    return failed;
  }
}

template <class F>
PyObject* frame(F&& body) noexcept {
  return frame<PyObject*>(nullptr, std::forward<F>(body));
}

// Releases the interpreter lock for its lifetime; no Python object may be
// touched inside. Re-acquires on every path, exceptions included.
class Unlocked {
 public:
  Unlocked() noexcept : state_(PyEval_SaveThread()) {}
  ~Unlocked() { PyEval_RestoreThread(state_); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  PyThreadState* state_;
};

// ---- exceptions ----------------------------------------------------------

// Exception classes, created once per process on first use (null on failure,
// with the exception set).
enum class ExcClass { Xlsx, Parse, Range, Render, InvalidUpdate, CollaborativeState, StaleProposal, NotCollaborative };
inline constexpr int kExcClassCount = 8;
PyObject* exception_class(ExcClass which) noexcept;
const char* exception_name(ExcClass which) noexcept;
PyObject* internal_failure_class() noexcept;

// Raises `cls` with one str argument; returns null for chaining.
PyObject* raise_text(PyObject* cls, std::string_view message) noexcept;

// Raises the exception a facade error maps to; returns null.
PyObject* raise_workbook_error(const session::WorkbookError& error);

// A failed file read or write: the errno of the call that failed (0 for a NUL
// in the path) and, when the plain errno text would mislead, what failed.
struct IoFailure {
  int err = 0;
  std::string what;
  explicit operator bool() const noexcept { return err != 0; }
};

// Raises StaleProposalError with its `cells` and `targets`; `sheet_ids` are
// the workbook's sheet ids by index.
PyObject* raise_stale_proposal(const std::string& message, const std::vector<model::CellAddress>& cells,
                               const std::vector<std::string>& sheet_ids);
// Raises the OSError of a failed file read or write; `path` is the caller's
// path as bytes.
PyObject* raise_io_error(int err, std::string_view path);
PyObject* raise_io_error(const IoFailure& failure, std::string_view path);

// A fresh client ID below 2^53, or a RuntimeError set.
std::optional<std::uint64_t> generate_client_id() noexcept;

// ---- argument conversion -------------------------------------------------

// One method's parameters: required positional-or-keyword ones, then
// keyword-only ones with defaults.
struct Params {
  const char* full_name;  // Workbook.set()
  std::initializer_list<const char*> positional;
  std::initializer_list<const char*> keyword_only;
};

// Matched arguments: one slot per parameter (null when absent).
struct Args {
  PyObject* slot[16] = {};
  PyObject* operator[](std::size_t i) const noexcept { return slot[i]; }
};

// Matches the call's arguments; false with TypeError set.
bool match_args(const Params& params, PyObject* args, PyObject* kwargs, Args& out) noexcept;
// The same for the vector calling convention (keyword values follow the
// positional ones, named by `kwnames`, which may be null).
bool match_vector_args(const Params& params, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       Args& out) noexcept;

// Attaches the note "while processing '<name>'" to the pending exception.
void add_param_note(const char* name) noexcept;

// Conversions; each raises (with the parameter note) and returns nullopt.
std::optional<std::string> text_arg(PyObject* o, const char* name);
std::optional<std::optional<std::string>> optional_text_arg(PyObject* o, const char* name);
std::optional<std::string> bytes_arg(PyObject* o, const char* name);
std::optional<std::string> path_arg(PyObject* o, const char* name);
// Absent or None: no value; `ok` false on error.
std::optional<double> optional_float_arg(PyObject* o, const char* name, bool& ok);
std::optional<bool> optional_bool_arg(PyObject* o, const char* name, bool& ok);
std::optional<std::uint64_t> optional_u64_arg(PyObject* o, const char* name, bool& ok);
std::optional<bool> flag_arg(PyObject* o, const char* name);

// Raises the wrong-type TypeError naming the expected type.
void raise_wrong_type(PyObject* o, const char* expected) noexcept;

// The text in double quotes with backslash escapes, non-printable
// characters escaped too.
inline std::string quoted(std::string_view text) {
  return base::debug_quoted(text, base::QuoteEscapes::Unprintable);
}
// The same for input echoed in a message: a long text is cut (see
// base::echo_head), inside the quotes, with its full length after them.
inline std::string quoted_echo(std::string_view text) {
  return base::debug_quoted_echo(text, base::QuoteEscapes::Unprintable);
}

// The type's __name__ as UTF-8 (empty on failure).
std::string type_name(PyObject* o);

// ---- file output ---------------------------------------------------------

// Writes `data` to a temporary file beside the file `path` finally names
// (symbolic links followed), syncs it and renames it over that file, so a
// failure never leaves a half-written target. An existing target that is not
// a regular file is refused and left as it is. Runs without the interpreter
// lock.
IoFailure write_file_atomically(const std::string& path, std::string_view data) noexcept;
// Reads a whole regular file of at most `max_bytes` bytes; anything else is
// refused before it is read.
IoFailure read_whole_file(const std::string& path, std::uint64_t max_bytes, std::string& out) noexcept;

// ---- class registry ------------------------------------------------------

enum class ClassId { Workbook, CellError, Png, Calculation, Mutation, History, Proposal, ProposedEdit };
inline constexpr int kClassCount = 8;
// The class object, created on first use; null with the exception set.
PyTypeObject* class_object(ClassId id) noexcept;
const char* class_name(ClassId id) noexcept;

// Builders of the class specs (one per source file).
PyObject* make_workbook_class();
PyObject* make_cell_error_class();
PyObject* make_png_class();
PyObject* make_calculation_class();
PyObject* make_mutation_class();
PyObject* make_history_class();
PyObject* make_proposal_class();
PyObject* make_proposed_edit_class();

// An instance holding a C++ value of type T right after the object header.
template <class T>
struct Boxed {
  PyObject_HEAD
  T value;
};

template <class T>
void boxed_dealloc(PyObject* self) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Boxed<T>*>(self)->value.~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

// Allocates an instance of `id` and moves `value` into it.
template <class T>
PyObject* box(ClassId id, T&& value) {
  PyTypeObject* tp = class_object(id);
  if (!tp) return nullptr;
  PyObject* o = PyType_GenericAlloc(tp, 0);
  if (!o) return nullptr;
  new (&reinterpret_cast<Boxed<std::decay_t<T>>*>(o)->value) std::decay_t<T>(std::forward<T>(value));
  return o;
}

template <class T>
T& unbox(PyObject* self) noexcept {
  return reinterpret_cast<Boxed<T>*>(self)->value;
}

// Makes a heap type named "_vantreo_xlsx.<name>" that cannot be instantiated
// from Python or subclassed.
PyObject* make_class(const char* name, const char* doc, int basicsize, std::vector<PyType_Slot> slots);

// ---- Workbook methods defined outside workbook.cpp ---------------------------

// A Workbook method body run with the arguments matched and the object's
// exclusive borrow held.
using WorkbookBody = std::function<PyObject*(session::WorkbookSession&, const Args&)>;
PyObject* workbook_method(PyObject* self, PyObject* args, PyObject* kwargs, const Params& params,
                          const WorkbookBody& body);

// The JSON API methods.
PyObject* wb_read_cells_json(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* wb_find_text_json(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* wb_validate_edits_json(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* wb_apply_edits_json(PyObject* self, PyObject* args, PyObject* kwargs);
// ---- the collaboration and proposal methods of Workbook (collab_methods.cpp)
PyObject* wb_apply_update(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* wb_propose(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* wb_proposals(PyObject* self, PyObject*);
PyObject* wb_accept_proposal(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* wb_reject_proposal(PyObject* self, PyObject* args, PyObject* kwargs);
// Takes the exclusive borrow of a Workbook around `body(session)`. Null with
// the exception set.
PyObject* workbook_call(PyObject* self, const std::function<PyObject*(session::WorkbookSession&)>& body);
// Takes a shared borrow of a Workbook around `body(session)`.
PyObject* workbook_read(PyObject* self, const std::function<PyObject*(const session::WorkbookSession&)>& body);
std::optional<std::uint32_t> workbook_sheet_arg(const session::WorkbookSession& s, PyObject* o);
std::optional<model::CellRef> workbook_address_arg(const std::string& text);
// The Mutation of an edit, allocated before the edit (null with the exception
// set) and filled in after it without allocating: an edit that changed the
// workbook is never reported as failed for want of memory.
Ref prepare_mutation(const session::WorkbookSession& s);
PyObject* finish_mutation(Ref result, const session::WorkbookSession& s, session::EditOutcome&& outcome) noexcept;
// The edits argument of set_many and propose: any sequence but a str; false
// with the exception set (without the parameter note).
bool edit_sequence(PyObject* edits);

// ---- result values -------------------------------------------------------

struct CalculationValue {
  std::uint64_t changed = 0, cycles = 0, limited = 0;
};
struct MutationValue {
  // Addresses, given their A1 text when read: filling in a finished edit's
  // result allocates nothing.
  std::vector<model::CellAddress> changed, cycles, limited;
  std::vector<std::string> sheet_names;  // as at the call, for cells of another sheet
  std::uint32_t active = 0;
  bool applied = false;
};
// The A1 text of cells, named by sheet when not on the active one.
std::vector<std::string> cells_to_a1(const std::vector<std::string>& sheet_names, std::uint32_t active,
                                     const std::vector<model::CellAddress>& cells);
struct HistoryValue {
  std::uint64_t undo_depth = 0, redo_depth = 0;
};
struct PngValue {
  std::string bytes;
  std::uint32_t width = 0, height = 0;
};
struct CellErrorValue {
  std::string code;
};
struct ProposedEditValue {
  std::string address, input, before, after;
  std::uint64_t sheet = 0;
};
struct ProposalValue {
  std::string id, agent_id;
  std::vector<ProposedEditValue> edits;
  std::optional<std::string> note;
};

// ---- exports ---------------------------------------------------------------

// Matches the arguments and runs `body` under a shared borrow of the
// Workbook (workbook.cpp).
PyObject* shared_workbook_call(PyObject* self, PyObject* args, PyObject* kwargs, const Params& params,
                               const std::function<PyObject*(const session::WorkbookSession&, const Args&)>& body);
// export_methods.cpp
PyObject* wb_export_structured_json(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* wb_export_markdown_json(PyObject* self, PyObject* args, PyObject* kwargs);
extern PyMethodDef export_module_functions[];  // ends with a null entry

// Small builders returning new references (null with an exception set).
PyObject* new_str(std::string_view s) noexcept;
PyObject* str_list(const std::vector<std::string>& items) noexcept;

}  // namespace vantreo::python
