#include "opc/package.hpp"

#include "base/unicode.hpp"
#include "opc/deflate_splice.hpp"

#include <fmt/format.h>
#include <libdeflate.h>

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace vantreo::opc {

namespace {
using Msg = Unexpected<std::string>;

bool dir_name(std::string_view n) { return !n.empty() && (n.back() == '/' || n.back() == '\\'); }

std::uint32_t crc_of(std::string_view data) { return libdeflate_crc32(0, data.data(), data.size()); }

int level_for(std::uint64_t size) { return size >= kFastDeflateFrom ? kDeflateFastestLevel : kDeflateDefaultLevel; }

Expected<void, std::string> write_fresh(ZipWriter& writer, std::string_view name, std::string_view data) {
  if (name.size() > 0xFFFF) return Msg(fmt::format("start_file {}: entry name too long", name));
  const int level = level_for(data.size());
  if (auto r = writer.add_file(name, data, level); !r) return Msg(fmt::format("write {}: {}", name, r.error()));
  return {};
}

// Raw-copies the entry named `name` when its bytes equal `data`. The CRC is
// checked before inflating.
Expected<bool, std::string> copy_if_unchanged(const ZipArchive& source, ZipWriter& writer, std::string_view name,
                                              std::string_view data) {
  auto index = source.find(name);
  if (!index) return false;
  const ZipEntryInfo& info = source.entry(*index);
  if (info.is_dir() || info.uncompressed_size != data.size()) return false;
  if (crc_of(data) != info.crc32) return false;
  auto reader = source.open_entry(*index);
  if (!reader) return false;
  std::string chunk(std::min(kCompareChunk, std::max<std::size_t>(data.size(), 1)), '\0');
  std::size_t pos = 0;
  for (;;) {
    auto got = reader->read(chunk.data(), chunk.size());
    if (!got) return false;
    if (*got == 0) break;
    if (*got > data.size() - pos) return false;
    if (std::string_view(chunk.data(), *got) != data.substr(pos, *got)) return false;
    pos += *got;
  }
  if (pos != data.size()) return false;
  if (auto r = writer.raw_copy(source, *index, name); !r) return Msg(fmt::format("copy {}: {}", name, r.error()));
  return true;
}
// Raw-copies the entry of the part's name when the part's bytes equal what
// it inflates to: compared with the source part read from it when there is
// one (a difference near the start is found at once), else as
// copy_if_unchanged does.
Expected<bool, std::string> copy_unless_changed(
    const ZipArchive& source, ZipWriter& writer, const PackagePart& part,
    const std::unordered_map<std::string_view, const PackagePart*>& source_by_name) {
  auto old = source_by_name.find(part.name);
  if (old == source_by_name.end()) return copy_if_unchanged(source, writer, part.name, part.data);
  auto index = source.find(part.name);
  if (!index) return false;
  const ZipEntryInfo& info = source.entry(*index);
  if (info.is_dir() || info.uncompressed_size != old->second->data.size() || part.data.view() != old->second->data.view())
    return false;
  if (auto r = writer.raw_copy(source, *index, part.name); !r) return Msg(fmt::format("copy {}: {}", part.name, r.error()));
  return true;
}
// Writes the entry `name` of `size` bytes as `splice` appends its deflate
// stream; reports whether it did. A source stream that will not splice (or
// is corrupt) is left to a fresh deflate.
template <class Splice>
Expected<bool, std::string> write_spliced(ZipWriter& writer, std::string_view name, std::uint64_t size,
                                          Splice&& splice) {
  auto written =
      writer.add_deflated_with(name, size, [&](std::string& out) -> Expected<std::optional<std::uint32_t>, std::string> {
        auto crc = splice(out);
        if (!crc) return std::optional<std::uint32_t>();
        return *crc;
      });
  if (!written) return Msg(fmt::format("write {}: {}", name, written.error()));
  return *written;
}

// Writes a big edited part by keeping the source entry's compressed blocks
// around the change (see splice_deflate); reports whether it did. A source
// entry that will not splice is left to a fresh deflate.
Expected<bool, std::string> splice_from_source(
    const ZipArchive& source, ZipWriter& writer, const PackagePart& part,
    const std::unordered_map<std::string_view, const PackagePart*>& source_by_name) {
  if (part.data.size() < kMinSplicedReuse) return false;
  auto old = source_by_name.find(part.name);
  auto index = source.find(part.name);
  if (old == source_by_name.end() || !index) return false;
  const ZipEntryInfo& info = source.entry(*index);
  if (info.method != kZipDeflated || info.uncompressed_size != old->second->data.size()) return false;
  auto raw = source.raw_data(*index);
  if (!raw) return false;
  const SpliceSource from{*raw, old->second->data, info.crc32, old->second->blocks.get()};
  return write_spliced(writer, part.name, part.data.size(), [&](std::string& out) {
    return splice_deflate_into(out, from, part.data, level_for(part.data.size()));
  });
}

// Writes a part held as pieces of its source part: a raw copy when the
// pieces read as the source, else a splice when the part is big; reports
// whether it did. Only pieces of the very source part read for the entry of
// the part's name count.
Expected<bool, std::string> write_pieces(const ZipArchive& source, ZipWriter& writer, const PackagePart& part,
                                         const std::unordered_map<std::string_view, const PackagePart*>& source_by_name) {
  const PartPieces& pieces = *part.pieces;
  auto old = source_by_name.find(part.name);
  auto index = source.find(part.name);
  if (old == source_by_name.end() || !index || !old->second->data.same_buffer(pieces.source())) return false;
  const ZipEntryInfo& info = source.entry(*index);
  const std::string_view before = old->second->data.view();
  if (info.is_dir() || info.uncompressed_size != before.size()) return false;
  const std::vector<std::string_view> views = pieces.views();
  if (pieces_equal_text(before, views)) {
    if (auto r = writer.raw_copy(source, *index, part.name); !r)
      return Msg(fmt::format("copy {}: {}", part.name, r.error()));
    return true;
  }
  if (pieces.size() < kMinSplicedReuse || info.method != kZipDeflated) return false;
  auto raw = source.raw_data(*index);
  if (!raw) return false;
  const SpliceSource from{*raw, before, info.crc32, old->second->blocks.get()};
  return write_spliced(writer, part.name, pieces.size(), [&](std::string& out) {
    return splice_pieces_into(out, from, views, level_for(pieces.size()));
  });
}
}  // namespace

void PartPieces::keep(std::string_view kept) {
  if (kept.empty()) return;
  const std::string_view src = source_.view();
  if (kept.data() < src.data() || kept.data() + kept.size() > src.data() + src.size()) {
    fresh_.append(kept);
    return;
  }
  if (fresh_.size() > fresh_mark_) runs_.push_back({fresh_mark_, fresh_.size() - fresh_mark_, false});
  fresh_mark_ = fresh_.size();
  runs_.push_back({static_cast<std::size_t>(kept.data() - src.data()), kept.size(), true});
  kept_size_ += kept.size();
}

std::vector<std::string_view> PartPieces::views() const {
  std::vector<std::string_view> out;
  out.reserve(runs_.size() + 1);
  const std::string_view src = source_.view(), fresh = fresh_;
  for (const Run& r : runs_) out.push_back((r.kept ? src : fresh).substr(r.offset, r.size));
  if (fresh_.size() > fresh_mark_) out.push_back(fresh.substr(fresh_mark_));
  return out;
}

std::string PartPieces::join() const {
  std::string out;
  out.reserve(static_cast<std::size_t>(size()));
  for (std::string_view v : views()) out += v;
  return out;
}

std::string_view PackagePart::bytes(std::string& scratch) const {
  if (!pieces) return data.view();
  scratch = pieces->join();
  return scratch;
}

std::string part_key(std::string_view name) {
  std::string key = base::ascii_lower(strip_leading_slashes(name));
  // Some writers store entries with Windows separators; read_package refuses
  // a package where that would make two entries one part.
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

PartList::PartList(std::vector<PackagePart> parts) : parts_(std::move(parts)) {
  by_name_.reserve(parts_.size());
  by_key_.reserve(parts_.size());
  for (std::size_t i = 0; i < parts_.size(); ++i) {
    by_name_.emplace(strip_leading_slashes(parts_[i].name), i);
    by_key_.emplace(part_key(parts_[i].name), i);
  }
}

const PackagePart* PartList::find(std::string_view name) const {
  auto it = by_name_.find(strip_leading_slashes(name));
  if (it != by_name_.end()) return &parts_[it->second];
  auto k = by_key_.find(part_key(name));
  return k == by_key_.end() ? nullptr : &parts_[k->second];
}

std::optional<std::string> normalize_zip_path(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (!s.empty() && s[0] == '/') return std::nullopt;
  if (s.size() > 1 && s[1] == ':') return std::nullopt;
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  bool any = false;
  while (pos <= s.size()) {
    std::size_t slash = s.find('/', pos);
    if (slash == std::string::npos) slash = s.size();
    std::string_view seg(s.data() + pos, slash - pos);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") {
      if (any) out += '/';
      out += seg;
      any = true;
    }
    pos = slash + 1;
  }
  if (!any) return std::nullopt;
  return out;
}

Expected<std::vector<PackagePart>, std::string> read_package(std::string_view bytes, const PackageLimits& limits) {
  if (bytes.size() > kMaxPackageBytes)
    return Msg(fmt::format("package is {} bytes, exceeds the {}-byte limit", bytes.size(), kMaxPackageBytes));
  auto archive = ZipArchive::open(bytes);
  if (!archive) {
    // Excel keeps an encrypted workbook, as it keeps a legacy .xls, in a
    // compound document rather than a ZIP package.
    if (bytes.starts_with(kCompoundDocumentMagic)) return Msg(std::string(kCompoundDocumentMessage));
    return Msg(fmt::format("bad zip: {}", archive.error()));
  }
  const std::size_t n = archive->size();
  if (n > limits.max_entries) return Msg(fmt::format("zip entry count exceeds {}", limits.max_entries));
  std::vector<PackagePart> parts;
  parts.reserve(n);
  std::unordered_set<std::string> seen, keys;
  std::uint64_t total = 0;
  std::string buf;
  for (std::size_t i = 0; i < n; ++i) {
    const ZipEntryInfo& info = archive->entry(i);
    auto reader = archive->open_entry(i);
    if (!reader) return Msg(fmt::format("bad zip entry: {}", reader.error()));
    if (dir_name(info.name)) continue;
    auto norm = normalize_zip_path(info.name);
    if (!norm) return Msg(fmt::format("unsafe zip entry path: {}", info.name));
    // Part names are compared without regard to case: two entries of one
    // key would be one part to every lookup, and a save would keep only one.
    std::string key = base::ascii_lower(*norm);
    if (!seen.insert(std::move(*norm)).second) {
      return Msg(fmt::format("duplicate normalized zip entry path: {}", info.name));
    }
    if (!keys.insert(std::move(key)).second) return Msg(fmt::format("two entries name part {}", info.name));
    const std::uint64_t remaining = limits.max_inflated_bytes - total;
    if (info.uncompressed_size >= kMinSplicedReuse) reader->record_blocks();
    auto over = read_capped(*reader, remaining, buf);
    if (!over) return Msg(fmt::format("read failed for {}: {}", info.name, over.error()));
    if (*over) return Msg(fmt::format("inflated size exceeds {} bytes", limits.max_inflated_bytes));
    total += buf.size();
    // Hand the buffer over when it is tight; otherwise copy it to drop the
    // slack and keep the buffer for the next entry.
    if (buf.capacity() - buf.size() > buf.size() / 8) {
      parts.push_back(PackagePart{info.name, SharedBytes(std::string(buf)), reader->take_blocks()});
    } else {
      parts.push_back(PackagePart{info.name, SharedBytes(std::move(buf)), reader->take_blocks()});
      buf = std::string();
    }
  }
  return parts;
}

Expected<void, std::string> validate_part_list(const std::vector<PackagePart>& parts, const PackageLimits& limits) {
  if (parts.size() > limits.max_entries) return Msg(fmt::format("zip entry count exceeds {}", limits.max_entries));
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  for (const PackagePart& p : parts) {
    auto norm = normalize_zip_path(p.name);
    if (!norm) return Msg(fmt::format("unsafe zip entry path: {}", p.name));
    if (!seen.insert(std::move(*norm)).second) {
      return Msg(fmt::format("duplicate normalized zip entry path: {}", p.name));
    }
    std::uint64_t len = p.size();
    if (len > limits.max_inflated_bytes - total) {
      return Msg(fmt::format("inflated size exceeds {} bytes", limits.max_inflated_bytes));
    }
    total += len;
  }
  return {};
}

Expected<void, std::string> write_part(ZipWriter& writer, std::string_view name, std::string_view data) {
  return write_fresh(writer, name, data);
}

Expected<bool, std::string> copy_part_if_unchanged(const ZipArchive& source, ZipWriter& writer, std::string_view name,
                                                   std::string_view data) {
  return copy_if_unchanged(source, writer, name, data);
}

Expected<std::string, std::string> write_package(const std::vector<PackagePart>& parts) {
  if (auto v = validate_part_list(parts); !v) return Msg(std::move(v.error()));
  ZipWriter writer;
  std::string joined;
  for (const PackagePart& p : parts) {
    if (auto r = write_part(writer, p.name, p.bytes(joined)); !r) return Msg(std::move(r.error()));
  }
  auto out = writer.finish();
  if (!out) return Msg(fmt::format("finish: {}", out.error()));
  return std::move(*out);
}

Expected<std::string, std::string> write_package_patched(const std::vector<PackagePart>& parts,
                                                         std::optional<std::string_view> source,
                                                         std::span<const PackagePart> source_parts) {
  if (auto v = validate_part_list(parts); !v) return Msg(std::move(v.error()));
  if (source) {
    auto archive = ZipArchive::open(*source);
    if (archive && archive->size() <= kMaxZipEntries) {
      // Only looked up by buffer; output order follows `parts`.
      std::unordered_map<const void*, const PackagePart*> read_from_source;
      read_from_source.reserve(source_parts.size());
      for (const PackagePart& sp : source_parts)
        if (sp.data.buffer_id()) read_from_source.emplace(sp.data.buffer_id(), &sp);
      std::unordered_map<std::string_view, const PackagePart*> source_by_name;
      for (const PackagePart& sp : source_parts) source_by_name.emplace(sp.name, &sp);
      ZipWriter writer;
      // A small edit writes about the source's size.
      writer.reserve(source->size() + kCompareChunk);
      for (const PackagePart& p : parts) {
        if (auto it = read_from_source.find(p.data.buffer_id()); p.data.buffer_id() && it != read_from_source.end() &&
                                                                  it->second->name == p.name) {
          auto index = archive->find(p.name);
          if (index && !archive->entry(*index).is_dir() && archive->entry(*index).uncompressed_size == p.data.size()) {
            if (auto r = writer.raw_copy(*archive, *index, p.name); !r)
              return Msg(fmt::format("copy {}: {}", p.name, r.error()));
            continue;
          }
        }
        // A part held as pieces that cannot be written from them is joined
        // and takes the road of any other part.
        std::optional<PackagePart> joined;
        if (p.pieces) {
          auto written = write_pieces(*archive, writer, p, source_by_name);
          if (!written) return Msg(std::move(written.error()));
          if (*written) continue;
          joined = PackagePart{p.name, SharedBytes(p.pieces->join())};
        }
        const PackagePart& part = joined ? *joined : p;
        auto copied = copy_unless_changed(*archive, writer, part, source_by_name);
        if (!copied) return Msg(std::move(copied.error()));
        if (*copied) continue;
        auto spliced = splice_from_source(*archive, writer, part, source_by_name);
        if (!spliced) return Msg(std::move(spliced.error()));
        if (!*spliced) {
          if (auto r = write_fresh(writer, part.name, part.data); !r) return Msg(std::move(r.error()));
        }
      }
      auto out = writer.finish();
      if (!out) return Msg(fmt::format("finish: {}", out.error()));
      return std::move(*out);
    }
  }
  return write_package(parts);
}

bool name_set_contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace vantreo::opc
