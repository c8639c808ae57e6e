#include "opc/inflate.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace vantreo::opc {

namespace {

// A lookup table entry: the low five bits are the bits the symbol spans, its
// code and its extra bits together (for a link, the root bits), bits 8-12 the
// code's own length (for a link, its sub-table's index bits) and bits 16-30 a
// value (the byte, the length or distance base, or the sub-table's start).
// One shift by the entry drops a whole length or distance, and its extra bits
// are the spanned bits above the code.
constexpr std::uint32_t kLiteral = 1u << 31;
constexpr std::uint32_t kLink = 1u << 15;
constexpr std::uint32_t kEndOfBlock = 1u << 14;
constexpr std::uint32_t kInvalid = 1u << 13;
// In the fast loop's root table only: a literal entry that decodes two
// literals, the second byte in bits 8-15.
constexpr unsigned kPairShift = 30;
constexpr std::uint32_t kPair = 1u << kPairShift;

constexpr unsigned entry_bits(std::uint32_t e) { return e & 0x1F; }
// The same for a shift: bits 5-7 are clear, and a mask of 63 costs no
// instruction on a 64-bit shift.
constexpr std::uint32_t kShiftMask = 63;
constexpr unsigned entry_code_bits(std::uint32_t e) { return (e >> 8) & 0x1F; }
constexpr unsigned entry_sub_bits(std::uint32_t e) { return entry_code_bits(e); }
constexpr unsigned entry_extra(std::uint32_t e) { return entry_bits(e) - entry_code_bits(e); }
constexpr unsigned entry_value(std::uint32_t e) { return (e >> 16) & 0x7FFF; }
// A symbol's entry before its code length is known: the extra bits stand
// where the spanned bits go.
constexpr std::uint32_t make_entry(unsigned value, unsigned extra, std::uint32_t flags = 0) {
  return flags | value << 16 | extra;
}
// The symbol's entry for a code of `len` bits.
constexpr std::uint32_t with_code_length(std::uint32_t symbol_entry, unsigned len) {
  return symbol_entry + len + (len << 8);
}
constexpr std::uint32_t make_link(std::size_t start, unsigned sub_bits, unsigned root_bits) {
  return kLink | static_cast<std::uint32_t>(start) << 16 | sub_bits << 8 | root_bits;
}
constexpr std::uint64_t low_bits(std::uint64_t v, unsigned n) { return v & ((std::uint64_t{1} << n) - 1); }

constexpr unsigned kLitSymbols = 288;
constexpr unsigned kDistSymbols = 32;
constexpr unsigned kMaxLitCodes = 286;
constexpr unsigned kMaxDistCodes = 30;
constexpr unsigned kEndOfBlockSymbol = 256;
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kCodeLengthRootBits = 7;
constexpr unsigned kMaxMatch = 258;
constexpr std::uint32_t kEmptyCodeEntry = with_code_length(kInvalid, 1);

constexpr unsigned kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr unsigned kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr unsigned kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr unsigned kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr unsigned char kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                11, 4,  12, 3, 13, 2, 14, 1, 15};

// What each symbol decodes to, before its code length is known.
struct SymbolEntries {
  std::array<std::uint32_t, kLitSymbols> lit{};
  std::array<std::uint32_t, kDistSymbols> dist{};
  std::array<std::uint32_t, kCodeLengthSymbols> code_length{};
};

constexpr SymbolEntries make_symbol_entries() {
  SymbolEntries s;
  for (unsigned i = 0; i < 256; ++i) s.lit[i] = make_entry(i, 0, kLiteral);
  s.lit[kEndOfBlockSymbol] = kEndOfBlock;
  for (unsigned i = 0; i < 29; ++i) s.lit[257 + i] = make_entry(kLengthBase[i], kLengthExtra[i]);
  for (unsigned i = kMaxLitCodes; i < kLitSymbols; ++i) s.lit[i] = kInvalid;
  for (unsigned i = 0; i < kMaxDistCodes; ++i) s.dist[i] = make_entry(kDistBase[i], kDistExtra[i]);
  for (unsigned i = kMaxDistCodes; i < kDistSymbols; ++i) s.dist[i] = kInvalid;
  for (unsigned i = 0; i < kCodeLengthSymbols; ++i) s.code_length[i] = make_entry(i, 0);
  return s;
}
constexpr SymbolEntries kSymbols = make_symbol_entries();

