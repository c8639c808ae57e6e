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

inline int paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  return (pa <= pb && pa <= pc) ? a : bc;
}

// |v| of the filtered byte read as signed.
inline unsigned cost(std::uint8_t v) { return v < 128 ? v : 256u - v; }

constexpr std::size_t kBpp = 4;

// Filters one row with each type and keeps the cheapest by the sum of
// absolute signed bytes; a row equal to the one above is Up at no cost.
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* out) {
  if (prev && std::memcmp(row, prev, n) == 0) {
    out[0] = 2;
    std::memset(out + 1, 0, n);
    return;
  }
  static const std::vector<std::uint8_t> zero_row(1 << 16, 0);
  std::vector<std::uint8_t> zeros;
  const std::uint8_t* up = prev;
  if (!up) {
    if (n <= zero_row.size()) {
      up = zero_row.data();
    } else {
      zeros.assign(n, 0);
      up = zeros.data();
    }
  }
  unsigned sums[5] = {0, 0, 0, 0, 0};
  auto score = [&](std::size_t i, int a, int c) {
    const int x = row[i], b = up[i];
    sums[0] += cost(std::uint8_t(x));
    sums[1] += cost(std::uint8_t(x - a));
    sums[2] += cost(std::uint8_t(x - b));
    sums[3] += cost(std::uint8_t(x - ((a + b) >> 1)));
    sums[4] += cost(std::uint8_t(x - paeth(a, b, c)));
  };
  const std::size_t head = std::min(n, kBpp);
  for (std::size_t i = 0; i < head; ++i) score(i, 0, 0);
  for (std::size_t i = kBpp; i < n; ++i) score(i, row[i - kBpp], up[i - kBpp]);
  int best = 0;
  for (int t = 1; t < 5; ++t)
    if (sums[t] < sums[best]) best = t;
  std::uint8_t* o = out + 1;
  auto apply = [&](auto f) {
    for (std::size_t i = 0; i < head; ++i) o[i] = std::uint8_t(row[i] - f(0, up[i], 0));
    for (std::size_t i = kBpp; i < n; ++i) o[i] = std::uint8_t(row[i] - f(row[i - kBpp], up[i], up[i - kBpp]));
  };
  switch (best) {
    case 0: std::memcpy(o, row, n); break;
    case 1: apply([](int a, int, int) { return a; }); break;
    case 2: apply([](int, int b, int) { return b; }); break;
    case 3: apply([](int a, int b, int) { return (a + b) >> 1; }); break;
    default: apply([](int a, int b, int c) { return paeth(a, b, c); }); break;
  }
  out[0] = std::uint8_t(best);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::expected<std::string, std::string> encode_png(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  const std::size_t stride = std::size_t(width) * 4;
  if (width == 0 || height == 0 || rgba.size() != stride * height) return std::unexpected(std::string("invalid image size"));
  std::vector<std::uint8_t> filtered((stride + 1) * height);
  const auto* px = reinterpret_cast<const std::uint8_t*>(rgba.data());
  for (std::uint32_t y = 0; y < height; ++y)
    filter_row(px + std::size_t(y) * stride, y ? px + std::size_t(y - 1) * stride : nullptr, stride,
               filtered.data() + std::size_t(y) * (stride + 1));

  std::unique_ptr<libdeflate_compressor, CompressorFree> comp(libdeflate_alloc_compressor(1));
  if (!comp) return std::unexpected(std::string("cannot allocate the deflate compressor"));
  std::string idat(libdeflate_zlib_compress_bound(comp.get(), filtered.size()), '\0');
  const std::size_t n = libdeflate_zlib_compress(comp.get(), filtered.data(), filtered.size(), idat.data(), idat.size());
  if (n == 0) return std::unexpected(std::string("deflate output exceeded its bound"));
  idat.resize(n);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr.append({char(8), char(6), char(0), char(0), char(0)});
  chunk(out, "IHDR", ihdr);
  // Chunks hold at most 2^31 - 1 bytes.
  constexpr std::size_t kMaxChunk = std::size_t(1) << 30;
  for (std::size_t at = 0; at < idat.size(); at += kMaxChunk)
    chunk(out, "IDAT", std::string_view(idat).substr(at, kMaxChunk));
  chunk(out, "IEND", {});
  return out;
}

}  // namespace vantreo::render
