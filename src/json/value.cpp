#include "json/value.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vantreo::json {

namespace {

struct KeyLess {
  bool operator()(const Member& m, std::string_view k) const noexcept { return std::string_view(m.key) < k; }
};

}  // namespace

void Object::insert(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return;
  }
  members_.insert(it, Member{std::move(key), std::move(value)});
}

const Value* Object::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

Value* Object::find(std::string_view key) noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it != members_.end() && it->key == key) return &it->value;
  return nullptr;
}

std::optional<Value> Object::take(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return std::nullopt;
  Value v = std::move(it->value);
  members_.erase(it);
  return v;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->key != key) return false;
  members_.erase(it);
  return true;
}

std::size_t Object::size() const noexcept { return members_.size(); }
bool Object::empty() const noexcept { return members_.empty(); }
void Object::reserve(std::size_t n) { members_.reserve(n); }
Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
Object::const_iterator Object::end() const noexcept { return members_.end(); }

Object Object::from_unsorted(std::vector<Member> members) {
  Object o;
  if (std::is_sorted(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key <= b.key; })) {
    // Strictly ascending already: the common case of written-out objects.
    o.members_ = std::move(members);
    return o;
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  // Keep the last of each run of equal keys.
  std::size_t w = 0;
  for (std::size_t r = 0; r < members.size(); ++r) {
    if (r + 1 < members.size() && members[r + 1].key == members[r].key) continue;
    if (w != r) members[w] = std::move(members[r]);
    ++w;
  }
  members.resize(w);
  o.members_ = std::move(members);
  return o;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

Value Value::i64(std::int64_t v) noexcept {
  if (v >= 0) return u64(static_cast<std::uint64_t>(v));
  return Value(Repr(std::in_place_index<3>, v));
}

Value Value::f64(double v) noexcept {
  if (!std::isfinite(v)) return Value();
  return Value(Repr(std::in_place_index<4>, v));
}

double Value::number_as_f64() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64();
    default: return 0.0;
  }
}

bool Value::operator==(const Value& other) const {
  if (repr_.index() != other.repr_.index()) return false;
  if (kind() == Kind::F64) return std::bit_cast<std::uint64_t>(as_f64()) == std::bit_cast<std::uint64_t>(other.as_f64());
  return repr_ == other.repr_;
}

}  // namespace vantreo::json
