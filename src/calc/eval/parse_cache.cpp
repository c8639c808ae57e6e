#include "calc/eval/parse_cache.hpp"

#include <cstdio>
#include <cstdlib>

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

}  // namespace

ParsedFormula FormulaParseCache::get_or_parse(std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (poisoned_) poisoned();
    auto it = entries_.find(text);
    if (it != entries_.end()) return it->second;
  }
  auto parsed = parse_formula(text);
  if (!parsed) return nullptr;
  auto tree = std::make_shared<const Expr>(std::move(*parsed));
  std::lock_guard lock(mu_);
  if (poisoned_) poisoned();
  PoisonGuard guard(poisoned_);
  auto [it, inserted] = entries_.emplace(std::string(text), tree);
  if (!inserted) it->second = tree;
  guard.done = true;
  return tree;
}

ParsedFormula FormulaParseCache::find(std::string_view text) const {
  std::lock_guard lock(mu_);
  if (poisoned_) poisoned();
  auto it = entries_.find(text);
  return it == entries_.end() ? nullptr : it->second;
}

void FormulaParseCache::reserve(std::size_t n) {
  std::lock_guard lock(mu_);
  if (poisoned_) poisoned();
  PoisonGuard guard(poisoned_);
  entries_.reserve(n);
  guard.done = true;
}

std::size_t FormulaParseCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace vantreo::calc
