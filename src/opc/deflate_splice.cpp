#include "opc/deflate_splice.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vantreo::opc {

namespace {

using Msg = Unexpected<std::string>;

// LZ77 distances reach this far back: blocks after a boundary decode the same
// only when this many bytes before it are unchanged.
constexpr std::uint64_t kWindow = 32768;
constexpr std::size_t kCompareChunk = 65536;
// How far past the first usable tail boundary one that starts on a byte is
// looked for; a shifted tail is checked by inflating the whole result.
constexpr std::uint64_t kAlignedTailSearch = 4u << 20;
// The changed middle may be at most this fraction (1/n) of the new text.
constexpr std::uint64_t kMaxMiddleShare = 4;

struct Boundary {
  std::uint64_t bit = 0;  // where the next block starts in the raw stream
  std::uint64_t out = 0;  // uncompressed bytes before it
};

std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = std::min(kCompareChunk, n - i);
    if (std::memcmp(a.data() + i, b.data() + i, len) != 0) break;
    i += len;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t n = std::min({a.size(), b.size(), limit});
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = std::min(kCompareChunk, n - i);
    if (std::memcmp(a.data() + a.size() - i - len, b.data() + b.size() - i - len, len) != 0) break;
    i += len;
  }
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

struct Inflate {
  z_stream s{};
  bool ready = false;
  ~Inflate() {
    if (ready) inflateEnd(&s);
  }
};

struct Deflate {
  z_stream s{};
  bool ready = false;
  ~Deflate() {
    if (ready) deflateEnd(&s);
  }
};

// True when `stream` inflates to exactly `expected`. Stored blocks in a kept
// tail cannot move to another bit offset (their padding depends on it), so
// a spliced stream with a shifted tail is checked before it replaces a fresh
// deflate.
bool inflates_to(std::string_view stream, std::string_view expected) {
  Inflate z;
  if (inflateInit2(&z.s, -MAX_WBITS) != Z_OK) return false;
  z.ready = true;
  std::string buffer(kCompareChunk, '\0');
  std::size_t fed = 0, seen = 0;
  for (;;) {
    if (z.s.avail_in == 0 && fed < stream.size()) {
      const std::size_t len = std::min<std::size_t>(stream.size() - fed, 1u << 30);
      z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + fed));
      z.s.avail_in = static_cast<uInt>(len);
      fed += len;
    }
    z.s.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.s.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&z.s, Z_NO_FLUSH);
    const std::size_t got = buffer.size() - z.s.avail_out;
    if (got > expected.size() - seen || std::memcmp(buffer.data(), expected.data() + seen, got) != 0) return false;
    seen += got;
    if (rc == Z_STREAM_END) return seen == expected.size();
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) return false;
    if (rc == Z_OK && got == 0 && z.s.avail_in == 0 && fed == stream.size()) return false;
  }
}

// Walks the block boundaries of `raw`: `head` becomes the last one at or
// before `head_limit`, `tail` the first one at or after `tail_from` that is
// not the end of the stream, preferring one that starts on a byte: such a
// tail is copied as it stands, with no check. Only the stream up to `tail`
// is inflated.
Expected<void, std::string> find_boundaries(std::string_view raw, std::uint64_t head_limit, std::uint64_t tail_from,
                                            Boundary& head, std::optional<Boundary>& tail) {
  Inflate z;
  if (inflateInit2(&z.s, -MAX_WBITS) != Z_OK) return Msg("cannot start inflate");
  z.ready = true;
  std::string scratch(1 << 16, '\0');
  z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  std::size_t fed = 0;
  head = Boundary{};
  for (;;) {
    if (z.s.avail_in == 0 && fed < raw.size()) {
      const std::size_t len = std::min<std::size_t>(raw.size() - fed, 1u << 30);
      z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data() + fed));
      z.s.avail_in = static_cast<uInt>(len);
      fed += len;
    }
    z.s.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.s.avail_out = static_cast<uInt>(scratch.size());
    const int rc = inflate(&z.s, Z_BLOCK);
    if (rc == Z_STREAM_END) return {};
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Msg("corrupt deflate stream");
    if (rc == Z_BUF_ERROR && z.s.avail_in == 0 && fed == raw.size()) return Msg("corrupt deflate stream");
    // Just past an end-of-block code of a block that was not the last one.
    if ((z.s.data_type & 128) && !(z.s.data_type & 64)) {
      const Boundary b{std::uint64_t(z.s.total_in) * 8 - (z.s.data_type & 7), z.s.total_out};
      if (b.out <= head_limit) head = b;
      if (b.out >= tail_from) {
        if (!tail) tail = b;
        if (b.bit % 8 == 0) {
          tail = b;
          return {};
        }
        if (b.out - tail->out > kAlignedTailSearch) return {};
      }
    }
  }
}

