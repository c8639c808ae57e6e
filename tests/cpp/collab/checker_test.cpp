/*
 * Feeds hand-built Yjs updates to the update checker and compares its verdict, message or decoded
 * blocks. A small byte builder writes the updates piece by piece: a count of client runs, the
 * blocks of each run, then the delete set. The first two tests turn each verdict into text, for
 * malformed input and then for the caps. The last two look at what the checker returns, and the
 * final one applies it to a document and encodes it again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>

#include "collab/checker.hpp"
#include "ydoc/doc.hpp"
#include "ydoc/encoding.hpp"

using namespace vantreo;
using namespace vantreo::collab;

namespace {

// Collects the bytes of an update in v. Each method appends and returns the builder, so calls must
// be chained in wire order. Nothing is checked, which lets a test declare counts and lengths that
// the bytes do not bear out.
struct B {
  std::vector<std::uint8_t> v;
  // Writes an unsigned varint, seven bits at a time with the lowest first, and the top bit set
  // while more follow: 65537 becomes 81 80 04 in hex. The loop tests at its end so that zero still
  // gives one byte.
  B& u(std::uint64_t x) {
    do {
      std::uint8_t b = x & 0x7F;
      x >>= 7;
      v.push_back(x ? (b | 0x80) : b);
    } while (x);
    return *this;
  }
  // Appends bytes as they are, for info bytes, value tags and deliberately bad encodings that u
  // would not produce.
  B& raw(std::initializer_list<std::uint8_t> bytes) {
    v.insert(v.end(), bytes);
    return *this;
  }
  // The length prefix counts UTF-8 bytes, not characters.
  B& str(std::string_view s) {
    u(s.size());
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  // One run of one client with `blocks` blocks from clock `clock`.
  B& run(std::uint64_t client, std::uint64_t clock, std::uint64_t blocks = 1) {
    // The leading 1 is the number of runs in the whole update, so this has to come first and suits
    // updates with a single run.
    return u(1).u(blocks).u(client).u(clock);
  }
  // Header of an Any item under root "r" with n values.
  B& any_item(std::uint64_t n) { return raw({0x08, 1}).str("r").u(n); }
};

// Gives "ok" or the error text, so accepted and refused updates can be compared in the same way.
std::string check(const std::vector<std::uint8_t>& b, UpdateLimits l = UpdateLimits::peer()) {
  auto r = check_update(b, l);
  return r ? std::string("ok") : r.error().text;
}

}  // namespace

TEST(UpdateChecker, RefusesEachMalformedUpdateWithItsMessage) {
  const std::string eob1 = "while trying to read more data (expected: 1 bytes), an unexpected end of buffer was reached";
  // The first client ID that is refused; c53 - 1 is the last that passes.
  const std::uint64_t c53 = std::uint64_t{1} << 53;
  std::vector<std::uint8_t> deep = B().run(1, 0).any_item(1).v;
  // Each pair opens an array holding one value, so 64 of them put the final value one level too
  // deep. The 0 after it is the empty delete set.
  for (int i = 0; i < 64; ++i) deep.insert(deep.end(), {117, 1});
  deep.insert(deep.end(), {126, 0});
  std::vector<std::uint8_t> deep_ok = B().run(1, 0).any_item(1).v;
  for (int i = 0; i < 63; ++i) deep_ok.insert(deep_ok.end(), {117, 1});
  // Overwrites the count of the innermost array, which was 1, so no further value is expected
  // inside it.
  deep_ok.back() = 0;  // an empty array at depth 63
  deep_ok.push_back(0);
  // Many refused updates break off right after the faulty field, so a checker that read on would
  // report an end of buffer instead of the wanted message. Counts are compared with the bytes
  // left: "blocks beyond bytes" declares five blocks with one byte to go. The two delete ranges
  // past the limit differ in size: 2147483647 + 1 still fits in 32 unsigned bits, while 2147483647
  // + 4294967295 does not, and each has its own message.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string want;
  } cases[] = {
      {"empty input", {}, eob1},
      {"empty update", {0, 0}, "ok"},
      {"too many clients", B().u(65537).v, "update contains too many clients"},
      {"empty run", B().u(1).u(0).v, "update contains an empty client block set"},
      {"blocks beyond bytes", B().u(1).u(5).u(1).v, "update contains too many blocks"},
      {"run client 2^53", B().run(c53, 0).v, "client ID exceeds the 53-bit Yjs limit"},
      {"run client 2^53-1", B().run(c53 - 1, 0).raw({0x01, 1}).str("r").u(1).u(0).v, "ok"},
      {"start clock 2^31", B().run(1, 2147483648ull).v, "clock exceeds the supported i32 range"},
      {"block past i32", B().run(1, 2147483647).raw({0}).u(1).u(0).v, "clock exceeds the supported i32 range"},
      {"empty GC", B().run(1, 0).raw({0}).u(0).v, "update contains an empty GC block"},
      {"empty skip", B().run(1, 0).raw({10}).u(0).v, "update contains an empty skip block"},
      {"content kind 11", B().run(1, 0).raw({0x0B}).v, "update contains an unsupported block type"},
      {"info 0x80", B().run(1, 0).raw({0x80}).v, "update contains an unsupported block type"},
      {"bad parent info", B().run(1, 0).raw({0x08, 2}).v, "update contains invalid parent info"},
      {"origin client 2^53", B().run(1, 0).raw({0x88}).u(c53).v, "client ID exceeds the 53-bit Yjs limit"},
      {"type 7", B().run(1, 0).raw({0x07, 1}).str("r").raw({7}).v, "update contains an unsupported shared type"},
      // Content the workbook never reads is accepted, each kind with its payload.
      {"json", B().run(1, 0).raw({0x02, 1}).str("r").u(2).str("1").str("{}").u(0).v, "ok"},
      {"binary", B().run(1, 0).raw({0x03, 1}).str("r").u(2).raw({0, 255}).u(0).v, "ok"},
      {"string", B().run(1, 0).raw({0x04, 1}).str("r").str("ab").u(0).v, "ok"},
      {"embed", B().run(1, 0).raw({0x05, 1}).str("r").str("{}").u(0).v, "ok"},
      {"format", B().run(1, 0).raw({0x06, 1}).str("r").str("bold").str("true").u(0).v, "ok"},
      {"text", B().run(1, 0).raw({0x07, 1}).str("r").raw({2}).u(0).v, "ok"},
      {"xml element", B().run(1, 0).raw({0x07, 1}).str("r").raw({3}).str("p").u(0).v, "ok"},
      {"subdocument", B().run(1, 0).raw({0x09, 1}).str("r").str("guid").raw({118, 0}).u(0).v, "ok"},
      {"binary beyond input", B().run(1, 0).raw({0x03, 1}).str("r").u(5).raw({1}).v,
       "while trying to read more data (expected: 5 bytes), an unexpected end of buffer was reached"},
      {"string not utf-8", B().run(1, 0).raw({0x04, 1}).str("r").raw({1, 0xFF}).u(0).v,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"type map", B().run(1, 0).raw({0x07, 1}).str("r").raw({1}).u(0).v, "ok"},
      {"deleted len 0 and any of 0", B().run(1, 0, 2).raw({0x01, 1}).str("r").u(0).any_item(0).u(0).v, "ok"},
      {"unknown value tag", B().run(1, 0).any_item(1).raw({115}).u(0).v, "while reading, an unexpected value was found"},
      {"array beyond payload", B().run(1, 0).any_item(1).raw({117, 5}).v, "update array length exceeds its payload"},
      {"map beyond payload", B().run(1, 0).any_item(1).raw({118, 5}).v, "update map length exceeds its payload"},
      {"depth 64", deep, "update value nesting exceeds 64 levels"},
      {"depth 63", deep_ok, "ok"},
      {"string beyond input", B().run(1, 0).any_item(1).raw({119, 10, 'a', 'b', 'c'}).v,
       "while trying to read more data (expected: 10 bytes), an unexpected end of buffer was reached"},
      {"invalid utf-8", B().run(1, 0).any_item(1).raw({119, 2, 0xC3, 0x28}).u(0).v,
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"incomplete utf-8", B().run(1, 0).any_item(1).raw({119, 2, 'a', 0xE2}).u(0).v,
       "incomplete utf-8 byte sequence from index 1"},
      {"overlong varint", {0x80, 0x00, 0}, "failed to decode variable length integer"},
      {"signed varint overlong", B().run(1, 0).any_item(1).raw({125, 0x81, 0x00}).u(0).v,
       "failed to decode variable length integer"},
      {"delete clients", B().u(0).u(65537).v, "update delete set contains too many clients"},
      {"delete client 2^53", B().u(0).u(1).u(c53).v, "client ID exceeds the 53-bit Yjs limit"},
      {"ranges beyond bytes", B().u(0).u(1).u(1).u(9).v, "update contains too many delete ranges"},
      {"empty delete range", B().u(0).u(1).u(1).u(1).u(0).u(0).v, "update contains an empty delete range"},
      {"delete range past i32", B().u(0).u(1).u(1).u(1).u(2147483647).u(1).v, "clock exceeds the supported i32 range"},
      {"delete range past u32", B().u(0).u(1).u(1).u(1).u(2147483647).u(4294967295ull).v,
       "delete range clock overflows u32"},
      {"delete entry without ranges", B().u(0).u(1).u(1).u(0).v, "ok"},
      {"trailing byte", {0, 0, 0}, "update contains trailing bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.bytes), c.want) << c.name;
}

TEST(UpdateChecker, CapsCountBlocksValuesAndRanges) {
  // The limits are given in the order blocks, values, delete ranges. Two values are refused under
  // a cap of one and pass under a cap of two, so the cap itself is allowed.
  auto two_values = B().run(1, 0).any_item(2).raw({126, 126}).u(0).v;
  EXPECT_EQ(check(two_values, {10, 1, 10}), "update contains too many values");
  EXPECT_EQ(check(two_values, {10, 2, 10}), "ok");
  // Nested values count too, whatever the blocks declared.
  auto nested = B().run(1, 0).any_item(2).raw({117, 1, 126, 126}).u(0).v;
  // The item declares two values, which is within the cap. The array counts as one, its element as
  // another and the last value as a third, so the total of 3 is over.
  EXPECT_EQ(check(nested, {10, 2, 10}), "update contains too many values");
  // A container within its bytes but past the cap is refused by the cap.
  EXPECT_EQ(check(B().run(1, 0).any_item(1).raw({117, 2, 126, 126}).u(0).v, {10, 2, 10}),
            "update contains too many values");
  // Two GC blocks of one clock each against a cap of one block. The bytes do hold both, so it is
  // the cap that refuses them.
  EXPECT_EQ(check(B().run(1, 0, 2).raw({0}).u(1).raw({0}).u(1).u(0).v, {1, 10, 10}), "update contains too many blocks");
  // Both ranges, at clocks 0 and 5, are well formed and belong to one client. The second is over
  // the cap of one.
  EXPECT_EQ(check(B().u(0).u(1).u(1).u(2).u(0).u(1).u(5).u(1).v, {10, 10, 1}), "update contains too many delete ranges");
  // 65,536 runs pass the count test; the input then ends.
  EXPECT_EQ(check(B().u(65536).v),
            "while trying to read more data (expected: 1 bytes), an unexpected end of buffer was reached");
}

TEST(UpdateChecker, DecodesRunsDeleteSetsAndNegativeZero) {
  // Two runs of one client keep both runs' blocks, each from its own clock;
  // a client repeated in the delete set keeps its last entry.
  auto bytes = B().u(2).u(1).u(5).u(0).raw({0}).u(2).u(1).u(5).u(10).any_item(2).raw({125, 0x40, 125, 0x41})
                   .u(2).u(7).u(1).u(0).u(4).u(7).u(1).u(3).u(1).v;
  // Both runs belong to client 5: a GC block of two clocks from 0, then an item with two values
  // from clock 10. The clocks between them are left as a gap, which the checker accepts. The
  // delete set names client 7 twice, first with clocks 0 to 3 and then with clock 3 alone.
  auto u = check_update(bytes, UpdateLimits::peer());
  ASSERT_TRUE(u) << u.error().text;
  const auto& blocks = u->clients.at(5);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].id.clock, 0u);
  EXPECT_EQ(blocks[1].id.clock, 10u);
  ASSERT_EQ(blocks[1].values.size(), 2u);
  // Yjs writes -0 as the sign bit alone: kept as -0.
  EXPECT_TRUE(blocks[1].values[0].is_number());
  EXPECT_EQ(blocks[1].values[0].as_number(), 0.0);
  // The comparison above cannot tell -0 from 0, as the two are equal, so the sign bit is tested on
  // its own.
  EXPECT_TRUE(std::signbit(blocks[1].values[0].as_number()));
  // In the first byte of a signed varint 0x40 is the sign and the low six bits are the number, so
  // 0x41 is -1 and 0x40 is -0.
  EXPECT_EQ(blocks[1].values[1].as_number(), -1.0);
  const auto* ranges = u->delete_set.ranges(7);
  ASSERT_NE(ranges, nullptr);
  // One range from clock 3 remains: the later entry replaces the earlier one and is not merged
  // with it.
  ASSERT_EQ(ranges->size(), 1u);
  EXPECT_EQ((*ranges)[0].clock, 3u);
  // A list stops at its first bad update.
  std::vector<std::vector<std::uint8_t>> list = {{0, 0}, {0, 0, 0}, {}};
  auto l = check_update_in_list(list);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().text, "update contains trailing bytes");
}

// Content the workbook never reads passes the checker with its clocks (a
// string counts UTF-16 code units) and reaches the document byte for byte.
TEST(UpdateChecker, ForeignContentKeepsItsClocksAndBytes) {
  // Starts a block placed under the root named "r": the info byte, parent info 1 and the name. The
  // caller appends the content that fits the info byte.
  auto root = [](B& b, std::uint8_t info) -> B& { return b.raw({info, 1}).str("r"); };
  B b;
  // The block count has to match the seven root calls below. Change both together, along with the
  // expected clocks.
  b.run(1, 0, 7);
  root(b, 0x04).str("a\xF0\x9F\x98\x80");  // 'a' and a surrogate pair: 3 clocks
  root(b, 0x03).u(2).raw({7, 8});
  root(b, 0x05).str(R"({"image":"x"})");
  root(b, 0x06).str("bold").str("true");
  // JSON content takes one clock for each of its strings, so this block covers clocks 6 and 7 and
  // the next starts at 8.
  root(b, 0x02).u(2).str("[1]").str("null");
  root(b, 0x07).raw({3}).str("p");
  // A subdocument is its identifier followed by an options value, here a map with the single key
  // "gc".
  root(b, 0x09).str("child").raw({118, 1}).str("gc").raw({121});
  b.u(0);
  auto u = check_update(b.v, UpdateLimits::peer());
  ASSERT_TRUE(u) << u.error().text;
  const auto& blocks = u->clients.at(1);
  std::vector<std::uint32_t> clocks;
  for (const auto& x : blocks) clocks.push_back(x.id.clock);
  // Each start is the one before plus that block's length: 3 for the string, 2 for the JSON block
  // and 1 for the others.
  EXPECT_EQ(clocks, (std::vector<std::uint32_t>{0, 3, 4, 5, 6, 8, 9}));
  ydoc::Doc doc(5);
  {
    // The inner scope ends the transaction before the document is read below.
    auto txn = doc.transact("test");
    ASSERT_TRUE(txn.apply_update(*u));
  }
  // Equal bytes can be expected because the update is a single run from clock 0 with an empty
  // delete set, applied to a new document.
  EXPECT_EQ(doc.read().encode_state_as_update(), b.v);
}
