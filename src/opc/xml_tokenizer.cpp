/*
 * Splits XML text into events that are views into the input, so the input must outlive them.
 * XmlTokenizer::next returns one event per call, passing anything that starts with "<" to
 * read_markup, which keeps a stack of open elements to match end tags and limit depth. The body of
 * a start tag is left raw; XmlAttributeReader takes it apart, and xml_unescape with
 * xml_resolve_reference turns raw values into text. False from the tokenizer means an error, while
 * the end of input is an event of its own.
 */
#include "opc/xml_tokenizer.hpp"

#include <fmt/format.h>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include "base/hash.hpp"
#include "base/numtext.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace vantreo::opc {

namespace {


// Scanners for the hot paths: 16 bytes at a time where SSE2 is available
// (always on x86-64), short spans without the call overhead of memchr.
#if defined(__SSE2__)
inline unsigned match_mask(__m128i v, char a) noexcept {
  // Bit i is set when byte i equals `a`, so the lowest set bit is the first match and masks for
  // several characters can be combined with "|".
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(a))));
}
inline const char* find_char(const char* p, const char* e, char a) noexcept {
  // Loads whole blocks only while 16 bytes remain, so nothing past `e` is read; the loop after it
  // handles the rest byte by byte.
  while (e - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (unsigned m = match_mask(v, a)) return p + __builtin_ctz(m);
    p += 16;
  }
  for (; p < e; ++p) {
    if (*p == a) return p;
  }
  return nullptr;
}
// Returns `e` when neither character occurs, unlike find_char, which returns null. next() relies
// on this for text that runs to the end of the input.
inline const char* find_any2(const char* p, const char* e, char a, char b) noexcept {
  while (e - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (unsigned m = match_mask(v, a) | match_mask(v, b)) return p + __builtin_ctz(m);
    p += 16;
  }
  for (; p < e; ++p) {
    if (*p == a || *p == b) return p;
  }
  return e;
}
#endif

// The ">" that closes a start tag, skipping quoted attribute values; null
// when the input ends first.
inline const char* find_tag_end(const char* p, const char* e) noexcept {
  // The open quote character, or 0 outside a value. It carries over from block to block and into
  // the tail loop, so a value may span them. In a=">" b='"'> the first ">" and the double quote
  // inside single quotes are skipped.
  char quote = 0;
#if defined(__SSE2__)
  // One load per 16 bytes; the quotes and ">" in a block are walked in order.
  while (e - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    unsigned all = match_mask(v, '>') | match_mask(v, '"') | match_mask(v, '\'');
    while (all) {
      const char* at = p + __builtin_ctz(all);
      const char ch = *at;
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '>') {
        return at;
      } else {
        quote = ch;
      }
      // Clears the lowest set bit, moving on to the next quote or ">" in the block.
      all &= all - 1;
    }
    p += 16;
  }
#endif
  for (; p < e; ++p) {
    const char ch = *p;
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '>') {
      return p;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    }
  }
  return nullptr;
}

#if !defined(__SSE2__)
inline const char* find_char(const char* p, const char* e, char c) noexcept {
  return static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(e - p)));
}
inline const char* find_any2(const char* p, const char* e, char a, char b) noexcept {
  for (; p < e; ++p) {
    if (*p == a || *p == b) return p;
  }
  return e;
}
#endif

// Finds "needle" at or after p; returns nullptr when absent.
inline const char* find_seq(const char* p, const char* e, std::string_view needle) noexcept {
  while (p < e) {
    const char* q = find_char(p, e, needle[0]);
    if (!q) return nullptr;
    if (static_cast<std::size_t>(e - q) >= needle.size() && std::memcmp(q, needle.data(), needle.size()) == 0) return q;
    // Steps by one byte, not by the needle's length, so overlapping starts are found: in "--->"
    // the match for "-->" begins at the second dash. The needle must not be empty, as its first
    // character is read.
    p = q + 1;
  }
  return nullptr;
}

