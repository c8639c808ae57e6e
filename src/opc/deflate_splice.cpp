#include "opc/deflate_splice.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <limits>
#include <new>
#include <span>
#include <vector>

namespace vantreo::opc {

namespace {

using Msg = Unexpected<std::string>;

// LZ77 distances reach this far back: blocks after a boundary decode the same
// only when this many bytes before it are unchanged.
constexpr std::uint64_t kWindow = 32768;
constexpr std::size_t kCompareChunk = 65536;
// How far past the first usable boundary of an unchanged stretch one that
// starts on a byte is looked for; a range that must shift to another bit
// offset needs its blocks walked, to rule out stored ones.
constexpr std::uint64_t kAlignedTailSearch = 4u << 20;
// The compressed part may be at most this fraction (1/n) of the new text.
constexpr std::uint64_t kMaxMiddleShare = 4;

// A stored block's header is followed by padding to a byte, so it decodes
// the same only at its own bit offset; other blocks move freely.
using Boundary = DeflateBlockStart;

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
// stream from its start again. Keyed by the buffer, sizes and CRC; a kept
// boundary is checked again by inflating one block from it before use.
struct Walk {
  // Where the stream lies as well as its checksum: a walk is only reused for
  // the very buffer it was made from, never for another workbook's stream
  // that happens to share sizes and CRC-32.
  const char* raw_data = nullptr;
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
  std::uint32_t crc = from.crc;
  for (;;) {
    feed(z, raw);
    z.s.next_out = reinterpret_cast<Bytef*>(scratch.data());
    z.s.avail_out = static_cast<uInt>(scratch.size());
    const int rc = inflate(&z.s, Z_BLOCK);
    crc = libdeflate_crc32(crc, scratch.data(), scratch.size() - z.s.avail_out);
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
      if (walk.boundaries.size() >= max_deflate_block_starts(raw.size()))
        return Msg("too many deflate blocks to splice");
      walk.boundaries.push_back({bit, from.out + z.s.total_out, crc, deflate_block_is_stored(raw, bit)});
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

// A stretch of `before` that stands unchanged in `now`.
struct Stretch {
  std::uint64_t before = 0;
  std::uint64_t now = 0;
  std::uint64_t size = 0;
};

// How far past a difference a probe of unchanged text is taken, at first,
// and its length; a probe is looked for this far around its old place.
constexpr std::uint64_t kFirstProbeSkip = 256;
constexpr std::uint64_t kMaxProbeSkip = 1u << 20;
constexpr std::size_t kProbeSize = 64;
constexpr std::uint64_t kProbeReach = 65536;

// The unchanged stretches, in order: the common prefix, then after each
// difference the next place where the text agrees again, found by a probe
// of old text looked for near its place in the new. Every stretch is equal
// text in both; how it was found does not matter for what it is used for.
std::vector<Stretch> equal_stretches(std::string_view before, std::string_view now) {
  std::vector<Stretch> out;
  const std::size_t shorter = std::min(before.size(), now.size());
  const std::uint64_t prefix = common_prefix(before, now);
  const std::uint64_t suffix = common_suffix(before, now, shorter - prefix);
  const std::uint64_t before_end = before.size() - suffix, now_end = now.size() - suffix;
  std::uint64_t i = 0, j = 0;
  for (;;) {
    const std::uint64_t same = common_prefix(before.substr(i, before_end - i), now.substr(j, now_end - j));
    if (same > 0) out.push_back({i, j, same});
    i += same;
    j += same;
    if (i >= before_end || j >= now_end) break;
    bool found = false;
    for (std::uint64_t skip = kFirstProbeSkip; !found && skip <= kMaxProbeSkip; skip *= 4) {
      if (i + skip + kProbeSize > before_end) break;
      const std::string_view probe = before.substr(i + skip, kProbeSize);
      const std::string_view area = now.substr(j, std::min<std::uint64_t>(now_end - j, skip + kProbeSize + kProbeReach));
      const std::size_t at = area.find(probe);
      if (at == std::string_view::npos) continue;
      std::uint64_t x = i + skip, y = j + at;
      while (x > i && y > j && before[x - 1] == now[y - 1]) {
        --x;
        --y;
      }
      i = x;
      j = y;
      found = true;
    }
    if (!found) break;
  }
  if (suffix > 0) out.push_back({before_end, now_end, suffix});
  return out;
}

// Raw blocks [from, to) kept as they are; `to` none runs to the end of the
// stream. `now` is where their text starts in the new text.
struct KeptRange {
  Boundary from;
  std::optional<Boundary> to;
  std::uint64_t now = 0;
};

// Below this many bytes a kept range saves less than it costs to set up.
constexpr std::uint64_t kMinKeptRange = 1u << 18;
// Edits scattered over more places than this are compressed afresh.
constexpr std::size_t kMaxKeptStretches = 64;

// The kept ranges for `stretches` from the boundaries of `walk`: inside each
// stretch, from the first boundary a window past its start (preferring one on
// a byte; a shifted range may hold no stored block) to the last one before
// its end, or to the end of the stream. False while the walk has not gone far
// enough to tell.
bool choose_ranges(const Walk& walk, std::string_view before, std::uint64_t now_size,
                   const std::vector<Stretch>& stretches, std::vector<KeptRange>& ranges) {
  ranges.clear();
  const auto& bs = walk.boundaries;
  // A small text is better served by a shifted range than by compressing more.
  const std::uint64_t search = std::min<std::uint64_t>(kAlignedTailSearch, before.size() / 16);
  for (const Stretch& st : stretches) {
    const std::uint64_t end = st.before + st.size;
    const bool to_end = end == before.size() && st.now + st.size == now_size;
    const std::uint64_t lo = st.before == 0 ? 0 : st.before + kWindow;
    if (lo >= end) continue;
    std::optional<Boundary> from;
    if (lo == 0) from = Boundary{};
    const Boundary* first = nullptr;
    for (const Boundary& b : bs) {
      if (from || b.out >= end) break;
      if (b.out < lo) continue;
      if (!first) first = &b;
      if (b.bit % 8 == 0) from = b;
      else if (b.out - first->out > search) from = *first;
    }
    if (!from && first && (walk.complete || bs.back().out >= end)) from = *first;
    if (!from) {
      if (walk.complete || (!bs.empty() && bs.back().out >= end)) continue;
      return false;
    }
    std::optional<Boundary> to;
    if (!to_end) {
      for (const Boundary& b : bs)
        if (b.out <= end && b.out > from->out) to = b;
      if (!walk.complete && (bs.empty() || bs.back().out < end)) return false;
      if (!to) continue;
    }
    const std::uint64_t kept = (to ? to->out : before.size()) - from->out;
    if (kept < kMinKeptRange) continue;
    if (from->bit % 8 != 0) {
      // Every block of a range that must shift is needed to rule out a stored one.
      if (to_end && !walk.complete) return false;
      const std::uint64_t stop = to ? to->bit : std::numeric_limits<std::uint64_t>::max();
      const bool stored = std::any_of(bs.begin(), bs.end(), [&](const Boundary& b) {
        return b.bit >= from->bit && b.bit < stop && b.stored;
      }) || from->stored;
      if (stored) continue;
    }
    ranges.push_back({*from, to, st.now + (from->out - st.before)});
  }
  return true;
}

// The kept ranges for `stretches`: from the block starts noted when `raw` was
// read, or else inflating only the part of `raw` that no earlier save walked.
Expected<std::vector<KeptRange>, std::string> plan_ranges(std::string_view raw, std::string_view text,
                                                         std::uint64_t now_size, const std::vector<Stretch>& stretches,
                                                         const DeflateBlockMap* blocks) {
  const std::uint32_t crc = libdeflate_crc32(0, raw.data(), raw.size());
  std::vector<KeptRange> ranges;
  if (blocks && blocks->raw_size == raw.size() && blocks->text_size == text.size() && blocks->raw_crc == crc) {
    const Walk noted{raw.data(), raw.size(), text.size(), crc, blocks->starts, true};
    choose_ranges(noted, text, now_size, stretches, ranges);
    return ranges;
  }
  std::lock_guard lock(walks_mutex());
  auto& walks = kept_walks();
  auto found = std::find_if(walks.begin(), walks.end(), [&](const Walk& w) {
    return w.raw_data == raw.data() && w.raw_size == raw.size() && w.text_size == text.size() && w.raw_crc == crc;
  });
  const bool kept = found != walks.end();
  Walk walk{raw.data(), raw.size(), text.size(), crc, {}, false};
  if (kept) {
    walk = std::move(*found);
    walks.erase(found);
  }
  // How far the walk must have gone before the ranges can be chosen, as a
  // rule; a range that must shift at the end takes the rest of the stream.
  std::uint64_t needed = 0;
  for (const Stretch& st : stretches) {
    const std::uint64_t end = st.before + st.size;
    needed = std::max(needed, end < text.size() ? end : st.before + kWindow + kAlignedTailSearch);
  }
  auto walk_until = [&](auto&& stop) -> Expected<void, std::string> {
    if (walk.complete || stop()) return {};
    const Boundary from = walk.boundaries.empty() ? Boundary{} : walk.boundaries.back();
    return walk_from(raw, text, from, walk, stop);
  };
  auto extend = [&]() -> Expected<void, std::string> {
    if (auto r = walk_until([&] { return !walk.boundaries.empty() && walk.boundaries.back().out >= needed; }); !r)
      return r;
    if (choose_ranges(walk, text, now_size, stretches, ranges)) return {};
    if (auto r = walk_until([] { return false; }); !r) return r;
    choose_ranges(walk, text, now_size, stretches, ranges);
    return {};
  };
  auto matches = [&] {
    for (const KeptRange& r : ranges) {
      if (r.from.bit > 0 && !block_matches(raw, text, r.from)) return false;
      if (r.to && !block_matches(raw, text, *r.to)) return false;
    }
    return true;
  };
  auto extended = extend();
  if (kept && (!extended || !matches())) {
    walk = Walk{raw.data(), raw.size(), text.size(), crc, {}, false};
    extended = extend();
  }
  if (!extended) return Msg(extended.error());
  walks.push_back(std::move(walk));
  if (walks.size() > kKeptWalks) walks.erase(walks.begin());
  return ranges;
}

// Appends bits [from, to) of `raw` (to the end of it when `to` is none)
// starting on a byte boundary; the bits after `to` in the last byte are zero.
void append_bits(std::string& out, std::string_view raw, std::uint64_t from, std::optional<std::uint64_t> to) {
  const std::size_t first = static_cast<std::size_t>(from / 8);
  const unsigned k = static_cast<unsigned>(from % 8);
  const std::uint64_t bits = (to ? *to : std::uint64_t(raw.size()) * 8) - from;
  const std::size_t n = static_cast<std::size_t>((bits + 7) / 8);
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t at = out.size();
  if (k == 0) {
    out.append(raw.substr(first, n));
  } else {
    out.resize(at + n);
    char* dst = out.data() + at;
    std::size_t i = 0;
    // Eight bytes at a time while nine source bytes are there.
    for (; first + i + 9 <= raw.size() && i + 8 <= n; i += 8) {
      std::uint64_t lo = 0;
      std::memcpy(&lo, p + first + i, 8);
      const std::uint64_t word = (lo >> k) | (std::uint64_t(p[first + i + 8]) << (64 - k));
      for (unsigned b = 0; b < 8; ++b) dst[i + b] = static_cast<char>((word >> (8 * b)) & 0xFF);
    }
    for (; i < n; ++i) {
      const unsigned next = first + i + 1 < raw.size() ? p[first + i + 1] : 0u;
      dst[i] = static_cast<char>(((p[first + i] >> k) | (next << (8 - k))) & 0xFF);
    }
  }
  if (to && bits % 8) out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) & ((1u << (bits % 8)) - 1));
}

// After kept blocks of `bits` bits: an empty stored block, which is not the
// last one and brings the stream to a byte boundary (three zero header bits,
// zero padding, LEN 0 and NLEN 0xFFFF).
void align_after(std::string& out, std::size_t kept_start, std::uint64_t bits) {
  out.resize(kept_start + static_cast<std::size_t>((bits + 3 + 7) / 8), '\0');
  out.append("\x00\x00\xff\xff", 4);
}

// Compresses `data` (consecutive pieces) with the preceding `dictionary` as
// the window; a sync flush (not final, ends on a byte) or the final block.
Expected<void, std::string> deflate_middle(std::string& out, std::string_view dictionary,
                                           const std::vector<std::string_view>& data, int level, bool final) {
  Deflate z;
  if (deflateInit2(&z.s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Msg("cannot start deflate");
  z.ready = true;
  if (!dictionary.empty() &&
      deflateSetDictionary(&z.s, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK)
    return Msg("cannot set the deflate window");
  std::size_t piece = 0, fed = 0;
  for (;;) {
    while (piece < data.size() && fed == data[piece].size()) {
      ++piece;
      fed = 0;
    }
    const bool last = piece >= data.size() ||
                      (piece + 1 == data.size() && data[piece].size() - fed <= std::size_t{1} << 30);
    std::size_t len = 0;
    if (piece < data.size()) {
      len = std::min<std::size_t>(data[piece].size() - fed, 1u << 30);
      z.s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data[piece].data() + fed));
    }
    z.s.avail_in = static_cast<uInt>(len);
    fed += len;
    const int flush = !last ? Z_NO_FLUSH : (final ? Z_FINISH : Z_SYNC_FLUSH);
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

// Text held as consecutive pieces, read by offset.
class Pieces {
 public:
  explicit Pieces(std::span<const std::string_view> pieces) : pieces_(pieces.begin(), pieces.end()) {
    starts_.reserve(pieces_.size() + 1);
    std::uint64_t at = 0;
    for (std::string_view p : pieces_) {
      starts_.push_back(at);
      at += p.size();
    }
    starts_.push_back(at);
  }
  std::uint64_t size() const noexcept { return starts_.back(); }
  std::uint64_t start(std::size_t i) const noexcept { return starts_[i]; }
  std::string_view piece(std::size_t i) const noexcept { return pieces_[i]; }
  std::size_t count() const noexcept { return pieces_.size(); }
  char at(std::uint64_t pos) const {
    const std::size_t i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin()) - 1;
    return pieces_[i][static_cast<std::size_t>(pos - starts_[i])];
  }
  // The pieces of [pos, pos + len).
  std::vector<std::string_view> slice(std::uint64_t pos, std::uint64_t len) const {
    std::vector<std::string_view> out;
    std::size_t i = static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), pos) - starts_.begin());
    i = i > 0 ? i - 1 : 0;
    for (; len > 0 && i < pieces_.size(); ++i) {
      if (pos >= starts_[i + 1]) continue;
      const std::uint64_t from = pos - starts_[i];
      const std::uint64_t n = std::min<std::uint64_t>(len, pieces_[i].size() - from);
      out.push_back(pieces_[i].substr(static_cast<std::size_t>(from), static_cast<std::size_t>(n)));
      pos += n;
      len -= n;
    }
    return out;
  }
  std::string copy(std::uint64_t pos, std::uint64_t len) const {
    std::string out;
    out.reserve(static_cast<std::size_t>(len));
    for (std::string_view v : slice(pos, len)) out += v;
    return out;
  }

