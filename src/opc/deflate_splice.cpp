#include "opc/deflate_splice.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace vantreo::opc {

namespace {

using Msg = Unexpected<std::string>;

// LZ77 distances reach this far back: blocks after a boundary decode the same
// only when this many bytes before it are unchanged.
constexpr std::uint64_t kWindow = 32768;
constexpr std::size_t kCompareChunk = 65536;
// How far past the first usable tail boundary one that starts on a byte is
// looked for; a tail that must shift to another bit offset needs the rest of
// the stream walked once, to rule out stored blocks.
constexpr std::uint64_t kAlignedTailSearch = 4u << 20;
// The changed middle may be at most this fraction (1/n) of the new text.
constexpr std::uint64_t kMaxMiddleShare = 4;

struct Boundary {
  std::uint64_t bit = 0;  // where the next block starts in the raw stream
  std::uint64_t out = 0;  // uncompressed bytes before it
  bool stored = false;    // the next block is a stored one
};

// A stored block's header is followed by padding to a byte, so it decodes
// the same only at its own bit offset; other blocks move freely.
bool stored_block_at(std::string_view raw, std::uint64_t bit) {
  auto at = [&](std::uint64_t b) {
    const std::size_t i = static_cast<std::size_t>(b / 8);
    return i < raw.size() && ((static_cast<unsigned char>(raw[i]) >> (b % 8)) & 1u);
  };
  return !at(bit + 1) && !at(bit + 2);
}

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

// The block boundaries found in one source stream, kept across saves: a
// later save of the same part starts from them instead of inflating the
// stream from its start again. Keyed by sizes and the stream's CRC; a kept
// boundary is checked again by inflating one block from it before use.
struct Walk {
  std::uint64_t raw_size = 0;
  std::uint64_t text_size = 0;
  std::uint32_t raw_crc = 0;
  std::vector<Boundary> boundaries;  // ascending; every boundary up to the last one
  bool complete = false;             // walked to the end of the stream
};

constexpr std::size_t kKeptWalks = 8;

std::mutex& walks_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Walk>& kept_walks() {
  static std::vector<Walk> w;
  return w;
}

// Starts an inflater at `from` in `raw`: the preceding text is its window
// and the rest of a partly read byte is primed.
Expected<void, std::string> start_at(Inflate& z, std::string_view raw, std::string_view text, const Boundary& from) {
  if (inflateInit2(&z.s, -MAX_WBITS) != Z_OK) return Msg("cannot start inflate");
  z.ready = true;
  const std::uint64_t window_from = from.out > kWindow ? from.out - kWindow : 0;
  if (from.out > 0 && inflateSetDictionary(&z.s, reinterpret_cast<const Bytef*>(text.data() + window_from),
                                           static_cast<uInt>(from.out - window_from)) != Z_OK) {
    return Msg("cannot set the inflate window");
  }
  std::size_t first = static_cast<std::size_t>(from.bit / 8);
  const unsigned k = static_cast<unsigned>(from.bit % 8);
  if (k > 0) {
    if (inflatePrime(&z.s, static_cast<int>(8 - k), static_cast<unsigned char>(raw[first]) >> k) != Z_OK)
      return Msg("cannot prime inflate");
    ++first;
  }
  z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data() + first));
  return {};
}

// Feeds the stream from the inflater's position; the input is all there, so
// at most 1 GiB at a time.
void feed(Inflate& z, std::string_view raw) {
  if (z.s.avail_in > 0) return;
  const auto* at = reinterpret_cast<const char*>(z.s.next_in);
  const std::size_t left = static_cast<std::size_t>(raw.data() + raw.size() - at);
  z.s.avail_in = static_cast<uInt>(std::min<std::size_t>(left, 1u << 30));
}

// Inflates from `from`, adding each boundary to `walk`, until `enough` says
// so or the stream ends.
template <class Enough>
Expected<void, std::string> walk_from(std::string_view raw, std::string_view text, Boundary from, Walk& walk,
                                      Enough&& enough) {
  Inflate z;
  if (auto r = start_at(z, raw, text, from); !r) return r;
  const std::uint64_t base_bit = (from.bit + 7) / 8 * 8;
  std::string scratch(1 << 16, '\0');
  for (;;) {
    feed(z, raw);
    z.s.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.s.avail_out = static_cast<uInt>(scratch.size());
    const int rc = inflate(&z.s, Z_BLOCK);
    if (rc == Z_STREAM_END) {
      walk.complete = true;
      return {};
    }
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK && rc != Z_BUF_ERROR) return Msg("corrupt deflate stream");
    if (rc == Z_BUF_ERROR && z.s.avail_in == 0) return Msg("corrupt deflate stream");
    if (from.out + z.s.total_out > text.size()) return Msg("corrupt deflate stream");
    // Just past an end-of-block code of a block that was not the last one.
    if ((z.s.data_type & 128) && !(z.s.data_type & 64)) {
      const std::uint64_t bit = base_bit + std::uint64_t(z.s.total_in) * 8 - (z.s.data_type & 7);
      walk.boundaries.push_back({bit, from.out + z.s.total_out, stored_block_at(raw, bit)});
      if (enough()) return {};
    }
  }
}

