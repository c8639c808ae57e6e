#pragma once
// ydoc: a Yjs-compatible CRDT document (update encoding v1) with root and
// nested maps and arrays of plain values, transactions with byte origins,
// state vectors, delete sets, diffs and pending (not yet integrable) updates.
//
// Threading: a Doc is used by one thread at a time, or by several threads that
// only read. Write transactions exclude each other: transact() while another
// write transaction is open aborts the process (try_transact() returns
// nothing instead). Read transactions never block and may overlap a write
// transaction on the same thread (they then see its changes so far).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ydoc/any.hpp"
#include "ydoc/encoding.hpp"
#include "ydoc/error.hpp"
#include "ydoc/ids.hpp"
#include "ydoc/update.hpp"

namespace vantreo::ydoc {

namespace detail {
struct DocImpl;
struct Item;
struct Branch;
struct TxnState;
template <class T>
struct BlockAllocator;
}  // namespace detail

class Doc;
class ReadTxn;
class WriteTxn;
class MapRef;
class ArrayRef;

// The identity of a shared type: the root name for a root, otherwise the ID
// of the item that created it.
struct BranchId {
  bool is_root = false;
  std::string root_name;
  ID item;
  friend bool operator==(const BranchId&, const BranchId&) = default;
};

// A value held by a map entry or an array element: a plain value, a nested
// shared map or array, or content the library holds without reading it
// (text and XML types, binary, embedded, format, JSON and sub-document
// content), which it integrates and relays as any Yjs replica does.
class Value {
 public:
  enum class Kind : std::uint8_t { Any, Map, Array, Opaque };
  Value(Any a) : kind_(Kind::Any), any_(std::move(a)) {}  // NOLINT
  Value(MapRef m);                                        // NOLINT
  Value(ArrayRef a);                                      // NOLINT
  static Value opaque() {
    Value v{Any()};
    v.kind_ = Kind::Opaque;
    return v;
  }
  Kind kind() const noexcept { return kind_; }
  bool is_any() const noexcept { return kind_ == Kind::Any; }
  bool is_map() const noexcept { return kind_ == Kind::Map; }
  bool is_array() const noexcept { return kind_ == Kind::Array; }
  bool is_opaque() const noexcept { return kind_ == Kind::Opaque; }
  bool is_shared() const noexcept { return kind_ == Kind::Map || kind_ == Kind::Array; }
  const Any& any() const noexcept { return any_; }  // Undefined for shared types
  MapRef map() const noexcept;
  ArrayRef array() const noexcept;

 private:
  Kind kind_;
  Any any_;
  detail::Branch* branch_ = nullptr;
};

// An entry written into a fresh map. The key's characters belong to the
// caller and need only last until the next entry is asked for. With `nested`,
// the value is [outer, [inner, value]] with `outer` and `inner` big integers:
// with outer below 8 and inner below 16 the document keeps `value` and the
// two tags only, and reads and encodes the nested arrays.
struct FreshEntry {
  std::string_view key;
  Any value;
  bool nested = false;
  std::uint8_t outer = 0;
  std::uint8_t inner = 0;
};

// Writes entries into an empty map one at a time, as set_fresh does, for a
// caller that produces them in a pass of its own. Entries stop at the first
// key that does not ascend (it is not written); finish() indexes what was
// written, records the change in the transaction and tells whether every
// key ascended. Nothing is written when the map was not empty. A writer
// dropped unfinished (an error on the way) leaves its keys searchable.
class FreshWriter {
 public:
  FreshWriter(const MapRef& map, WriteTxn& txn, std::size_t expected);
  FreshWriter(const FreshWriter&) = delete;
  FreshWriter& operator=(const FreshWriter&) = delete;
  ~FreshWriter();
  // Takes the entry's value; false once the writer has stopped.
  bool add(FreshEntry& entry);
  bool finish();

 private:
  detail::Branch* b_;
  WriteTxn& txn_;
  std::vector<detail::Item*, detail::BlockAllocator<detail::Item*>>* list_ = nullptr;  // null: nothing may be written
  bool direct_ = false;
  bool ascending_ = true;
  bool finished_ = false;
  std::uint32_t first_clock_ = 0;
  std::uint32_t clock_ = 0;
  std::string_view previous_;  // the last key, in the index's own storage
};

class MapRef {
 public:
  MapRef() = default;
  explicit MapRef(detail::Branch* b) noexcept : b_(b) {}
  explicit operator bool() const noexcept { return b_ != nullptr; }
  detail::Branch* branch() const noexcept { return b_; }
  friend bool operator==(const MapRef&, const MapRef&) = default;

