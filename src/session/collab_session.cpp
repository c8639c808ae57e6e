// The remote roads of the facade: peer updates (first sync, the cell road,
// the general road), rebuilds from the document and document undo and redo,
// each staged from the document and ending in install(); and the planning
// of a collaborative local step's document writes.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/random.hpp"
#include "calc/engine/recalc.hpp"
#include "collab/catalog.hpp"
#include "collab/checker.hpp"
#include "collab/layout.hpp"
#include "collab/replica.hpp"
#include "model/numfmt.hpp"
#include "session/file_arrays.hpp"
#include "session/session.hpp"
#include "session/input.hpp"
#include "session/install.hpp"
#include "session/spill_format.hpp"
#include "session/validate.hpp"
#include "ydoc/map_writes.hpp"

namespace vantreo::session {

using ops::EditOp;
using ops::OpList;

namespace {

const std::vector<std::uint8_t> kEmptyUpdate{0, 0};

bool same_value(const model::CellValue& a, const model::CellValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case model::ValueKind::Empty: return true;
    case model::ValueKind::Number: return a.as_number() == b.as_number();  // NaN never equals NaN
    case model::ValueKind::Text: return a.as_text() == b.as_text();
    case model::ValueKind::Bool: return a.as_bool() == b.as_bool();
    case model::ValueKind::Error: return a.as_error() == b.as_error();
  }
  return false;
}

using CellAt = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

// What a change does to the file's arrays meeting the cells whose content it
// wrote (`cells`, each with whether its content was written), read from the
// document after it (`content_of`) against the model before it.
FileArrayPlan file_arrays_after(const model::WorkbookModel& model, const read::SourcePackage* source,
                                const std::map<CellAt, bool>& cells, const ContentOf& content_of) {
  if (!source) return {};
  std::vector<calc::CellKey> written;
  for (const auto& [at, content] : cells)
    if (content) written.push_back(calc::CellKey{std::get<0>(at), std::get<1>(at), std::get<2>(at)});
  const model::WorkbookModel& file = source->baseline;
  return plan_file_arrays(file, written, [&](const FileArray& a) { return model_holds_file_array(model, file, a); },
                          content_of);
}

NewCellStyle typed_style_in(const WorkbookSession& session, const model::WorkbookModel& m) {
  return [&session, &m](std::uint32_t s, std::uint32_t r, std::uint32_t c) { return session.new_cell_style(m, s, r, c); };
}

// A cell the document gives, to be written into the model in place.
struct DocumentCell {
  std::uint32_t sheet = 0, row = 0, col = 0;
  model::Cell cell;
  bool restyle = false;  // its content stays as the model holds it
};

// Writes cells the document gives into the model in place (under the
// caller's journal) and recalculates from them. A formula that stays keeps
// its value (the engine owns it); only a cell whose content changed is input
// to the engine, so a restyled cell inside an array or a spill stays the
// area's, and values inside a spill's area are noted before the anchors the
// same change rewrites. The file's arrays follow `arrays`: a copy the array
// computes is no input, a range the document holds again is recorded, and
// the cells of one it no longer holds read as it has them. `name_tables`
// names the table columns the written cells head (true when some changed),
// and `after_run` those the run's values name. The report lists every
// written cell as changed.
template <class NameTables, class AfterRun>
calc::CalculationReport write_document_cells(model::WorkbookModel& model, calc::EngineState& engine,
                                             std::vector<DocumentCell> cells, const FileArrayPlan& arrays,
                                             std::optional<double> now_serial, const NewCellStyle& style_of,
                                             NameTables&& name_tables, AfterRun&& after_run) {
  if (!arrays.empty()) {
    // The cells of the file's arrays the change did not write (or restyled
    // alone), as the plan has them.
    std::set<calc::CellKey> given;
    for (auto& c : cells) {
      const calc::CellKey k{c.sheet, c.row, c.col};
      given.insert(k);
      if (!c.restyle) continue;
      if (const model::Cell* u = arrays.uncovered_at(k)) {
        auto style = c.cell.style;
        c.cell = *u;
        c.cell.style = style;
        c.restyle = false;
      } else if (arrays.is_copy(k)) {
        c.restyle = false;
      }
    }
    auto style_of = [&](const calc::CellKey& k) {
      const model::Cell* c = model.sheets[k.sheet].cell(k.row, k.col);
      return c ? c->style : std::nullopt;
    };
    for (const auto& [k, content] : arrays.uncovered) {
      if (given.contains(k)) continue;
      model::Cell cell = content;
      cell.style = style_of(k);
      cells.push_back({k.sheet, k.row, k.col, std::move(cell), false});
    }
    for (const calc::CellKey& k : arrays.copies) {
      if (given.contains(k)) continue;
      model::Cell cell;
      cell.style = style_of(k);
      cells.push_back({k.sheet, k.row, k.col, std::move(cell), false});
    }
  }
  std::vector<model::CellAddress> written, content;
  std::vector<calc::CellKey> copies;  // copies whose content the model gives up
  std::vector<bool> anchors;
  for (auto& [s, row, col, cell, restyle] : cells) {
    const model::Cell* current = model.sheets[s].cell(row, col);
    const calc::CellKey key{s, row, col};
    if (!restyle && arrays.is_copy(key)) {
      // The array computes the cell: what it shows already stays. One no run
      // computes shows what the file cached there.
      const model::Cell* file = arrays.cached_at(key);
      const bool shown =
          file ? current && !current->has_formula() && same_content(*current, *file) && !engine.typed_in_spill(key)
               : !current || (!current->has_formula() &&
                              (current->value.is_empty() || engine.holds_spilled_value(model, key)));
      if (shown && (current ? current->style == cell.style : !cell.style)) continue;
      model::Cell next = shown && current ? *current : file ? *file : model::Cell{};
      next.style = cell.style;
      const bool formula = current && current->has_formula();
      model.sheets[s].set_cell(row, col, std::move(next));
      written.push_back({{s}, model::cell_ref(row, col)});
      if (shown) continue;
      if (formula) engine.update_formula(key, std::nullopt);
      copies.push_back(key);
      continue;
    }
    if (current && cell.has_formula() && current->formula == cell.formula) cell.value = current->value;
    // A literal over a spilled value equal to it is still written, whether a
    // peer typed it or an undo gives it back: it blocks.
    const bool kept = restyle || (current ? same_content(*current, cell) &&
                                                !engine.holds_spilled_value(model, key)
                                          : !cell.has_formula() && cell.value.is_empty());
    if (kept && (current ? current->style == cell.style : !cell.style)) continue;
    model.sheets[s].set_cell(row, col, std::move(cell));
    written.push_back({{s}, model::cell_ref(row, col)});
    if (kept) continue;
    content.push_back(written.back());
    anchors.push_back(engine.array_areas().contains(key));
  }
  // An array given back is its file's again, not a formula typed over it.
  auto back = [&](const model::CellAddress& a) {
    const calc::CellKey k = calc::to_key(a);
    return std::any_of(arrays.arrays.begin(), arrays.arrays.end(), [&](const auto& b) { return b.back && b.array.anchor == k; });
  };
  for (bool anchor_pass : {false, true}) {
    for (std::size_t i = 0; i < content.size(); ++i) {
      if (anchors[i] != anchor_pass || back(content[i])) continue;
      const auto& a = content[i];
      const model::Cell* c = model.sheets[a.sheet.index].cell(a.cell.row, a.cell.col);
      engine.update_formula(a.sheet.index, a.cell.row, a.cell.col,
                            c && c->has_formula() ? std::optional<std::string_view>(c->formula_text()) : std::nullopt);
    }
  }
  std::vector<model::CellAddress> inputs = content;
  for (const calc::CellKey& k : copies) {
    engine.forget_typed_in(k.sheet, model::CellRange::single(model::cell_ref(k.row, k.col)));
    inputs.push_back(calc::to_address(k));
  }
  bool ranges = false;
  for (const auto& a : arrays.arrays) {
    const calc::CellKey& anchor = a.array.anchor;
    const model::Cell* c = model.sheets[anchor.sheet].cell(anchor.row, anchor.col);
    if (a.ended && a.retype_anchor && c && c->has_formula()) {
      // The file's formula left without its array reads as typed there: a
      // plain formula with the document's value, as a replica rebuilt from
      // the document holds it.
      model.sheets[anchor.sheet].array_formulas.erase(model::CellPos{anchor.row, anchor.col});
      if (!same_content(*c, model::Cell::with_formula(c->formula_text(), a.anchor_value))) {
        model::Cell typed = *c;
        typed.value = a.anchor_value;
        model.sheets[anchor.sheet].set_cell(anchor.row, anchor.col, std::move(typed));
        c = model.sheets[anchor.sheet].cell(anchor.row, anchor.col);
      }
      engine.update_formula(anchor, c->formula_text());
      inputs.push_back(calc::to_address(anchor));
      ranges = true;
    }
    if (!a.back) continue;
    // An array given back computes its cells again: none of them is input.
    if (c && c->has_formula()) engine.update_formula(anchor, c->formula_text());
    engine.forget_retyped(anchor);
    for (const calc::CellKey& k : take_file_range(model, a.array, &engine, [](const calc::CellKey&) { return false; })) {
      written.push_back(calc::to_address(k));
      inputs.push_back(calc::to_address(k));
    }
    engine.forget_typed_in(anchor.sheet, a.array.range.range);
    engine.forget_blocked(anchor);
    written.push_back(calc::to_address(anchor));
    inputs.push_back(calc::to_address(anchor));
    for (const calc::CellKey& k : spills_meeting(model, a.array)) inputs.push_back(calc::to_address(k));
    ranges = true;
  }
  if (ranges) engine.reset_caches(model);
  if (name_tables(content)) {
    std::vector<calc::CellKey> retabled;
    engine.update_tables(model, retabled);
    for (const calc::CellKey& k : retabled) inputs.push_back(calc::to_address(k));
  }
  // A restyled cell changed no value: it is no input to the recalculation,
  // so a spilled value restyled in the same change as its anchor is no value
  // typed there and goes with the spill.
  auto report = calc::recalculate_changed(model, engine, inputs, now_serial);
  after_run(engine, report);
  std::vector<calc::CellKey> typed;
  typed.reserve(written.size());
  for (const auto& a : written) typed.push_back(calc::to_key(a));
  format_spilled_cells(model, engine, report.changed, std::move(typed), style_of);
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> changed;
  for (const auto& a : written) changed.emplace(a.sheet.index, a.cell.row, a.cell.col);
  for (const auto& a : report.changed) changed.emplace(a.sheet.index, a.cell.row, a.cell.col);
  report.changed.clear();
  for (const auto& [s, row, col] : changed) report.changed.push_back({{s}, model::cell_ref(row, col)});
  return report;
}

// Format key -> the lowest style index of that format in a stylesheet (none
// for the default format when no style holds it).
using FormatIndexes = std::map<std::string, std::optional<std::uint32_t>, std::less<>>;
FormatIndexes format_indexes(const model::Stylesheet& styles) {
  FormatIndexes out;
  for (std::uint32_t i = static_cast<std::uint32_t>(styles.cell_xfs.size()); i-- > 0;) {
    auto k = collab::encode_cell_format_at(styles, i);
    if (k) out[*k] = i;
  }
  auto d = collab::encode_cell_format(model::CellFormat{});
  if (d) out.emplace(d->key, std::nullopt);
  return out;
}

// A text that can name a catalog entry: a format key is 64 lower-case hex digits.
bool is_format_key(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first cell (by sheet key, then cell key) whose style names no format
// at all. A format key the catalog lacks is no fault: the cell reads with the
// default format until an entry with that key is there.
std::optional<std::pair<std::string, std::string>> malformed_style_key(const ydoc::Doc& doc) {
  std::optional<std::pair<std::string, std::string>> out;
  auto txn = doc.read();
  auto sheets = txn.get_map(collab::kRootSheets);
  if (!sheets) return out;
  sheets->for_each(txn, [&](std::string_view sheet_key, const ydoc::Value& sheet) {
    if (!sheet.is_map()) return;
    auto styles = sheet.map().get_map(txn, "styles");
    if (!styles) return;
    styles->for_each(txn, [&](std::string_view cell_key, const ydoc::Value& v) {
      if (!v.is_any() || !v.any().is_string() || is_format_key(v.any().as_string())) return;
      std::pair<std::string, std::string> at{std::string(sheet_key), std::string(cell_key)};
      if (!out || at < *out) out = std::move(at);
    });
  });
  return out;
}

// A style key that no catalog entry can have is refused.
std::optional<WorkbookError> malformed_style(const ydoc::Doc& doc) {
  auto at = malformed_style_key(doc);
  if (!at) return std::nullopt;
  return WorkbookError::invalid_update(fmt::format("cell style {} of sheet {} names no cell format key", at->second, at->first));
}

WorkbookError state_error(std::string text) { return WorkbookError::collaborative_state(std::move(text)); }
WorkbookError state_error(const collab::DocumentError& e) { return state_error(e.text); }

}  // namespace

bool TargetSnapshot::same_value(const model::CellValue& a, const model::CellValue& b) {
  return session::same_value(a, b);
}

bool same_stored_cell(const model::Cell* a, const model::Cell* b) {
  static const model::Cell empty;
  const model::Cell& x = a ? *a : empty;
  const model::Cell& y = b ? *b : empty;
  return same_value(x.value, y.value) && x.formula == y.formula && x.style == y.style;
}

std::vector<model::CellAddress> changed_cells_between(const std::vector<model::Sheet>& a,
                                                      const std::vector<model::Sheet>& b) {
  std::vector<model::CellAddress> out;
  auto push = [&](std::size_t s, std::uint64_t key) {
    out.push_back({{static_cast<std::uint32_t>(s)}, model::cell_ref(std::uint32_t(key >> 32), std::uint32_t(key))});
  };
  for (std::size_t s = 0; s < std::max(a.size(), b.size()); ++s) {
    if (s >= a.size() || s >= b.size()) {
      for (const auto& e : (s < a.size() ? a[s] : b[s]).cells) push(s, e.key);
      continue;
    }
    const auto& x = a[s].cells;
    const auto& y = b[s].cells;
    auto ia = x.begin(), ib = y.begin();
    while (ia != x.end() || ib != y.end()) {
      if (ib == y.end() || (ia != x.end() && ia->key < ib->key)) {
        push(s, ia->key);
        ++ia;
      } else if (ia == x.end() || ib->key < ia->key) {
        push(s, ib->key);
        ++ib;
      } else {
        if (!same_stored_cell(&ia->cell, &ib->cell)) push(s, ia->key);
        ++ia;
        ++ib;
      }
    }
  }
  return out;
}

std::string cell_display_text(const model::WorkbookModel& model, const model::Cell* cell) {
  if (!cell) return {};
  auto format = model.styles.cell_format(cell->style);
  return model::format_value(cell->value, model::number_format_code(format.number_format), model.date_system).text;
}

// ---------------------------------------------------------------- local commits

Result<LocalCommit> plan_local_commit(const model::WorkbookModel& after, const OpList& ops,
                                      const FrozenStructure& frozen) {
  LocalCommit c;
  std::map<std::string, std::string> catalog;
  std::map<std::uint32_t, std::string> keys_by_index;
  std::set<std::tuple<std::uint32_t, DocumentWrite::Target, std::string>> seen;
  auto style_value = [&](std::optional<std::uint32_t> style) -> Result<std::optional<ydoc::Any>> {
    if (!style) return std::nullopt;
    if (*style >= after.styles.cell_xfs.size()) return fail(state_error(fmt::format("cell style index {} is out of range", *style)));
    auto it = keys_by_index.find(*style);
    if (it == keys_by_index.end()) {
      auto e = collab::encode_cell_format(after.styles.cell_format(*style));
      if (!e) return fail(state_error(e.error()));
      catalog.emplace(e->key, e->text);
      it = keys_by_index.emplace(*style, e->key).first;
    }
    return ydoc::Any::string(it->second);
  };
  auto add = [&](std::uint32_t sheet, DocumentWrite::Target t, std::string key, std::optional<ydoc::Any> v) {
    if (!seen.emplace(sheet, t, key).second) return;
    c.writes.push_back({sheet, t, std::move(key), std::move(v)});
  };
  // The literal each cell ends with as the step wrote it: a value its
  // recalculation spilled into a cell the step emptied is no input. (A
  // formula goes with the result it computed.)
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, const model::Cell*> written;
  for (const auto& op : ops)
    if (auto* o = op.get_if<EditOp::SetCell>(); o && o->how != ops::CellWrite::Restyle)
      written.insert_or_assign({o->address.sheet.index, o->address.cell.row, o->address.cell.col}, &o->cell);
  auto cell_writes = [&](std::uint32_t s, std::uint32_t row, std::uint32_t col, bool content) -> Result<void> {
    const model::Cell* cell = after.sheets[s].cell(row, col);
    std::string key = collab::cell_key_text(row, col);
    if (content) {
      auto w = written.find({s, row, col});
      const model::Cell* typed = w != written.end() && !w->second->has_formula() ? w->second : cell;
      add(s, DocumentWrite::Target::Content, key, typed ? collab::encode_cell_content(*typed) : std::nullopt);
    }
    auto style = style_value(cell ? cell->style : std::nullopt);
    if (!style) return fail(style.error());
    add(s, DocumentWrite::Target::Style, std::move(key), std::move(*style));
    return {};
  };
  auto on_sheet = [&](std::uint32_t s) -> Result<void> {
    if (s >= after.sheets.size() || s >= frozen.sheet_keys.size()) return fail(state_error(fmt::format("sheet {} is out of range", s)));
    return {};
  };
  for (const auto& op : ops) {
    if (auto* o = op.get_if<EditOp::SetCell>()) {
      if (auto r = on_sheet(o->address.sheet.index); !r) return fail(r.error());
      if (auto r = cell_writes(o->address.sheet.index, o->address.cell.row, o->address.cell.col, true); !r) return fail(r.error());
    } else if (auto* o = op.get_if<EditOp::SetColumnWidth>()) {
      if (auto r = on_sheet(o->sheet); !r) return fail(r.error());
      const auto& w = after.sheets[o->sheet].column_widths;
      auto it = w.find(o->column);
      add(o->sheet, DocumentWrite::Target::Width, fmt::format("{}", o->column),
          it == w.end() ? std::nullopt : std::optional<ydoc::Any>(ydoc::Any::number(it->second)));
    } else if (auto* o = op.get_if<EditOp::SetRowHeight>()) {
      if (auto r = on_sheet(o->sheet); !r) return fail(r.error());
      const auto& h = after.sheets[o->sheet].row_heights;
      auto it = h.find(o->row);
      add(o->sheet, DocumentWrite::Target::Height, fmt::format("{}", o->row),
          it == h.end() ? std::nullopt : std::optional<ydoc::Any>(ydoc::Any::number(it->second)));
    } else if (op.is<EditOp::PatchStyle>() || op.is<EditOp::SetNumberFormat>() || op.is<EditOp::RestoreFormats>()) {
      std::uint32_t s = 0;
      model::CellRange range;
      std::visit([&](const auto& x) {
        if constexpr (requires { x.range; x.sheet; }) {
          s = static_cast<std::uint32_t>(x.sheet);
          range = x.range;
        }
      }, op.node);
      if (auto r = on_sheet(s); !r) return fail(r.error());
      for (std::uint32_t row = range.start.row; row <= range.end.row; ++row) {
        for (std::uint32_t col = range.start.col; col <= range.end.col; ++col) {
          if (auto r = cell_writes(s, row, col, false); !r) return fail(r.error());
        }
      }
    } else if (auto* o = op.get_if<EditOp::MoveChartFrame>()) {
      if (auto r = on_sheet(o->sheet); !r) return fail(r.error());
      if (o->sheet >= frozen.charts.size() || !(after.sheets[o->sheet].charts == frozen.charts[o->sheet])) {
        return fail(WorkbookError::of(WorkbookErrorKind::CollaborativeStructureChanged));
      }
    } else {
      return fail(WorkbookError::of(WorkbookErrorKind::CollaborativeStructureOperation));
    }
  }
  c.catalog.assign(catalog.begin(), catalog.end());
  return c;
}

Result<bool> apply_untracked_update(const ydoc::Doc& doc, std::span<const std::uint8_t> document_state,
                                    std::span<const std::uint8_t> update) {
  ydoc::Doc scratch(doc.client_id());
  if (auto r = collab::apply_update_as_hydrate(scratch, document_state); !r) return fail(state_error(r.error()));
  auto checked = collab::check_update(update, collab::UpdateLimits::own(update.size()));
  if (!checked) return fail(WorkbookError::invalid_update(checked.error().text));
  auto txn = scratch.transact(collab::kOriginUntracked);
  auto applied = txn.apply_update(*checked);
  txn.commit();
  if (!applied) return fail(WorkbookError::invalid_update(applied.error().display()));
  return !scratch.read().has_pending();
}

std::vector<std::string> WorkbookSession::sheet_ids() const {
  if (const auto& r = mirror_.replica()) return r->frozen.sheet_keys;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < model_.sheets.size(); ++i) out.push_back(fmt::format("sheet:{}", i));
  return out;
}

