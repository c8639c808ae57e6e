#include "session/document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "collab/catalog.hpp"
#include "collab/encode.hpp"
#include "collab/layout.hpp"
#include "session/room.hpp"

namespace vantreo::session {

collab::Replica replica_view(const DocumentState& state) {
  collab::Replica r;
  r.document = state.doc;
  r.base = state.base;
  r.sheet_order_undo = state.sheet_order_undo;
  r.sheet_order_redo = state.sheet_order_redo;
  r.document_undo = state.document_undo;
  r.document_redo = state.document_redo;
  return r;
}

Result<collab::WorkbookProjection> hydrate_document(const DocumentState& state, bool strict,
                                                    const model::WorkbookModel* keep_styles_from) {
  auto p = collab::hydrate_workbook(*state.doc, *state.base, strict, keep_styles_from);
  if (!p) return fail(WorkbookError::collaborative_state(std::move(p.error().text)));
  return std::move(*p);
}

WorkbookError replica_error(const collab::ReplicaError& e) {
  using K = collab::ReplicaError::Kind;
  switch (e.kind) {
    case K::ClientIdConflict: return WorkbookError::client_id_conflict(e.value);
    case K::InvalidStateVector: return WorkbookError::invalid_state_vector(e.text);
    case K::InvalidUpdate: return WorkbookError::invalid_update(e.text);
    case K::CollaborationDataTooLarge: return WorkbookError::data_too_large(e.value, e.limit);
    case K::CollaborativeState: break;
  }
  return WorkbookError::collaborative_state(e.text);
}

namespace {

// The survey of every read cell, for an open whose validation gave none.
ReadCellSurvey survey_read_cells(const model::WorkbookModel& m) {
  ReadCellSurvey out(m.styles.cell_xfs.size());
  for (const auto& s : m.sheets)
    for (const auto& e : s.cells) {
      model::prefetch_entries_after(e);
      out.see(e);
      if (!out.come_back()) return out;
    }
  return out;
}

// What hydration makes of a read style index, for a cell with content and
// for one with a style only (none: the cell is left out).
struct StyleOutcome {
  std::optional<std::uint32_t> with_content;
  std::optional<std::uint32_t> style_only;
  bool dropped = false;
};

// The read workbook without its cells, plus one cell with content and one
// with a style only per style index the cells use, laid out from A1 on.
struct Skeleton {
  model::WorkbookModel model;
  std::vector<std::uint32_t> styles;  // in layout order
  static constexpr std::uint32_t kPerRow = model::kMaxColumns / 2;
  static model::CellRef position(std::size_t k, bool style_only) {
    return model::cell_ref(static_cast<std::uint32_t>(k / kPerRow),
                           static_cast<std::uint32_t>(k % kPerRow) * 2 + (style_only ? 1 : 0));
  }
};

Skeleton skeleton_of(const model::WorkbookModel& read, std::vector<std::uint32_t> styles) {
  Skeleton sk;
  sk.model = read;
  sk.styles = std::move(styles);
  for (auto& s : sk.model.sheets) s.cells.clear();
  auto& first = sk.model.sheets.front().cells;
  for (std::size_t k = 0; k < sk.styles.size(); ++k) {
    model::Cell content = model::Cell::constant(model::CellValue::number(0));
    content.style = sk.styles[k];
    model::Cell style_only;
    style_only.style = sk.styles[k];
    auto a = Skeleton::position(k, false), b = Skeleton::position(k, true);
    first.insert_or_assign(a.row, a.col, std::move(content));
    first.insert_or_assign(b.row, b.col, std::move(style_only));
  }
  return sk;
}

// The read cells as hydration gives them back, sharing their storage where
// nothing changes; `kept` says every style comes back as it is, so no cell changes.
model::CellMap hydrated_cells(const model::CellMap& read, const std::vector<std::optional<StyleOutcome>>& outcome,
                              bool kept) {
  model::CellMap out = read;
  if (kept) return out;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint32_t>>> restyle;
  std::vector<std::uint64_t> drop;
  for (const auto& e : read) {
    if (!e.cell.style) continue;
    const StyleOutcome& o = *outcome[*e.cell.style];
    bool only = !e.cell.has_formula() && e.cell.value.is_empty();
    if (only && o.dropped) drop.push_back(e.key);
    else if (auto want = only ? o.style_only : o.with_content; want != e.cell.style) restyle.emplace_back(e.key, want);
  }
  for (auto k : drop) out.erase(static_cast<std::uint32_t>(k >> 32), static_cast<std::uint32_t>(k));
  for (const auto& [k, style] : restyle) out.find_mut(static_cast<std::uint32_t>(k >> 32), static_cast<std::uint32_t>(k))->style = style;
  return out;
}

// Hydrates a freshly bootstrapped document of `read` without decoding its
// cells: everything else is hydrated (strictly) from the bootstrap of the
// skeleton, whose documents differ from the real one only in the cells and
// the IDs; the skeleton's cells tell what hydration does to each style.
collab::Expected<collab::WorkbookProjection> hydrate_fresh(const ydoc::Doc& doc, const collab::WorkbookBase& base,
                                                          const model::WorkbookModel& read,
                                                          std::vector<std::uint32_t> styles) {
  Skeleton sk = skeleton_of(read, std::move(styles));
  auto skeleton_doc = collab::bootstrap_document(sk.model, base.base_fingerprint, base.bootstrap_client_id);
  if (!skeleton_doc) return std::unexpected(skeleton_doc.error());
  auto p = collab::hydrate_workbook(**skeleton_doc, base, true, &sk.model);
  if (!p) return std::unexpected(std::move(p.error()));
  if (p->model.sheets.size() != read.sheets.size()) return collab::document_error("sheet count differs after hydration");
  std::vector<std::optional<StyleOutcome>> outcome(read.styles.cell_xfs.size());
  const auto& first = p->model.sheets.front().cells;
  bool kept = true;
  for (std::size_t k = 0; k < sk.styles.size(); ++k) {
    StyleOutcome o;
    auto a = Skeleton::position(k, false), b = Skeleton::position(k, true);
    if (const model::Cell* c = first.find(a.row, a.col)) o.with_content = c->style;
    if (const model::Cell* c = first.find(b.row, b.col)) o.style_only = c->style;
    else o.dropped = true;
    kept = kept && !o.dropped && o.with_content == sk.styles[k] && o.style_only == sk.styles[k];
    outcome[sk.styles[k]] = o;
  }
  for (std::size_t i = 0; i < read.sheets.size(); ++i)
    p->model.sheets[i].cells = hydrated_cells(read.sheets[i].cells, outcome, kept);
  // The branch IDs are the real document's.
  p->frozen.identities.clear();
  auto txn = doc.read();
  auto sheets = txn.get_map(collab::kRootSheets);
  if (!sheets) return collab::document_error("missing sheet map");
  std::string failure;
  sheets->for_each(txn, [&](std::string_view key, const ydoc::Value& v) {
    if (!failure.empty()) return;
    if (!v.is_map()) {
      failure = fmt::format("sheet {} is not a map", key);
      return;
    }
    auto id = collab::sheet_map_identity(v.map(), txn);
    if (!id) {
      failure = std::move(id.error().text);
      return;
    }
    p->frozen.identities.emplace(std::string(key), std::move(*id));
  });
  if (!failure.empty()) return collab::document_error(std::move(failure));
  return p;
}

std::expected<collab::OpenedReplica, collab::ReplicaError> open_fast(
    const model::WorkbookModel& read_model, std::vector<std::uint32_t> styles, const collab::AuthoredSizes& authored_sizes,
    const std::optional<model::Stylesheet>& authored_stylesheet, std::optional<std::uint64_t> local_client) {
  auto replica = collab::bootstrap_replica(read_model, authored_sizes, authored_stylesheet, local_client, true);
  if (!replica) return std::unexpected(std::move(replica.error()));
  collab::OpenedReplica out;
  out.replica = std::move(*replica);
  auto hydrated = hydrate_fresh(*out.replica.document, *out.replica.base, read_model, std::move(styles));
  if (!hydrated) return std::unexpected(collab::ReplicaError::state(std::move(hydrated.error())));
  out.projection = std::move(*hydrated);
  return out;
}

bool is_structural_kind(ops::EditKind k) {
  switch (k) {
    case ops::EditKind::InsertRows: case ops::EditKind::DeleteRows: case ops::EditKind::InsertColumns:
    case ops::EditKind::DeleteColumns: case ops::EditKind::SetFreezePane: case ops::EditKind::SetHyperlinks:
    case ops::EditKind::SetColumnStyles: case ops::EditKind::SetCharts: case ops::EditKind::AddMerge:
    case ops::EditKind::RemoveMerge: case ops::EditKind::InsertSheet: case ops::EditKind::RemoveSheet:
    case ops::EditKind::RenameSheet: case ops::EditKind::SetDefinedNames: case ops::EditKind::RestoreSheetName:
      return true;
    default:
      return false;
  }
}

// The edits that make the order array, holding `list`, hold `target`:
// only the runs of keys that differ are deleted and inserted.
std::expected<std::vector<MirrorPlan::OrderEdit>, std::string> plan_sheet_order(std::vector<std::string> list,
                                                                                const std::vector<std::string>& target) {
  std::vector<MirrorPlan::OrderEdit> out;
  auto index = [](std::size_t i) -> std::expected<std::uint32_t, std::string> {
    if (i > 0xFFFFFFFFull) return std::unexpected("sheet order exceeds the CRDT library's index range");
    return static_cast<std::uint32_t>(i);
  };
  auto remove = [&](std::size_t at, std::size_t count) -> std::expected<void, std::string> {
    auto i = index(at);
    auto n = index(count);
    if (!i || !n) return std::unexpected(i ? n.error() : i.error());
    out.push_back({*i, *n, {}});
    return {};
  };
  std::size_t o = 0;
  while (o < target.size()) {
    if (o < list.size() && list[o] == target[o]) {
      ++o;
      continue;
    }
    auto later = std::find(list.begin() + static_cast<std::ptrdiff_t>(std::min(o, list.size())), list.end(), target[o]);
    if (later != list.end()) {
      std::size_t q = static_cast<std::size_t>(later - list.begin());
      if (auto r = remove(o, q - o); !r) return std::unexpected(r.error());
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(o), later);
      continue;
    }
    auto i = index(o);
    if (!i) return std::unexpected(i.error());
    out.push_back({*i, 0, target[o]});
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(o), target[o]);
    ++o;
  }
  if (list.size() > target.size()) {
    if (auto r = remove(target.size(), list.size() - target.size()); !r) return std::unexpected(r.error());
  }
  return out;
}

}  // namespace

