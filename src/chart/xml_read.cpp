#include "chart/xml_read.hpp"

#include "base/unicode.hpp"

namespace vantreo::chart {

std::string_view local_name(std::string_view qname) noexcept {
  std::size_t c = qname.rfind(':');
  return c == std::string_view::npos ? qname : qname.substr(c + 1);
}

std::string_view prefix_with_colon(std::string_view qname) noexcept {
  std::size_t c = qname.rfind(':');
  return c == std::string_view::npos ? std::string_view() : qname.substr(0, c + 1);
}

bool in_ns(const opc::XmlElement& e, std::string_view uri) noexcept { return e.ns && *e.ns == uri; }

const opc::XmlElement* first_child(const opc::XmlElement& e, std::string_view local) noexcept {
  for (const opc::XmlNode& n : e.children)
    if (const opc::XmlElement* c = n.element(); c && local_name(c->name) == local) return c;
  return nullptr;
}

namespace {
const opc::XmlElement* search(const opc::XmlElement& e, std::string_view local, std::size_t depth) noexcept {
  if (local_name(e.name) == local) return &e;
  if (depth >= kMaxXmlDepth) return nullptr;
  for (const opc::XmlNode& n : e.children)
    if (const opc::XmlElement* c = n.element())
      if (const opc::XmlElement* hit = search(*c, local, depth + 1)) return hit;
  return nullptr;
}
}  // namespace

const opc::XmlElement* find_self_or_descendant(const opc::XmlElement& e, std::string_view local) noexcept {
  return search(e, local, 0);
}

std::string text_of(const opc::XmlElement& e) {
  std::string out;
  e.text_content(out);
  return out;
}

bool sheet_name_eq(std::string_view a, std::string_view b) noexcept { return base::ascii_iequals(a, b); }

}  // namespace vantreo::chart
