#pragma once
// A raw deflate decoder for streams held whole in memory. Output goes to a
// caller's buffer that holds the stream's latest output just before the
// write position, so back-references read it in place. It can stop where a
// block ends (the save splice notes those places) and resumes after a full
// output buffer. It accepts and refuses exactly the streams zlib does, with
// zlib's messages, and stops at the same places a zlib inflate given the
// same room would.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantreo::opc {

enum class InflateStop : std::uint8_t {
  kOutputFull,  // the next symbol needs room
  kBlockEnd,    // a block ended (asked for); the next run reads the next header
  kStreamEnd,
  kTruncated,   // the input ends inside the stream
  kError,       // see error()
};

class RawInflater {
 public:
  explicit RawInflater(std::string_view input);
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Decodes into base[pos, end), where base[0, pos) holds the stream's
  // output so far (all of it, or at least its last 32 KiB), and advances pos.
  // With `stop_at_blocks` it returns at the end of every block.
  InflateStop run(unsigned char* base, std::size_t& pos, std::size_t end, bool stop_at_blocks);

  // Input bits consumed; at a block end, where the next block's header starts.
  std::uint64_t bit_position() const noexcept { return in_pos_ * 8 - bit_count_; }
  std::uint64_t total_out() const noexcept { return total_out_; }
  // The block that ended last was the final one.
  bool final_block_ended() const noexcept { return final_; }
  // Why the stream was refused.
  const char* error() const noexcept { return error_; }

  // Lookup table sizes: the root tables plus room for a sub-table of the
  // widest kind behind every long code.
  static constexpr unsigned kLitRootBits = 11;
  static constexpr unsigned kDistRootBits = 8;
  static constexpr unsigned kMaxCodeBits = 15;
  static constexpr std::size_t kLitTableSize = (1u << kLitRootBits) + 288 * (1u << (kMaxCodeBits - kLitRootBits));
  static constexpr std::size_t kLitPairRootSize = std::size_t{1} << kLitRootBits;
  static constexpr std::size_t kDistTableSize =
      (1u << kDistRootBits) + 32 * (1u << (kMaxCodeBits - kDistRootBits));

 private:
  enum class Mode : std::uint8_t { kHeader, kStored, kCodes, kLiteral, kMatch, kDone, kTruncated, kFailed };

  InflateStop fail(const char* message);
  InflateStop truncated();
  // Reads a dynamic block's code lengths and builds its tables; on false
  // the mode is kFailed or kTruncated.
  bool read_dynamic_header();
  // Decodes symbols of a Huffman block; returns at a block end, a full
  // output, the end of the input or an error.
  InflateStop decode_codes(unsigned char* base, std::size_t& pos, std::size_t end);

  const unsigned char* in_;
  std::size_t in_size_;
  std::size_t in_pos_ = 0;  // next byte to load; past in_size_ the loads are zeros
  std::uint64_t bit_buf_ = 0;
  unsigned bit_count_ = 0;

  Mode mode_ = Mode::kHeader;
  bool final_ = false;       // the current (or last ended) block is the final one
  std::uint32_t stored_left_ = 0;
  unsigned pending_length_ = 0;  // kLiteral: the byte; kMatch: bytes left to copy
  unsigned pending_distance_ = 0;
  std::uint64_t total_out_ = 0;
  const char* error_ = "";

  // The literal/length table comes right after a copy of its root with two
  // literals in one entry where both codes fit in the root bits; the fast
  // loop reads that copy, and the sub-tables at a fixed distance from it.
  const std::uint32_t* lit_pairs_ = nullptr;
  const std::uint32_t* lit_ = nullptr;
  const std::uint32_t* dist_ = nullptr;
  std::uint32_t lit_tables_[kLitPairRootSize + kLitTableSize];
  std::uint32_t dist_table_[kDistTableSize];
};

}  // namespace vantreo::opc