constexpr std::array<std::uint8_t, 256> make_byte_reversals() {
  std::array<std::uint8_t, 256> r{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned v = 0;
    for (unsigned i = 0; i < 8; ++i) v |= ((b >> i) & 1u) << (7 - i);
    r[b] = static_cast<std::uint8_t>(v);
  }
  return r;
}
constexpr std::array<std::uint8_t, 256> kByteReversed = make_byte_reversals();

// The low `len` bits of `code` in reverse order (len <= 16).
unsigned reverse_bits(unsigned code, unsigned len) {
  const unsigned r16 = (static_cast<unsigned>(kByteReversed[code & 0xFF]) << 8) | kByteReversed[(code >> 8) & 0xFF];
  return r16 >> (16 - len);
}

// Fills a lookup table of `root_bits` (and sub-tables after it, within
// `size`) for the canonical code of `lens`. Refuses over-subscribed codes and
// incomplete ones, except a lone one-bit code when `allow_lone` (the missing
// code then decodes as invalid). Without any code every lookup is invalid.
bool build_table(std::uint32_t* table, std::size_t size, unsigned root_bits, const unsigned char* lens, unsigned n,
                 const std::uint32_t* entries, bool allow_lone) {
  constexpr unsigned kMax = RawInflater::kMaxCodeBits;
  unsigned count[kMax + 1] = {};
  for (unsigned i = 0; i < n; ++i) ++count[lens[i]];
  count[0] = 0;
  unsigned max = kMax;
  while (max > 0 && count[max] == 0) --max;
  const std::size_t root_size = std::size_t{1} << root_bits;
  if (max == 0) {
    std::fill(table, table + root_size, kEmptyCodeEntry);
    return true;
  }
  int left = 1;
  for (unsigned len = 1; len <= kMax; ++len) {
    left = left * 2 - static_cast<int>(count[len]);
    if (left < 0) return false;
  }
  if (left > 0) {
    if (!allow_lone || max != 1) return false;
    std::fill(table, table + root_size, kEmptyCodeEntry);
  }

  // Symbols by code length, then by value: the canonical order.
  unsigned offset[kMax + 2] = {};
  for (unsigned len = 1; len <= kMax; ++len) offset[len + 1] = offset[len] + count[len];
  std::uint16_t sorted[kLitSymbols];
  for (unsigned s = 0; s < n; ++s)
    if (lens[s] != 0) sorted[offset[lens[s]]++] = static_cast<std::uint16_t>(s);
  const unsigned total = offset[kMax];

  unsigned remaining[kMax + 1];
  std::copy(count, count + kMax + 1, remaining);
  unsigned code = 0;
  unsigned len = lens[sorted[0]];
  std::size_t next_sub = root_size;
  std::size_t sub_start = 0;
  unsigned sub_bits = 0;
  std::size_t sub_prefix = root_size;  // none yet
  for (unsigned i = 0; i < total; ++i) {
    const unsigned sym = sorted[i];
    if (lens[sym] != len) {
      code <<= lens[sym] - len;
      len = lens[sym];
    }
    const unsigned rev = reverse_bits(code, len);
    ++code;
    if (len <= root_bits) {
      const std::uint32_t entry = with_code_length(entries[sym], len);
      for (std::size_t at = rev; at < root_size; at += std::size_t{1} << len) table[at] = entry;
    } else {
      const std::size_t prefix = rev & (root_size - 1);
      if (prefix != sub_prefix) {
        // As wide as the codes under this prefix need.
        unsigned bits = len - root_bits;
        int room = 1 << bits;
        while (bits + root_bits < max) {
          room -= static_cast<int>(remaining[bits + root_bits]);
          if (room <= 0) break;
          ++bits;
          room <<= 1;
        }
        if (next_sub + (std::size_t{1} << bits) > size) return false;
        sub_prefix = prefix;
        sub_start = next_sub;
        sub_bits = bits;
        next_sub += std::size_t{1} << bits;
        table[prefix] = make_link(sub_start, bits, root_bits);
      }
      const unsigned sub_len = len - root_bits;
      const std::uint32_t entry = with_code_length(entries[sym], sub_len);
      for (std::size_t at = rev >> root_bits; at < (std::size_t{1} << sub_bits); at += std::size_t{1} << sub_len)
        table[sub_start + at] = entry;
    }
    --remaining[len];
  }
  return true;
}