// True when the block starting at `from` inflates to the text there and
// ends on a boundary of this stream.
bool block_matches(std::string_view raw, std::string_view text, const Boundary& from) {
  Inflate z;
  if (!start_at(z, raw, text, from)) return false;
  std::string scratch(1 << 16, '\0');
  std::uint64_t seen = 0;
  for (;;) {
    feed(z, raw);
    z.s.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.s.avail_out = static_cast<uInt>(scratch.size());
    const int rc = inflate(&z.s, Z_BLOCK);
    const std::size_t got = scratch.size() - z.s.avail_out;
    if (got > text.size() - from.out - seen ||
        std::memcmp(scratch.data(), text.data() + from.out + seen, got) != 0) {
      return false;
    }
    seen += got;
    if (rc == Z_STREAM_END) return from.out + seen == text.size();
    if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) return false;
    // The block's header is read right after the start; its end comes later.
    if ((z.s.data_type & 128) && seen > 0) return true;
  }
}

// Chooses from the boundaries of `walk`: `head` the last one at or before
// `head_limit`, `tail` the first one at or after `tail_from` that is not the
// end of the stream, preferring one that starts on a byte: such a tail is
// copied as it stands. Nothing is chosen (false) while the
// walk has not gone far enough to tell.
bool choose(const Walk& walk, std::uint64_t head_limit, std::uint64_t tail_from, Boundary& head,
            std::optional<Boundary>& tail) {
  head = Boundary{};
  tail.reset();
  for (const Boundary& b : walk.boundaries) {
    if (b.out <= head_limit) head = b;
    if (b.out < tail_from) continue;
    if (!tail) tail = b;
    if (b.bit % 8 == 0) {
      tail = b;
      return true;
    }
    if (b.out - tail->out > kAlignedTailSearch) return true;
  }
  return walk.complete;
}

// Finds `head` and `tail` (see choose), inflating only the part of `raw`
// that no earlier save walked.
Expected<void, std::string> find_boundaries(std::string_view raw, std::string_view text, std::uint64_t head_limit,
                                            std::uint64_t tail_from, Boundary& head, std::optional<Boundary>& tail) {
  const auto crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(raw.data()), raw.size()));
  std::lock_guard lock(walks_mutex());
  auto& walks = kept_walks();
  auto found = std::find_if(walks.begin(), walks.end(), [&](const Walk& w) {
    return w.raw_size == raw.size() && w.text_size == text.size() && w.raw_crc == crc;
  });
  const bool kept = found != walks.end();
  Walk walk{raw.size(), text.size(), crc, {}, false};
  if (kept) {
    walk = std::move(*found);
    walks.erase(found);
  }
  auto enough = [&] { return choose(walk, head_limit, tail_from, head, tail); };
  auto extend = [&]() -> Expected<void, std::string> {
    if (enough()) return {};
    const Boundary from = walk.boundaries.empty() ? Boundary{} : walk.boundaries.back();
    if (auto r = walk_from(raw, text, from, walk, enough); !r) return r;
    enough();
    return {};
  };
  auto extended = extend();
  if (kept && (!extended || (head.bit > 0 && !block_matches(raw, text, head)) ||
               (tail && !block_matches(raw, text, *tail)))) {
    walk = Walk{raw.size(), text.size(), crc, {}, false};
    extended = extend();
  }
  if (!extended) return extended;
  if (tail && tail->bit % 8 != 0) {
    // A tail that must shift may hold no stored block: every later
    // boundary is needed to tell.
    if (!walk.complete) {
      const Boundary from = walk.boundaries.back();
      if (auto r = walk_from(raw, text, from, walk, [] { return false; }); !r) return r;
    }
    const bool stored = std::any_of(walk.boundaries.begin(), walk.boundaries.end(),
                                    [&](const Boundary& b) { return b.bit >= tail->bit && b.stored; });
    if (stored) tail.reset();
  }
  walks.push_back(std::move(walk));
  if (walks.size() > kKeptWalks) walks.erase(walks.begin());
  return {};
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
  if (auto r = find_boundaries(raw, before, prefix, old_changed_end + kWindow, head, tail); !r) return Msg(r.error());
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
  return std::optional<std::string>(std::move(out));
}

}  // namespace vantreo::opc
