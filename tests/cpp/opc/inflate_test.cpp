// The raw deflate decoder against zlib: same bytes, same stops (output
// slices, block ends with their bit offsets), same verdict and message.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "zip_fixture.hpp"
#include "opc/inflate.hpp"
#include "opc/zip.hpp"

namespace vantreo::opc {
namespace {

// What one call gave: bytes produced, and how it stopped.
struct Step {
  std::size_t produced = 0;
  bool block_end = false;  // at the start of a block that is not the first
  std::uint64_t bit = 0;   // with block_end
  bool end = false;
  std::string error;
  bool operator==(const Step&) const = default;
};

struct Trace {
  std::vector<Step> steps;
  std::string out;
  bool operator==(const Trace&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Trace& t) {
  os << t.out.size() << " bytes;";
  for (const Step& s : t.steps) {
    os << " [" << s.produced << (s.block_end ? " block@" + std::to_string(s.bit) : "") << (s.end ? " end" : "")
       << (s.error.empty() ? "" : " " + s.error) << "]";
  }
  return os;
}

// Calls stop when a call makes no progress; at most this many are traced.
constexpr std::size_t kMaxSteps = 1u << 20;
// Room for a whole test stream in one call.
constexpr std::size_t kWhole = std::size_t{1} << 22;

// zlib with `chunk` bytes of room per call, stopping at blocks when `blocks`.
Trace zlib_trace(const std::string& raw, std::size_t chunk, bool blocks) {
  Trace t;
  z_stream s{};
  inflateInit2(&s, -MAX_WBITS);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  s.avail_in = static_cast<uInt>(raw.size());
  std::string buf(chunk, '\0');
  while (t.steps.size() < kMaxSteps) {
    s.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.avail_out = static_cast<uInt>(chunk);
    const int rc = inflate(&s, blocks ? Z_BLOCK : Z_NO_FLUSH);
    Step st;
    st.produced = chunk - s.avail_out;
    t.out.append(buf.data(), st.produced);
    if (rc == Z_STREAM_END) {
      st.end = true;
    } else if (rc == Z_DATA_ERROR) {
      st.error = s.msg ? s.msg : "?";
    } else if (blocks && (s.data_type & 128) && !(s.data_type & 64)) {
      st.block_end = true;
      st.bit = std::uint64_t(s.total_in) * 8 - static_cast<unsigned>(s.data_type & 7);
    }
    const bool idle = st.produced == 0 && !st.block_end && !(blocks && (s.data_type & 128));
    t.steps.push_back(st);
    if (st.end || !st.error.empty() || idle) break;
  }
  inflateEnd(&s);
  return t;
}

// Ours, called the same way; a whole history buffer, as the reader keeps.
Trace our_trace(const std::string& raw, std::size_t chunk, bool blocks) {
  Trace t;
  RawInflater dec(raw);
  std::vector<unsigned char> out;
  std::size_t pos = 0;
  while (t.steps.size() < kMaxSteps) {
    out.resize(pos + chunk);
    const std::size_t before = pos;
    const InflateStop stop = dec.run(out.data(), pos, pos + chunk, blocks);
    Step st;
    st.produced = pos - before;
    if (stop == InflateStop::kStreamEnd) {
      st.end = true;
    } else if (stop == InflateStop::kError) {
      st.error = dec.error();
    } else if (stop == InflateStop::kBlockEnd && !dec.final_block_ended()) {
      st.block_end = true;
      st.bit = dec.bit_position();
    }
    const bool idle = st.produced == 0 && stop != InflateStop::kBlockEnd;
    t.steps.push_back(st);
    if (st.end || !st.error.empty() || idle) break;
  }
  t.out.assign(reinterpret_cast<const char*>(out.data()), pos);
  return t;
}

// Whole output at once, then in the given slices; with and without block stops.
void expect_same(const std::string& raw, const std::string& what, std::initializer_list<std::size_t> chunks = {}) {
  for (bool blocks : {false, true}) {
    // Room for most of the stream at once, without clearing megabytes per case.
    for (std::size_t chunk : {std::clamp<std::size_t>(raw.size() * 64, 4096, kWhole)}) {
      ASSERT_EQ(our_trace(raw, chunk, blocks), zlib_trace(raw, chunk, blocks)) << what << " blocks=" << blocks;
    }
    for (std::size_t chunk : chunks) {
      ASSERT_EQ(our_trace(raw, chunk, blocks), zlib_trace(raw, chunk, blocks))
          << what << " chunk=" << chunk << " blocks=" << blocks;
    }
  }
}

// zlib's deflate with chosen settings; `flush_every` bytes a Z_SYNC_FLUSH or
// Z_FULL_FLUSH point (an empty stored block) when set.
std::string compress(const std::string& in, int level, int strategy = Z_DEFAULT_STRATEGY, int mem_level = 8,
                     std::size_t flush_every = 0, int flush = Z_SYNC_FLUSH) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, mem_level, strategy);
  std::string out;
  std::string buf(1 << 16, '\0');
  std::size_t at = 0;
  do {
    const std::size_t take = flush_every ? std::min(flush_every, in.size() - at) : in.size() - at;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + at));
    s.avail_in = static_cast<uInt>(take);
    at += take;
    const int mode = at == in.size() ? Z_FINISH : (flush_every ? flush : Z_NO_FLUSH);
    do {
      s.next_out = reinterpret_cast<Bytef*>(buf.data());
      s.avail_out = static_cast<uInt>(buf.size());
      deflate(&s, mode);
      out.append(buf.data(), buf.size() - s.avail_out);
    } while (s.avail_out == 0);
  } while (at < in.size());
  deflateEnd(&s);
  return out;
}

