/*
 * Reads ZIP archives from memory and writes new ones. Opening parses the central directory into
 * entries and a name index; the local header is consulted only when an entry's data is asked for.
 * A ZipEntryReader then streams one entry, keeping the inflate history in its own window or in the
 * caller's buffer, and compares the checksum when the last byte is out. The writer appends
 * everything to one string: a header goes in first, the body follows, sizes not known at the start
 * are patched in, and finish() builds the central directory from the collected records. An open
 * archive views the caller's bytes, which must outlive it.
 */
#include "opc/zip.hpp"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "base/utf8.hpp"
#include "base/fresh_memory.hpp"
#include "opc/inflate.hpp"

namespace vantreo::opc {

namespace {

// Values as rd32 returns them: 0x04034b50 stands in the archive as the bytes 50 4B 03 04.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;

// These readers put values together byte by byte, so neither alignment nor the byte order of the
// machine matters. They check no bounds; the caller must.
std::uint16_t rd16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t rd32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t rd64(const unsigned char* p) {
  return static_cast<std::uint64_t>(rd32(p)) | (static_cast<std::uint64_t>(rd32(p + 4)) << 32);
}
void wr16(std::string& o, std::uint16_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>(v >> 8);
}
void wr32(std::string& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// Overwrites four bytes that must already exist. Used to fill in header fields after the body is
// written.
void put32(std::string& o, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// CP437 upper half, the code page of ZIP names without the UTF-8 flag.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x02DA, 0x221A, 0x207F, 0x25A0, 0x00A0};

// Bit 11 of the flags marks a UTF-8 name. Many archives leave it unset on such names, so an
// unflagged name that is valid UTF-8 is kept too, and only the rest goes through the table. A lone
// byte 0x82 is not valid UTF-8 and becomes entry 2, U+00E9.
std::string entry_name_text(std::string_view raw, std::uint16_t flags) {
  if ((flags & 0x0800) != 0 || base::utf8_valid(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      base::utf8_append(out, kCp437High[c - 0x80]);
    }
  }
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool ZipEntryInfo::is_dir() const noexcept {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Finds the end record from the back, replaces its values if a ZIP64 record is announced, then
// walks the central directory. Local headers are not looked at, so a broken one shows up only in
// raw_data().
Expected<ZipArchive, std::string> ZipArchive::open(std::string_view data) {
  using R = Expected<ZipArchive, std::string>;
  auto bad = [](std::string m) -> R { return Unexpected<std::string>(std::move(m)); };
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (n < 22) return bad("not a zip archive: too short for an end of central directory record");
  // The end record sits in the last 22 + 65,535 bytes (its comment is at most 65,535 bytes).
  std::size_t lowest = n > 22 + 65535 ? n - 22 - 65535 : 0;
  std::optional<std::size_t> eocd;
  // Visits n - 22 down to `lowest`, both included; with n = 22 it tries offset 0 alone.
  // Decrementing inside the test avoids wrapping below zero.
  for (std::size_t p = n - 22 + 1; p-- > lowest;) {
    // The comment length must fit in what is left, which weeds out stray signatures. Bytes after
    // the comment are tolerated, and the match nearest the end wins.
    if (rd32(b + p) == kEndSig && p + 22 + rd16(b + p + 20) <= n) {
      eocd = p;
      break;
    }
  }
  if (!eocd) return bad("not a zip archive: end of central directory not found");
  const unsigned char* e = b + *eocd;
  std::uint64_t count = rd16(e + 10);
  std::uint64_t cd_size = rd32(e + 12);
  std::uint64_t cd_offset = rd32(e + 16);
  if (rd16(e + 4) != 0 || rd16(e + 6) != 0) return bad("multi-disk archives are not supported");
  // The ZIP64 locator is 20 bytes long and lies directly before the end record; it holds the
  // offset of the ZIP64 record at byte 8. When present, that record replaces all three values.
  if (*eocd >= 20 && rd32(b + *eocd - 20) == kEnd64LocatorSig) {
    std::uint64_t off = rd64(b + *eocd - 20 + 8);
    // `off > n` has to come first, or the subtraction would wrap.
    if (off > n || n - off < 56 || rd32(b + off) != kEnd64Sig) return bad("invalid zip64 end of central directory");
    const unsigned char* z = b + off;
    count = rd64(z + 32);
    cd_size = rd64(z + 40);
    cd_offset = rd64(z + 48);
  }
  // Written as a subtraction because the sum of two 64-bit values from a ZIP64 record could
  // overflow.
  if (cd_offset > n || cd_size > n - cd_offset) return bad("central directory lies outside the archive");
  // A record takes at least 46 bytes, so a directory of 100 bytes holds at most two. This also
  // limits the reserve below, which would otherwise follow any count in the file.
  if (count > cd_size / 46) return bad("central directory is too small for its entry count");
  ZipArchive a;
  a.data_ = data;
  a.entries_.reserve(static_cast<std::size_t>(count));
  std::uint64_t pos = cd_offset;
  const std::uint64_t cd_end = cd_offset + cd_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd_end - pos < 46 || rd32(b + pos) != kCentralSig) return bad("invalid central directory record");
    const unsigned char* c = b + pos;
    ZipEntryInfo info;
    info.version_made_by = rd16(c + 4);
    info.version_needed = rd16(c + 6);
    info.flags = rd16(c + 8);
    info.method = rd16(c + 10);
    info.mod_time = rd16(c + 12);
    info.mod_date = rd16(c + 14);
    info.crc32 = rd32(c + 16);
    info.compressed_size = rd32(c + 20);
    info.uncompressed_size = rd32(c + 24);
    std::uint64_t name_len = rd16(c + 28), extra_len = rd16(c + 30), comment_len = rd16(c + 32);
    info.internal_attrs = rd16(c + 36);
    info.external_attrs = rd32(c + 38);
    info.local_header_offset = rd32(c + 42);
    // With the test at the top of the loop this keeps `pos` at or below `cd_end`, so the
    // subtractions there cannot wrap, and it covers the name and extra field read below.
    if (cd_end - pos - 46 < name_len + extra_len + comment_len) return bad("central directory record is truncated");
    info.name = entry_name_text(std::string_view(data.data() + pos + 46, name_len), info.flags);
    // ZIP64 extended information: only the fields saturated in the fixed record are present.
    const unsigned char* x = c + 46 + name_len;
    const unsigned char* x_end = x + extra_len;
    // Each extra field is an id, a length and a body. A field that claims more than is left ends
    // the walk without failing the archive.
    while (x_end - x >= 4) {
      std::uint16_t id = rd16(x), len = rd16(x + 2);
      if (x_end - x - 4 < len) break;
      if (id == 0x0001) {
        const unsigned char* f = x + 4;
        const unsigned char* f_end = f + len;
        auto take = [&](std::uint64_t& v) {
          if (v == 0xFFFFFFFFu && f_end - f >= 8) {
            v = rd64(f);
            f += 8;
          }
        };
        // The order is set by the format, and a value is taken only for a field that is saturated.
        // If only the offset is 0xFFFFFFFF, the first eight bytes belong to the offset.
        take(info.uncompressed_size);
        take(info.compressed_size);
        take(info.local_header_offset);
      }
      x += 4 + len;
    }
    a.entries_.push_back(std::move(info));
    pos += 46 + name_len + extra_len + comment_len;
  }
  a.by_name_.resize(a.entries_.size());
  for (std::size_t i = 0; i < a.by_name_.size(); ++i) a.by_name_[i] = static_cast<std::uint32_t>(i);
  // Sorts indices, so `entries_` stays in directory order. The stable sort keeps duplicate names
  // in that order too, and find() returns the first of them.
  std::stable_sort(a.by_name_.begin(), a.by_name_.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return a.entries_[x].name < a.entries_[y].name; });
  return a;
}

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                             [&](std::uint32_t i, std::string_view n) { return entries_[i].name < n; });
  if (it == by_name_.end() || entries_[*it].name != name) return std::nullopt;
  return *it;
}

// `i` is not checked and must be a valid index. The result is the data as stored, still
// compressed.
Expected<std::string_view, std::string> ZipArchive::raw_data(std::size_t i) const {
  using U = Unexpected<std::string>;
  const ZipEntryInfo& info = entries_[i];
  const auto* b = reinterpret_cast<const unsigned char*>(data_.data());
  const std::uint64_t n = data_.size();
  std::uint64_t off = info.local_header_offset;
  if (off > n || n - off < 30 || rd32(b + off) != kLocalSig) return U("invalid local file header");
  // The name and extra lengths come from the local header, since its extra field may differ from
  // the central one. With the header at 100, an 8-byte name and no extra field, the data starts at
  // 138. The size comes from the central directory, because a local header may leave it zero.
  std::uint64_t start = off + 30 + rd16(b + off + 26) + rd16(b + off + 28);
  if (start > n || info.compressed_size > n - start) return U("entry data lies outside the archive");
  return data_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(info.compressed_size));
}

