#pragma once
// The W1 workbook the read and write benchmarks share: one sheet of 100,000
// rows x 20 columns, every fourth column a shared string from 5,000 words,
// the rest random floats (a fixed seed, so every run sees the same parts).
#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "model/workbook.hpp"
#include "opc/package.hpp"
#include "write/new_package.hpp"

namespace vantreo::bench {

inline std::vector<opc::PackagePart> w1_parts() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> dist(0.0, 1e6);
  std::string sst = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
  for (int i = 0; i < 5000; ++i) sst += "<si><t>word" + std::to_string(i) + "</t></si>";
  sst += "</sst>";
  std::string ws = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  ws.reserve(60 << 20);
  char buf[64];
  for (int r = 1; r <= 100000; ++r) {
    ws += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 20; ++c) {
      std::string ref = std::string(1, char('A' + c)) + std::to_string(r);
      if (c % 4 == 0) {
        ws += "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(rng() % 5000) + "</v></c>";
      } else {
        auto end = std::to_chars(buf, buf + sizeof buf, dist(rng), std::chars_format::general, 17).ptr;
        ws += "<c r=\"" + ref + "\"><v>" + std::string(buf, end) + "</v></c>";
      }
    }
    ws += "</row>";
  }
  ws += "</sheetData></worksheet>";
  const char* rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  std::string wb = std::string("<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"") +
                   rel + "\"><sheets><sheet name=\"W1\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
  std::string rels = std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">") +
                     "<Relationship Id=\"rId1\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>" +
                     "<Relationship Id=\"rId2\" Type=\"" + rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>" +
                     "</Relationships>";
  std::vector<opc::PackagePart> parts;
  parts.push_back({"xl/workbook.xml", opc::SharedBytes(wb)});
  parts.push_back({"xl/_rels/workbook.xml.rels", opc::SharedBytes(rels)});
  parts.push_back({"xl/sharedStrings.xml", opc::SharedBytes(sst)});
  parts.push_back({"xl/worksheets/sheet1.xml", opc::SharedBytes(ws)});
  return parts;
}

// `rows` rows by 10 columns of numbers as a package, a formula in every
// tenth row of the last column.
inline std::string cells_package(std::uint32_t rows) {
  model::WorkbookModel m;
  model::Sheet s("Data");
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < 10; ++c) {
      if (c == 9 && r % 10 == 0) s.cells.insert_or_assign(r, c, model::Cell::with_formula("A1+1", model::CellValue::number(1)));
      else s.cells.insert_or_assign(r, c, model::Cell::constant(model::CellValue::number(r * 10.0 + c)));
    }
  }
  m.sheets.push_back(std::move(s));
  auto parts = write::write_new_package(m, 0);
  return *opc::write_package(*parts);
}

// 2,000,000 cells: 200,000 rows.
inline const std::string& two_million_cells_package() {
  static const std::string bytes = cells_package(200000);
  return bytes;
}

}  // namespace vantreo::bench
