#pragma once
// The namespace bindings in scope during a walk over XML: each element
// opens a scope for its declarations, closing it drops them. A lookup costs
// the same however many declarations are in scope, so a part cannot make a
// walk quadratic by declaring many prefixes on its root.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "opc/xml_tokenizer.hpp"

namespace vantreo::opc {

template <class Uri>
class NamespaceScopes {
 public:
  void open() { marks_.push_back(entries_.size()); }
  // Binds `prefix` (empty for the default namespace) in the innermost scope.
  void bind(std::string_view prefix, Uri uri) {
    auto it = innermost_.find(prefix);
    std::size_t shadowed = kNone;
    if (it == innermost_.end()) {
      innermost_.emplace(std::string(prefix), entries_.size());
    } else {
      shadowed = it->second;
      it->second = entries_.size();
    }
    entries_.push_back(Entry{std::string(prefix), std::move(uri), shadowed});
  }
  // Drops the bindings of the innermost scope.
  void close() {
    if (marks_.empty()) return;
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    while (entries_.size() > mark) {
      Entry& e = entries_.back();
      auto it = innermost_.find(std::string_view(e.prefix));
      if (e.shadowed == kNone) innermost_.erase(it);
      else it->second = e.shadowed;
      entries_.pop_back();
    }
  }
  // The innermost binding of `prefix`, or null when none is in scope.
  const Uri* find(std::string_view prefix) const {
    auto it = innermost_.find(prefix);
    return it == innermost_.end() ? nullptr : &entries_[it->second].uri;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  struct Entry {
    std::string prefix;
    Uri uri;
    std::size_t shadowed;  // the binding of the same prefix this one hides
  };
  struct Hash : XmlNameHash {
    using is_transparent = void;
  };
  std::vector<Entry> entries_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> innermost_;
};

}  // namespace vantreo::opc
