#include <gtest/gtest.h>

#include "opc/package.hpp"
#include "opc/relationships.hpp"
#include "opc/zip.hpp"
#include "zip_fixture.hpp"

namespace vantreo::opc {
namespace {

using testing::build_zip;
using testing::RawEntry;

std::string read_error(const std::string& zip, const PackageLimits& limits = {}) {
  auto r = read_package(zip, limits);
  return r ? std::string("ok") : r.error();
}

TEST(ReadPackage, KeepsArchiveOrderAndStoredNames) {
  auto zip = build_zip({{"xl\\workbook.xml", "<a/>", true}, {"docs/", ""}, {"./b//c.xml", "bc"}, {"empty", ""}});
  auto parts = read_package(zip);
  ASSERT_TRUE(parts) << parts.error();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "xl\\workbook.xml");
  EXPECT_EQ((*parts)[0].data.view(), "<a/>");
  EXPECT_EQ((*parts)[1].name, "./b//c.xml");
  EXPECT_EQ((*parts)[2].name, "empty");
  EXPECT_TRUE((*parts)[2].data.empty());
}

TEST(ReadPackage, EntryCountLimitIsInclusive) {
  std::vector<RawEntry> entries;
  for (int i = 0; i < 5000; ++i) entries.push_back({"d" + std::to_string(i) + "/", ""});
  EXPECT_EQ(read_error(build_zip(entries)), "ok");
  entries.push_back({"one-more/", ""});
  EXPECT_EQ(read_error(build_zip(entries)), "zip entry count exceeds 5000");
}

TEST(ReadPackage, UnsafeAndDuplicatePaths) {
  struct Case {
    std::vector<RawEntry> entries;
    std::string message;
  } cases[] = {
      {{{"../evil.xml", "x"}}, "unsafe zip entry path: ../evil.xml"},
      {{{"/xl/workbook.xml", "x"}}, "unsafe zip entry path: /xl/workbook.xml"},
      {{{"\\xl\\workbook.xml", "x"}}, "unsafe zip entry path: \\xl\\workbook.xml"},
      {{{"C:/x.xml", "x"}}, "unsafe zip entry path: C:/x.xml"},
      {{{"a:b", "x"}}, "unsafe zip entry path: a:b"},
      {{{"xl/../x.xml", "x"}}, "unsafe zip entry path: xl/../x.xml"},
      {{{"", "x"}}, "unsafe zip entry path: "},
      {{{".", "x"}}, "unsafe zip entry path: ."},
      {{{"../", ""}, {"./", ""}}, "ok"},  // directories are skipped before any path test
      {{{"xl/workbook.xml", "a"}, {"xl\\workbook.xml", "b"}}, "duplicate normalized zip entry path: xl\\workbook.xml"},
      {{{"./xl//workbook.xml", "a"}, {"xl/workbook.xml", "b"}}, "duplicate normalized zip entry path: xl/workbook.xml"},
      // Names that differ only in case name one part.
      {{{"XL/workbook.xml", "a"}, {"xl/workbook.xml", "b"}}, "two entries name part xl/workbook.xml"},
      {{{"XL\\Workbook.xml", "a"}, {"./xl//workbook.xml", "b"}}, "two entries name part ./xl//workbook.xml"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(build_zip(c.entries)), c.message) << c.message;
}

TEST(NormalizeZipPath, Forms) {
  EXPECT_EQ(normalize_zip_path("./xl//a\\b.xml"), "xl/a/b.xml");
  EXPECT_EQ(normalize_zip_path("xl/.../a.xml"), "xl/.../a.xml");
  EXPECT_EQ(normalize_zip_path("x:y:z"), std::nullopt);
  EXPECT_EQ(normalize_zip_path("xy:z"), "xy:z");
  EXPECT_EQ(normalize_zip_path("./"), std::nullopt);
}

TEST(ReadPackage, InflatedLimitIsInclusiveWhicheverEntryCrossesIt) {
  PackageLimits small{5000, 1000};
  auto at = build_zip({{"a", std::string(600, 'a'), true}, {"b", std::string(400, 'b'), true}});
  EXPECT_EQ(read_error(at, small), "ok");
  auto over = build_zip({{"a", std::string(601, 'a'), true}, {"b", std::string(400, 'b')}});
  EXPECT_EQ(read_error(over, small), "inflated size exceeds 1000 bytes");
  // The message names the real limit with the default limits.
  EXPECT_EQ(kMaxInflatedBytes, 536870912u);
}

TEST(ReadPackage, BombIsCutOffWithBoundedMemory) {
  // 64 MiB of zeros in ~64 KiB, declared as 10 bytes.
  RawEntry bomb{"bomb.xml", "", true};
  bomb.compressed = testing::deflate_zeros(64ull << 20);
  bomb.usize = 10;
  bomb.crc = 0;
  auto zip = build_zip({bomb});
  EXPECT_EQ(read_error(zip, PackageLimits{5000, 1 << 20}), "inflated size exceeds 1048576 bytes");

  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  auto reader = archive->open_entry(0);
  ASSERT_TRUE(reader);
  std::string buf;
  auto over = read_capped(*reader, 1 << 20, buf);
  ASSERT_TRUE(over);
  EXPECT_TRUE(*over);
  EXPECT_EQ(buf.size(), (1u << 20) + 1);  // one byte past the allowance, no more
  EXPECT_LE(buf.capacity(), 2u * ((1u << 20) + 1));
}

TEST(ReadPackage, DeclaredSizesSizeNothingButTheFirstBuffer) {
  // Declared sizes below, at and above the real one read the same bytes, and
  // a stored entry's claim cannot reserve more than its stored bytes.
  std::string data(100000, 'a');
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('b' + i % 20);
  for (std::uint32_t usize : {0u, 1u, 99999u, 100000u, 100001u, 1u << 30}) {
    for (bool deflated : {false, true}) {
      RawEntry e{"xl/a.xml", data, deflated};
      e.usize = usize;
      auto parts = read_package(build_zip({e}));
      ASSERT_TRUE(parts) << usize << ' ' << deflated;
      ASSERT_EQ(parts->size(), 1u);
      EXPECT_EQ((*parts)[0].data.view(), data) << usize << ' ' << deflated;
    }
  }
  RawEntry stored{"s.xml", "tiny"};
  stored.usize = 1u << 30;
  const std::string zip = build_zip({stored});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  auto reader = archive->open_entry(0);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->size_hint(), 4u);
  std::string buf;
  ASSERT_TRUE(read_capped(*reader, 1 << 20, buf));
  EXPECT_EQ(buf, "tiny");
}

TEST(ReadPackage, ChecksumAndCorruptionFailWithTheEntryName) {
  RawEntry bad_crc{"xl/sheet.xml", "hello", true};
  bad_crc.crc = 12345;
  EXPECT_EQ(read_error(build_zip({bad_crc})).rfind("read failed for xl/sheet.xml: ", 0), 0u);
  RawEntry stored_crc{"s.xml", "hello"};
  stored_crc.crc = 1;
  EXPECT_EQ(read_error(build_zip({stored_crc})), "read failed for s.xml: invalid checksum");
  RawEntry truncated{"t.xml", "x", true};
  truncated.compressed = testing::raw_deflate(std::string(5000, 'q')).substr(0, 5);
  EXPECT_EQ(read_error(build_zip({truncated})).rfind("read failed for t.xml: ", 0), 0u);
  RawEntry encrypted{"e.xml", "x"};
  encrypted.flags = 1;
  EXPECT_EQ(read_error(build_zip({encrypted})), "bad zip entry: encrypted entries are not supported");
}

TEST(ReadPackage, NotAZip) {
  EXPECT_EQ(read_error("hello"), "bad zip: not a zip archive: too short for an end of central directory record");
  EXPECT_EQ(read_error(std::string(100, 'x')), "bad zip: not a zip archive: end of central directory not found");
  auto zip = build_zip({{"a", "b"}});
  zip[zip.size() - 6] = 0x7F;  // central directory offset far outside
  EXPECT_EQ(read_error(zip).rfind("bad zip: ", 0), 0u);
  // A compound document (an encrypted workbook or a legacy .xls) says what it is.
  std::string compound("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  compound.resize(1536, '\0');
  EXPECT_EQ(read_error(compound), "encrypted or legacy .xls workbook: not an .xlsx package");
}

std::vector<PackagePart> parts_of(std::initializer_list<std::pair<const char*, std::string>> list) {
  std::vector<PackagePart> parts;
  for (const auto& [n, d] : list) parts.push_back({n, SharedBytes(d)});
  return parts;
}

TEST(ValidatePartList, Limits) {
  EXPECT_EQ(validate_part_list(parts_of({{"xl/workbook.xml", "a"}, {"xl//workbook.xml", "b"}})).error(),
            "duplicate normalized zip entry path: xl//workbook.xml");
  EXPECT_EQ(validate_part_list(parts_of({{"../x", "a"}})).error(), "unsafe zip entry path: ../x");
  std::vector<PackagePart> many(5000, PackagePart{"", SharedBytes()});
  for (std::size_t i = 0; i < many.size(); ++i) many[i].name = "p" + std::to_string(i);
  EXPECT_TRUE(validate_part_list(many));
  many.push_back({"extra", SharedBytes()});
  EXPECT_EQ(validate_part_list(many).error(), "zip entry count exceeds 5000");
  // 512 parts sharing one 1 MiB buffer reach exactly 512 MiB.
  SharedBytes mib(std::string(1 << 20, 'x'));
  std::vector<PackagePart> big;
  for (int i = 0; i < 512; ++i) big.push_back({"m" + std::to_string(i), mib});
  EXPECT_TRUE(validate_part_list(big));
  big.push_back({"one", SharedBytes("1")});
  EXPECT_EQ(validate_part_list(big).error(), "inflated size exceeds 536870912 bytes");
}

TEST(WritePackage, RoundTripsAndIsDeterministic) {
  auto parts = parts_of({{"[Content_Types].xml", "<Types/>"}, {"xl/é.xml", "unicode name"}, {"empty", ""}});
  auto a = write_package(parts);
  auto b = write_package(parts);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *b);
  auto back = read_package(*a);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*back)[i].name, parts[i].name);
    EXPECT_EQ((*back)[i].data, parts[i].data);
  }
  auto archive = ZipArchive::open(*a);
  const ZipEntryInfo& e = archive->entry(1);
  EXPECT_EQ(e.method, kZipDeflated);
  EXPECT_EQ(e.mod_date, 0x21);
  EXPECT_EQ(e.mod_time, 0);
  EXPECT_EQ(e.external_attrs >> 16, 0100644u);
  EXPECT_EQ(e.version_made_by >> 8, 3);
  EXPECT_EQ(e.flags & 0x0800, 0x0800);
  EXPECT_EQ(archive->entry(0).flags & 0x0800, 0);
  EXPECT_TRUE(write_package({}));
  EXPECT_TRUE(read_package(*write_package({})));
}

