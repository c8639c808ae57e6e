#pragma once
// Small value containers with copy-on-write storage: copying one shares the
// elements until either copy is written, so whole-model snapshots stay cheap.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace vantreo::model {

// A growable array whose copies share storage until written.
template <class T>
class CowVector {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  CowVector() = default;
  CowVector(std::initializer_list<T> init) : data_(std::make_shared<std::vector<T>>(init)) {}
  explicit CowVector(std::vector<T> v) : data_(std::make_shared<std::vector<T>>(std::move(v))) {}

  std::size_t size() const noexcept { return data_ ? data_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const T& operator[](std::size_t i) const noexcept { return (*data_)[i]; }
  const T& back() const noexcept { return data_->back(); }
  const_iterator begin() const noexcept { return data_ ? data_->cbegin() : empty_vec().cbegin(); }
  const_iterator end() const noexcept { return data_ ? data_->cend() : empty_vec().cend(); }
  const std::vector<T>& vec() const noexcept { return data_ ? *data_ : empty_vec(); }

  // Writable access; clones the storage when it is shared.
  std::vector<T>& mutate() {
    if (!data_) data_ = std::make_shared<std::vector<T>>();
    else if (data_.use_count() != 1) data_ = std::make_shared<std::vector<T>>(*data_);
    return *data_;
  }
  void push_back(T v) { mutate().push_back(std::move(v)); }
  void reserve(std::size_t n) { mutate().reserve(n); }
  void clear() noexcept { data_.reset(); }

  friend bool operator==(const CowVector& a, const CowVector& b) {
    return a.data_ == b.data_ || a.vec() == b.vec();
  }

 private:
  static const std::vector<T>& empty_vec() noexcept {
    static const std::vector<T> e;
    return e;
  }
  std::shared_ptr<std::vector<T>> data_;
};

// An ordered map kept as a sorted array of (key, value) pairs, shared between
// copies until written. Iterates in ascending key order.
template <class K, class V>
class FlatMap {
 public:
  using value_type = std::pair<K, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;

  std::size_t size() const noexcept { return data_ ? data_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  const_iterator begin() const noexcept { return vec().cbegin(); }
  const_iterator end() const noexcept { return vec().cend(); }

  const_iterator lower_bound(const K& k) const noexcept {
    const auto& v = vec();
    return std::lower_bound(v.cbegin(), v.cend(), k, [](const value_type& e, const K& key) { return e.first < key; });
  }
  const_iterator upper_bound(const K& k) const noexcept {
    const auto& v = vec();
    return std::upper_bound(v.cbegin(), v.cend(), k, [](const K& key, const value_type& e) { return key < e.first; });
  }
  const_iterator find(const K& k) const noexcept {
    auto it = lower_bound(k);
    return (it != end() && !(k < it->first)) ? it : end();
  }
  const V* get(const K& k) const noexcept {
    auto it = find(k);
    return it == end() ? nullptr : &it->second;
  }
  bool contains(const K& k) const noexcept { return find(k) != end(); }

  // Inserts or replaces; appending in ascending order is amortised O(1).
  void insert_or_assign(const K& k, V v) {
    auto& d = mutate();
    if (d.empty() || d.back().first < k) {
      d.emplace_back(k, std::move(v));
      return;
    }
    auto it = std::lower_bound(d.begin(), d.end(), k, [](const value_type& e, const K& key) { return e.first < key; });
    if (it != d.end() && !(k < it->first)) it->second = std::move(v);
    else d.emplace(it, k, std::move(v));
  }
  // Removes the entry; true when there was one.
  bool erase(const K& k) {
    auto it = find(k);
    if (it == end()) return false;
    auto off = it - begin();
    auto& d = mutate();
    d.erase(d.begin() + off);
    return true;
  }
  void clear() noexcept { data_.reset(); }
  // Entries in [first, last] of the keys.
  std::pair<const_iterator, const_iterator> range(const K& first, const K& last) const noexcept {
    if (last < first) return {end(), end()};
    return {lower_bound(first), upper_bound(last)};
  }

  friend bool operator==(const FlatMap& a, const FlatMap& b) {
    return a.data_ == b.data_ || a.vec() == b.vec();
  }

 private:
  const std::vector<value_type>& vec() const noexcept {
    static const std::vector<value_type> e;
    return data_ ? *data_ : e;
  }
  std::vector<value_type>& mutate() {
    if (!data_) data_ = std::make_shared<std::vector<value_type>>();
    else if (data_.use_count() != 1) data_ = std::make_shared<std::vector<value_type>>(*data_);
    return *data_;
  }
  std::shared_ptr<std::vector<value_type>> data_;
};

}  // namespace vantreo::model