// Fills `pairs` from the root of `lit`: where a literal's code leaves room
// for a whole second literal code within the root bits, one entry decodes both.
void build_pair_root(const std::uint32_t* lit, std::uint32_t* pairs) {
  constexpr unsigned kRootBits = RawInflater::kLitRootBits;
  for (std::size_t i = 0; i < (std::size_t{1} << kRootBits); ++i) {
    const std::uint32_t e = lit[i];
    pairs[i] = e;
    if (!(e & kLiteral)) continue;
    const unsigned len = entry_bits(e);
    // Its index holds the bits after the first code; the bits past the root are unknown.
    const std::uint32_t next = lit[i >> len];
    if (!(next & kLiteral) || entry_bits(next) > kRootBits - len) continue;
    pairs[i] = kLiteral | kPair | (e & (0xFFu << 16)) | ((next >> 16) & 0xFFu) << 8 | (len + entry_bits(next));
  }
}

struct FixedTables {
  std::uint32_t lit_pairs[RawInflater::kLitPairRootSize + RawInflater::kLitTableSize];
  std::uint32_t* const lit = lit_pairs + RawInflater::kLitPairRootSize;
  std::uint32_t dist[RawInflater::kDistTableSize];
  FixedTables() {
    unsigned char lens[kLitSymbols];
    std::fill(lens, lens + 144, 8);
    std::fill(lens + 144, lens + 256, 9);
    std::fill(lens + 256, lens + 280, 7);
    std::fill(lens + 280, lens + kLitSymbols, 8);
    build_table(lit, RawInflater::kLitTableSize, RawInflater::kLitRootBits, lens, kLitSymbols, kSymbols.lit.data(),
                false);
    build_pair_root(lit, lit_pairs);
    std::fill(lens, lens + kDistSymbols, 5);
    build_table(dist, RawInflater::kDistTableSize, RawInflater::kDistRootBits, lens, kDistSymbols,
                kSymbols.dist.data(), false);
  }
};

const FixedTables& fixed_tables() {
  static const FixedTables tables;
  return tables;
}

// Room the fast loop needs for one step; see fast_loop.
constexpr std::size_t kFastInputMargin = 32;
constexpr std::size_t kFastOutputMargin = 6 + kMaxMatch + 32;
constexpr std::uint64_t kLitMask = (std::uint64_t{1} << RawInflater::kLitRootBits) - 1;
constexpr std::uint64_t kDistMask = (std::uint64_t{1} << RawInflater::kDistRootBits) - 1;

std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// Copies a match whose source and destination lie inside the buffer; may
// write up to 31 bytes past its end.
inline void copy_match(unsigned char* out, std::size_t distance, unsigned length) {
  unsigned char* const end = out + length;
  const unsigned char* src = out - distance;
  if (distance >= 16) {
    // Most matches are short: two words whatever the length, without a branch.
    std::memcpy(out, src, 16);
    std::memcpy(out + 16, src + 16, 16);
    if (length > 32) [[unlikely]] {
      out += 32;
      src += 32;
      do {
        std::memcpy(out, src, 16);
        out += 16;
        src += 16;
      } while (out < end);
    }
  } else if (distance >= 8) {
    do {
      std::memcpy(out, src, 8);
      out += 8;
      src += 8;
    } while (out < end);
  } else if (distance == 1) {
    const std::uint64_t v = 0x0101010101010101ull * *src;
    do {
      std::memcpy(out, &v, 8);
      out += 8;
    } while (out < end);
  } else {
    // A period under 8: copy bytes until the written run lets a multiple of
    // the period of at least 8 serve as the distance.
    unsigned period = static_cast<unsigned>(distance);
    while (period < 8) period += static_cast<unsigned>(distance);
    const unsigned char* const lead_end = std::min(end, out + (period - distance));
    while (out < lead_end) *out++ = *src++;
    src = out - period;
    while (out < end) {
      std::memcpy(out, src, 8);
      out += 8;
      src += 8;
    }
  }
}

}  // namespace

RawInflater::RawInflater(std::string_view input)
    : in_(reinterpret_cast<const unsigned char*>(input.data())), in_size_(input.size()) {}

InflateStop RawInflater::fail(const char* message) {
  error_ = message;
  mode_ = Mode::kFailed;
  return InflateStop::kError;
}

