#pragma once
// Forward reading of SpreadsheetML parts: the tokenizer behind a thin
// wrapper with the nesting cap, errors as SpreadsheetError, lookup by local
// name, element text collection and the _xHHHH_ character escapes.
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/numtext.hpp"
#include "base/unicode.hpp"
#include "opc/error.hpp"
#include "opc/package.hpp"
#include "opc/part_template.hpp"
#include "opc/xml_input.hpp"
#include "opc/xml_namespaces.hpp"
#include "opc/xml_tokenizer.hpp"

namespace vantreo::read {

using opc::SpreadsheetError;
using opc::SpreadsheetErrorKind;
template <class T>
using Result = opc::SpreadsheetResult<T>;
using opc::fail;

class XmlReader {
 public:
  // UTF-16 parts (with or without a byte-order mark) are converted to UTF-8
  // first; a UTF-8 part is read in place. A UTF-16 part that does not decode
  // fails at the first event.
  explicit XmlReader(std::string_view bytes);
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  // The next event; self-closing elements arrive as a start and an end.
  // Inline: it runs several times for every cell of a sheet.
  Result<opc::XmlEvent> next_event() {
    opc::XmlEvent ev;
    if (!tok_.next(ev)) return fail(tokenizer_error());
    if (ev.kind == opc::XmlEventKind::StartTag) {
      // A second root would be read as more of the first one, which a save
      // that keeps the part's template cannot write back as it was read.
      if (depth_ == 0 && root_closed_) return fail(content_after_root(ev.begin));
      if (++depth_ > opc::kMaxXmlDepth) return fail(SpreadsheetError::of(SpreadsheetErrorKind::DepthExceeded));
      if (depth_ == 2) open_child_ = ev.begin;
      if (ev.name.find(':') == std::string_view::npos && ev.body.find("xmlns") == std::string_view::npos) {
        event_in_sml_ = default_sml_;
        open_sml_.push_back(default_sml_ ? kInSml : 0);
      } else {
        enter_qualified(ev);
      }
    } else if (ev.kind == opc::XmlEventKind::EndTag) {
      if (!open_sml_.empty()) {
        const std::uint8_t open = open_sml_.back();
        open_sml_.pop_back();
        event_in_sml_ = open & kInSml;
        if (open & kOpensScope) leave_scope();
      }
      if (depth_ > 0 && --depth_ == 0) root_closed_ = true;
      if (depth_ == 1) close_child(ev);
    } else if (depth_ == 0 && root_closed_ && is_character_data(ev)) {
      // Only white space may follow the root element. Text before it stays
      // accepted: relationship parts with junk there open and save today.
      if (ev.kind == opc::XmlEventKind::Reference || !is_xml_white_space(ev.body))
        return fail(content_after_root(ev.begin));
    }
    return ev;
  }
  // Open elements, counted as the events were returned.
  std::uint64_t depth() const noexcept { return depth_; }
  // Whether the element of the start or end tag returned last is one of
  // SpreadsheetML (its namespace resolved): an element of another
  // vocabulary (a drawing anchor's xdr:row) is not read for one of ours.
  bool in_spreadsheet_ml() const noexcept { return event_in_sml_; }
  // The local name of that element when it is of SpreadsheetML, else empty.
  std::string_view spreadsheet_ml_name(const opc::XmlEvent& ev) const noexcept {
    return event_in_sml_ ? opc::local_name_after_first_colon(ev.name) : std::string_view();
  }

  // A specialised scanner may read well-formed runs of text() on from
  // position() inside an open element when no synthetic end tag is due and
  // unprefixed names are of SpreadsheetML, reporting each element it leaves
  // open or closes, and hand back with resume_at. It must check the nesting
  // cap itself, and hand back at a tag that declares a namespace.
  bool can_hand_over() const noexcept { return depth_ > 0 && default_sml_ && !tok_.end_tag_due() && !undecodable_; }
  std::string_view text() const noexcept { return tok_.input(); }
  std::size_t position() const noexcept { return tok_.position(); }
  std::string_view innermost_open_name() const noexcept { return tok_.innermost_open_name(); }
  void opened(std::size_t name_offset, std::size_t name_length) {
    tok_.push_open(name_offset, name_length);
    open_sml_.push_back(kInSml);
    if (++depth_ == 2) open_child_.reset();
  }
  void closed() noexcept {
    tok_.pop_open();
    if (open_sml_.back() & kOpensScope) leave_scope();
    open_sml_.pop_back();
    if (--depth_ == 1) open_child_.reset();
  }