std::string_view trim_right(std::string_view s) noexcept {
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

XmlTokenizer::XmlTokenizer(std::string_view input, XmlTokenizerOptions options) : in_(input), opt_(options) {
  if (in_.size() >= 3 && static_cast<unsigned char>(in_[0]) == 0xEF && static_cast<unsigned char>(in_[1]) == 0xBB &&
      static_cast<unsigned char>(in_[2]) == 0xBF) {
    // Skips a UTF-8 byte order mark but keeps it in the count, so event offsets still index the
    // original input.
    pos_ = 3;
  }
}

// Returns false so that callers can record the error and leave in one statement.
bool XmlTokenizer::fail(std::string message, std::size_t at) {
  error_.kind = XmlSyntaxError::Kind::Syntax;
  error_.message = std::move(message);
  error_.position = at;
  return false;
}

// Returns true with an Eof event at the end, and again on further calls; false means error_ is
// set.
bool XmlTokenizer::next(XmlEvent& ev) {
  // The end tag owed for an expanded empty element comes out before anything more is read.
  if (pending_end_) {
    pending_end_ = false;
    ev = pending_;
    return true;
  }
  const char* base = in_.data();
  const std::size_t n = in_.size();
  // Also covers empty input, before base[pos_] is read.
  if (pos_ >= n) {
    ev.kind = XmlEventKind::Eof;
    ev.begin = ev.end = n;
    ev.name = ev.body = {};
    return true;
  }
  const char c = base[pos_];
  if (c == '<') return read_markup(ev);
  if (c == '&') {
    const char* p = base + pos_ + 1;
    const char* e = base + n;
    const char* q = p;
    while (q < e && *q != ';' && *q != '<' && *q != '&' && !is_xml_space(*q)) ++q;
    // The name must be closed by ";" before any space, "<" or "&". It is reported unresolved:
    // "&amp;" gives the name "amp", and a name nobody knows is no error here.
    if (q >= e || *q != ';' || q == p) return fail("unterminated or empty reference", pos_);
    ev.kind = XmlEventKind::Reference;
    ev.begin = pos_;
    ev.name = std::string_view(p, static_cast<std::size_t>(q - p));
    ev.body = {};
    pos_ = static_cast<std::size_t>(q - base) + 1;
    ev.end = pos_;
    return true;
  }
  // Text up to the next "<" or "&".
  const char* p = base + pos_;
  const char* e = base + n;
  // Stopping at "&" splits character data: "a&amp;b" arrives as Text "a", Reference "amp", Text
  // "b", which a consumer has to join.
  const char* stop = find_any2(p, e, '<', '&');
  ev.kind = XmlEventKind::Text;
  ev.begin = pos_;
  ev.name = {};
  ev.body = std::string_view(p, static_cast<std::size_t>(stop - p));
  pos_ = static_cast<std::size_t>(stop - base);
  ev.end = pos_;
  return true;
}

bool XmlTokenizer::read_markup(XmlEvent& ev) {
  const char* base = in_.data();
  const std::size_t n = in_.size();
  const char* e = base + n;
  // Kept for error positions and ev.begin, because pos_ moves on to the end of the markup.
  const std::size_t start = pos_;
  const char* p = base + pos_ + 1;
  ev.begin = start;
  if (p >= e) return fail("unexpected end of input after '<'", start);
  if (*p == '/') {
    const char* gt = find_char(p + 1, e, '>');
    if (!gt) return fail("unterminated end tag", start);
    // White space is allowed before the ">" of an end tag, so "</a >" closes "a".
    std::string_view name = trim_right(std::string_view(p + 1, static_cast<std::size_t>(gt - p - 1)));
    if (name.empty()) return fail("end tag without a name", start);
    if (!stack_.empty()) {
      // An open element is stored as offset and length of its name in the input, which avoids a
      // string per level. Names are compared as written, prefix included.
      const Open& top = stack_.back();
      std::string_view open(base + top.off, top.len);
      if (open != name) {
        return fail(fmt::format("end tag </{}> does not match start tag <{}>", name, open), start);
      }
      stack_.pop_back();
    }
    ev.kind = XmlEventKind::EndTag;
    ev.name = name;
    ev.body = {};
    pos_ = static_cast<std::size_t>(gt - base) + 1;
    ev.end = pos_;
    return true;
  }
  if (*p == '!') {
    std::string_view rest(p, static_cast<std::size_t>(e - p));
    if (rest.starts_with("!--")) {
      // The search starts behind the opening dashes, so "<!-->" does not close itself.
      const char* close = find_seq(p + 3, e, "-->");
      if (!close) return fail("unterminated comment", start);
      ev.kind = XmlEventKind::Comment;
      ev.name = {};
      ev.body = std::string_view(p + 3, static_cast<std::size_t>(close - p - 3));
      pos_ = static_cast<std::size_t>(close - base) + 3;
      ev.end = pos_;
      return true;
    }
    if (rest.starts_with("![CDATA[")) {
      // The content is taken as it stands; "<" and "&" have no meaning in it and must not be
      // unescaped later.
      const char* close = find_seq(p + 8, e, "]]>");
      if (!close) return fail("unterminated CDATA section", start);
      ev.kind = XmlEventKind::CData;
      ev.name = {};
      ev.body = std::string_view(p + 8, static_cast<std::size_t>(close - p - 8));
      pos_ = static_cast<std::size_t>(close - base) + 3;
      ev.end = pos_;
      return true;
    }
    // Eight characters are "!" plus the seven letters of DOCTYPE, which are compared without
    // regard to case.
    if (rest.size() >= 8) {
      if (base::ascii_iequals(rest.substr(1, 7), "DOCTYPE")) {
        // Skip to the closing ">" past any internal subset; nothing in it is interpreted.
        const char* q = p + 8;
        // A ">" ends the declaration only outside quotes and at bracket depth zero, since
        // declarations in the internal subset have their own ">".
        int brackets = 0;
        char quote = 0;
        while (q < e) {
          char ch = *q;
          if (quote) {
            if (ch == quote) quote = 0;
          } else if (ch == '"' || ch == '\'') {
            quote = ch;
          } else if (ch == '[') {
            ++brackets;
          } else if (ch == ']') {
            if (brackets > 0) --brackets;
          } else if (ch == '<' && brackets > 0 && e - q >= 4 && std::memcmp(q, "<!--", 4) == 0) {
            // Comments in the internal subset are jumped over whole, because an apostrophe or
            // bracket in their text would otherwise change the quote or bracket state.
            const char* close = find_seq(q + 4, e, "-->");
            if (!close) break;
            // Leaves q on the comment's last character; the ++q below steps past it.
            q = close + 2;
          } else if (ch == '>' && brackets == 0) {
            break;
          }
          ++q;
        }
        if (q >= e) return fail("unterminated document type declaration", start);
        ev.kind = XmlEventKind::Doctype;
        ev.name = {};
        ev.body = std::string_view(p + 8, static_cast<std::size_t>(q - p - 8));
        pos_ = static_cast<std::size_t>(q - base) + 1;
        ev.end = pos_;
        return true;
      }
    }
    return fail("unknown markup declaration", start);
  }
  if (*p == '?') {
    const char* close = find_seq(p + 1, e, "?>");
    if (!close) return fail("unterminated processing instruction", start);
    std::string_view content(p + 1, static_cast<std::size_t>(close - p - 1));
    std::size_t t = 0;
    while (t < content.size() && !is_xml_space(content[t])) ++t;
    std::string_view target = content.substr(0, t);
    if (target.empty()) return fail("processing instruction without a target", start);
    // The whole target is compared, so "xml-stylesheet" remains a processing instruction.
    ev.kind = target == "xml" ? XmlEventKind::Declaration : XmlEventKind::ProcessingInstruction;
    ev.name = target;
    // The body repeats the target and runs up to "?>", unlike a start tag's body, which begins
    // after the name.
    ev.body = content;
    pos_ = static_cast<std::size_t>(close - base) + 2;
    ev.end = pos_;
    return true;
  }
  // Start or empty-element tag.
  const char* q = p;
  while (q < e && !is_xml_space(*q) && *q != '>' && *q != '/') ++q;
  if (q == p) return fail("tag without a name", start);
  if (q >= e) return fail("unterminated start tag", start);
  std::string_view name(p, static_cast<std::size_t>(q - p));
  const char* r = find_tag_end(q, e);
  if (!r) return fail("unterminated start tag", start);
  // The character right before the closing ">" decides. In <a b="x/"> that is the quote, so a
  // slash at the end of a value does not make the element empty.
  const bool empty = r > q && r[-1] == '/';
  const char* body_end = empty ? r - 1 : r;
  ev.name = name;
  // May begin with white space, which XmlAttributeReader skips.
  ev.body = std::string_view(q, static_cast<std::size_t>(body_end - q));
  pos_ = static_cast<std::size_t>(r - base) + 1;
  ev.end = pos_;
  // Reported as one event, without touching the stack or the depth limit.
  if (empty && !opt_.expand_empty_elements) {
    ev.kind = XmlEventKind::EmptyTag;
    return true;
  }
  // An expanded empty element counts as a level too: with max_depth 2, <a><b><c/> fails at "c".
  if (stack_.size() >= opt_.max_depth) {
    error_.kind = XmlSyntaxError::Kind::DepthExceeded;
    error_.message = "element nesting exceeds the depth cap";
    error_.position = start;
    return false;
  }
  ev.kind = XmlEventKind::StartTag;
  if (empty) {
    // The matching EndTag has zero length, begin and end both lying behind the tag, as it has no
    // bytes of its own. It is not on the stack, because next() delivers it without going through
    // read_markup.
    pending_end_ = true;
    pending_.kind = XmlEventKind::EndTag;
    pending_.begin = pending_.end = pos_;
    pending_.name = name;
    pending_.body = {};
  } else {
    stack_.push_back(Open{static_cast<std::size_t>(p - base), name.size()});
  }
  return true;
}

// ------------------------------------------------------------ attributes

bool XmlAttributeReader::next(XmlRawAttribute& out) {
  // Errors are sticky, and a non-empty message is what marks one. False without a message means
  // the attributes are used up.
  if (!error_.empty()) return false;
  const std::size_t n = body_.size();
  while (pos_ < n && is_xml_space(body_[pos_])) ++pos_;
  if (pos_ >= n) return false;
  std::size_t name_start = pos_;
  while (pos_ < n && body_[pos_] != '=' && !is_xml_space(body_[pos_])) ++pos_;
  std::string_view name = body_.substr(name_start, pos_ - name_start);
  while (pos_ < n && is_xml_space(body_[pos_])) ++pos_;
  // Space around "=" is accepted, but a name must be followed by a value.
  if (pos_ >= n || body_[pos_] != '=') {
    error_ = fmt::format("attribute `{}` has no value", name);
    return false;
  }
  ++pos_;
  while (pos_ < n && is_xml_space(body_[pos_])) ++pos_;
  if (pos_ >= n || (body_[pos_] != '"' && body_[pos_] != '\'')) {
    error_ = fmt::format("value of attribute `{}` is not quoted", name);
    return false;
  }
  char quote = body_[pos_++];
  // The value ends at the same quote character that opened it, so the other kind may occur inside.
  std::size_t close = pos_;
  while (close < n && body_[close] != quote) ++close;  // values are short
  if (close == n) {
    error_ = fmt::format("value of attribute `{}` is not closed", name);
    return false;
  }
  if (name.empty()) {
    error_ = "attribute without a name";
    return false;
  }
  out.name = name;
  // Still raw: references are resolved by xml_unescape. Name and value are views into the tag
  // body.
  out.raw_value = body_.substr(pos_, close - pos_);
  pos_ = close + 1;
  // a="1"b="2" is refused at the first attribute; `out` is already filled then, but must not be
  // used after false.
  if (pos_ < n && !is_xml_space(body_[pos_])) {
    error_ = fmt::format("no whitespace after attribute `{}`", name);
    return false;
  }
  if (check_ && !seen_.insert(name)) {
    error_ = fmt::format("duplicate attribute `{}`", name);
    return false;
  }
  return true;
}

// The key is drawn once per process, so hashes agree within a run but differ between runs and must
// not be stored.
std::size_t XmlNameHash::operator()(std::string_view name) const noexcept {
  static const std::uint64_t key = base::random_u64();
  // Mixing in the length keeps apart names that differ just by trailing zero bytes, which the
  // zero-filled tail would make equal.
  std::uint64_t h = base::mix64(key ^ name.size());
  std::size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    // Copied with memcpy, since a name can start at any address. An 11-byte name is one full word
    // and a 3-byte tail.
    std::uint64_t word;
    std::memcpy(&word, name.data() + i, 8);
    h = base::mix64(h ^ word);
  }
  std::uint64_t tail = 0;
  if (i < name.size()) std::memcpy(&tail, name.data() + i, name.size() - i);  // an empty name may have no data
  return static_cast<std::size_t>(base::mix64(h ^ tail ^ key));
}

