#include "render/png.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace vantreo::render {
namespace {

void put32(std::string& out, std::uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

void chunk(std::string& out, const char* type, std::string_view data) {
  put32(out, std::uint32_t(data.size()));
  const std::size_t from = out.size();
  out.append(type, 4);
  out.append(data);
  const std::uint32_t crc = libdeflate_crc32(0, out.data() + from, out.size() - from);
  put32(out, crc);
}

// |v| of the filtered byte read as signed.
inline unsigned cost(std::uint8_t v) { return unsigned(std::abs(int(std::int8_t(v)))); }

constexpr std::size_t kBpp = 4;

// Sub against Up by the sum of absolute signed filtered bytes; the other
// filters seldom win on sheet pictures and cost far more to score. Kept free
// of branches so that it vectorises.
bool sub_is_cheaper(const std::uint8_t* __restrict row, const std::uint8_t* __restrict up, std::size_t n) {
  unsigned sub = 0, vert = 0;
  for (std::size_t i = kBpp; i < n; ++i) {
    sub += cost(std::uint8_t(row[i] - row[i - kBpp]));
    vert += cost(std::uint8_t(row[i] - up[i]));
  }
  for (std::size_t i = 0; i < std::min(n, kBpp); ++i) {
    sub += cost(row[i]);
    vert += cost(std::uint8_t(row[i] - up[i]));
  }
  return sub < vert;
}

// Filters one row: Up for a row equal to the one above (all zeros) and, by
// the cheaper estimate, Sub or Up otherwise; the first row has no row above
// and takes Sub.
void filter_row(const std::uint8_t* __restrict row, const std::uint8_t* __restrict up, std::size_t n,
                std::uint8_t* __restrict out) {
  std::uint8_t* __restrict o = out + 1;
  if (up && std::memcmp(row, up, n) == 0) {
    out[0] = 2;
    std::memset(o, 0, n);
    return;
  }
  const std::size_t head = std::min(n, kBpp);
  if (!up || sub_is_cheaper(row, up, n)) {
    out[0] = 1;
    for (std::size_t i = 0; i < head; ++i) o[i] = row[i];
    for (std::size_t i = kBpp; i < n; ++i) o[i] = std::uint8_t(row[i] - row[i - kBpp]);
  } else {
    out[0] = 2;
    for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(row[i] - up[i]);
  }
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::expected<std::string, std::string> encode_png(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  const std::size_t stride = std::size_t(width) * 4;
  if (width == 0 || height == 0 || rgba.size() != stride * height) return std::unexpected(std::string("invalid image size"));
  // Written in full before it is read: no zero fill.
  const std::size_t filtered_size = (stride + 1) * height;
  auto filtered = std::make_unique_for_overwrite<std::uint8_t[]>(filtered_size);
  const auto* px = reinterpret_cast<const std::uint8_t*>(rgba.data());
  for (std::uint32_t y = 0; y < height; ++y)
    filter_row(px + std::size_t(y) * stride, y ? px + std::size_t(y - 1) * stride : nullptr, stride,
               filtered.get() + std::size_t(y) * (stride + 1));

  // One compressor per thread, kept: allocating one costs more than a small picture.
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> comp;
  if (!comp) comp.reset(libdeflate_alloc_compressor(1));
  if (!comp) return std::unexpected(std::string("cannot allocate the deflate compressor"));
  const std::size_t bound = libdeflate_zlib_compress_bound(comp.get(), filtered_size);
  auto idat = std::make_unique_for_overwrite<char[]>(bound);
  const std::size_t n = libdeflate_zlib_compress(comp.get(), filtered.get(), filtered_size, idat.get(), bound);
  if (n == 0) return std::unexpected(std::string("deflate output exceeded its bound"));
  filtered.reset();

  // Chunks hold at most 2^31 - 1 bytes.
  constexpr std::size_t kMaxChunk = std::size_t(1) << 30;
  std::string out;
  out.reserve(8 + 25 + n + 12 * (n / kMaxChunk + 1) + 12);
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.append({char(8), char(6), char(0), char(0), char(0)});
  chunk(out, "IHDR", ihdr);
  const std::string_view data(idat.get(), n);
  for (std::size_t at = 0; at < n; at += kMaxChunk) chunk(out, "IDAT", data.substr(at, kMaxChunk));
  chunk(out, "IEND", {});
  return out;
}

}  // namespace vantreo::render