// Encryption and unknown methods are refused here, before any data is read. raw_data() has no such
// limit, so raw_copy() can still carry these entries over.
Expected<ZipEntryReader, std::string> ZipArchive::open_entry(std::size_t i) const {
  using U = Unexpected<std::string>;
  const ZipEntryInfo& info = entries_[i];
  if ((info.flags & 0x0001) != 0) return U("encrypted entries are not supported");
  if (info.method != kZipStored && info.method != kZipDeflated) {
    return U(fmt::format("compression method {} is not supported", info.method));
  }
  auto raw = raw_data(i);
  if (!raw) return U(std::move(raw.error()));
  return ZipEntryReader(*raw, info.method, info.crc32, info.uncompressed_size);
}

struct ZipEntryReader::Inflater {
  explicit Inflater(std::string_view input) : decoder(input) {}
  RawInflater decoder;
  // For read(): the latest 32 KiB of output, then room for one slice.
  std::vector<unsigned char> window;
  // Bytes of `window` in use. Between calls it is at most 32 KiB, so a whole slice always fits
  // behind it.
  std::size_t window_len = 0;
};

namespace {
// Deflate cannot expand data by more than about 1032 to 1.
constexpr std::uint64_t kMaxDeflateRatio = 1032;
}  // namespace

ZipEntryReader::ZipEntryReader(std::string_view input, std::uint16_t method, std::uint32_t crc, std::uint64_t declared)
    : input_(input), method_(method), expected_crc_(crc) {
  // Keeps a wrong declared size from causing a huge allocation: 100 deflated bytes give at most
  // 100 * 1032 + 1024 = 104,224. It is a hint only; the stream itself decides where the entry
  // ends.
  const std::uint64_t most = method == kZipStored ? input.size() : input.size() * kMaxDeflateRatio + 1024;
  size_hint_ = std::min(declared, most);
}
// The special members are defaulted here because destroying the held Inflater needs its full
// definition.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

