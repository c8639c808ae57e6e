// Sheet ids, range targets and cell targets; failure documents.
#include <fmt/format.h>

#include "api/api.hpp"
#include "api/internal.hpp"
#include "base/debug_text.hpp"

namespace vantreo::api {

namespace {

std::string quoted(std::string_view text) { return base::debug_quoted(text); }

// Lower case ASCII letters are raised first, so "b2" reads as B2. Text the address parser refuses
// gives an empty result, which parse_target_text turns into its message.
std::optional<model::CellRef> parse_corner(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto ref = model::parse_cell_address(upper);
  if (!ref) return std::nullopt;
  return model::cell_ref(ref->row, ref->col);
}

constexpr std::string_view kCornerOrder = "a range must run from its top-left to its bottom-right corner";

}  // namespace

// Ids are positional and zero-based: a count of 3 gives sheet:0, sheet:1 and sheet:2.
std::vector<std::string> sheet_ids(std::size_t count) {
  std::vector<std::string> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) ids.push_back(fmt::format("sheet:{}", i));
  return ids;
}

// A session with a replica uses the replica's frozen keys, others use positional ids. In both
// cases the position in the list is taken as the sheet index by resolve_range_target and the
// target builders below.
std::vector<std::string> workbook_sheet_ids(const session::WorkbookSession& s) {
  if (s.replica()) return s.replica()->frozen.sheet_keys;
  return sheet_ids(s.model().sheets.size());
}

std::expected<model::CellRange, std::string> parse_target_text(const RangeAddress& address) {
  model::CellRange range;
  if (address.kind == RangeAddress::Kind::A1) {
    std::string_view text = address.a1;
    auto colon = text.find(':');
    // Without a colon, substr takes the whole text and the second corner copies the first, so "B2"
    // becomes a range of one cell. Only the first colon splits: "A1:B2:C3" leaves "B2:C3" as the
    // second corner.
    auto first = parse_corner(text.substr(0, colon));
    auto second = colon == std::string_view::npos ? first : parse_corner(text.substr(colon + 1));
    if (!first || !second) {
      return std::unexpected(fmt::format(
          "{} is not a cell or rectangular range; sheet-qualified, union, whole-row, whole-column and named "
          "references are not accepted",
          quoted(text)));
    }
    range.start = *first;
    range.end = *second;
  } else {
    for (const auto* p : {&address.start, &address.end}) {
      // Rows and columns are zero-based here, so a value equal to the maximum is already outside.
      if (p->row >= model::kMaxRows || p->col >= model::kMaxColumns) {
        return std::unexpected(fmt::format("row {} column {} is outside the sheet", p->row, p->col));
      }
    }
    range.start = model::cell_ref(address.start.row, address.start.col);
    range.end = model::cell_ref(address.end.row, address.end.col);
  }
  // Reversed corners are refused, not swapped. Rows and columns are tested separately, so both
  // "A2:B1" and "B1:A2" fail. Later code depends on this order when it computes end - start + 1 in
  // unsigned arithmetic.
  if (range.start.row > range.end.row || range.start.col > range.end.col) {
    return std::unexpected(std::string(kCornerOrder));
  }
  return range;
}

// The sheet is looked up before the range is parsed, so a target wrong in both ways reports the
// missing sheet.
std::expected<ResolvedTarget, TargetFailure> resolve_range_target(const session::WorkbookSession& s,
                                                                  const std::vector<std::string>& ids,
                                                                  const RangeTarget& target) {
  auto it = std::find(ids.begin(), ids.end(), target.sheet_id);
  auto index = static_cast<std::size_t>(it - ids.begin());
  // Finding the id is not enough: the list may name more sheets than the model holds, and the
  // index is later used on the model's sheets without another check.
  if (it == ids.end() || index >= s.model().sheets.size()) {
    return std::unexpected(
        TargetFailure{FailureCode::MissingTarget, fmt::format("no sheet has the id {}", quoted(target.sheet_id))});
  }
  auto range = parse_target_text(target.range);
  if (!range) return std::unexpected(TargetFailure{FailureCode::InvalidStep, std::move(range.error())});
  return ResolvedTarget{static_cast<std::uint32_t>(index), *range};
}

// The reverse of resolving a target: always in A1 form, with the colon and second corner left out
// for a single cell. A sheet index past the list gives an empty id instead of an error.
RangeTarget range_target_from_range(const std::vector<std::string>& ids, std::uint32_t sheet,
                                    const model::CellRange& range) {
  RangeTarget t;
  t.sheet_id = sheet < ids.size() ? ids[sheet] : std::string();
  t.range.kind = RangeAddress::Kind::A1;
  t.range.a1 = model::format_cell_address(model::cell_ref(range.start.row, range.start.col));
  if (range.start.row != range.end.row || range.start.col != range.end.col) {
    t.range.a1 += ':';
    model::append_cell_address(t.range.a1, model::cell_ref(range.end.row, range.end.col));
  }
  return t;
}

