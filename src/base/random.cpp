#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "base/digest.hpp"

namespace vantreo::base {

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing sound can continue
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
}

std::uint64_t random_u64() {
  std::uint64_t v;
  random_bytes(&v, sizeof v);
  return v;
}

std::string random_hex(std::size_t digits) {
  std::string bytes((digits + 1) / 2, '\0');
  random_bytes(bytes.data(), bytes.size());
  std::string hex = to_hex_lower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  hex.resize(digits);
  return hex;
}

namespace {

// wyrand: one 64-bit state, two outputs per id; fast and thread-local, so no
// lock and no system call after the first id of a thread.
std::uint64_t wyrand(std::uint64_t& state) noexcept {
  state += 0xa0761d6478bd642full;
  __uint128_t t = static_cast<__uint128_t>(state) * (state ^ 0xe7037ed1a0b428dbull);
  return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
}

}  // namespace

std::string random_hex_id() {
  thread_local std::uint64_t state = random_u64();
  std::uint8_t bytes[16];
  std::uint64_t hi = wyrand(state), lo = wyrand(state);
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hi >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(lo >> (56 - 8 * i));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
  return to_hex_lower(bytes, sizeof bytes);
}

}  // namespace vantreo::base