 private:
  std::vector<std::string_view> pieces_;
  std::vector<std::uint64_t> starts_;  // one past the last: the size
};

// The unchanged stretches of pieced text: each piece that views `before`'s
// own bytes, widened over equal text on either side and joined where they
// meet. Nothing when the pieces are not in order in `before`.
std::optional<std::vector<Stretch>> stretches_of_pieces(std::string_view before, const Pieces& now) {
  std::vector<Stretch> out;
  for (std::size_t i = 0; i < now.count(); ++i) {
    const std::string_view p = now.piece(i);
    if (p.empty() || p.data() < before.data() || p.data() + p.size() > before.data() + before.size()) continue;
    const Stretch st{static_cast<std::uint64_t>(p.data() - before.data()), now.start(i), p.size()};
    if (!out.empty() && st.before < out.back().before + out.back().size) return std::nullopt;
    out.push_back(st);
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    Stretch& st = out[i];
    const std::uint64_t low_before = i > 0 ? out[i - 1].before + out[i - 1].size : 0;
    const std::uint64_t low_now = i > 0 ? out[i - 1].now + out[i - 1].size : 0;
    while (st.before > low_before && st.now > low_now && before[st.before - 1] == now.at(st.now - 1)) {
      --st.before;
      --st.now;
      ++st.size;
    }
    const std::uint64_t high_before = i + 1 < out.size() ? out[i + 1].before : before.size();
    const std::uint64_t high_now = i + 1 < out.size() ? out[i + 1].now : now.size();
    while (st.before + st.size < high_before && st.now + st.size < high_now &&
           before[st.before + st.size] == now.at(st.now + st.size)) {
      ++st.size;
    }
  }
  std::vector<Stretch> joined;
  for (const Stretch& st : out) {
    if (!joined.empty() && joined.back().before + joined.back().size == st.before &&
        joined.back().now + joined.back().size == st.now) {
      joined.back().size += st.size;
    } else {
      joined.push_back(st);
    }
  }
  return joined;
}

// The splice of `now` given its unchanged stretches (see splice_deflate_into).
Expected<std::optional<std::uint32_t>, std::string> splice_stretches(std::string& out, const SpliceSource& source,
                                                                   const Pieces& now, std::vector<Stretch> stretches,
                                                                   int level, std::uint64_t min_reuse) {
  const std::string_view raw = source.raw, before = source.text;
  std::uint64_t same = 0;
  for (const Stretch& st : stretches) same += st.size;
  // Edits over much of the text leave too little to keep for a splice to pay.
  if ((now.size() - same) * kMaxMiddleShare > now.size()) return std::optional<std::uint32_t>();
  std::erase_if(stretches, [](const Stretch& st) { return st.size < kMinKeptRange; });
  if (stretches.size() > kMaxKeptStretches) return std::optional<std::uint32_t>();
  auto ranges = plan_ranges(raw, before, now.size(), stretches, source.blocks);
  if (!ranges) return Msg(ranges.error());
  std::uint64_t reused = 0;
  for (const KeptRange& r : *ranges) reused += (r.to ? r.to->out : before.size()) - r.from.out;
  if (reused < min_reuse || now.size() - reused > now.size() / kMaxMiddleShare) return std::optional<std::uint32_t>();

  const std::size_t out_start = out.size();
  out.reserve(out_start + raw.size() + (now.size() > before.size() ? now.size() - before.size() : 0) + 1024);
  // The checksum of the new text, extended piece by piece: compressed text
  // is summed as it goes, kept blocks from the sums noted at their ends.
  std::uint32_t crc = 0;
  auto extend_crc = [&crc](std::uint32_t piece, std::uint64_t len) {
    crc = static_cast<std::uint32_t>(crc32_combine(crc, piece, static_cast<z_off_t>(len)));
  };
  auto kept_crc = [&](const KeptRange& r) {
    const std::uint32_t end_crc = r.to ? r.to->crc : source.text_crc;
    const std::uint64_t len = (r.to ? r.to->out : before.size()) - r.from.out;
    return end_crc ^ static_cast<std::uint32_t>(crc32_combine(r.from.crc, 0, static_cast<z_off_t>(len)));
  };
  std::uint64_t done = 0;  // new text already in `out`
  auto compress_up_to = [&](std::uint64_t end, bool final) -> Expected<void, std::string> {
    const std::uint64_t window_from = done > kWindow ? done - kWindow : 0;
    const std::vector<std::string_view> middle = now.slice(done, end - done);
    std::uint32_t middle_crc = 0;
    for (std::string_view v : middle) middle_crc = libdeflate_crc32(middle_crc, v.data(), v.size());
    extend_crc(middle_crc, end - done);
    return deflate_middle(out, now.copy(window_from, done - window_from), middle, level, final);
  };
  auto failed = [&](std::string message) {
    out.resize(out_start);
    return Msg(std::move(message));
  };
  for (const KeptRange& r : *ranges) {
    if (r.now > done) {
      if (auto c = compress_up_to(r.now, false); !c) return failed(c.error());
    }
    const std::size_t kept_start = out.size();
    append_bits(out, raw, r.from.bit, r.to ? std::optional<std::uint64_t>(r.to->bit) : std::nullopt);
    extend_crc(kept_crc(r), (r.to ? r.to->out : before.size()) - r.from.out);
    if (!r.to) return std::optional<std::uint32_t>(crc);
    align_after(out, kept_start, r.to->bit - r.from.bit);
    done = r.now + (r.to->out - r.from.out);
  }
  if (auto c = compress_up_to(now.size(), true); !c) return failed(c.error());
  return std::optional<std::uint32_t>(crc);
}

}  // namespace