// Text like a worksheet's, with runs of noise so every kind of block shows up.
std::string sample_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    switch (rng() % 4) {
      case 0:
        s += "<c r=\"B" + std::to_string(rng() % 5000) + "\" s=\"1\"><v>" + std::to_string(rng() % 100000) + "</v></c>";
        break;
      case 1:
        for (int i = 0; i < 40; ++i) s += static_cast<char>(rng());
        break;
      case 2:
        s.append(rng() % 300, static_cast<char>('a' + rng() % 3));
        break;
      default:
        s += "<row r=\"" + std::to_string(rng() % 1000) + "\">";
    }
  }
  s.resize(n);
  return s;
}

TEST(Inflate, MatchesZlibOnLevelsAndStrategies) {
  const std::string text = sample_text(300000, 1);
  for (int level = 0; level <= 9; ++level) {
    expect_same(compress(text, level), "level " + std::to_string(level));
  }
  struct Case {
    const char* name;
    int strategy, mem_level;
  };
  for (const Case& c : {Case{"fixed", Z_FIXED, 8}, Case{"huffman only", Z_HUFFMAN_ONLY, 8}, Case{"rle", Z_RLE, 8},
                        Case{"filtered", Z_FILTERED, 8}, Case{"small blocks", Z_DEFAULT_STRATEGY, 1}}) {
    expect_same(compress(text, 6, c.strategy, c.mem_level), c.name);
  }
  expect_same(compress(text, 6, Z_DEFAULT_STRATEGY, 8, 777), "sync flushes", {4096});
  expect_same(compress(text, 1, Z_DEFAULT_STRATEGY, 8, 5000, Z_FULL_FLUSH), "full flushes", {65536});
  expect_same(compress(text, 0, Z_DEFAULT_STRATEGY, 8, 70000), "stored blocks", {1000});
  expect_same(compress("", 6), "empty");
  expect_same(compress("x", 6), "one byte", {1});
}

