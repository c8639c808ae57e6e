// Walk state, budgets and the walk driver; the two entry points.
#include "export/walk.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/digest.hpp"
#include "base/unicode.hpp"
#include "export/walk_state.hpp"
#include "json/write.hpp"
#include "model/numfmt.hpp"
#include "opc/relationships.hpp"
#include "session/session.hpp"

namespace vantreo::exports {

// ============================================================ helpers

std::string cell_text(std::uint32_t row, std::uint32_t col) { return model::format_cell_address(model::cell_ref(row, col)); }

// Works on a normalized copy with all four absolute flags cleared, so the caller's range is
// untouched and absolute and relative references to the same cells print alike.
std::string range_text(const model::CellRange& range) {
  model::CellRange r = range.normalized();
  r.start.abs_row = r.start.abs_col = r.end.abs_row = r.end.abs_col = false;
  return model::format_range(r);
}

// Cuts at the last slash and drops it: "xl/worksheets/sheet1.xml" gives "xl/worksheets", and a
// part without a slash gives an empty string.
std::string folder_of(std::string_view part) {
  auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash));
}

// There is no bounds check here, so index must be below the sheet count. The scope loop and the
// defined-name walk both test it before calling.
SheetIdentity current_sheet_identity(const ExportSource& source, std::uint32_t index) {
  // The driver has checked that the id list and the sheets agree.
  return SheetIdentity{source.sheet_ids[index], index, source.model->sheets[index].name};
}

// Null covers four cases: no source package, an index past the origin list, a sheet without an
// origin, and an origin that points past the package's own list. The result points into the source
// package and must not outlive it.
const read::SheetOrigin* sheet_origin(const ExportSource& source, std::uint32_t index) {
  if (!source.source_package || index >= source.sheet_origins.size() || !source.sheet_origins[index]) return nullptr;
  std::uint32_t o = *source.sheet_origins[index];
  if (o >= source.source_package->sheet_origins.size()) return nullptr;
  return &source.source_package->sheet_origins[o];
}

const read::SheetStructureMap* position_map(const ExportSource& source, std::uint32_t index) {
  return index < source.position_maps.size() ? source.position_maps[index] : nullptr;
}

// Returns 0 for visible, 1 for hidden, 2 for veryHidden and 3 when the state can't be established.
// A sheet with an origin is judged by its source attributes alone, where a missing state means
// visible; visible_flags counts only for sheets without one. Callers that test for nonzero
// therefore treat an unknown state as hidden.
std::uint8_t sheet_visibility(const ExportSource& source, std::uint32_t index) {
  bool has_origin = source.source_package && index < source.sheet_origins.size() && source.sheet_origins[index];
  if (has_origin) {
    std::uint32_t o = *source.sheet_origins[index];
    const auto& origins = source.source_package->sheet_origins;
    if (o >= origins.size()) return 3;
    const std::string* state = opc::find_attribute_by_local_name(origins[o].sheet_attributes, "state");
    if (!state || *state == "visible") return 0;
    if (*state == "hidden") return 1;
    if (*state == "veryHidden") return 2;
    return 3;
  }
  if (index < source.visible_flags.size() && source.visible_flags[index] != 0) return 0;
  return 3;
}

// ============================================================ charging

std::optional<Anchor> stop_anchor_of(const std::optional<Anchor>& anchor) {
  // Reduces a cell or other fine-grained anchor to its sheet. The driver compares stop anchors
  // with a sheet's own anchor and sizes its reserve from sheet anchors, so a finer anchor would
  // fit neither.
  if (!anchor || !anchor->has_sheet()) return std::nullopt;
  return Anchor::sheet_anchor(anchor->sheet);
}

// Both limits are tested before anything changes, so a stop leaves the byte count and the
// diagnostic list as they were. The count limit is tested first and decides the reported kind when
// both are reached.
Step push_diagnostic(ExportWalk& w, DiagnosticCode code, Severity severity, std::optional<Anchor> anchor,
                     std::string message, const std::optional<Anchor>& stop_anchor) {
  Diagnostic d{code, severity, std::move(anchor), std::move(message)};
  if (w.content.diagnostics.size() >= kMaxDiagnostics) return ExportStop{stop_anchor, std::nullopt, BudgetKind::Diagnostic};
  // The extra byte pays for the separating comma. With 5000 bytes used and a diagnostic of 120,
  // the total is 5121, which a limit of 5121 admits and a limit of 5120 stops.
  std::uint64_t total = w.budget.bytes_used + json_len(d) + 1;
  if (total > w.budget.byte_limit) return ExportStop{stop_anchor, std::nullopt, BudgetKind::MaxBytes};
  w.budget.bytes_used = total;
  w.content.diagnostics.push_back(std::move(d));
  return std::nullopt;
}

