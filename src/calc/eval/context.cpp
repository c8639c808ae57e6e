#include "calc/eval/context.hpp"

#include <time.h>

#include <cmath>
#include <limits>

#include "base/calendar.hpp"
#include "base/unicode.hpp"
#include "calc/catalog/catalog.hpp"
#include "calc/eval/coerce.hpp"

namespace vantreo::calc {

namespace {

void saturating_inc(std::uint64_t& c) noexcept {
  if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
}

}  // namespace

std::optional<double> system_clock_serial() noexcept {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  tm local{};
  time_t secs = ts.tv_sec;
  if (localtime_r(&secs, &local) == nullptr) return std::nullopt;
  // Serial 25,569 is 1970-01-01 in the 1900 system.
  std::int64_t days = base::days_from_civil(std::int64_t(local.tm_year) + 1900, unsigned(local.tm_mon + 1),
                                            unsigned(local.tm_mday)) + 25569;
  double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + std::min(local.tm_sec, 59) +
                   static_cast<double>(ts.tv_nsec) / 1e9;
  return static_cast<double>(days) + seconds / 86400.0;
}

void EvalShared::restart() noexcept {
  static_cast<EvalCounters&>(*this) = EvalCounters{};
  name_stack.clear();
  // Clearing an empty hash table still wipes its buckets.
  if (!name_memo.empty()) name_memo.clear();
  scopes.clear();
  computed_refs.clear();
  static_assert(sizeof(EvalShared) == sizeof(EvalCounters) + sizeof(name_stack) + sizeof(name_memo) + sizeof(scopes) +
                                          sizeof(computed_refs),
                "a container added to EvalShared is emptied by restart");
}

EvalContext::EvalContext(model::WorkbookAccess wb, std::uint32_t sheet, model::CellRef cell, FunctionTable table)
    : workbook(wb),
      current_sheet(sheet),
      current_cell(cell),
      functions(table),
      shared_(std::make_shared<EvalShared>()) {
  current_cell.abs_row = current_cell.abs_col = false;
}

EvalContext::EvalContext(model::WorkbookAccess wb, std::uint32_t sheet, model::CellRef cell, FunctionTable table,
                         EvalShared& parts)
    : workbook(wb),
      current_sheet(sheet),
      current_cell(cell),
      functions(table),
      shared_(std::shared_ptr<EvalShared>(), &parts) {
  current_cell.abs_row = current_cell.abs_col = false;
}

EvalContext EvalContext::with_sheet(std::uint32_t sheet) const {
  EvalContext copy = *this;
  copy.current_sheet = sheet;
  copy.ref_dr = copy.ref_dc = 0;
  return copy;
}

std::optional<double> EvalContext::now() {
  if (now_serial) return now_serial;
  if (!shared_->clock_reading && clock) shared_->clock_reading = clock();
  return shared_->clock_reading;
}

void EvalContext::add_limit_hit() noexcept {
  shared_->limited = true;
  saturating_inc(shared_->limit_hits);
}

void EvalContext::add_unsupported_hit() noexcept { saturating_inc(shared_->unsupported_hits); }

void EvalContext::restore_limit_hits(std::uint64_t snapshot) noexcept {
  if (snapshot < shared_->limit_hits) shared_->limit_hits = snapshot;
}

void EvalContext::restore_unsupported_hits(std::uint64_t snapshot) noexcept {
  if (snapshot < shared_->unsupported_hits) shared_->unsupported_hits = snapshot;
}

bool EvalContext::charge_text_bytes(std::uint64_t n) {
  EvalShared& s = *shared_;
  if (s.text_budget < n || (run_budget && run_budget->text_bytes < n)) {
    add_limit_hit();
    return false;
  }
  if (run_budget) run_budget->text_bytes -= n;
  s.text_budget -= n;
  return true;
}

model::CellValue EvalContext::text_result(std::string text) {
  if (text_too_long(text)) return model::CellValue::error(model::CellErrorKind::Value);
  if (!charge_text_bytes(text.size())) return model::CellValue::error(model::CellErrorKind::Num);
  return model::CellValue::text(std::string_view(text));
}

model::CellValue EvalContext::text_result(model::SharedText text) {
  if (text_too_long(text.view())) return model::CellValue::error(model::CellErrorKind::Value);
  if (!charge_text_bytes(text.size())) return model::CellValue::error(model::CellErrorKind::Num);
  return model::CellValue::text(std::move(text));
}

bool EvalContext::push_scope(ScopeFrame frame) {
  if (shared_->scopes.size() >= kMaxScopeFrames) return false;
  shared_->scopes.push_back(std::move(frame));
  return true;
}

void EvalContext::truncate_scopes(std::size_t n) noexcept {
  auto& s = shared_->scopes;
  while (s.size() > n) s.pop_back();
}

const ScopeFrame* EvalContext::find_local(std::string_view name, bool sheet_qualified) const noexcept {
  if (sheet_qualified) return nullptr;
  // Frames hold their names without the prefix a file writes before them.
  drop_file_prefix(name, kParameterPrefix);
  const auto& s = shared_->scopes;
  for (std::size_t i = s.size(); i > shared_->scope_floor; --i)
    if (base::ascii_iequals(s[i - 1].name, name)) return &s[i - 1];
  return nullptr;
}

std::optional<ScopeFrame> EvalContext::lookup_local(std::string_view name, bool sheet_qualified) const {
  if (const ScopeFrame* f = find_local(name, sheet_qualified)) return *f;
  return std::nullopt;
}

}  // namespace vantreo::calc
