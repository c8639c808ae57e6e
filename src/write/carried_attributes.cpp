#include <algorithm>

#include "base/numtext.hpp"
#include "opc/xml_tokenizer.hpp"
#include "write/sheet_patch.hpp"

namespace vantreo::write {

namespace m = vantreo::model;
using opc::XmlEvent;
using opc::XmlEventKind;

namespace {

// The attributes but r; the position r gives, when the tag has one.
struct Tag {
  opc::AttributeList kept;
  std::optional<std::string> r;
};

opc::SpreadsheetResult<Tag> read_tag(std::string_view body) {
  auto attrs = opc::read_attribute_list(body);
  if (!attrs) return opc::fail(std::move(attrs.error()));
  Tag t;
  for (opc::AttributeEntry& a : *attrs) {
    if (a.name == "r") t.r = std::move(a.value);
    else t.kept.push_back(std::move(a));
  }
  return t;
}

template <class Key>
void sort_keeping_first(std::vector<std::pair<Key, opc::AttributeList>>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  v.erase(std::unique(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), v.end());
}

}  // namespace

opc::SpreadsheetResult<CarriedAttributes> carried_attributes(std::string_view sheet_data, const m::Sheet& sheet,
                                                             const m::Sheet& baseline,
                                                             const SheetStructureMap& structure) {
  // Positions as the reader gives them: a row without r follows the one
  // before it, a cell without r the cell before it in its row.
  std::vector<std::pair<std::uint32_t, opc::AttributeList>> rows;
  std::vector<std::pair<m::CellPos, opc::AttributeList>> cells;
  opc::XmlTokenizer tok(sheet_data, opc::XmlTokenizerOptions{false, opc::kMaxXmlDepth});
  XmlEvent ev;
  std::size_t depth = 0;
  std::optional<std::uint32_t> row;
  std::uint64_t cursor = 0;
  for (;;) {
    if (!tok.next(ev)) return opc::fail(opc::xml_syntax_error(tok.error()));
    if (ev.kind == XmlEventKind::Eof) break;
    if (ev.kind == XmlEventKind::EndTag) {
      if (depth > 0) --depth;
      continue;
    }
    if (ev.kind != XmlEventKind::StartTag && ev.kind != XmlEventKind::EmptyTag) continue;
    const std::string_view local = opc::local_name(ev.name);
    if (depth == 1 && local == "row") {
      auto t = read_tag(ev.body);
      if (!t) return opc::fail(std::move(t.error()));
      std::optional<std::uint32_t> n = t->r ? base::parse_unsigned<std::uint32_t>(*t->r) : std::nullopt;
      std::uint64_t index = n ? std::uint64_t(*n) - 1 : row ? std::uint64_t(*row) + 1 : 0;
      if ((t->r && (!n || *n == 0)) || index > m::kLastRow) return CarriedAttributes{};  // the reader refuses it
      row = static_cast<std::uint32_t>(index);
      cursor = 0;
      if (!t->kept.empty()) rows.emplace_back(*row, std::move(t->kept));
    } else if (depth == 2 && local == "c" && row) {
      auto t = read_tag(ev.body);
      if (!t) return opc::fail(std::move(t.error()));
      m::CellPos pos{*row, static_cast<std::uint32_t>(std::min<std::uint64_t>(cursor, m::kLastColumn))};
      if (t->r) {
        auto a = m::parse_cell_address(*t->r);
        if (!a) return CarriedAttributes{};
        pos = m::CellPos{a->row, a->col};
      }
      cursor = std::uint64_t(pos.col) + 1;
      if (!t->kept.empty()) cells.emplace_back(pos, std::move(t->kept));
    }
    if (ev.kind == XmlEventKind::StartTag) ++depth;
  }
  // A row named twice is one row: its first tag's attributes.
  sort_keeping_first(rows);
  sort_keeping_first(cells);

  CarriedAttributes out;
  out.rows.reserve(rows.size());
  for (auto& [src, attrs] : rows) {
    const auto now = map_source_index(structure.rows, src);
    if (!now) continue;
    const double *h = sheet.row_heights.get(*now), *was = baseline.row_heights.get(src);
    if (!((!h && !was) || (h && was && *h == *was))) set_row_height(attrs, h);
    out.rows.emplace_back(*now, std::move(attrs));
  }
  std::sort(out.rows.begin(), out.rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A cell whose content changed is written anew, as a patch writes it.
  for (auto& [src, attrs] : cells) {
    const auto r = map_source_index(structure.rows, src.row), c = map_source_index(structure.cols, src.col);
    const m::Cell* now = r && c ? sheet.cell(*r, *c) : nullptr;
    const m::Cell* was = baseline.cell(src.row, src.col);
    if (!now || !was || !(now->formula == was->formula && now->value == was->value)) continue;
    if (now->style != was->style) opc::remove_attribute(attrs, "s");
    out.cells.emplace_back(m::cell_key(*r, *c), std::move(attrs));
  }
  std::sort(out.cells.begin(), out.cells.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace vantreo::write