// The diagnostic keeps the full anchor, while a stop it causes names only the sheet.
Step push_warning(ExportWalk& w, DiagnosticCode code, const std::optional<Anchor>& anchor, std::string message) {
  return push_diagnostic(w, code, Severity::Warning, anchor, std::move(message), stop_anchor_of(anchor));
}

Step push_info(ExportWalk& w, DiagnosticCode code, const std::optional<Anchor>& anchor, std::string message) {
  return push_diagnostic(w, code, Severity::Info, anchor, std::move(message), stop_anchor_of(anchor));
}

Step charge_string_item(ExportWalk& w, std::string_view text, const Anchor& anchor) {
  return charge_metadata(w, string_item_len(text), anchor);
}

// Accounts for a record without storing it; a stop leaves both counters unchanged.
// export_defined_names does the same accounting inline because its stops carry no anchor, so a
// change to the rule belongs in both places.
Step charge_metadata(ExportWalk& w, std::size_t length, const Anchor& stop_anchor) {
  if (w.budget.record_count >= kMaxMetadataRecords) return ExportStop{stop_anchor, std::nullopt, BudgetKind::MetadataRecord};
  std::uint64_t total = w.budget.bytes_used + length + 1;
  if (total > w.budget.byte_limit) return ExportStop{stop_anchor, std::nullopt, BudgetKind::MaxBytes};
  w.budget.bytes_used = total;
  ++w.budget.record_count;
  return std::nullopt;
}

// Adds before testing, so the counter stays above the limit after a stop. Reaching the limit
// exactly is allowed: with a limit of 10 and 8 visited, n = 2 passes and n = 3 stops.
Step charge_visited(ExportWalk& w, std::uint64_t n, const Anchor& stop_anchor) {
  w.budget.visited_count += n;
  if (w.budget.visited_count > w.budget.visited_limit) return ExportStop{stop_anchor, std::nullopt, BudgetKind::VisitedCell};
  return std::nullopt;
}

// This never lets the walk go on. If the warning itself doesn't fit, the stop from push_warning is
// returned, so the reported kind is then the diagnostic or byte limit. The anchor goes into the
// final stop unreduced, so it should be a sheet anchor, which is what the driver's reserve is
// measured for.
Step stop_for_source_inspection(ExportWalk& w, const Anchor& anchor, std::string_view part) {
  if (auto s = push_warning(w, DiagnosticCode::UnreadableObject, anchor,
                            fmt::format("The part {} exceeds what the export may read; it and everything after it are "
                                        "not exported.",
                                        part)))
    return s;
  return ExportStop{anchor, std::nullopt, BudgetKind::SourceInspection};
}

namespace {

// Indexed by the numeric value of BudgetKind, so the order must follow the enum. A new kind needs
// an entry here and a higher loop bound in longest_notice.
constexpr std::string_view kBudgetNames[] = {"maxCells", "maxBytes", "metadata record", "diagnostic", "visited-cell",
                                             "source-inspection"};

}  // namespace

// The anchor is tested before the position, so a stop without an anchor reads "before the first
// sheet" even if it carries a position.
Diagnostic truncation_diagnostic(const ExportStop& stop) {
  std::string where;
  if (!stop.anchor) where = "before the first sheet";
  else if (!stop.position) where = "at this sheet";
  else where = fmt::format("after cell {}", cell_text(stop.position->row, stop.position->col));
  return Diagnostic{DiagnosticCode::Truncated, Severity::Warning, stop.anchor,
                    fmt::format("Export stopped at the {} limit {}; nothing after that point, including later sheets, "
                                "is covered.",
                                kBudgetNames[std::size_t(stop.kind)], where)};
}

