#include "ydoc/any.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace vantreo::ydoc {
namespace detail {

struct AnyHeap {
  std::atomic<std::uint32_t> refs{1};
};

// Strings and buffers: header followed by the bytes.
struct BlobHeap : AnyHeap {
  std::uint32_t size = 0;
  unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
  const unsigned char* data() const noexcept { return reinterpret_cast<const unsigned char*>(this + 1); }
};

// Arrays: header followed by the elements, in one allocation.
struct ArrayHeap : AnyHeap {
  std::uint32_t size = 0;
  Any* items() noexcept { return reinterpret_cast<Any*>(this + 1); }
  const Any* items() const noexcept { return reinterpret_cast<const Any*>(this + 1); }
};
static_assert(sizeof(ArrayHeap) % alignof(Any) == 0);

struct ObjectHeap : AnyHeap {
  std::vector<AnyField> fields;
};

namespace {
BlobHeap* make_blob(const void* p, std::size_t n) {
  if (n > 0xFFFFFFFFu) throw std::bad_alloc();
  void* mem = std::malloc(sizeof(BlobHeap) + n);
  if (!mem) throw std::bad_alloc();
  auto* h = new (mem) BlobHeap();
  h->size = static_cast<std::uint32_t>(n);
  if (n) std::memcpy(h->data(), p, n);
  return h;
}
}  // namespace

}  // namespace detail

using detail::ArrayHeap;
using detail::BlobHeap;
using detail::ObjectHeap;

void Any::retain() const noexcept { u_.h->refs.fetch_add(1, std::memory_order_relaxed); }

Any& Any::operator=(const Any& o) noexcept {
  if (this != &o) {
    if (o.kind_ >= Kind::String) o.u_.h->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    kind_ = o.kind_;
    u_ = o.u_;
  }
  return *this;
}

void Any::retain_prepaid(std::uint32_t n) const noexcept {
  if (kind_ >= Kind::String && n != 0) u_.h->refs.fetch_add(n, std::memory_order_relaxed);
}

void Any::release_prepaid(std::uint32_t n) const noexcept {
  if (kind_ >= Kind::String && n != 0) u_.h->refs.fetch_sub(n, std::memory_order_release);
}

void Any::release_heap() noexcept {
  detail::AnyHeap* h = u_.h;
  if (h->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  switch (kind_) {
    case Kind::String:
    case Kind::Bytes: {
      auto* b = static_cast<BlobHeap*>(h);
      b->~BlobHeap();
      std::free(b);
      break;
    }
    case Kind::Array: {
      auto* a = static_cast<ArrayHeap*>(h);
      std::destroy_n(a->items(), a->size);
      a->~ArrayHeap();
      std::free(a);
      break;
    }
    case Kind::Object:
      delete static_cast<ObjectHeap*>(h);
      break;
    default:
      break;
  }
  kind_ = Kind::Undefined;
  u_.i = 0;
}

Any Any::string(std::string_view s) {
  Any a;
  a.u_.h = detail::make_blob(s.data(), s.size());
  a.kind_ = Kind::String;
  return a;
}
Any Any::bytes(std::span<const std::uint8_t> b) {
  Any a;
  a.u_.h = detail::make_blob(b.data(), b.size());
  a.kind_ = Kind::Bytes;
  return a;
}
namespace {
// An array payload of n elements, each built by put(slot, index).
template <class Put>
detail::ArrayHeap* make_array(std::size_t n, Put&& put) {
  if (n > 0xFFFFFFFFu) throw std::bad_alloc();
  void* mem = std::malloc(sizeof(ArrayHeap) + n * sizeof(Any));
  if (!mem) throw std::bad_alloc();
  auto* h = new (mem) ArrayHeap();
  h->size = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) put(h->items() + i, i);
  return h;
}
}  // namespace

