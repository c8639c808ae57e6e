/*
 * Checks that a large edited text can reuse blocks of its old raw deflate stream, and that the
 * block starts noted by the package reader serve such a splice. The tests build sheet-like text
 * from a fixed seed, compress it in several ways, edit it, splice, and let zlib inflate the result
 * for comparison with the new text. A splice answers in two layers: the outer one carries an
 * error, the inner one is empty when nothing was kept. Later tests take the same path through a
 * zip package, where the reader supplies the notes.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "opc/deflate_splice.hpp"
#include "opc/package.hpp"
#include "opc/zip.hpp"

namespace vantreo::opc {
namespace {

// Sheet-like text: repetitive markup with varying numbers, so deflate emits
// many blocks of every kind and back references of every length.
std::string sheet_text(std::size_t rows, std::mt19937& rng) {
  std::string s = "<worksheet><sheetData>";
  // Eight cells of about 30 bytes each make a row, so 25000 rows give roughly 6 MB, enough for
  // many deflate blocks.
  for (std::size_t r = 1; r <= rows; ++r) {
    s += "<row r=\"" + std::to_string(r) + "\">";
    for (char c = 'A'; c <= 'H'; ++c)
      s += std::string("<c r=\"") + c + std::to_string(r) + "\"><v>" + std::to_string(rng() % 100000) + "</v></c>";
    s += "</row>";
  }
  return s + "</sheetData></worksheet>";
}

std::string raw_deflate(std::string_view data, int level, int strategy = Z_DEFAULT_STRATEGY) {
  z_stream s{};
  // Negative window bits select a raw stream, without zlib header or checksum trailer, as zip
  // entries hold it; raw_inflate must pass the same value.
  EXPECT_EQ(deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, strategy), Z_OK);
  // With room for the worst case, the single Z_FINISH call below can reach Z_STREAM_END; a smaller
  // buffer could stop it at Z_OK.
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// Inflates in 64 KB pieces. A truncated stream cannot loop forever: once no progress is possible
// zlib returns Z_BUF_ERROR, which ends the loop and fails the check for Z_STREAM_END.
std::string raw_inflate(std::string_view raw) {
  z_stream s{};
  EXPECT_EQ(inflateInit2(&s, -MAX_WBITS), Z_OK);
  std::string out;
  char buf[1 << 16];
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  s.avail_in = static_cast<uInt>(raw.size());
  int rc;
  do {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    rc = inflate(&s, Z_NO_FLUSH);
    // Appended before the result is tested, since the call that returns Z_STREAM_END usually
    // delivers the last bytes too.
    out.append(buf, sizeof buf - s.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&s);
  return out;
}

struct Edit {
  const char* what;
  double at;          // where, as a fraction of the text
  std::size_t cut;    // bytes removed there
  std::string put;    // bytes put in their place
};

TEST(SpliceDeflate, KeepsBlocksAroundTheChangeAndInflatesToTheNewText) {
  std::mt19937 rng(7);
  const std::string before = sheet_text(25000, rng);
  const Edit edits[] = {
      {"same length, middle", 0.5, 4, "9999"},
      {"longer, middle", 0.43, 3, "<v>123456789</v>"},
      {"shorter, middle", 0.61, 40, ""},
      {"near the start", 0.0001, 2, "xy"},
      {"near the end", 0.9999, 1, "z"},
      {"at the very end", 1.0, 0, "<!-- tail -->"},
      {"a long insertion", 0.3, 0, std::string(100000, 'q')},
  };
  for (int level : {1, 6}) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_FIXED}) {
      const std::string raw = raw_deflate(before, level, strategy);
      // Proves the source stream good first, so a later mismatch points at the splice and not at
      // the helpers.
      ASSERT_EQ(raw_inflate(raw), before);
      for (const Edit& e : edits) {
        SCOPED_TRACE(testing::Message() << e.what << " level " << level << " strategy " << strategy);
        // A fraction of 1.0 lands exactly on the end, where replace() still accepts an insertion;
        // a position beyond that would throw.
        const std::size_t at = std::min(before.size(), static_cast<std::size_t>(e.at * before.size()));
        std::string now = before;
        now.replace(at, std::min(e.cut, now.size() - at), e.put);
        auto spliced = splice_deflate(raw, before, now, 1);
        ASSERT_TRUE(spliced) << spliced.error();
        // Each of these edits leaves long unchanged stretches, so an empty inner result counts as
        // a failure here, unlike in the tests with random or stored-block cases.
        ASSERT_TRUE(*spliced) << "nothing kept";
        EXPECT_EQ(raw_inflate(**spliced), now);
      }
    }
  }
}

TEST(SpliceDeflate, ManyPositionsCoverEveryBitAlignment) {
  std::mt19937 rng(11);
  const std::string before = sheet_text(20000, rng);
  const std::string raw = raw_deflate(before, 6);
  for (int i = 0; i < 32; ++i) {
    const std::size_t at = rng() % before.size();
    std::string now = before;
    // Removes and inserts 0 to 7 bytes independently, so the text after the edit moves by -7 to +7
    // bytes; when both are 0 the text stays as it was.
    now.replace(at, rng() % 8, std::string(rng() % 8, static_cast<char>('a' + i % 26)));
    auto spliced = splice_deflate(raw, before, now, 6);
    ASSERT_TRUE(spliced) << spliced.error();
    // Keeping nothing is a valid answer for a random position, so only a stream that was produced
    // is compared.
    if (*spliced) ASSERT_EQ(raw_inflate(**spliced), now) << "edit at " << at;
  }
}

TEST(SpliceDeflate, SmallOrWhollyChangedTextsAreLeftToAFreshDeflate) {
  std::mt19937 rng(3);
  const std::string small = sheet_text(100, rng);
  auto r = splice_deflate(raw_deflate(small, 6), small, small + "x", 6);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  const std::string big = sheet_text(30000, rng);
  std::string other = big;
  // At the default memory level a full block holds about 16000 symbols and so covers at least that
  // many bytes. With a change every 4096 bytes, no full block is left untouched. The generated
  // text has no '#', so each assignment is a real change.
  for (std::size_t at = 10; at < other.size(); at += 4096) other[at] = '#';
  r = splice_deflate(raw_deflate(big, 6), big, other, 6);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

// Edits far apart keep the unchanged blocks between them as well.
TEST(SpliceDeflate, EditsFarApartKeepTheBlocksBetweenThem) {
  std::mt19937 rng(5);
  const std::string big = sheet_text(30000, rng);
  const std::string raw = raw_deflate(big, 6);
  std::string other = big;
  other[10] = '#';
  other.insert(other.size() / 3, "<c r=\"Z1\"><v>1</v></c>");
  // The insertion added 22 bytes and this takes away 7, so the text behind both edits sits 15
  // bytes later than in the source.
  other.erase(other.size() / 2, 7);
  other[other.size() - 10] = '#';
  auto r = splice_deflate(raw, big, other, 6);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r) << "nothing kept";
  EXPECT_EQ(raw_inflate(**r), other);
  // Guards against a splice that is correct but bloated: for a source of 1,000,000 bytes the
  // result must stay below 1,100,000.
  EXPECT_LT((*r)->size(), raw.size() + raw.size() / 10);
}

// A source whose later blocks are stored (as a writer that switches to no
// compression makes them): a stored block's padding depends on its bit
// offset, so such a tail cannot simply be shifted. The result must still
// inflate to the new text, spliced or left to a fresh deflate.
TEST(SpliceDeflate, StoredBlocksInTheKeptTailStillInflateToTheNewText) {
  std::mt19937 rng(7);
  const std::string before = sheet_text(40000, rng);
  z_stream z{};
  ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound reckons with one uninterrupted deflate at the initial level. The extra eighth
  // leaves room for the switch to stored blocks, as both deflate calls write into this one buffer.
  std::string raw(deflateBound(&z, before.size()) + before.size() / 8, '\0');
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw.size());
  // The switch comes a third of the way in: the text before it is compressed, the other two thirds
  // are stored.
  const std::size_t half = before.size() / 3;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(before.data()));
  z.avail_in = static_cast<uInt>(half);
  ASSERT_EQ(deflate(&z, Z_NO_FLUSH), Z_OK);
  // Changing the level first flushes the pending input as compressed blocks, so all text from here
  // on goes into stored blocks.
  ASSERT_EQ(deflateParams(&z, 0, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(before.data() + half));
  z.avail_in = static_cast<uInt>(before.size() - half);
  ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  raw.resize(z.total_out);
  deflateEnd(&z);
  ASSERT_EQ(raw_inflate(raw), before);
  // One edit in the compressed part with the stored blocks behind it, one just inside the stored
  // part, and one near the end.
  for (std::size_t at : {half / 2, half + 1000, before.size() - 5000}) {
    std::string now = before;
    // Swapping in a different digit guarantees a change and keeps the length the same.
    now[at] = now[at] == '7' ? '8' : '7';
    auto spliced = splice_deflate(raw, before, now, 6, 1024);
    ASSERT_TRUE(spliced) << spliced.error();
    if (*spliced) EXPECT_EQ(raw_inflate(**spliced), now) << at;
  }
}

TEST(SpliceDeflate, ACorruptSourceStreamIsAnError) {
  std::mt19937 rng(5);
  const std::string before = sheet_text(30000, rng);
  std::string raw = raw_deflate(before, 6);
  raw.resize(raw.size() / 2);
  std::string now = before;
  // The edit lies near the end of the text while the stream stops halfway, so the unchanged part
  // before the edit runs past what can be decoded. That must come back as an outer error, not as
  // an empty inner result.
  now[now.size() - 5] = '!';
  EXPECT_FALSE(splice_deflate(raw, before, now, 6));
}

TEST(WritePackagePatched, AnEditedBigPartIsSplicedAndReadsBack) {
  std::mt19937 rng(9);
  const std::string sheet = sheet_text(25000, rng);
  ZipWriter w;
  ASSERT_TRUE(w.add_file("a.xml", "<a/>"));
  ASSERT_TRUE(w.add_file("xl/worksheets/sheet1.xml", sheet));
  auto src = w.finish();
  ASSERT_TRUE(src);
  auto parts = read_package(*src);
  ASSERT_TRUE(parts) << parts.error();
  // Edits go into a copy, because the parts as read are passed along as the baseline.
  std::vector<PackagePart> edited = *parts;
  std::string now = sheet;
  now.replace(now.size() / 2, 5, "EDITED");
  edited[1].data = SharedBytes(now);
  auto out = write_package_patched(edited, *src, *parts);
  ASSERT_TRUE(out) << out.error();
  auto again = read_package(*out);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)[1].data.view(), now);
  EXPECT_EQ((*again)[0].data.view(), "<a/>");
  // The kept blocks make the entry differ from a fresh deflate of the text.
  auto fresh = write_package(edited);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*out, *fresh);
}

// A raw deflate stream of `text` with a sync flush (an empty stored block)
// after every `every` bytes, and the level switched to 0 (stored blocks) for
// the last third when asked.
std::string flushed_deflate(std::string_view text, std::size_t every, bool stored_tail) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Each flush ends a block and adds an empty stored one, a few bytes per chunk; 8 bytes a chunk,
  // with 16 chunks to spare, cover this.
  std::string raw(deflateBound(&z, text.size()) + (text.size() / every + 16) * 8, '\0');
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw.size());
  for (std::size_t at = 0; at < text.size(); at += every) {
    // True for just one chunk, the first to start at or after two thirds. With 650 bytes in chunks
    // of 100 the mark is 433, so only the chunk at 500 lies in 433..532.
    if (stored_tail && at >= text.size() * 2 / 3 && at < text.size() * 2 / 3 + every)
      EXPECT_EQ(deflateParams(&z, 0, Z_DEFAULT_STRATEGY), Z_OK);
    const std::size_t n = std::min(every, text.size() - at);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + at));
    z.avail_in = static_cast<uInt>(n);
    // Only the last chunk is finished, which writes the final block, so the text must not be
    // empty.
    const bool last = at + n == text.size();
    EXPECT_EQ(deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH), last ? Z_STREAM_END : Z_OK);
  }
  raw.resize(z.total_out);
  deflateEnd(&z);
  return raw;
}

std::string zip_of(std::string_view name, std::string_view text, std::string_view raw) {
  ZipWriter w;
  // The checksum and size come from the text but the bytes from the ready-made stream, so callers
  // must pass a stream that inflates to that text.
  EXPECT_TRUE(w.add_deflated(name, raw, crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()),
                             text.size()));
  auto zip = w.finish();
  EXPECT_TRUE(zip);
  return zip ? *zip : std::string();
}

// The block starts noted while a big entry is read are exact (offset and
// checksum of the text before each), so a splice that starts from them
// writes the very stream a splice that walks the source itself writes.
TEST(ReadPackage, BigDeflatedPartsNoteTheirBlockStarts) {
  std::mt19937 rng(13);
  const std::string text = sheet_text(30000, rng);
  struct Case {
    const char* what;
    std::string raw;
  };
  const Case cases[] = {
      {"zlib level 1", raw_deflate(text, 1)},
      {"zlib level 6", raw_deflate(text, 6)},
      {"zlib fixed codes", raw_deflate(text, 6, Z_FIXED)},
      {"sync flushes every 64 KB", flushed_deflate(text, 1 << 16, false)},
      {"a stored tail", flushed_deflate(text, 1 << 16, true)},
  };
  std::string now = text;
  now.replace(now.size() / 2, 4, "EDIT");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string zip = zip_of("sheet.xml", text, c.raw);
    auto parts = read_package(zip);
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ((*parts)[0].data.view(), text);
    const auto blocks = (*parts)[0].blocks;
    ASSERT_TRUE(blocks);
    ASSERT_GT(blocks->starts.size(), 2u);
    EXPECT_EQ(blocks->raw_size, c.raw.size());
    EXPECT_EQ(blocks->text_size, text.size());
    std::uint64_t last = 0;
    uLong crc_so_far = 0;
    for (const DeflateBlockStart& b : blocks->starts) {
      // Equal offsets are allowed: the empty stored block of a sync flush yields no text, so the
      // block after it starts at the same offset, and the checksum is then extended by zero bytes.
      ASSERT_GE(b.out, last);
      crc_so_far = crc32_z(crc_so_far, reinterpret_cast<const Bytef*>(text.data() + last), b.out - last);
      last = b.out;
      ASSERT_LT(b.bit, c.raw.size() * 8);
      EXPECT_EQ(b.crc, crc_so_far) << b.out;
      EXPECT_EQ(b.stored, deflate_block_is_stored(c.raw, b.bit));
    }
    const std::uint32_t text_crc = crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size());
    std::string noted, walked;
    // The two calls differ only in the block notes; with nullptr the splice has to find the block
    // starts in the source itself.
    auto a = splice_deflate_into(noted, SpliceSource{c.raw, text, text_crc, blocks.get()}, now, 6, 1024);
    auto b = splice_deflate_into(walked, SpliceSource{c.raw, text, text_crc, nullptr}, now, 6, 1024);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(*a) << "nothing kept";
    // The inner value is the CRC-32 of the whole new text, not of the spliced stream.
    EXPECT_EQ(**a, crc32_z(0, reinterpret_cast<const Bytef*>(now.data()), now.size()));
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(noted, walked);
    EXPECT_EQ(raw_inflate(noted), now);
  }
}

// Block starts that do not belong to the stream are not used, and a stream
// of tiny blocks keeps none, though it still reads.
TEST(ReadPackage, BlockStartsAreUsedOnlyForTheirOwnStream) {
  std::mt19937 rng(17);
  const std::string text = sheet_text(30000, rng);
  // A flush every 64 bytes gives well over 100,000 of them, each adding an empty stored block.
  const std::string tiny = flushed_deflate(text, 64, false);
  auto parts = read_package(zip_of("sheet.xml", text, tiny));
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_EQ((*parts)[0].data.view(), text);
  EXPECT_FALSE((*parts)[0].blocks);

  // Both streams hold the same text, so text size and checksum cannot tell them apart; only the
  // compressed bytes differ.
  const std::string raw = raw_deflate(text, 6), other_raw = raw_deflate(text, 1);
  auto other = read_package(zip_of("sheet.xml", text, other_raw));
  ASSERT_TRUE(other && (*other)[0].blocks);
  std::string now = text;
  now.replace(now.size() / 3, 4, "EDIT");
  const std::uint32_t text_crc = crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size());
  std::string out;
  // Pairs the level 6 stream with the block starts of the level 1 stream. The splice must still
  // succeed, keep something and give the new text.
  auto crc = splice_deflate_into(out, SpliceSource{raw, text, text_crc, (*other)[0].blocks.get()}, now, 6, 1024);
  ASSERT_TRUE(crc) << crc.error();
  ASSERT_TRUE(*crc);
  EXPECT_EQ(raw_inflate(out), now);
}

}  // namespace
}  // namespace vantreo::opc
