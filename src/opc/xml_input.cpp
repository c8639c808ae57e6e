/*
 * Converts part bytes to the UTF-8 that the tokenizer reads, and back to the part's encoding for
 * writing. sniff_encoding decides from the first bytes; utf8_text_of_part passes UTF-8 through and
 * sends UTF-16 to append_utf16_as_utf8, while encode_part_text goes the other way.
 * xml_syntax_error turns a tokenizer error into the error type of this library.
 */
#include "opc/xml_input.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vantreo::opc {

EncodingMark sniff_encoding(std::string_view bytes) noexcept {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const std::size_t n = bytes.size();
  if (n >= 3 && at(0) == 0xEF && at(1) == 0xBB && at(2) == 0xBF) return {TextEncoding::Utf8, 3, false};
  // The UTF-32 marks must be tested before UTF-16, because FF FE 00 00 also begins with the UTF-16
  // little-endian mark FF FE.
  if (n >= 4 && ((at(0) == 0x00 && at(1) == 0x00 && at(2) == 0xFE && at(3) == 0xFF) ||
                 (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0x00 && at(3) == 0x00)))
    return {TextEncoding::Utf8, 0, true};
  if (n >= 2) {
    if (at(0) == 0xFF && at(1) == 0xFE) return {TextEncoding::Utf16Le, 2, false};
    if (at(0) == 0xFE && at(1) == 0xFF) return {TextEncoding::Utf16Be, 2, false};
    // Without a mark, a "<" (3C) next to a zero byte gives away UTF-16 and its byte order.
    if (at(0) == 0x00 && at(1) == 0x3C) return {TextEncoding::Utf16Be, 0, false};
    if (at(0) == 0x3C && at(1) == 0x00) return {TextEncoding::Utf16Le, 0, false};
  }
  return {};
}

// Appends to `out`, and `max_bytes` limits its total size, including what it held before. On
// failure the text converted so far stays in it. A byte order mark must already be cut off.
SpreadsheetResult<void> append_utf16_as_utf8(std::string_view body, TextEncoding order, std::string& out,
                                             std::uint64_t max_bytes) {
  if (body.size() % 2 != 0) return fail(SpreadsheetError::malformed("utf-16 part has an odd byte length"));
  const bool le = order == TextEncoding::Utf16Le;
  auto unit = [&](std::size_t k) -> std::uint32_t {
    auto a = static_cast<unsigned char>(body[2 * k]), b = static_cast<unsigned char>(body[2 * k + 1]);
    return le ? (a | (b << 8)) : ((a << 8) | b);
  };
  auto unpaired = [] { return fail(SpreadsheetError::malformed("utf-16 part has an unpaired surrogate")); };
  const std::size_t units = body.size() / 2;
  out.reserve(out.size() + units + units / 2);
  for (std::size_t k = 0; k < units; ++k) {
    std::uint32_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 >= units) return unpaired();
      const std::uint32_t lo = unit(k + 1);
      if (lo < 0xDC00 || lo > 0xDFFF) return unpaired();
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The second unit is consumed by
      // the extra ++k.
      u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      ++k;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return unpaired();
    }
    base::utf8_append(out, static_cast<char32_t>(u));
    if (out.size() > max_bytes) return fail(SpreadsheetError::of(SpreadsheetErrorKind::TreeTooLarge));
  }
  return {};
}

// UTF-8 input comes back as the same view, byte order mark included, and `storage` is untouched.
// Otherwise the view points into `storage`, which must then outlive it unchanged.
SpreadsheetResult<std::string_view> utf8_text_of_part(std::string_view bytes, std::string& storage) {
  const EncodingMark mark = sniff_encoding(bytes);
  if (mark.encoding == TextEncoding::Utf8) return bytes;
  storage.clear();
  if (auto ok = append_utf16_as_utf8(bytes.substr(mark.bom_bytes), mark.encoding, storage); !ok)
    return fail(std::move(ok.error()));
  return std::string_view(storage);
}

std::string encode_part_text(std::string_view utf8, TextEncoding encoding, bool bom) {
  if (encoding == TextEncoding::Utf8) {
    std::string bytes(bom ? "\xEF\xBB\xBF" : "");
    bytes += utf8;
    return bytes;
  }
  const bool le = encoding == TextEncoding::Utf16Le;
  std::string bytes;
  // Enough for well-formed UTF-8: one to three bytes become one unit and four bytes become two,
  // plus the mark.
  bytes.reserve(utf8.size() * 2 + 2);
  auto put = [&](std::uint32_t u) {
    const char hi = static_cast<char>((u >> 8) & 0xFF), lo = static_cast<char>(u & 0xFF);
    bytes += le ? lo : hi;
    bytes += le ? hi : lo;
  };
  // Written through `put`, U+FEFF comes out as FF FE or FE FF, the marks sniff_encoding looks for.
  if (bom) put(0xFEFF);
  std::size_t i = 0;
  while (i < utf8.size()) {
    const char32_t cp = base::utf8_next(utf8, i);
    if (cp >= 0x10000) {
      const std::uint32_t v = static_cast<std::uint32_t>(cp) - 0x10000;
      // Reverses the surrogate arithmetic: 0x1F600 leaves 0xF600, which splits into D83D and DE00.
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(static_cast<std::uint32_t>(cp));
    }
  }
  return bytes;
}

// Excess depth keeps its own error kind, without message or position. The position counts bytes of
// the text given to the tokenizer, which for a UTF-16 part is the converted UTF-8.
SpreadsheetError xml_syntax_error(const XmlSyntaxError& e, SyntaxPosition at) {
  if (e.kind == XmlSyntaxError::Kind::DepthExceeded) return SpreadsheetError::of(SpreadsheetErrorKind::DepthExceeded);
  if (at == SyntaxPosition::Omitted) return SpreadsheetError::xml(e.message);
  return SpreadsheetError::xml(fmt::format("{} at byte {}", e.message, e.position));
}

}  // namespace vantreo::opc