// Cells of long random numbers: mostly literals of a few short codes, which
// the fast loop decodes two at a time; small rooms end it between them.
TEST(Inflate, MatchesZlibOnLiteralRuns) {
  std::mt19937 rng(11);
  std::string text;
  while (text.size() < 60000) {
    text += "<c r=\"A" + std::to_string(rng() % 100000) + "\"><v>0.";
    for (int i = 0; i < 16; ++i) text += static_cast<char>('0' + rng() % 10);
    text += "</v></c>";
  }
  for (int level : {1, 6}) expect_same(compress(text, level), "level " + std::to_string(level), {1, 5, 300});
  expect_same(compress(text, 6, Z_HUFFMAN_ONLY), "huffman only", {3, 4096});
  expect_same(compress(text, 6, Z_FIXED), "fixed", {2, 301});
}

TEST(Inflate, MatchesZlibOnMatchLengthsAndDistances) {
  std::mt19937 rng(7);
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  // A random period repeated: every distance the copy loops treat apart.
  for (std::size_t d : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100, 255, 256, 258, 259, 4095, 16384,
                        24577, 32767, 32768}) {
    const std::string period = noise(d);
    std::string s = noise(37);
    for (int i = 0; i < 4 || s.size() < 2000; ++i) s += period;
    s += noise(11);
    expect_same(compress(s, 9), "distance " + std::to_string(d), {257, 300});
  }
  // Matches of every length 3..258 at short and long distances.
  for (std::size_t d : {1, 5, 20, 1000}) {
    std::string s = noise(1100);
    for (std::size_t len = 3; len <= 258; ++len) {
      s += s.substr(s.size() - d, std::min(len, d));
      for (std::size_t k = d; k < len; ++k) s += s[s.size() - d];
      s += noise(1 + rng() % 4);
    }
    expect_same(compress(s, 9), "lengths at distance " + std::to_string(d), {3, 259});
    expect_same(compress(s, 4, Z_FIXED), "fixed lengths at distance " + std::to_string(d));
  }
}

TEST(Inflate, MatchesZlibOnEveryTruncationAndFlip) {
  const std::string text = sample_text(3000, 3);
  // Three dynamic blocks, a fixed one and a stored one: small streams.
  const std::string raw = compress(text.substr(0, 900), 9, Z_DEFAULT_STRATEGY, 8, 300, Z_FULL_FLUSH);
  const std::string fixed = compress(text.substr(900, 600), 6, Z_FIXED);
  const std::string stored = compress(text.substr(1500, 200), 0);
  for (const std::string* stream : {&raw, &fixed, &stored}) {
    for (std::size_t cut = 0; cut < stream->size(); ++cut) {
      expect_same(stream->substr(0, cut), "cut at " + std::to_string(cut), {61});
    }
    for (std::size_t at = 0; at < stream->size(); ++at) {
      for (unsigned char mask : {0x01, 0x10, 0x80, 0xFF}) {
        std::string bad = *stream;
        bad[at] = static_cast<char>(bad[at] ^ mask);
        expect_same(bad, "flip at " + std::to_string(at) + " mask " + std::to_string(mask), {61});
      }
    }
  }
}

// Noise as a stream, and a larger stream with a few bytes overwritten: the
// header and code checks deep inside blocks meet what no encoder writes.
TEST(Inflate, MatchesZlibOnNoiseAndScatteredDamage) {
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    std::string noise(1 + rng() % 80, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    // Each block type in turn.
    noise[0] = static_cast<char>((noise[0] & ~6) | ((i % 3 + 1) % 3) << 1);
    expect_same(noise, "noise " + std::to_string(i));
  }
  const std::string raw = compress(sample_text(40000, 13), 6, Z_DEFAULT_STRATEGY, 8, 9000);
  for (int i = 0; i < 400; ++i) {
    std::string bad = raw;
    for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] = static_cast<char>(rng());
    expect_same(bad, "damage " + std::to_string(i), {300});
  }
}