// ---------------------------------------------------------------- the file's arrays on local steps

namespace {

// Calls f with the cell contents the document holds, read in one transaction.
template <class F>
void with_document_contents(const DocumentMirror& mirror, F&& f) {
  const auto& keys = mirror.replica()->frozen.sheet_keys;
  auto txn = mirror.doc().read();
  auto sheets = txn.get_map(collab::kRootSheets);
  std::vector<std::optional<ydoc::MapRef>> maps;
  for (const auto& key : keys) {
    auto sheet = sheets ? sheets->get_map(txn, key) : std::nullopt;
    maps.push_back(sheet ? sheet->get_map(txn, "contents") : std::nullopt);
  }
  const ContentOf content = [&](const calc::CellKey& k) {
    model::Cell cell;
    if (k.sheet >= maps.size() || !maps[k.sheet]) return cell;
    if (auto v = maps[k.sheet]->get_any(txn, collab::cell_key_text(k.row, k.col))) {
      if (auto c = collab::decode_cell_content(*v)) {
        if (c->first) cell.formula = model::SharedText(*c->first);
        cell.value = std::move(c->second);
      }
    }
    return cell;
  };
  f(content);
}

// The content each cell a step types ends with (its last write), by cell.
std::map<calc::CellKey, model::Cell> typed_contents(const Step& step) {
  std::map<calc::CellKey, model::Cell> out;
  const OpList& ops = step.operations();
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (!step.types(i)) continue;
    const auto& o = ops[i].as<EditOp::SetCell>();
    model::Cell c = o.cell;
    c.style.reset();
    out.insert_or_assign(calc::to_key(o.address), std::move(c));
  }
  return out;
}

