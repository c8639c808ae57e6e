#include <gtest/gtest.h>

#include "corpus.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "opc/package.hpp"
#include "opc/part_template.hpp"
#include "opc/relationships.hpp"
#include "opc/xml_tree.hpp"

namespace vantreo::opc {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> corpus_workbooks() {
  std::vector<std::string> out;
  if (vantreo::test_corpus::root().empty()) return out;
  std::ifstream manifest(std::filesystem::path(vantreo::test_corpus::root()) / "MANIFEST.tsv");
  std::string line;
  std::getline(manifest, line);
  while (std::getline(manifest, line)) {
    std::string path = line.substr(0, line.find('\t'));
    for (const char* ext : {".xlsx", ".xlsm", ".xltx"}) {
      if (path.ends_with(ext)) out.push_back(path);
    }
  }
  return out;
}

// Files that must not open, with the start of their message.
const std::map<std::string, std::string> kRefused = {
    {"calamine/pass_protected.xlsx", "encrypted or legacy .xls workbook: not an .xlsx package"},
    {"poi/protected_passtika.xlsx", "encrypted or legacy .xls workbook: not an .xlsx package"},
    // Its workbook relationships entry carries a wrong CRC-32.
    {"calamine/issue252.xlsx", "read failed for xl/_rels/workbook.xml.rels: invalid checksum"},
    {"poi/duplicate-filename.xlsx", "duplicate normalized zip entry path: xl/worksheets/sheet1.xml"},
    // Its sheet1.xml and Sheet1.xml name one part.
    {"poi/duplicate-filename-case-insensitive.xlsx", "two entries name part xl/worksheets/Sheet1.xml"},
};

TEST(Corpus, EveryWorkbookOpensOrFailsCleanly) {
  auto files = corpus_workbooks();
  if (vantreo::test_corpus::root().empty()) GTEST_SKIP() << vantreo::test_corpus::kNoCorpus;
  ASSERT_FALSE(files.empty()) << "no corpus manifest at " << vantreo::test_corpus::root();
  std::size_t opened = 0;
  for (const std::string& rel : files) {
    const std::string bytes = slurp(std::filesystem::path(vantreo::test_corpus::root()) / rel);
    auto parts = read_package(bytes);
    bool fuzzed = rel.find("clusterfuzz") != std::string::npos;
    if (auto it = kRefused.find(rel); it != kRefused.end()) {
      ASSERT_FALSE(parts) << rel;
      EXPECT_EQ(parts.error().rfind(it->second, 0), 0u) << rel << ": " << parts.error();
      continue;
    }
    if (!parts) {
      // Fuzzer-minimised crashers may be refused, but only with a package message.
      EXPECT_TRUE(fuzzed) << rel << ": " << parts.error();
      bool known = false;
      for (const char* p : {"bad zip: ", "bad zip entry: ", "read failed for ", "unsafe zip entry path: ",
                            "duplicate normalized zip entry path: ", "two entries name part "}) {
        known = known || parts.error().rfind(p, 0) == 0;
      }
      EXPECT_TRUE(known) << rel << ": " << parts.error();
      continue;
    }
    ++opened;
    // Every XML part parses as a template and a tree, or fails with an error value.
    for (const PackagePart& p : *parts) {
      if (!p.name.ends_with(".xml") && !p.name.ends_with(".rels")) continue;
      auto t = PartTemplate::parse(p.data);
      if (t && p.data.view().find("</" + t->root_name) != std::string_view::npos) {
        std::string back = t->head;
        for (const TemplateChild& c : t->children) back += c.leading + c.bytes;
        back += t->trailing + t->tail;
        EXPECT_EQ(back, p.data.view()) << rel << " " << p.name;
      }
      (void)parse_part_tree(p.data);
    }
    if (auto ct = find_part(*parts, "[Content_Types].xml")) {
      EXPECT_TRUE(read_content_types(*ct)) << rel;
    }
    // A package written back opens to the same parts.
    auto again = write_package(*parts);
    ASSERT_TRUE(again) << rel << ": " << again.error();
    auto back = read_package(*again);
    ASSERT_TRUE(back) << rel;
    ASSERT_EQ(back->size(), parts->size());
    // Saved unchanged, every entry is the source entry's compressed data.
    auto patched = write_package_patched(*parts, bytes);
    ASSERT_TRUE(patched) << rel;
    auto src = ZipArchive::open(bytes);
    auto out = ZipArchive::open(*patched);
    ASSERT_TRUE(src && out) << rel;
    for (std::size_t i = 0; i < out->size(); ++i) {
      auto j = src->find(out->entry(i).name);
      ASSERT_TRUE(j) << rel;
      EXPECT_EQ(*out->raw_data(i), *src->raw_data(*j)) << rel << " " << out->entry(i).name;
    }
  }
  EXPECT_GT(opened, 200u);
}

TEST(Corpus, EntityBombsNeverExpand) {
  for (const char* rel : {"poi/poc-xmlbomb.xlsx", "poi/poc-xmlbomb-empty.xlsx"}) {
    auto path = std::filesystem::path(vantreo::test_corpus::root()) / rel;
    if (!std::filesystem::exists(path)) GTEST_SKIP();
    auto parts = read_package(slurp(path));
    ASSERT_TRUE(parts) << parts.error();
    auto sst = find_part(*parts, "xl/sharedStrings.xml");
    ASSERT_TRUE(sst);
    EXPECT_EQ(parse_part_tree(*sst).error().display(), "malformed spreadsheetml: doctype is not accepted") << rel;
  }
}

}  // namespace
}  // namespace vantreo::opc
