// Reading cells and finding text. Both only read the workbook; their result
// texts are written straight out, keys in sorted order.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "api/api.hpp"
#include "api/internal.hpp"
#include "model/format_codes.hpp"

namespace vantreo::api {

using json::Error;
using json::Reader;

namespace {

std::unexpected<Error> err(Error e) { return std::unexpected(std::move(e)); }
std::unexpected<session::WorkbookError> raise(session::WorkbookError e) { return std::unexpected(std::move(e)); }

constexpr std::string_view kReadKeys[] = {"ranges"};
constexpr std::string_view kFindKeys[] = {"text", "sheetIds", "limit"};

// Display texts, with each style's number-format code looked up and parsed
// once per request, however many cells share it.
class DisplayTexts {
 public:
  explicit DisplayTexts(const model::WorkbookModel& m) : m_(m), codes_(m.styles) {}
  std::string operator()(const model::Cell* cell) {
    if (!cell) return {};
    const model::FormatCode& code = codes_.of(cell->style);
    if (cell->value.is_empty()) return {};
    if (cell->value.is_text() && !code.parsed) return std::string(cell->value.as_text());
    return code.format(cell->value, m_.date_system == model::DateSystem::V1904).text;
  }

 private:
  const model::WorkbookModel& m_;
  model::FormatCodes codes_;
};

json::Result<std::vector<RangeTarget>> read_ranges(Reader& r) {
  if (auto b = r.begin_array(json::kExpectSequence); !b) return err(b.error());
  std::vector<RangeTarget> out;
  while (true) {
    auto more = r.next_element();
    if (!more) return err(more.error());
    if (!*more) break;
    auto t = read_range_target(r);
    if (!t) return err(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

json::Result<std::vector<RangeTarget>> read_read_request(std::string_view text) {
  Reader r(text);
  std::vector<RangeTarget> ranges;
  auto read = read_one_field_record(r, "ReadRequest", "ranges", kReadKeys, [&](Reader& in) -> json::Result<void> {
    auto v = read_ranges(in);
    if (!v) return err(v.error());
    ranges = std::move(*v);
    return {};
  });
  if (!read) return err(read.error());
  if (auto f = r.finish(); !f) return err(f.error());
  return ranges;
}

struct FindRequest {
  std::string text;
  std::optional<std::vector<std::string>> sheet_ids;
  std::optional<std::uint32_t> limit;
};

json::Result<void> find_field(Reader& r, std::size_t i, FindRequest& out) {
  if (i == 0) {
    auto s = r.read_string();
    if (!s) return err(s.error());
    out.text = std::move(*s);
    return {};
  }
  auto null = r.take_null();
  if (!null) return err(null.error());
  if (*null) return {};
  if (i == 2) {
    auto u = r.read_u32();
    if (!u) return err(u.error());
    out.limit = *u;
    return {};
  }
  if (auto b = r.begin_array(json::kExpectSequence); !b) return err(b.error());
  std::vector<std::string> ids;
  while (true) {
    auto more = r.next_element();
    if (!more) return err(more.error());
    if (!*more) break;
    auto s = r.read_string();
    if (!s) return err(s.error());
    ids.push_back(std::move(*s));
  }
  out.sheet_ids = std::move(ids);
  return {};
}

json::Result<FindRequest> read_find_request(std::string_view text) {
  Reader r(text);
  auto c = r.begin_record("struct FindRequest");
  if (!c) return err(c.error());
  FindRequest out;
  if (*c == Reader::Container::Object) {
    bool seen[3] = {};
    while (true) {
      auto k = r.next_key();
      if (!k) return err(k.error());
      if (!*k) break;
      auto it = std::find(std::begin(kFindKeys), std::end(kFindKeys), **k);
      if (it == std::end(kFindKeys)) return err(r.located(Error::unknown_field(**k, kFindKeys)));
      auto i = static_cast<std::size_t>(it - std::begin(kFindKeys));
      if (seen[i]) return err(r.located(Error::duplicate_field(kFindKeys[i])));
      seen[i] = true;
      if (auto f = find_field(r, i, out); !f) return err(f.error());
    }
    if (!seen[0]) return err(r.located(Error::missing_field("text")));
  } else {
    std::size_t n = 0;
    for (; n < 3; ++n) {
      auto more = r.next_element();
      if (!more) return err(more.error());
      if (!*more) break;
      if (auto f = find_field(r, n, out); !f) return err(f.error());
    }
    if (n == 0) return err(r.located(Error::invalid_length(0, json::struct_len_expectation("FindRequest", 3))));
    if (n == 3) {
      if (auto e = r.end_array(3, json::struct_len_expectation("FindRequest", 3)); !e) return err(e.error());
    }
  }
  if (auto f = r.finish(); !f) return err(f.error());
  return out;
}

// The text result, or the refusal that replaces a text too long.
std::string limited(const session::WorkbookSession& s, std::string text) {
  if (text.size() > kMaxResultBytes) return encode_refusal(s, fmt::format("the result exceeds {} bytes", kMaxResultBytes));
  return text;
}

std::string failure_text(const session::WorkbookSession& s, FailureCode code, std::string message,
                         const RangeTarget* target = nullptr) {
  EditFailure f;
  f.version = s.version();
  f.code = code;
  f.message = std::move(message);
  if (target) f.target = *target;
  return limited(s, failure_document(f));
}

template <class Sink>
void emit_cell_target_sorted(Sink& s, const CellTarget& t) {
  json::ObjectOut<Sink> o(s);
  o.str("a1", t.a1);
  o.u32("col", t.col);
  o.u32("row", t.row);
  o.str("sheetId", t.sheet_id);
  o.end();
}

void emit_value(json::TextSink& s, const model::CellValue& v) {
  json::ObjectOut<json::TextSink> o(s);
  switch (v.kind()) {
    case model::ValueKind::Empty: o.tag("empty"); break;
    case model::ValueKind::Number: o.tag("number"); o.f64("value", v.as_number()); break;
    case model::ValueKind::Text: o.tag("text"); o.str("value", v.as_text()); break;
    case model::ValueKind::Bool: o.tag("bool"); o.boolean("value", v.as_bool()); break;
    case model::ValueKind::Error: o.tag("error"); o.str("value", error_value_text(v.as_error())); break;
  }
  o.end();
}

}  // namespace

session::Result<std::string> read_cells_request(const session::WorkbookSession& s, std::string_view text) {
  if (text.size() > kMaxRequestBytes) {
    return encode_refusal(s, fmt::format("a request carries at most {} bytes", kMaxRequestBytes));
  }
  auto ranges = read_read_request(text);
  if (!ranges) return raise(malformed(ranges.error()));
  const auto& m = s.model();
  const auto ids = workbook_sheet_ids(s);

  std::vector<ResolvedTarget> resolved;
  std::uint64_t cells = 0;
  for (const auto& t : *ranges) {
    auto r = resolve_range_target(s, ids, t);
    if (!r) return failure_text(s, r.error().code, r.error().message, &t);
    cells += (std::uint64_t(r->range.end.row) - r->range.start.row + 1) *
             (std::uint64_t(r->range.end.col) - r->range.start.col + 1);
    if (cells > kMaxReadCells) {
      return failure_text(s, FailureCode::LimitExceeded, fmt::format("a read returns at most {} cells", kMaxReadCells),
                          &t);
    }
    resolved.push_back(*r);
  }

  std::string out;
  out.reserve(256 + cells * 64);
  json::TextSink sink(out);
  json::ObjectOut<json::TextSink> doc(sink);
  doc.key("calculation");
  {
    const auto& report = s.last_calculation();
    auto cy = collect_cell_targets(ids, report.cycles);
    auto li = collect_cell_targets(ids, report.limited);
    json::ObjectOut<json::TextSink> calc(sink);
    for (auto [key, list] : {std::pair{"cycleCells", &cy.targets}, std::pair{"limitedCells", &li.targets}}) {
      calc.key(key);
      json::ArrayOut<json::TextSink> a(sink);
      for (const auto& t : *list) emit_cell_target_sorted(a.next(), t);
      a.end();
    }
    calc.boolean("truncated", cy.truncated || li.truncated);
    calc.end();
  }
  doc.boolean("ok", true);
  doc.key("ranges");
  DisplayTexts display(m);
  std::uint64_t text_bytes = 0;
  {
    json::ArrayOut<json::TextSink> list(sink);
    for (const auto& r : resolved) {
      const model::Sheet& sheet = m.sheets[r.sheet];
      json::ObjectOut<json::TextSink> entry(list.next());
      entry.key("cells");
      json::ArrayOut<json::TextSink> rows(sink);
      std::string a1;
      for (std::uint32_t row = r.range.start.row; row <= r.range.end.row; ++row) {
        json::ArrayOut<json::TextSink> cols(rows.next());
        for (std::uint32_t col = r.range.start.col; col <= r.range.end.col; ++col) {
          const model::Cell* cell = sheet.cell(row, col);
          std::string shown = display(cell);
          text_bytes += shown.size();
          if (cell) {
            text_bytes += cell->formula.size();
            if (cell->value.is_text()) text_bytes += cell->value.as_text().size();
          }
          if (text_bytes > kMaxTextBytes) {
            return failure_text(s, FailureCode::LimitExceeded,
                                fmt::format("a read returns at most {} bytes of text", kMaxTextBytes));
          }
          a1.clear();
          model::append_cell_address(a1, model::cell_ref(row, col));
          json::ObjectOut<json::TextSink> c(cols.next());
          c.str("a1", a1);
          c.str("displayText", shown);
          if (cell && cell->has_formula()) c.str("formula", cell->formula_text());
          else c.null("formula");
          c.key("value");
          emit_value(sink, cell ? cell->value : model::CellValue{});
          c.end();
        }
        cols.end();
      }
      rows.end();
      entry.key("target");
      {
        RangeTarget t = range_target_from_range(ids, r.sheet, r.range);
        json::ObjectOut<json::TextSink> to(sink);
        to.key("range");
        json::ObjectOut<json::TextSink> ro(sink);
        ro.str("a1", t.range.a1);
        ro.tag("a1");
        ro.end();
        to.str("sheetId", t.sheet_id);
        to.end();
      }
      entry.end();
    }
    list.end();
  }
  doc.key("sheets");
  {
    json::ArrayOut<json::TextSink> list(sink);
    for (std::uint32_t i = 0; i < m.sheets.size(); ++i) {
      auto editable = check_sheet_editable(s, i);
      if (!editable) return raise(editable.error());
      json::ObjectOut<json::TextSink> o(list.next());
      o.boolean("editable", !editable->has_value());
      o.str("name", m.sheets[i].name);
      o.str("sheetId", i < ids.size() ? std::string_view(ids[i]) : std::string_view());
      o.end();
    }
    list.end();
  }
  doc.str("version", s.version());
  doc.end();
  return limited(s, std::move(out));
}

session::Result<std::string> find_text_request(const session::WorkbookSession& s, std::string_view text) {
  if (text.size() > kMaxRequestBytes) {
    return encode_refusal(s, fmt::format("a request carries at most {} bytes", kMaxRequestBytes));
  }
  auto request = read_find_request(text);
  if (!request) return raise(malformed(request.error()));
  if (request->text.empty()) return failure_text(s, FailureCode::InvalidStep, "search text is empty");
  std::uint32_t limit = request->limit.value_or(100);
  if (limit == 0) return failure_text(s, FailureCode::InvalidStep, "limit must be positive");
  if (limit > kMaxFindLimit) {
    return failure_text(s, FailureCode::LimitExceeded, fmt::format("a search returns at most {} matches", kMaxFindLimit));
  }
  const auto& m = s.model();
  const auto ids = workbook_sheet_ids(s);
  std::vector<std::uint32_t> chosen;
  if (!request->sheet_ids) {
    for (std::uint32_t i = 0; i < m.sheets.size(); ++i) chosen.push_back(i);
  } else {
    for (const auto& id : *request->sheet_ids) {
      RangeTarget probe;
      probe.sheet_id = id;
      probe.range.a1 = "A1";
      auto r = resolve_range_target(s, ids, probe);
      if (!r) return failure_text(s, r.error().code, r.error().message);
      chosen.push_back(r->sheet);
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  }

  struct Match {
    std::uint32_t sheet, row, col;
    std::string text;
  };
  std::vector<Match> matches;
  bool truncated = false;
  std::uint64_t text_bytes = 0;
  DisplayTexts display(m);
  for (std::uint32_t sheet : chosen) {
    for (const auto& e : m.sheets[sheet].cells) {
      std::string shown = display(&e.cell);
      if (shown.find(request->text) == std::string::npos) continue;
      if (matches.size() == limit) {
        truncated = true;
        break;
      }
      text_bytes += shown.size();
      if (text_bytes > kMaxTextBytes) {
        return failure_text(s, FailureCode::LimitExceeded,
                            fmt::format("a search returns at most {} bytes of text", kMaxTextBytes));
      }
      matches.push_back({sheet, e.row(), e.col(), std::move(shown)});
    }
    if (truncated) break;
  }

  std::string out;
  json::TextSink sink(out);
  json::ObjectOut<json::TextSink> doc(sink);
  doc.key("matches");
  json::ArrayOut<json::TextSink> list(sink);
  for (const auto& x : matches) {
    json::ObjectOut<json::TextSink> o(list.next());
    o.key("cell");
    emit_cell_target_sorted(sink, cell_target_at(ids, x.sheet, x.row, x.col));
    o.str("text", x.text);
    o.end();
  }
  list.end();
  doc.boolean("ok", true);
  doc.boolean("truncated", truncated);
  doc.str("version", s.version());
  doc.end();
  return limited(s, std::move(out));
}

}  // namespace vantreo::api