std::expected<collab::OpenedReplica, collab::ReplicaError> open_document(
    const model::WorkbookModel& read_model, const collab::AuthoredSizes& authored_sizes,
    const std::optional<model::Stylesheet>& authored_stylesheet, std::optional<std::uint64_t> local_client,
    OpenRoad road, ReadCellSurvey* survey) {
  // A workbook without sheets, or with a cell the document would change,
  // takes the general road.
  if (road == OpenRoad::Fast && !read_model.sheets.empty()) {
    std::optional<ReadCellSurvey> own;
    if (!survey) survey = &own.emplace(survey_read_cells(read_model));
    if (survey->come_back())
      return open_fast(read_model, survey->take_styles(), authored_sizes, authored_stylesheet, local_client);
  }
  return collab::open_replica(read_model, authored_sizes, authored_stylesheet, local_client);
}

std::expected<MirrorPlan, std::string> plan_mirror(const DocumentState& state, LocalOrigin origin,
                                                   std::string_view txn_origin,
                                                   const model::WorkbookModel& model_after,
                                                   const std::vector<ops::EditOp>& ops, bool record) {
  const ydoc::Doc& doc = *state.doc;
  MirrorPlan plan;
  plan.origin = txn_origin;
  // The order the step leaves: an undo or redo takes it from the history, so
  // a sheet it brings back has its old key; a new sheet gets a key of its own.
  std::vector<std::string> current;
  {
    auto txn = doc.read();
    auto order = txn.get_array(collab::kRootOrder);
    if (!order) return std::unexpected("missing sheet order");
    auto keys = collab::sheet_order_keys(*order, txn);
    if (!keys) return std::unexpected(keys.error().text);
    current = std::move(*keys);
  }
  bool undo = origin == LocalOrigin::Undo, redo = origin == LocalOrigin::Redo;
  std::vector<std::string> target = current;
  bool from_history = false;
  if (undo || redo) {
    auto& stack = undo ? state.sheet_order_undo : state.sheet_order_redo;
    if (!stack.empty()) {
      const auto& top = stack.back();
      const auto& from = undo ? top.order_after : top.order_before;
      const auto& to = undo ? top.order_before : top.order_after;
      if (from == current && to.size() == model_after.sheets.size()) {
        target = to;
        from_history = true;
      }
    }
  }
  std::uint64_t next_number = state.counter;
  if (!from_history) {
    for (const auto& op : ops) {
      if (auto* o = op.get_if<ops::EditOp::InsertSheet>()) {
        if (o->index > target.size()) return std::unexpected(fmt::format("sheet insertion index {} is out of range", o->index));
        target.insert(target.begin() + static_cast<std::ptrdiff_t>(o->index),
                      fmt::format("replica:{}:{}", doc.client_id() & kMaxClientId, next_number++));
      } else if (auto* o = op.get_if<ops::EditOp::RemoveSheet>()) {
        if (o->index >= target.size()) return std::unexpected(fmt::format("sheet removal index {} is out of range", o->index));
        target.erase(target.begin() + static_cast<std::ptrdiff_t>(o->index));
      }
    }
    if (target.size() != model_after.sheets.size()) return std::unexpected("sheet order does not match workbook projection");
  }
  std::int64_t structural = 0;
  for (const auto& op : ops) structural += is_structural_kind(op.kind()) ? 1 : 0;

  bool order_changed = target != current;
  std::set<std::uint32_t> resync;
  std::unordered_map<std::uint32_t, std::uint32_t> encoded;  // style index -> plan.formats
  for (const auto& op : ops) {
    if (auto* o = op.get_if<ops::EditOp::SetCell>()) {
      std::uint32_t s = o->address.sheet.index;
      if (s >= model_after.sheets.size()) return std::unexpected(fmt::format("sheet {} is out of range", s));
      // The stored cell after all operations is what the document must hold.
      const model::Cell* cell = model_after.sheets[s].cell(o->address.cell.row, o->address.cell.col);
      MirrorPlan::CellWrite w{s, collab::cell_key_text(o->address.cell.row, o->address.cell.col), std::nullopt, std::nullopt};
      if (cell) w.content = collab::encode_cell_content(*cell);
      if (cell && cell->style) {
        if (*cell->style >= collab::cell_style_count(model_after.styles)) {
          return std::unexpected(fmt::format("cell style index {} is out of range", *cell->style));
        }
        auto [at, fresh] = encoded.try_emplace(*cell->style, static_cast<std::uint32_t>(plan.formats.size()));
        if (fresh) {
          auto e = collab::encode_cell_format(model_after.styles.cell_format(*cell->style));
          if (!e) return std::unexpected(e.error().text);
          plan.formats.push_back(std::move(*e));
        }
        w.format = at->second;
      }
      plan.cells.push_back(std::move(w));
      continue;
    }
    switch (op.kind()) {
      case ops::EditKind::InsertSheet: case ops::EditKind::RemoveSheet: case ops::EditKind::RenameSheet:
      case ops::EditKind::RestoreSheetName:
        order_changed = true;
        break;
      case ops::EditKind::SetDefinedNames:
        break;
      default:
        std::visit([&](const auto& x) {
          if constexpr (requires { x.sheet; }) resync.insert(static_cast<std::uint32_t>(x.sheet));
        }, op.node);
    }
  }
  if (order_changed) {
    resync.clear();
    for (std::uint32_t i = 0; i < model_after.sheets.size(); ++i) resync.insert(i);
  }
  if (!resync.empty()) {
    auto catalog = collab::encode_catalog_entries(model_after.styles);
    if (!catalog) return std::unexpected(std::move(catalog.error().text));
    plan.catalog = std::move(*catalog);
    for (std::uint32_t s : resync) {
      if (s >= model_after.sheets.size()) continue;
      for (const auto& e : model_after.sheets[s].cells) {
        if (e.cell.style && *e.cell.style >= collab::cell_style_count(model_after.styles)) {
          return std::unexpected(fmt::format("cell style index {} is out of range", *e.cell.style));
        }
      }
    }
  }
  if (structural > 0) {
    auto txn = doc.read();
    auto meta = txn.get_map(collab::kRootMeta);
    if (!meta) return std::unexpected("missing workbook metadata");
    auto v = meta->get_any(txn, "structureGeneration");
    auto g = v ? collab::metadata_integer(*v) : std::nullopt;
    if (!g) return std::unexpected("missing structure generation");
    if (*g < 0) return std::unexpected("structure generation is negative");
    if (*g > INT64_MAX - structural) return std::unexpected("structure generation overflow");
    plan.generation = *g + structural;
  }
  plan.resync.assign(resync.begin(), resync.end());
  plan.counter = next_number;
  // Defined names live in the base, which hydration reads them from.
  plan.base = state.base;
  if (!(model_after.defined_names == state.base->defined_names)) {
    auto next = std::make_shared<WorkbookBase>(*state.base);
    next->defined_names = model_after.defined_names;
    plan.base = std::move(next);
  }
  if (record) {
    using K = SheetOrderChange::Kind;
    if (from_history) plan.order.kind = undo ? K::UndoToRedo : K::RedoToUndo;
    else if (undo || redo) plan.order.kind = K::Clear;  // the history no longer describes the document
    else plan.order = {K::Record, collab::SheetOrderStep{current, target}};
  }
  if (target != current) {
    auto edits = plan_sheet_order(current, target);
    if (!edits) return std::unexpected(std::move(edits.error()));
    plan.order_edits = std::move(*edits);
  }
  plan.order_before = std::move(current);
  plan.order_after = std::move(target);
  return plan;
}