Any Any::array(std::vector<Any> items) {
  Any a;
  a.u_.h = make_array(items.size(), [&](Any* slot, std::size_t i) { new (slot) Any(std::move(items[i])); });
  a.kind_ = Kind::Array;
  return a;
}
Any Any::array(std::initializer_list<Any> items) {
  Any a;
  a.u_.h = make_array(items.size(), [&](Any* slot, std::size_t i) { new (slot) Any(items.begin()[i]); });
  a.kind_ = Kind::Array;
  return a;
}
Any Any::object(std::vector<AnyField> fields) {
  // Repeated keys: keep the first position and the later value.
  std::vector<AnyField> out;
  out.reserve(fields.size());
  for (auto& f : fields) {
    bool merged = false;
    if (out.size() < 16) {
      for (auto& o : out) {
        if (o.first == f.first) {
          o.second = std::move(f.second);
          merged = true;
          break;
        }
      }
    } else {
      auto it = std::find_if(out.begin(), out.end(), [&](const AnyField& o) { return o.first == f.first; });
      if (it != out.end()) {
        it->second = std::move(f.second);
        merged = true;
      }
    }
    if (!merged) out.push_back(std::move(f));
  }
  Any a;
  auto* h = new ObjectHeap();
  h->fields = std::move(out);
  a.u_.h = h;
  a.kind_ = Kind::Object;
  return a;
}

Any Any::from_i64(std::int64_t v) noexcept {
  constexpr std::int64_t kSafe = 9007199254740991LL;
  if (v >= -kSafe && v <= kSafe) return number(static_cast<double>(v));
  return bigint(v);
}

std::string_view Any::as_string() const noexcept {
  if (kind_ != Kind::String) return {};
  auto* b = static_cast<const BlobHeap*>(u_.h);
  return {reinterpret_cast<const char*>(b->data()), b->size};
}

std::span<const std::uint8_t> Any::as_bytes() const noexcept {
  if (kind_ != Kind::Bytes) return {};
  auto* b = static_cast<const BlobHeap*>(u_.h);
  return {b->data(), b->size};
}

std::span<const Any> Any::as_array() const noexcept {
  if (kind_ != Kind::Array) return {};
  auto* h = static_cast<const ArrayHeap*>(u_.h);
  return {h->items(), h->size};
}

std::span<const AnyField> Any::as_object() const noexcept {
  if (kind_ != Kind::Object) return {};
  return static_cast<const ObjectHeap*>(u_.h)->fields;
}

const Any* Any::find(std::string_view key) const noexcept {
  for (const auto& f : as_object())
    if (f.first == key) return &f.second;
  return nullptr;
}

bool operator==(const Any& a, const Any& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Any::Kind::Undefined:
    case Any::Kind::Null:
      return true;
    case Any::Kind::Bool:
      return a.u_.b == b.u_.b;
    case Any::Kind::Number:
      return a.u_.d == b.u_.d;
    case Any::Kind::BigInt:
      return a.u_.i == b.u_.i;
    case Any::Kind::String:
    case Any::Kind::Bytes: {
      if (a.u_.h == b.u_.h) return true;
      auto* x = static_cast<const BlobHeap*>(a.u_.h);
      auto* y = static_cast<const BlobHeap*>(b.u_.h);
      return x->size == y->size && std::memcmp(x->data(), y->data(), x->size) == 0;
    }
    case Any::Kind::Array: {
      auto x = a.as_array();
      auto y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case Any::Kind::Object: {
      auto x = a.as_object();
      auto y = b.as_object();
      if (x.size() != y.size()) return false;
      for (const auto& f : x) {
        const Any* other = b.find(f.first);
        if (!other || !(f.second == *other)) return false;
      }
      return true;
    }
  }
  return false;
}

std::size_t Any::depth() const noexcept {
  std::size_t d = 0;
  if (kind_ == Kind::Array) {
    for (const auto& x : as_array()) d = std::max(d, x.depth() + 1);
    return std::max<std::size_t>(d, 1);
  }
  if (kind_ == Kind::Object) {
    for (const auto& f : as_object()) d = std::max(d, f.second.depth() + 1);
    return std::max<std::size_t>(d, 1);
  }
  return 0;
}

}  // namespace vantreo::ydoc
