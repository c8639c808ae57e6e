#pragma once
// Binary primitives of the lib0 encoding used by Yjs update format v1:
// unsigned LEB128 varints, lib0's signed varint, strings, fixed-width
// big-endian numbers and "any" values.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ydoc/any.hpp"
#include "ydoc/error.hpp"

namespace vantreo::ydoc {

using Bytes = std::vector<std::uint8_t>;

// Values nested deeper than this (the value of a block is at depth 0) are
// refused by the decoder, as by the system's update checker.
inline constexpr std::size_t kMaxAnyDepth = 64;

class Writer {
 public:
  Writer() { reserve(1024); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  void u8(std::uint8_t b) {
    if (size_ == cap_) grow(1);
    buf_[size_++] = b;
  }
  void var_uint(std::uint64_t v) {
    if (cap_ - size_ < 10) grow(10);
    while (v > 0x7F) {
      buf_[size_++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
      v >>= 7;
    }
    buf_[size_++] = static_cast<std::uint8_t>(v);
  }
  void var_int(std::int64_t v);                      // lib0 writeVarInt
  void var_int_neg_zero() { u8(0x40); }              // -0
  void string(std::string_view s);
  void bytes_with_len(std::span<const std::uint8_t> b);
  void raw(const void* p, std::size_t n);
  void f32_be(float f);
  void f64_be(double d);
  void i64_be(std::int64_t v);
  void any(const Any& v);
  // The array [outer, [inner, scalar]] of two big integers around a value.
  void nested_any(std::int64_t outer, std::int64_t inner, const Any& scalar);
  std::size_t size() const noexcept { return size_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {buf_.get(), size_}; }
  Bytes take();  // the bytes written; the writer is empty afterwards
  void reserve(std::size_t n);

 private:
  void grow(std::size_t n);
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// The byte-counting twin of Writer: the same calls, only the length kept.
class SizeCounter {
 public:
  void u8(std::uint8_t) noexcept { ++size_; }
  void var_uint(std::uint64_t v) noexcept {
    do {
      ++size_;
      v >>= 7;
    } while (v);
  }
  void var_int(std::int64_t v) noexcept {
    std::uint64_t m = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
    for (++size_, m >>= 6; m; m >>= 7) ++size_;
  }
  void var_int_neg_zero() noexcept { ++size_; }
  void string(std::string_view s) noexcept { var_uint(s.size()), size_ += s.size(); }
  void bytes_with_len(std::span<const std::uint8_t> b) noexcept { var_uint(b.size()), size_ += b.size(); }
  void raw(const void*, std::size_t n) noexcept { size_ += n; }
  void f32_be(float) noexcept { size_ += 4; }
  void f64_be(double) noexcept { size_ += 8; }
  void i64_be(std::int64_t) noexcept { size_ += 8; }
  void any(const Any& v);
  void nested_any(std::int64_t outer, std::int64_t inner, const Any& scalar);
  void reserve(std::size_t) noexcept {}
  std::uint64_t size() const noexcept { return size_; }

 private:
  std::uint64_t size_ = 0;
};

// One client's entry of a delete set as an update carries it: the client,
// the range count, then (clock, len) per range.
template <class W, class Ranges>
void put_delete_entry(W& w, std::uint64_t client, const Ranges& ranges) {
  w.var_uint(client);
  w.var_uint(ranges.size());
  for (const auto& r : ranges) {
    w.var_uint(r.clock);
    w.var_uint(r.len);
  }
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : p_(in.data()), end_(in.data() + in.size()), begin_(in.data()) {}
  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  std::size_t position() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  bool at_end() const noexcept { return p_ == end_; }
  // The bytes read since `pos` (an earlier position()).
  std::span<const std::uint8_t> since(std::size_t pos) const noexcept {
    return {begin_ + pos, static_cast<std::size_t>(p_ - begin_) - pos};
  }

  Result<std::uint8_t> u8();
  Result<std::uint64_t> var_uint();           // up to 64 bits
  Result<std::uint32_t> var_uint32();         // fails for values >= 2^32
  Result<double> var_int_as_double();         // lib0 readVarInt, magnitude up to 64 bits
  Result<std::string_view> string();          // UTF-8 checked; a view into the input
  Result<std::span<const std::uint8_t>> bytes_with_len();
  Result<std::span<const std::uint8_t>> take(std::size_t n);
  Result<Any> any(std::size_t depth = 0);

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
};

// Error constructors with the library's texts.
std::unexpected<Error> err_end_of_buffer(std::size_t expected);
std::unexpected<Error> err_varint();
std::unexpected<Error> err_unexpected_value();

// Any encoding on its own (lib0 writeAny / readAny).
Bytes encode_any(const Any& v);
Result<Any> decode_any(std::span<const std::uint8_t> in);

}  // namespace vantreo::ydoc
