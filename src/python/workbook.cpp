// The Workbook class: opening, reading, editing, saving and the
// collaboration exchange, each through the call frame with its borrow.
#include <atomic>
#include <memory>

#include "base/a1.hpp"
#include "base/unicode.hpp"
#include "collab/replica.hpp"
#include "common.hpp"
#include "model/address.hpp"
#include "render_methods.hpp"
#include "opc/package.hpp"
#include "session/document.hpp"
#include "session/error.hpp"
#include "session/session.hpp"

namespace vantreo::python {

namespace {

using session::WorkbookSession;

// The members after the header are built in place by wrap_session and
// destroyed by workbook_dealloc.
struct WorkbookObject {
  PyObject_HEAD
  std::unique_ptr<WorkbookSession> session;
  std::atomic<std::intptr_t> borrow;
  // The int a read last named its sheet by, held so that its identity stands
  // for its value, which the next read still checks against the sheet count.
  PyObject* sheet_int;
  std::uint32_t sheet_index;
};

WorkbookObject* wb(PyObject* self) noexcept { return reinterpret_cast<WorkbookObject*>(self); }

// Holds a shared or exclusive borrow for one call.
class Borrow {
 public:
  Borrow(PyObject* self, bool exclusive) noexcept : obj_(wb(self)), exclusive_(exclusive) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

  // False with RuntimeError set.
  bool acquire() noexcept {
    if (exclusive_) {
      std::intptr_t expected = 0;
      if (!obj_->borrow.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
        raise_text(PyExc_RuntimeError, "Already borrowed");
        return false;
      }
    } else {
      std::intptr_t n = obj_->borrow.load(std::memory_order_relaxed);
      for (;;) {
        if (n == -1) {
          raise_text(PyExc_RuntimeError, "Already mutably borrowed");
          return false;
        }
        if (obj_->borrow.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
      }
    }
    held_ = true;
    return true;
  }

  // A failed change leaves the session as it was (the engine installs only
  // finished changes), so releasing the borrow is all there is to do.
  ~Borrow() {
    if (!held_) return;
    if (exclusive_) {
      obj_->borrow.store(0, std::memory_order_release);
    } else {
      obj_->borrow.fetch_sub(1, std::memory_order_release);
    }
  }


 protected:
  WorkbookSession& held() const noexcept { return *obj_->session; }

 private:
  WorkbookObject* obj_;
  bool exclusive_;
  bool held_ = false;
};

// A shared borrow reads the session; only an exclusive one can change it.
class SharedBorrow : public Borrow {
 public:
  explicit SharedBorrow(PyObject* self) noexcept : Borrow(self, false) {}
  const WorkbookSession& session() const noexcept { return held(); }
};

// What a read gets in place of a shared borrow when it runs whole under the
// interpreter lock and runs no Python code: every borrow is taken under that
// lock, so none can start while the read runs, and the read is refused
// exactly where a shared borrow would be. The session, or null with
// RuntimeError set.
inline const WorkbookSession* read_under_lock(PyObject* self) noexcept {
  const WorkbookObject* o = wb(self);
  if (o->borrow.load(std::memory_order_acquire) == -1) [[unlikely]] {
    raise_text(PyExc_RuntimeError, "Already mutably borrowed");
    return nullptr;
  }
  return o->session.get();
}

class ExclusiveBorrow : public Borrow {
 public:
  explicit ExclusiveBorrow(PyObject* self) noexcept : Borrow(self, true) {}
  WorkbookSession& session() const noexcept { return held(); }
};

void workbook_dealloc(PyObject* self) noexcept {
  PyTypeObject* tp = Py_TYPE(self);
  std::destroy_at(&wb(self)->session);
  std::destroy_at(&wb(self)->borrow);
  Py_CLEAR(wb(self)->sheet_int);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(tp));
}

PyObject* wrap_session(std::unique_ptr<WorkbookSession> s) {
  PyTypeObject* tp = class_object(ClassId::Workbook);
  if (!tp) return nullptr;
  PyObject* o = PyType_GenericAlloc(tp, 0);
  if (!o) return nullptr;
  std::construct_at(&wb(o)->session, std::move(s));
  std::construct_at(&wb(o)->borrow, 0);
  wb(o)->sheet_int = nullptr;
  wb(o)->sheet_index = 0;
  return o;
}

// ---- sheet, address and range arguments ----

std::optional<std::uint32_t> resolve_sheet(const WorkbookSession& s, PyObject* o) {
  const auto& sheets = s.model().sheets;
  if (PyBool_Check(o)) {
    raise_text(PyExc_TypeError, "sheet must be a name (str) or an index (int), not bool");
    return std::nullopt;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) return std::nullopt;
    std::string_view name(p, static_cast<std::size_t>(n));
    if (auto i = model::find_sheet_index(sheets, name)) return i;
    raise_text(PyExc_KeyError, "no sheet named " + quoted_echo(name));
    return std::nullopt;
  }
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    if (!overflow && v >= 0 && static_cast<unsigned long long>(v) < sheets.size()) return std::uint32_t(v);
    Ref as_int(PyNumber_Long(o));
    Ref text(as_int ? PyObject_Str(as_int.get()) : nullptr);
    if (!text) return std::nullopt;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.get(), &n);
    if (!p) return std::nullopt;
    raise_text(PyExc_IndexError, "sheet index " + std::string(p, static_cast<std::size_t>(n)) + " out of range for " +
                                     std::to_string(sheets.size()) + " sheet(s)");
    return std::nullopt;
  }
  raise_text(PyExc_TypeError, "sheet must be a name (str) or an index (int)");
  return std::nullopt;
}

// The sheet is an argument of its own; "Sheet1!A1" would otherwise fail as
// an address out of bounds, which hides the mistake.
constexpr std::string_view kNoSheetName = "takes no sheet name; pass the sheet as its own argument";