InflateStop RawInflater::truncated() {
  mode_ = Mode::kTruncated;
  return InflateStop::kTruncated;
}

namespace {
// The slow road's bit reader: whole bytes, zeros past the end, and a check
// that the bits a decision rests on are real input.
struct BitReader {
  const unsigned char* in;
  std::size_t size;
  std::size_t& pos;
  std::uint64_t& buf;
  unsigned& count;

  void refill() {
    while (count < 56) {
      const std::uint64_t b = pos < size ? in[pos] : 0;
      buf |= b << count;
      ++pos;
      count += 8;
    }
  }
  bool have(unsigned n) const { return pos * 8 - count + n <= std::uint64_t{size} * 8; }
  void drop(unsigned n) {
    buf >>= n;
    count -= n;
  }
  // The next n bits as a number, when they are real input.
  bool take(unsigned n, unsigned& value) {
    if (!have(n)) return false;
    value = static_cast<unsigned>(low_bits(buf, n));
    drop(n);
    return true;
  }
  // The entry the next code selects (a link followed) and the bits it spans.
  std::uint32_t lookup(const std::uint32_t* table, unsigned root_bits, unsigned& bits) const {
    std::uint32_t e = table[low_bits(buf, root_bits)];
    if (e & kLink) {
      e = table[entry_value(e) + low_bits(buf >> root_bits, entry_sub_bits(e))];
      bits = root_bits + entry_code_bits(e);
    } else {
      bits = entry_code_bits(e);
    }
    return e;
  }
};
}  // namespace

bool RawInflater::read_dynamic_header() {
  BitReader br{in_, in_size_, in_pos_, bit_buf_, bit_count_};
  br.refill();
  if (!br.have(14)) return truncated(), false;
  const unsigned nlen = 257 + static_cast<unsigned>(bit_buf_ & 31);
  const unsigned ndist = 1 + static_cast<unsigned>((bit_buf_ >> 5) & 31);
  const unsigned ncode = 4 + static_cast<unsigned>((bit_buf_ >> 10) & 15);
  br.drop(14);
  if (nlen > kMaxLitCodes || ndist > kMaxDistCodes) return fail("too many length or distance symbols"), false;

  unsigned char code_lens[kCodeLengthSymbols] = {};
  for (unsigned i = 0; i < ncode; ++i) {
    br.refill();
    if (!br.have(3)) return truncated(), false;
    code_lens[kCodeLengthOrder[i]] = static_cast<unsigned char>(bit_buf_ & 7);
    br.drop(3);
  }
  std::uint32_t code_table[1u << kCodeLengthRootBits];
  if (std::all_of(code_lens, code_lens + kCodeLengthSymbols, [](unsigned char l) { return l == 0; })) {
    // zlib reads every code of an empty code length code as a one-bit zero.
    std::fill(std::begin(code_table), std::end(code_table), with_code_length(kSymbols.code_length[0], 1));
  } else if (!build_table(code_table, std::size(code_table), kCodeLengthRootBits, code_lens, kCodeLengthSymbols,
                          kSymbols.code_length.data(), false)) {
    return fail("invalid code lengths set"), false;
  }

  unsigned char lens[kMaxLitCodes + kMaxDistCodes];
  const unsigned total = nlen + ndist;
  unsigned have = 0;
  while (have < total) {
    br.refill();
    unsigned bits = 0;
    const std::uint32_t e = br.lookup(code_table, kCodeLengthRootBits, bits);
    if (!br.have(bits)) return truncated(), false;
    const unsigned sym = entry_value(e);
    if (sym < 16) {
      br.drop(bits);
      lens[have++] = static_cast<unsigned char>(sym);
      continue;
    }
    const unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
    if (!br.have(bits + extra)) return truncated(), false;
    br.drop(bits);
    unsigned char len = 0;
    unsigned copy = 0;
    if (sym == 16) {
      if (have == 0) return fail("invalid bit length repeat"), false;
      len = lens[have - 1];
      copy = 3 + static_cast<unsigned>(bit_buf_ & 3);
    } else if (sym == 17) {
      copy = 3 + static_cast<unsigned>(bit_buf_ & 7);
    } else {
      copy = 11 + static_cast<unsigned>(bit_buf_ & 127);
    }
    br.drop(extra);
    if (have + copy > total) return fail("invalid bit length repeat"), false;
    std::fill(lens + have, lens + have + copy, len);
    have += copy;
  }
  if (lens[kEndOfBlockSymbol] == 0) return fail("invalid code -- missing end-of-block"), false;
  if (!build_table(lit_tables_ + kLitPairRootSize, kLitTableSize, kLitRootBits, lens, nlen, kSymbols.lit.data(), true))
    return fail("invalid literal/lengths set"), false;
  if (!build_table(dist_table_, kDistTableSize, kDistRootBits, lens + nlen, ndist, kSymbols.dist.data(), true))
    return fail("invalid distances set"), false;
  lit_ = lit_tables_ + kLitPairRootSize;
  build_pair_root(lit_, lit_tables_);
  lit_pairs_ = lit_tables_;
  dist_ = dist_table_;
  return true;
}

