#include "calc/eval/parse_cache.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calc/syntax/parser.hpp"

namespace vantreo::calc {

namespace {

[[noreturn]] void poisoned() {
  std::fputs("parse cache poisoned\n", stderr);
  std::abort();
}

// Marks the cache poisoned while a holder of the lock runs code that could
// stop half-way (an allocation failure); cleared when it completes.
struct PoisonGuard {
  bool& flag;
  bool done = false;
  explicit PoisonGuard(bool& f) : flag(f) { flag = true; }
  ~PoisonGuard() {
    if (done) flag = false;
  }
};

// A tree and the arena its nodes live in, freed together; the tree is
// declared last so that it is destroyed first.
struct TreeHolder {
  TreeArena arena;
  Expr root;
};

constexpr std::size_t kKeyBlock = 64 * 1024;

std::size_t text_hash(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }
std::uint64_t tag(std::size_t hash) noexcept { return static_cast<std::uint64_t>(hash) >> 32; }
std::size_t entry_of(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot) - 1; }
std::uint64_t make_slot(std::size_t hash, std::size_t entry) noexcept { return (tag(hash) << 32) | (entry + 1); }

}  // namespace

std::size_t FormulaParseCache::probe(std::string_view text, std::size_t hash) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t s = slots_[i];
    if (s == 0) return i;
    if ((s >> 32) != tag(hash)) continue;
    const Entry& e = entries_[entry_of(s)];
    if (e.hash == hash && e.text == text) return i;
  }
}

void FormulaParseCache::grow_slots(std::size_t entries) {
  std::size_t cap = 16;
  while (cap / 2 < entries + entries / 4) cap *= 2;  // load at most 5/8
  if (cap <= slots_.size()) return;
  slots_.assign(cap, 0);
  const std::size_t mask = cap - 1;
  for (std::size_t k = 0; k < entries_.size(); ++k) {
    std::size_t i = entries_[k].hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = make_slot(entries_[k].hash, k);
  }
}

std::string_view FormulaParseCache::store_text(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > kKeyBlock / 4) {
    // A block of its own; the current block keeps filling.
    key_blocks_.push_back(std::make_unique<char[]>(text.size()));
    std::memcpy(key_blocks_.back().get(), text.data(), text.size());
    return std::string_view(key_blocks_.back().get(), text.size());
  }
  if (text.size() > key_left_) {
    key_blocks_.push_back(std::make_unique<char[]>(kKeyBlock));
    key_cur_ = key_blocks_.back().get();
    key_left_ = kKeyBlock;
  }
  char* p = key_cur_;
  std::memcpy(p, text.data(), text.size());
  key_cur_ += text.size();
  key_left_ -= text.size();
  return std::string_view(p, text.size());
}

ParsedFormula FormulaParseCache::get_or_parse(std::string_view text) {
  const std::size_t hash = text_hash(text);
  {
    std::lock_guard lock(mu_);
    if (poisoned_) poisoned();
    if (!slots_.empty())
      if (std::uint64_t s = slots_[probe(text, hash)]; s != 0) return entries_[entry_of(s)].tree;
  }
  auto holder = std::make_shared<TreeHolder>();
  auto parsed = parse_formula(text, holder->arena);
  if (!parsed) return nullptr;
  holder->root = std::move(*parsed);
  ParsedFormula tree(holder, &holder->root);
  std::lock_guard lock(mu_);
  if (poisoned_) poisoned();
  PoisonGuard guard(poisoned_);
  grow_slots(entries_.size() + 1);
  const std::size_t i = probe(text, hash);
  if (slots_[i] != 0) {
    entries_[entry_of(slots_[i])].tree = tree;
  } else {
    entries_.push_back(Entry{store_text(text), hash, tree});
    slots_[i] = make_slot(hash, entries_.size() - 1);
  }
  guard.done = true;
  return tree;
}

ParsedFormula FormulaParseCache::find(std::string_view text) const {
  const std::size_t hash = text_hash(text);
  std::lock_guard lock(mu_);
  if (poisoned_) poisoned();
  if (slots_.empty()) return nullptr;
  const std::uint64_t s = slots_[probe(text, hash)];
  return s == 0 ? nullptr : entries_[entry_of(s)].tree;
}

void FormulaParseCache::reserve(std::size_t n) {
  std::lock_guard lock(mu_);
  if (poisoned_) poisoned();
  PoisonGuard guard(poisoned_);
  grow_slots(n);
  entries_.reserve(n);
  guard.done = true;
}

std::size_t FormulaParseCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vantreo::calc
