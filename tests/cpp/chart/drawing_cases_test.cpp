// Reading a sheet's drawings: which charts count against the per-sheet cap.
#include <gtest/gtest.h>

#include "chart/drawing.hpp"
#include "fixture.hpp"

namespace vc = vantreo::chart;
namespace vo = vantreo::opc;
namespace ct = vantreo::chart::testing;

namespace {

std::string chart_anchor(const std::string& rid) {
  return "<xdr:twoCellAnchor>" + ct::marker("from", 1, 0, 1, 0) + ct::marker("to", 5, 0, 9, 0) + ct::chart_frame_xml(rid) +
         "<xdr:clientData/></xdr:twoCellAnchor>";
}

std::string drawing_xml(std::size_t usable, std::size_t missing) {
  std::string body;
  for (std::size_t i = 0; i < usable; ++i) body += chart_anchor("rId1");
  for (std::size_t i = 0; i < missing; ++i) body += chart_anchor("rId2");
  return std::string("<xdr:wsDr xmlns:xdr=\"") + ct::kXdr +
         "\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">" + body + "</xdr:wsDr>";
}

// The sheet shows two drawings (a drawing holds at most 4,096 anchors): the
// first with 2,048 charts, the second with `usable` more, then `missing`
// anchors on a chart part the package does not hold.
std::vector<vo::PackagePart> sheet_with(std::size_t usable, std::size_t missing) {
  const std::string rels = std::string("<Relationships xmlns=\"") + ct::kPkgRel + "\">" +
                           ct::rel("rId1", "chart", "../charts/chart1.xml") + ct::rel("rId2", "chart", "../charts/chart9.xml") +
                           "</Relationships>";
  std::vector<vo::PackagePart> parts = ct::chart_package();
  std::erase_if(parts, [](const vo::PackagePart& p) {
    return p.name.starts_with("xl/drawings/") || p.name == "xl/worksheets/_rels/sheet1.xml.rels";
  });
  const std::pair<std::string, std::string> added[] = {
      {"xl/worksheets/_rels/sheet1.xml.rels", std::string("<Relationships xmlns=\"") + ct::kPkgRel + "\">" +
                                                   ct::rel("rId1", "drawing", "../drawings/drawing1.xml") +
                                                   ct::rel("rId2", "drawing", "../drawings/drawing2.xml") + "</Relationships>"},
      {"xl/drawings/drawing1.xml", drawing_xml(2048, 0)},
      {"xl/drawings/_rels/drawing1.xml.rels", rels},
      {"xl/drawings/drawing2.xml", drawing_xml(usable, missing)},
      {"xl/drawings/_rels/drawing2.xml.rels", rels},
  };
  for (const auto& [name, bytes] : added) parts.push_back(vo::PackagePart{name, vo::SharedBytes(bytes)});
  return parts;
}

}  // namespace

TEST(SheetDrawingCap, OnlyUsableChartsCountAgainstTheFrameCap) {
  struct Case {
    std::size_t usable, missing;
    bool too_many;
  };
  const Case cases[] = {
      {2048, 1, false},  // a full sheet still lists an unusable chart as unread
      {2049, 0, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> unread;
    auto frames = vc::read_sheet_drawing(sheet_with(c.usable, c.missing), "xl/worksheets/sheet1.xml", unread);
    if (c.too_many) {
      ASSERT_FALSE(frames) << c.usable;
      EXPECT_EQ(frames.error().display(), "chart reference or anchor count exceeded cap");
      continue;
    }
    ASSERT_TRUE(frames) << c.usable << "+" << c.missing << ": " << frames.error().display();
    EXPECT_EQ(frames->size(), 2048 + c.usable);
    EXPECT_EQ(unread, std::vector<std::string>(c.missing, "xl/charts/chart9.xml"));
  }
}
