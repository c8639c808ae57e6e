/*
 * Turns a list of RawEntry records into the bytes of one archive, held in a string. build_zip
 * walks the entries in order, writing a local header, name and payload to one buffer and the
 * matching central directory record to a second, then joins the two and closes with the end
 * record. Values overridden in an entry replace the computed ones with no cross-check. raw_deflate
 * supplies the payload of entries marked for deflate, while deflate_zeros yields a stream a caller
 * can put in `compressed`.
 */
#pragma once
// Builds ZIP archives byte by byte so tests can craft what a normal writer
// would refuse to produce: bad checksums, lying sizes, unsafe names.
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <algorithm>
#include <vector>

namespace vantreo::opc::testing {

struct RawEntry {
  RawEntry(std::string n, std::string d = {}, bool z = false) : name(std::move(n)), data(std::move(d)), deflate(z) {}
  std::string name;
  std::string data;            // uncompressed
  bool deflate = false;
  std::optional<std::uint32_t> crc;        // override
  std::optional<std::uint32_t> usize;      // override of the declared size
  // Wins over `deflate`, which then only picks the method number, so method 8 can sit in front of
  // bytes that are no deflate stream. The checksum and declared size still come from `data` unless
  // they are overridden too.
  std::optional<std::string> compressed;   // use these bytes as the stored data
  std::uint16_t flags = 0;
};

inline std::string raw_deflate(const std::string& in, int level = Z_DEFAULT_COMPRESSION) {
  z_stream s{};
  // Negative window bits select raw deflate, without the zlib header and trailer, which is the
  // form ZIP entries carry.
  deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound covers the worst case for this input, so the one Z_FINISH call below can finish
  // the stream without an output loop.
  std::string out(deflateBound(&s, in.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A raw deflate stream of `count` zero bytes, built without materialising them.
inline std::string deflate_zeros(std::uint64_t count) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buf(1 << 16, '\0');
  std::uint64_t left = count;
  for (;;) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    s.next_in = reinterpret_cast<Bytef*>(zeros.data());
    s.avail_in = static_cast<uInt>(take);
    left -= take;
    // Z_FINISH goes with the last chunk only: 2.5 MiB is fed as 1, 1 and 0.5 MiB, the third one
    // finishing. A count of 0 finishes on the first pass with no input.
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A completely filled buffer may mean that deflate holds more output, so it is called again
    // until some space is left over.
    do {
      s.next_out = reinterpret_cast<Bytef*>(buf.data());
      s.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&s, flush);
      out.append(buf.data(), buf.size() - s.avail_out);
    } while (s.avail_out == 0);
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  }
  deflateEnd(&s);
  return out;
}

inline void put16(std::string& o, std::uint32_t v) {
  o += static_cast<char>(v & 0xFF);
  o += static_cast<char>((v >> 8) & 0xFF);
}
// Low byte first, as ZIP requires: 0x04034b50 becomes 50 4B 03 04.
inline void put32(std::string& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string build_zip(const std::vector<RawEntry>& entries) {
  std::string out, cd;
  for (const RawEntry& e : entries) {
    std::string stored = e.compressed ? *e.compressed : (e.deflate ? raw_deflate(e.data) : e.data);
    std::uint32_t crc = e.crc ? *e.crc : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    std::uint32_t usize = e.usize ? *e.usize : static_cast<std::uint32_t>(e.data.size());
    std::uint16_t method = e.deflate ? 8 : 0;
    // Taken before the local header is appended, because the central directory must point at the
    // start of that header.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, method);
    // Time and date are constants, so equal entries give equal bytes.
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, usize);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += stored;
    put32(cd, 0x02014b50);
    put16(cd, 20);
    put16(cd, 20);
    put16(cd, e.flags);
    put16(cd, method);
    put16(cd, 0);
    put16(cd, 0x21);
    put32(cd, crc);
    put32(cd, static_cast<std::uint32_t>(stored.size()));
    put32(cd, usize);
    put16(cd, static_cast<std::uint32_t>(e.name.size()));
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put16(cd, 0);
    put32(cd, 0);
    put32(cd, offset);
    cd += e.name;
  }
  // Must be read before `cd` is appended; afterwards out.size() would give the directory's end.
  std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += cd;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(cd.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

}  // namespace vantreo::opc::testing
