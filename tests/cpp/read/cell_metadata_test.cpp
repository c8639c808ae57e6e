// The cell-metadata part read for which cm values mark a dynamic array.
#include "read/cell_metadata.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantreo::read {
namespace {

std::string metadata(const std::string& body) {
  return R"(<metadata xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
         R"(xmlns:xda="http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray">)" +
         body + "</metadata>";
}

std::string future(const char* name, const std::string& blocks) {
  return std::string("<futureMetadata name=\"") + name + "\">" + blocks + "</futureMetadata>";
}

std::string dynamic_block(const char* f) {
  return std::string("<bk><extLst><ext uri=\"{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}\"><xda:dynamicArrayProperties "
                     "fDynamic=\"") + f + "\" fCollapsed=\"0\"/></ext></extLst></bk>";
}

TEST(CellMetadata, DynamicMarksAreTheCellBlocksNamingDynamicArrayProperties) {
  // Types: 1 rich values, 2 dynamic arrays. Cell blocks (cm 1..6): rich
  // value; dynamic block 1 (fDynamic 1); dynamic block 0 (fDynamic 0); a
  // block past the list; no type; a type past the list.
  const std::string text = metadata(
      R"(<metadataTypes count="2"><metadataType name="XLRICHVALUE"/><metadataType name="XLDAPR"/></metadataTypes>)" +
      future("XLRICHVALUE", "<bk/>") + future("XLDAPR", dynamic_block("0") + dynamic_block("1")) +
      R"(<cellMetadata><bk><rc t="1" v="0"/></bk><bk><rc t="2" v="1"/></bk><bk><rc t="2" v="0"/></bk>)"
      R"(<bk><rc t="2" v="2"/></bk><bk/><bk><rc t="3" v="1"/></bk></cellMetadata>)");
  auto facts = read_cell_metadata(text);
  ASSERT_TRUE(facts) << facts.error().display();
  EXPECT_EQ(facts->dynamic_cms, std::vector<std::uint32_t>{2});
  EXPECT_TRUE(facts->names_dynamic(2));
  EXPECT_FALSE(facts->names_dynamic(1));
  EXPECT_FALSE(facts->names_dynamic(7));
  EXPECT_EQ(facts->type_names, (std::vector<std::string>{"XLRICHVALUE", "XLDAPR"}));
  EXPECT_EQ(facts->dynamic_future_blocks, 2u);
  EXPECT_EQ(facts->cell_blocks, 6u);
}

TEST(CellMetadata, OnlyTheFirstDynamicArrayFutureListCounts) {
  // A second list of the same name is not the one records index, nor the one
  // a save appends to: its blocks neither count nor mark a cm.
  const std::string text = metadata(
      R"(<metadataTypes count="1"><metadataType name="XLDAPR"/></metadataTypes>)" +
      future("XLDAPR", dynamic_block("1")) + future("XLDAPR", dynamic_block("1") + dynamic_block("1")) +
      R"(<cellMetadata><bk><rc t="1" v="0"/></bk><bk><rc t="1" v="1"/></bk></cellMetadata>)");
  auto facts = read_cell_metadata(text);
  ASSERT_TRUE(facts) << facts.error().display();
  EXPECT_EQ(facts->dynamic_cms, std::vector<std::uint32_t>{1});
  EXPECT_EQ(facts->dynamic_future_blocks, 1u);
  EXPECT_EQ(facts->cell_blocks, 2u);
}

TEST(CellMetadata, HostilePartsFailCleanly) {
  std::string many;
  for (std::uint64_t i = 0; i <= kMaxMetadataRecords; ++i) many += "<bk/>";
  for (const std::string& text : {metadata("<cellMetadata>" + many + "</cellMetadata>"),
                                  metadata(future("XLDAPR", many)), metadata("<cellMetadata><bk>"),
                                  std::string(300, '<')}) {
    EXPECT_FALSE(read_cell_metadata(text)) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace vantreo::read