std::vector<calc::CellKey> keys_of(const std::map<calc::CellKey, model::Cell>& m) {
  std::vector<calc::CellKey> out;
  out.reserve(m.size());
  for (const auto& [k, c] : m) out.push_back(k);
  return out;
}

// Calls f(written, doc, content) for a step whose typed cells meet one of
// the file's arrays: those cells (sorted), the document's contents, and the
// same with the step's typed contents over them.
template <class F>
void with_step_over_file_arrays(const DocumentMirror& mirror, const model::WorkbookModel& file, const Step& step,
                                F&& f) {
  // A file without arrays (most): nothing to copy out of the step.
  if (std::all_of(file.sheets.begin(), file.sheets.end(), [](const model::Sheet& s) { return s.array_formulas.empty(); }))
    return;
  const auto writes = typed_contents(step);
  const auto written = keys_of(writes);
  if (file_arrays_meeting(file, written).empty()) return;
  with_document_contents(mirror, [&](const ContentOf& doc) {
    const ContentOf content = [&](const calc::CellKey& k) {
      auto it = writes.find(k);
      return it != writes.end() ? it->second : doc(k);
    };
    f(std::span<const calc::CellKey>(written), doc, content);
  });
}

}  // namespace

std::vector<calc::CellKey> WorkbookSession::follow_file_arrays(const Step& step, model::WorkbookModel& after,
                                                               calc::EngineState* engine,
                                                               std::vector<calc::CellKey>* typed) const {
  std::vector<calc::CellKey> inputs;
  if (!is_collaborative() || !source_ || source_->baseline.sheets.empty()) return inputs;
  const model::WorkbookModel& file = source_->baseline;
  with_step_over_file_arrays(mirror_, file, step, [&](std::span<const calc::CellKey> written, const ContentOf& doc,
                                                      const ContentOf& content) {
    const auto plan =
        plan_file_arrays(file, written, [&](const FileArray& a) { return holds_file_array(file, a, doc); }, content);
    auto untyped = [&](const calc::CellKey& k) {
      if (!std::binary_search(written.begin(), written.end(), k)) inputs.push_back(k);
      if (typed) std::erase(*typed, k);
    };
    write_copies(after, plan);
    for (const calc::CellKey& k : plan.copies) {
      if (engine) engine->forget_typed_in(k.sheet, model::CellRange::single(model::cell_ref(k.row, k.col)));
      untyped(k);
    }
    bool ranges = false;
    for (const auto& a : plan.arrays) {
      if (!a.back) continue;
      const calc::CellKey& anchor = a.array.anchor;
      auto stepped = [&](const calc::CellKey& k) { return std::binary_search(written.begin(), written.end(), k); };
      for (const calc::CellKey& k : take_file_range(after, a.array, engine, stepped)) inputs.push_back(k);
      for (const calc::CellKey& k : spills_meeting(after, a.array)) inputs.push_back(k);
      if (engine) {
        engine->forget_retyped(anchor);
        engine->forget_typed_in(anchor.sheet, a.array.range.range);
        engine->forget_blocked(anchor);
      }
      untyped(anchor);
      ranges = true;
    }
    if (engine && ranges) engine->reset_caches(after);
  });
  return inputs;
}