std::expected<void, std::string> publish_mirror(ydoc::Doc& doc, MirrorPlan& plan,
                                                const model::WorkbookModel& model_after) {
  // Everything that can be refused was refused by the plan: the order edits
  // fit the array read then, every style index has its encoded format, so
  // the writes below go in whole.
  auto txn = doc.transact(plan.origin);
  auto catalog = txn.get_or_insert_map(collab::kRootFormats);
  auto sheets_root = txn.get_or_insert_map(collab::kRootSheets);
  if (plan.generation) {
    auto meta = txn.get_or_insert_map(collab::kRootMeta);
    // Integers past 2^53 - 1 stay exact as 64-bit integers.
    meta.set_if_changed(txn, "structureGeneration",
                        *plan.generation <= 9007199254740991LL ? ydoc::Any::number(static_cast<double>(*plan.generation))
                                                               : ydoc::Any::bigint(*plan.generation));
  }
  const auto& target = plan.order_after;
  if (!plan.order_edits.empty()) {
    auto order = txn.get_or_insert_array(collab::kRootOrder);
    for (const auto& e : plan.order_edits) {
      ydoc::Any key = ydoc::Any::string(e.key);
      auto r = e.count ? order.remove_range(txn, e.index, e.count) : order.insert(txn, e.index, std::span(&key, 1));
      if (!r) return std::unexpected(r.error().display());
    }
  }
  for (const auto& f : plan.formats) catalog.set_if_changed(txn, f.key, ydoc::Any::string(f.text));
  // Consecutive writes to one sheet look its maps up once.
  std::optional<std::uint32_t> maps_of;
  ydoc::MapRef contents, styles;
  for (auto& w : plan.cells) {
    if (maps_of != w.sheet) {
      auto sm = sheets_root.get_or_insert_map(txn, target[w.sheet]);
      contents = sm.get_or_insert_map(txn, "contents");
      styles = sm.get_or_insert_map(txn, "styles");
      maps_of = w.sheet;
    }
    if (w.content) contents.set_if_changed(txn, w.key, std::move(*w.content));
    else contents.remove(txn, w.key);
    if (w.format) {
      styles.set_if_changed(txn, w.key, ydoc::Any::string(plan.formats[*w.format].key));
    } else {
      styles.remove(txn, w.key);
    }
  }
  if (!plan.resync.empty()) {
    collab::write_cell_format_catalog(catalog, txn, *plan.catalog);
    for (std::uint32_t s : plan.resync) {
      if (s >= model_after.sheets.size()) continue;
      auto sm = sheets_root.get_or_insert_map(txn, target[s]);
      if (auto r = collab::encode_sheet_map(sm, txn, model_after.sheets[s], model_after.styles, nullptr, &*plan.catalog); !r)
        return std::unexpected(r.error().text);
    }
  }
  txn.commit();
  return {};
}

