#include "calc/catalog/catalog.hpp"

#include <algorithm>
#include <array>

#include "base/unicode.hpp"

namespace vantreo::calc {

namespace {

// Entries live above the evaluator; down here a row shows only how its
// entry is spelled, and `none` marks one the function does not have.
constexpr bool given(std::string_view entry) noexcept { return entry != "none"; }

constexpr FunctionInfo kFunctions[] = {
#define VANTREO_FUNCTION(id, name, alias, min, max, lifting, flags, prefix, scalar, flag, array, reference) \
  {name, alias, min, max, Lifting::lifting, std::uint8_t((flags) | (given(#reference) ? kReturnsReference : 0)), \
   FilePrefix::prefix, given(#scalar), given(#array)},
#include "calc/catalog/functions.def"
#undef VANTREO_FUNCTION
};
static_assert(std::size(kFunctions) == kCatalogSize);

constexpr bool prefixed_aliases_given() {
  for (const FunctionInfo& f : kFunctions)
    if (f.prefix == FilePrefix::XlfnAlias && f.alias.empty()) return false;
  return true;
}
static_assert(prefixed_aliases_given());

constexpr bool scalar_rows_first() {
  for (std::size_t i = 0; i < kCatalogSize; ++i)
    if (kFunctions[i].scalar != (i < kFunctionCount)) return false;
  return true;
}
static_assert(scalar_rows_first());

struct NameRow {
  std::string_view name;
  std::uint8_t id;
  constexpr bool operator<(const NameRow& o) const noexcept { return name < o.name; }
};

constexpr std::size_t kAliasCount = [] {
  std::size_t n = 0;
  for (const FunctionInfo& f : kFunctions) n += !f.alias.empty();
  return n;
}();

// Every name and alias, sorted by bytes for binary search.
constexpr auto kNameIndex = [] {
  std::array<NameRow, kCatalogSize + kAliasCount> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < kCatalogSize; ++i) {
    out[n++] = {kFunctions[i].name, static_cast<std::uint8_t>(i)};
    if (!kFunctions[i].alias.empty()) out[n++] = {kFunctions[i].alias, static_cast<std::uint8_t>(i)};
  }
  std::sort(out.begin(), out.end());
  return out;
}();

constexpr bool names_unique() {
  for (std::size_t i = 1; i < kNameIndex.size(); ++i)
    if (!(kNameIndex[i - 1] < kNameIndex[i])) return false;
  return true;
}
static_assert(names_unique());

constexpr std::size_t kLongestName = [] {
  std::size_t n = 0;
  for (const NameRow& r : kNameIndex) n = std::max(n, r.name.size());
  return n;
}();

constexpr std::uint8_t kFirst[] = {0};
constexpr std::uint8_t kSecond[] = {1};
constexpr std::uint8_t kCountIfs[] = {1, 3, 5, 7, 9};
constexpr std::uint8_t kSumIfs[] = {2, 4, 6, 8, 10};

}  // namespace

const FunctionInfo& function_info(std::uint8_t id) noexcept { return kFunctions[id]; }

bool drop_file_prefix(std::string_view& s, std::string_view prefix) noexcept {
  // Most names carry no prefix: the leading underscore decides cheaply.
  if (s.size() < prefix.size() || s[0] != '_') return false;
  if (!base::ascii_iequals(s.substr(0, prefix.size()), prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::string_view file_prefix(const FunctionInfo& f, std::string_view bare) noexcept {
  static constexpr std::string_view kFutureWorksheet = "_xlfn._xlws.";
  static_assert(kFutureWorksheet.substr(0, kFuturePrefix.size()) == kFuturePrefix &&
                kFutureWorksheet.substr(kFuturePrefix.size()) == kWorksheetPrefix);
  switch (f.prefix) {
    case FilePrefix::None: break;
    case FilePrefix::Xlfn:
    case FilePrefix::XlfnLet:
    case FilePrefix::XlfnLambda:
      if (base::ascii_iequals(bare, f.name)) return kFuturePrefix;
      break;
    case FilePrefix::XlfnAlias:
      if (!f.alias.empty() && base::ascii_iequals(bare, f.alias)) return kFuturePrefix;
      break;
    case FilePrefix::XlfnXlws: return kFutureWorksheet;
  }
  return {};
}

std::optional<std::uint8_t> find_function(std::string_view name) noexcept {
  if (drop_file_prefix(name, kFuturePrefix)) drop_file_prefix(name, kWorksheetPrefix);
  if (name.empty() || name.size() > kLongestName) return std::nullopt;
  // Bytes outside ASCII never match a catalogue name, valid UTF-8 or not.
  char buf[kLongestName];
  std::transform(name.begin(), name.end(), buf, [](char c) { return base::ascii_upper(c); });
  const NameRow key{std::string_view(buf, name.size()), 0};
  auto it = std::lower_bound(kNameIndex.begin(), kNameIndex.end(), key);
  if (it == kNameIndex.end() || it->name != key.name) return std::nullopt;
  return it->id;
}

std::uint8_t function_id_by_name(std::string_view name) noexcept {
  auto id = find_function(name);
  return id && *id < kFunctionCount ? *id : kUnknownFunctionId;
}

std::string_view function_name(std::uint8_t id) noexcept {
  return id < kCatalogSize ? kFunctions[id].name : std::string_view();
}

bool is_array_function_name(std::string_view written) noexcept {
  auto id = find_function(written);
  return id && kFunctions[*id].array;
}

std::optional<std::span<const std::uint8_t>> lifted_positions(Lifting lifting) noexcept {
  switch (lifting) {
    case Lifting::First: return kFirst;
    case Lifting::Second: return kSecond;
    case Lifting::CountIfsCriteria: return kCountIfs;
    case Lifting::SumIfsCriteria: return kSumIfs;
    case Lifting::None:
    case Lifting::Every: break;
  }
  return std::nullopt;
}

}  // namespace vantreo::calc
