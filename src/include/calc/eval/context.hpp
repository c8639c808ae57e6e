#pragma once
// What one formula's evaluation carries: where it stands, how it reads the
// workbook, its budgets and counters, the defined names under evaluation,
// the LET/LAMBDA scopes, and the run-wide budget and parse cache.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "calc/eval/array_value.hpp"
#include "calc/eval/function_entry.hpp"
#include "calc/eval/refs.hpp"
#include "calc/syntax/ast.hpp"
#include "model/access.hpp"
#include "model/address.hpp"
#include "model/cell_value.hpp"
#include "model/date_system.hpp"
#include "model/error.hpp"

namespace vantreo::calc {

class FormulaParseCache;
class ExactIndexCache;

inline constexpr std::uint64_t kFormulaCellBudget = 1'100'000;
inline constexpr std::uint64_t kFormulaTextBudget = 67'108'864;
inline constexpr std::size_t kMaxScopeFrames = 1024;
inline constexpr std::size_t kMaxNameDepth = 256;
inline constexpr std::uint64_t kMaxLambdaDepth = 64;
// Nested evaluation levels (eval_expr, eval_array, eval_reference) one
// formula may open; names and lambdas chain trees far past the parser's
// height limit, and the C++ stack must hold every level. The costliest
// level (LET in array context) takes about 0.8 KB of stack, and about 6 KB
// under AddressSanitizer: 1,000 levels fit an 8 MB stack in both.
inline constexpr std::uint32_t kMaxEvalDepth = 1000;

// The budget of one recalculation run, shared by all its formulas.
struct EvalBudget {
  std::uint64_t cells = 1'000'000'000;
  std::uint64_t text_bytes = 536'870'912;
  // Exact-lookup positions over unchanging ranges; null when the run keeps
  // none.
  std::shared_ptr<ExactIndexCache> exact_lookups = nullptr;
  // The sheet name a reference last resolved, and to what: the sheets do
  // not change during a run, and a filled column names the same sheet in
  // every formula.
  struct SheetMemo {
    model::WorkbookAccess workbook;
    std::string name;
    std::optional<std::uint32_t> index;
    bool known = false;
  } last_sheet;
};

// One LET or LAMBDA binding.
struct ScopeFrame {
  std::string name;  // as written
  std::shared_ptr<const ArrayValue> value;
  // The bound expression when it is a reference, so that the name also
  // works where a reference is needed.
  std::shared_ptr<const Expr> source;
};

struct NameMemoEntry {
  model::CellValue value;
  bool unsupported = false;  // unsupported_hits grew while it was computed
};

// The plain fields of EvalShared: a restart assigns them fresh all at once.
struct EvalCounters {
  std::uint64_t cell_budget = kFormulaCellBudget;
  std::uint64_t text_budget = kFormulaTextBudget;
  bool limited = false;
  // Notes the references its calls compute (the engine asks for a formula
  // whose targets only its run tells).
  bool note_refs = false;
  std::uint64_t limit_hits = 0;
  std::uint64_t unsupported_hits = 0;
  std::optional<std::uint64_t> random_state;
  std::uint64_t lambda_depth = 0;
  std::optional<double> clock_reading;  // read at most once per formula
  std::uint32_t eval_depth = 0;         // nested evaluation levels now open
  // Frames below this index are hidden: a defined name's formula sees no
  // LET or LAMBDA binding of the formula that uses it.
  std::size_t scope_floor = 0;
};

// The parts of a context that copies made by with_sheet share. Plain fields
// belong in EvalCounters; every container here is emptied by restart.
struct EvalShared : EvalCounters {
  std::vector<NameKey> name_stack;
  std::unordered_map<NameKey, NameMemoEntry, NameKeyHash> name_memo;
  std::vector<ScopeFrame> scopes;
  std::vector<ResolvedRef> computed_refs;  // when note_refs, in the order computed

  // Back to what a fresh one holds, keeping the containers' memory, so that
  // a run can evaluate all its formulas with one.
  void restart() noexcept;
};

// The local time as a date serial (1900 system, time of day as the
// fraction); nothing when the clock cannot be read.
std::optional<double> system_clock_serial() noexcept;
using ClockFn = std::optional<double> (*)() noexcept;

class EvalContext;

// One nested evaluation level; `ok()` is false when the formula already
// holds kMaxEvalDepth levels (a limit hit is then counted and the caller
// fails with #NUM!).
class EvalDepthGuard {
 public:
  explicit EvalDepthGuard(EvalContext& ctx) noexcept;  // inline below EvalContext: every level opens one
  ~EvalDepthGuard() {
    if (shared_) --shared_->eval_depth;
  }
  EvalDepthGuard(const EvalDepthGuard&) = delete;
  EvalDepthGuard& operator=(const EvalDepthGuard&) = delete;
  bool ok() const noexcept { return shared_ != nullptr; }