void WorkbookSession::plan_freed_copies(DocumentMirror::Plan& plan, const Step& step) const {
  auto* commit = std::get_if<LocalCommit>(&plan.writes);
  if (!commit || !is_collaborative() || !source_ || source_->baseline.sheets.empty()) return;
  const model::WorkbookModel& file = source_->baseline;
  with_step_over_file_arrays(mirror_, file, step, [&](std::span<const calc::CellKey> written, const ContentOf& doc,
                                                      const ContentOf& content) {
    for (const calc::CellKey& k : freed_copies(file, written, doc, content))
      commit->writes.push_back({k.sheet, DocumentWrite::Target::Content, collab::cell_key_text(k.row, k.col), std::nullopt});
  });
}

// ---------------------------------------------------------------- rebuilds and document undo

std::vector<calc::CellKey> WorkbookSession::stage_remote_model(Installation& change, model::WorkbookModel next,
                                                               bool carry_values) const {
  // Formula results stay where the formula did not change; array ranges are
  // the document's alone: no replica's history decides them.
  if (carry_values) carry_over_cached_values(model_.sheets, next.sheets);
  auto typed = derive_file_arrays(next, source_ ? &source_->baseline : nullptr);
  next.spills_in_reading_order = true;
  change.model = std::move(next);
  change.rows.note_everything();
  change.display.drop = true;
  change.whole_document = true;
  return typed;
}

Result<void> WorkbookSession::rebuild_from_document(std::optional<double> now_serial) {
  auto projection = hydrate_document(mirror_.state(), false, &model_);
  if (!projection) return fail(projection.error());
  Installation change(*this);
  auto typed = stage_remote_model(change, std::move(projection->model));
  change.report = stage_whole_recalc(*change.model, change, now_serial, typed);
  change.frozen = std::move(projection->frozen);
  change.drop_proposals = true;
  written_rows_.reserve(change.rows);
  install(change);
  return {};
}

// The cells behind map keys a document step wrote (each with what it held
// before), as the model should hold them: content read from the document
// where the step changed it, the model's own content where it changed the
// style alone, styles as the model's indexes. None when a key lies outside
// the sheets' cell maps or names a format the model does not hold.
static std::optional<std::vector<DocumentCell>> document_cells(
    const DocumentMirror& mirror, const model::WorkbookModel& model, const read::SourcePackage* source,
    const std::vector<ydoc::UndoManager::TouchedKey>& touched, FileArrayPlan& arrays) {
  const auto& keys = mirror.replica()->frozen.sheet_keys;
  if (keys.size() != model.sheets.size()) return std::nullopt;
  auto txn = mirror.doc().read();
  auto sheets = txn.get_map(collab::kRootSheets);
  auto catalog = txn.get_map(collab::kRootFormats);
  if (!sheets || !catalog) return std::nullopt;
  std::vector<ydoc::MapRef> maps;  // contents, styles of each sheet
  std::map<const void*, std::uint32_t> index;
  for (const auto& key : keys) {
    auto sheet = sheets->get_map(txn, key);
    auto contents = sheet ? sheet->get_map(txn, "contents") : std::nullopt;
    auto styles = sheet ? sheet->get_map(txn, "styles") : std::nullopt;
    if (!contents || !styles) return std::nullopt;
    index.emplace(contents->branch(), static_cast<std::uint32_t>(maps.size()));
    maps.push_back(*contents);
    index.emplace(styles->branch(), static_cast<std::uint32_t>(maps.size()));
    maps.push_back(*styles);
  }
  // Each cell the step wrote, and whether its content changed.
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, bool> cells;
  for (const auto& t : touched) {
    auto it = index.find(t.map);
    if (it == index.end()) return std::nullopt;
    auto rc = collab::parse_cell_key(t.key);
    if (!rc) return std::nullopt;
    const std::uint32_t m = it->second;
    bool& content = cells[{m / 2, rc->first, rc->second}];
    if (m % 2 == 0 && !(maps[m].get_any(txn, t.key) == t.before)) content = true;
  }
  FormatIndexes formats;
  auto content_of = [&](std::uint32_t s, std::uint32_t row, std::uint32_t col) -> std::optional<model::Cell> {
    model::Cell cell;
    if (auto v = maps[2 * s].get_any(txn, collab::cell_key_text(row, col))) {
      auto c = collab::decode_cell_content(*v);
      if (!c) return std::nullopt;
      if (c->first) cell.formula = model::SharedText(*c->first);
      cell.value = std::move(c->second);
    }
    return cell;
  };
  std::vector<DocumentCell> out;
  for (const auto& [at, content] : cells) {
    const auto& [s, row, col] = at;
    const model::Cell* current = model.sheets[s].cell(row, col);
    DocumentCell cell{s, row, col, current ? *current : model::Cell{}, !content};
    if (content) {
      auto c = content_of(s, row, col);
      if (!c) return std::nullopt;
      cell.cell = std::move(*c);
    }
    cell.cell.style.reset();
    if (auto v = maps[2 * s + 1].get_any(txn, collab::cell_key_text(row, col))) {
      if (!v->is_string() || !catalog->contains(txn, v->as_string())) return std::nullopt;
      if (formats.empty()) formats = format_indexes(model.styles);
      auto f = formats.find(v->as_string());
      if (f == formats.end()) return std::nullopt;
      cell.cell.style = f->second;
    }
    out.push_back(std::move(cell));
  }
  arrays = file_arrays_after(model, source, cells, [&](const calc::CellKey& k) {
    auto cell = k.sheet < keys.size() ? content_of(k.sheet, k.row, k.col) : std::nullopt;
    return cell ? std::move(*cell) : model::Cell{};
  });
  return out;
}