void reserve_sheet_order(DocumentState& state, const SheetOrderChange& change) {
  using K = SheetOrderChange::Kind;
  switch (change.kind) {
    case K::Record: room_for_one(state.sheet_order_undo); break;
    case K::UndoToRedo: room_for_one(state.sheet_order_redo); break;
    case K::RedoToUndo: room_for_one(state.sheet_order_undo); break;
    case K::None: case K::Clear: break;
  }
}

void take_sheet_order(DocumentState& state, SheetOrderChange&& change) noexcept {
  using K = SheetOrderChange::Kind;
  auto move_top = [](std::vector<collab::SheetOrderStep>& from, std::vector<collab::SheetOrderStep>& to) {
    to.push_back(std::move(from.back()));
    from.pop_back();
  };
  switch (change.kind) {
    case K::None: break;
    case K::Record:
      state.sheet_order_undo.push_back(std::move(change.step));
      state.sheet_order_redo.clear();
      break;
    case K::UndoToRedo: move_top(state.sheet_order_undo, state.sheet_order_redo); break;
    case K::RedoToUndo: move_top(state.sheet_order_redo, state.sheet_order_undo); break;
    case K::Clear:
      state.sheet_order_undo.clear();
      state.sheet_order_redo.clear();
      break;
  }
}

}  // namespace vantreo::session
