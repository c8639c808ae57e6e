#pragma once
// Small element-tree queries shared by the chart and drawing readers:
// local names, exact namespace tests, first child by name, bounded
// self-or-descendant search and white-space trimming.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "opc/xml_tree.hpp"

namespace vantreo::chart {

inline constexpr std::string_view kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";
inline constexpr std::string_view kDrawingNs = "http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing";
inline constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view kChartExNs = "http://schemas.microsoft.com/office/drawing/2014/chartex";
using opc::kMaxXmlDepth;

// The text after the last ":" of a qualified name.
std::string_view local_name(std::string_view qname) noexcept;
// The namespace prefix followed by ":", or empty.
std::string_view prefix_with_colon(std::string_view qname) noexcept;
bool in_ns(const opc::XmlElement& e, std::string_view uri) noexcept;
inline bool is_chart(const opc::XmlElement& e, std::string_view local) noexcept {
  return local_name(e.name) == local && in_ns(e, kChartNs);
}
inline bool named(const opc::XmlElement& e, std::string_view local) noexcept { return local_name(e.name) == local; }

const opc::XmlElement* first_child(const opc::XmlElement& e, std::string_view local) noexcept;
// The element itself or its first descendant in document order of that
// local name, at most 64 levels below it.
const opc::XmlElement* find_self_or_descendant(const opc::XmlElement& e, std::string_view local) noexcept;
std::string text_of(const opc::XmlElement& e);

// ASCII letters folded, other bytes exact.
bool sheet_name_eq(std::string_view a, std::string_view b) noexcept;

template <class F>
void for_each_child(const opc::XmlElement& e, F&& f) {
  for (const opc::XmlNode& n : e.children)
    if (const opc::XmlElement* c = n.element()) f(*c);
}

}  // namespace vantreo::chart
