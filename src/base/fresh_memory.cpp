#include "base/fresh_memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vantreo::base {

namespace {
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
constexpr int kPopulateWrite = 23;  // the Linux value, for older C library headers
#endif
// Below this the call costs about what the faults it saves do.
constexpr std::size_t kMinPages = 16;
}  // namespace

void grow_uninitialized(std::string& s, std::size_t n) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  // Return n itself: libstdc++ 12 hands the operation the capacity, not n.
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
#else
  s.resize(n);
#endif
}

std::size_t map_for_writing(void* p, std::size_t n) noexcept {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  const std::uintptr_t last = (begin + n) & ~(page - 1);
  if (last <= first || (last - first) / page < kMinPages) return 0;
  ::madvise(reinterpret_cast<void*>(first), last - first, kPopulateWrite);
  return static_cast<std::size_t>(last - begin);
}

}  // namespace vantreo::base