namespace {
// Output is checksummed in slices while still in cache.
constexpr std::size_t kReadSlice = std::size_t{1} << 18;
// A deflate match reaches back at most 32 KiB, so this much earlier output is enough to continue
// decoding.
constexpr std::size_t kDeflateWindow = std::size_t{1} << 15;
}  // namespace

// May return less than `cap`. With a nonzero `cap`, 0 means the entry has ended. Deflated data is
// decoded into the window and copied out, so the caller need not keep earlier output.
Expected<std::size_t, std::string> ZipEntryReader::read(char* out, std::size_t cap) {
  if (done_ || cap == 0) return std::size_t{0};
  cap = std::min(cap, kReadSlice);
  if (method_ == kZipStored) return read_stored(out, cap);
  start_inflate();
  Inflater& z = *z_;
  if (z.window.empty()) z.window.resize(kDeflateWindow + kReadSlice);
  auto got = inflate_into(z.window.data(), z.window_len, cap);
  if (!got) return got;
  std::memcpy(out, z.window.data() + z.window_len, *got);
  z.window_len += *got;
  // Only the latest 32 KiB is needed as history. With 40,000 bytes in use, the part from 7,232 on
  // moves to the front; source and target overlap there, hence memmove.
  if (z.window_len > kDeflateWindow) {
    std::memmove(z.window.data(), z.window.data() + z.window_len - kDeflateWindow, kDeflateWindow);
    z.window_len = kDeflateWindow;
  }
  return got;
}