TEST(WritePackage, CopiesUnchangedEntriesRaw) {
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  RawEntry stored{"keep.xml", "stored bytes"};  // stored, not deflated: a raw copy keeps that
  auto source = build_zip({stored, {"big.xml", big, true}, {"Case.xml", "c", true}});
  std::string changed = big;
  changed.back() = 'Z';
  auto parts = parts_of({{"big.xml", changed}, {"new.xml", "added"}, {"keep.xml", "stored bytes"}, {"case.xml", "c"}});
  auto out = write_package_patched(parts, source);
  ASSERT_TRUE(out) << out.error();
  auto archive = ZipArchive::open(*out);
  ASSERT_TRUE(archive);
  ASSERT_EQ(archive->size(), 4u);
  EXPECT_EQ(archive->entry(0).name, "big.xml");
  EXPECT_EQ(archive->entry(0).mod_date, 0x21);  // written afresh
  EXPECT_EQ(archive->entry(2).name, "keep.xml");
  EXPECT_EQ(archive->entry(2).method, kZipStored);  // raw copy of the source entry
  EXPECT_EQ(*archive->raw_data(2), "stored bytes");
  EXPECT_EQ(archive->entry(3).method, kZipDeflated);  // "Case.xml" differs in case: not used
  auto back = read_package(*out);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ((*back)[0].data.view(), changed);

  // An unchanged deflated entry keeps its compressed bytes exactly.
  ZipWriter w;
  auto src = ZipArchive::open(source);
  auto copied = copy_part_if_unchanged(*src, w, "big.xml", big);
  ASSERT_TRUE(copied);
  EXPECT_TRUE(*copied);
  auto copied2 = copy_part_if_unchanged(*src, w, "big.xml", changed);
  EXPECT_FALSE(*copied2);
  auto done = w.finish();
  auto again = ZipArchive::open(*done);
  EXPECT_EQ(*again->raw_data(0), *src->raw_data(1));
  EXPECT_EQ(again->entry(0).crc32, src->entry(1).crc32);
}

