#pragma once
// The package as a list of parts: reading a ZIP package under fixed limits,
// checking a part list and writing it back, copying unchanged entries raw.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hash.hpp"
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

// The name with every leading "/" removed: "/xl/workbook.xml", the form
// package-internal references use, names the part "xl/workbook.xml".
inline std::string_view strip_leading_slashes(std::string_view name) noexcept {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  return name;
}

// Where a package keeps its workbook part unless its relationships say otherwise.
inline constexpr std::string_view kDefaultWorkbookPart = "xl/workbook.xml";

// The name compared without regard to letter case: leading "/" removed and
// ASCII letters lower-cased. Part names are case-insensitive.
std::string part_key(std::string_view name);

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

// A part's bytes as runs of its source part's bytes, held by reference,
// between new text: a small edit of a big part is written without copying
// what it keeps. New text is appended to text(); keep() ends it and adds a
// run of the source.
class PartPieces {
 public:
  explicit PartPieces(SharedBytes source) : source_(std::move(source)) {}

  std::string& text() noexcept { return fresh_; }
  // Adds `kept` after the text so far; copied as new text unless it lies in
  // the source's bytes.
  void keep(std::string_view kept);
  // The pieces in order; kept ones view the source's bytes.
  std::vector<std::string_view> views() const;
  const SharedBytes& source() const noexcept { return source_; }
  std::uint64_t size() const noexcept { return kept_size_ + fresh_.size(); }
  std::uint64_t kept_size() const noexcept { return kept_size_; }
  std::string join() const;

 private:
  struct Run {
    std::size_t offset = 0;  // in the source when kept, else in the new text
    std::size_t size = 0;
    bool kept = false;
  };
  SharedBytes source_;
  std::string fresh_;
  std::vector<Run> runs_;
  std::size_t fresh_mark_ = 0;  // new text up to here is in runs_
  std::uint64_t kept_size_ = 0;
};

// One part: the entry name exactly as the archive stores it, and its bytes.
struct PackagePart {
  std::string name;
  // Empty when `pieces` holds the bytes.
  SharedBytes data;
  // For a big deflated part read from a package: where the blocks of its
  // stored stream start, so a save can keep blocks without inflating again.
  std::shared_ptr<const DeflateBlockMap> blocks = nullptr;
  // A part written as pieces (see PartPieces) in place of `data`.
  std::shared_ptr<const PartPieces> pieces = nullptr;

  std::uint64_t size() const noexcept { return pieces ? pieces->size() : data.size(); }
  // The bytes, joined into `scratch` when the part is held as pieces.
  std::string_view bytes(std::string& scratch) const;
};

// The parts of an opened package, indexed by name once: every reader and
// writer looks parts up by name, many times per open and per save. Names are
// compared once leading "/" are removed; part names are case-insensitive
// (ASCII), so a name that matches no part exactly finds the first part whose
// name differs only in letter case. An exact match wins: of two stored names
// that differ only in case, each is reached by its own spelling. The list
// does not change after it is built.
class PartList {
 public:
  PartList() = default;
  PartList(std::vector<PackagePart> parts);  // NOLINT: a plain list converts where a lookup is wanted
  PartList(const PartList& other) : PartList(other.parts_) {}
  PartList(PartList&&) noexcept = default;
  PartList& operator=(const PartList& other) { return *this = PartList(other); }
  PartList& operator=(PartList&&) noexcept = default;

  const PackagePart* find(std::string_view name) const;
  const std::vector<PackagePart>& items() const noexcept { return parts_; }
  operator const std::vector<PackagePart>&() const noexcept { return parts_; }
  operator std::span<const PackagePart>() const noexcept { return parts_; }
  std::size_t size() const noexcept { return parts_.size(); }
  bool empty() const noexcept { return parts_.empty(); }
  const PackagePart& operator[](std::size_t i) const noexcept { return parts_[i]; }
  auto begin() const noexcept { return parts_.begin(); }
  auto end() const noexcept { return parts_.end(); }

 private:
  std::vector<PackagePart> parts_;
  // Names without their leading "/", viewing into parts_ (whose elements
  // never move once built).
  std::unordered_map<std::string_view, std::size_t, base::TextHash, std::equal_to<>> by_name_;
  // Part keys (leading "/" removed, ASCII lower case) -> first part of that key.
  std::unordered_map<std::string, std::size_t, base::TextHash, std::equal_to<>> by_key_;
};

struct PackageLimits {
  std::size_t max_entries = kMaxZipEntries;
  std::uint64_t max_inflated_bytes = kMaxInflatedBytes;
};

// The first bytes of a compound document (an encrypted workbook or a legacy
// .xls), and what reading one as a package says.
inline constexpr std::string_view kCompoundDocumentMagic{"\xD0\xCF\x11\xE0", 4};
inline constexpr std::string_view kCompoundDocumentMessage = "encrypted or legacy .xls workbook: not an .xlsx package";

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