std::optional<model::CellRef> parse_address(const std::string& text) {
  auto parsed = model::parse_cell_address(base::ascii_upper(text));
  if (!parsed) {
    std::string why = text.find('!') != std::string::npos ? "an address here " + std::string(kNoSheetName)
                                                          : std::string(parsed.error().display());
    raise_text(exception_class(ExcClass::Range), "invalid cell " + quoted_echo(text) + ": " + why);
    return std::nullopt;
  }
  return *parsed;
}

std::optional<model::CellRange> parse_range_text(const std::string& text) {
  auto parsed = model::parse_range(base::ascii_upper(text));
  if (!parsed) {
    std::string why = text.find('!') != std::string::npos ? "a range here " + std::string(kNoSheetName)
                                                          : std::string(parsed.error().display());
    raise_text(exception_class(ExcClass::Range), "invalid range " + quoted_echo(text) + ": " + why);
    return std::nullopt;
  }
  return parsed->normalized();
}

bool same_sheet_names(const WorkbookSession& s, const std::vector<std::string>& names) noexcept {
  const auto& sheets = s.model().sheets;
  if (sheets.size() != names.size()) return false;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (sheets[i].name != names[i]) return false;
  return true;
}

PyObject* calculation_result(const calc::CalculationReport& r) {
  return box(ClassId::Calculation, CalculationValue{r.changed.size(), r.cycles.size(), r.limited.size()});
}

[[gnu::noinline]] PyObject* cell_error_object(model::CellErrorKind e) {
  return box(ClassId::CellError, CellErrorValue{std::string(model::error_text(e))});
}

// Inline in the read: numbers and texts are nearly every value read.
inline PyObject* cell_value_object(const model::CellValue& v) {
  switch (v.kind()) {
    case model::ValueKind::Empty: Py_RETURN_NONE;
    case model::ValueKind::Number: return PyFloat_FromDouble(v.as_number());
    case model::ValueKind::Text: return new_str(v.as_text());
    case model::ValueKind::Bool: return PyBool_FromLong(v.as_bool());
    case model::ValueKind::Error: return cell_error_object(v.as_error());
  }
  Py_RETURN_NONE;
}

PyObject* bytes_object(const std::string& b) {
  return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
}
PyObject* bytes_object(const std::vector<std::uint8_t>& b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

// The collaboration exchange works on the document every workbook carries.
collab::Replica document_view(const WorkbookSession& s) {
  collab::Replica r;
  r.document = s.document().doc;
  return r;
}

// ---- entry prologues and epilogues ----

// A static method: the frame around matching the arguments, then `body(a)`.
template <class F>
PyObject* matched(PyObject* args, PyObject* kwargs, const Params& params, F&& body) {
  return frame([&]() -> PyObject* {
    Args a;
    if (!match_args(params, args, kwargs, a)) return nullptr;
    return body(a);
  });
}

// A method with arguments: matches them, takes the borrow (a SharedBorrow or
// an ExclusiveBorrow), then `body(b, a)`.
template <class B, class F>
PyObject* method(PyObject* self, PyObject* args, PyObject* kwargs, const Params& params, F&& body) {
  return matched(args, kwargs, params, [&](const Args& a) -> PyObject* {
    B b(self);
    if (!b.acquire()) return nullptr;
    return body(b, a);
  });
}

// A getter or a method without arguments: a shared borrow around `body(session)`.
template <class F>
PyObject* reading(PyObject* self, F&& body) {
  return frame([&]() -> PyObject* {
    SharedBorrow b(self);
    if (!b.acquire()) return nullptr;
    return body(b.session());
  });
}

// The keyword-only now_serial argument; false with the exception set.
bool now_arg(PyObject* o, std::optional<double>& now) {
  bool ok;
  now = optional_float_arg(o, "now_serial", ok);
  return ok;
}

// Runs an edit of the session and fills in its Mutation result.
template <class F>
PyObject* mutate(ExclusiveBorrow& b, F&& edit) {
  Ref result = prepare_mutation(b.session());
  if (!result) return nullptr;
  auto outcome = edit(b.session());
  if (!outcome) return raise_workbook_error(outcome.error());
  return finish_mutation(std::move(result), b.session(), std::move(*outcome));
}

// The sheet argument resolved and the cell address or range parsed, in that
// order; nullopt with the exception set.
template <class T>
struct OnSheet {
  std::uint32_t sheet;
  T where;
};

std::optional<OnSheet<model::CellRef>> sheet_cell(const WorkbookSession& s, PyObject* sheet_obj,
                                                  const std::string& address) {
  auto sheet = resolve_sheet(s, sheet_obj);
  if (!sheet) return std::nullopt;
  auto ref = parse_address(address);
  if (!ref) return std::nullopt;
  return OnSheet<model::CellRef>{*sheet, *ref};
}

std::optional<OnSheet<model::CellRange>> sheet_range(const WorkbookSession& s, PyObject* sheet_obj,
                                                     const std::string& range_text) {
  auto sheet = resolve_sheet(s, sheet_obj);
  if (!sheet) return std::nullopt;
  auto range = parse_range_text(range_text);
  if (!range) return std::nullopt;
  return OnSheet<model::CellRange>{*sheet, *range};
}

// ---- opening ----

// How an open call opens: recalculated whole at `now` when asked (the engine
// is then built by that recalculation), collaborative under `client_id`.
struct OpenRequest {
  bool recalculate = false;
  std::optional<double> now;
  std::optional<std::uint64_t> client_id;
};

PyObject* open_bytes(std::string data, const OpenRequest& request) {
  session::Result<std::unique_ptr<WorkbookSession>> opened;
  {
    Unlocked unlocked;
    // The engine is built by the first edit or recalculation that needs it:
    // a workbook opened to be read never pays for it.
    opened = WorkbookSession::from_owned_xlsx_bytes(
        std::move(data), session::OpenOptions{.build_engine = false, .client_id = request.client_id});
    if (opened && request.recalculate) (*opened)->recalculate(request.now);
  }
  if (!opened) return raise_workbook_error(opened.error());
  return wrap_session(std::move(*opened));
}

PyObject* wb_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.open()", {"data"}, {}};
  return matched(args, kwargs, params, [&](const Args& a) -> PyObject* {
    if (PyUnicode_Check(a[0])) {
      // A path given for the bytes: say where a path goes.
      raise_text(PyExc_TypeError,
                 "'str' object is not an instance of 'bytes': Workbook.open takes the file's bytes; "
                 "to open a file by its path, use Workbook.open_path(path)");
      add_param_note("data");
      return nullptr;
    }
    auto data = bytes_arg(a[0], "data");
    if (!data) return nullptr;
    return open_bytes(std::move(*data), {});
  });
}

