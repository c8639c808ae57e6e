#pragma once
// Immutable, reference-counted UTF-8 text. Cells that show the same shared
// string point at one buffer; copying a value never copies the characters.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantreo::model {

class SharedText {
 public:
  SharedText() noexcept = default;
  explicit SharedText(std::string_view s) {
    if (s.empty()) return;
    void* mem = ::operator new(sizeof(Rep) + s.size());
    rep_ = new (mem) Rep{};
    rep_->size = s.size();
    std::memcpy(rep_->data(), s.data(), s.size());
  }
  SharedText(const SharedText& o) noexcept : rep_(o.rep_) {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  // A copy made while no other thread can copy or drop this text (a table
  // being read): the count rises without a locked instruction.
  SharedText unshared_copy() const noexcept {
    SharedText t;
    if (rep_) {
      rep_->refs.store(rep_->refs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      t.rep_ = rep_;
    }
    return t;
  }
  SharedText& operator=(const SharedText& o) noexcept {
    if (o.rep_) o.rep_->refs.fetch_add(1, std::memory_order_relaxed);
    release();
    rep_ = o.rep_;
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    if (this != &o) {
      release();
      rep_ = o.rep_;
      o.rep_ = nullptr;
    }
    return *this;
  }
  ~SharedText() { release(); }

  std::string_view view() const noexcept {
    return rep_ ? std::string_view(rep_->data(), rep_->size) : std::string_view();
  }
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }
  std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  // True when both name the same buffer (cheap identity, not equality).
  bool same_buffer(const SharedText& o) const noexcept { return rep_ == o.rep_; }

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  struct Rep {
    std::atomic<std::uint32_t> refs{1};
    std::size_t size = 0;
    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
  };
  friend class SharedTextTally;
  void release() noexcept {
    if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      rep_->~Rep();
      ::operator delete(rep_);
    }
    rep_ = nullptr;
  }
  Rep* rep_ = nullptr;
};

// Lends copies of a table's texts without touching their counts, for a
// reader that hands a few texts to millions of cells: a text's count is
// raised once by a margin when first lent, and set right with the number of
// copies lent when the tally ends. Copies may be dropped meanwhile (the
// margin keeps the text alive). The tally must end before the table does,
// and while it lasts no other thread may copy or drop the table's texts.
class SharedTextTally {
 public:
  explicit SharedTextTally(std::span<const SharedText> table) : table_(table) {}
  SharedTextTally(const SharedTextTally&) = delete;
  SharedTextTally& operator=(const SharedTextTally&) = delete;
  ~SharedTextTally() {
    // Unsigned arithmetic: the count gains the copies and loses the margin.
    for (std::uint32_t i : lent_) table_[i].rep_->refs.fetch_add(copies_[i] - kMargin, std::memory_order_acq_rel);
  }

  // A copy of table[i]; at most kMaxCopies of one text.
  SharedText copy(std::size_t i) {
    SharedText::Rep* rep = table_[i].rep_;
    SharedText t;
    if (!rep) return t;
    if (copies_.empty()) copies_.resize(table_.size());
    if (copies_[i]++ == 0) {
      rep->refs.fetch_add(kMargin, std::memory_order_relaxed);
      lent_.push_back(static_cast<std::uint32_t>(i));
    }
    t.rep_ = rep;
    return t;
  }
  static constexpr std::uint32_t kMargin = std::uint32_t(1) << 31;
  static constexpr std::uint32_t kMaxCopies = kMargin - 1;

 private:
  std::span<const SharedText> table_;
  std::vector<std::uint32_t> copies_;  // per slot of the table, once one is lent
  std::vector<std::uint32_t> lent_;    // slots lent, in order of first use
};

}  // namespace vantreo::model