namespace {

// The fast loop's steps, as functions of its locals: closures over them kept
// `buf` and `count` in memory.

// Tops the buffer up to 56..63 bits. The load's address is known before
// `count` is, so the load does not wait for the symbol just decoded.
[[gnu::always_inline]] inline void fast_refill(const unsigned char*& ip, std::uint64_t& buf, unsigned& count) {
  buf |= load_le64(ip) << count;
  ip += 7 - (count >> 3);
  count |= 56;
}

[[gnu::always_inline]] inline void drop(std::uint32_t e, std::uint64_t& buf, unsigned& count) {
  buf >>= e & kShiftMask;
  count -= entry_bits(e);
}

// One or two literals, at most 11 bits. The second byte is stored either
// way; for a lone literal it is overwritten next.
[[gnu::always_inline]] inline void take_literals(std::uint32_t e, std::uint64_t& buf, unsigned& count,
                                                 unsigned char*& out) {
  drop(e, buf, count);
  out[0] = static_cast<unsigned char>(e >> 16);
  out[1] = static_cast<unsigned char>(e >> 8);
  out += 1 + ((e >> kPairShift) & 1u);
}

enum class FastExit : std::uint8_t { kSlow, kEndOfBlock, kBadLiteral, kBadDistance, kTooFar };

// Decodes while a whole step (two word refills; three literal entries of up
// to two bytes each, or two and the longest match copied in 16-byte words)
// cannot reach either end. The state lives in locals so it stays in registers.
#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__)
// Shifts by a register are one instruction with BMI2.
__attribute__((target_clones("bmi2", "default")))
#endif
FastExit fast_loop(const unsigned char* const in, const std::size_t in_size, const std::uint32_t* const root,
                   const std::uint32_t* const dist, unsigned char* const base, unsigned char* const out_end,
                   std::size_t& ip_ref, std::uint64_t& buf_ref, unsigned& count_ref, unsigned char*& out_ref) {
  if (in_size - ip_ref < kFastInputMargin || static_cast<std::size_t>(out_end - out_ref) < kFastOutputMargin)
    return FastExit::kSlow;
  const unsigned char* const in_last = in + (in_size - kFastInputMargin);
  unsigned char* const out_last = out_end - kFastOutputMargin;
  const unsigned char* ip = in + ip_ref;
  std::uint64_t buf = buf_ref;
  unsigned count = count_ref;
  unsigned char* out = out_ref;
  FastExit exit = FastExit::kSlow;
  fast_refill(ip, buf, count);
  // The next symbol's entry is looked up ahead, before the refill it does
  // not need: at least 19 bits are left at each loop end.
  std::uint32_t e = root[buf & kLitMask];
  do {
    fast_refill(ip, buf, count);
    if (e & kLiteral) {
      take_literals(e, buf, count, out);
      e = root[buf & kLitMask];
      if (e & kLiteral) {
        take_literals(e, buf, count, out);
        e = root[buf & kLitMask];
        if (e & kLiteral) {
          take_literals(e, buf, count, out);
          e = root[buf & kLitMask];
          continue;
        }
      }
    }
    if (e & kLink) {
      buf >>= RawInflater::kLitRootBits;
      count -= RawInflater::kLitRootBits;
      e = root[RawInflater::kLitPairRootSize + entry_value(e) + low_bits(buf, entry_sub_bits(e))];
      if (e & kLiteral) {
        take_literals(e, buf, count, out);
        e = root[buf & kLitMask];
        continue;
      }
    }
    if (e & (kEndOfBlock | kInvalid)) [[unlikely]] {
      drop(e, buf, count);
      exit = (e & kEndOfBlock) ? FastExit::kEndOfBlock : FastExit::kBadLiteral;
      break;
    }
    // At most two literals and a length were taken since the refill: at
    // least 14 bits are left, enough for the distance's root entry, looked
    // up while the buffer is topped up again.
    const std::uint64_t length_bits = buf;
    drop(e, buf, count);
    std::uint32_t d = dist[buf & kDistMask];
    fast_refill(ip, buf, count);
    const unsigned length = entry_value(e) + static_cast<unsigned>(low_bits(length_bits, entry_bits(e)) >>
                                                                   entry_code_bits(e));
    if (d & kLink) [[unlikely]] {
      buf >>= RawInflater::kDistRootBits;
      count -= RawInflater::kDistRootBits;
      d = dist[entry_value(d) + low_bits(buf, entry_sub_bits(d))];
    }
    if (d & kInvalid) [[unlikely]] {
      drop(d, buf, count);
      exit = FastExit::kBadDistance;
      break;
    }
    const std::size_t distance =
        entry_value(d) + static_cast<std::size_t>(low_bits(buf, entry_bits(d)) >> entry_code_bits(d));
    drop(d, buf, count);
    if (distance > static_cast<std::size_t>(out - base)) [[unlikely]] {
      exit = FastExit::kTooFar;
      break;
    }
    e = root[buf & kLitMask];
    copy_match(out, distance, length);
    out += length;
  } while (ip <= in_last && out <= out_last);
  ip_ref = static_cast<std::size_t>(ip - in);
  buf_ref = buf;
  count_ref = count;
  out_ref = out;
  return exit;
}

}  // namespace

