#include "write/save_parts.hpp"

#include <limits>

#include "opc/relationships.hpp"

namespace vantreo::write {

SaveParts SaveParts::from_source(const std::vector<opc::PackagePart>& parts) {
  SaveParts s;
  s.parts_.reserve(parts.size() + 8);
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    s.parts_.push_back(Entry{Kind::Source, parts[i].name, parts[i].data});
    s.index_[opc::part_key(parts[i].name)] = i;
    total += parts[i].data.size();
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t doubled = total > kMax / 2 ? kMax : total * 2;
  s.budget_ = doubled > kMax - kSaveBudgetHeadroom ? kMax : doubled + kSaveBudgetHeadroom;
  return s;
}

opc::SpreadsheetResult<void> SaveParts::put_generated(std::string name, std::string bytes) {
  if (budget_ < bytes.size()) {
    return opc::fail(opc::SpreadsheetError::unsupported_edit("generated parts exceeded the save budget"));
  }
  budget_ -= bytes.size();
  std::string key = opc::part_key(name);
  auto it = index_.find(key);
  if (it != index_.end()) {
    Entry& e = parts_[it->second];
    e.kind = Kind::Generated;
    e.data = opc::SharedBytes(std::move(bytes));
    return {};
  }
  index_.emplace(std::move(key), parts_.size());
  parts_.push_back(Entry{Kind::Generated, std::move(name), opc::SharedBytes(std::move(bytes))});
  return {};
}

void SaveParts::remove(std::string_view name) {
  auto it = index_.find(opc::part_key(name));
  if (it == index_.end()) return;
  Entry& e = parts_[it->second];
  e = Entry{Kind::Removed, {}, {}};
  index_.erase(it);
}

std::optional<std::string_view> SaveParts::find(std::string_view name) const {
  auto it = index_.find(opc::part_key(name));
  if (it == index_.end()) return std::nullopt;
  return parts_[it->second].data.view();
}

std::vector<opc::PackagePart> SaveParts::into_parts() && {
  std::vector<opc::PackagePart> out;
  out.reserve(parts_.size());
  for (Entry& e : parts_) {
    if (e.kind == Kind::Removed) continue;
    out.push_back(opc::PackagePart{std::move(e.name), std::move(e.data)});
  }
  index_.clear();
  return out;
}

}  // namespace vantreo::write