PyObject* wb_open_recalculated(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.open_recalculated()", {"data"}, {"now_serial"}};
  return matched(args, kwargs, params, [&](const Args& a) -> PyObject* {
    auto data = bytes_arg(a[0], "data");
    if (!data) return nullptr;
    std::optional<double> now;
    if (!now_arg(a[1], now)) return nullptr;
    return open_bytes(std::move(*data), {.recalculate = true, .now = now});
  });
}

PyObject* wb_open_path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.open_path()", {"path"}, {}};
  return matched(args, kwargs, params, [&](const Args& a) -> PyObject* {
    auto path = path_arg(a[0], "path");
    if (!path) return nullptr;
    std::string data;
    IoFailure err;
    {
      Unlocked unlocked;
      err = read_whole_file(*path, opc::kMaxPackageBytes, data);
    }
    if (err.err == ENOMEM) return PyErr_NoMemory();
    if (err) return raise_io_error(err, *path);
    return open_bytes(std::move(data), {});
  });
}

PyObject* wb_open_collaborative(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.open_collaborative()", {"data"}, {"client_id", "recalculate", "now_serial"}};
  return matched(args, kwargs, params, [&](const Args& a) -> PyObject* {
    auto data = bytes_arg(a[0], "data");
    if (!data) return nullptr;
    bool ok;
    auto client = optional_u64_arg(a[1], "client_id", ok);
    if (!ok) return nullptr;
    auto recalc = flag_arg(a[2], "recalculate");
    if (!recalc) return nullptr;
    std::optional<double> now;
    if (!now_arg(a[3], now)) return nullptr;
    if (!client) {
      client = generate_client_id();
      if (!client) return nullptr;
    }
    return open_bytes(std::move(*data), {.recalculate = *recalc, .now = *recalc ? now : std::nullopt, .client_id = client});
  });
}

// ---- reading ----

PyObject* wb_sheet_count(PyObject* self, void*) {
  return reading(self, [](const WorkbookSession& s) { return PyLong_FromSize_t(s.model().sheets.size()); });
}

Py_ssize_t wb_len(PyObject* self) {
  return frame<Py_ssize_t>(-1, [&]() -> Py_ssize_t {
    SharedBorrow b(self);
    if (!b.acquire()) return -1;
    return static_cast<Py_ssize_t>(b.session().model().sheets.size());
  });
}

PyObject* wb_repr(PyObject* self) {
  return reading(self, [](const WorkbookSession& s) {
    return new_str("Workbook(sheets=" + std::to_string(s.model().sheets.size()) + ")");
  });
}

PyObject* wb_sheet_names(PyObject* self, void*) {
  return reading(self, [](const WorkbookSession& s) -> PyObject* {
    const auto& sheets = s.model().sheets;
    Ref list(PyList_New(static_cast<Py_ssize_t>(sheets.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < sheets.size(); ++i) {
      PyObject* item = new_str(sheets[i].name);
      if (!item) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  });
}

PyObject* wb_active_sheet(PyObject* self, void*) {
  return reading(self, [](const WorkbookSession& s) { return PyLong_FromUnsignedLong(s.active_sheet()); });
}

PyObject* wb_client_id(PyObject* self, void*) {
  return reading(self, [](const WorkbookSession& s) {
    const auto& doc = s.document().doc;
    std::uint64_t id = doc ? doc->client_id() : 0;
    return PyLong_FromUnsignedLongLong(id & ((std::uint64_t{1} << 53) - 1));
  });
}

PyObject* wb_is_collaborative(PyObject* self, void*) {
  return reading(self, [](const WorkbookSession& s) { return PyBool_FromLong(s.is_collaborative()); });
}

PyObject* wb_can_undo(PyObject* self, void*) {
  return reading(self, [](const WorkbookSession& s) { return PyBool_FromLong(s.undo_depth() > 0); });
}

PyObject* wb_can_redo(PyObject* self, void*) {
  return reading(self, [](const WorkbookSession& s) { return PyBool_FromLong(s.redo_depth() > 0); });
}

PyObject* wb_history(PyObject* self, PyObject*) {
  return reading(self, [](const WorkbookSession& s) {
    return box(ClassId::History, HistoryValue{s.undo_depth(), s.redo_depth()});
  });
}

PyObject* wb_version(PyObject* self, PyObject*) {
  return reading(self, [](const WorkbookSession& s) { return new_str(s.version()); });
}

PyObject* wb_last_calculation(PyObject* self, PyObject*) {
  return reading(self, [](const WorkbookSession& s) { return calculation_result(s.last_calculation()); });
}

PyObject* wb_sheet_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.sheet_index()", {"sheet"}, {}};
  return method<SharedBorrow>(self, args, kwargs, params, [&](SharedBorrow& b, const Args& a) -> PyObject* {
    auto sheet = resolve_sheet(b.session(), a[0]);
    if (!sheet) return nullptr;
    return PyLong_FromUnsignedLong(*sheet);
  });
}

// ---- the cell reads ----

// The UTF-8 text of an exact str; nullopt, with no exception set, for
// anything else or a text without a UTF-8 form.
std::optional<std::string_view> plain_text(PyObject* o) {
  if (!PyUnicode_CheckExact(o)) return std::nullopt;
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(p, static_cast<std::size_t>(n));
}

// The sheet of a call that names it plainly, into `sheet`: an int index in
// range or an existing sheet's name. False, with no exception set, for
// anything else, which the general road then refuses with its own message.
// (An out-parameter: an optional's flag byte read back as a word stalls.)
// Out of line: the int named last is checked before, in `plain_sheet`.
[[gnu::noinline]] bool named_sheet(WorkbookObject& owner, const WorkbookSession& s, PyObject* o, std::uint32_t& sheet) {
  const auto& sheets = s.model().sheets;
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow && v >= 0 && static_cast<unsigned long long>(v) < sheets.size()) {
      sheet = std::uint32_t(v);
      Py_XDECREF(owner.sheet_int);
      owner.sheet_int = Py_NewRef(o);
      owner.sheet_index = sheet;
      return true;
    }
    if (PyErr_Occurred()) PyErr_Clear();
    return false;
  }
  auto name = plain_text(o);
  if (!name) return false;
  auto found = model::find_sheet_index(sheets, *name);
  if (!found) return false;
  sheet = *found;
  return true;
}