// Writes deflate's bit order: fields low bit first, Huffman codes high bit first.
class BitWriter {
 public:
  BitWriter& bits(unsigned value, unsigned n) {
    for (unsigned i = 0; i < n; ++i) put((value >> i) & 1u);
    return *this;
  }
  BitWriter& code(unsigned value, unsigned n) {
    for (unsigned i = n; i-- > 0;) put((value >> i) & 1u);
    return *this;
  }
  BitWriter& bytes(const std::string& s) {
    while (count_ % 8) put(0);
    for (char c : s) bits(static_cast<unsigned char>(c), 8);
    return *this;
  }
  // A fixed-code literal/length symbol.
  BitWriter& fixed(unsigned sym) {
    if (sym < 144) return code(0x30 + sym, 8);
    if (sym < 256) return code(0x190 + sym - 144, 9);
    if (sym < 280) return code(sym - 256, 7);
    return code(0xC0 + sym - 280, 8);
  }
  std::string done() const { return out_; }

 private:
  void put(unsigned bit) {
    if (count_ % 8 == 0) out_ += '\0';
    out_.back() = static_cast<char>(out_.back() | (bit << (count_ % 8)));
    ++count_;
  }
  std::string out_;
  std::size_t count_ = 0;
};

// A dynamic block header: code length code lengths in transmission order,
// then the code lengths as (symbol, extra bits) pairs coded by the code
// length code of `cl` (its lengths per symbol 0..18).
std::string dynamic_block(unsigned hlit, unsigned hdist, std::vector<unsigned> cl_in_order,
                          const std::vector<std::pair<unsigned, unsigned>>& lens, const std::vector<unsigned>& cl,
                          const std::vector<unsigned>& tail_fixed = {}) {
  BitWriter w;
  w.bits(1, 1).bits(2, 2).bits(hlit - 257, 5).bits(hdist - 1, 5).bits(static_cast<unsigned>(cl_in_order.size()) - 4, 4);
  for (unsigned l : cl_in_order) w.bits(l, 3);
  // Canonical codes of the code length code.
  std::vector<unsigned> next(8, 0), count(8, 0);
  for (unsigned l : cl) ++count[l];
  count[0] = 0;
  for (unsigned b = 1, c = 0; b < 8; ++b) next[b] = c = (c + count[b - 1]) << 1;
  std::vector<unsigned> codes(cl.size());
  for (std::size_t s = 0; s < cl.size(); ++s)
    if (cl[s]) codes[s] = next[cl[s]]++;
  for (auto [sym, extra] : lens) {
    w.code(codes[sym], cl[sym]);
    if (sym == 16) w.bits(extra, 2);
    if (sym == 17) w.bits(extra, 3);
    if (sym == 18) w.bits(extra, 7);
  }
  for (unsigned b : tail_fixed) w.bits(b, 1);
  return w.done();
}

