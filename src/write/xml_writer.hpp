#pragma once
// Generated XML: escaping, the start/end tag helpers and number text shared
// by every writer of the saved package. Everything is appended to a
// std::string; writing into memory cannot fail.
#include <cstdint>
#include <string>
#include <string_view>

#include "opc/relationships.hpp"

namespace vantreo::write {

inline constexpr std::string_view kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// Element text: the five special characters as entities, CR as "&#13;" so it
// survives end-of-line normalisation, characters XML cannot carry as
// "_xHHHH_" and the underscore of a literal "_xHHHH_" as "_x005F_", so the
// text reads back unchanged through the character-escape decoding.
void append_text(std::string& out, std::string_view text);
// Attribute values: the five special characters as entities, TAB, LF and CR
// as character references (attribute normalisation would turn them into
// spaces), characters XML cannot carry as "_xHHHH_".
void append_attr_value(std::string& out, std::string_view value);
// `text` with the underscore of each literal "_xHHHH_" as "_x005F_": an
// attribute value the reader decodes (a sheet name, a number format's code)
// then reads back unchanged.
std::string guard_x_escapes(std::string_view text);
// Formula text (cell and defined-name formulas): first given the function
// and parameter prefixes the file format needs (calc::with_file_prefixes),
// then as element text (formula text is read back through the same
// character-escape decoding).
void append_formula_text(std::string& out, std::string_view text);

// Integer text when finite, whole and below 1e15 in magnitude; otherwise the
// shortest round-trip text in positional notation ("NaN", "inf", "-inf").
void append_number_text(std::string& out, double v);
std::string number_text(double v);

class XmlWriter {
 public:
  explicit XmlWriter(std::string& out) : out_(out) {}
  void declaration() { out_ += kXmlDeclaration; }
  // "<name" — follow with attr() calls and close()/close_empty().
  XmlWriter& open(std::string_view name) {
    out_ += '<';
    out_ += name;
    return *this;
  }
  XmlWriter& attr(std::string_view name, std::string_view value) {
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    append_attr_value(out_, value);
    out_ += '"';
    return *this;
  }
  XmlWriter& attr_uint(std::string_view name, std::uint64_t v);
  XmlWriter& attr_number(std::string_view name, double v);
  void close() { out_ += '>'; }
  void close_empty() { out_ += "/>"; }
  void end(std::string_view name) {
    out_ += "</";
    out_ += name;
    out_ += '>';
  }
  void start(std::string_view name) {
    open(name);
    close();
  }
  void empty(std::string_view name) {
    open(name);
    close_empty();
  }
  void text(std::string_view t) { append_text(out_, t); }
  void raw(std::string_view bytes) { out_ += bytes; }
  std::string& buffer() { return out_; }

 private:
  std::string& out_;
};

// A tag from a qualified name and attribute list, values escaped.
// " name=\"value\"", the value escaped.
void append_attribute(std::string& out, const opc::AttributeEntry& a);
void write_start_tag(std::string& out, std::string_view qname, const opc::AttributeList& attrs, bool empty);

}  // namespace vantreo::write
