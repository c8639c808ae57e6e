// The structured and Markdown exports: two Workbook methods answering with a
// versioned envelope, and three module functions returning the bare document.
#include <expected>
#include <variant>

#include "common.hpp"
#include "export/markdown.hpp"
#include "export/options.hpp"
#include "export/walk.hpp"
#include "json/write.hpp"
#include "session/error.hpp"
#include "session/session.hpp"

namespace vantreo::python {

namespace {

using exports::kMaxContentBytes;
using exports::kMaxRequestBytes;
using exports::kMaxResultBytes;
using session::WorkbookError;

// What the engine work hands back to the interpreter: a text or an error.
using Outcome = std::expected<std::string, WorkbookError>;

// Runs the engine work without the interpreter lock, then makes the str or
// raises the error.
template <class F>
PyObject* run_unlocked(F&& work) {
  Outcome out;
  {
    Unlocked unlocked;
    out = work();
  }
  if (!out) return raise_workbook_error(out.error());
  return new_str(*out);
}

// A module function: matches the arguments, then `body(args)`.
template <class F>
PyObject* module_call(PyObject* args, PyObject* kwargs, const Params& params, F&& body) {
  return frame([&]() -> PyObject* {
    Args a;
    if (!match_args(params, args, kwargs, a)) return nullptr;
    return body(a);
  });
}

// The bytes of a `bytes` argument, viewed in place (the argument tuple keeps
// the immutable object alive for the call).
std::optional<std::string_view> bytes_view(PyObject* o, const char* name) {
  if (!PyBytes_Check(o)) {
    raise_wrong_type(o, "bytes");
    add_param_note(name);
    return std::nullopt;
  }
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o, &data, &n) < 0) {
    add_param_note(name);
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(n));
}

WorkbookError size_error(std::uint64_t limit) {
  return WorkbookError::invalid_request(exports::request_too_large_text(limit));
}

std::string envelope_text(json::Value envelope, bool ok) {
  envelope.as_object().insert("ok", json::Value::boolean(ok));
  return json::to_json(envelope);
}

std::string refusal_envelope(const std::string& version, const exports::ExportRefusal& r) {
  return envelope_text(exports::export_refusal_to_value(version, r), false);
}

std::string content_envelope(const std::string& version, json::Value content) {
  json::Object o;
  o.insert("content", std::move(content));
  o.insert("version", json::Value::string(version));
  return envelope_text(json::Value::object(std::move(o)), true);
}

// The limit-exceeded envelope replaces a reply that grew too large.
Outcome bounded_reply(const session::WorkbookSession& s, std::string text) {
  if (text.size() > kMaxResultBytes) return exports::encode_export_envelope(s, exports::result_too_large_text());
  return text;
}

// Opens and walks .xlsx bytes with already read options.
std::expected<exports::StructuredContent, WorkbookError> content_of(std::string_view data, std::string_view options_text) {
  if (options_text.size() > kMaxRequestBytes) return std::unexpected(size_error(kMaxRequestBytes));
  auto options = exports::ExportOptions::from_json(options_text);
  if (!options) return std::unexpected(options.error());
  return exports::export_structured_from_bytes(data, *options);
}

std::expected<exports::MarkdownOptions, WorkbookError> markdown_options_of(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return std::unexpected(size_error(kMaxRequestBytes));
  auto options = exports::MarkdownOptions::from_json(text);
  if (!options) return std::unexpected(options.error());
  if (auto limits = exports::validate(*options); !limits)
    return std::unexpected(WorkbookError::invalid_request(limits.error().message));
  return *options;
}

// The success envelope written straight from the records, keys sorted.
Outcome structured_envelope(const session::WorkbookSession& s, const std::string& version,
                            const exports::StructuredContent& content) {
  std::string text = "{\"content\":";
  exports::write_sorted_json(content, text);
  text += ",\"ok\":true,\"version\":";
  json::write_string(text, version);
  text += '}';
  return bounded_reply(s, std::move(text));
}

Outcome render_and_write(const exports::StructuredContent& content, const exports::MarkdownOptions& options) {
  auto md = exports::render_markdown(content, options);
  if (!md) return std::unexpected(md.error());
  return exports::write_markdown_result(*md);
}

}  // namespace

PyObject* wb_export_structured_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.export_structured_json()", {"options"}, {}};
  return shared_workbook_call(self, args, kwargs, params, [](const session::WorkbookSession& s, const Args& a) -> PyObject* {
    auto options_text = text_arg(a[0], "options");
    if (!options_text) return nullptr;
    return run_unlocked([&]() -> Outcome {
      if (options_text->size() > kMaxRequestBytes)
        return exports::encode_export_envelope(s, exports::request_too_large_text(kMaxRequestBytes));
      auto options = exports::ExportOptions::from_json(*options_text);
      if (!options) return std::unexpected(options.error());
      auto done = exports::export_structured_session(s, *options);
      if (!done) return std::unexpected(done.error());
      if (!done->result) return refusal_envelope(done->version, done->result.error());
      return structured_envelope(s, done->version, *done->result);
    });
  });
}