TEST(Inflate, RefusesWhatZlibRefuses) {
  // Code length code in transmission order (16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1 15):
  // a complete code of 18 (one bit), 0 (two bits), 1 and 2 (three bits).
  const std::vector<unsigned> order_0128 = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3};
  std::vector<unsigned> cl(19, 0);
  cl[18] = 1;
  cl[0] = 2;
  cl[1] = 3;
  cl[2] = 3;
  // 256 zero lengths (138 + 118), then the end-of-block length and one distance length.
  auto lengths = [](unsigned eob, std::vector<std::pair<unsigned, unsigned>> rest) {
    std::vector<std::pair<unsigned, unsigned>> l = {{18, 127}, {18, 107}, {eob, 0}};
    l.insert(l.end(), rest.begin(), rest.end());
    return l;
  };
  const auto lone_eob = lengths(1, {{1, 0}});
  std::vector<unsigned> cl_repeat(19, 0);
  cl_repeat[16] = 2;
  cl_repeat[1] = 1;
  cl_repeat[15] = 2;
  struct Case {
    const char* name;
    std::string stream;
    const char* message;  // zlib's, or "" for a stream cut short
  };
  const std::vector<Case> cases = {
      {"reserved block type", BitWriter().bits(1, 1).bits(3, 2).bits(0, 16).done(), "invalid block type"},
      {"stored lengths disagree", BitWriter().bits(1, 1).bits(0, 2).bytes(std::string("\x05\x00\x05\x00", 4)).done(),
       "invalid stored block lengths"},
      {"stored block cut short", BitWriter().bits(1, 1).bits(0, 2).bytes(std::string("\x05\x00\xFA\xFF" "ab", 6)).done(),
       ""},
      {"fixed literal/length 286", BitWriter().bits(1, 1).bits(1, 2).fixed(286).bits(0, 16).done(),
       "invalid literal/length code"},
      {"fixed literal/length 287", BitWriter().bits(1, 1).bits(1, 2).fixed(287).bits(0, 16).done(),
       "invalid literal/length code"},
      {"fixed distance 30", BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed(257).code(30, 5).bits(0, 16).done(),
       "invalid distance code"},
      {"fixed distance 31", BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed(257).code(31, 5).bits(0, 16).done(),
       "invalid distance code"},
      {"distance before any output", BitWriter().bits(1, 1).bits(1, 2).fixed(257).code(0, 5).fixed(256).done(),
       "invalid distance too far back"},
      {"distance past the output", BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed('b').fixed(257).code(2, 5)
                                       .fixed(256).done(),
       "invalid distance too far back"},
      {"distance within the output", BitWriter().bits(1, 1).bits(1, 2).fixed('a').fixed('b').fixed(257).code(1, 5)
                                         .fixed(256).done(),
       nullptr},
      {"no final block", BitWriter().bits(0, 1).bits(1, 2).fixed(256).done(), ""},
      {"287 literal/length codes", dynamic_block(287, 1, order_0128, lone_eob, cl), "too many length or distance symbols"},
      {"31 distance codes", dynamic_block(257, 31, order_0128, lone_eob, cl), "too many length or distance symbols"},
      {"over-subscribed code length code", dynamic_block(257, 1, {1, 1, 1, 0}, {}, cl), "invalid code lengths set"},
      {"incomplete code length code", dynamic_block(257, 1, {0, 0, 1, 0}, {}, cl), "invalid code lengths set"},
      {"empty code length code", dynamic_block(257, 1, {0, 0, 0, 0}, {}, cl, std::vector<unsigned>(258, 0)),
       "invalid code -- missing end-of-block"},
      {"repeat with nothing before",
       dynamic_block(257, 1, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, {{16, 0}}, cl_repeat),
       "invalid bit length repeat"},
      {"repeat past the end", dynamic_block(257, 1, order_0128, {{18, 127}, {18, 127}, {18, 0}}, cl),
       "invalid bit length repeat"},
      {"no end-of-block code", dynamic_block(257, 1, order_0128, lengths(0, {{1, 0}}), cl),
       "invalid code -- missing end-of-block"},
      {"over-subscribed literal/length code",
       dynamic_block(257, 1, order_0128, {{18, 127}, {18, 105}, {1, 0}, {1, 0}, {1, 0}, {1, 0}}, cl),
       "invalid literal/lengths set"},
      {"lone end-of-block, then the missing code",
       dynamic_block(257, 1, order_0128, lone_eob, cl, {1, 0, 0, 0}), "invalid literal/length code"},
      {"lone end-of-block, used", dynamic_block(257, 1, order_0128, lone_eob, cl, {0}), nullptr},
      {"incomplete distance code of two bits",
       dynamic_block(257, 1, order_0128, lengths(1, {{2, 0}}), cl), "invalid distances set"},
      {"incomplete literal/length code of two bits", dynamic_block(257, 1, order_0128, lengths(2, {{1, 0}}), cl),
       "invalid literal/lengths set"},
      {"empty distance code, then a match",
       dynamic_block(258, 1, order_0128, lengths(1, {{1, 0}, {0, 0}}), cl, {1, 0}), "invalid distance code"},
      {"empty distance code, cut before the distance",
       dynamic_block(258, 1, order_0128, lengths(1, {{1, 0}, {0, 0}}), cl, {1}), ""},
  };
  for (const Case& c : cases) {
    expect_same(c.stream, c.name, {1});
    const Trace ours = our_trace(c.stream, 1u << 20, false);
    const std::string& got = ours.steps.back().error;
    if (c.message == nullptr) continue;  // zlib's verdict is the reference
    EXPECT_EQ(got, c.message) << c.name << ": " << ours;
    if (*c.message == '\0') {
      EXPECT_FALSE(ours.steps.back().end) << c.name;
    }
  }
}