// Decodes straight into the caller's buffer and saves the copy made by read(). The bytes before
// base[pos] must be the output so far, because matches are resolved against them.
Expected<std::size_t, std::string> ZipEntryReader::read_following(char* base, std::size_t pos, std::size_t cap) {
  if (done_ || cap == 0) return std::size_t{0};
  cap = std::min(cap, kReadSlice);
  if (method_ == kZipStored) return read_stored(base + pos, cap);
  start_inflate();
  return inflate_into(reinterpret_cast<unsigned char*>(base), pos, cap);
}

// Copies the tail of the caller's buffer into the window, so read() can continue after
// read_following() once that buffer is gone. Does nothing if no inflating has begun or the entry
// has ended.
void ZipEntryReader::keep_history(const char* base, std::size_t pos) {
  if (!z_ || done_) return;
  const std::size_t n = std::min(pos, kDeflateWindow);
  z_->window.resize(kDeflateWindow + kReadSlice);
  std::memcpy(z_->window.data(), base + pos - n, n);
  z_->window_len = n;
}

void ZipEntryReader::start_inflate() {
  if (!z_) z_ = std::make_unique<Inflater>(input_);
}

// An empty entry is done on its first call, with zero bytes and its checksum compared.
Expected<std::size_t, std::string> ZipEntryReader::read_stored(char* out, std::size_t cap) {
  const std::size_t produced = std::min(cap, input_.size() - in_pos_);
  std::memcpy(out, input_.data() + in_pos_, produced);
  in_pos_ += produced;
  crc_ = libdeflate_crc32(crc_, out, produced);
  if (in_pos_ == input_.size()) done_ = true;
  return finish_read(produced);
}

// The checksum can be compared only at the end, so bytes returned by earlier calls are not yet
// verified. A step without output before the end is an error, which leaves 0 free to mean the end.
Expected<std::size_t, std::string> ZipEntryReader::finish_read(std::size_t produced) {
  using U = Unexpected<std::string>;
  if (done_ && crc_ != expected_crc_) return U("invalid checksum");
  if (produced == 0 && !done_) return U("corrupt deflate stream");
  return produced;
}

// One step of the decoder with up to `cap` bytes of room after base[pos];
// blocks' ends are noted while asked to, and a step that stops at a block
// end with nothing produced goes on.
Expected<std::size_t, std::string> ZipEntryReader::inflate_into(unsigned char* base, std::size_t pos,
                                                                std::size_t cap) {
  using U = Unexpected<std::string>;
  // `at` goes in as the write position and comes back moved on; the difference is what this step
  // produced.
  RawInflater& dec = z_->decoder;
  std::size_t produced = 0;
  for (;;) {
    std::size_t at = pos;
    const InflateStop stop = dec.run(base, at, pos + cap, blocks_ != nullptr);
    produced = at - pos;
    crc_ = libdeflate_crc32(crc_, base + pos, produced);
    if (stop == InflateStop::kStreamEnd) {
      done_ = true;
      break;
    }
    if (stop == InflateStop::kError) return U(fmt::format("corrupt deflate stream: {}", dec.error()));
    // The end of the final block is not noted, since no block starts there.
    if (stop == InflateStop::kBlockEnd && !dec.final_block_ended()) {
      // With too many blocks the map is dropped and decoding continues without noting them;
      // take_blocks() then returns null.
      if (blocks_->starts.size() >= max_deflate_block_starts(input_.size())) {
        blocks_.reset();
      } else {
        const std::uint64_t bit = dec.bit_position();
        // Where the next block starts, how much output comes before it, and the checksum of that
        // output.
        blocks_->starts.push_back({bit, dec.total_out(), crc_, deflate_block_is_stored(input_, bit)});
      }
    }
    // Output is handed over before a truncation is reported; the error then comes once a step
    // yields nothing.
    if (produced != 0) break;
    if (stop == InflateStop::kTruncated) return U("corrupt deflate stream: unexpected end of data");
  }
  return finish_read(produced);
}