PyObject* wb_export_markdown_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params params{"Workbook.export_markdown_json()", {"options", "markdown_options"}, {}};
  return shared_workbook_call(self, args, kwargs, params, [](const session::WorkbookSession& s, const Args& a) -> PyObject* {
    auto options_text = text_arg(a[0], "options");
    if (!options_text) return nullptr;
    auto md_text = text_arg(a[1], "markdown_options");
    if (!md_text) return nullptr;
    return run_unlocked([&]() -> Outcome {
      if (options_text->size() + md_text->size() > kMaxRequestBytes)
        return exports::encode_export_envelope(s, exports::request_too_large_text(kMaxRequestBytes));
      auto options = exports::ExportOptions::from_json(*options_text);
      if (!options) return std::unexpected(options.error());
      auto md_options = exports::MarkdownOptions::from_json(*md_text);
      if (!md_options) return std::unexpected(md_options.error());
      std::string version = s.version();
      if (auto limits = exports::validate(*md_options); !limits) {
        auto code = limits.error().limit ? exports::RefusalCode::LimitExceeded : exports::RefusalCode::InvalidOptions;
        return refusal_envelope(version, exports::ExportRefusal{limits.error().message, std::nullopt, code});
      }
      auto done = exports::export_structured_session(s, *options);
      if (!done) return std::unexpected(done.error());
      if (!done->result) return refusal_envelope(done->version, done->result.error());
      auto md = exports::render_markdown(*done->result, *md_options);
      if (!md) return std::unexpected(md.error());
      return bounded_reply(s, content_envelope(done->version, exports::to_value(*md)));
    });
  });
}

namespace {

PyObject* export_xlsx_structured_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Params params{"export_xlsx_structured_json()", {"data", "options"}, {}};
  return module_call(args, kwargs, params, [&](const Args& a) -> PyObject* {
    auto data = bytes_view(a[0], "data");
    if (!data) return nullptr;
    auto options_text = text_arg(a[1], "options");
    if (!options_text) return nullptr;
    return run_unlocked([&]() -> Outcome {
      auto content = content_of(*data, *options_text);
      if (!content) return std::unexpected(content.error());
      std::string text;
      exports::write_json(*content, text);
      if (text.size() > kMaxResultBytes) return std::unexpected(WorkbookError::invalid_operation(exports::result_too_large_text()));
      return text;
    });
  });
}

PyObject* export_xlsx_markdown_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Params params{"export_xlsx_markdown_json()", {"data", "options", "markdown_options"}, {}};
  return module_call(args, kwargs, params, [&](const Args& a) -> PyObject* {
    auto data = bytes_view(a[0], "data");
    if (!data) return nullptr;
    auto options_text = text_arg(a[1], "options");
    if (!options_text) return nullptr;
    auto md_text = text_arg(a[2], "markdown_options");
    if (!md_text) return nullptr;
    return run_unlocked([&]() -> Outcome {
      if (options_text->size() > kMaxRequestBytes) return std::unexpected(size_error(kMaxRequestBytes));
      auto options = exports::ExportOptions::from_json(*options_text);
      if (!options) return std::unexpected(options.error());
      auto md_options = markdown_options_of(*md_text);
      if (!md_options) return std::unexpected(md_options.error());
      auto content = exports::export_structured_from_bytes(*data, *options);
      if (!content) return std::unexpected(content.error());
      return render_and_write(*content, *md_options);
    });
  });
}

PyObject* render_xlsx_markdown_json(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Params params{"render_xlsx_markdown_json()", {"content", "options"}, {}};
  return module_call(args, kwargs, params, [&](const Args& a) -> PyObject* {
    auto content_text = text_arg(a[0], "content");
    if (!content_text) return nullptr;
    auto md_text = text_arg(a[1], "options");
    if (!md_text) return nullptr;
    return run_unlocked([&]() -> Outcome {
      if (content_text->size() > kMaxContentBytes) return std::unexpected(size_error(kMaxContentBytes));
      auto content = exports::read_structured_content(*content_text);
      if (!content) return std::unexpected(WorkbookError::invalid_request(content.error().display()));
      if (md_text->size() > kMaxRequestBytes) return std::unexpected(size_error(kMaxRequestBytes));
      auto md_options = exports::MarkdownOptions::from_json(*md_text);
      if (!md_options) return std::unexpected(md_options.error());
      return render_and_write(*content, *md_options);
    });
  });
}

template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

PyMethodDef export_module_functions[] = {
    {"export_xlsx_structured_json", as_cfunction(export_xlsx_structured_json), METH_VARARGS | METH_KEYWORDS,
     "export_xlsx_structured_json(data, options)\n--\n\nExports `.xlsx` bytes as read, without recalculating."},
    {"export_xlsx_markdown_json", as_cfunction(export_xlsx_markdown_json), METH_VARARGS | METH_KEYWORDS,
     "export_xlsx_markdown_json(data, options, markdown_options)\n--\n\n"},
    {"render_xlsx_markdown_json", as_cfunction(render_xlsx_markdown_json), METH_VARARGS | METH_KEYWORDS,
     "render_xlsx_markdown_json(content, options)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace vantreo::python