// "$XFD$1048576"; a longer text (leading zeros) takes the general road.
constexpr std::size_t kLongestPlainAddress = 12;

// The form nearly every read names, one to three capital letters and at
// most seven digits, read in one pass. False for anything else, which the
// address parser then reads, so every result and refusal stays the parser's.
bool letters_digits_address(std::string_view t, model::CellRef& ref) noexcept {
  constexpr std::size_t kMaxLetters = 3, kMaxDigits = 7;
  constexpr unsigned kBase = 10;
  const auto* p = reinterpret_cast<const unsigned char*>(t.data());
  const std::size_t n = t.size();
  if (n < 2 || n > kMaxLetters + kMaxDigits) return false;
  const auto letters = base::read_column_letters(t, model::kMaxColumns, kMaxLetters);
  if (letters.length == 0) return false;
  const auto col = static_cast<std::uint32_t>(letters.column);
  std::size_t i = letters.length;
  if (n - i - 1 >= kMaxDigits) return false;
  std::uint32_t row = 0;
  for (; i < n; ++i) {
    const unsigned d = unsigned(p[i]) - '0';
    if (d >= kBase) return false;
    row = row * kBase + d;
  }
  if (row - 1 >= model::kMaxRows || col > model::kMaxColumns) return false;
  ref = model::cell_ref(row - 1, col - 1);
  return true;
}

// `named_sheet`, first trying the int a read named last.
inline bool plain_sheet(WorkbookObject& owner, const WorkbookSession& s, PyObject* o, std::uint32_t& sheet) {
  if (o == owner.sheet_int && owner.sheet_index < s.model().sheets.size()) {
    sheet = owner.sheet_index;
    return true;
  }
  return named_sheet(owner, s, o, sheet);
}

// A str address that parses as it stands, read from the str's own UTF-8
// buffer into `ref`; false, with no exception set, for anything else.
bool plain_address(PyObject* o, model::CellRef& ref) {
  auto text = plain_text(o);
  if (!text || text->size() > kLongestPlainAddress) return false;
  if (letters_digits_address(*text, ref)) return true;
  // A text that parses as it stands holds no lower-case letter, so it is
  // its own upper-case form; only a failed one is copied upper-cased.
  auto parsed = model::parse_cell_address(*text);
  if (!parsed) {
    char upper[kLongestPlainAddress];
    for (std::size_t i = 0; i < text->size(); ++i) upper[i] = base::ascii_upper((*text)[i]);
    parsed = model::parse_cell_address(std::string_view(upper, text->size()));
    if (!parsed) return false;
  }
  ref = *parsed;
  return true;
}

// The general road of `with_cell`, kept out of line so the plain road
// stays short.
template <class F>
[[gnu::noinline]] PyObject* with_matched_cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames, const Params& params, F& use) {
  Args a;
  if (!match_vector_args(params, args, nargs, kwnames, a)) return nullptr;
  SharedBorrow b(self);
  if (!b.acquire()) return nullptr;
  auto address = text_arg(a[1], "address");
  if (!address) return nullptr;
  auto at = sheet_cell(b.session(), a[0], *address);
  if (!at) return nullptr;
  return use(b.session().model().sheets[at->sheet].cell(at->where.row, at->where.col));
}

// The cell `value` and `formula` read: `use` gets the stored cell or null
// when no cell is stored there. Two plain positional arguments are read
// without matching; every other call, and every call that fails, takes the
// general road, so each message stays that road's.
template <class F>
PyObject* with_cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    const Params& params, F&& use) {
  return frame([&]() -> PyObject* {
    if (nargs == 2 && !kwnames) {
      const WorkbookSession* held = read_under_lock(self);
      if (!held) return nullptr;
      const WorkbookSession& s = *held;
      std::uint32_t sheet;
      model::CellRef ref;
      if (plain_sheet(*wb(self), s, args[0], sheet) && plain_address(args[1], ref))
        return use(s.model().sheets[sheet].cell(ref.row, ref.col));
    }
    return with_matched_cell(self, args, nargs, kwnames, params, use);
  });
}

PyObject* wb_value(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params params{"Workbook.value()", {"sheet", "address"}, {}};
  return with_cell(self, args, nargs, kwnames, params, [](const model::Cell* cell) -> PyObject* {
    if (!cell) Py_RETURN_NONE;
    return cell_value_object(cell->value);
  });
}

PyObject* wb_formula(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Params params{"Workbook.formula()", {"sheet", "address"}, {}};
  return with_cell(self, args, nargs, kwnames, params, [](const model::Cell* cell) -> PyObject* {
    if (!cell || !cell->has_formula()) Py_RETURN_NONE;
    return new_str(cell->formula_text());
  });
}