  std::size_t size(const ReadTxn& txn) const;  // live keys
  bool contains(const ReadTxn& txn, std::string_view key) const;
  std::optional<Value> get(const ReadTxn& txn, std::string_view key) const;
  // The plain value under the key; nothing when absent or a shared type.
  std::optional<Any> get_any(const ReadTxn& txn, std::string_view key) const;
  std::optional<MapRef> get_map(const ReadTxn& txn, std::string_view key) const;
  std::optional<ArrayRef> get_array(const ReadTxn& txn, std::string_view key) const;
  // Live keys in the order in which each key was first stored in this map.
  std::vector<std::string> keys(const ReadTxn& txn) const;
  void for_each(const ReadTxn& txn, const std::function<void(std::string_view key, const Value& v)>& f) const;

  // Always writes (a new item; the previous value becomes a tombstone).
  void set(WriteTxn& txn, std::string_view key, Any value) const;
  // Writes unless the key holds a live plain value equal to `value` (Any's
  // operator==). Returns whether it wrote.
  bool set_if_changed(WriteTxn& txn, std::string_view key, Any value) const;
  // The bytes that setting `key`, which the map does not hold, to `value`
  // adds to an update of the document (the item names its parent and key).
  std::uint64_t new_entry_encoded_size(std::string_view key, const Any& value) const;
  std::uint64_t new_entry_encoded_size(const FreshEntry& entry) const;
  // Prepares the key index for `keys` keys in all (a hint: no content changes).
  void reserve(WriteTxn& txn, std::size_t keys) const;
  // Sets keys the map has never held, in the given order: the same items and
  // clocks as one set() each, indexed in one pass at the end instead of one
  // lookup per key. False (nothing written) unless the map is empty and the
  // keys strictly ascend.
  bool set_fresh(WriteTxn& txn, std::span<const std::pair<std::string, Any>> entries) const;
  // The same with entries drawn from `next` (false: no more) and never held
  // all at once. The map must be empty; a key that does not ascend stops the
  // writing there and gives false.
  bool set_fresh(WriteTxn& txn, const std::function<bool(std::string& key, Any& value)>& next) const;
  // The same, each entry filled in place by `next`; `expected` entries
  // (a hint) size the store up front.
  bool set_fresh(WriteTxn& txn, std::size_t expected, const std::function<bool(FreshEntry& entry)>& next) const;
  MapRef insert_map(WriteTxn& txn, std::string_view key) const;      // a new empty map under the key
  ArrayRef insert_array(WriteTxn& txn, std::string_view key) const;  // a new empty array under the key
  // The map under the key; a new empty one when the key is absent or holds another value.
  MapRef get_or_insert_map(WriteTxn& txn, std::string_view key) const;
  // Removes the key; returns whether a live value was removed.
  bool remove(WriteTxn& txn, std::string_view key) const;

  BranchId id() const;
  bool is_root() const noexcept;

 private:
  detail::Branch* b_ = nullptr;
};

class ArrayRef {
 public:
  ArrayRef() = default;
  explicit ArrayRef(detail::Branch* b) noexcept : b_(b) {}
  explicit operator bool() const noexcept { return b_ != nullptr; }
  detail::Branch* branch() const noexcept { return b_; }
  friend bool operator==(const ArrayRef&, const ArrayRef&) = default;

  std::size_t size(const ReadTxn& txn) const;
  std::optional<Value> get(const ReadTxn& txn, std::size_t index) const;
  std::vector<Value> to_vector(const ReadTxn& txn) const;
  // Visits the elements in order until `f` returns false, copying none: a
  // reader that refuses an element stops there, whatever follows it.
  void for_each(const ReadTxn& txn, const std::function<bool(const Value&)>& f) const;

  // Inserts plain values at index (index <= size). Consecutive plain values
  // become one item.
  Result<void> insert(WriteTxn& txn, std::size_t index, std::span<const Any> values) const;
  Result<void> push_back(WriteTxn& txn, std::span<const Any> values) const;
  Result<MapRef> insert_map(WriteTxn& txn, std::size_t index) const;
  Result<ArrayRef> insert_array(WriteTxn& txn, std::size_t index) const;
  // Removes `len` elements from index; fails when the range passes the end.
  Result<void> remove_range(WriteTxn& txn, std::size_t index, std::size_t len) const;

  BranchId id() const;
  bool is_root() const noexcept;

 private:
  detail::Branch* b_ = nullptr;
};

class ReadTxn {
 public:
  ReadTxn(ReadTxn&& o) noexcept;
  ReadTxn& operator=(ReadTxn&&) = delete;
  ReadTxn(const ReadTxn&) = delete;
  virtual ~ReadTxn();

  const Doc& doc() const noexcept { return *doc_; }

  // Roots: those created through get_or_insert_* and those that integrated
  // items named as their parent.
  bool has_root(std::string_view name) const;
  std::vector<std::string> root_names() const;  // sorted
  // A view of the root of that name (nothing when the document has none).
  // A root is shared by its map and array views, as in Yjs.
  std::optional<MapRef> get_map(std::string_view name) const;
  std::optional<ArrayRef> get_array(std::string_view name) const;