  // The children of the root element read through so far whose start and
  // end tags both came as events, in document order.
  std::vector<opc::CheckedChild> take_checked_children() { return std::move(checked_children_); }
  void resume_at(std::size_t pos) noexcept { tok_.resume_at(pos); }

  // Text of the element whose start tag was just read, through its end tag.
  Result<void> read_element_text(std::string& out);
  // The text of a string item (si, is): that of its t elements, direct or
  // in runs, only; and whether a direct child element named "r" was met.
  Result<bool> read_text_content(std::string& out);

 private:
  Result<bool> collect_text(std::string& out, bool watch_runs);
  // A start tag with a prefixed name or namespace declarations.
  void enter_qualified(const opc::XmlEvent& ev);
  void leave_scope() noexcept;
  static constexpr std::uint8_t kInSml = 1, kOpensScope = 2;
  void close_child(const opc::XmlEvent& end) {
    // A synthetic end tag (of an empty element) has no bytes.
    if (open_child_ && end.end != end.begin) checked_children_.push_back(opc::CheckedChild{*open_child_, end.begin});
    open_child_.reset();
  }
  SpreadsheetError tokenizer_error() const;
  static SpreadsheetError content_after_root(std::uint64_t at);
  static bool is_character_data(const opc::XmlEvent& ev) noexcept {
    return ev.kind == opc::XmlEventKind::Text || ev.kind == opc::XmlEventKind::CData ||
           ev.kind == opc::XmlEventKind::Reference;
  }
  static bool is_xml_white_space(std::string_view text) noexcept;
  std::string decoded_;
  std::optional<SpreadsheetError> undecodable_;
  opc::XmlTokenizer tok_;
  std::uint64_t depth_ = 0;
  bool root_closed_ = false;
  std::optional<std::size_t> open_child_;  // start of the root's open child, when it came as an event
  // Per open element: kInSml, kOpensScope. The bindings in scope, each
  // prefix (empty: the default namespace) to whether it names SpreadsheetML.
  std::vector<std::uint8_t> open_sml_;
  opc::NamespaceScopes<bool> scopes_;
  bool default_sml_ = false;
  bool event_in_sml_ = false;
  std::vector<opc::CheckedChild> checked_children_;
};

// Attribute and element names are a few bytes: compare without a library call.
inline bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The qualified name after its first ":".
inline std::string_view local_name(const opc::XmlEvent& ev) noexcept {
  return opc::local_name_after_first_colon(ev.name);
}

// Looks up several attributes of one start tag in a single pass, by local
// name, the first match winning. Values are unescaped on demand into
// per-slot buffers; plain values point into the part.
class AttributeScan {
 public:
  static constexpr std::size_t kMaxNames = 8;
  AttributeScan(std::string_view raw_attributes, std::initializer_list<std::string_view> names);
  // Error of the scan (attribute syntax, duplicate name or bad reference).
  const std::optional<SpreadsheetError>& error() const noexcept { return error_; }
  bool ok() const noexcept { return !error_; }
  std::optional<std::string_view> get(std::size_t slot) const noexcept {
    if (!(found_ & (1u << slot))) return std::nullopt;
    return values_[slot];
  }