// Has an effect only on a deflated entry and before its first read, because a map begun later
// would lack the earlier blocks.
void ZipEntryReader::record_blocks() {
  if (method_ == kZipDeflated && !z_ && !blocks_) blocks_ = std::make_unique<DeflateBlockMap>();
}

// Gives the map only once the entry has been read to its end, and gives it away: a second call
// returns null. The size and checksum of the compressed bytes go with it.
std::shared_ptr<const DeflateBlockMap> ZipEntryReader::take_blocks() {
  if (!done_ || !blocks_ || !z_) return nullptr;
  blocks_->raw_size = input_.size();
  blocks_->raw_crc = libdeflate_crc32(0, input_.data(), input_.size());
  blocks_->text_size = z_->decoder.total_out();
  std::shared_ptr<const DeflateBlockMap> out(std::move(blocks_));
  return out;
}

bool deflate_block_is_stored(std::string_view raw, std::uint64_t bit) {
  auto at = [&](std::uint64_t b) {
    const std::size_t i = static_cast<std::size_t>(b / 8);
    return i < raw.size() && ((static_cast<unsigned char>(raw[i]) >> (b % 8)) & 1u);
  };
  // The two type bits after the final-block bit; 00 is a stored block.
  return !at(bit + 1) && !at(bit + 2);
}


// Returns whether the entry is longer than `limit`. It asks for one byte more to find out: with a
// limit of 10 and an entry of 50 bytes, `out` ends with 11 bytes and the result is true. At the
// largest limit the extra byte is left out, as adding it would wrap to 0.
Expected<bool, std::string> read_capped(ZipEntryReader& reader, std::uint64_t limit, std::string& out) {
  out.clear();
  const std::uint64_t want = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  std::size_t len = 0;
  // A fresh stream decodes straight into the buffer, whose bytes before the
  // write position are its history.
  const bool in_place = !reader.z_ && reader.in_pos_ == 0;
  // One byte past the hint lets the read that finds the end land in the
  // same buffer.
  const std::uint64_t first = std::min<std::uint64_t>(reader.size_hint(), want - 1) + 1;
  // Bytes before this were handed to map_for_writing already. Pages are
  // mapped a whole slice at a time from where the last call stopped, so reads
  // that stop early (at block ends) neither walk pages again nor leave
  // ranges too small to map.
  std::size_t mapped = 0;
  while (len < want) {
    if (out.size() == len) {
      // Grow with what was produced (at most doubling), but use a reused
      // buffer's capacity at once; bytes past `len` are never read.
      std::uint64_t grow = std::max<std::uint64_t>(len, 16384);
      std::uint64_t target = std::max<std::uint64_t>(len + grow, out.capacity());
      if (len == 0) target = std::max(target, first);
      target = std::min(target, want);
      // If the buffer moved, the ranges mapped before belong to the old one, so mapping starts
      // again at the write position.
      const char* const before = out.data();
      base::grow_uninitialized(out, static_cast<std::size_t>(target));
      if (out.data() != before) mapped = len;
    }
    if (mapped < len + kReadSlice && mapped < out.size()) {
      const std::size_t from = std::max(mapped, len);
      const std::size_t to = std::min(out.size(), from + kReadSlice);
      const std::size_t reach = base::map_for_writing(out.data() + from, to - from);
      // When nothing could be mapped, the range still counts as handled, so it is not tried again
      // on each pass.
      mapped = reach != 0 ? from + reach : to;
    }
    auto got = in_place ? reader.read_following(out.data(), len, out.size() - len)
                        : reader.read(out.data() + len, out.size() - len);
    if (!got) return Unexpected<std::string>(std::move(got.error()));
    if (*got == 0) break;
    len += *got;
  }
  // Stopping at the limit can leave the entry unfinished; with its history saved, the reader can
  // go on through read().
  if (in_place) reader.keep_history(out.data(), len);
  out.resize(len);
  return len > limit;
}