// Returns false for a name already present. The first kDirect names sit in an array searched
// linearly, and the hash set is allocated when one more arrives, so short attribute lists need no
// allocation. Names are stored as pointer and length, so their text must outlive the set.
bool XmlNameSet::insert(std::string_view name) {
  const std::size_t direct = count_ < kDirect ? count_ : kDirect;
  for (std::size_t i = 0; i < direct; ++i)
    if (std::string_view(direct_[i].data, direct_[i].size) == name) return false;
  if (count_ < kDirect) {
    direct_[count_++] = Name{name.data(), name.size()};
    return true;
  }
  if (!more_) more_ = std::make_unique<std::unordered_set<std::string_view, XmlNameHash>>();
  if (!more_->insert(name).second) return false;
  // Counts names in both stores; once it has reached kDirect the array is full and stays as it is.
  ++count_;
  return true;
}

// Takes the name without "&" and ";" and appends the character. `out` is unchanged when it returns
// false.
bool xml_resolve_reference(std::string_view name, std::string& out) {
  if (name.size() >= 2 && name[0] == '#') {
    std::uint32_t v = 0;
    std::string_view digits = name.substr(1);
    int radix = 10;
    // Hexadecimal needs a lower-case "x": "#x41" gives 4, then 4 * 16 + 1 = 65, the letter A, the
    // same as "#65".
    if (digits[0] == 'x') {
      radix = 16;
      digits.remove_prefix(1);
    }
    if (digits.empty()) return false;
    for (char ch : digits) {
      const int d = base::hex_digit_value(ch);
      // The second test rejects hex letters in a decimal reference such as "#1a".
      if (d < 0 || d >= radix) return false;
      v = v * static_cast<std::uint32_t>(radix) + static_cast<std::uint32_t>(d);
      // Checked after each digit, so v stays small enough that the next multiplication cannot
      // overflow 32 bits, however many digits follow.
      if (v > 0x10FFFF) return false;
    }
    // Zero and the surrogate range are not characters in XML.
    if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return false;
    base::utf8_append(out, static_cast<char32_t>(v));
    return true;
  }
  // Just the five names predefined by XML are known; entities declared in a document type are not,
  // as the tokenizer does not interpret it.
  if (name == "lt") {
    out += '<';
  } else if (name == "gt") {
    out += '>';
  } else if (name == "amp") {
    out += '&';
  } else if (name == "apos") {
    out += '\'';
  } else if (name == "quot") {
    out += '"';
  } else {
    return false;
  }
  return true;
}