Result<EditOutcome> WorkbookSession::collaborative_history_step(bool is_redo, std::optional<double> now_serial) {
  if ((is_redo ? mirror_.state().document_redo : mirror_.state().document_undo).empty()) return EditOutcome{};
  const bool heard = has_change_listeners(*listeners_);
  ydoc::StateVector before;
  if (heard) {
    auto txn = mirror_.doc().read();
    before = txn.state_vector();
  }
  EditOutcome out;
  std::string payload;
  // The document changes first here (its undo manager works on it in place).
  // Should anything refuse the step after that, the document takes the
  // opposite step, which gives back its content and its history at the cost
  // of what the step wrote (a copy of the document taken beforehand would
  // cost the whole document on every step). Should that fail too, the
  // workbook is rebuilt from the document so the two agree.
  bool stepped = false;
  auto step_back = [&] {
    stepped = false;
    mirror_.set_model_behind(true);
    if (auto back = mirror_.step_document_history(!is_redo); back && *back) {
      mirror_.set_model_behind(false);
      return;
    }
    try {
      (void)rebuild_from_document(now_serial);
    } catch (...) {
      // Out of memory: the next peer update brings the model up to the document.
    }
  };
  auto refuse = [&](WorkbookError cause) -> Result<EditOutcome> {
    step_back();
    return fail(std::move(cause));
  };
  try {
    std::optional<std::vector<ydoc::UndoManager::TouchedKey>> touched;
    auto changed = mirror_.step_document_history(is_redo, &touched);
    if (!changed) return fail(changed.error());
    if (!*changed) return EditOutcome{};
    stepped = true;
    const auto active_name = active_sheet_name();
    // Cells alone: the keys the step wrote are read back and written in place
    // as the cell road writes a peer's (what a peer taking the step's update
    // does), at the cost of those cells; arrays and spills the step did not
    // touch stay as they are.
    std::optional<std::vector<DocumentCell>> given;
    FileArrayPlan arrays;
    if (touched) {
      engine();
      given = document_cells(mirror_, model_, source_.get(), *touched, arrays);
    }
    std::optional<collab::WorkbookProjection> projection;
    if (!given) {
      auto p = hydrate_document(mirror_.state(), true, &model_);
      if (!p) return refuse(p.error());
      if (!(p->frozen == replica()->frozen)) return refuse(WorkbookError::of(WorkbookErrorKind::CollaborativeStructureChanged));
      projection = std::move(*p);
    }
    Installation change(*this);
    if (given) {
      change.journal.emplace(model_);
      change.engine_touched = true;
      auto report = write_document_cells(model_, *engine_, std::move(*given), arrays, now_serial,
                                         typed_style_in(*this, model_),
                                         [&](std::span<const model::CellAddress> written) {
                                           return name_table_columns(model_, &*change.journal, written);
                                         },
                                         [&](calc::EngineState& eng, calc::CalculationReport& r) {
                                           name_table_columns_after_run(model_, &*change.journal, eng, r, now_serial);
                                         });
      out = EditOutcome{report.changed, report.cycles, report.limited, true};
      change.rows.note_cells(report.changed);
      change.report = std::move(report);
      change.display.drop = true;
    } else {
      auto typed = stage_remote_model(change, std::move(projection->model));
      auto& next = *change.model;
      auto report = stage_whole_recalc(next, change, now_serial, typed);
      out = EditOutcome{changed_cells_between(model_.sheets, next.sheets), report.cycles, report.limited, true};
      change.report = std::move(report);
      change.active_sheet = active_sheet_in(next, active_name);
    }
    // The listeners' payload is a diff, which walks the whole document for
    // its delete set: made only when someone listens.
    if (heard) {
      auto txn = mirror_.doc().read();
      auto diff = txn.encode_state_as_update(before);
      payload.assign(diff.begin(), diff.end());
    }
    written_rows_.reserve(change.rows);
    install(change);
    stepped = false;
  } catch (...) {
    if (stepped) step_back();
    throw;
  }
  if (heard) notify_change_listeners(*listeners_, ChangeEvent{std::move(payload), ChangeKind::LocalChange});
  return out;
}

// ---------------------------------------------------------------- peer updates

struct WorkbookSession::RemoteApplication {
  std::vector<std::uint8_t> delta;  // what the document gains now (the listeners' payload)
  ydoc::Update update;              // the peer's update, integrated whole: what waits, waits in the document
  std::uint64_t update_bytes = 0;
  model::WorkbookModel model;
  FrozenStructure frozen;
  std::uint64_t document_bytes = 0;
  std::uint64_t state_vector_entries = 0;
  // What would wait in the document afterwards.
  std::uint64_t pending_structs = 0;
  std::uint64_t pending_bytes = 0;
  bool changed = false;
  bool pending = false;
  // Parts of it would wait, and what integrates now leaves a document the
  // workbook cannot be read from yet: the update waits beside the document,
  // retried whole as later ones arrive.
  bool waits_beside = false;
};

Result<void> WorkbookSession::check_remote_projection(const model::WorkbookModel& m) const {
  if (auto v = validate_workbook(m); !v) return fail(v.error());
  if (!source_) {
    for (const auto& s : m.sheets) {
      if (!s.charts.empty()) {
        return fail(WorkbookError::invalid_operation(
            "charts can only be preserved from a source package, and this workbook has none"));
      }
    }
  }
  for (const auto& s : m.sheets) {
    for (const auto& f : s.charts) {
      std::string key = chart_frame_name(f);
      auto pin = std::find_if(pins_.begin(), pins_.end(), [&](const ChartPin& p) { return p.key == key; });
      if (pin != pins_.end() && chart_anchor_eq(pin->anchor, f.anchor)) continue;
      if (auto v = validate_chart_anchor(f.anchor); !v) {
        return fail(WorkbookError::invalid_operation(fmt::format("remote update repins {}: {}", f.part, v.error().display())));
      }
    }
  }
  return {};
}

namespace {

Result<ydoc::Update> check_peer_update(std::span<const std::uint8_t> update) {
  auto checked = collab::check_update(update, collab::UpdateLimits::peer(update.size()));
  if (!checked) return fail(WorkbookError::invalid_update(checked.error().text));
  return std::move(*checked);
}

}  // namespace