PyObject* wb_merged_ranges(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.merged_ranges()", {"sheet", "range"}, {}};
  return method<SharedBorrow>(self, args, kwargs, params, [&](SharedBorrow& b, const Args& a) -> PyObject* {
    auto range_text = text_arg(a[1], "range");
    if (!range_text) return nullptr;
    auto target = sheet_range(b.session(), a[0], *range_text);
    if (!target) return nullptr;
    auto merges = b.session().merged_ranges_in(target->sheet, target->where);
    if (!merges) return raise_workbook_error(merges.error());
    std::vector<std::string> texts;
    texts.reserve(merges->size());
    for (const auto& m : *merges) {
      std::string t = model::format_cell_address(model::cell_ref(m.start.row, m.start.col));
      if (!m.start.same_cell(m.end)) {
        t += ':';
        model::append_cell_address(t, model::cell_ref(m.end.row, m.end.col));
      }
      texts.push_back(std::move(t));
    }
    return str_list(texts);
  });
}

// ---- mutating ----

PyObject* wb_set(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.set()", {"sheet", "address", "value"}, {"now_serial"}};
  return method<ExclusiveBorrow>(self, args, kwargs, params, [&](ExclusiveBorrow& b, const Args& a) -> PyObject* {
    auto address = text_arg(a[1], "address");
    if (!address) return nullptr;
    auto value = text_arg(a[2], "value");
    if (!value) return nullptr;
    std::optional<double> now;
    if (!now_arg(a[3], now)) return nullptr;
    auto at = sheet_cell(b.session(), a[0], *address);
    if (!at) return nullptr;
    return mutate(b, [&](WorkbookSession& s) { return s.set(at->sheet, at->where, *value, now); });
  });
}

}  // namespace

bool edit_sequence(PyObject* edits) {
  if (PyUnicode_Check(edits)) {
    raise_text(PyExc_TypeError, "a str cannot be taken as a list of edits");
    return false;
  }
  int is_sequence = PySequence_Check(edits);
  if (!is_sequence) {
    Ref abc(PyImport_ImportModule("collections.abc"));
    Ref seq(abc ? PyObject_GetAttrString(abc.get(), "Sequence") : nullptr);
    if (!seq) return false;
    is_sequence = PyObject_IsInstance(edits, seq.get());
    if (is_sequence < 0) return false;
  }
  if (!is_sequence) {
    raise_wrong_type(edits, "Sequence");
    return false;
  }
  return true;
}

namespace {

// The (address, input) pairs of set_many; nullopt with the exception set.
std::optional<std::vector<std::pair<std::string, std::string>>> edit_pairs(PyObject* edits) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  auto fail = [] { add_param_note("edits"); return std::optional<Pairs>{}; };
  if (!edit_sequence(edits)) return fail();
  Pairs out;
  Py_ssize_t hint = PyObject_Length(edits);
  if (hint < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(hint));
  Ref it(PyObject_GetIter(edits));
  if (!it) return fail();
  while (Ref item{PyIter_Next(it.get())}) {
    if (!PyTuple_Check(item.get())) {
      raise_wrong_type(item.get(), "tuple");
      return fail();
    }
    Py_ssize_t n = PyTuple_Size(item.get());
    if (n != 2) {
      raise_text(PyExc_ValueError,
                 "expected tuple of length 2, but got tuple of length " + std::to_string(n));
      return fail();
    }
    std::pair<std::string, std::string> pair;
    for (int k = 0; k < 2; ++k) {
      PyObject* part = PyTuple_GetItem(item.get(), k);
      if (!PyUnicode_Check(part)) {
        raise_wrong_type(part, "str");
        return fail();
      }
      Py_ssize_t len = 0;
      const char* p = PyUnicode_AsUTF8AndSize(part, &len);
      if (!p) return fail();
      (k == 0 ? pair.first : pair.second).assign(p, static_cast<std::size_t>(len));
    }
    out.push_back(std::move(pair));
  }
  if (PyErr_Occurred()) return fail();
  return out;
}

PyObject* wb_set_many(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.set_many()", {"sheet", "edits"}, {"now_serial"}};
  return method<ExclusiveBorrow>(self, args, kwargs, params, [&](ExclusiveBorrow& b, const Args& a) -> PyObject* {
    auto pairs = edit_pairs(a[1]);
    if (!pairs) return nullptr;
    std::optional<double> now;
    if (!now_arg(a[2], now)) return nullptr;
    auto sheet = resolve_sheet(b.session(), a[0]);
    if (!sheet) return nullptr;
    std::vector<session::CellEdit> edits;
    edits.reserve(pairs->size());
    for (auto& [address, text] : *pairs) {
      auto ref = parse_address(address);
      if (!ref) return nullptr;
      edits.push_back(session::CellEdit{std::move(text), *ref});
    }
    return mutate(b, [&](WorkbookSession& s) { return s.set_many(*sheet, edits, now); });
  });
}

template <bool Redo>
PyObject* wb_history_step(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{Redo ? "Workbook.redo()" : "Workbook.undo()", {}, {"now_serial"}};
  return method<ExclusiveBorrow>(self, args, kwargs, params, [&](ExclusiveBorrow& b, const Args& a) -> PyObject* {
    std::optional<double> now;
    if (!now_arg(a[0], now)) return nullptr;
    return mutate(b, [&](WorkbookSession& s) { return Redo ? s.redo(now) : s.undo(now); });
  });
}

PyObject* wb_recalculate(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.recalculate()", {}, {"now_serial"}};
  return method<ExclusiveBorrow>(self, args, kwargs, params, [&](ExclusiveBorrow& b, const Args& a) -> PyObject* {
    std::optional<double> now;
    if (!now_arg(a[0], now)) return nullptr;
    calc::CalculationReport report;
    {
      Unlocked unlocked;
      report = b.session().recalculate(now);
    }
    return calculation_result(report);
  });
}

