#pragma once
// Character offsets and linear-time substring search for the text
// functions.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vantreo::calc {

// Byte offset of character `n` of `s` (s.size() past the end); characters
// are counted as bytes that are not UTF-8 continuation bytes.
std::size_t char_offset(std::string_view s, std::size_t n) noexcept;

// Finds a fixed byte pattern in linear time (failure table for long
// patterns, direct comparison for short ones).
class Finder {
 public:
  explicit Finder(std::string_view needle);
  // First occurrence at or after `from`, or npos. An empty needle matches
  // at `from`.
  std::size_t find(std::string_view hay, std::size_t from) const;
  // Every occurrence in order, overlapping ones included; `visit(pos)`
  // returns false to stop.
  template <class Visit>
  void each(std::string_view hay, Visit&& visit) const;
  std::size_t size() const noexcept { return needle_.size(); }

 private:
  static constexpr std::size_t kShort = 16;
  std::string_view needle_;
  std::vector<std::uint32_t> fail_;  // longest proper border of each prefix
};

template <class Visit>
void Finder::each(std::string_view hay, Visit&& visit) const {
  const std::size_t m = needle_.size();
  if (m == 0 || hay.size() < m) return;
  if (fail_.empty()) {
    for (std::size_t p = hay.find(needle_); p != std::string_view::npos; p = hay.find(needle_, p + 1))
      if (!visit(p)) return;
    return;
  }
  std::size_t k = 0;
  for (std::size_t i = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle_[k]) k = fail_[k - 1];
    if (hay[i] == needle_[k]) ++k;
    if (k == m) {
      if (!visit(i + 1 - m)) return;
      k = fail_[k - 1];
    }
  }
}

}  // namespace vantreo::calc
