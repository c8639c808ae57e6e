#include <fmt/format.h>

#include <set>

#include "collab/encode.hpp"
#include "collab/replica.hpp"

namespace vantreo::collab {

Expected<bool> upgrade_document_schema(Replica& r) {
  ydoc::Doc& doc = *r.document;
  std::int64_t version = 0;
  {
    auto txn = doc.read();
    auto meta = txn.get_map(kRootMeta);
    auto sv = meta ? meta->get_any(txn, "schemaVersion") : std::nullopt;
    auto v = sv ? metadata_integer(*sv) : std::nullopt;
    if (!v) return document_error("missing schema version");
    version = *v;
  }
  if (version < kMinSchemaVersion || version > kSchemaVersion)
    return document_error(
        fmt::format("unsupported schema version {}; supported versions are {} through {}", version, 3, 6));
  {
    auto txn = doc.transact(kOriginHydrate);
    auto order = txn.get_array(kRootOrder);
    if (!order) return document_error("missing sheet order");
    auto keys = sheet_order_keys(*order, txn);
    if (!keys) return std::unexpected(keys.error());
    std::set<std::string_view> seen;
    std::vector<std::size_t> repeats;
    for (std::size_t i = 0; i < keys->size(); ++i)
      if (!seen.insert((*keys)[i]).second) repeats.push_back(i);
    for (auto it = repeats.rbegin(); it != repeats.rend(); ++it) {
      if (*it > 0xFFFFFFFFull) return document_error("sheet order exceeds the CRDT library's index range");
      if (auto rm = order->remove_range(txn, *it, 1); !rm) return document_error(rm.error().display());
    }
    txn.commit();
  }
  if (version == kSchemaVersion) {
    auto txn = doc.read();
    auto meta = txn.get_map(kRootMeta);
    auto fp = meta ? meta->get_any(txn, "baseFingerprint") : std::nullopt;
    if (fp && fp->is_string() && fp->as_string() == r.base->base_fingerprint) return false;
  }
  auto projection = hydrate_workbook(r, false);
  if (!projection) return std::unexpected(projection.error());
  auto records = encode_sheet_json(projection->frozen.sheet_keys, projection->model.sheets);
  if (!records) return std::unexpected(records.error());
  std::map<std::string, const SheetUpgradeRecord*, std::less<>> by_key;
  for (const auto& rec : *records) by_key.emplace(rec.key, &rec);

  auto txn = doc.transact(kOriginHydrate);
  auto sheets = txn.get_map(kRootSheets);
  if (!sheets) return document_error("missing sheet map");
  for (const auto& key : sheets->keys(txn)) {
    auto sm = sheets->get_map(txn, key);
    if (!sm) return document_error(fmt::format("sheet {} is not a map", key));
    auto it = by_key.find(key);
    const SheetUpgradeRecord* rec = it == by_key.end() ? nullptr : it->second;
    if (rec) {
      encode_size_map(sm->get_or_insert_map(txn, "colWidths"), txn, rec->column_widths);
      encode_size_map(sm->get_or_insert_map(txn, "rowHeights"), txn, rec->row_heights);
    }
    std::optional<model::FreezePane> pane = rec ? rec->freeze_pane : std::nullopt;
    std::string hyperlinks = rec ? rec->hyperlinks_json : std::string("[]");
    std::string charts = rec ? rec->charts_json : std::string("[]");
    if (version == 3) sm->set_if_changed(txn, "freezePane", encode_freeze_pane(pane));
    if (version <= 4) sm->set_if_changed(txn, "hyperlinks", ydoc::Any::string(hyperlinks));
    if (version <= 5) sm->set_if_changed(txn, "charts", ydoc::Any::string(charts));
  }
  auto meta = txn.get_map(kRootMeta);
  if (!meta) return document_error("missing workbook metadata");
  meta->set_if_changed(txn, "baseFingerprint", ydoc::Any::string(r.base->base_fingerprint));
  meta->set_if_changed(txn, "schemaVersion", ydoc::Any::number(static_cast<double>(kSchemaVersion)));
  txn.commit();
  return true;
}

}  // namespace vantreo::collab