Result<WorkbookSession::RemoteApplication> WorkbookSession::apply_remote_update(
    ydoc::Update update, std::uint64_t bytes, const std::vector<std::uint8_t>* encoded) const {
  ydoc::StateVector v0;
  {
    auto txn = mirror_.doc().read();
    v0 = txn.state_vector();
  }
  std::vector<std::uint8_t> own;
  if (!encoded) {
    own = mirror_.encode_whole();
    encoded = &own;
  }
  auto scratch = std::make_shared<ydoc::Doc>(mirror_.doc().client_id());
  if (auto r = collab::apply_update_as_hydrate(*scratch, *encoded); !r) return fail(state_error(r.error()));
  // What waits in the document waits in the scratch copy too: the update may let it go on.
  if (auto txn = mirror_.doc().read(); txn.has_pending()) {
    if (auto r = collab::apply_update_as_hydrate(*scratch, txn.encode_pending()); !r) return fail(state_error(r.error()));
  }
  {
    auto txn = scratch->transact(collab::kOriginRemote);
    auto applied = txn.apply_update(update);
    txn.commit();
    if (!applied) return fail(WorkbookError::invalid_update(applied.error().display()));
  }
  collab::Replica sr;
  sr.document = scratch;
  sr.base = mirror_.state().base;
  RemoteApplication out;
  out.update_bytes = bytes;
  {
    auto txn = scratch->read();
    out.pending = txn.has_pending();
    out.pending_structs = txn.pending_struct_count();
    out.pending_bytes = txn.encoded_pending_size();
  }
  if (auto u = collab::upgrade_document_schema(sr); !u && !out.pending) return fail(state_error(u.error()));
  ydoc::StateVector v1;
  {
    auto txn = scratch->read();
    out.document_bytes = txn.encoded_state_size();
    out.delta = txn.encode_state_as_update(v0);
    v1 = txn.state_vector();
    out.state_vector_entries = v1.size();
  }
  // Nothing the workbook reads changes now: the model stays as it is.
  auto no_change = [&](bool waits_beside) -> Result<RemoteApplication> {
    out.frozen = replica()->frozen;
    out.delta = kEmptyUpdate;
    out.waits_beside = waits_beside;
    out.update = std::move(update);
    return std::move(out);
  };
  if (auto e = malformed_style(*scratch)) return fail(std::move(*e));
  auto differs = [&](const collab::WorkbookProjection& p) -> Result<bool> {
    if (!(v1 == v0)) return true;
    // Deletions of content the workbook never reads change the document alone.
    if (!(scratch->read().delete_set() == mirror_.state().doc->read().delete_set())) return true;
    auto own_projection = hydrate_document(mirror_.state(), true, &model_);
    if (!own_projection) return fail(own_projection.error());
    return !(own_projection->model == p.model) || !(own_projection->frozen == p.frozen);
  };
  if (out.pending) {
    if (out.delta == kEmptyUpdate) return no_change(false);
    auto h = collab::hydrate_workbook(*scratch, *mirror_.state().base, true, &model_);
    if (!h) return no_change(true);
    auto d = differs(*h);
    if (!d) return fail(d.error());
    if (!*d) return no_change(false);
    out.changed = true;
    out.model = std::move(h->model);
    out.frozen = std::move(h->frozen);
  } else {
    auto h = collab::hydrate_workbook(*scratch, *mirror_.state().base, true, &model_);
    if (!h) return fail(state_error(h.error()));
    auto d = differs(*h);
    if (!d) return fail(d.error());
    out.changed = *d;
    out.model = std::move(h->model);
    out.frozen = std::move(h->frozen);
  }
  if (auto e = collab::check_collaboration_limits(out.document_bytes, out.state_vector_entries)) {
    return fail(replica_error(*e));
  }
  if (auto v = check_remote_projection(out.model); !v) return fail(state_error(v.error().display()));
  out.update = std::move(update);
  return out;
}

Result<EditOutcome> WorkbookSession::apply_remote_to_workbook(RemoteApplication r, std::optional<double> now_serial) {
  if (!r.changed) {
    // Only what waits: the document keeps it until its predecessors arrive.
    if (r.pending && !r.waits_beside) {
      if (auto applied = mirror_.integrate(r.update, r.update_bytes); !applied) return fail(applied.error());
    }
    return EditOutcome{};
  }
  Installation change(*this);
  auto typed = stage_remote_model(change, std::move(r.model));
  auto& next = *change.model;
  auto report = stage_whole_recalc(next, change, now_serial, typed);
  report.changed = changed_cells_between(model_.sheets, next.sheets);
  // The document takes what the scratch copy gained: the peer's update as it
  // integrated and what the schema upgrade wrote over it. What still waits of
  // it goes in after, to wait in the document (unless it waits beside it).
  auto delta = collab::check_update(r.delta, collab::UpdateLimits::own(r.delta.size()));
  if (!delta) return fail(WorkbookError::invalid_update(delta.error().text));
  EditOutcome out{report.changed, report.cycles, report.limited, true};
  change.report = std::move(report);
  change.history.kind = HistoryChange::Kind::Clear;
  change.clear_sheet_order_history = true;
  change.version_id = base::random_hex_id();
  std::string payload(r.delta.begin(), r.delta.end());
  written_rows_.reserve(change.rows);
  // The document comes last: it cannot be taken back.
  auto applied = mirror_.integrate(*delta, r.delta.size());
  if (!applied) return fail(applied.error());
  // The scratch copy took the same update on the same state: it integrates
  // here as it did there, and what it brings beyond the delta only waits.
  if (r.pending && !r.waits_beside) (void)mirror_.integrate(r.update, r.update_bytes);
  install(change);
  notify_change_listeners(*listeners_, ChangeEvent{std::move(payload), ChangeKind::PeerUpdate});
  return out;
}

Result<bool> WorkbookSession::integrate_pending_updates(const FrozenStructure& frozen, std::optional<double> now_serial) {
  bool applied = false;
  std::optional<std::vector<std::uint8_t>> encoded;
  std::size_t i = 0;
  while (i < mirror_.pending().size()) {
    if (!encoded) encoded = mirror_.encode_whole();
    const auto& waiting = mirror_.pending()[i];
    auto checked = check_peer_update(waiting);
    auto r = checked ? apply_remote_update(std::move(*checked), waiting.size(), &*encoded)
                     : Result<RemoteApplication>(fail(checked.error()));
    if (!r || !(r->frozen == frozen)) {
      mirror_.erase_pending(i);
      continue;
    }
    if (r->waits_beside && !r->changed) {
      ++i;
      continue;
    }
    if (!r->waits_beside) mirror_.erase_pending(i);
    const bool changed = r->changed;
    auto o = apply_remote_to_workbook(std::move(*r), now_serial);
    if (!o) return fail(o.error());
    applied = applied || changed;
    encoded.reset();
    i = 0;
  }
  return applied;
}

