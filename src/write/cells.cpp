#include "write/cells.hpp"

#include <algorithm>
#include <cmath>

#include "base/numtext.hpp"
#include "opc/part_template.hpp"
#include "write/shared_strings.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace m = vantreo::model;

TextIndexMap build_text_index(const m::CowVector<m::SharedText>& strings) {
  TextIndexMap map;
  map.reserve(strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) map.emplace(strings[i].view(), i);
  return map;
}

std::optional<std::uint64_t> shared_string_index_for_cell(const m::Cell& cell, std::uint32_t row, std::uint32_t col,
                                                          const CellWriteContext& ctx) {
  if (!cell.value.is_text()) return std::nullopt;
  return shared_string_index_with_authored(cell, ctx.authored ? ctx.authored->get(m::CellPos{row, col}) : nullptr, ctx);
}

std::optional<std::uint64_t> shared_string_index_with_authored(const m::Cell& cell, const std::uint64_t* authored,
                                                               const CellWriteContext& ctx) {
  if (!cell.value.is_text()) return std::nullopt;
  std::string_view text = cell.value.as_text();
  auto holds = [&](std::uint64_t i) { return ctx.strings && i < ctx.strings->size() && (*ctx.strings)[i] == text; };
  if (ctx.plan) {
    if (authored) {
      auto it = ctx.plan->authored_to_position.find(*authored);
      if (it != ctx.plan->authored_to_position.end() && holds(it->second)) return it->second;
    }
    auto it = ctx.plan->text_to_position.find(text);
    if (it != ctx.plan->text_to_position.end()) return it->second;
    return std::nullopt;
  }
  if (authored && holds(*authored)) return *authored;
  if (ctx.text_index) {
    auto it = ctx.text_index->find(text);
    if (it != ctx.text_index->end()) return it->second;
  }
  return std::nullopt;
}

void write_inline_string_text(std::string& out, std::string_view text) {
  out += "<t xml:space=\"preserve\">";
  append_text(out, text);
  out += "</t>";
}

namespace {

template <class Entries, class Key>
const opc::AttributeList* find_entry(const Entries& entries, Key key) noexcept {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const auto& e, Key k) { return e.first < k; });
  return it != entries.end() && it->first == key ? &it->second : nullptr;
}

}  // namespace

const opc::AttributeList* CarriedAttributes::row(std::uint32_t r) const noexcept { return find_entry(rows, r); }

const opc::AttributeList* CarriedAttributes::cell(std::uint32_t r, std::uint32_t c) const noexcept {
  return find_entry(cells, m::cell_key(r, c));
}