TEST(WritePackage, SourceBuffersAreCopiedRawAndBigFreshPartsReadBack) {
  std::string big(3u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  auto source = build_zip({RawEntry{"keep.xml", "stored bytes"}, RawEntry{"big.xml", big, true}});
  auto read = read_package(source);
  ASSERT_TRUE(read) << read.error();
  // Same buffers as the source parts: raw copies, the same archive as the comparing path.
  auto by_identity = write_package_patched(*read, source, *read);
  ASSERT_TRUE(by_identity) << by_identity.error();
  EXPECT_EQ(*by_identity, *write_package_patched(*read, source));
  auto arch = ZipArchive::open(*by_identity);
  EXPECT_EQ(arch->entry(0).method, kZipStored);
  EXPECT_EQ(*arch->raw_data(1), *ZipArchive::open(source)->raw_data(1));

  // A source buffer under another name is no proof of anything: written afresh.
  // Changed and renamed big parts are written afresh, deterministically, with
  // the header fields of any fresh entry.
  std::vector<PackagePart> changed = *read;
  changed[1].data = SharedBytes(big + "!");
  changed.push_back({"xl/\xC3\xA9.xml", (*read)[1].data});
  auto a = write_package_patched(changed, source, *read);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, *write_package_patched(changed, source, *read));
  auto back = read_package(*a);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[1].data.view(), big + "!");
  EXPECT_EQ((*back)[2].data.view(), big);
  auto out = ZipArchive::open(*a);
  for (std::size_t i : {1u, 2u}) {
    const ZipEntryInfo& e = out->entry(i);
    EXPECT_EQ(e.method, kZipDeflated);
    EXPECT_EQ(e.mod_date, 0x21);
    EXPECT_EQ(e.mod_time, 0);
    EXPECT_EQ(e.external_attrs >> 16, 0100644u);
    EXPECT_EQ(e.version_made_by >> 8, 3);
    EXPECT_EQ(e.flags & 0x0808, i == 2 ? 0x0800 : 0);
  }
  auto fresh = write_package(changed);
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*read_package(*fresh))[2].data.view(), big);
}