// Appends bits [from, end of raw) of `raw` starting on a byte boundary.
void append_shifted(std::string& out, std::string_view raw, std::uint64_t from) {
  const std::size_t first = static_cast<std::size_t>(from / 8);
  const unsigned k = static_cast<unsigned>(from % 8);
  if (k == 0) {
    out.append(raw.substr(first));
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  const std::size_t at = out.size();
  out.resize(at + (n - first));
  for (std::size_t i = first; i < n; ++i) {
    const unsigned next = i + 1 < n ? p[i + 1] : 0u;
    out[at + (i - first)] = static_cast<char>(((p[i] >> k) | (next << (8 - k))) & 0xFF);
  }
}

// Compresses `data` with the preceding `dictionary` as the window; a sync
// flush (not final, ends on a byte) or the final block.
Expected<void, std::string> deflate_middle(std::string& out, std::string_view dictionary, std::string_view data,
                                           int level, bool final) {
  Deflate z;
  if (deflateInit2(&z.s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Msg("cannot start deflate");
  z.ready = true;
  if (!dictionary.empty() &&
      deflateSetDictionary(&z.s, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK)
    return Msg("cannot set the deflate window");
  std::size_t fed = 0;
  for (;;) {
    const std::size_t len = std::min<std::size_t>(data.size() - fed, 1u << 30);
    z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
    z.s.avail_in = static_cast<uInt>(len);
    fed += len;
    const int flush = fed < data.size() ? Z_NO_FLUSH : (final ? Z_FINISH : Z_SYNC_FLUSH);
    do {
      const std::size_t at = out.size();
      const std::size_t room = deflateBound(&z.s, z.s.avail_in) + 64;
      out.resize(at + room);
      z.s.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      z.s.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&z.s, flush);
      out.resize(at + (room - z.s.avail_out));
      if (rc == Z_STREAM_ERROR) return Msg("deflate failed");
      if (rc == Z_STREAM_END) return {};
    } while (z.s.avail_out == 0 || z.s.avail_in > 0);
    if (flush != Z_NO_FLUSH) return {};
  }
}

}  // namespace

Expected<std::optional<std::string>, std::string> splice_deflate(std::string_view raw, std::string_view before,
                                                                 std::string_view now, int level,
                                                                 std::uint64_t min_reuse) {
  const std::uint64_t prefix = common_prefix(before, now);
  const std::uint64_t suffix = common_suffix(before, now, std::min(before.size(), now.size()) - prefix);
  const std::uint64_t old_changed_end = before.size() - suffix;
  // Edits far apart leave a wide middle, which zlib compresses slower than a
  // fresh deflate of the whole text.
  if ((now.size() - suffix - prefix) * kMaxMiddleShare > now.size()) return std::optional<std::string>();
  Boundary head;
  std::optional<Boundary> tail;
  if (auto r = find_boundaries(raw, prefix, old_changed_end + kWindow, head, tail); !r) return Msg(r.error());
  if (tail && tail->out >= before.size()) tail.reset();
  const std::uint64_t reused = head.out + (tail ? before.size() - tail->out : 0);
  if (reused < min_reuse || (reused == 0 && head.bit == 0)) return std::optional<std::string>();

  std::string out;
  out.reserve(raw.size() + (now.size() > before.size() ? now.size() - before.size() : 0) + 1024);
  // The kept head, then an empty stored block, which is not the last one and
  // brings the stream to a byte boundary: three zero header bits and zero
  // padding, then LEN 0 and NLEN 0xFFFF.
  if (head.bit > 0) {
    const std::size_t bytes = static_cast<std::size_t>((head.bit + 3 + 7) / 8);
    const std::size_t whole = static_cast<std::size_t>(head.bit / 8);
    out.append(raw.substr(0, whole));
    if (head.bit % 8) out += static_cast<char>(static_cast<unsigned char>(raw[whole]) & ((1u << (head.bit % 8)) - 1));
    out.resize(bytes, '\0');
    out.append("\x00\x00\xff\xff", 4);
  }
  const std::uint64_t middle_end = tail ? tail->out + (now.size() - before.size()) : now.size();
  const std::uint64_t window_from = head.out > kWindow ? head.out - kWindow : 0;
  std::string_view dictionary = now.substr(window_from, head.out - window_from);
  std::string_view middle = now.substr(head.out, middle_end - head.out);
  if (auto r = deflate_middle(out, dictionary, middle, level, !tail); !r) return Msg(r.error());
  if (!tail) return std::optional<std::string>(std::move(out));
  if (tail->bit % 8 == 0) {
    out.append(raw.substr(static_cast<std::size_t>(tail->bit / 8)));
    return std::optional<std::string>(std::move(out));
  }
  append_shifted(out, raw, tail->bit);
  if (!inflates_to(out, now)) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace vantreo::opc
