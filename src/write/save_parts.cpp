#include "write/save_parts.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "opc/relationships.hpp"

namespace vantreo::write {

namespace {

// Names are indexed in their normal form, as the archive checks them: a part
// stored as "_rels/./.rels" is the one a save writes as "_rels/.rels".
std::string key_of(std::string_view name) {
  name = opc::strip_leading_slashes(name);
  auto normal = opc::normalize_zip_path(name);
  return opc::part_key(normal ? *normal : name);
}

// The name a regenerated part is written under: its stored one when that is
// in normal form but for Windows separators (which readers take as "/"),
// else the normal form, so that no other entry of the archive can share it
// once normalised.
std::string written_name(const std::string& stored) {
  auto normal = opc::normalize_zip_path(stored);
  if (!normal) return stored;
  if (stored.size() == normal->size() && stored.find('\\') != std::string::npos) {
    std::string slashed = stored;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (slashed == *normal) return stored;
  }
  return std::move(*normal);
}

}  // namespace

SaveParts SaveParts::from_source(const std::vector<opc::PackagePart>& parts) {
  SaveParts s;
  s.parts_.reserve(parts.size() + 8);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    s.parts_.push_back(Entry{Kind::Source, parts[i].name, parts[i].data, nullptr});
    auto [it, fresh] = s.index_.insert_or_assign(key_of(parts[i].name), i);
    s.shadowed_ = s.shadowed_ || !fresh;
    total += parts[i].data.size();
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t doubled = total > kMax / 2 ? kMax : total * 2;
  s.budget_ = doubled > kMax - kSaveBudgetHeadroom ? kMax : doubled + kSaveBudgetHeadroom;
  return s;
}

opc::SpreadsheetResult<void> SaveParts::put_generated(std::string name, std::string bytes) {
  const std::size_t size = bytes.size();
  return put(std::move(name), Entry{Kind::Generated, {}, opc::SharedBytes(std::move(bytes)), nullptr}, size);
}

opc::SpreadsheetResult<void> SaveParts::put_generated(std::string name, std::shared_ptr<const opc::PartPieces> pieces) {
  const std::uint64_t fresh = pieces->size() - pieces->kept_size();
  return put(std::move(name), Entry{Kind::Generated, {}, {}, std::move(pieces)}, fresh);
}

opc::SpreadsheetResult<void> SaveParts::put(std::string name, Entry entry, std::uint64_t charged) {
  if (budget_ < charged && held_) {
    const std::uint64_t held = std::exchange(held_, nullptr)();
    budget_ = held > std::numeric_limits<std::uint64_t>::max() - budget_ ? std::numeric_limits<std::uint64_t>::max()
                                                                         : budget_ + held;
  }
  if (budget_ < charged) {
    return opc::fail(opc::SpreadsheetError::unsupported_edit("generated parts exceeded the save budget"));
  }
  budget_ -= charged;
  std::string key = key_of(name);
  if (auto at = position_of(name)) {
    Entry& e = parts_[*at];
    e.name = written_name(e.name);
    e.kind = entry.kind;
    e.data = std::move(entry.data);
    e.pieces = std::move(entry.pieces);
    return {};
  }
  index_.emplace(std::move(key), parts_.size());
  entry.name = std::move(name);
  parts_.push_back(std::move(entry));
  return {};
}

std::optional<std::size_t> SaveParts::position_of(std::string_view name) const {
  auto it = index_.find(key_of(name));
  std::optional<std::size_t> at;
  if (it != index_.end()) at = it->second;
  if (!shadowed_) return at;
  auto bare = [](std::string_view n) {
    while (!n.empty() && n.front() == '/') n.remove_prefix(1);
    return n;
  };
  if (at && bare(parts_[*at].name) == bare(name)) return at;
  for (std::size_t i = 0; i < parts_.size(); ++i)
    if (parts_[i].kind != Kind::Removed && bare(parts_[i].name) == bare(name)) return i;
  return at;
}

void SaveParts::remove(std::string_view name) {
  auto at = position_of(name);
  if (!at) return;
  parts_[*at] = Entry{Kind::Removed, {}, {}, nullptr};
  auto it = index_.find(key_of(name));
  if (it != index_.end() && it->second == *at) index_.erase(it);
}

std::optional<std::string_view> SaveParts::find(std::string_view name) const {
  auto at = position_of(name);
  if (!at || parts_[*at].pieces) return std::nullopt;
  return parts_[*at].data.view();
}

std::string SaveParts::name_for(std::string_view name) const {
  if (auto at = position_of(name)) return written_name(parts_[*at].name);
  return std::string(opc::strip_leading_slashes(name));
}

std::vector<opc::PackagePart> SaveParts::into_parts() && {
  std::vector<opc::PackagePart> out;
  out.reserve(parts_.size());
  for (Entry& e : parts_) {
    if (e.kind == Kind::Removed) continue;
    opc::PackagePart part{std::move(e.name), std::move(e.data)};
    part.pieces = std::move(e.pieces);
    out.push_back(std::move(part));
  }
  index_.clear();
  return out;
}

}  // namespace vantreo::write