std::optional<Result<EditOutcome>> WorkbookSession::first_sync(const ydoc::Update& update,
                                                               const FrozenStructure& frozen,
                                                               std::optional<double> now_serial) {
  const DocumentState& current = mirror_.state();
  // The peer's document stands in for ours only when it holds our items as
  // we hold them: a resend of them with other content must change nothing
  // (as in Yjs, items a document holds stand), which the general road does.
  if (!current.doc->read().resends_alike(update, current.base->bootstrap_client_id)) return std::nullopt;
  auto fresh = std::make_shared<ydoc::Doc>(current.doc->client_id());
  {
    auto txn = fresh->transact(collab::kOriginHydrate);
    auto applied = txn.apply_update(update);
    txn.commit();
    if (!applied) return std::nullopt;
  }
  {
    auto txn = fresh->read();
    // A peer document that still waits for parts it lacks is not a whole
    // document: the general road keeps what it cannot integrate yet.
    if (txn.has_pending()) return std::nullopt;
    if (!collab::check_document_roots(txn)) return std::nullopt;
    auto meta = txn.get_map(collab::kRootMeta);
    if (!meta || !txn.has_root(collab::kRootMeta)) return std::nullopt;
    if (!collab::check_map_keys(*meta, txn, {"baseFingerprint", "schemaVersion", "structureGeneration"}, std::nullopt,
                                "workbook metadata")) {
      return std::nullopt;
    }
  }
  if (auto e = malformed_style(*fresh)) return Result<EditOutcome>(fail(std::move(*e)));
  collab::Replica scratch;
  scratch.document = fresh;
  scratch.base = current.base;
  if (auto u = collab::upgrade_document_schema(scratch); !u) return Result<EditOutcome>(fail(state_error(u.error())));
  // A document that passes the strict checks hydrates to the same workbook leniently.
  auto projection = collab::hydrate_workbook(*fresh, *current.base, true, &model_);
  if (!projection) return Result<EditOutcome>(fail(state_error(projection.error())));
  if (!projection->frozen.same_sheets(frozen)) {
    return Result<EditOutcome>(fail(WorkbookError::of(WorkbookErrorKind::CollaborativeStructureChanged)));
  }
  Installation change(*this);
  // The values the file cached are not what the peer's document holds: a
  // formula no run computes reads the document's, as on every replica.
  auto typed = stage_remote_model(change, std::move(projection->model), false);
  auto& next = *change.model;
  if (auto v = check_remote_projection(next); !v) return Result<EditOutcome>(fail(state_error(v.error().display())));
  auto whole = [&] {
    auto txn = fresh->read();
    return txn.encode_state_as_update();
  }();
  if (auto e = collab::check_collaboration_limits(whole.size(), collab::state_vector_size(scratch))) {
    return Result<EditOutcome>(fail(replica_error(*e)));
  }
  auto report = stage_whole_recalc(next, change, now_serial, typed);
  report.changed = changed_cells_between(model_.sheets, next.sheets);
  change.keep_replaced = true;
  DocumentState installed;
  installed.doc = std::move(fresh);
  installed.base = current.base;
  installed.counter = current.counter;
  change.document = std::move(installed);
  change.frozen = std::move(projection->frozen);
  change.report = std::move(report);
  change.history.kind = HistoryChange::Kind::Clear;
  change.drop_proposals = true;
  change.bump_version = false;
  change.version_id = base::random_hex_id();
  std::string payload(whole.begin(), whole.end());
  EditOutcome synced{change.report->changed, change.report->cycles, change.report->limited, true};
  written_rows_.reserve(change.rows);
  install(change);
  notify_change_listeners(*listeners_, ChangeEvent{std::move(payload), ChangeKind::PeerUpdate});
  // Updates that waited for the peer's document are tried against it now.
  auto p = integrate_pending_updates(replica()->frozen, now_serial);
  if (!p) return Result<EditOutcome>(fail(p.error()));
  if (!*p) return Result<EditOutcome>(std::move(synced));
  EditOutcome out;
  out.changed = changed_cells_between(change.replaced->sheets, model_.sheets);
  out.cycles = last_calculation_.cycles;
  out.limited = last_calculation_.limited;
  out.applied = true;
  return Result<EditOutcome>(std::move(out));
}

std::optional<Result<EditOutcome>> WorkbookSession::apply_cell_update(const ydoc::Update& update,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      std::optional<double> now_serial) {
  // Updates waiting beside the document are retried by the general road.
  if (!mirror_.pending().empty()) return std::nullopt;
  const auto& keys = replica()->frozen.sheet_keys;
  if (keys.size() != model_.sheets.size()) return std::nullopt;
  const ydoc::Doc& doc = mirror_.doc();
  std::vector<ydoc::MapRef> maps;
  std::optional<ydoc::MapRef> catalog;
  {
    auto txn = doc.read();
    auto sheets = txn.get_map(collab::kRootSheets);
    catalog = txn.get_map(collab::kRootFormats);
    if (!sheets || !catalog) return std::nullopt;
    for (const auto& key : keys) {
      auto sheet = sheets->get_map(txn, key);
      auto contents = sheet ? sheet->get_map(txn, "contents") : std::nullopt;
      auto styles = sheet ? sheet->get_map(txn, "styles") : std::nullopt;
      if (!contents || !styles) return std::nullopt;
      maps.push_back(*contents);
      maps.push_back(*styles);
    }
  }
  // The general road checks the document's size and client count after the
  // update; this road must not let a peer past them either, so anything that
  // could reach them goes there.
  const std::uint64_t growth = DocumentMirror::update_growth(update, bytes.size());
  {
    auto txn = doc.read();
    const auto sv = txn.state_vector();
    std::uint64_t entries = sv.size();
    for (const auto& [client, blocks] : update.clients) entries += sv.contains(client) ? 0 : 1;
    if (collab::check_collaboration_limits(0, entries)) return std::nullopt;
  }
  if (mirror_.size_past_limit(growth)) return std::nullopt;
  static constexpr std::string_view kReadRoots[] = {collab::kRootMeta, collab::kRootFormats, collab::kRootOrder,
                                                    collab::kRootSheets};
  auto writes = ydoc::plain_map_writes(doc, update, maps, kReadRoots);
  if (!writes) return std::nullopt;
  if (writes->leaves_pending) {
    // What waits stays in the document, retried there as its predecessors
    // arrive; the general road refuses an update that passes the caps on it.
    auto txn = doc.read();
    std::uint64_t blocks = 0;
    for (const auto& [client, list] : update.clients) blocks += list.size();
    if (txn.pending_struct_count() + blocks >= collab::kMaxPendingUpdates) return std::nullopt;
    if (txn.encoded_pending_size() + bytes.size() > kMaxCollaborationBytes) return std::nullopt;
  }
  if (writes->touched.empty()) {
    // Nothing the workbook reads: the document alone takes it.
    if (!writes->elsewhere) {
      if (writes->leaves_pending) {
        if (auto applied = mirror_.integrate(update, bytes.size()); !applied) return Result<EditOutcome>(fail(applied.error()));
      }
      return Result<EditOutcome>(EditOutcome{});
    }
    Installation change(*this);
    change.history.kind = HistoryChange::Kind::Clear;
    change.clear_sheet_order_history = true;
    change.version_id = base::random_hex_id();
    std::string payload(bytes.begin(), bytes.end());
    if (auto applied = mirror_.integrate(update, bytes.size()); !applied) return Result<EditOutcome>(fail(applied.error()));
    install(change);
    notify_change_listeners(*listeners_, ChangeEvent{std::move(payload), ChangeKind::PeerUpdate});
    EditOutcome out;
    out.applied = true;
    return Result<EditOutcome>(std::move(out));
  }
  // Format key -> the lowest style index of that format in the model.
  FormatIndexes formats;
  auto format_index = [&](std::string_view key) -> std::optional<std::optional<std::uint32_t>> {
    if (formats.empty()) formats = format_indexes(model_.styles);
    auto it = formats.find(key);
    if (it == formats.end()) return std::nullopt;
    return it->second;
  };
  // Every value a key may end up holding must be one hydration accepts.
  {
    auto txn = doc.read();
    for (const auto& [entry, value] : writes->values) {
      auto rc = collab::parse_cell_key(entry.key);
      if (!rc) return std::nullopt;
      if (entry.map % 2 == 0) {
        auto c = collab::decode_cell_content(value);
        if (!c) return std::nullopt;
        model::Cell probe;
        if (c->first) probe.formula = model::SharedText(*c->first);
        probe.value = c->second;
        if (!check_cell_input_limits(probe)) return std::nullopt;
      } else {
        // A format the catalog or the model lacks: the general road reads it.
        if (!value.is_string()) return std::nullopt;
        if (!catalog->contains(txn, value.as_string()) || !format_index(value.as_string())) return std::nullopt;
      }
    }
  }
  engine();
  // The cells come from the document after the update, so the document goes
  // first here; should anything fail after it, the model lags the document
  // until the next peer update rebuilds it.
  if (auto applied = mirror_.integrate(update, bytes.size()); !applied) return Result<EditOutcome>(fail(applied.error()));
  mirror_.set_model_behind(true);
  Installation change(*this);
  // Cell writes only: written in place under a journal.
  change.journal.emplace(model_);
  std::vector<DocumentCell> given;
  FileArrayPlan arrays;
  {
    auto txn = doc.read();
    auto content_of = [&](std::uint32_t s, std::uint32_t row, std::uint32_t col) {
      model::Cell cell;
      if (auto v = maps[2 * s].get_any(txn, collab::cell_key_text(row, col))) {
        auto c = collab::decode_cell_content(*v);
        if (c) {
          if (c->first) cell.formula = model::SharedText(*c->first);
          cell.value = std::move(c->second);
        }
      }
      return cell;
    };
    // Each touched cell, and whether its content was (else its style alone).
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>, bool> cells;
    for (const auto& t : writes->touched) {
      auto rc = collab::parse_cell_key(t.key);
      if (rc) cells[{static_cast<std::uint32_t>(t.map / 2), rc->first, rc->second}] |= t.map % 2 == 0;
    }
    for (const auto& [at, content] : cells) {
      const auto& [s, row, col] = at;
      model::Cell cell = content_of(s, row, col);
      std::string key = collab::cell_key_text(row, col);
      if (auto v = maps[2 * s + 1].get_any(txn, key); v && v->is_string() && catalog->contains(txn, v->as_string())) {
        if (auto idx = format_index(v->as_string())) cell.style = *idx;
      }
      if (!content) {
        // Restyled alone: the content stays as the model holds it.
        const model::Cell* current = model_.sheets[s].cell(row, col);
        auto style = cell.style;
        cell = current ? *current : model::Cell{};
        cell.style = style;
      }
      given.push_back({s, row, col, std::move(cell), !content});
    }
    arrays = file_arrays_after(model_, source_.get(), cells,
                               [&](const calc::CellKey& k) { return content_of(k.sheet, k.row, k.col); });
  }
  change.engine_touched = true;
  auto report = write_document_cells(model_, *engine_, std::move(given), arrays, now_serial,
                                     typed_style_in(*this, model_),
                                     [&](std::span<const model::CellAddress> written) {
                                       return name_table_columns(model_, &*change.journal, written);
                                     },
                                     [&](calc::EngineState& eng, calc::CalculationReport& r) {
                                       name_table_columns_after_run(model_, &*change.journal, eng, r, now_serial);
                                     });
  EditOutcome out{report.changed, report.cycles, report.limited, true};
  change.rows.note_cells(report.changed);
  change.report = std::move(report);
  change.display.drop = true;
  change.history.kind = HistoryChange::Kind::Clear;
  change.clear_sheet_order_history = true;
  change.version_id = base::random_hex_id();
  std::string payload(bytes.begin(), bytes.end());
  written_rows_.reserve(change.rows);
  install(change);
  mirror_.set_model_behind(false);
  notify_change_listeners(*listeners_, ChangeEvent{std::move(payload), ChangeKind::PeerUpdate});
  return Result<EditOutcome>(std::move(out));
}

