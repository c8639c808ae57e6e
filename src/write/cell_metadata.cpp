#include "write/cell_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "opc/part_template.hpp"
#include "write/sheet_patch.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace m = vantreo::model;

namespace {

constexpr std::string_view kDynamicArrayNs = "http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray";
constexpr std::string_view kDynamicName = " name=\"XLDAPR\"";
constexpr std::string_view kMetadataType =
    "<metadataType name=\"XLDAPR\" minSupportedVersion=\"120000\" copy=\"1\" pasteAll=\"1\" pasteValues=\"1\" "
    "merge=\"1\" splitFirst=\"1\" rowColShift=\"1\" clearFormats=\"1\" clearComments=\"1\" assign=\"1\" coerce=\"1\" "
    "cellMeta=\"1\"/>";

// A future-metadata block marking a dynamic array; `declare` names the
// prefix's namespace on the element itself.
std::string future_block(bool declare) {
  return fmt::format(
      "<bk><extLst><ext uri=\"{{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}}\"><xda:dynamicArrayProperties{} "
      "fDynamic=\"1\" fCollapsed=\"0\"/></ext></extLst></bk>",
      declare ? fmt::format(" xmlns:xda=\"{}\"", kDynamicArrayNs) : std::string());
}

std::string cell_block(std::uint32_t type, std::uint32_t value) {
  return fmt::format("<bk><rc t=\"{}\" v=\"{}\"/></bk>", type, value);
}

// The element with `inner` appended to its content and its count set.
opc::SpreadsheetResult<std::string> append_inside(std::string_view element, std::string_view inner,
                                                  std::uint64_t count) {
  auto el = parse_fragment_element(element);
  if (!el) return opc::fail(std::move(el.error()));
  const std::optional<std::size_t> body = tag_end(element, 0);
  const std::size_t close = element.rfind('<');
  if (!body || (!el->empty && (close == std::string_view::npos || close < *body)))
    return opc::fail(opc::SpreadsheetError::malformed("a cell metadata element is cut short"));
  opc::set_attribute(el->attributes, "count", "count", std::to_string(count));
  std::string out;
  write_start_tag(out, el->qname, el->attributes, false);
  if (!el->empty) out += element.substr(*body, close - *body);
  out += inner;
  out += "</";
  out += el->qname;
  out += '>';
  return out;
}

// A list element holding one record.
std::string fresh(std::string_view name, std::string_view attributes, std::string_view record) {
  return fmt::format("<{}{} count=\"1\">{}</{}>", name, attributes, record, name);
}

// The child grown by one record, or a new one holding it.
opc::SpreadsheetResult<std::string> grown(const opc::TemplateChild* child, std::string_view name,
                                          std::string_view attributes, std::string_view record, std::uint64_t count) {
  if (child) return append_inside(child->bytes, record, count);
  return fresh(name, attributes, record);
}

std::uint64_t metadata_child_order(std::string_view local) {
  static constexpr std::string_view kOrder[] = {"metadataTypes", "metadataStrings", "mdxMetadata", "futureMetadata",
                                                "cellMetadata",  "valueMetadata",   "extLst"};
  for (std::size_t i = 0; i < std::size(kOrder); ++i)
    if (kOrder[i] == local) return i;
  return opc::kUnknownChildPosition;
}

// The package's metadata part with a dynamic-array entry added after what
// it holds: a type (unless it has one), a future-metadata block and a cell
// block naming them. The cm of the new cell block comes back in `cm`.
opc::SpreadsheetResult<std::string> with_dynamic_array_entry(const opc::SharedBytes& bytes,
                                                             const read::CellMetadataFacts& facts, std::uint32_t& cm) {
  auto tmpl = opc::PartTemplate::parse(bytes);
  if (!tmpl) return opc::fail(std::move(tmpl.error()));
  const auto& names = facts.type_names;
  const auto found = std::find(names.begin(), names.end(), read::kDynamicArrayMetadataType);
  const std::uint64_t type = static_cast<std::uint64_t>(found - names.begin()) + 1;
  const std::uint32_t block = facts.dynamic_future_blocks;
  cm = facts.cell_blocks + 1;
  const opc::TemplateChild* types = nullptr;
  const opc::TemplateChild* cells = nullptr;
  const opc::TemplateChild* dynamic = nullptr;
  std::vector<const opc::TemplateChild*> futures;
  for (const opc::TemplateChild& c : tmpl->children) {
    if (!tmpl->in_root_namespace(c)) continue;
    if (c.local_name == "metadataTypes" && !types) types = &c;
    if (c.local_name == "cellMetadata" && !cells) cells = &c;
    if (c.local_name != "futureMetadata") continue;
    futures.push_back(&c);
    auto tag = opc::parse_fragment_start_tag(c.bytes);
    if (!tag) return opc::fail(std::move(tag.error()));
    const std::string* n = opc::find_attribute_by_local_name(*tag, "name");
    if (n && *n == read::kDynamicArrayMetadataType && !dynamic) dynamic = &c;
  }
  std::vector<opc::GeneratedChild> generated;
  if (found == names.end()) {
    auto t = grown(types, "metadataTypes", "", kMetadataType, type);
    if (!t) return opc::fail(std::move(t.error()));
    generated.push_back({"metadataTypes", std::move(*t)});
  }
  // Every futureMetadata child is written again, the dynamic-array one grown or added.
  auto f = grown(dynamic, "futureMetadata", kDynamicName, future_block(true), std::uint64_t{block} + 1);
  if (!f) return opc::fail(std::move(f.error()));
  std::string all;
  for (const opc::TemplateChild* c : futures) all += c == dynamic ? std::string_view(*f) : c->bytes.view();
  if (!dynamic) all += *f;
  generated.push_back({"futureMetadata", std::move(all)});
  auto c = grown(cells, "cellMetadata", "", cell_block(static_cast<std::uint32_t>(type), block), cm);
  if (!c) return opc::fail(std::move(c.error()));
  generated.push_back({"cellMetadata", std::move(*c)});
  return tmpl->merge_children(generated, metadata_child_order);
}

}  // namespace