namespace {

// The longest notice any stop carrying `anchor` can produce, plus its comma.
std::size_t longest_notice(const std::optional<Anchor>& anchor) {
  std::size_t longest = 0;
  for (std::uint8_t k = 0; k < 6; ++k) {
    // The last row and column stand in for whatever cell a real stop may name. With an anchor,
    // "after cell" plus an address of two or more characters is at least as long as "at this
    // sheet", so this one wording covers both. Without an anchor the position is ignored.
    ExportStop stop{anchor, model::cell_ref(model::kLastRow, model::kLastColumn), static_cast<BudgetKind>(k)};
    longest = std::max(longest, json_len(truncation_diagnostic(stop)) + 1);
  }
  return longest;
}

ExportRefusal refusal(RefusalCode code, std::string message, std::optional<Anchor> target = std::nullopt) {
  return ExportRefusal{std::move(message), std::move(target), code};
}

// Parses an export range: one cell or two cells joined by ":", letters in
// any case, top-left corner first.
std::expected<model::CellRange, std::string> parse_target_text(std::string_view text) {
  auto fail = [&] {
    return fmt::format(
        "{} is not a cell or rectangular range; sheet-qualified, union, whole-row, whole-column and named references "
        "are not accepted",
        text);
  };
  // This copy must stay in scope while the views cut from it below are parsed.
  const std::string upper = base::ascii_upper(text);
  auto colon = upper.find(':');
  // Without a colon, find returns npos and substr takes the whole text, so a single cell goes
  // through the same path and becomes a range whose two corners are equal.
  std::string_view first = std::string_view(upper).substr(0, colon);
  auto a = model::parse_cell_address(first);
  if (!a) return std::unexpected(fail());
  model::CellRef b = *a;
  if (colon != std::string::npos) {
    auto second = model::parse_cell_address(std::string_view(upper).substr(colon + 1));
    if (!second) return std::unexpected(fail());
    b = *second;
  }
  // Both axes must run forward. "B3:A1" is refused, and so is "A3:B1", whose columns ascend but
  // whose rows don't; corners are not swapped for the caller.
  if (b.row < a->row || b.col < a->col) return std::unexpected(std::string("a range must run from its top-left to its bottom-right corner"));
  model::CellRange r{*a, b};
  r.start.abs_row = r.start.abs_col = r.end.abs_row = r.end.abs_col = false;
  return r;
}

Step export_defined_names(ExportWalk& w) {
  const auto& src = *w.source;
  const auto& names = src.model->defined_names;
  if (names.empty()) return std::nullopt;
  // Switching names off costs a single notice with the total, hidden names included, and no name
  // is examined.
  if (!w.content.included.defined_names) {
    return push_diagnostic(w, DiagnosticCode::HiddenContentExcluded, Severity::Info, std::nullopt,
                           fmt::format("Defined names are excluded ({}); set includeDefinedNames to list them.",
                                       names.size()),
                           std::nullopt);
  }
  std::size_t sheet_count = src.model->sheets.size();
  std::uint64_t excluded_hidden = 0, excluded_by_sheet = 0;
  for (std::size_t k = 0; k < names.size(); ++k) {
    const auto& dn = names[k];
    // The hidden test comes first, so a hidden name scoped to a hidden sheet is counted once,
    // under hidden names.
    if (dn.hidden && !w.content.included.hidden_names) {
      ++excluded_hidden;
      continue;
    }
    // A scope index past the last sheet is treated as no scope: the name is still listed, without
    // a local sheet. This test also guards the two lookups by sheet index below.
    bool local_exists = dn.local_sheet && *dn.local_sheet < sheet_count;
    if (local_exists && !w.content.included.hidden_sheets && sheet_visibility(src, *dn.local_sheet) != 0) {
      ++excluded_by_sheet;
      continue;
    }
    ExportDefinedName rec;
    // The id uses the position in the model's full list, not in the exported one. If the second of
    // three names is excluded, the others are n0 and n2, so changing the include options doesn't
    // renumber them. The anchor's ordinal follows the same rule.
    rec.id = fmt::format("n{}", k);
    rec.name = dn.name;
    rec.formula = dn.formula;
    rec.hidden = dn.hidden;
    if (local_exists) rec.local_sheet = current_sheet_identity(src, *dn.local_sheet);
    rec.anchor.kind = Anchor::Kind::DefinedName;
    rec.anchor.name = dn.name;
    rec.anchor.local_sheet = rec.local_sheet;
    rec.anchor.ordinal = static_cast<std::uint32_t>(k);
    // Names are walked before any sheet, so a stop here has neither anchor nor position and is
    // reported as "before the first sheet". It also skips the exclusion notices after the loop.
    if (w.budget.record_count >= kMaxMetadataRecords) return ExportStop{std::nullopt, std::nullopt, BudgetKind::MetadataRecord};
    std::uint64_t total = w.budget.bytes_used + json_len(rec) + 1;
    if (total > w.budget.byte_limit) return ExportStop{std::nullopt, std::nullopt, BudgetKind::MaxBytes};
    w.budget.bytes_used = total;
    ++w.budget.record_count;
    w.content.defined_names.push_back(std::move(rec));
  }
  if (excluded_hidden > 0) {
    if (auto s = push_diagnostic(
            w, DiagnosticCode::HiddenContentExcluded, Severity::Info, std::nullopt,
            fmt::format("Hidden defined names are excluded ({}); set includeHiddenNames to list them.", excluded_hidden),
            std::nullopt))
      return s;
  }
  if (excluded_by_sheet > 0) {
    return push_diagnostic(w, DiagnosticCode::HiddenContentExcluded, Severity::Info, std::nullopt,
                           fmt::format("Defined names scoped to excluded hidden sheets are excluded ({}).",
                                       excluded_by_sheet),
                           std::nullopt);
  }
  return std::nullopt;
}

}  // namespace

