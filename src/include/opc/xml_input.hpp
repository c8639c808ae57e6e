#pragma once
// The front door of every XML part: how its bytes become the UTF-8 text the
// tokenizer reads (and go back to the encoding they came in), and how a
// tokenizer error becomes a SpreadsheetError. The nesting cap every walk
// honours, kMaxXmlDepth, comes with the tokenizer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "opc/error.hpp"
#include "opc/xml_tokenizer.hpp"

namespace vantreo::opc {

enum class TextEncoding : std::uint8_t { Utf8, Utf16Le, Utf16Be };

// What the first bytes of a part say about its encoding.
struct EncodingMark {
  TextEncoding encoding = TextEncoding::Utf8;
  std::size_t bom_bytes = 0;  // a UTF-8 mark counts too
  bool utf32 = false;         // a UTF-32 byte-order mark: neither UTF-8 nor UTF-16
};

EncodingMark sniff_encoding(std::string_view bytes) noexcept;

// Appends the UTF-16 units of `body` as UTF-8. An odd byte length cannot be
// read as units and a surrogate must come in a pair, so both fail
// (Malformed); so does output beyond `max_bytes` (TreeTooLarge).
SpreadsheetResult<void> append_utf16_as_utf8(std::string_view body, TextEncoding order, std::string& out,
                                             std::uint64_t max_bytes = UINT64_MAX);

// The part as UTF-8 text for the tokenizer: the bytes themselves unless they
// are UTF-16, then their decoded text, kept in `storage`.
SpreadsheetResult<std::string_view> utf8_text_of_part(std::string_view bytes, std::string& storage);

// UTF-8 text encoded as `encoding`, behind a byte-order mark when `bom`.
std::string encode_part_text(std::string_view utf8, TextEncoding encoding, bool bom);

enum class SyntaxPosition : std::uint8_t { Omitted, Shown };

// A tokenizer error as the reader's error value: DepthExceeded for the
// nesting cap, else Xml with the tokenizer's message (and where it stopped).
SpreadsheetError xml_syntax_error(const XmlSyntaxError& e, SyntaxPosition at = SyntaxPosition::Shown);

}  // namespace vantreo::opc
