#pragma once
// Our own ZIP container: a reader over an archive held in memory (stored and
// deflated entries, ZIP64 records, CRC-32 checked while streaming; zlib
// inflates) and a byte-deterministic writer (fresh entries deflated whole by
// libdeflate at a fixed level, fixed dates and modes, raw copies of entries
// from a source archive).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opc/expected.hpp"

namespace vantreo::opc {

inline constexpr std::uint16_t kZipStored = 0;
inline constexpr std::uint16_t kZipDeflated = 8;
// Deflate levels of the writer's compressor (0 stores inside deflate blocks).
inline constexpr int kDeflateDefaultLevel = 6;
inline constexpr int kDeflateFastestLevel = 1;
inline constexpr int kDeflateMaxLevel = 12;

// One central-directory record.
struct ZipEntryInfo {
  std::string name;  // as stored; names not flagged UTF-8 that are not valid UTF-8 are read as CP437
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t mod_time = 0;
  std::uint16_t mod_date = 0;
  std::uint16_t internal_attrs = 0;
  std::uint32_t external_attrs = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;  // as declared; only a capacity hint, bounded by what the data can yield
  std::uint64_t local_header_offset = 0;

  // A name ending in a slash or a backslash.
  bool is_dir() const noexcept;
};

class ZipEntryReader;

// A read-only view of an archive; the bytes must outlive it.
class ZipArchive {
 public:
  static Expected<ZipArchive, std::string> open(std::string_view data);

  std::size_t size() const noexcept { return entries_.size(); }
  const ZipEntryInfo& entry(std::size_t i) const { return entries_[i]; }
  // Index of the first entry whose name is exactly `name`.
  std::optional<std::size_t> find(std::string_view name) const;
  // Checks the local header and starts a stream of the entry's uncompressed bytes.
  Expected<ZipEntryReader, std::string> open_entry(std::size_t i) const;
  // The entry's stored (compressed) bytes.
  Expected<std::string_view, std::string> raw_data(std::size_t i) const;

 private:
  std::string_view data_;
  std::vector<ZipEntryInfo> entries_;
  std::vector<std::uint32_t> by_name_;  // entry indices sorted by name, archive order among equals
};

// Streams one entry's uncompressed bytes. The CRC-32 is checked when the
// stream ends; a mismatch or a corrupt stream is an error.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Writes up to `cap` bytes to `out`; returns the count, 0 only at the end.
  Expected<std::size_t, std::string> read(char* out, std::size_t cap);
  bool at_end() const noexcept { return done_; }
  // The declared size, bounded by what the stored bytes can inflate to; a
  // first capacity, never trusted as the length.
  std::uint64_t size_hint() const noexcept { return size_hint_; }

 private:
  friend class ZipArchive;
  struct Inflater;
  ZipEntryReader(std::string_view input, std::uint16_t method, std::uint32_t crc, std::uint64_t declared = 0);

  std::string_view input_;
  std::size_t in_pos_ = 0;
  std::uint16_t method_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t size_hint_ = 0;
  bool done_ = false;
  std::unique_ptr<Inflater> z_;
};

// Reads the rest of a stream into `out` (cleared first), reading at most
// `limit` + 1 bytes. The buffer starts at the stream's bounded size hint (so
// an honest entry lands in one allocation) and past it grows with the bytes
// actually produced (at most doubling). Returns true when more than `limit`
// bytes were produced.
Expected<bool, std::string> read_capped(ZipEntryReader& reader, std::uint64_t limit, std::string& out);

// Writes an archive into memory.
class ZipWriter {
 public:
  ZipWriter();
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Starts a fresh entry: deflated at `level` when it closes, 1980-01-01
  // 00:00:00, Unix mode 0100644, UTF-8 flag when the name is not ASCII.
  Expected<void, std::string> start_file(std::string_view name, int level = kDeflateDefaultLevel);
  // Appends bytes to the entry started last (held until it closes).
  Expected<void, std::string> write(std::string_view data);
  // A whole fresh entry in one call, deflated straight from `data`, with the
  // header fields of start_file.
  Expected<void, std::string> add_file(std::string_view name, std::string_view data,
                                       int level = kDeflateDefaultLevel);
  // A whole fresh entry whose body is the raw deflate stream `deflated` of
  // `size` bytes with CRC-32 `crc`, with the header fields of start_file.
  Expected<void, std::string> add_deflated(std::string_view name, std::string_view deflated, std::uint32_t crc,
                                           std::uint64_t size);
  // Copies an entry of `source` in its stored form under `name`, keeping its
  // method, compressed bytes, CRC-32, sizes, date, time and attributes.
  Expected<void, std::string> raw_copy(const ZipArchive& source, std::size_t index, std::string_view name);
  // Writes the central directory and returns the archive.
  Expected<std::string, std::string> finish();

 private:
  struct Compressors;
  struct Record {
    std::string name;
    std::uint16_t version_made_by, version_needed, flags, method, mod_time, mod_date, internal_attrs;
    std::uint32_t external_attrs, crc32;
    std::uint64_t compressed_size, uncompressed_size, offset;
  };
  Expected<void, std::string> close_entry();
  Expected<void, std::string> begin_entry(std::string_view name, int level);
  Expected<void, std::string> deflate_entry(std::string_view data, int level);

  std::string out_;
  std::vector<Record> records_;
  std::unique_ptr<Compressors> z_;
  std::string pending_;  // bytes of the open entry
  int pending_level_ = kDeflateDefaultLevel;
  bool open_entry_ = false;
  bool finished_ = false;
};

}  // namespace vantreo::opc
