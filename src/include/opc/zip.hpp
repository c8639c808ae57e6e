#pragma once
// Our own ZIP container: a reader over an archive held in memory (stored and
// deflated entries, ZIP64 records, CRC-32 checked while streaming; our own
// inflater) and a byte-deterministic writer (fresh entries deflated whole by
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

// Where one block of a deflate stream starts.
struct DeflateBlockStart {
  std::uint64_t bit = 0;  // in the compressed stream
  std::uint64_t out = 0;  // uncompressed bytes before it
  std::uint32_t crc = 0;  // CRC-32 of those bytes
  bool stored = false;    // the block is a stored one
};

// Every block start after the first of one entry's deflate stream, noted
// while the entry was inflated; tied to the compressed bytes by their size
// and CRC-32 and to the text by its size.
struct DeflateBlockMap {
  std::uint64_t raw_size = 0;
  std::uint32_t raw_crc = 0;
  std::uint64_t text_size = 0;
  std::vector<DeflateBlockStart> starts;  // ascending
};

// True when the block whose header starts at `bit` of `raw` is a stored one.
bool deflate_block_is_stored(std::string_view raw, std::uint64_t bit);
// At most this many block starts are kept for `raw_size` compressed bytes:
// real encoders write blocks of kilobytes, and a stream of tiny (say empty)
// blocks must not make the list outgrow the stream.
inline std::size_t max_deflate_block_starts(std::uint64_t raw_size) {
  return static_cast<std::size_t>(raw_size / 256 + 64);
}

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
  // Notes the block starts of a deflated entry while it is read; call before
  // the first read.
  void record_blocks();
  // The block starts, once the whole entry was read and checked; nothing when
  // not recorded, stored, or too many blocks to keep.
  std::shared_ptr<const DeflateBlockMap> take_blocks();
  // The declared size, bounded by what the stored bytes can inflate to; a
  // first capacity, never trusted as the length.
  std::uint64_t size_hint() const noexcept { return size_hint_; }

 private:
  friend class ZipArchive;
  friend Expected<bool, std::string> read_capped(ZipEntryReader&, std::uint64_t, std::string&);
  struct Inflater;
  ZipEntryReader(std::string_view input, std::uint16_t method, std::uint32_t crc, std::uint64_t declared = 0);
  // As read, writing at base + pos where base[0, pos) is all this stream
  // produced so far (its history, read in place).
  Expected<std::size_t, std::string> read_following(char* base, std::size_t pos, std::size_t cap);
  // Keeps the latest output of read_following for later reads.
  void keep_history(const char* base, std::size_t pos);
  void start_inflate();
  Expected<std::size_t, std::string> read_stored(char* out, std::size_t cap);
  Expected<std::size_t, std::string> inflate_into(unsigned char* base, std::size_t pos, std::size_t cap);
  Expected<std::size_t, std::string> finish_read(std::size_t produced);

  std::string_view input_;
  std::size_t in_pos_ = 0;
  std::uint16_t method_ = 0;
  std::uint32_t expected_crc_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t size_hint_ = 0;
  bool done_ = false;
  std::unique_ptr<Inflater> z_;
  std::unique_ptr<DeflateBlockMap> blocks_;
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
  // A whole fresh entry of `size` uncompressed bytes, with the header fields
  // of start_file, whose raw deflate body `write(std::string& archive)`
  // appends straight to the archive buffer, giving the body's CRC-32; when it
  // gives nothing it must have appended nothing, and the entry is dropped
  // (false).
  template <class Write>
  Expected<bool, std::string> add_deflated_with(std::string_view name, std::uint64_t size, Write&& write);
  // Room for this many more archive bytes, so a big archive is not copied as
  // it grows.
  void reserve(std::size_t more) { out_.reserve(out_.size() + more); }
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
  // Completes the header of the entry begun last, whose body ends the buffer.
  Expected<void, std::string> complete_deflated(std::uint32_t crc, std::uint64_t size);
  void drop_last_entry();

  std::string out_;
  std::vector<Record> records_;
  std::unique_ptr<Compressors> z_;
  std::string pending_;  // bytes of the open entry
  int pending_level_ = kDeflateDefaultLevel;
  bool open_entry_ = false;
  bool finished_ = false;
};

template <class Write>
Expected<bool, std::string> ZipWriter::add_deflated_with(std::string_view name, std::uint64_t size, Write&& write) {
  if (size > 0xFFFFFFFFull) return Unexpected<std::string>("entry exceeds 4 GiB");
  if (auto r = begin_entry(name, kDeflateDefaultLevel); !r) return Unexpected<std::string>(std::move(r.error()));
  auto crc = write(out_);
  if (!crc || !*crc) {
    drop_last_entry();
    if (!crc) return Unexpected<std::string>(std::move(crc.error()));
    return false;
  }
  if (auto r = complete_deflated(**crc, size); !r) return Unexpected<std::string>(std::move(r.error()));
  return true;
}

}  // namespace vantreo::opc