Expected<std::optional<std::uint32_t>, std::string> splice_deflate_into(std::string& out, const SpliceSource& source,
                                                                      std::string_view now, int level,
                                                                      std::uint64_t min_reuse) {
  const std::string_view piece[] = {now};
  return splice_stretches(out, source, Pieces(piece), equal_stretches(source.text, now), level, min_reuse);
}

Expected<std::optional<std::uint32_t>, std::string> splice_pieces_into(std::string& out, const SpliceSource& source,
                                                                     std::span<const std::string_view> now, int level,
                                                                     std::uint64_t min_reuse) {
  const Pieces text(now);
  auto stretches = stretches_of_pieces(source.text, text);
  if (!stretches) return std::optional<std::uint32_t>();
  return splice_stretches(out, source, text, std::move(*stretches), level, min_reuse);
}

bool pieces_equal_text(std::string_view text, std::span<const std::string_view> now) {
  const Pieces pieced(now);
  if (pieced.size() != text.size()) return false;
  auto stretches = stretches_of_pieces(text, pieced);
  return stretches && stretches->size() == 1 && stretches->front().size == text.size() &&
         stretches->front().before == 0;
}

Expected<std::optional<std::string>, std::string> splice_deflate(std::string_view raw, std::string_view before,
                                                                 std::string_view now, int level,
                                                                 std::uint64_t min_reuse) {
  const SpliceSource source{raw, before, libdeflate_crc32(0, before.data(), before.size()), nullptr};
  std::string out;
  auto crc = splice_deflate_into(out, source, now, level, min_reuse);
  if (!crc) return Msg(crc.error());
  if (!*crc) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

}  // namespace vantreo::opc
