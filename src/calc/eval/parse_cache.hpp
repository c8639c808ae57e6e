#pragma once
// The engine's cache of parsed formulas: equal texts share one tree. It
// lives as long as the engine state, never evicts, and never stores a text
// that does not parse. Safe to use from several threads.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "calc/syntax/ast.hpp"

namespace vantreo::calc {

using ParsedFormula = std::shared_ptr<const Expr>;

class FormulaParseCache {
 public:
  // The shared tree of `text` (without "="); null when it does not parse.
  // Parsing runs outside the lock.
  ParsedFormula get_or_parse(std::string_view text);
  // The tree when already cached, without parsing.
  ParsedFormula find(std::string_view text) const;
  std::size_t size() const;
  // Room for n texts without rehashing.
  void reserve(std::size_t n);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  bool poisoned_ = false;
  std::unordered_map<std::string, ParsedFormula, Hash, std::equal_to<>> entries_;
};

}  // namespace vantreo::calc
