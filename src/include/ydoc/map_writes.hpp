#pragma once
// The shape of a peer update that only writes plain values under keys of
// given maps of a document: which entries it touches, found from the decoded
// update and the document's items without applying anything. Structs that
// wait (in the document, or in the update for clocks it lacks) count when
// they would integrate now: those the update lets go on are its own. Updates
// of any other shape (new shared types, array items, roots, deletions of
// foreign items) under the roots the caller reads give none, and the caller
// takes the general road.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ydoc/doc.hpp"
#include "ydoc/update.hpp"

namespace vantreo::ydoc {

struct PeerWrites {
  struct Entry {
    std::size_t map = 0;  // index into the maps given
    std::string key;
    friend auto operator<=>(const Entry&, const Entry&) = default;
  };
  std::vector<Entry> touched;  // ascending, no repeats
  // Every value a new item carries, with its map: whichever wins its key,
  // the document holds one of these or nothing.
  std::vector<std::pair<Entry, Any>> values;
  bool leaves_pending = false;  // structs or deletions would still wait afterwards
  // Structs or deletions that land under roots the caller never reads.
  bool elsewhere = false;
};

// `read_roots`: the roots whose content the caller reads; whatever lands
// under any other root (a peer's text, say) is no write of its concern.
std::optional<PeerWrites> plain_map_writes(const Doc& doc, const Update& update, std::span<const MapRef> maps,
                                           std::span<const std::string_view> read_roots);

}  // namespace vantreo::ydoc
