#pragma once
// Re-deflating an edited part without compressing it all again: the source
// entry's compressed blocks inside the text the edits left unchanged are
// kept, and only the text around the changes is compressed. The block
// boundaries of a source stream are remembered (per process, a few streams)
// so a later save of the same part does not inflate it again.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "opc/expected.hpp"
#include "opc/zip.hpp"

namespace vantreo::opc {

// Below this many reused uncompressed bytes a fresh deflate is as cheap.
inline constexpr std::uint64_t kMinSplicedReuse = 1u << 20;

// A source entry as a splice reads it: its raw deflate stream, the text that
// stream inflates to and that text's CRC-32, and, when noted as the entry was
// read, its block starts (used only when they match `raw` and `text`).
struct SpliceSource {
  std::string_view raw;
  std::string_view text;
  std::uint32_t text_crc = 0;
  const DeflateBlockMap* blocks = nullptr;
};

// Appends a raw deflate stream for `now` to `out` and gives the CRC-32 of
// `now`; nothing (and nothing appended) when too little of the source can be
// kept; an error when the source stream is corrupt.
Expected<std::optional<std::uint32_t>, std::string> splice_deflate_into(std::string& out, const SpliceSource& source,
                                                                      std::string_view now, int level,
                                                                      std::uint64_t min_reuse = kMinSplicedReuse);

// The same for text held as consecutive pieces, where pieces that view
// `source.text`'s own bytes mark what is unchanged (nothing else is compared).
Expected<std::optional<std::uint32_t>, std::string> splice_pieces_into(std::string& out, const SpliceSource& source,
                                                                     std::span<const std::string_view> now, int level,
                                                                     std::uint64_t min_reuse = kMinSplicedReuse);
// True when the pieces, viewing `text`'s own bytes where they keep it, read
// as `text` exactly; found without comparing the kept pieces.
bool pieces_equal_text(std::string_view text, std::span<const std::string_view> now);

// A raw deflate stream for `now`, given `before` and `raw`, the raw deflate
// stream that inflates to `before`. Nothing when too little of `raw` can be
// kept (the caller compresses `now` afresh); an error when `raw` is corrupt.
// `level` is a zlib level for the changed middle.
Expected<std::optional<std::string>, std::string> splice_deflate(std::string_view raw, std::string_view before,
                                                                 std::string_view now, int level,
                                                                 std::uint64_t min_reuse = kMinSplicedReuse);

}  // namespace vantreo::opc