 private:
  // Runs for every cell of a sheet: nothing here is built unless needed.
  std::uint32_t found_ = 0;
  std::string_view values_[kMaxNames];
  std::unique_ptr<std::string[]> buffers_;
  std::optional<SpreadsheetError> error_;
};

// One attribute by local name (owned copy), or absent; attribute errors fail.
Result<std::optional<std::string>> find_attribute(std::string_view raw_attributes, std::string_view local);

// The attribute trimmed of Unicode white space and read as an unsigned
// 32-bit number; absent, empty or invalid gives `fallback`.
Result<std::uint32_t> u32_attribute_or(std::string_view raw_attributes, std::string_view local,
                                       std::uint32_t fallback);

// Decodes _xHHHH_ escapes of characters, as every text a part stores is
// written (cell texts, shared strings and formulas alike).
std::string decode_x_escapes(std::string_view text);
// The value of the escape "_xHHHH_" (a lower-case x, hex digits of either
// case) at byte i, if one is there.
std::optional<std::uint32_t> x_escape_at(std::string_view text, std::size_t i) noexcept;

// Refuses a part whose text the reader cannot take: a part that is not UTF-16
// must be valid UTF-8, so that no text taken from it is broken.
Result<void> check_part_text(std::string_view path, std::string_view bytes);
// The part at `path` (as opc::find_part finds it), checked as above.
Result<std::optional<std::string_view>> find_text_part(const opc::PartList& parts,
                                                       std::string_view path);

// ----------------------------------------------------------- value rules

// Optional "+" then decimal digits within the type's range.
inline std::optional<std::uint32_t> parse_u32(std::string_view s) noexcept { return base::parse_unsigned<std::uint32_t>(s); }
inline std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept { return base::parse_unsigned<std::uint64_t>(s); }
std::optional<std::uint8_t> parse_u8(std::string_view s) noexcept;
std::optional<std::uint16_t> parse_u16(std::string_view s) noexcept;
// Digits eight bytes at a time, for the number readers here and the sheet
// scanner: a word of eight ASCII bytes, loaded little-endian.
inline std::uint64_t load8_bytes(const char* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Eight ASCII digits in a word: their value, a few
// multiplications for the eight.
constexpr std::uint64_t kZeros8 = 0x3030303030303030;
inline std::uint32_t eight_digits_value(std::uint64_t v) noexcept {
  constexpr std::uint64_t kMask = 0x000000FF000000FF;
  constexpr std::uint64_t kHundredsAndUnits = 100 + (1000000ULL << 32);
  constexpr std::uint64_t kTensOfThousands = 1 + (10000ULL << 32);
  v -= kZeros8;
  v = v * 10 + (v >> 8);
  return static_cast<std::uint32_t>(
      (((v & kMask) * kHundredsAndUnits) + (((v >> 16) & kMask) * kTensOfThousands)) >> 32);
}

// How many of eight ASCII bytes loaded little-endian are digits before the
// first that is not. A byte that is no digit gets its top bit set in one of
// the two words; borrows and carries run only upward, past that byte.
inline int leading_digits(std::uint64_t v) noexcept {
  constexpr std::uint64_t kPastNine = 0x4646464646464646;  // '9' + this = 0x7F
  constexpr std::uint64_t kTops = 0x8080808080808080;
  const std::uint64_t flags = ((v - kZeros8) | (v + kPastNine)) & kTops;
  return flags ? std::countr_zero(flags) / 8 : 8;
}
// The value of the first n (0 to 8) digits: moved up, zeros before them.
// Shifts in halves, so that neither end needs a branch of its own.
inline std::uint32_t digits_value(std::uint64_t v, int n) noexcept {
  const int gap = 4 * (8 - n);
  return eight_digits_value(((v << gap) << gap) | ((kZeros8 >> (4 * n)) >> (4 * n)));
}

// Decimal float: optional sign, digits, fraction, exponent; inf, infinity and
// nan in any case. No white space.
std::optional<double> parse_float(std::string_view s) noexcept;
// The number at the front of [p, e) as parse_float reads it, when it is a
// plain decimal the quick reading settles: past its last byte, the value in
// `out`; else null. For the text up to the returned byte, parse_float gives
// the very same double. A caller with the number amid other text reads it
// in one pass.
const char* parse_decimal_prefix(const char* p, const char* e, double& out) noexcept;
// "1", "on" and "true".
inline bool parse_bool(std::string_view s) noexcept { return s == "1" || s == "on" || s == "true"; }
// Values are read with Unicode White_Space trimmed from both ends.
using base::trim_white_space;

}  // namespace vantreo::read