void write_cell(std::string& out, std::uint32_t row, std::uint32_t col, const m::Cell& cell,
                const TextIndexMap* text_index, std::optional<std::uint64_t> shared_string,
                const m::CellRange* array_range, std::optional<std::uint32_t> cell_metadata,
                const opc::AttributeList* carried) {
  out += "<c r=\"";
  m::append_cell_address(out, m::cell_ref(row, col));
  out += '"';
  if (cell.style) {
    out += " s=\"";
    base::append_uint(out, *cell.style);
    out += '"';
  }
  const m::CellValue& v = cell.value;
  const bool formula = cell.has_formula();
  std::optional<std::uint64_t> sst;
  if (v.is_text() && !formula) {
    sst = shared_string;
    if (!sst && text_index) {
      auto it = text_index->find(v.as_text());
      if (it != text_index->end()) sst = it->second;
    }
  }
  const bool wrote_type = v.is_text() || v.kind() == m::ValueKind::Bool || v.kind() == m::ValueKind::Error;
  switch (v.kind()) {
    case m::ValueKind::Text: out += formula ? " t=\"str\"" : (sst ? " t=\"s\"" : " t=\"inlineStr\""); break;
    case m::ValueKind::Bool: out += " t=\"b\""; break;
    case m::ValueKind::Error: out += " t=\"e\""; break;
    default: break;
  }
  if (cell_metadata) {
    out += " cm=\"";
    base::append_uint(out, *cell_metadata);
    out += '"';
  }
  if (carried)
    for (const opc::AttributeEntry& a : *carried) {
      // What the cell now is decides these where it says anything.
      // A date cell's value is written as its serial: its type goes.
      if ((a.name == "s" && cell.style) || (a.name == "cm" && cell_metadata) ||
          (a.name == "t" && (wrote_type || (!v.is_empty() && a.value != "n"))))
        continue;
      append_attribute(out, a);
    }
  out += '>';
  if (formula) {
    if (array_range) {
      out += "<f t=\"array\" ref=\"";
      out += m::format_range(*array_range);
      out += "\">";
    } else {
      out += "<f>";
    }
    append_formula_text(out, cell.formula_text());
    out += "</f>";
  }
  switch (v.kind()) {
    case m::ValueKind::Empty: break;
    case m::ValueKind::Number:
      out += "<v>";
      // A negative zero read from a file stays one.
      if (v.as_number() == 0 && std::signbit(v.as_number())) out += "-0";
      else append_number_text(out, v.as_number());
      out += "</v>";
      break;
    case m::ValueKind::Text:
      if (formula) {
        out += "<v>";
        append_text(out, v.as_text());
        out += "</v>";
      } else if (sst) {
        out += "<v>";
        base::append_uint(out, *sst);
        out += "</v>";
      } else {
        out += "<is>";
        write_inline_string_text(out, v.as_text());
        out += "</is>";
      }
      break;
    case m::ValueKind::Bool: out += v.as_bool() ? "<v>1</v>" : "<v>0</v>"; break;
    case m::ValueKind::Error:
      out += "<v>";
      append_text(out, m::error_text(v.as_error()));
      out += "</v>";
      break;
  }
  out += "</c>";
}

void write_model_cell(std::string& out, const CellWriteContext& ctx, std::uint32_t row, std::uint32_t col,
                      const m::Cell& cell) {
  const m::ArrayRange* array = ctx.sheet ? ctx.sheet->array_formulas.get(m::CellPos{row, col}) : nullptr;
  std::optional<std::uint32_t> cm;
  if (array && cell.has_formula()) {
    const ArrayMarks& marks = ctx.array_marks;
    const std::uint32_t* read = marks.read ? marks.read->get(m::CellPos{row, col}) : nullptr;
    if (array->legacy) cm = read ? std::optional(*read) : std::nullopt;
    else cm = read && marks.facts && marks.facts->names_dynamic(*read) ? std::optional(*read) : marks.dynamic_cm;
  }
  write_cell(out, row, col, cell, ctx.text_index, shared_string_index_for_cell(cell, row, col, ctx),
             array ? &array->range : nullptr, cm, ctx.carried ? ctx.carried->cell(row, col) : nullptr);
}

void write_row(std::string& out, const CellWriteContext& ctx, std::uint32_t row, m::CellMap::const_iterator& it,
               m::CellMap::const_iterator end) {
  out += "<row r=\"";
  base::append_uint(out, std::uint64_t(row) + 1);
  out += '"';
  if (const opc::AttributeList* kept = ctx.carried ? ctx.carried->row(row) : nullptr) {
    // As read, its spans holding the columns it holds now.
    opc::AttributeList attrs = *kept;
    if (it != end && it->row() == row) {
      auto last = it;
      for (auto n = it; n != end && n->row() == row; ++n) last = n;
      widen_spans(attrs, it->col() + 1, last->col() + 1);
    }
    for (const opc::AttributeEntry& a : attrs) append_attribute(out, a);
  } else if (ctx.sheet) {
    if (const double* h = ctx.sheet->row_heights.get(row)) {
      // A hidden row is hidden, with no height made up for it.
      std::string ht = number_text(*h);
      if (ht == "0") {
        out += " hidden=\"1\"";
      } else {
        out += " ht=\"";
        out += ht;
        out += "\" customHeight=\"1\"";
      }
    }
  }
  out += '>';
  for (; it != end && it->row() == row; ++it) write_model_cell(out, ctx, row, it->col(), it->cell);
  out += "</row>";
}

}  // namespace vantreo::write
