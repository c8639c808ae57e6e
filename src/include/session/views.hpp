#pragma once
// Caches that readers fill while they hold the workbook shared, each behind a
// lock of its own: the display figures of the active sheet (filled by the
// display snapshot, which also says how an edit moves them), the part digests
// of the exports, and the generation that tags chart renders. A change of
// the workbook tells them what it changed when it is installed.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/address.hpp"
#include "session/bookkeeping.hpp"

namespace vantreo::session {

struct DisplayCache {
  std::vector<std::string> sheet_keys;
  std::vector<std::string> sheet_names;
  std::uint32_t active_sheet = 0;
  DisplayExtent extent;
  render::GridGeometry grid;
  std::optional<model::CellRange> tracked;
};

// What a change does to the display cache, worked out before it is installed.
struct DisplayChange {
  bool drop = false;  // the cache is built again on next use
  // Otherwise, when set, the rectangle the cache now tracks and its extent.
  std::optional<model::CellRange> tracked;
  DisplayExtent extent;
  bool moved = false;
};

class ViewCaches {
 public:
  // Runs `f` on the display cache with its lock held.
  template <class F>
  decltype(auto) with_display(F&& f) const {
    std::lock_guard lock(display_mutex_);
    return f(display_);
  }
  std::optional<DisplayCache> display() const {
    std::lock_guard lock(display_mutex_);
    return display_;
  }
  void set_display(std::optional<DisplayCache> cache) {
    std::lock_guard lock(display_mutex_);
    display_ = std::move(cache);
  }
  void clear_display() noexcept {
    std::lock_guard lock(display_mutex_);
    display_.reset();
  }
  void take(const DisplayChange& change) noexcept {
    std::lock_guard lock(display_mutex_);
    if (!display_) return;
    if (change.drop) {
      display_.reset();
    } else if (change.moved) {
      display_->tracked = change.tracked;
      display_->extent = change.extent;
    }
  }

  // The exports' digest text of a part, made by `digest()` on a miss; the
  // lock is held for one lookup.
  template <class F>
  std::string part_digest(const std::string& path, F&& digest) const {
    std::lock_guard lock(export_mutex_);
    auto it = digests_.find(path);
    if (it == digests_.end()) it = digests_.emplace(path, digest()).first;
    return it->second;
  }

  // Advanced whenever the model changes: chart renders made before are stale.
  std::uint64_t generation() const noexcept { return generation_; }
  void advance_generation() noexcept { ++generation_; }

 private:
  mutable std::mutex display_mutex_;
  mutable std::optional<DisplayCache> display_;
  mutable std::mutex export_mutex_;
  mutable std::map<std::string, std::string> digests_;
  std::uint64_t generation_ = 0;
};

}  // namespace vantreo::session
