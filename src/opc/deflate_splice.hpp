#pragma once
// Re-deflating an edited part without compressing it all again: the source
// entry's compressed blocks inside the text the edits left unchanged are
// kept, and only the text around the changes is compressed. The block
// boundaries of a source stream are remembered (per process, a few streams)
// so a later save of the same part does not inflate it again.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "opc/expected.hpp"

namespace vantreo::opc {

// Below this many reused uncompressed bytes a fresh deflate is as cheap.
inline constexpr std::uint64_t kMinSplicedReuse = 1u << 20;

// A raw deflate stream for `now`, given `before` and `raw`, the raw deflate
// stream that inflates to `before`. Nothing when too little of `raw` can be
// kept (the caller compresses `now` afresh); an error when `raw` is corrupt.
// `level` is a zlib level for the changed middle.
Expected<std::optional<std::string>, std::string> splice_deflate(std::string_view raw, std::string_view before,
                                                                 std::string_view now, int level,
                                                                 std::uint64_t min_reuse = kMinSplicedReuse);

}  // namespace vantreo::opc