// ----------------------------------------------------------------- writer

// One libdeflate compressor per level used, made on first use.
struct ZipWriter::Compressors {
  // Indexed by level and null until that level is used; the slots own their compressors.
  libdeflate_compressor* by_level[kDeflateMaxLevel + 1] = {};
  ~Compressors() {
    for (auto* c : by_level)
      if (c) libdeflate_free_compressor(c);
  }
};

ZipWriter::ZipWriter() = default;
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

namespace {
// The high byte names the host system, 3 for Unix; the low byte is the ZIP version times ten, 20
// for 2.0.
constexpr std::uint16_t kMadeByUnix = (3u << 8) | 20u;
// Years since 1980 from bit 9 up, the month from bit 5, the day in the low five bits.
constexpr std::uint16_t kDosDate1980 = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
// The high 16 bits of the external attributes hold the Unix mode: a regular file with rw-r--r--.
constexpr std::uint32_t kUnixFileMode = 0100644u << 16;

// Writes 30 bytes and the name. The checksum lands at offset 14 and the sizes at 18 and 22, the
// places patched later. The extra length is zero, which complete_deflated() relies on, and callers
// must have limited the name to 65,535 bytes.
void local_header(std::string& o, const std::string& name, std::uint16_t version_needed, std::uint16_t flags,
                  std::uint16_t method, std::uint16_t time, std::uint16_t date, std::uint32_t crc,
                  std::uint32_t csize, std::uint32_t usize) {
  wr32(o, kLocalSig);
  wr16(o, version_needed);
  wr16(o, flags);
  wr16(o, method);
  wr16(o, time);
  wr16(o, date);
  wr32(o, crc);
  wr32(o, csize);
  wr32(o, usize);
  wr16(o, static_cast<std::uint16_t>(name.size()));
  wr16(o, 0);
  o += name;
}
}  // namespace

// Closes an entry still open from start_file() first, so an error from that entry can surface
// here. The checks come before anything is appended, so a refused name or level leaves no partial
// header. The caller must supply the body next.
Expected<void, std::string> ZipWriter::begin_entry(std::string_view name, int level) {
  using U = Unexpected<std::string>;
  if (finished_) return U("archive already finished");
  if (auto r = close_entry(); !r) return r;
  if (name.size() > 0xFFFF) return U("entry name too long");
  if (level < 0 || level > kDeflateMaxLevel) return U(fmt::format("invalid compression level {}", level));
  // The start of an entry has to fit the 32-bit offset field of the central directory.
  if (out_.size() > 0xFFFFFFFFull) return U("archive exceeds 4 GiB");
  Record r{};
  r.name = std::string(name);
  r.version_made_by = kMadeByUnix;
  r.version_needed = 20;
  r.flags = is_ascii(name) ? 0 : 0x0800;
  r.method = kZipDeflated;
  r.mod_time = 0;
  r.mod_date = kDosDate1980;
  r.external_attrs = kUnixFileMode;
  r.offset = out_.size();
  // Checksum and sizes are zero for now and are patched once the body is written.
  local_header(out_, r.name, r.version_needed, r.flags, r.method, r.mod_time, r.mod_date, 0, 0, 0);
  records_.push_back(std::move(r));
  return {};
}

