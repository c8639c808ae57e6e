#pragma once
// The engine's cache of parsed formulas: equal texts share one tree. It
// lives as long as the engine state, never evicts, and never stores a text
// that does not parse. Safe to use from several threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
  struct Entry {
    std::string_view text;  // into key_blocks_
    std::size_t hash;
    ParsedFormula tree;
  };
  // Slot of an equal text, or the free slot to fill.
  std::size_t probe(std::string_view text, std::size_t hash) const noexcept;
  void grow_slots(std::size_t entries);
  std::string_view store_text(std::string_view text);

  mutable std::mutex mu_;
  bool poisoned_ = false;
  // Open addressing over entries_: a slot holds the high half of the text's
  // hash and the entry index + 1 (0 when free), so most probes of other
  // texts need not read the entry.
  std::vector<std::uint64_t> slots_;
  std::vector<Entry> entries_;
  // Texts are copied into large blocks: one allocation for many keys.
  std::vector<std::unique_ptr<char[]>> key_blocks_;
  char* key_cur_ = nullptr;
  std::size_t key_left_ = 0;
};

}  // namespace vantreo::calc