Result<EditOutcome> WorkbookSession::apply_update(std::span<const std::uint8_t> update,
                                                  std::optional<double> now_serial) {
  if (update.size() > kMaxCollaborationBytes) return fail(WorkbookError::data_too_large(update.size(), kMaxCollaborationBytes));
  if (!is_collaborative()) return fail(WorkbookError::of(WorkbookErrorKind::NotCollaborative));
  // A model that lags its document takes the general road, whose model is
  // the whole document's.
  const bool behind = mirror_.model_behind();
  FrozenStructure frozen = replica()->frozen;
  // Decoded and checked once, whichever road takes it (bytes that wait
  // beside the document passed this check when they came).
  auto checked = check_peer_update(update);
  if (!checked) return fail(checked.error());
  mirror_.forget_pending(update);
  bool bootstrap_only = false;
  {
    auto txn = mirror_.doc().read();
    auto sv = txn.state_vector();
    bootstrap_only = sv.size() == 1 && sv.get(mirror_.state().base->bootstrap_client_id) > 0 &&
                     txn.delete_set().empty() && !txn.has_pending();
  }
  if (bootstrap_only && !behind) {
    if (auto r = first_sync(*checked, frozen, now_serial)) return std::move(*r);
  }
  if (mirror_.incremental_remote() && !behind) {
    if (auto r = apply_cell_update(*checked, update, now_serial)) return std::move(*r);
  }
  auto r = apply_remote_update(std::move(*checked), update.size(), nullptr);
  if (!r) return fail(r.error());
  if (!(r->frozen == frozen)) return fail(WorkbookError::of(WorkbookErrorKind::CollaborativeStructureChanged));
  if (behind) r->changed = true;
  bool applied = false;
  EditOutcome outcome;
  if (r->pending) {
    // What would wait afterwards: structs in the document (the update's own
    // among them) and updates beside it, each counted as one update.
    std::uint64_t n = r->pending_structs + mirror_.pending().size() + (r->waits_beside ? 1 : 0);
    std::uint64_t total = r->pending_bytes + (r->waits_beside ? update.size() : 0);
    for (const auto& p : mirror_.pending()) total = std::min<std::uint64_t>(total + p.size(), UINT64_MAX / 2);
    std::uint64_t n_before = mirror_.pending().size(), total_before = 0;
    {
      auto txn = mirror_.doc().read();
      n_before += txn.pending_struct_count();
      total_before = txn.encoded_pending_size();
    }
    if (n > n_before && n > collab::kMaxPendingUpdates) {
      return fail(WorkbookError::pending_updates_too_many(n, collab::kMaxPendingUpdates));
    }
    if (total > total_before && total > kMaxCollaborationBytes) {
      return fail(WorkbookError::data_too_large(total, kMaxCollaborationBytes));
    }
  }
  // The sheets as they were, for an outcome that spans the updates waiting
  // beside the document too; none wait, none come in.
  std::optional<std::vector<model::Sheet>> old_sheets;
  if (!mirror_.pending().empty() || r->waits_beside) old_sheets = model_.sheets;
  if (r->waits_beside) {
    std::vector<std::uint8_t> waiting(update.begin(), update.end());
    mirror_.reserve_pending();
    if (r->changed) {
      auto o = apply_remote_to_workbook(std::move(*r), now_serial);
      if (!o) return fail(o.error());
      applied = o->applied;
      outcome = std::move(*o);
    }
    mirror_.add_pending(std::move(waiting));
  } else {
    auto o = apply_remote_to_workbook(std::move(*r), now_serial);
    if (!o) return fail(o.error());
    applied = o->applied;
    outcome = std::move(*o);
  }
  auto p = integrate_pending_updates(frozen, now_serial);
  if (!p) return fail(p.error());
  if (!*p) return applied ? std::move(outcome) : EditOutcome{};
  // Pending updates came in as well: the outcome spans every change.
  EditOutcome out;
  out.changed = changed_cells_between(*old_sheets, model_.sheets);
  out.cycles = last_calculation_.cycles;
  out.limited = last_calculation_.limited;
  out.applied = true;
  return out;
}

}  // namespace vantreo::session