 private:
  EvalShared* shared_ = nullptr;
};

class EvalContext {
 public:
  EvalContext(model::WorkbookAccess workbook, std::uint32_t sheet, model::CellRef cell, FunctionTable functions);
  // Shares `parts`, which the caller keeps alive, fresh, for as long as this
  // context and its copies: one evaluation without an allocation for them.
  EvalContext(model::WorkbookAccess workbook, std::uint32_t sheet, model::CellRef cell, FunctionTable functions,
              EvalShared& parts);

  // Plain fields, copied by with_sheet.
  std::optional<double> now_serial;
  std::optional<std::uint64_t> random_seed;
  model::WorkbookAccess workbook;
  std::uint32_t current_sheet = 0;
  model::CellRef current_cell{};
  model::DateSystem date_system = model::DateSystem::V1900;
  EvalBudget* run_budget = nullptr;            // the run's, when evaluating inside one
  FormulaParseCache* parse_cache = nullptr;    // the engine's; outlives the context
  ClockFn clock = &system_clock_serial;        // read when now_serial is absent
  FunctionTable functions;                     // the entries of every catalogue row
  // The formula's tree was written for another cell of its group: its
  // references are read moved by this offset (modulo 2^32). A defined
  // name's formula, read through with_sheet, is never moved.
  std::uint32_t ref_dr = 0, ref_dc = 0;
  model::CellRef tree_ref(model::CellRef c) const noexcept { return moved_ref(c, ref_dr, ref_dc); }

  // Days from the 1900 base to the workbook's: date serials are read and
  // written in the workbook's system and counted in the 1900 one.
  std::int64_t date_base_offset() const noexcept { return date_system == model::DateSystem::V1904 ? 1462 : 0; }

  // A copy for another sheet; shares every shared part.
  EvalContext with_sheet(std::uint32_t sheet) const;

  // The current date serial for TODAY, NOW and date text: now_serial when
  // given, else the clock (read once per formula).
  std::optional<double> now();

  // Budgets. A failed charge changes no budget, sets `limited` and adds a
  // limit hit; the asking operation then yields #NUM!.
  bool charge_cells(std::uint64_t n) {
    EvalShared& s = *shared_;
    if (s.cell_budget < n || (run_budget && run_budget->cells < n)) [[unlikely]] {
      add_limit_hit();
      return false;
    }
    if (run_budget) run_budget->cells -= n;
    s.cell_budget -= n;
    return true;
  }
  bool charge_text_bytes(std::uint64_t n);
  // A text result: #VALUE! from 32,768 characters on (nothing charged),
  // #NUM! when its bytes cannot be charged.
  model::CellValue text_result(std::string text);
  model::CellValue text_result(model::SharedText text);

  // Counters.
  bool limited() const noexcept { return shared_->limited; }
  std::uint64_t limit_hits() const noexcept { return shared_->limit_hits; }
  std::uint64_t unsupported_hits() const noexcept { return shared_->unsupported_hits; }
  std::uint64_t cell_budget() const noexcept { return shared_->cell_budget; }
  std::uint64_t text_budget() const noexcept { return shared_->text_budget; }
  // Sets `limited` and adds a limit hit (saturating).
  void add_limit_hit() noexcept;
  // Sets `limited` alone: a result shown cut, not failed.
  void note_cut() noexcept { shared_->limited = true; }
  void add_unsupported_hit() noexcept;
  // Restore protocol of IFERROR and the IS functions: the smaller of the
  // snapshot and the current value.
  void restore_limit_hits(std::uint64_t snapshot) noexcept;
  void restore_unsupported_hits(std::uint64_t snapshot) noexcept;

  // LET/LAMBDA scopes.
  bool push_scope(ScopeFrame frame);
  std::size_t scope_count() const noexcept { return shared_->scopes.size(); }
  void truncate_scopes(std::size_t n) noexcept;
  // The innermost visible frame (at or above the scope floor) whose name
  // equals `name` ignoring ASCII case; a sheet-qualified name never matches.
  std::optional<ScopeFrame> lookup_local(std::string_view name, bool sheet_qualified) const;
  const ScopeFrame* find_local(std::string_view name, bool sheet_qualified) const noexcept;

  // A reference a call computed (INDIRECT, OFFSET, a range operator).
  void note_computed_ref(const ResolvedRef& r) {
    if (shared_->note_refs) [[unlikely]]
      shared_->computed_refs.push_back(r);
  }

  // The cells of a rectangle, charged rows × cols cells; long texts read
  // as #VALUE!, non-finite numbers as #NUM! (element values).
  std::expected<RangeValues, model::CellErrorKind> range_values(const ResolvedRef& r);

  EvalShared& shared() noexcept { return *shared_; }
  const EvalShared& shared() const noexcept { return *shared_; }

 private:
  std::shared_ptr<EvalShared> shared_;
};

inline EvalDepthGuard::EvalDepthGuard(EvalContext& ctx) noexcept {
  EvalShared& s = ctx.shared();
  if (s.eval_depth >= kMaxEvalDepth) [[unlikely]] {
    ctx.add_limit_hit();
    return;
  }
  ++s.eval_depth;
  shared_ = &s;
}

}  // namespace vantreo::calc