  StateVector state_vector() const;
  Bytes encode_state_vector() const;
  // Delete set of the whole document (every deleted item and GC range).
  DeleteSet delete_set() const;
  // Everything the document holds beyond `remote` (integrated structs only;
  // pending ones are excluded), then the whole delete set. Clients in
  // descending order. With an empty state vector: the whole document.
  Bytes encode_state_as_update(const StateVector& remote = {}) const;
  // The length of encode_state_as_update(remote), counted without encoding.
  std::uint64_t encoded_state_size(const StateVector& remote = {}) const;
  // The bytes that the structs of `client` from `from_clock` on take in an update.
  std::uint64_t encoded_struct_size(std::uint64_t client, std::uint32_t from_clock) const;
  // Whether `update` brings every struct of `client` this document holds,
  // each as it is held here: an item alike in content (bit for bit), origins,
  // parent and key, or, given as deleted content or GC, one the update's
  // delete set deletes. A document that integrates anything else under those
  // IDs differs from this one taking the update (items a document holds are
  // never replaced by a resend).
  bool resends_alike(const Update& update, std::uint64_t client) const;

  // Whether the document holds structs or deletions it could not integrate yet.
  bool has_pending() const;
  bool has_pending_structs() const;
  bool has_pending_delete_set() const;
  // The lowest clock still missing per client for pending structs.
  StateVector pending_missing() const;
  // What waits, as Yjs keeps it beside its document: the number of structs,
  // and the structs and deletions as one update (the bytes a peer holding
  // them would send).
  std::size_t pending_struct_count() const;
  Bytes encode_pending() const;
  // The bytes of what waits in an update, counted without encoding it: every
  // waiting struct as a block of its own, then the waiting deletions.
  std::uint64_t encoded_pending_size() const;

 protected:
  friend class Doc;
  explicit ReadTxn(const Doc* doc, bool write) noexcept : doc_(doc), write_(write) {}
  const Doc* doc_;
  bool write_;
};

class WriteTxn : public ReadTxn {
 public:
  WriteTxn(WriteTxn&& o) noexcept;
  ~WriteTxn() override;  // commits when still open

  const std::string& origin() const;
  Doc& doc() noexcept { return *const_cast<Doc*>(doc_); }
  const Doc& doc() const noexcept { return *doc_; }

  // Integrates an update. Items whose dependencies are missing, and deletions
  // of unknown items, are kept as pending and retried on every later apply.
  // A malformed update fails before anything is changed.
  Result<void> apply_update(std::span<const std::uint8_t> update);
  Result<void> apply_update(const Update& update);
  void apply_delete_set(const DeleteSet& ds);

  MapRef get_or_insert_map(std::string_view name);
  ArrayRef get_or_insert_array(std::string_view name);

  // Ends the transaction: merges, garbage-collects and notifies undo managers.
  void commit();
  detail::TxnState* state() noexcept { return st_.get(); }

 private:
  friend class Doc;
  WriteTxn(Doc* doc, std::unique_ptr<detail::TxnState> st) noexcept;
  std::unique_ptr<detail::TxnState> st_;
};

struct DocOptions {
  std::uint64_t client_id = 0;  // masked to 53 bits
  std::string guid;             // a random one when empty
  bool gc = true;               // replace deleted content by tombstones at commit (as Yjs)
};

class Doc {
 public:
  explicit Doc(std::uint64_t client_id);
  explicit Doc(DocOptions options);
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  std::uint64_t client_id() const noexcept;
  const std::string& guid() const noexcept;
  // Lets a document built under one client continue under another (masked to
  // 53 bits). Refused (false) while a write transaction is open, or when the
  // new ID already has items, integrated or pending: later local inserts
  // would then collide with them.
  bool set_client_id(std::uint64_t client_id);

  ReadTxn read() const;
  WriteTxn transact(std::string_view origin = {});
  std::optional<WriteTxn> try_transact(std::string_view origin = {});

  // Root types by name (created when absent; no transaction needed).
  MapRef get_or_insert_map(std::string_view name);
  ArrayRef get_or_insert_array(std::string_view name);

  static std::uint64_t random_client_id();  // below 2^53, not 0

  detail::DocImpl& impl() noexcept { return *impl_; }
  const detail::DocImpl& impl() const noexcept { return *impl_; }

 private:
  std::unique_ptr<detail::DocImpl> impl_;
};

// Conveniences: one transaction each.
Result<void> apply_update(Doc& doc, std::span<const std::uint8_t> update, std::string_view origin = {});
Bytes encode_state_as_update(const Doc& doc, const StateVector& remote = {});
StateVector state_vector(const Doc& doc);

// The 8-byte big-endian form of a client ID masked to 53 bits.
std::string client_id_origin(std::uint64_t client_id);

}  // namespace vantreo::ydoc
