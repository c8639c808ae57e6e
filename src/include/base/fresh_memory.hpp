#pragma once
// Fresh anonymous memory costs a page fault per page at first touch; a
// buffer about to be filled whole can have its pages mapped in one call.
#include <cstddef>
#include <string>

namespace vantreo::base {

// Sets the size to `n`; bytes past the old size are left unwritten, for a
// caller that writes them before reading them.
void grow_uninitialized(std::string& s, std::size_t n);

// Maps the whole pages inside [p, p + n) for writing, in one system call
// rather than a fault per page. Only a hint: pages already present stay as
// they are, and a kernel without the call leaves the faults to the writes.
// Returns how far from p the pages handed over reach (a page boundary), or 0
// when the range was too small to bother.
std::size_t map_for_writing(void* p, std::size_t n) noexcept;

}  // namespace vantreo::base