// ============================================================ driver

std::expected<StructuredContent, WalkFailure> walk_structured_export(const ExportSource& source,
                                                                     const ExportOptions& options, AnchorScope scope) {
  const auto& model = *source.model;
  std::size_t sheet_count = model.sheets.size();
  // The sheet ids come from outside the model (a collaborative replica keeps
  // its own list); a mismatch is a broken invariant, never an out-of-range read.
  if (source.sheet_ids.size() != sheet_count) {
    return std::unexpected(session::WorkbookError::invalid_operation(
        fmt::format("internal error: the export sees {} sheet ids for {} sheets", source.sheet_ids.size(), sheet_count)));
  }
  std::uint32_t max_cells = 100000;
  if (options.max_cells) {
    // Zero is an invalid option, whereas a value above the maximum is a limit refusal. For
    // maxBytes, values on either side of the range, zero included, are limit refusals.
    if (*options.max_cells == 0) return std::unexpected(refusal(RefusalCode::InvalidOptions, "maxCells must be positive"));
    if (*options.max_cells > 1000000)
      return std::unexpected(refusal(RefusalCode::LimitExceeded, "maxCells is at most 1000000"));
    max_cells = *options.max_cells;
  }
  std::uint64_t max_bytes = options.max_bytes.value_or(8388608);
  if (max_bytes > 16777216) return std::unexpected(refusal(RefusalCode::LimitExceeded, "maxBytes is at most 16777216"));
  if (max_bytes < 1024) return std::unexpected(refusal(RefusalCode::LimitExceeded, "maxBytes must be at least 1024"));

  // Each entry pairs a sheet index with an optional range; no range means the sheet is walked
  // without a restriction from the caller.
  std::vector<std::pair<std::uint32_t, std::optional<model::CellRange>>> scope_list;
  if (!options.scope) {
    for (std::uint32_t i = 0; i < sheet_count; ++i) scope_list.emplace_back(i, std::nullopt);
  } else {
    // An absent scope selects every sheet, but a scope that is present and empty is refused.
    if (options.scope->empty())
      return std::unexpected(refusal(RefusalCode::InvalidScope, "scope must name at least one sheet"));
    std::vector<bool> named(sheet_count, false);
    for (const auto& entry : *options.scope) {
      if (entry.sheet >= sheet_count) {
        return std::unexpected(refusal(
            RefusalCode::InvalidScope,
            fmt::format("sheet {} does not exist; the workbook has {} sheets", entry.sheet, sheet_count)));
      }
      // Built before the range is parsed so that a bad range or a repeated sheet can point at the
      // sheet concerned.
      Anchor target = Anchor::sheet_anchor(std::make_shared<const SheetIdentity>(current_sheet_identity(source, entry.sheet)));
      std::optional<model::CellRange> range;
      if (entry.range) {
        auto parsed = parse_target_text(*entry.range);
        if (!parsed) return std::unexpected(refusal(RefusalCode::InvalidScope, parsed.error(), target));
        range = *parsed;
      }
      // A sheet may be named once, even with disjoint ranges, so walk_sheet runs at most once per
      // sheet.
      if (named[entry.sheet]) {
        return std::unexpected(refusal(RefusalCode::InvalidScope,
                                       fmt::format("sheet {} appears more than once in scope", entry.sheet), target));
      }
      named[entry.sheet] = true;
      scope_list.emplace_back(entry.sheet, range);
    }
    // Sheets are walked in workbook order whatever order the caller gave: a scope of 2, 0 runs as
    // 0, 2. The truncation notice relies on this when it says that later sheets are not covered.
    std::stable_sort(scope_list.begin(), scope_list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  ExportWalk w;
  w.source = &source;
  w.content.anchor_scope = scope;
  w.content.date1904 = model.is_1904();
  // By default hidden sheets, rows, columns and names are left out, and defined names are listed.
  w.content.included.hidden_sheets = options.include_hidden_sheets.value_or(false);
  w.content.included.hidden_rows = options.include_hidden_rows.value_or(false);
  w.content.included.hidden_columns = options.include_hidden_columns.value_or(false);
  w.content.included.defined_names = options.include_defined_names.value_or(true);
  w.content.included.hidden_names = options.include_hidden_names.value_or(false);

  // Holds back room for the longest truncation notice. All sheets are measured, not just those in
  // scope, because the anchor's length varies with the sheet's id and name; the minimum maxBytes
  // therefore doesn't depend on the scope.
  std::size_t reserve = longest_notice(std::nullopt);
  for (std::uint32_t i = 0; i < sheet_count; ++i) {
    auto id = std::make_shared<const SheetIdentity>(current_sheet_identity(source, i));
    reserve = std::max(reserve, longest_notice(Anchor::sheet_anchor(id)));
  }
  // Measured only after the settings above are filled in, since they are part of the content being
  // measured.
  std::size_t envelope = envelope_len(w.content);
  // This check also keeps the subtraction for byte_limit below from wrapping, and ensures that the
  // walk starts at or under its limit.
  if (max_bytes < envelope + reserve) {
    return std::unexpected(refusal(RefusalCode::LimitExceeded,
                                   fmt::format("maxBytes must be at least {} for this workbook", envelope + reserve)));
  }

  // Cycle and limited cells become keyed sets for lookup by sheet, row and column. Without a
  // calculation both sets stay empty.
  if (source.calculation) {
    for (const auto& a : source.calculation->cycles)
      w.cycle_cells.insert(cell_set_key(a.sheet.index, a.cell.row, a.cell.col));
    for (const auto& a : source.calculation->limited)
      w.limited_cells.insert(cell_set_key(a.sheet.index, a.cell.row, a.cell.col));
  }
  // The envelope is charged up front and the reserve is taken off the limit. With maxBytes 1024,
  // an envelope of 400 and a reserve of 300, the count starts at 400 against a limit of 724,
  // leaving 324 bytes for records and diagnostics.
  w.budget.bytes_used = envelope;
  w.budget.byte_limit = max_bytes - reserve;
  w.budget.max_cells = max_cells;

  Step stop = export_defined_names(w);
  // The first stop ends the whole walk; a stop among the defined names means no sheet is visited.
  for (std::size_t i = 0; !stop && i < scope_list.size(); ++i) stop = walk_sheet(w, scope_list[i].first, scope_list[i].second);

  if (stop) {
    w.content.truncated = true;
    // The last sheet is marked only if the stop belongs to it. A stop raised for a sheet not yet
    // added to the content must not mark the finished one before it as truncated.
    if (!w.content.sheets.empty() && stop->anchor && *stop->anchor == w.content.sheets.back().anchor)
      w.content.sheets.back().truncated = true;
    // Appended directly because push_diagnostic could refuse it when a budget is already spent.
    // Its bytes come from the reserve, and the list may end up one longer than kMaxDiagnostics.
    w.content.diagnostics.push_back(truncation_diagnostic(*stop));
  }
  // The explicit move is needed because content is a member of a local, which the language would
  // otherwise copy.
  return std::move(w.content);
}

// ============================================================ entry points

ExportSource source_of(const session::WorkbookSession& s) {
  // The result borrows from the session: it holds pointers into its model, bookkeeping and last
  // calculation, and the digest callback captures the session by reference. The session must
  // outlive it and stay unchanged while it is in use.
  ExportSource src;
  const auto& model = s.model();
  src.model = &model;
  std::size_t n = model.sheets.size();
  // A replica supplies its own keys, whose number the walk checks against the sheets. Otherwise
  // ids are made from positions, such as "sheet:0", and so follow the sheet order rather than a
  // particular sheet.
  if (s.replica()) {
    src.sheet_ids = s.replica()->frozen.sheet_keys;
  } else {
    src.sheet_ids.reserve(n);
    for (std::size_t i = 0; i < n; ++i) src.sheet_ids.push_back(fmt::format("sheet:{}", i));
  }
  const auto& book = s.bookkeeping();
  src.sheet_origins = book.origins;
  for (const auto& m : book.authored_strings) src.shared_string_cells.push_back(&m);
  // A sheet without a structure map gets a null entry instead of being skipped, because
  // position_map looks entries up by sheet index.
  for (const auto& m : book.structure) src.position_maps.push_back(m ? &*m : nullptr);
  src.calculation = &s.last_calculation();
  src.source_package = s.source();
  src.recalculated = s.modified();
  // Sheets without an origin were made in this session, and those are visible.
  src.visible_flags.assign(n, 1);
  src.part_digest = [&s](const std::string& path, std::string_view bytes) {
    // The hash is handed over as a callable, so the session decides whether it has to be computed
    // for this path.
    return s.part_digest(path, [&] {
      auto d = base::sha256(bytes);
      return base::to_hex_lower(d.data(), d.size());
    });
  };
  return src;
}

namespace {

// Only a refusal's message survives here; its code and target are dropped. Callers that need them
// use export_structured_session.
session::WorkbookError as_error(WalkFailure f) {
  if (auto* r = std::get_if<ExportRefusal>(&f)) return session::WorkbookError::invalid_request(std::move(r->message));
  return std::get<session::WorkbookError>(std::move(f));
}

}  // namespace

std::expected<StructuredContent, session::WorkbookError> export_structured_from_bytes(std::string_view bytes,
                                                                                      const ExportOptions& options) {
  session::OpenOptions open_options;
  // The export reads the opened model and nothing in this function recalculates, so no engine is
  // built.
  open_options.build_engine = false;
  auto opened = session::WorkbookSession::from_xlsx_bytes(bytes, open_options);
  if (!opened) return std::unexpected(opened.error());
  // src borrows from the session held by opened, which lives until the function returns.
  ExportSource src = source_of(**opened);
  auto content = walk_structured_export(src, options, AnchorScope::Snapshot);
  if (!content) return std::unexpected(as_error(std::move(content.error())));
  return std::move(*content);
}

// A refusal is a normal outcome here: it is returned inside the result together with the session's
// version. Only a WorkbookError becomes the outer error.
std::expected<SessionExport, session::WorkbookError> export_structured_session(const session::WorkbookSession& s,
                                                                               const ExportOptions& options) {
  // The empty refusal is a placeholder; both branches that reach the final return overwrite it.
  SessionExport out{s.version(), std::unexpected(ExportRefusal{})};
  ExportSource src = source_of(s);
  auto content = walk_structured_export(src, options, AnchorScope::Session);
  if (content) {
    out.result = std::move(*content);
  } else if (auto* r = std::get_if<ExportRefusal>(&content.error())) {
    out.result = std::unexpected(std::move(*r));
  } else {
    return std::unexpected(std::get<session::WorkbookError>(std::move(content.error())));
  }
  return out;
}

json::Value export_refusal_to_value(const std::string& version, const ExportRefusal& r) {
  static constexpr std::string_view codes[] = {"invalid-options", "invalid-scope", "limit-exceeded"};
  json::Object failure;
  // The table is indexed by RefusalCode and must follow its order. The index is clamped to 2, so
  // any later code is written as "limit-exceeded" instead of reading past the table.
  failure.insert("code", json::Value::string(codes[std::min<std::size_t>(std::size_t(r.code), 2)]));
  failure.insert("message", json::Value::string(r.message));
  failure.insert("target", r.target ? to_value(*r.target) : json::Value::null());
  json::Object o;
  o.insert("failure", json::Value::object(std::move(failure)));
  o.insert("version", json::Value::string(version));
  return json::Value::object(std::move(o));
}

// Wraps a message as a limit refusal without a target, then adds "ok": false beside "failure" and
// "version" at the top level.
std::string encode_export_envelope(const session::WorkbookSession& s, std::string message) {
  json::Value v = export_refusal_to_value(s.version(), ExportRefusal{std::move(message), std::nullopt,
                                                                    RefusalCode::LimitExceeded});
  v.as_object().insert("ok", json::Value::boolean(false));
  return json::to_json(v);
}

// ============================================================ display

std::string_view number_format_code(const model::Stylesheet& styles, std::optional<std::uint32_t> style) noexcept {
  return styles.number_format_code(style);
}

std::string cell_display_text(const model::Stylesheet& styles, bool date1904, const model::Cell& cell) {
  // An empty cell yields no text even if its number format contains literal characters.
  if (cell.value.is_empty()) return {};
  // The date system matters for date formats: the same serial number falls 1462 days later under
  // 1904 than under 1900.
  return model::format_value(cell.value, number_format_code(styles, cell.style), date1904).text;
}

}  // namespace vantreo::exports