// Deflates `data` as the body of the entry begun last and completes its
// header; the compressor writes straight into the archive buffer.
Expected<void, std::string> ZipWriter::deflate_entry(std::string_view data, int level) {
  using U = Unexpected<std::string>;
  Record& r = records_.back();
  if (data.size() > 0xFFFFFFFFull) return U("entry exceeds 4 GiB");
  if (!z_) z_ = std::make_unique<Compressors>();
  // A reference to the slot, so a compressor made here is kept for later entries at the same
  // level.
  libdeflate_compressor*& c = z_->by_level[level];
  if (!c) c = libdeflate_alloc_compressor(level);
  if (!c) throw std::bad_alloc();
  const std::size_t start = out_.size();
  // Room for the worst case is added first and cut back to the real size afterwards, which spares
  // a second buffer.
  const std::size_t bound = libdeflate_deflate_compress_bound(c, data.size());
  base::grow_uninitialized(out_, start + bound);
  const std::size_t csize = libdeflate_deflate_compress(c, data.data(), data.size(), out_.data() + start, bound);
  if (csize == 0) {
    out_.resize(start);
    return U("deflate failed");
  }
  out_.resize(start + csize);
  r.crc32 = libdeflate_crc32(0, data.data(), data.size());
  r.uncompressed_size = data.size();
  r.compressed_size = csize;
  // Data that does not compress can come out slightly larger than it went in, so the input check
  // does not cover this.
  if (r.compressed_size > 0xFFFFFFFFull) return U("entry exceeds 4 GiB");
  put32(out_, r.offset + 14, r.crc32);
  put32(out_, r.offset + 18, static_cast<std::uint32_t>(r.compressed_size));
  put32(out_, r.offset + 22, static_cast<std::uint32_t>(r.uncompressed_size));
  return {};
}

// Opens an entry for write(). Its data is collected in `pending_` and compressed when the next
// entry begins or finish() is called, so compression errors appear there.
Expected<void, std::string> ZipWriter::start_file(std::string_view name, int level) {
  if (auto r = begin_entry(name, level); !r) return r;
  pending_.clear();
  pending_level_ = level;
  open_entry_ = true;
  return {};
}

Expected<void, std::string> ZipWriter::write(std::string_view data) {
  if (!open_entry_) return Unexpected<std::string>("no entry is open");
  pending_.append(data);
  return {};
}

Expected<void, std::string> ZipWriter::add_file(std::string_view name, std::string_view data, int level) {
  if (auto r = begin_entry(name, level); !r) return r;
  return deflate_entry(data, level);
}

// Takes data that is already deflated. The checksum and size are the caller's word and are not
// compared with the data. The level only satisfies the range check in begin_entry().
Expected<void, std::string> ZipWriter::add_deflated(std::string_view name, std::string_view deflated, std::uint32_t crc,
                                                    std::uint64_t size) {
  using U = Unexpected<std::string>;
  if (size > 0xFFFFFFFFull || deflated.size() > 0xFFFFFFFFull) return U("entry exceeds 4 GiB");
  if (auto r = begin_entry(name, kDeflateDefaultLevel); !r) return r;
  out_.append(deflated);
  return complete_deflated(crc, size);
}

// Counts everything after the last entry's header as its body. With the header at 0 and a 5-byte
// name the body starts at 35, so an archive of 135 bytes gives a compressed size of 100.
Expected<void, std::string> ZipWriter::complete_deflated(std::uint32_t crc, std::uint64_t size) {
  Record& r = records_.back();
  const std::uint64_t body_start = r.offset + 30 + r.name.size();
  r.crc32 = crc;
  r.uncompressed_size = size;
  r.compressed_size = out_.size() - body_start;
  if (r.compressed_size > 0xFFFFFFFFull) return Unexpected<std::string>("entry exceeds 4 GiB");
  put32(out_, r.offset + 14, r.crc32);
  put32(out_, r.offset + 18, static_cast<std::uint32_t>(r.compressed_size));
  put32(out_, r.offset + 22, static_cast<std::uint32_t>(r.uncompressed_size));
  return {};
}

// Takes back the last entry, header and body, by cutting the archive at its offset. There must be
// at least one record.
void ZipWriter::drop_last_entry() {
  out_.resize(static_cast<std::size_t>(records_.back().offset));
  records_.pop_back();
}

// The flag is cleared first, so an entry that fails is not compressed again by a later call. The
// buffer's memory is released as well.
Expected<void, std::string> ZipWriter::close_entry() {
  if (!open_entry_) return {};
  open_entry_ = false;
  auto r = deflate_entry(pending_, pending_level_);
  pending_.clear();
  pending_.shrink_to_fit();
  return r;
}

