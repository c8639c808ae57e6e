// The road of a user's file: open the bytes as a workbook (with its document),
// recalculate, read and write a cell, save, and open the saved bytes again.
// A file either opens or is refused cleanly; what a save writes must open,
// with the same sheets and the same cells read.
//
// The first input byte picks the open: bit 0 builds the formula engine at
// open (as the default options do) rather than at the first edit, bit 1
// opens a collaborative replica. The rest starting "PK" is taken as the
// package itself. Any other rest is a list of parts, each "@@ name" on a line
// of its own followed by the part's bytes, zipped here: mutations then reach
// the parts' XML, which a package's checksums would otherwise guard.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opc/package.hpp"
#include "session/session.hpp"

using namespace vantreo;

namespace {

constexpr std::size_t kCellsRead = 64;

std::optional<std::string> package_of(std::string_view in) {
  if (in.starts_with("PK")) return std::string(in);
  std::vector<opc::PackagePart> parts;
  const std::string_view mark = "@@ ";
  std::size_t at = in.starts_with(mark) ? 0 : in.find("\n@@ ");
  while (at != std::string_view::npos) {
    std::size_t name_from = at + (in[at] == '\n' ? 1 : 0) + mark.size();
    std::size_t eol = in.find('\n', name_from);
    if (eol == std::string_view::npos) break;
    std::size_t next = in.find("\n@@ ", eol);
    std::size_t end = next == std::string_view::npos ? in.size() : next;
    opc::PackagePart p;
    p.name = std::string(in.substr(name_from, eol - name_from));
    p.data = opc::SharedBytes(std::string(in.substr(eol + 1, end - eol - 1)));
    parts.push_back(std::move(p));
    at = next;
  }
  if (parts.empty()) return std::nullopt;
  auto zipped = opc::write_package(parts);
  if (!zipped) return std::nullopt;
  return std::move(*zipped);
}

struct Seen {
  std::uint32_t row, col;
  model::CellValue value;
  std::string formula;
};

std::vector<std::vector<Seen>> read_cells(const model::WorkbookModel& m) {
  std::vector<std::vector<Seen>> out;
  for (const auto& sheet : m.sheets) {
    auto& seen = out.emplace_back();
    for (const auto& e : sheet.cells) {
      if (seen.size() == kCellsRead) break;
      seen.push_back({e.row(), e.col(), e.cell.value, std::string(e.cell.formula_text())});
    }
  }
  return out;
}

bool name_byte(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '\\' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// The formula as the workbook models it: a save writes "_xlfn.", "_xlws."
// and "_xlpm." before newer functions and LET/LAMBDA names, and a reader
// keeps them, so they are dropped at the start of every word outside
// strings and quoted sheet names.
std::string without_file_prefixes(std::string_view f) {
  constexpr std::string_view kPrefixes[] = {"_xlfn.", "_xlws.", "_xlpm."};
  auto prefix_at = [&](std::size_t i) -> std::size_t {
    for (std::string_view p : kPrefixes) {
      if (f.size() - i < p.size()) continue;
      bool same = true;
      for (std::size_t k = 0; same && k < p.size(); ++k) {
        char c = f[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == p[k];
      }
      if (same) return p.size();
    }
    return 0;
  };
  std::string out;
  out.reserve(f.size());
  char quote = 0;
  for (std::size_t i = 0; i < f.size();) {
    const char c = f[i];
    if (quote) {
      if (c == quote) quote = 0;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (out.empty() || !name_byte(out.back())) {
      if (const std::size_t n = prefix_at(i)) {
        i += n;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

[[noreturn]] void fail(const char* what, std::size_t sheet, const Seen& c) {
  std::fprintf(stderr, "%s: sheet %zu row %u col %u formula '%s'\n", what, sheet, c.row, c.col, c.formula.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  auto bytes = package_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!bytes) return 0;
  session::OpenOptions options{.build_engine = (flags & 1) != 0};
  if (flags & 2) options.client_id = 5;
  auto opened = session::WorkbookSession::from_xlsx_bytes(*bytes, options);
  if (!opened) return 0;
  auto& s = **opened;
  s.recalculate(45000.0);
  if (!s.model().sheets.empty()) (void)s.set(0, model::cell_ref(1, 1), "=SUM(A1:A3)&\"x\"", 45000.0);
  auto seen = read_cells(s.model());
  auto saved = s.save();
  if (!saved) return 0;
  auto again = session::WorkbookSession::from_xlsx_bytes(*saved, {.build_engine = false});
  if (!again) std::abort();
  const auto& m = (*again)->model();
  if (m.sheets.size() != s.model().sheets.size()) std::abort();
  for (std::size_t i = 0; i < m.sheets.size(); ++i) {
    if (m.sheets[i].name != s.model().sheets[i].name) std::abort();
    for (const Seen& c : seen[i]) {
      const model::Cell* cell = m.sheets[i].cell(c.row, c.col);
      if (!cell) {
        if (c.value.is_empty() && c.formula.empty()) continue;
        fail("cell lost", i, c);
      }
      bool nan = c.value.is_number() && c.value.as_number() != c.value.as_number();
      if (!nan && !(cell->value == c.value)) fail("value changed", i, c);
      if (without_file_prefixes(cell->formula_text()) != without_file_prefixes(c.formula))
        fail("formula changed", i, c);
    }
  }
  return 0;
}