std::string new_dynamic_array_metadata(std::string_view main_ns) {
  std::string out;
  XmlWriter w(out);
  w.declaration();
  w.open("metadata").attr("xmlns", main_ns).attr("xmlns:xda", kDynamicArrayNs).close();
  out += fresh("metadataTypes", "", kMetadataType);
  out += fresh("futureMetadata", kDynamicName, future_block(false));
  out += fresh("cellMetadata", "", cell_block(1, 0));
  w.end("metadata");
  return out;
}

bool holds_dynamic_arrays(const m::WorkbookModel& model) noexcept {
  for (const m::Sheet& s : model.sheets)
    for (const auto& [pos, array] : s.array_formulas)
      if (!array.legacy) return true;
  return false;
}

opc::SpreadsheetResult<std::optional<DynamicArrayMark>> plan_dynamic_array_mark(const m::WorkbookModel& model,
                                                                              const read::SourcePackage& source,
                                                                              std::string_view main_ns,
                                                                              SheetPlanState& state) {
  if (!holds_dynamic_arrays(model)) return std::nullopt;
  DynamicArrayMark mark;
  const read::CellMetadataFacts& facts = source.cell_metadata;
  if (!facts.dynamic_cms.empty()) {
    mark.cm = facts.dynamic_cms.front();
    return mark;
  }
  if (source.metadata_part) {
    if (const opc::PackagePart* p = source.parts.find(source.metadata_part->path)) {
      auto bytes = with_dynamic_array_entry(p->data, facts, mark.cm);
      if (!bytes) return opc::fail(std::move(bytes.error()));
      mark.part_bytes = std::move(*bytes);
      mark.part_path = p->name;
      return mark;
    }
  }
  // A part of its own, as Excel writes it, beside the other workbook parts.
  mark.cm = 1;
  mark.part_bytes = new_dynamic_array_metadata(main_ns);
  const std::string_view folder = state.workbook_folder;
  for (std::uint64_t n = 0;; ++n) {
    std::string path = opc::resolve_target_path(folder, n == 0 ? std::string("metadata.xml") : fmt::format("metadata{}.xml", n));
    if (state.used_part_keys.insert(opc::part_key(path)).second) {
      mark.part_path = std::move(path);
      break;
    }
  }
  std::string type = relationship_type_for(source.workbook_relationships, "sheetMetadata",
                                           transitional_type("sheetMetadata"));
  mark.new_slot = PartSlot{mark.part_path, new_relationship(next_relationship_id(state.used_relationship_ids),
                                                             std::move(type),
                                                             relationship_target_for(folder, mark.part_path))};
  return mark;
}

}  // namespace vantreo::write