// Appends what is left of the stream, read in odd-sized slices.
void read_rest(ZipEntryReader& reader, std::string& out) {
  std::string chunk(4093, '\0');
  for (;;) {
    auto got = reader.read(chunk.data(), chunk.size());
    ASSERT_TRUE(got) << got.error();
    if (*got == 0) break;
    out.append(chunk.data(), *got);
  }
}

// The package road (in place, with a lying size hint so the buffer grows)
// and read() in small slices give the same text and block notes, and the
// notes are where zlib stops.
TEST(Inflate, ReaderNotesTheSameBlocksInPlaceAndInSlices) {
  const std::string text = sample_text(3u << 20, 5);
  testing::RawEntry entry("s.xml", text, true);
  entry.compressed = compress(text, 6, Z_DEFAULT_STRATEGY, 8, 1u << 20, Z_FULL_FLUSH);
  entry.usize = 1000;
  const std::string zip_bytes = testing::build_zip({entry});
  auto zip = ZipArchive::open(zip_bytes);
  ASSERT_TRUE(zip);

  auto in_place = zip->open_entry(0);
  in_place->record_blocks();
  std::string whole;
  ASSERT_EQ(read_capped(*in_place, 1u << 30, whole), false);
  EXPECT_EQ(whole, text);
  auto noted = in_place->take_blocks();
  ASSERT_TRUE(noted);

  auto sliced = zip->open_entry(0);
  sliced->record_blocks();
  std::string pieces;
  read_rest(*sliced, pieces);
  EXPECT_EQ(pieces, text);
  auto noted_sliced = sliced->take_blocks();
  ASSERT_TRUE(noted_sliced);

  // A capped read that stops early leaves the stream readable in slices.
  auto capped = zip->open_entry(0);
  std::string head;
  ASSERT_EQ(read_capped(*capped, 100000, head), true);
  read_rest(*capped, head);
  EXPECT_EQ(head, text);

  const Trace reference = zlib_trace(*entry.compressed, kWhole, true);
  std::vector<std::uint64_t> zlib_bits;
  for (const Step& st : reference.steps)
    if (st.block_end) zlib_bits.push_back(st.bit);
  ASSERT_GE(zlib_bits.size(), 3u);
  for (const auto* map : {noted.get(), noted_sliced.get()}) {
    EXPECT_EQ(map->text_size, text.size());
    ASSERT_EQ(map->starts.size(), zlib_bits.size());
    for (std::size_t i = 0; i < zlib_bits.size(); ++i) {
      const DeflateBlockStart& b = map->starts[i];
      EXPECT_EQ(b.bit, zlib_bits[i]);
      EXPECT_EQ(b.crc, crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(b.out)));
      EXPECT_EQ(b.out, noted->starts[i].out);
      EXPECT_EQ(b.stored, deflate_block_is_stored(*entry.compressed, b.bit));
    }
  }
}

TEST(Inflate, MatchesZlibOnCorpusEntries) {
  if (vantreo::test_corpus::root().empty()) GTEST_SKIP() << vantreo::test_corpus::kNoCorpus;
  std::size_t streams = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(vantreo::test_corpus::root())) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    const std::string bytes = ss.str();
    auto zip = ZipArchive::open(bytes);
    if (!zip) continue;
    for (std::size_t i = 0; i < zip->size(); ++i) {
      if (zip->entry(i).method != kZipDeflated) continue;
      auto raw = zip->raw_data(i);
      if (!raw) continue;
      const std::string stream(*raw);
      const std::string what = f.path().string() + ":" + zip->entry(i).name;
      ASSERT_EQ(our_trace(stream, kWhole, true), zlib_trace(stream, kWhole, true)) << what;
      ++streams;
    }
  }
  EXPECT_GT(streams, 0u);
}

}  // namespace
}  // namespace vantreo::opc
