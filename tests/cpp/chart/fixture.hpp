#pragma once
// A small package holding one worksheet with data and a bar chart on a
// drawing that also holds a picture anchor.
#include <map>
#include <string>
#include <vector>

#include "opc/package.hpp"

namespace vantreo::chart::testing {

inline constexpr const char* kC = "http://schemas.openxmlformats.org/drawingml/2006/chart";
inline constexpr const char* kR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* kXdr = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
inline constexpr const char* kPkgRel = "http://schemas.openxmlformats.org/package/2006/relationships";

inline std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kR + "/" + type + "\" Target=\"" + target + "\"/>";
}

inline std::string marker(const char* tag, int col, long col_off, int row, long row_off) {
  return std::string("<xdr:") + tag + "><xdr:col>" + std::to_string(col) + "</xdr:col><xdr:colOff>" +
         std::to_string(col_off) + "</xdr:colOff><xdr:row>" + std::to_string(row) + "</xdr:row><xdr:rowOff>" +
         std::to_string(row_off) + "</xdr:rowOff></xdr:" + tag + ">";
}

inline std::string chart_frame_xml(const std::string& rid) {
  return std::string("<xdr:graphicFrame macro=\"\"><xdr:nvGraphicFramePr><xdr:cNvPr id=\"2\" name=\"Chart 1\"/>"
                     "<xdr:cNvGraphicFramePr/></xdr:nvGraphicFramePr><a:graphic><a:graphicData "
                     "uri=\"http://schemas.openxmlformats.org/drawingml/2006/chart\"><c:chart xmlns:c=\"") +
         kC + "\" xmlns:r=\"" + kR + "\" r:id=\"" + rid + "\"/></a:graphicData></a:graphic></xdr:graphicFrame>";
}

// Bar chart over 'Sales (EU)'!A2:B4 with the series name in B1.
inline std::string bar_chart_xml(const std::string& sheet_ref = "'Sales (EU)'") {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<c:chartSpace xmlns:c=\"") + kC +
         "\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" + kR +
         "\"><c:chart><c:title><c:tx><c:rich><a:p><a:r><a:t>Sales</a:t></a:r></a:p></c:rich></c:tx></c:title>"
         "<c:plotArea><c:barChart><c:barDir val=\"col\"/><c:grouping val=\"clustered\"/><c:ser><c:idx val=\"0\"/>"
         "<c:order val=\"0\"/><c:tx><c:strRef><c:f>" + sheet_ref + "!$B$1</c:f><c:strCache><c:ptCount val=\"1\"/>"
         "<c:pt idx=\"0\"><c:v>Revenue</c:v></c:pt></c:strCache></c:strRef></c:tx><c:cat><c:strRef><c:f>" +
         sheet_ref + "!$A$2:$A$4</c:f><c:strCache><c:ptCount val=\"3\"/><c:pt idx=\"0\"><c:v>a</c:v></c:pt>"
         "<c:pt idx=\"1\"><c:v>b</c:v></c:pt><c:pt idx=\"2\"><c:v>c</c:v></c:pt></c:strCache></c:strRef></c:cat>"
         "<c:val><c:numRef><c:f>" + sheet_ref + "!$B$2:$B$4</c:f><c:numCache><c:formatCode>General</c:formatCode>"
         "<c:ptCount val=\"3\"/><c:pt idx=\"0\"><c:v>1</c:v></c:pt><c:pt idx=\"1\"><c:v>2</c:v></c:pt>"
         "<c:pt idx=\"2\"><c:v>3</c:v></c:pt></c:numCache></c:numRef></c:val></c:ser><c:axId val=\"10\"/>"
         "<c:axId val=\"20\"/></c:barChart><c:catAx><c:axId val=\"10\"/><c:axPos val=\"b\"/><c:crossAx val=\"20\"/>"
         "</c:catAx><c:valAx><c:axId val=\"20\"/><c:axPos val=\"l\"/><c:majorGridlines/><c:crossAx val=\"10\"/>"
         "</c:valAx></c:plotArea><c:legend><c:legendPos val=\"r\"/></c:legend></c:chart></c:chartSpace>";
}

struct FixtureOptions {
  std::string sheet_name = "Sales (EU)";
  std::string chart = bar_chart_xml();
  std::string edit_as;  // attribute text, e.g. " editAs=\"oneCell\""
  bool with_picture = true;
};

inline std::string xml_attr_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

inline std::vector<opc::PackagePart> chart_package(const FixtureOptions& o = {}) {
  std::map<std::string, std::string> files;
  files["[Content_Types].xml"] =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/drawings/drawing1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/>"
      "<Override PartName=\"/xl/charts/chart1.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.drawingml.chart+xml\"/></Types>";
  files["_rels/.rels"] = std::string("<Relationships xmlns=\"") + kPkgRel + "\">" +
                         rel("rId1", "officeDocument", "xl/workbook.xml") + "</Relationships>";
  files["xl/workbook.xml"] = std::string(
                                 "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                                 "xmlns:r=\"") +
                             kR + "\"><sheets><sheet name=\"" + xml_attr_escape(o.sheet_name) +
                             "\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  files["xl/_rels/workbook.xml.rels"] = std::string("<Relationships xmlns=\"") + kPkgRel + "\">" +
                                        rel("rId1", "worksheet", "worksheets/sheet1.xml") + "</Relationships>";
  files["xl/worksheets/sheet1.xml"] = std::string(
                                          "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                                          "xmlns:r=\"") +
                                      kR +
                                      "\"><sheetData>"
                                      "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>k</t></is></c><c r=\"B1\" "
                                      "t=\"inlineStr\"><is><t>Revenue</t></is></c></row>"
                                      "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"B2\"><v>1</v></c></row>"
                                      "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t>b</t></is></c><c r=\"B3\"><v>2</v></c></row>"
                                      "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>c</t></is></c><c r=\"B4\"><v>3</v></c></row>"
                                      "</sheetData><drawing r:id=\"rId1\"/></worksheet>";
  files["xl/worksheets/_rels/sheet1.xml.rels"] = std::string("<Relationships xmlns=\"") + kPkgRel + "\">" +
                                                 rel("rId1", "drawing", "../drawings/drawing1.xml") + "</Relationships>";
  std::string picture = o.with_picture ? "<xdr:oneCellAnchor>" + marker("from", 0, 0, 0, 0) +
                                             "<xdr:ext cx=\"9525\" cy=\"9525\"/><xdr:sp/><xdr:clientData/></xdr:oneCellAnchor>"
                                       : "";
  files["xl/drawings/drawing1.xml"] =
      std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<xdr:wsDr xmlns:xdr=\"") + kXdr +
      "\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\">" + picture + "<xdr:twoCellAnchor" +
      o.edit_as + ">" + marker("from", 3, 9525, 5, 0) + marker("to", 10, 0, 20, 19050) + chart_frame_xml("rId1") +
      "<xdr:clientData/></xdr:twoCellAnchor></xdr:wsDr>";
  files["xl/drawings/_rels/drawing1.xml.rels"] = std::string("<Relationships xmlns=\"") + kPkgRel + "\">" +
                                                 rel("rId1", "chart", "../charts/chart1.xml") + "</Relationships>";
  files["xl/charts/chart1.xml"] = o.chart;
  std::vector<opc::PackagePart> parts;
  for (auto& [name, bytes] : files) parts.push_back(opc::PackagePart{name, opc::SharedBytes(std::move(bytes))});
  return parts;
}

inline std::string part_text(const std::vector<opc::PackagePart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return std::string(p.data.view());
  return {};
}

}  // namespace vantreo::chart::testing