TEST(ZipWriter, WholeAndPiecewiseEntriesAgreeAtEveryLevel) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<c r=\"A" + std::to_string(i) + "\"><v>" + std::to_string(i * 7 % 1000) + "</v></c>";
  for (int level : {0, 1, 6, 12}) {
    ZipWriter whole, pieces;
    ASSERT_TRUE(whole.add_file("a.xml", text, level));
    ASSERT_TRUE(whole.add_file("empty", "", level));
    ASSERT_TRUE(pieces.start_file("a.xml", level));
    ASSERT_TRUE(pieces.write(std::string_view(text).substr(0, 1000)));
    ASSERT_TRUE(pieces.write(std::string_view(text).substr(1000)));
    ASSERT_TRUE(pieces.start_file("empty", level));
    auto a = whole.finish();
    auto b = pieces.finish();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << level;
    auto back = read_package(*a);  // inflated by zlib, CRC checked
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ((*back)[0].data.view(), text);
    EXPECT_TRUE((*back)[1].data.empty());
    auto arch = ZipArchive::open(*a);
    EXPECT_EQ(arch->entry(0).method, kZipDeflated);
    EXPECT_EQ(arch->entry(0).uncompressed_size, text.size());
    if (level > 0) {
      EXPECT_LT(arch->entry(0).compressed_size, text.size() / 3);
    }
  }
  ZipWriter w;
  EXPECT_EQ(w.add_file("x", "y", 13).error(), "invalid compression level 13");
  EXPECT_EQ(w.start_file("x", -1).error(), "invalid compression level -1");
}

TEST(WritePackage, FallsBackWhenTheSourceDoesNotOpen) {
  auto parts = parts_of({{"a.xml", "a"}});
  auto out = write_package_patched(parts, std::string_view("not a zip"));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, *write_package(parts));
  EXPECT_EQ(write_package_patched(parts_of({{"a", "1"}, {"./a", "2"}}), std::nullopt).error(),
            "duplicate normalized zip entry path: ./a");
}

// Lookups by name go through the index built with the list; they match as
// the scan over the parts did: leading "/" removed, case kept, first wins.
TEST(PartList, FindsByNameAsTheScanDid) {
  std::vector<PackagePart> parts = {{"xl/workbook.xml", SharedBytes(std::string("first"))},
                                    {"/xl/workbook.xml", SharedBytes(std::string("second"))},
                                    {"xl/Styles.xml", SharedBytes(std::string("styles"))}};
  const PartList list(parts);
  const PartList copied = list;
  for (const PartList* l : {&list, &copied}) {
    for (std::string_view name : {"xl/workbook.xml", "/xl/workbook.xml", "//xl/workbook.xml", "xl/Styles.xml",
                                  "xl/styles.xml", "workbook.xml", ""}) {
      EXPECT_EQ(find_part(*l, name), find_part(std::span<const PackagePart>(parts), name)) << name;
    }
  }
  EXPECT_EQ(*find_part(copied, "xl/workbook.xml"), "first");
  EXPECT_EQ(copied.find("xl/workbook.xml"), &copied[0]);
}

}  // namespace
}  // namespace vantreo::opc
