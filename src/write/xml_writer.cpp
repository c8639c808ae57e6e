#include "write/xml_writer.hpp"

#include <cmath>
#include <optional>

#include "base/numtext.hpp"
#include "calc/syntax/file_prefixes.hpp"
#include "read/xml_reader.hpp"

namespace vantreo::write {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_x_escape(std::string& out, std::uint32_t cp) {
  out += "_x";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
  out += '_';
}

// U+FFFE and U+FFFF (EF BF BE / EF BF BF) are not XML characters either.
bool is_nonchar_at(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
         (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF);
}

// Whether a literal "_xHHHH_" gets its underscore escaped, so that a reader
// decoding escapes gives it back: in element text, formulas included, every
// one; in attribute values only where the reader decodes them.
enum class Guard : std::uint8_t { None, AnyEscape, FormulaEscape };

// A literal "_xHHHH" before a character written as "_xHHHH_" would read back
// as one escape with that one's underscore: it is guarded too.
bool guarded(Guard guard, std::string_view s, std::size_t i) {
  if (guard == Guard::None) return false;
  if (read::x_escape_at(s, i)) return true;
  if (i + 6 >= s.size()) return false;
  const unsigned char next = static_cast<unsigned char>(s[i + 6]);
  const bool escaped_next = (next < 0x20 && next != '\t' && next != '\n' && next != '\r') || is_nonchar_at(s, i + 6);
  if (!escaped_next) return false;
  char probe[7];
  s.copy(probe, 6, i);
  probe[6] = '_';
  return read::x_escape_at(std::string_view(probe, 7), 0).has_value();
}

template <bool kAttr, Guard kGuard = kAttr ? Guard::None : Guard::AnyEscape>
void append_escaped(std::string& out, std::string_view s) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    switch (c) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
      case '\r': rep = "&#13;"; break;
      case '\t': if (kAttr) rep = "&#9;"; break;
      case '\n': if (kAttr) rep = "&#10;"; break;
      case '_':
        if (guarded(kGuard, s, i)) rep = "_x005F_";
        break;
      case 0xEF:
        if (is_nonchar_at(s, i)) {
          out.append(s.data() + run, i - run);
          append_x_escape(out, static_cast<unsigned char>(s[i + 2]) == 0xBE ? 0xFFFE : 0xFFFF);
          i += 2;
          run = i + 1;
        }
        continue;
      default:
        if (c < 0x20) {
          out.append(s.data() + run, i - run);
          append_x_escape(out, c);
          run = i + 1;
        }
        continue;
    }
    if (!rep) continue;
    out.append(s.data() + run, i - run);
    out += rep;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

void append_text(std::string& out, std::string_view text) { append_escaped<false>(out, text); }
void append_attr_value(std::string& out, std::string_view value) { append_escaped<true>(out, value); }
void append_formula_text(std::string& out, std::string_view text) {
  const std::optional<std::string> prefixed = calc::with_file_prefixes(text);
  append_escaped<false, Guard::FormulaEscape>(out, prefixed ? std::string_view(*prefixed) : text);
}

void append_number_text(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  if (std::fabs(v) < 1e15 && std::trunc(v) == v) {
    base::append_int(out, static_cast<std::int64_t>(v));
    return;
  }
  base::append_positional_double(out, v);
}

std::string number_text(double v) {
  std::string s;
  append_number_text(s, v);
  return s;
}

XmlWriter& XmlWriter::attr_uint(std::string_view name, std::uint64_t v) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  base::append_uint(out_, v);
  out_ += '"';
  return *this;
}

XmlWriter& XmlWriter::attr_number(std::string_view name, double v) {
  out_ += ' ';
  out_ += name;
  out_ += "=\"";
  append_number_text(out_, v);
  out_ += '"';
  return *this;
}

std::string guard_x_escapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_' && guarded(Guard::AnyEscape, text, i)) out += "_x005F";
    out += text[i];
  }
  return out;
}

void append_attribute(std::string& out, const opc::AttributeEntry& a) {
  out += ' ';
  out += a.name;
  out += "=\"";
  append_attr_value(out, a.value);
  out += '"';
}

void write_start_tag(std::string& out, std::string_view qname, const opc::AttributeList& attrs, bool empty) {
  out += '<';
  out += qname;
  for (const opc::AttributeEntry& a : attrs) append_attribute(out, a);
  out += empty ? "/>" : ">";
}

}  // namespace vantreo::write