PyObject* wb_set_active_sheet(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.set_active_sheet()", {"sheet"}, {}};
  return method<ExclusiveBorrow>(self, args, kwargs, params, [&](ExclusiveBorrow& b, const Args& a) -> PyObject* {
    auto sheet = resolve_sheet(b.session(), a[0]);
    if (!sheet) return nullptr;
    b.session().set_active_sheet(*sheet);
    Py_RETURN_NONE;
  });
}

// ---- styles and number formats ----

// Lower-cases `word` in ASCII and finds it among `words`; ValueError otherwise.
template <class E>
bool word_choice(const std::optional<std::string>& word, const char* param, const char* listing,
                 std::initializer_list<const char*> words, std::optional<E>& out) {
  if (!word) return true;
  std::string lower = base::ascii_lower(*word);
  int i = 0;
  for (const char* w : words) {
    if (lower == w) {
      out = static_cast<E>(i);
      return true;
    }
    ++i;
  }
  raise_text(PyExc_ValueError, std::string(param) + " must be " + listing + ", not " + quoted_echo(lower));
  return false;
}

PyObject* wb_set_style(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.set_style()",
                             {"sheet", "range"},
                             {"bold", "italic", "strikethrough", "font_family", "font_size", "text_color",
                              "fill_color", "horizontal_alignment", "vertical_alignment", "text_wrapping",
                              "now_serial"}};
  return method<ExclusiveBorrow>(self, args, kwargs, params, [&](ExclusiveBorrow& b, const Args& a) -> PyObject* {
    auto range_text = text_arg(a[1], "range");
    if (!range_text) return nullptr;
    ops::StylePatch patch;
    bool ok;
    patch.bold = optional_bool_arg(a[2], "bold", ok);
    if (!ok) return nullptr;
    patch.italic = optional_bool_arg(a[3], "italic", ok);
    if (!ok) return nullptr;
    patch.strikethrough = optional_bool_arg(a[4], "strikethrough", ok);
    if (!ok) return nullptr;
    auto family = optional_text_arg(a[5], "font_family");
    if (!family) return nullptr;
    patch.font_family = std::move(*family);
    patch.font_size = optional_float_arg(a[6], "font_size", ok);
    if (!ok) return nullptr;
    auto text_color = optional_text_arg(a[7], "text_color");
    if (!text_color) return nullptr;
    patch.text_color = std::move(*text_color);
    auto fill_color = optional_text_arg(a[8], "fill_color");
    if (!fill_color) return nullptr;
    patch.fill_color = std::move(*fill_color);
    auto horizontal = optional_text_arg(a[9], "horizontal_alignment");
    if (!horizontal) return nullptr;
    auto vertical = optional_text_arg(a[10], "vertical_alignment");
    if (!vertical) return nullptr;
    auto wrapping = optional_text_arg(a[11], "text_wrapping");
    if (!wrapping) return nullptr;
    std::optional<double> now;
    if (!now_arg(a[12], now)) return nullptr;
    auto target = sheet_range(b.session(), a[0], *range_text);
    if (!target) return nullptr;
    if (!word_choice(*horizontal, "horizontal_alignment", "left, center, or right", {"left", "center", "right"},
                     patch.horizontal_alignment) ||
        !word_choice(*vertical, "vertical_alignment", "top, middle, or bottom", {"top", "middle", "bottom"},
                     patch.vertical_alignment) ||
        !word_choice(*wrapping, "text_wrapping", "overflow, wrap, or clip", {"overflow", "wrap", "clip"},
                     patch.text_wrapping))
      return nullptr;
    auto checked = b.session().check_range_target(target->sheet, target->where);
    if (!checked) return raise_workbook_error(checked.error());
    Ref result = prepare_mutation(b.session());
    if (!result) return nullptr;
    auto outcome = b.session().set_style(target->sheet, target->where, std::move(patch), now);
    if (!outcome) {
      if (outcome.error().kind == session::WorkbookErrorKind::Operation)
        return raise_text(PyExc_ValueError, outcome.error().display());
      return raise_workbook_error(outcome.error());
    }
    return finish_mutation(std::move(result), b.session(), std::move(*outcome));
  });
}

PyObject* wb_set_number_format(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.set_number_format()", {"sheet", "range", "format"}, {"now_serial"}};
  return method<ExclusiveBorrow>(self, args, kwargs, params, [&](ExclusiveBorrow& b, const Args& a) -> PyObject* {
    auto range_text = text_arg(a[1], "range");
    if (!range_text) return nullptr;
    auto format = text_arg(a[2], "format");
    if (!format) return nullptr;
    std::optional<double> now;
    if (!now_arg(a[3], now)) return nullptr;
    auto target = sheet_range(b.session(), a[0], *range_text);
    if (!target) return nullptr;
    auto checked = b.session().check_range_target(target->sheet, target->where);
    if (!checked) return raise_workbook_error(checked.error());
    return mutate(b, [&](WorkbookSession& s) {
      return s.set_number_format(target->sheet, target->where, *format, now);
    });
  });
}

// ---- saving ----

PyObject* wb_save(PyObject* self, PyObject*) {
  return reading(self, [](const WorkbookSession& s) -> PyObject* {
    session::Result<std::string> saved;
    {
      Unlocked unlocked;
      saved = s.save();
    }
    if (!saved) return raise_workbook_error(saved.error());
    return bytes_object(*saved);
  });
}

PyObject* wb_save_path(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.save_path()", {"path"}, {}};
  return method<SharedBorrow>(self, args, kwargs, params, [&](SharedBorrow& b, const Args& a) -> PyObject* {
    auto path = path_arg(a[0], "path");
    if (!path) return nullptr;
    session::Result<std::string> saved;
    IoFailure err;
    {
      Unlocked unlocked;
      saved = b.session().save();
      if (saved) err = write_file_atomically(*path, *saved);
    }
    if (!saved) return raise_workbook_error(saved.error());
    if (err.err == ENOMEM) return PyErr_NoMemory();
    if (err) return raise_io_error(err, *path);
    Py_RETURN_NONE;
  });
}