CellTarget cell_target_at(const std::vector<std::string>& ids, std::uint32_t sheet, std::uint32_t row,
                          std::uint32_t col) {
  CellTarget t;
  t.sheet_id = sheet < ids.size() ? ids[sheet] : std::string();
  t.row = row;
  t.col = col;
  t.a1 = model::format_cell_address(model::cell_ref(row, col));
  return t;
}

// Cells keep their input order, and the list stops at kMaxSummaryCells entries.
CollectedTargets collect_cell_targets(const std::vector<std::string>& ids,
                                      const std::vector<model::CellAddress>& cells) {
  CollectedTargets out;
  // Decided on the input size alone, before any cell is skipped, so it says nothing about cells
  // dropped for an unknown sheet.
  out.truncated = cells.size() > kMaxSummaryCells;
  for (const auto& a : cells) {
    if (out.targets.size() == kMaxSummaryCells) break;
    // A cell on a sheet without an id cannot be addressed by the reader; it is passed over and
    // does not use up a place in the list.
    if (a.sheet.index >= ids.size()) continue;
    out.targets.push_back(cell_target_at(ids, a.sheet.index, a.cell.row, a.cell.col));
  }
  return out;
}

// The tag tells the two address forms apart: "a1" carries the text, "rowCol" carries start and end
// objects with the zero-based numbers. The form the target was given in is kept, not converted.
json::Value range_target_to_value(const RangeTarget& t) {
  json::Object range;
  if (t.range.kind == RangeAddress::Kind::A1) {
    json::insert_tag_field(range, "a1");
    json::insert_str_field(range, "a1", t.range.a1);
  } else {
    json::insert_tag_field(range, "rowCol");
    for (auto [key, p] : {std::pair{"start", &t.range.start}, std::pair{"end", &t.range.end}}) {
      json::Object pos;
      json::insert_u32_field(pos, "row", p->row);
      json::insert_u32_field(pos, "col", p->col);
      range.insert(key, json::Value::object(std::move(pos)));
    }
  }
  json::Object o;
  o.insert("range", json::Value::object(std::move(range)));
  json::insert_str_field(o, "sheetId", t.sheet_id);
  return json::Value::object(std::move(o));
}

json::Value cell_target_to_value(const CellTarget& t) {
  json::Object o;
  json::insert_str_field(o, "a1", t.a1);
  json::insert_u32_field(o, "col", t.col);
  json::insert_u32_field(o, "row", t.row);
  json::insert_str_field(o, "sheetId", t.sheet_id);
  return json::Value::object(std::move(o));
}

// ---- failures ----------------------------------------------------------------

std::string_view failure_code_text(FailureCode c) noexcept {
  // Indexed by the enumerator's value, so the texts must match FailureCode in order and number; a
  // new code needs its text at the same position.
  static constexpr std::string_view texts[] = {"stale-version", "missing-target", "content-mismatch",
                                               "overlapping-steps", "locked-target", "unsupported",
                                               "invalid-step", "limit-exceeded"};
  return texts[static_cast<std::size_t>(c)];
}

// An absent step index, conflicting index or target is left out of the object instead of being
// written as null.
json::Value edit_failure_to_value(const EditFailure& f) {
  json::Object inner;
  json::insert_str_field(inner, "code", failure_code_text(f.code));
  if (f.step_index) json::insert_u32_field(inner, "stepIndex", *f.step_index);
  if (f.conflicting_step_index) json::insert_u32_field(inner, "conflictingStepIndex", *f.conflicting_step_index);
  if (f.target) inner.insert("target", range_target_to_value(*f.target));
  json::insert_str_field(inner, "message", f.message);
  json::Object o;
  json::insert_str_field(o, "version", f.version);
  o.insert("failure", json::Value::object(std::move(inner)));
  return json::Value::object(std::move(o));
}

namespace {

json::Value failure_document_value(const EditFailure& f) {
  json::Value doc = edit_failure_to_value(f);
  // Added at the top level beside version and failure, so a reader can tell a failure document by
  // ok being false.
  json::insert_bool_field(doc.as_object(), "ok", false);
  return doc;
}

}  // namespace

std::string failure_document(const EditFailure& f) { return json::to_json(failure_document_value(f)); }

// Concerns the whole result and not one step, so the document has no step index or target. The
// version is the session's current one.
std::string encode_refusal(const session::WorkbookSession& s, std::string_view message) {
  EditFailure f;
  f.version = s.version();
  f.code = FailureCode::LimitExceeded;
  f.message = std::string(message);
  return failure_document(f);
}

std::string finish_document(const session::WorkbookSession& s, const json::Value& doc) {
  // The length is measured before the text is built, so an oversized result is never serialized. A
  // document of exactly kMaxResultBytes still passes; one byte more is replaced by a short
  // limit-exceeded document.
  if (json::value_len(doc) > kMaxResultBytes) {
    return encode_refusal(s, fmt::format("the result exceeds {} bytes", kMaxResultBytes));
  }
  return json::to_json(doc);
}

}  // namespace vantreo::api
