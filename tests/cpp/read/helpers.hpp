/*
 * Builds small spreadsheet packages in memory for the reader tests. String helpers wrap a body in
 * the root element of a worksheet, workbook or relationships part, and name and text pairs then
 * become the part list the reader takes. Bodies and attribute values go in as given, without
 * escaping, so a test can plant broken markup and must itself escape what has to be escaped.
 */
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "opc/package.hpp"

namespace vantreo::read::testing {

inline std::vector<opc::PackagePart> make_parts(std::vector<std::pair<std::string, std::string>> files) {
  std::vector<opc::PackagePart> parts;
  for (auto& [name, bytes] : files) parts.push_back(opc::PackagePart{name, opc::SharedBytes(std::move(bytes))});
  return parts;
}

inline constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

inline std::string worksheet(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet xmlns=\"") + kMain + "\" xmlns:r=\"" +
         kRel + "\">" + body + "</worksheet>";
}

inline std::string workbook(const std::string& body) {
  return std::string("<workbook xmlns=\"") + kMain + "\" xmlns:r=\"" + kRel + "\">" + body + "</workbook>";
}

inline std::string rels(const std::string& body) {
  return "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + body +
         "</Relationships>";
}

// The type is appended to kRel after a slash. The extra text follows the closing quote of Target
// directly, so it must bring its own leading space.
inline std::string rel(const std::string& id, const std::string& type, const std::string& target,
                       const std::string& extra = "") {
  return "<Relationship Id=\"" + id + "\" Type=\"" + kRel + "/" + type + "\" Target=\"" + target + "\"" + extra +
         "/>";
}

// A package with one worksheet whose sheetData etc. is `sheet_body`.
inline std::vector<opc::PackagePart> one_sheet_package(const std::string& sheet_body,
                                                       std::vector<std::pair<std::string, std::string>> extra = {}) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"xl/workbook.xml", workbook("<sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>")},
      {"xl/_rels/workbook.xml.rels", rels(rel("rId1", "worksheet", "worksheets/sheet1.xml"))},
      {"xl/worksheets/sheet1.xml", worksheet(sheet_body)},
  };
  // Names match byte for byte. An extra part with a default name replaces that part's text in
  // place, a new name goes to the end, and of two extras with one name the later stays.
  for (auto& e : extra) {
    bool replaced = false;
    for (auto& f : files)
      if (f.first == e.first) {
        f.second = e.second;
        replaced = true;
      }
    if (!replaced) files.push_back(e);
  }
  return make_parts(std::move(files));
}

}  // namespace vantreo::read::testing
