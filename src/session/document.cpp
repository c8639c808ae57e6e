#include "session/document.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "collab/catalog.hpp"
#include "collab/encode.hpp"
#include "collab/layout.hpp"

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
  if (!p) return fail(WorkbookError::collaborative_state(std::move(p.error())));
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

std::expected<void, std::string> mirror_operations(ydoc::Doc& doc, std::string_view origin,
                                                   const model::WorkbookModel& model_after,
                                                   const std::vector<ops::EditOp>& ops) {
  // Everything that can fail is worked out before the transaction opens, so
  // a refused mirror leaves the document as it was.
  // One compact record per written cell (a set of many cells holds a record
  // per cell until the transaction ends); each style is encoded once.
  struct CellWrite {
    std::uint32_t sheet;
    std::uint32_t row;
    std::uint32_t col;
    std::uint32_t format;  // index into `formats`, or kNoFormat
    std::optional<ydoc::Any> content;
  };
  constexpr std::uint32_t kNoFormat = 0xFFFFFFFFu;
  std::vector<CellWrite> cells;
  cells.reserve(ops.size());
  std::vector<collab::EncodedCellFormat> formats;
  std::unordered_map<std::uint32_t, std::uint32_t> format_of_style;
  bool sheet_list_changed = false;
  std::set<std::uint32_t> resync;
  for (const auto& op : ops) {
    if (auto* o = op.get_if<ops::EditOp::SetCell>()) {
      std::uint32_t s = o->address.sheet.index;
      if (s >= model_after.sheets.size()) return std::unexpected(fmt::format("sheet {} is missing", s));
      // The stored cell after all operations is what the document must hold.
      std::uint32_t row = o->address.cell.row, col = o->address.cell.col;
      const model::Cell* cell = model_after.sheets[s].cell(row, col);
      CellWrite w{s, row, col, kNoFormat, std::nullopt};
      if (cell) w.content = collab::encode_cell_content(*cell);
      if (cell && cell->style) {
        if (*cell->style >= model_after.styles.cell_xfs.size()) {
          return std::unexpected(fmt::format("cell style index {} is out of range", *cell->style));
        }
        auto [slot, fresh] = format_of_style.try_emplace(*cell->style, static_cast<std::uint32_t>(formats.size()));
        if (fresh) {
          auto e = collab::encode_cell_format(model_after.styles.cell_format(*cell->style));
          if (!e) return std::unexpected(e.error());
          formats.push_back(std::move(*e));
        }
        w.format = slot->second;
      }
      cells.push_back(std::move(w));
      continue;
    }
    switch (op.kind()) {
      case ops::EditKind::InsertSheet: case ops::EditKind::RemoveSheet: case ops::EditKind::RenameSheet:
      case ops::EditKind::RestoreSheetName: case ops::EditKind::SetDefinedNames:
        sheet_list_changed = true;
        break;
      default:
        std::visit([&](const auto& x) {
          if constexpr (requires { x.sheet; }) resync.insert(static_cast<std::uint32_t>(x.sheet));
        }, op.node);
    }
  }
  if (sheet_list_changed) {
    resync.clear();
    for (std::uint32_t i = 0; i < model_after.sheets.size(); ++i) resync.insert(i);
  }
  if (!resync.empty()) {
    for (std::size_t i = 0; i < model_after.styles.cell_xfs.size(); ++i) {
      auto e = collab::encode_cell_format(model_after.styles.cell_format(static_cast<std::uint32_t>(i)));
      if (!e) return std::unexpected(e.error());
    }
    for (std::uint32_t s : resync) {
      if (s >= model_after.sheets.size()) continue;
      for (const auto& e : model_after.sheets[s].cells) {
        if (e.cell.style && *e.cell.style >= model_after.styles.cell_xfs.size()) {
          return std::unexpected(fmt::format("cell style index {} is out of range", *e.cell.style));
        }
      }
    }
  }

  auto txn = doc.transact(origin);
  auto catalog = txn.get_or_insert_map(collab::kRootFormats);
  auto sheets_root = txn.get_or_insert_map(collab::kRootSheets);
  std::string key;
  std::optional<std::uint32_t> open_sheet;
  ydoc::MapRef contents, styles;
  for (auto& w : cells) {
    if (open_sheet != w.sheet) {
      auto sm = sheets_root.get_or_insert_map(txn, fmt::format("sheet:{}", w.sheet));
      contents = sm.get_or_insert_map(txn, "contents");
      styles = sm.get_or_insert_map(txn, "styles");
      open_sheet = w.sheet;
    }
    key = collab::cell_key_text(w.row, w.col);
    if (w.content) contents.set_if_changed(txn, key, std::move(*w.content));
    else contents.remove(txn, key);
    if (w.format != kNoFormat) {
      const auto& f = formats[w.format];
      catalog.set_if_changed(txn, f.key, ydoc::Any::string(f.text));
      styles.set_if_changed(txn, key, ydoc::Any::string(f.key));
    } else {
      styles.remove(txn, key);
    }
  }
  cells = {};
  if (sheet_list_changed) {
    auto order = txn.get_or_insert_array(collab::kRootOrder);
    std::size_t have = order.size(txn);
    if (have > 0) {
      if (auto r = order.remove_range(txn, 0, have); !r) return std::unexpected(r.error().display());
    }
    std::vector<ydoc::Any> keys;
    for (std::size_t i = 0; i < model_after.sheets.size(); ++i) keys.push_back(ydoc::Any::string(fmt::format("sheet:{}", i)));
    if (!keys.empty()) {
      if (auto r = order.insert(txn, 0, keys); !r) return std::unexpected(r.error().display());
    }
  }
  if (!resync.empty()) {
    if (auto r = collab::encode_cell_format_catalog(catalog, txn, model_after.styles); !r) return r;
    for (std::uint32_t s : resync) {
      if (s >= model_after.sheets.size()) continue;
      auto sm = sheets_root.get_or_insert_map(txn, fmt::format("sheet:{}", s));
      if (auto r = collab::encode_sheet_map(sm, txn, model_after.sheets[s], model_after.styles); !r) return r;
    }
  }
  txn.commit();
  return {};
}

}  // namespace vantreo::session
