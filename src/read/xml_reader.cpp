#include "read/xml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "opc/relationships.hpp"

namespace vantreo::read {

namespace {

using opc::XmlEvent;
using opc::XmlEventKind;

opc::XmlTokenizerOptions reader_options() {
  opc::XmlTokenizerOptions o;
  o.expand_empty_elements = true;
  o.max_depth = opc::kMaxXmlDepth;
  return o;
}

// Cell values are nearly always ASCII; skip the full decoder for them.
inline bool ascii_only(std::string_view s) noexcept {
  unsigned char any = 0;
  for (char ch : s) any |= static_cast<unsigned char>(ch);
  return any < 0x80;
}

bool is_ascii_space(unsigned char c) noexcept { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// XML end-of-line handling: a literal CR LF or lone CR in character data
// reads as LF (a CR written as "&#13;" arrives as a reference and stays).
void append_with_lf_line_ends(std::string& out, std::string_view body) {
  std::size_t cr = body.find('\r');
  if (cr == std::string_view::npos) {
    out.append(body);
    return;
  }
  std::size_t from = 0;
  while (cr != std::string_view::npos) {
    out.append(body.substr(from, cr - from));
    out.push_back('\n');
    from = cr + 1;
    if (from < body.size() && body[from] == '\n') ++from;
    cr = body.find('\r', from);
  }
  out.append(body.substr(from));
}

}  // namespace

XmlReader::XmlReader(std::string_view bytes) : decoded_(), tok_(std::string_view(), reader_options()) {
  auto text = opc::utf8_text_of_part(bytes, decoded_);
  if (!text) {
    // The tokenizer fails on this input at once, and tokenizer_error() then
    // reports why the part did not decode: the per-event path stays as it was.
    undecodable_ = std::move(text.error());
    tok_ = opc::XmlTokenizer("&", reader_options());
    return;
  }
  tok_ = opc::XmlTokenizer(*text, reader_options());
}

SpreadsheetError XmlReader::tokenizer_error() const {
  if (undecodable_) return *undecodable_;
  return opc::xml_syntax_error(tok_.error(), opc::SyntaxPosition::Omitted);
}

bool XmlReader::is_xml_white_space(std::string_view text) noexcept {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

Result<bool> XmlReader::collect_text(std::string& out, bool watch_runs) {
  out.clear();
  const std::uint64_t start = depth_;
  bool has_run = false;
  for (;;) {
    auto ev = next_event();
    if (!ev) return fail(std::move(ev.error()));
    switch (ev->kind) {
      case XmlEventKind::Text:
      case XmlEventKind::CData:
        if (!ascii_only(ev->body) && !base::utf8_valid(ev->body)) {
          return fail(SpreadsheetError::xml("cannot decode input using UTF-8: invalid utf-8 sequence"));
        }
        append_with_lf_line_ends(out, ev->body);
        break;
      case XmlEventKind::Reference:
        if (!base::utf8_valid(ev->name)) {
          return fail(SpreadsheetError::xml("cannot decode input using UTF-8: invalid utf-8 sequence"));
        }
        if (!opc::xml_resolve_reference(ev->name, out)) {
          return fail(SpreadsheetError::malformed(fmt::format("unresolvable entity &{};", ev->name)));
        }
        break;
      case XmlEventKind::EndTag:
        if (depth_ < start) return has_run;
        break;
      case XmlEventKind::StartTag:
        if (watch_runs && depth_ == start + 1 && local_name(*ev) == "r") has_run = true;
        break;
      case XmlEventKind::Eof:
        return fail(SpreadsheetError::malformed("unexpected eof in text"));
      default:
        break;
    }
  }
}

Result<void> XmlReader::read_element_text(std::string& out) {
  auto r = collect_text(out, false);
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<bool> XmlReader::read_text_content(std::string& out) { return collect_text(out, true); }

// ------------------------------------------------------------ attributes

AttributeScan::AttributeScan(std::string_view raw, std::initializer_list<std::string_view> names) {
  const std::string_view* wanted = names.begin();
  const std::size_t count = std::min(names.size(), kMaxNames);
  std::size_t remaining = count;
  // Duplicate names are an error of the tag; they are checked among the
  // attributes read so far, as a lookup that stops at its match would.
  struct Seen {
    const char* p;
    std::size_t n;
  };
  Seen seen_small[16];  // left uninitialised: only the first `seen` are read
  std::vector<Seen> seen_more;
  std::size_t seen = 0;
  opc::XmlAttributeReader attrs(raw, false);
  opc::XmlRawAttribute a;
  while (remaining > 0 && attrs.next(a)) {
    for (std::size_t i = 0; i < seen; ++i) {
      const Seen& s = i < 16 ? seen_small[i] : seen_more[i - 16];
      if (same_name(std::string_view(s.p, s.n), a.name)) {
        error_ = SpreadsheetError::xml(fmt::format("duplicate attribute `{}`", a.name));
        return;
      }
    }
    if (seen < 16) seen_small[seen] = Seen{a.name.data(), a.name.size()};
    else seen_more.push_back(Seen{a.name.data(), a.name.size()});
    ++seen;
    std::string_view local = opc::local_name_after_first_colon(a.name);
    for (std::size_t i = 0; i < count; ++i) {
      if ((found_ & (1u << i)) || !same_name(wanted[i], local)) continue;
      found_ |= 1u << i;
      --remaining;
      bool plain = true;
      for (char ch : a.raw_value) {
        if (ch == '&' || ch == '\t' || ch == '\n' || ch == '\r') {
          plain = false;
          break;
        }
      }
      if (plain) {
        values_[i] = a.raw_value;
      } else {
        if (!buffers_) buffers_ = std::make_unique<std::string[]>(kMaxNames);
        std::string msg;
        if (!opc::xml_unescape(a.raw_value, buffers_[i], true, &msg)) {
          error_ = SpreadsheetError::xml(std::move(msg));
          return;
        }
        values_[i] = buffers_[i];
      }
    }
  }
  if (attrs.failed()) error_ = SpreadsheetError::xml(attrs.error());
}

Result<std::optional<std::string>> find_attribute(std::string_view raw, std::string_view local) {
  AttributeScan scan(raw, {local});
  if (scan.error()) return fail(*scan.error());
  auto v = scan.get(0);
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*v));
}

Result<std::uint32_t> u32_attribute_or(std::string_view raw, std::string_view local, std::uint32_t fallback) {
  AttributeScan scan(raw, {local});
  if (scan.error()) return fail(*scan.error());
  auto v = scan.get(0);
  if (!v) return fallback;
  auto n = parse_u32(trim_white_space(*v));
  return n ? *n : fallback;
}

// ------------------------------------------------------------ escapes

namespace {
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string decode_x_escapes(std::string_view text) {
  if (text.find("_x") == std::string_view::npos && text.find("_X") == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (text[i] == '_' && i + 6 < n && (text[i + 1] == 'x' || text[i + 1] == 'X') && text[i + 6] == '_') {
      int v = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        int h = hex_value(text[i + k]);
        if (h < 0) {
          ok = false;
          break;
        }
        v = v * 16 + h;
      }
      if (ok && !(v >= 0xD800 && v <= 0xDFFF)) {
        base::utf8_append(out, static_cast<char32_t>(v));
        i += 7;
        continue;
      }
    }
    out += text[i];  // bytes of other characters are copied one by one, whole in the end
    ++i;
  }
  return out;
}

// ------------------------------------------------------------ value rules

namespace {
template <class T>
std::optional<T> parse_unsigned(std::string_view s) noexcept {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::uint32_t> parse_u32(std::string_view s) noexcept { return parse_unsigned<std::uint32_t>(s); }
std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept { return parse_unsigned<std::uint64_t>(s); }
std::optional<std::uint16_t> parse_u16(std::string_view s) noexcept { return parse_unsigned<std::uint16_t>(s); }
std::optional<std::uint8_t> parse_u8(std::string_view s) noexcept {
  auto v = parse_unsigned<std::uint32_t>(s);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<double> parse_float(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  char c0 = s[0];
  bool wordy = c0 == 'i' || c0 == 'I' || c0 == 'n' || c0 == 'N';
  if (wordy) {
    // inf, infinity and nan only (no "nan(...)" payloads).
    std::string_view w = s;
    if (!(base::ascii_iequals(w, "inf") || base::ascii_iequals(w, "infinity") || base::ascii_iequals(w, "nan")))
      return std::nullopt;
  } else if (!((c0 >= '0' && c0 <= '9') || c0 == '.')) {
    return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out-of-range text still names a number: overflow to infinity, underflow to zero.
    bool big = false;
    std::size_t e = s.find_first_of("eE");
    if (e == std::string_view::npos || s[e + 1] != '-') big = true;
    v = big ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  auto ws_at_front = [](std::string_view t, std::size_t& len) -> bool {
    unsigned char c = static_cast<unsigned char>(t[0]);
    if (c < 0x80) {
      len = 1;
      return is_ascii_space(c);
    }
    std::size_t pos = 0;
    char32_t cp = base::utf8_next(t, pos);
    len = pos;
    return base::is_white_space(cp);
  };
  while (!s.empty()) {
    std::size_t len = 0;
    if (!ws_at_front(s, len)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    if (c < 0x80) {
      if (!is_ascii_space(c)) break;
      s.remove_suffix(1);
      continue;
    }
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    char32_t cp = base::utf8_next(s, pos);
    if (pos != s.size() || !base::is_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

SpreadsheetError XmlReader::content_after_root(std::uint64_t at) {
  return SpreadsheetError::xml(fmt::format("content after the root element at byte {}", at));
}

Result<void> check_part_text(std::string_view path, std::string_view bytes) {
  if (opc::sniff_encoding(bytes).encoding != opc::TextEncoding::Utf8 || base::utf8_valid(bytes)) return {};
  return fail(SpreadsheetError::malformed(fmt::format("part {} is not valid utf-8", path)));
}

Result<std::optional<std::string_view>> find_text_part(const opc::PartList& parts,
                                                       std::string_view path) {
  auto bytes = opc::find_part(parts, path);
  if (bytes)
    if (auto ok = check_part_text(path, *bytes); !ok) return fail(std::move(ok.error()));
  return bytes;
}

}  // namespace vantreo::read
