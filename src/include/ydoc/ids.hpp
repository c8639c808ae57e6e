#pragma once
// Item identities, state vectors and delete sets.
#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <span>
#include <vector>

#include "ydoc/encoding.hpp"
#include "ydoc/error.hpp"

namespace vantreo::ydoc {

inline constexpr std::uint64_t kMaxClientId = (std::uint64_t{1} << 53) - 1;  // client IDs are below 2^53
// Clocks and clock ends read from updates are at most 2^31 - 1 (as the
// system's update checker requires); local clocks stay far below 2^32.
inline constexpr std::uint64_t kMaxClock = 0x7FFFFFFFull;

struct ID {
  std::uint64_t client = 0;
  std::uint32_t clock = 0;
  friend auto operator<=>(const ID&, const ID&) = default;
};

// client -> next expected clock (the number of clock values known).
class StateVector {
 public:
  StateVector() = default;
  std::uint32_t get(std::uint64_t client) const noexcept {
    auto it = clocks_.find(client);
    return it == clocks_.end() ? 0 : it->second;
  }
  void set(std::uint64_t client, std::uint32_t clock) { clocks_[client] = clock; }
  // Keeps the larger clock.
  void set_max(std::uint64_t client, std::uint32_t clock) {
    auto& c = clocks_[client];
    if (clock > c) c = clock;
  }
  bool contains(std::uint64_t client) const noexcept { return clocks_.count(client) != 0; }
  std::size_t size() const noexcept { return clocks_.size(); }
  bool empty() const noexcept { return clocks_.empty(); }
  const std::map<std::uint64_t, std::uint32_t>& entries() const noexcept { return clocks_; }  // client ascending
  friend bool operator==(const StateVector&, const StateVector&) = default;

  // Encoding: entry count, then (client, clock) varints, clients ascending.
  Bytes encode() const;
  void encode(Writer& w) const;
  // Decodes one state vector; the whole input must be consumed. A client
  // that occurs twice keeps its last clock.
  static Result<StateVector> decode(std::span<const std::uint8_t> in);

 private:
  std::map<std::uint64_t, std::uint32_t> clocks_;
};

struct DeleteRange {
  std::uint32_t clock = 0;
  std::uint32_t len = 0;
  std::uint64_t end() const noexcept { return std::uint64_t{clock} + len; }
  friend bool operator==(const DeleteRange&, const DeleteRange&) = default;
};

// client -> sorted, merged, non-overlapping clock ranges. Clients keep the
// order in which they were first added (as Yjs's delete sets do: the undo
// manager walks them in that order); encoding writes them in descending order.
class DeleteSet {
 public:
  using Entry = std::pair<std::uint64_t, std::vector<DeleteRange>>;

  DeleteSet() = default;
  // Adds a range. Ranges added out of clock order (or overlapping) are
  // sorted and merged by normalize().
  void add(std::uint64_t client, std::uint32_t clock, std::uint32_t len);
  void normalize();
  bool contains(ID id) const noexcept;
  bool empty() const noexcept { return entries_.empty(); }
  std::size_t client_count() const noexcept { return entries_.size(); }
  const std::vector<Entry>& clients() const noexcept { return entries_; }
  // Ranges of one client (nullptr when it has none).
  const std::vector<DeleteRange>* ranges(std::uint64_t client) const noexcept;
  void merge(const DeleteSet& other);  // union
  // Removes the ranges of the given clients and hands them over.
  DeleteSet take(const std::set<std::uint64_t>& clients);
  static DeleteSet merged(std::span<const DeleteSet> sets);
  // Equal when the same clients hold the same ranges (client order aside).
  friend bool operator==(const DeleteSet& a, const DeleteSet& b);

  // Update encoding of a delete set: client count, then per client (client,
  // range count, (clock, len)*), clients in descending order.
  void encode(Writer& w) const;
  Bytes encode() const;
  std::uint64_t encoded_size() const noexcept;
  // Decodes a delete set as it appears at the end of an update. A client
  // that occurs twice keeps only the ranges of its last entry.
  static Result<DeleteSet> decode(Reader& r);

 private:
  std::vector<DeleteRange>& slot(std::uint64_t client);
  void reindex();
  std::vector<Entry> entries_;
  std::unordered_map<std::uint64_t, std::size_t> index_;
};

}  // namespace vantreo::ydoc