InflateStop RawInflater::decode_codes(unsigned char* base, std::size_t& pos, std::size_t end) {
  const std::uint32_t* const lit = lit_;
  const std::uint32_t* const dist = dist_;
  std::size_t ip = in_pos_;
  std::uint64_t buf = bit_buf_;
  unsigned count = bit_count_;
  unsigned char* out = base + pos;
  unsigned char* const out_end = base + end;
  const char* bad = nullptr;
  bool block_end = false;

  if (ip <= in_size_) {
    switch (fast_loop(in_, in_size_, lit_pairs_, dist, base, out_end, ip, buf, count, out)) {
      case FastExit::kSlow:
        break;
      case FastExit::kEndOfBlock:
        block_end = true;
        break;
      case FastExit::kBadLiteral:
        bad = "invalid literal/length code";
        break;
      case FastExit::kBadDistance:
        bad = "invalid distance code";
        break;
      case FastExit::kTooFar:
        bad = "invalid distance too far back";
        break;
    }
  }

  InflateStop stop = InflateStop::kOutputFull;
  BitReader br{in_, in_size_, ip, buf, count};
  while (!block_end && !bad) {
    br.refill();
    unsigned bits = 0;
    const std::uint32_t e = br.lookup(lit, kLitRootBits, bits);
    if (!br.have(bits)) {
      stop = truncated();
      break;
    }
    br.drop(bits);
    if (e & kLiteral) {
      if (out == out_end) {
        mode_ = Mode::kLiteral;
        pending_length_ = static_cast<unsigned char>(e >> 16);
        break;
      }
      *out++ = static_cast<unsigned char>(e >> 16);
      continue;
    }
    if (e & kEndOfBlock) {
      block_end = true;
      break;
    }
    if (e & kInvalid) {
      bad = "invalid literal/length code";
      break;
    }
    unsigned extra = 0;
    if (!br.take(entry_extra(e), extra)) {
      stop = truncated();
      break;
    }
    const unsigned length = entry_value(e) + extra;
    br.refill();
    const std::uint32_t d = br.lookup(dist, kDistRootBits, bits);
    if (!br.have(bits)) {
      stop = truncated();
      break;
    }
    br.drop(bits);
    if (d & kInvalid) {
      bad = "invalid distance code";
      break;
    }
    if (!br.take(entry_extra(d), extra)) {
      stop = truncated();
      break;
    }
    // run() copies it, checking room before the distance, as zlib does.
    mode_ = Mode::kMatch;
    pending_length_ = length;
    pending_distance_ = entry_value(d) + extra;
    break;
  }

  in_pos_ = ip;
  bit_buf_ = buf;
  bit_count_ = count;
  pos = static_cast<std::size_t>(out - base);
  if (bad) return fail(bad);
  if (block_end) return InflateStop::kBlockEnd;
  return stop;
}

