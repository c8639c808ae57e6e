#pragma once
// The system random source (getrandom(2)); used for client ids and version ids.
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantreo::base {

void random_bytes(void* out, std::size_t size);
std::uint64_t random_u64();
std::string random_hex(std::size_t digits);  // lower-case hex digits
// A version-4 UUID as 32 lower-case hex digits without hyphens, from a
// per-thread wyrand generator seeded from the system source.
std::string random_hex_id();

}  // namespace vantreo::base