// Appends to `out`, which keeps the text converted so far on failure. `error` may be null. With
// `attribute` set, literal tabs and line breaks become spaces; otherwise they are copied.
bool xml_unescape(std::string_view raw, std::string& out, bool attribute, std::string* error) {
  std::size_t i = 0;
  const std::size_t n = raw.size();
  while (i < n) {
    std::size_t j = i;
    if (attribute) {
      while (j < n && raw[j] != '&' && raw[j] != '\t' && raw[j] != '\n' && raw[j] != '\r') ++j;
    } else {
      std::size_t a = raw.find('&', i);
      j = a == std::string_view::npos ? n : a;
    }
    out.append(raw.data() + i, j - i);
    if (j >= n) break;
    char ch = raw[j];
    if (ch != '&') {
      out += ' ';
      i = j + 1;
      // CR LF counts as one line break and gives one space.
      if (ch == '\r' && i < n && raw[i] == '\n') ++i;
      continue;
    }
    std::size_t semi = raw.find(';', j + 1);
    if (semi == std::string_view::npos) {
      if (error) *error = "unterminated reference in value";
      return false;
    }
    std::string_view name = raw.substr(j + 1, semi - j - 1);
    // The result goes straight to `out` and is not scanned again: "&#10;" stays a line break even
    // in an attribute, and "&amp;lt;" gives "&lt;", not "<".
    if (!xml_resolve_reference(name, out)) {
      if (error) *error = fmt::format("unrecognized reference `&{};`", name);
      return false;
    }
    i = semi + 1;
  }
  return true;
}

// Appends to `out`. Both quote characters are replaced, so the result fits between either kind.
// Text that is already escaped gets escaped again: "&lt;" becomes "&amp;lt;".
void xml_escape_attribute(std::string_view text, std::string& out) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += ch;
    }
  }
}

}  // namespace vantreo::opc