InflateStop RawInflater::run(unsigned char* base, std::size_t& pos, std::size_t end, bool stop_at_blocks) {
  const std::size_t start = pos;
  InflateStop stop = InflateStop::kOutputFull;
  for (;;) {
    bool block_end = false;
    switch (mode_) {
      case Mode::kHeader: {
        if (final_) {
          mode_ = Mode::kDone;
          continue;
        }
        BitReader br{in_, in_size_, in_pos_, bit_buf_, bit_count_};
        br.refill();
        if (!br.have(3)) {
          stop = truncated();
          break;
        }
        final_ = (bit_buf_ & 1) != 0;
        const unsigned type = static_cast<unsigned>((bit_buf_ >> 1) & 3);
        br.drop(3);
        if (type == 0) {
          br.drop(bit_count_ & 7);
          br.refill();
          if (!br.have(32)) {
            stop = truncated();
            break;
          }
          const unsigned len = static_cast<unsigned>(bit_buf_ & 0xFFFF);
          const unsigned nlen = static_cast<unsigned>((bit_buf_ >> 16) & 0xFFFF);
          br.drop(32);
          if (len != (~nlen & 0xFFFF)) {
            stop = fail("invalid stored block lengths");
            break;
          }
          // Hand the buffered whole bytes back: a stored block is copied from the input.
          in_pos_ -= bit_count_ / 8;
          bit_buf_ = 0;
          bit_count_ = 0;
          stored_left_ = len;
          mode_ = Mode::kStored;
        } else if (type == 1) {
          lit_ = fixed_tables().lit;
          lit_pairs_ = fixed_tables().lit_pairs;
          dist_ = fixed_tables().dist;
          mode_ = Mode::kCodes;
        } else if (type == 2) {
          if (!read_dynamic_header()) {
            stop = mode_ == Mode::kFailed ? InflateStop::kError : InflateStop::kTruncated;
            break;
          }
          mode_ = Mode::kCodes;
        } else {
          stop = fail("invalid block type");
          break;
        }
        continue;
      }
      case Mode::kStored: {
        const std::size_t n = std::min<std::size_t>({stored_left_, in_size_ - in_pos_, end - pos});
        if (n != 0) std::memcpy(base + pos, in_ + in_pos_, n);
        pos += n;
        in_pos_ += n;
        stored_left_ -= static_cast<std::uint32_t>(n);
        if (stored_left_ == 0) {
          block_end = true;
        } else if (pos == end) {
          stop = InflateStop::kOutputFull;
        } else {
          stop = truncated();
        }
        break;
      }
      case Mode::kLiteral:
        if (pos == end) {
          stop = InflateStop::kOutputFull;
          break;
        }
        base[pos++] = static_cast<unsigned char>(pending_length_);
        mode_ = Mode::kCodes;
        continue;
      case Mode::kMatch: {
        if (pos == end) {
          stop = InflateStop::kOutputFull;
          break;
        }
        if (pending_distance_ > pos) {
          stop = fail("invalid distance too far back");
          break;
        }
        const std::size_t n = std::min<std::size_t>(pending_length_, end - pos);
        unsigned char* out = base + pos;
        const unsigned char* src = out - pending_distance_;
        for (std::size_t i = 0; i < n; ++i) out[i] = src[i];
        pos += n;
        pending_length_ -= static_cast<unsigned>(n);
        if (pending_length_ != 0) {
          stop = InflateStop::kOutputFull;
          break;
        }
        mode_ = Mode::kCodes;
        continue;
      }
      case Mode::kCodes:
        stop = decode_codes(base, pos, end);
        if (mode_ == Mode::kLiteral || mode_ == Mode::kMatch) continue;
        if (stop == InflateStop::kBlockEnd) block_end = true;
        break;
      case Mode::kDone:
        stop = InflateStop::kStreamEnd;
        break;
      case Mode::kTruncated:
        stop = InflateStop::kTruncated;
        break;
      case Mode::kFailed:
        stop = InflateStop::kError;
        break;
    }
    if (block_end) {
      mode_ = Mode::kHeader;
      if (!stop_at_blocks) continue;
      stop = InflateStop::kBlockEnd;
    }
    break;
  }
  total_out_ += pos - start;
  return stop;
}

}  // namespace vantreo::opc
