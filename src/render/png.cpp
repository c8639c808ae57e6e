#include "render/png.hpp"

#include <libdeflate.h>

#include <array>
#include <cstdlib>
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

inline std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return std::uint8_t(a);
  return pb <= pc ? std::uint8_t(b) : std::uint8_t(c);
}

inline unsigned cost(std::uint8_t v) { return v < 128 ? v : 256u - v; }

// Filters one row with each type and keeps the cheapest (sum of |signed byte|).
void filter_row(const std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::uint8_t* out,
                std::array<std::vector<std::uint8_t>, 5>& scratch) {
  constexpr std::size_t bpp = 4;
  unsigned long best_cost = ~0ul;
  int best = 0;
  for (int type = 0; type < 5; ++type) {
    auto& f = scratch[type];
    unsigned long sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = prev ? prev[i] : 0;
      const int c = (prev && i >= bpp) ? prev[i - bpp] : 0;
      std::uint8_t v;
      switch (type) {
        case 0: v = row[i]; break;
        case 1: v = std::uint8_t(row[i] - a); break;
        case 2: v = std::uint8_t(row[i] - b); break;
        case 3: v = std::uint8_t(row[i] - ((a + b) >> 1)); break;
        default: v = std::uint8_t(row[i] - paeth(a, b, c)); break;
      }
      f[i] = v;
      sum += cost(v);
    }
    if (sum < best_cost) {
      best_cost = sum;
      best = type;
    }
  }
  out[0] = std::uint8_t(best);
  std::copy(scratch[best].begin(), scratch[best].begin() + std::ptrdiff_t(n), out + 1);
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::expected<std::string, std::string> encode_png(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  const std::size_t stride = std::size_t(width) * 4;
  if (width == 0 || height == 0 || rgba.size() != stride * height) return std::unexpected(std::string("invalid image size"));
  std::vector<std::uint8_t> filtered((stride + 1) * height);
  std::array<std::vector<std::uint8_t>, 5> scratch;
  for (auto& s : scratch) s.resize(stride);
  const auto* px = reinterpret_cast<const std::uint8_t*>(rgba.data());
  for (std::uint32_t y = 0; y < height; ++y)
    filter_row(px + y * stride, y ? px + (y - 1) * stride : nullptr, stride, filtered.data() + y * (stride + 1), scratch);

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
