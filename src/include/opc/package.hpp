#pragma once
// The package as a list of parts: reading a ZIP package under fixed limits,
// checking a part list and writing it back, copying unchanged entries raw.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "opc/expected.hpp"
#include "opc/zip.hpp"

namespace vantreo::opc {

inline constexpr std::size_t kMaxZipEntries = 5000;
inline constexpr std::uint64_t kMaxInflatedBytes = 536870912;  // 512 MiB over all parts
// The largest package read at all: twice what its parts may inflate to, room
// enough for stored entries and their headers.
inline constexpr std::uint64_t kMaxPackageBytes = 2 * kMaxInflatedBytes;
inline constexpr std::size_t kCompareChunk = 65536;
// Fresh entries from this size on are deflated at the fastest level: a big
// rewritten sheet would otherwise dominate the save time.
inline constexpr std::size_t kFastDeflateFrom = 1u << 20;

// Immutable bytes shared by reference: a part carried over by a save shares
// the buffer of the source package instead of copying it.
class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::string bytes) : p_(std::make_shared<const std::string>(std::move(bytes))) {}
  std::string_view view() const noexcept { return p_ ? std::string_view(*p_) : std::string_view(); }
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return p_ ? p_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const char* data() const noexcept { return view().data(); }
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept { return a.view() == b.view(); }
  // True when both hold the very same buffer (not merely equal bytes).
  bool same_buffer(const SharedBytes& o) const noexcept { return p_ && p_ == o.p_; }
  const void* buffer_id() const noexcept { return p_.get(); }

 private:
  std::shared_ptr<const std::string> p_;
};

// One part: the entry name exactly as the archive stores it, and its bytes.
struct PackagePart {
  std::string name;
  SharedBytes data;
};

struct PackageLimits {
  std::size_t max_entries = kMaxZipEntries;
  std::uint64_t max_inflated_bytes = kMaxInflatedBytes;
};

// The parts of a ZIP package in central-directory order, directory entries
// left out; or one message text.
Expected<std::vector<PackagePart>, std::string> read_package(std::string_view bytes, const PackageLimits& limits = {});

// The normalised form of an entry name, or nothing when it is unsafe
// (absolute, drive letter, "..", or nothing left).
std::optional<std::string> normalize_zip_path(std::string_view name);

Expected<void, std::string> validate_part_list(const std::vector<PackagePart>& parts,
                                               const PackageLimits& limits = {});
// Starts a fresh entry and writes all of `data` into it; big parts are
// deflated at the fastest level.
Expected<void, std::string> write_part(ZipWriter& writer, std::string_view name, std::string_view data);
// Copies the source entry of exactly this name raw when its uncompressed
// bytes equal `data`; reports whether it did.
Expected<bool, std::string> copy_part_if_unchanged(const ZipArchive& source, ZipWriter& writer, std::string_view name,
                                                   std::string_view data);
// Validates, writes every part afresh and finishes.
Expected<std::string, std::string> write_package(const std::vector<PackagePart>& parts);
// The save driver's path: raw copies from `source` where parts are unchanged,
// falling back to write_package when the source does not open or is too big.
// `source_parts`, when given, must be what read_package gave for `source`: a
// part still holding the very buffer of the source part of the same name is
// copied raw without inflating the entry to compare it.
Expected<std::string, std::string> write_package_patched(const std::vector<PackagePart>& parts,
                                                         std::optional<std::string_view> source,
                                                         std::span<const PackagePart> source_parts = {});

// True when `names` holds exactly `name`.
bool name_set_contains(const std::vector<std::string>& names, std::string_view name);

}  // namespace vantreo::opc