// Copies the compressed bytes as they are, without inflating them or checking their checksum.
// Method, times and attributes carry over, while the UTF-8 flag is set anew from the given name.
Expected<void, std::string> ZipWriter::raw_copy(const ZipArchive& source, std::size_t index, std::string_view name) {
  using U = Unexpected<std::string>;
  if (finished_) return U("archive already finished");
  if (auto r = close_entry(); !r) return r;
  if (index >= source.size()) return U("no such entry");
  const ZipEntryInfo& info = source.entry(index);
  auto raw = source.raw_data(index);
  if (!raw) return U(std::move(raw.error()));
  if (name.size() > 0xFFFF) return U("entry name too long");
  if (info.compressed_size > 0xFFFFFFFFull || info.uncompressed_size > 0xFFFFFFFFull ||
      out_.size() > 0xFFFFFFFFull) {
    return U("entry exceeds 4 GiB");
  }
  Record r{};
  r.name = std::string(name);
  r.version_made_by = info.version_made_by;
  r.version_needed = info.version_needed;
  // Sizes go into the local header, so no data descriptor follows.
  r.flags = static_cast<std::uint16_t>((info.flags & ~0x0808u) | (is_ascii(name) ? 0u : 0x0800u));
  r.method = info.method;
  r.mod_time = info.mod_time;
  r.mod_date = info.mod_date;
  r.internal_attrs = info.internal_attrs;
  r.external_attrs = info.external_attrs;
  r.crc32 = info.crc32;
  r.compressed_size = info.compressed_size;
  r.uncompressed_size = info.uncompressed_size;
  r.offset = out_.size();
  local_header(out_, r.name, r.version_needed, r.flags, r.method, r.mod_time, r.mod_date, r.crc32,
               static_cast<std::uint32_t>(r.compressed_size), static_cast<std::uint32_t>(r.uncompressed_size));
  out_.append(raw->data(), raw->size());
  records_.push_back(std::move(r));
  return {};
}

// Writes the central directory and the end record, then moves the buffer out. Entries appear in
// the order they were added; with none, the result is the 22-byte end record alone.
Expected<std::string, std::string> ZipWriter::finish() {
  using U = Unexpected<std::string>;
  if (finished_) return U("archive already finished");
  if (auto r = close_entry(); !r) return U(std::move(r.error()));
  // The end record has 16 bits for the count, and no ZIP64 record is written.
  if (records_.size() > 0xFFFF) return U("too many entries");
  std::uint64_t cd_offset = out_.size();
  for (const Record& r : records_) {
    wr32(out_, kCentralSig);
    wr16(out_, r.version_made_by);
    wr16(out_, r.version_needed);
    wr16(out_, r.flags);
    wr16(out_, r.method);
    wr16(out_, r.mod_time);
    wr16(out_, r.mod_date);
    wr32(out_, r.crc32);
    wr32(out_, static_cast<std::uint32_t>(r.compressed_size));
    wr32(out_, static_cast<std::uint32_t>(r.uncompressed_size));
    wr16(out_, static_cast<std::uint16_t>(r.name.size()));
    // The three zeros are the extra length, the comment length and the disk number.
    wr16(out_, 0);
    wr16(out_, 0);
    wr16(out_, 0);
    wr16(out_, r.internal_attrs);
    wr32(out_, r.external_attrs);
    // The cast loses nothing, since entries are refused once the archive has passed 4 GiB.
    wr32(out_, static_cast<std::uint32_t>(r.offset));
    out_ += r.name;
  }
  std::uint64_t cd_size = out_.size() - cd_offset;
  if (cd_offset > 0xFFFFFFFFull || cd_size > 0xFFFFFFFFull) return U("archive exceeds 4 GiB");
  wr32(out_, kEndSig);
  wr16(out_, 0);
  wr16(out_, 0);
  // Written twice: the entries on this disk and in total, equal in a single-disk archive.
  wr16(out_, static_cast<std::uint16_t>(records_.size()));
  wr16(out_, static_cast<std::uint16_t>(records_.size()));
  wr32(out_, static_cast<std::uint32_t>(cd_size));
  wr32(out_, static_cast<std::uint32_t>(cd_offset));
  wr16(out_, 0);
  finished_ = true;
  records_.clear();
  return std::move(out_);
}

}  // namespace vantreo::opc
