#pragma once
// Hashing pieces shared by the in-memory indexes. A hash value only places
// an entry in an index: nothing saved or shown may follow it, nor the order
// of a hash container.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vantreo::base {

// 2^64 divided by the golden ratio: the step of splitmix64 and the constant
// of hash_combine.
inline constexpr std::uint64_t kGolden64 = 0x9e3779b97f4a7c15ull;

// 64-bit FNV-1a over bytes, continuing from `h`.
inline constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = kFnvOffset) noexcept {
  for (unsigned char c : bytes) h = (h ^ c) * kFnvPrime;
  return h;
}

// Folds `v` into `seed` (the boost hash_combine step, widened to 64 bits).
constexpr std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t v) noexcept {
  return seed ^ (v + kGolden64 + (seed << 6) + (seed >> 2));
}

// Spreads the bits of a key over the whole word (the splitmix64 finaliser).
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Hashes texts for maps keyed by strings so that a lookup by string_view
// builds no key (with std::equal_to<>).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace vantreo::base
