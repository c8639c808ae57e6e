#pragma once
#include <string>
#include <utility>
#include <vector>

#include "opc/package.hpp"
#include "read/package_reader.hpp"
#include "write/patch.hpp"

namespace vantreo::write::testing {

inline constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

inline std::vector<opc::PackagePart> make_parts(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<opc::PackagePart> parts;
  for (auto& [name, bytes] : files) parts.push_back(opc::PackagePart{name, opc::SharedBytes(std::move(bytes))});
  return parts;
}

inline std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRel + "/" + type + "\" Target=\"" + target + "\"/>";
}

// A small package with a shared-formula group, a calc chain, styles and shared strings.
inline std::vector<opc::PackagePart> sample_package(const std::string& sheet_data, const std::string& workbook_extra = "") {
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  return make_parts({
      {"[Content_Types].xml",
       "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
       "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
       "<Override PartName=\"/xl/worksheets/sheet2.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
       "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
       "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
       "<Override PartName=\"/xl/calcChain.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml\"/>"
       "</Types>"},
      {"_rels/.rels", "<Relationships xmlns=\"" + rels_ns + "\">" + rel("rId1", "officeDocument", "xl/workbook.xml") +
                          "</Relationships>"},
      {"xl/workbook.xml", std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<workbook xmlns=\"") + kMain +
                              "\" xmlns:r=\"" + kRel + "\">\n  <sheets><sheet name=\"Data\" sheetId=\"1\" r:id=\"rId1\"/>"
                              "<sheet name=\"Other\" sheetId=\"2\" r:id=\"rId2\"/></sheets>" + workbook_extra +
                              "<calcPr calcId=\"191029\"/>\n</workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"" + rels_ns + "\">" + rel("rId1", "worksheet", "worksheets/sheet1.xml") +
           rel("rId2", "worksheet", "worksheets/sheet2.xml") + rel("rId3", "sharedStrings", "sharedStrings.xml") +
           rel("rId4", "styles", "styles.xml") + rel("rId5", "calcChain", "calcChain.xml") + "</Relationships>"},
      {"xl/worksheets/sheet1.xml", std::string("<?xml version=\"1.0\"?>\n<worksheet xmlns=\"") + kMain + "\" xmlns:r=\"" + kRel +
                                       "\"><dimension ref=\"A1:C9\"/>\n<sheetData>" + sheet_data +
                                       "</sheetData>\n<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" footer=\"0.3\"/></worksheet>"},
      {"xl/worksheets/sheet2.xml", std::string("<worksheet xmlns=\"") + kMain +
                                       "\"><sheetData><row r=\"1\"><c r=\"A1\"><v>5</v></c></row></sheetData></worksheet>"},
      {"xl/sharedStrings.xml", std::string("<sst xmlns=\"") + kMain +
                                   "\" count=\"2\" uniqueCount=\"2\"><si><t>alpha</t></si><si><r><rPr><b/></rPr><t>beta</t></r></si></sst>"},
      {"xl/styles.xml", std::string("<styleSheet xmlns=\"") + kMain +
                            "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
                            "<fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
                            "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
                            "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
                            "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
                            "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>"},
      {"xl/calcChain.xml", std::string("<calcChain xmlns=\"") + kMain + "\"><c r=\"C1\" i=\"1\"/></calcChain>"},
  });
}

inline const char* kSampleData =
    "\n  <row r=\"1\" spans=\"1:3\" x14ac:dyDescent=\"0.25\" xmlns:x14ac=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac\">"
    "<c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\"><f>SUM(D1:D3)</f><v>6</v></c></row>\n"
    "  <row r=\"2\"><c r=\"A2\"><v>1.5</v></c><c r=\"B2\"><f t=\"shared\" ref=\"B2:B4\" si=\"0\">A2*2</f><v>3</v></c></row>\n"
    "  <row r=\"3\"><c r=\"A3\"><v>2</v></c><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>\n"
    "  <row r=\"4\"><c r=\"A4\"><v>3</v></c><c r=\"B4\"><f t=\"shared\" si=\"0\"/><v>6</v></c></row>\n";

struct Opened {
  read::PackageReadResult read;
  PatchInputs inputs() const {
    PatchInputs in;
    in.model = &read.model;
    in.source = &read.source;
    for (std::size_t i = 0; i < read.source.sheet_origins.size(); ++i) {
      in.sheet_origins.push_back(i);
      in.authored_shared_strings.push_back(read.source.sheet_origins[i].shared_string_cells);
      in.structure_maps.push_back(SheetStructureMap::identity());
    }
    in.active_sheet = read.source.active_tab;
    return in;
  }
};

inline Opened open_parts(std::vector<opc::PackagePart> parts) {
  auto r = read::read_workbook_package(std::move(parts));
  if (!r) throw std::runtime_error(r.error().display());
  return Opened{std::move(*r)};
}

inline std::string part_text(const std::vector<opc::PackagePart>& parts, std::string_view name) {
  for (const auto& p : parts)
    if (p.name == name) return std::string(p.data.view());
  return "<absent>";
}

}  // namespace vantreo::write::testing
