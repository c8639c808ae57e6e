#pragma once
// What integrating an update would do to a document, worked out without
// changing it: where each new struct would land (a map entry or the list of
// a shared type), which live items it would delete, and whether anything
// would still wait. Structs that wait in the document and that the update
// lets go on count as the update's own. It costs what the update and those
// structs carry, never a copy of the document: a caller checks a peer's
// update against its own rules here, then applies it for real.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ydoc/doc.hpp"
#include "ydoc/update.hpp"

namespace vantreo::ydoc {

struct UpdatePreview {
  // A map entry (`key`) or the list part (no key) of a shared type.
  struct Place {
    BranchId parent;          // a root's name, or the ID of the item holding the type
    bool new_parent = false;  // the type is one an insert of this preview creates
    std::optional<std::string> key;
    // The root at the top of the parent chain; empty when the chain is cut
    // (a type whose item was collected).
    std::string root;
    friend bool operator==(const Place&, const Place&) = default;
  };
  struct Insert {
    ID id;  // from the first clock the document does not know
    std::uint32_t length = 0;
    std::optional<Place> place;  // none: it becomes a GC struct and holds nothing
    Block::Content content = Block::Content::Any;
    TypeRef type_ref = TypeRef::Array;
    std::vector<Any> values;  // Any content: the values from that clock on
    // Removed as soon as it lands: by the update's deletions, or because its
    // parent type is deleted. (A map value that loses to a later one of
    // another client is not marked: which one wins is left to integration.)
    bool deleted = false;
  };
  struct Removal {
    ID id;
    std::uint32_t length = 0;
    Place place;
    Block::Content content = Block::Content::Any;
  };
  std::vector<Insert> inserts;    // in an order in which they can be integrated
  std::vector<Removal> removals;  // live items of the document that the update deletes
  bool leaves_pending = false;    // structs or deletions would still wait afterwards
  // The parent links followed to name the roots: what that part of the
  // preview cost, which each type's link bounds.
  std::uint64_t parent_steps = 0;
};

UpdatePreview preview_update(const ReadTxn& txn, const Update& update);

}  // namespace vantreo::ydoc
