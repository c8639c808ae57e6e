// Applying a staged batch, and the validation and application documents.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "api/api.hpp"
#include "api/internal.hpp"

namespace vantreo::api {

namespace {

std::unexpected<session::WorkbookError> raise(session::WorkbookError e) { return std::unexpected(std::move(e)); }

json::Value cell_targets_value(const std::vector<CellTarget>& targets) {
  json::Array a;
  a.reserve(targets.size());
  for (const auto& t : targets) a.push_back(cell_target_to_value(t));
  return json::Value::array(std::move(a));
}

json::Value receipt_value(const StepReceipt& r) {
  json::Object o;
  json::insert_bool_field(o, "changed", r.changed);
  o.insert("changedCells", cell_targets_value(r.changed_cells));
  json::insert_u32_field(o, "stepIndex", r.step_index);
  o.insert("target", range_target_to_value(r.target));
  return json::Value::object(std::move(o));
}

json::Value summary_value(const CalculationSummary& c) {
  json::Object o;
  o.insert("changed", cell_targets_value(c.changed));
  o.insert("cycleCells", cell_targets_value(c.cycle_cells));
  o.insert("limitedCells", cell_targets_value(c.limited_cells));
  json::insert_bool_field(o, "truncated", c.truncated);
  return json::Value::object(std::move(o));
}

std::string_view source_text(EditSource s) { return s == EditSource::Agent ? "agent" : "host"; }

// Bytes of a receipt as the compact receipt writer lays it out.
template <class Sink>
void emit_range_target(Sink& s, const RangeTarget& t) {
  json::ObjectOut<Sink> o(s);
  o.str("sheetId", t.sheet_id);
  o.key("range");
  json::ObjectOut<Sink> r(s);
  if (t.range.kind == RangeAddress::Kind::A1) {
    r.tag("a1");
    r.str("a1", t.range.a1);
  } else {
    r.tag("rowCol");
    for (auto [key, p] : {std::pair{"start", &t.range.start}, std::pair{"end", &t.range.end}}) {
      r.key(key);
      json::ObjectOut<Sink> pos(s);
      pos.u32("row", p->row);
      pos.u32("col", p->col);
      pos.end();
    }
  }
  r.end();
  o.end();
}

template <class Sink>
void emit_cell_target(Sink& s, const CellTarget& t) {
  json::ObjectOut<Sink> o(s);
  o.str("sheetId", t.sheet_id);
  o.u32("row", t.row);
  o.u32("col", t.col);
  o.str("a1", t.a1);
  o.end();
}

template <class Sink>
void emit_receipt(Sink& s, const StepReceipt& r) {
  json::ObjectOut<Sink> o(s);
  o.u32("stepIndex", r.step_index);
  o.boolean("changed", r.changed);
  o.key("target");
  emit_range_target(s, r.target);
  o.key("changedCells");
  json::ArrayOut<Sink> a(s);
  for (const auto& c : r.changed_cells) emit_cell_target(a.next(), c);
  a.end();
  o.end();
}

}  // namespace

void write_step_receipt(const StepReceipt& r, std::string& out) {
  json::TextSink s(out);
  emit_receipt(s, r);
}

Outcome<AppliedBatch> apply_edit_request(session::WorkbookSession& s, const EditRequest& request) {
  auto staged = stage_edit_batch(s, request);
  if (!staged) return raise(staged.error());
  if (auto* f = std::get_if<EditFailure>(&*staged)) return std::move(*f);
  StagedBatch& batch = std::get<StagedBatch>(*staged);
  const auto& ids = batch.sheet_ids;

  AppliedBatch out;
  out.base_version = batch.base_version;
  out.source = batch.source;
  out.receipts.reserve(batch.steps.size());
  for (std::size_t i = 0; i < batch.steps.size(); ++i) {
    const auto& st = batch.steps[i];
    StepReceipt r;
    r.step_index = st.step_index;
    r.target = st.target;
    r.changed = !batch.changed_cells[i].empty();
    r.changed_cells.reserve(batch.changed_cells[i].size());
    for (const auto& [row, col] : batch.changed_cells[i]) r.changed_cells.push_back(cell_target_at(ids, st.sheet, row, col));
    out.receipts.push_back(std::move(r));
  }
  if (!batch.commit) {
    out.version = out.base_version;
    return out;
  }

  // The outcome's size before anything is committed: the receipts exactly,
  // the summary at its largest (three capped lists of the longest target).
  json::CountSink measure;
  for (const auto& r : out.receipts) emit_receipt(measure, r);
  std::size_t longest_id = 0;
  for (const auto& id : ids) longest_id = std::max(longest_id, json::string_len(id));
  const std::size_t cell_target_max = longest_id + 64;
  const std::size_t summary_max = 3 * kMaxSummaryCells * (cell_target_max + 1) + 128;
  std::size_t sheets_max = 0;
  for (const auto& id : ids) sheets_max += json::string_len(id) + 1;
  if (measure.count() + summary_max + sheets_max + 2 * json::string_len(batch.base_version) + 256 > kMaxResultBytes) {
    EditFailure f;
    f.version = batch.base_version;
    f.code = FailureCode::LimitExceeded;
    f.message = fmt::format("the batch's result exceeds {} bytes", kMaxResultBytes);
    return f;
  }
  if (s.version() != batch.base_version) {
    EditFailure f;
    f.version = s.version();
    f.code = FailureCode::StaleVersion;
    f.message = "the workbook changed while the batch was staged";
    return f;
  }

  std::set<std::uint32_t> sheets;
  for (std::size_t i = 0; i < batch.steps.size(); ++i) {
    if (!batch.changed_cells[i].empty()) sheets.insert(batch.steps[i].sheet);
  }
  auto written = batch.commit->written();
  // The facade's local road commits it as every other step: the shared
  // document, the model, the history and the version.
  auto report = s.commit(std::move(*batch.commit), request.now_serial);
  if (!report) {
    // Refused before anything was written, as staging answers it.
    if (report.error().kind != session::WorkbookErrorKind::CollaborationDataTooLarge) return raise(report.error());
    EditFailure f;
    f.version = batch.base_version;
    f.code = FailureCode::LimitExceeded;
    f.message = report.error().display();
    return f;
  }

  for (const auto& a : report->changed) sheets.insert(a.sheet.index);
  for (auto sheet : sheets) {
    if (sheet < ids.size()) out.changed_sheets.push_back(ids[sheet]);
  }
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> rewritten;
  for (const auto& a : written) rewritten.insert({a.sheet.index, a.cell.row, a.cell.col});
  std::vector<model::CellAddress> changed;
  for (const auto& a : report->changed) {
    if (!rewritten.contains({a.sheet.index, a.cell.row, a.cell.col})) changed.push_back(a);
  }
  auto c = collect_cell_targets(ids, changed);
  auto cy = collect_cell_targets(ids, report->cycles);
  auto li = collect_cell_targets(ids, report->limited);
  out.calculation.changed = std::move(c.targets);
  out.calculation.cycle_cells = std::move(cy.targets);
  out.calculation.limited_cells = std::move(li.targets);
  out.calculation.truncated = c.truncated || cy.truncated || li.truncated;
  out.applied = true;
  out.version = s.version();
  return out;
}

// ---- the documents of the Workbook methods ------------------------------------------

namespace {

std::optional<std::string> oversized_request(const session::WorkbookSession& s, std::string_view request) {
  if (request.size() <= kMaxRequestBytes) return std::nullopt;
  return encode_refusal(s, fmt::format("a request carries at most {} bytes", kMaxRequestBytes));
}

}  // namespace

session::Result<std::string> validate_edits_request(const session::WorkbookSession& s, std::string_view text) {
  if (auto refusal = oversized_request(s, text)) return std::move(*refusal);
  auto request = read_edit_request(text);
  if (!request) return raise(request.error());
  auto staged = stage_edit_batch(s, *request);
  if (!staged) return raise(staged.error());
  json::Value doc;
  if (auto* f = std::get_if<EditFailure>(&*staged)) {
    doc = edit_failure_to_value(*f);
    json::insert_bool_field(doc.as_object(), "ok", false);
  } else {
    const auto& batch = std::get<StagedBatch>(*staged);
    json::Object o;
    json::insert_str_field(o, "baseVersion", batch.base_version);
    json::insert_bool_field(o, "ok", true);
    json::Array previews;
    for (std::size_t i = 0; i < batch.steps.size(); ++i) {
      json::Object p;
      auto n = static_cast<std::uint32_t>(batch.changed_cells[i].size());
      json::insert_u32_field(p, "changedCellCount", n);
      json::insert_u32_field(p, "stepIndex", batch.steps[i].step_index);
      p.insert("target", range_target_to_value(batch.steps[i].target));
      json::insert_bool_field(p, "wouldChange", n != 0);
      previews.push_back(json::Value::object(std::move(p)));
    }
    o.insert("previews", json::Value::array(std::move(previews)));
    json::insert_bool_field(o, "wouldApply", batch.commit.has_value());
    doc = json::Value::object(std::move(o));
  }
  return finish_document(s, doc);
}

session::Result<std::string> apply_edits_request(session::WorkbookSession& s, std::string_view text) {
  if (auto refusal = oversized_request(s, text)) return std::move(*refusal);
  auto request = read_edit_request(text);
  if (!request) return raise(request.error());
  auto applied = apply_edit_request(s, *request);
  if (!applied) return raise(applied.error());
  if (auto* f = std::get_if<EditFailure>(&*applied)) return failure_document(*f);
  const auto& a = std::get<AppliedBatch>(*applied);
  json::Object o;
  json::insert_bool_field(o, "applied", a.applied);
  json::insert_str_field(o, "baseVersion", a.base_version);
  o.insert("calculation", summary_value(a.calculation));
  json::Array sheets;
  for (const auto& id : a.changed_sheets) sheets.push_back(json::Value::string(id));
  o.insert("changedSheets", json::Value::array(std::move(sheets)));
  json::insert_bool_field(o, "ok", true);
  json::Array receipts;
  receipts.reserve(a.receipts.size());
  for (const auto& r : a.receipts) receipts.push_back(receipt_value(r));
  o.insert("receipts", json::Value::array(std::move(receipts)));
  json::insert_str_field(o, "source", source_text(a.source));
  json::insert_str_field(o, "version", a.version);
  return json::to_json(json::Value::object(std::move(o)));
}

}  // namespace vantreo::api