// ---- rendering ----

PyObject* wb_render_png(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.render_png()", {"sheet"}, {"scale", "range", "max_width", "max_height"}};
  return method<SharedBorrow>(self, args, kwargs, params, [&](SharedBorrow& b, const Args& a) -> PyObject* {
    RenderArgs r;
    if (!convert_render_args(a, r)) return nullptr;
    auto sheet = resolve_sheet(b.session(), a[0]);
    if (!sheet) return nullptr;
    std::optional<model::CellRange> range;
    if (r.range) {
      range = parse_range_text(*r.range);
      if (!range) return nullptr;
    }
    return render_png_result(b.session(), *sheet, range, r);
  });
}

// ---- collaboration exchange ----

PyObject* wb_state_vector(PyObject* self, PyObject*) {
  return reading(self, [](const WorkbookSession& s) { return bytes_object(collab::state_vector(document_view(s))); });
}

PyObject* wb_state_as_update(PyObject* self, PyObject*) {
  return reading(self, [](const WorkbookSession& s) { return bytes_object(collab::state_as_update(document_view(s))); });
}

PyObject* wb_diff(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.diff()", {"state_vector"}, {}};
  return method<SharedBorrow>(self, args, kwargs, params, [&](SharedBorrow& b, const Args& a) -> PyObject* {
    if (!PyBytes_Check(a[0])) {
      raise_wrong_type(a[0], "bytes");
      add_param_note("state_vector");
      return nullptr;
    }
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(a[0], &data, &n) < 0) return nullptr;
    auto update = collab::diff(document_view(b.session()),
                               std::span(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(n)));
    if (!update) return raise_workbook_error(session::replica_error(update.error()));
    return bytes_object(*update);
  });
}

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;
constexpr int kVectorArgs = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef workbook_methods[] = {
    {"open", as_cfunction(wb_open), kArgs | METH_STATIC, "open(data)\n--\n\nKeeps the values already cached in the file."},
    {"open_path", as_cfunction(wb_open_path), kArgs | METH_STATIC, "open_path(path)\n--\n\n"},
    {"open_recalculated", as_cfunction(wb_open_recalculated), kArgs | METH_STATIC,
     "open_recalculated(data, *, now_serial=None)\n--\n\n"},
    {"recalculate", as_cfunction(wb_recalculate), kArgs, "recalculate($self, *, now_serial=None)\n--\n\n"},
    {"sheet_index", as_cfunction(wb_sheet_index), kArgs, "sheet_index($self, sheet)\n--\n\n"},
    {"value", as_cfunction(wb_value), kVectorArgs, "value($self, sheet, address)\n--\n\n"},
    {"formula", as_cfunction(wb_formula), kVectorArgs,
     "formula($self, sheet, address)\n--\n\nSource formula without the leading `=`."},
    {"set", as_cfunction(wb_set), kArgs,
     "set($self, sheet, address, value, *, now_serial=None)\n--\n\n"
     "Takes what a user would type; returns whether anything changed."},
    {"render_png", as_cfunction(wb_render_png), kArgs,
     "render_png($self, sheet, *, scale=1.0, range=None, max_width=None, max_height=None)\n--\n\n"},
    {"save", as_cfunction(wb_save), METH_NOARGS, "save($self)\n--\n\n"},
    {"save_path", as_cfunction(wb_save_path), kArgs, "save_path($self, path)\n--\n\n"},
    {"open_collaborative", as_cfunction(wb_open_collaborative), kArgs | METH_STATIC,
     "open_collaborative(data, *, client_id=None, recalculate=False, now_serial=None)\n--\n\n"
     "Open a replica with a generated ID unless `client_id` is supplied."},
    {"state_vector", as_cfunction(wb_state_vector), METH_NOARGS,
     "state_vector($self)\n--\n\nThis replica's state vector, to hand a peer so it can compute a diff."},
    {"state_as_update", as_cfunction(wb_state_as_update), METH_NOARGS,
     "state_as_update($self)\n--\n\nThe whole document as one update, for a peer joining from nothing."},
    {"diff", as_cfunction(wb_diff), kArgs,
     "diff($self, state_vector)\n--\n\nThe update carrying everything the peer's state vector is missing."},
    {"apply_update", as_cfunction(wb_apply_update), kArgs, "apply_update($self, update, *, now_serial=None)\n--\n\n"},
    {"history", as_cfunction(wb_history), METH_NOARGS, "history($self)\n--\n\n"},
    {"undo", as_cfunction(wb_history_step<false>), kArgs, "undo($self, *, now_serial=None)\n--\n\n"},
    {"redo", as_cfunction(wb_history_step<true>), kArgs, "redo($self, *, now_serial=None)\n--\n\n"},
    {"set_many", as_cfunction(wb_set_many), kArgs,
     "set_many($self, sheet, edits, *, now_serial=None)\n--\n\nWrite many cells as one undo step."},
    {"propose", as_cfunction(wb_propose), kArgs,
     "propose($self, agent_id, edits, *, note=None, now_serial=None)\n--\n\n"
     "Stage edits for a human to accept or reject instead of applying them."},
    {"proposals", as_cfunction(wb_proposals), METH_NOARGS, "proposals($self)\n--\n\n"},
    {"accept_proposal", as_cfunction(wb_accept_proposal), kArgs,
     "accept_proposal($self, proposal_id, *, force=False, now_serial=None)\n--\n\n"},
    {"version", as_cfunction(wb_version), METH_NOARGS, "version($self)\n--\n\n"},
    {"read_cells_json", as_cfunction(wb_read_cells_json), kArgs, "read_cells_json($self, request)\n--\n\n"},
    {"find_text_json", as_cfunction(wb_find_text_json), kArgs, "find_text_json($self, request)\n--\n\n"},
    {"validate_edits_json", as_cfunction(wb_validate_edits_json), kArgs,
     "validate_edits_json($self, request)\n--\n\n"},
    {"apply_edits_json", as_cfunction(wb_apply_edits_json), kArgs, "apply_edits_json($self, request)\n--\n\n"},
    {"export_structured_json", as_cfunction(wb_export_structured_json), kArgs,
     "export_structured_json($self, options)\n--\n\n"},
    {"export_markdown_json", as_cfunction(wb_export_markdown_json), kArgs,
     "export_markdown_json($self, options, markdown_options)\n--\n\n"},
    {"reject_proposal", as_cfunction(wb_reject_proposal), kArgs, "reject_proposal($self, proposal_id)\n--\n\n"},
    {"set_active_sheet", as_cfunction(wb_set_active_sheet), kArgs,
     "set_active_sheet($self, sheet)\n--\n\nSelect a sheet and persist it as the workbook's active tab."},
    {"merged_ranges", as_cfunction(wb_merged_ranges), kArgs, "merged_ranges($self, sheet, range)\n--\n\n"},
    {"last_calculation", as_cfunction(wb_last_calculation), METH_NOARGS, "last_calculation($self)\n--\n\n"},
    {"set_number_format", as_cfunction(wb_set_number_format), kArgs,
     "set_number_format($self, sheet, range, format, *, now_serial=None)\n--\n\n"
     "Set a number format over a range. `format` is one of automatic, text,\n"
     "number, percent, scientific, currency, date, time, or a custom pattern."},
    {"set_style", as_cfunction(wb_set_style), kArgs,
     "set_style($self, sheet, range, *, bold=None, italic=None, strikethrough=None, font_family=None, "
     "font_size=None, text_color=None, fill_color=None, horizontal_alignment=None, vertical_alignment=None, "
     "text_wrapping=None, now_serial=None)\n--\n\n"
     "Patch styling over a range. Every argument is optional; omitted ones are\nleft as they are."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef workbook_getset[] = {
    {"sheet_count", wb_sheet_count, nullptr, nullptr, nullptr},
    {"sheet_names", wb_sheet_names, nullptr, nullptr, nullptr},
    {"client_id", wb_client_id, nullptr, nullptr, nullptr},
    {"is_collaborative", wb_is_collaborative, nullptr, nullptr, nullptr},
    {"can_undo", wb_can_undo, nullptr, nullptr, nullptr},
    {"can_redo", wb_can_redo, nullptr, nullptr, nullptr},
    {"active_sheet", wb_active_sheet, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyObject* shared_workbook_call(PyObject* self, PyObject* args, PyObject* kwargs, const Params& params,
                               const std::function<PyObject*(const session::WorkbookSession&, const Args&)>& body) {
  return method<SharedBorrow>(self, args, kwargs, params, [&](SharedBorrow& b, const Args& a) { return body(b.session(), a); });
}

PyObject* workbook_method(PyObject* self, PyObject* args, PyObject* kwargs, const Params& params,
                          const WorkbookBody& body) {
  return method<ExclusiveBorrow>(self, args, kwargs, params, [&](ExclusiveBorrow& b, const Args& a) -> PyObject* {
    return body(b.session(), a);
  });
}

PyObject* workbook_read(PyObject* self, const std::function<PyObject*(const WorkbookSession&)>& body) {
  return reading(self, body);
}

PyObject* workbook_call(PyObject* self, const std::function<PyObject*(WorkbookSession&)>& body) {
  ExclusiveBorrow b(self);
  if (!b.acquire()) return nullptr;
  return body(b.session());
}

std::optional<std::uint32_t> workbook_sheet_arg(const WorkbookSession& s, PyObject* o) { return resolve_sheet(s, o); }
std::optional<model::CellRef> workbook_address_arg(const std::string& text) { return parse_address(text); }
std::vector<std::string> cells_to_a1(const std::vector<std::string>& sheet_names, std::uint32_t active,
                                     const std::vector<model::CellAddress>& cells) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const auto& c : cells) {
    std::string text;
    if (c.sheet.index != active) {
      if (c.sheet.index < sheet_names.size()) text = sheet_names[c.sheet.index];
      text += '!';
    }
    model::append_cell_address(text, model::cell_ref(c.cell.row, c.cell.col));
    out.push_back(std::move(text));
  }
  return out;
}

Ref prepare_mutation(const WorkbookSession& s) {
  Ref result(box(ClassId::Mutation, MutationValue{}));
  if (!result) return result;
  auto& m = unbox<MutationValue>(result.get());
  for (const auto& sheet : s.model().sheets) m.sheet_names.push_back(sheet.name);
  m.active = s.active_sheet();
  return result;
}

PyObject* finish_mutation(Ref result, const WorkbookSession& s, session::EditOutcome&& outcome) noexcept {
  auto& m = unbox<MutationValue>(result.get());
  m.changed = std::move(outcome.changed);
  m.cycles = std::move(outcome.cycles);
  m.limited = std::move(outcome.limited);
  m.applied = outcome.applied;
  m.active = s.active_sheet();
  // A peer's update can rename sheets; short of memory, the names as at the call.
  if (!same_sheet_names(s, m.sheet_names)) {
    try {
      std::vector<std::string> names;
      for (const auto& sheet : s.model().sheets) names.push_back(sheet.name);
      m.sheet_names = std::move(names);
    } catch (const std::bad_alloc&) {
    }
  }
  return result.release();
}

PyObject* make_workbook_class() {
  return make_class("Workbook", nullptr, static_cast<int>(sizeof(WorkbookObject)),
                    {{Py_tp_dealloc, reinterpret_cast<void*>(workbook_dealloc)},
                     {Py_tp_methods, workbook_methods},
                     {Py_tp_getset, workbook_getset},
                     {Py_mp_length, reinterpret_cast<void*>(wb_len)},
                     {Py_tp_repr, reinterpret_cast<void*>(wb_repr)}});
}

}  // namespace vantreo::python
