#include <gtest/gtest.h>

#include "corpus.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "opc/relationships.hpp"
#include "support.hpp"

namespace vantreo::write {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every corpus workbook our reader opens saves after a change, reopens, and
// keeps every part that the save does not regenerate byte for byte.
TEST(Corpus, ModifiedSaveReopensAndKeepsUnchangedParts) {
  if (vantreo::test_corpus::root().empty()) GTEST_SKIP() << vantreo::test_corpus::kNoCorpus;
  std::filesystem::path dir(vantreo::test_corpus::root());
  ASSERT_TRUE(std::filesystem::exists(dir)) << dir;
  std::size_t opened = 0, saved = 0;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".xlsx") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::string zip = slurp(path);
    auto parts = opc::read_package(zip);
    if (!parts) continue;
    auto r = read::read_workbook_package(*parts);
    if (!r) continue;
    ++opened;
    testing::Opened o{std::move(*r)};
    PatchInputs in = o.inputs();
    in.modified = true;
    auto out = patch_package(in);
    if (!out) {
      // Only refusals of edits the writer cannot carry are acceptable.
      EXPECT_EQ(out.error().kind, opc::SpreadsheetErrorKind::UnsupportedEdit) << path << ": " << out.error().display();
      continue;
    }
    auto bytes = opc::write_package_patched(*out, zip);
    ASSERT_TRUE(bytes) << path << ": " << bytes.error();
    auto reparts = opc::read_package(*bytes);
    ASSERT_TRUE(reparts) << path;
    auto again = read::read_workbook_package(*reparts);
    ASSERT_TRUE(again) << path << ": " << again.error().display();
    EXPECT_EQ(again->model.sheets.size(), o.read.model.sheets.size()) << path;
    for (std::size_t i = 0; i < again->model.sheets.size() && i < o.read.model.sheets.size(); ++i)
      EXPECT_EQ(again->model.sheets[i].cells, o.read.model.sheets[i].cells) << path << " sheet " << i;
    const std::set<std::string> regenerated = {"[content_types].xml", "_rels/.rels", "xl/workbook.xml",
                                               "xl/_rels/workbook.xml.rels"};
    std::set<std::string> calc;
    for (const auto& c : o.read.source.calc_chain_parts) calc.insert(opc::part_key(c.path));
    for (const auto& p : o.read.source.parts) {
      std::string key = opc::part_key(p.name);
      if (regenerated.count(key) || calc.count(key)) continue;
      auto now = opc::find_part(*out, p.name);
      if (!now) continue;  // pruned with a dropped relationship
      EXPECT_EQ(*now, p.data.view()) << path << ": " << p.name;
    }
    ++saved;
  }
  EXPECT_GT(opened, 0u);
  std::printf("corpus: %zu opened, %zu saved\n", opened, saved);
}

}  // namespace
}  // namespace vantreo::write
