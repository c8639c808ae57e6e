#pragma once
// The checker in front of every update a document applies: one pass over the
// Yjs v1 update encoding that refuses content the collaborative document
// never holds and caps the work an update may ask for.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ydoc/update.hpp"

namespace vantreo::collab {

struct UpdateLimits {
  std::uint64_t max_blocks = 0;
  std::uint64_t max_values = 0;
  std::uint64_t max_delete_ranges = 0;

  // A peer's update: one block, value or delete range per four bytes of it,
  // and never fewer than 1,000,000 of each. A workbook's cells take more
  // than four bytes a value and a block, so a whole document the size cap
  // admits is never refused for its counts.
  static constexpr UpdateLimits peer(std::uint64_t length = 0) {
    const std::uint64_t n = length / 4 > 1'000'000 ? length / 4 : 1'000'000;
    return {n, n, n};
  }
  static constexpr UpdateLimits own(std::uint64_t length) { return {length, length, length}; }
};

inline constexpr std::uint64_t kMaxUpdateClients = 65536;
inline constexpr std::uint32_t kMaxClock = 2147483647u;

struct UpdateCheckError {
  std::string text;
  const std::string& display() const noexcept { return text; }
};

std::expected<ydoc::Update, UpdateCheckError> check_update(std::span<const std::uint8_t> update, UpdateLimits limits);
std::expected<std::vector<ydoc::Update>, UpdateCheckError> check_update_in_list(
    const std::vector<std::vector<std::uint8_t>>& updates);

// Reads one varint of a state vector (no framing): the CRDT library's texts
// on malformed or truncated input.
class VarintCursor {
 public:
  explicit VarintCursor(std::span<const std::uint8_t> in) : in_(in) {}
  std::expected<std::uint64_t, UpdateCheckError> read(bool bits32);
  std::size_t left() const noexcept { return in_.size() - pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace vantreo::collab
