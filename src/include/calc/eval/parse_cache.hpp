#pragma once
// The engine's cache of parsed formulas: equal texts share one tree, and
// cell formulas that differ only by relative references (equal in R1C1
// terms, as a filled or shared formula is) are parsed once and share that
// tree, each cell reading its references moved by its offset from the cell
// the tree was parsed for. It lives as long as the engine state, never
// evicts, and never stores a text that does not parse. Safe to use from
// several threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/hash.hpp"
#include "calc/syntax/ast.hpp"
#include "calc/syntax/token.hpp"
#include "model/address.hpp"

namespace vantreo::calc {

using ParsedFormula = std::shared_ptr<const Expr>;

inline constexpr std::uint32_t kNoFormulaGroup = 0xFFFFFFFFu;

// A cell formula's tree and the group of formulas that share its shape
// (kNoFormulaGroup when it does not parse).
struct CellFormula {
  ParsedFormula tree;
  std::uint32_t group = kNoFormulaGroup;
};

// A cell formula as a member of its group: the group's tree and the cell's
// offset from the cell that tree was parsed for (modulo 2^32; zero when the
// tree has no relative reference). Moving the tree's relative references
// by the offset gives the tree of the cell's own text.
struct SharedFormula {
  ParsedFormula tree;
  std::uint32_t group = kNoFormulaGroup;
  std::uint32_t dr = 0, dc = 0;
};

// A copy of `tree` with the relative parts of its references moved by
// (dr, dc), owned on its own.
ParsedFormula moved_formula(const Expr& tree, std::uint32_t dr, std::uint32_t dc);

class FormulaParseCache {
 public:
  // The shared tree of `text` (without "="); null when it does not parse.
  // Parsing runs outside the lock.
  ParsedFormula get_or_parse(std::string_view text);
  // The tree when already cached, without parsing.
  ParsedFormula find(std::string_view text) const;
  // The group of the formula `text` (without "=") in the cell at row, col.
  // The first formula of a group is parsed; the others share its tree.
  SharedFormula get_or_share_at(std::string_view text, std::uint32_t row, std::uint32_t col);
  // The tree of the formula `text` in the cell at row, col: the group's
  // tree moved by the cell's offset, which is the tree its own text parses
  // to. Formulas without relative references share the group's tree itself.
  CellFormula get_or_parse_at(std::string_view text, std::uint32_t row, std::uint32_t col);
  // Lets go of a group's tree once no formula uses it: a later formula of
  // its shape is parsed again, into a group that may take the freed id.
  void release_group(std::uint32_t group);
  // Groups held, released ones waiting for reuse included.
  std::size_t group_count() const;
  std::size_t size() const;
  // Room for n texts without rehashing.
  void reserve(std::size_t n);

 private:
  struct Entry {
    std::string_view text;  // into key_blocks_
    std::size_t hash;
    ParsedFormula tree;
    // The group first parsed from exactly this text, if any: the same text
    // in another cell shares its tree at no offset.
    std::uint32_t group = kNoFormulaGroup;
  };
  // Slot of an equal text, or the free slot to fill.
  std::size_t probe(std::string_view text, std::size_t hash) const noexcept;
  // The entry of `text` (added when missing, with `tree`), under the lock.
  Entry& entry_for(std::string_view text, std::size_t hash, const ParsedFormula& tree);
  void grow_slots(std::size_t entries);
  std::string_view store_text(std::string_view text);

  // A reference token of the first member's text: `start`..`end` is its
  // span, the first `prefix` bytes its sheet part, the rest the address(es)
  // as append_cell_address writes them.
  struct RefSpan {
    std::uint32_t start = 0, end = 0, prefix = 0;
    bool range = false;
    model::CellRange cells{};
  };
  struct Group {
    ParsedFormula tree;
    std::uint32_t row = 0, col = 0;  // the cell it was parsed for
    bool relative = false;           // any reference part without "$"
    // When every reference is written plainly, a member's text can be
    // foreseen from the first one's: matching it needs no tokenising.
    bool foreseeable = false;
    std::string_view text;  // into key_blocks_
    std::vector<RefSpan> ref_spans;
  };
  // Whether `text` at row, col is the first member's text with its
  // references moved there.
  bool foreseen(const Group& g, std::string_view text, std::uint32_t row, std::uint32_t col);
  static void learn_ref_spans(Group& g, std::string_view text, const TokenList& toks);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::uint32_t, base::TextHash, std::equal_to<>> group_by_key_;
  std::vector<Group> groups_;
  // Ids of released groups, taken again before groups_ grows: a formula
  // removed and typed again (an undo and its redo) costs no new group.
  std::vector<std::uint32_t> free_groups_;
  // Per column of a cell: the group its last formula joined (cells of a
  // column are mostly filled from one formula).
  std::vector<std::uint32_t> group_of_column_;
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
