#include "calc/eval/parse_cache.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/a1.hpp"
#include "calc/syntax/lexer.hpp"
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

ParsedFormula holder_tree(std::shared_ptr<TreeHolder> holder, std::expected<Expr, FormulaError> parsed) {
  if (!parsed) return nullptr;
  holder->root = std::move(*parsed);
  return ParsedFormula(holder, &holder->root);
}

ParsedFormula parse_tree(std::string_view text) {
  auto holder = std::make_shared<TreeHolder>();
  auto parsed = parse_formula(text, holder->arena);
  return holder_tree(std::move(holder), std::move(parsed));
}

ParsedFormula parse_tree(std::string_view text, TokenList&& toks) {
  auto holder = std::make_shared<TreeHolder>();
  auto parsed = parse_tokens(text, std::move(toks), holder->arena);
  return holder_tree(std::move(holder), std::move(parsed));
}

void put_u32(std::string& key, std::uint32_t v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  key.append(b, sizeof v);
}

void put_text(std::string& key, std::string_view s) {
  put_u32(key, static_cast<std::uint32_t>(s.size()));
  key.append(s);
}

// One coordinate: as written with "$", else as its distance from the cell
// (modulo 2^32, which is exact for moving it back).
void put_part(std::string& key, std::uint32_t v, bool abs, std::uint32_t origin, bool& relative) {
  key.push_back(abs ? 'a' : 'r');
  if (!abs) relative = true;
  put_u32(key, abs ? v : v - origin);
}

void put_cell(std::string& key, const model::CellRef& c, std::uint32_t row, std::uint32_t col, bool& relative) {
  put_part(key, c.row, c.abs_row, row, relative);
  put_part(key, c.col, c.abs_col, col, relative);
}

// The tree is made from the tokens alone, so formulas whose tokens agree
// except for the cells of references, and those only by the same distance
// from their own cells, parse to the same tree up to that distance. The key
// holds every other token's text as written and each reference relative to
// the cell.
std::string shape_key(std::string_view text, const TokenList& toks, std::uint32_t row, std::uint32_t col,
                      bool& relative) {
  std::string key;
  key.reserve(text.size() + 8 * toks.tokens.size());
  for (const SpannedToken& st : toks.tokens) {
    const Token& t = st.token;
    key.push_back(static_cast<char>(t.kind));
    if (t.kind == TokenKind::Ref || t.kind == TokenKind::Range) {
      key.push_back(t.sheet ? 's' : '-');
      if (t.sheet) put_text(key, *t.sheet);
      put_cell(key, t.range.start, row, col, relative);
      if (t.kind == TokenKind::Range) put_cell(key, t.range.end, row, col, relative);
    } else {
      put_text(key, text.substr(st.start, st.end - st.start));
    }
  }
  return key;
}

// A copy of `e` with the relative parts of its references moved by
// (dr, dc), its nodes placed in `arena`.
Expr moved_tree(const Expr& e, std::uint32_t dr, std::uint32_t dc, TreeArena& arena) {
  auto cell = [&](model::CellRef c) { return moved_ref(c, dr, dc); };
  auto box = [&](const Expr& x) { return Box<Expr>(arena, moved_tree(x, dr, dc, arena)); };
  switch (e.kind()) {
    case ExprKind::Ref: {
      const auto& r = e.as<Expr::Ref>();
      return Expr::Ref{r.sheet, cell(r.cell)};
    }
    case ExprKind::Range: {
      const auto& r = e.as<Expr::Range>();
      return Expr::Range{r.sheet, model::CellRange{cell(r.range.start), cell(r.range.end)}};
    }
    case ExprKind::Prefix: {
      const auto& n = e.as<Expr::Prefix>();
      return Expr::Prefix{n.op, box(*n.operand)};
    }
    case ExprKind::Percent:
      return Expr::Percent{box(*e.as<Expr::Percent>().operand)};
    case ExprKind::Infix: {
      const InfixChain chain(e);
      Expr acc = moved_tree(chain.first(), dr, dc, arena);
      for (std::size_t i = chain.size(); i-- > 0;) {
        const auto& n = chain.link(i);
        acc = Expr::Infix{n.op, Box<Expr>(arena, std::move(acc)), box(*n.rhs)};
      }
      return acc;
    }
    case ExprKind::RangeOp: {
      const auto& n = e.as<Expr::RangeOp>();
      return Expr::RangeOp{box(*n.lhs), box(*n.rhs)};
    }
    case ExprKind::Call: {
      const auto& n = e.as<Expr::Call>();
      Expr::Call c{n.name, n.function_id, {}};
      c.args.reserve(n.args.size());
      for (const Expr& a : n.args) c.args.push_back(moved_tree(a, dr, dc, arena));
      return c;
    }
    default:
      // Literals, array constants and whole columns or rows (those keep
      // their text in the key, so they are equal across the group).
      return e;
  }
}

// Takes `want` off the front of `rest` when it is written there as
// append_cell_address writes it: "$" marks, upper-case column letters and
// the row number without leading zeros. Each letter or digit read raises the
// value, so reading stops once it reaches the wanted one and only the exact
// spelling can match.
bool take_address(std::string_view& rest, const model::CellRef& want) noexcept {
  const char* p = rest.data();
  const char* const end = p + rest.size();
  if (want.abs_col) {
    if (p == end || *p != '$') return false;
    ++p;
  }
  const std::uint64_t col_want = std::uint64_t{want.col} + 1;
  const auto col = base::read_column_letters(std::string_view(p, static_cast<std::size_t>(end - p)), want.col);
  if (col.column != col_want) return false;
  p += col.length;
  if (want.abs_row) {
    if (p == end || *p != '$') return false;
    ++p;
  }
  if (p == end || *p == '0') return false;
  const std::uint64_t row_want = std::uint64_t{want.row} + 1;
  std::uint64_t row = 0;
  while (row < row_want && p != end && *p >= '0' && *p <= '9')
    row = row * 10 + static_cast<std::uint64_t>(*p++ - '0');
  if (row != row_want) return false;
  rest.remove_prefix(static_cast<std::size_t>(p - rest.data()));
  return true;
}

std::size_t text_hash(std::string_view s) noexcept { return std::hash<std::string_view>{}(s); }
std::uint64_t tag(std::size_t hash) noexcept { return static_cast<std::uint64_t>(hash) >> 32; }
std::size_t entry_of(std::uint64_t slot) noexcept { return static_cast<std::uint32_t>(slot) - 1; }
std::uint64_t make_slot(std::size_t hash, std::size_t entry) noexcept { return (tag(hash) << 32) | (entry + 1); }

}  // namespace

ParsedFormula moved_formula(const Expr& tree, std::uint32_t dr, std::uint32_t dc) {
  auto holder = std::make_shared<TreeHolder>();
  holder->root = moved_tree(tree, dr, dc, holder->arena);
  return ParsedFormula(holder, &holder->root);
}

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
      if (std::uint64_t s = slots_[probe(text, hash)]; s != 0 && entries_[entry_of(s)].tree)
        return entries_[entry_of(s)].tree;
  }
  ParsedFormula tree = parse_tree(text);
  if (!tree) return nullptr;
  std::lock_guard lock(mu_);
  if (poisoned_) poisoned();
  PoisonGuard guard(poisoned_);
  entry_for(text, hash, tree).tree = tree;
  guard.done = true;
  return tree;
}

FormulaParseCache::Entry& FormulaParseCache::entry_for(std::string_view text, std::size_t hash,
                                                       const ParsedFormula& tree) {
  grow_slots(entries_.size() + 1);
  const std::size_t i = probe(text, hash);
  if (slots_[i] != 0) return entries_[entry_of(slots_[i])];
  entries_.push_back(Entry{store_text(text), hash, tree});
  slots_[i] = make_slot(hash, entries_.size() - 1);
  return entries_.back();
}

void FormulaParseCache::learn_ref_spans(Group& g, std::string_view text, const TokenList& toks) {
  g.text = text;  // the caller's until the group is stored
  std::string rendered;
  for (const SpannedToken& st : toks.tokens) {
    const Token& t = st.token;
    if (t.kind != TokenKind::Ref && t.kind != TokenKind::Range) continue;
    const std::string_view span = text.substr(st.start, st.end - st.start);
    const std::size_t bang = span.rfind('!');
    const std::size_t prefix = bang == std::string_view::npos ? 0 : bang + 1;
    rendered.clear();
    model::append_cell_address(rendered, t.range.start);
    if (t.kind == TokenKind::Range) {
      rendered.push_back(':');
      model::append_cell_address(rendered, t.range.end);
    }
    if (span.substr(prefix) != rendered) return;
    // Moving leaves a reference of "$" parts alone, so it stays in the
    // literal text, which is matched as written.
    const auto fixed = [](const model::CellRef& c) { return c.abs_row && c.abs_col; };
    if (fixed(t.range.start) && (t.kind == TokenKind::Ref || fixed(t.range.end))) continue;
    g.ref_spans.push_back(RefSpan{st.start, st.end, static_cast<std::uint32_t>(prefix), t.kind == TokenKind::Range,
                                t.range});
  }
  g.foreseeable = true;
}

bool FormulaParseCache::foreseen(const Group& g, std::string_view text, std::uint32_t row, std::uint32_t col) {
  const std::uint32_t dr = row - g.row, dc = col - g.col;
  // Moved corners must stay on the sheet and in order: the lexer puts a
  // reversed range in order, which the moved tree would not show.
  auto moved = [&](model::CellRef c, model::CellRef& out) {
    out = moved_ref(c, dr, dc);
    return out.row < model::kMaxRows && out.col < model::kMaxColumns;
  };
  auto take = [&](std::string_view& rest, std::string_view want) {
    if (!rest.starts_with(want)) return false;
    rest.remove_prefix(want.size());
    return true;
  };
  std::string_view rest = text;
  std::uint32_t at = 0;  // into g.text
  const std::string_view tmpl = g.text;
  // A reference written again right after itself (as in IF(B5>0,B5,-B5))
  // is moved alike, so its spelling is the one just matched.
  const RefSpan* last = nullptr;
  std::string_view last_spelling;
  for (const RefSpan& p : g.ref_spans) {
    if (!take(rest, tmpl.substr(at, p.start + p.prefix - at))) return false;
    at = p.end;
    if (last && last->range == p.range && last->cells == p.cells) {
      if (!take(rest, last_spelling)) return false;
      continue;
    }
    const char* const from = rest.data();
    model::CellRef a, b;
    if (!moved(p.cells.start, a) || !take_address(rest, a)) return false;
    if (p.range) {
      if (!moved(p.cells.end, b) || b.row < a.row || b.col < a.col) return false;
      if (!take(rest, ":")) return false;
      if (!take_address(rest, b)) return false;
    }
    last = &p;
    last_spelling = std::string_view(from, static_cast<std::size_t>(rest.data() - from));
  }
  return rest == tmpl.substr(at);
}

SharedFormula FormulaParseCache::get_or_share_at(std::string_view text, std::uint32_t row, std::uint32_t col) {
  // Called with the lock held.
  auto member = [&](std::uint32_t id) -> SharedFormula {
    const Group& g = groups_[id];
    if (col >= group_of_column_.size() || group_of_column_[col] != id) {
      PoisonGuard guard(poisoned_);
      if (group_of_column_.size() <= col) group_of_column_.resize(std::size_t{col} + 1, kNoFormulaGroup);
      group_of_column_[col] = id;
      guard.done = true;
    }
    if (!g.relative) return SharedFormula{g.tree, id};
    return SharedFormula{g.tree, id, row - g.row, col - g.col};
  };
  {
    std::lock_guard lock(mu_);
    if (poisoned_) poisoned();
    if (col < group_of_column_.size())
      if (const std::uint32_t id = group_of_column_[col];
          id != kNoFormulaGroup && groups_[id].foreseeable && groups_[id].tree)
        if (foreseen(groups_[id], text, row, col)) return member(id);
  }
  // The text of a group's first formula, written in another cell: its
  // tree as it stands (many cells naming one fixed cell without "$" would
  // otherwise each make a group of their own).
  const std::size_t hash = text_hash(text);
  {
    std::lock_guard lock(mu_);
    if (poisoned_) poisoned();
    if (!slots_.empty())
      if (const std::uint64_t s = slots_[probe(text, hash)]; s != 0)
        if (const Entry& e = entries_[entry_of(s)]; e.group != kNoFormulaGroup)
          return SharedFormula{e.tree, e.group};
  }
  auto toks = tokenize(text);
  if (!toks) return {};
  bool relative = false;
  std::string key = shape_key(text, *toks, row, col, relative);
  {
    std::lock_guard lock(mu_);
    if (poisoned_) poisoned();
    if (auto it = group_by_key_.find(std::string_view(key)); it != group_by_key_.end()) return member(it->second);
  }
  Group g;
  g.row = row;
  g.col = col;
  g.relative = relative;
  learn_ref_spans(g, text, *toks);
  g.tree = parse_tree(text, std::move(*toks));
  if (!g.tree) return {};
  std::lock_guard lock(mu_);
  if (poisoned_) poisoned();
  // Another thread may have made the group meanwhile.
  if (auto it = group_by_key_.find(std::string_view(key)); it != group_by_key_.end()) return member(it->second);
  PoisonGuard guard(poisoned_);
  if (free_groups_.empty()) groups_.reserve(groups_.size() + 1);
  const auto id = free_groups_.empty() ? static_cast<std::uint32_t>(groups_.size()) : free_groups_.back();
  Entry& e = entry_for(text, hash, g.tree);
  group_by_key_.emplace(std::move(key), id);
  if (e.group == kNoFormulaGroup) e.group = id;
  // The entry of a text whose group was let go holds no tree.
  if (!e.tree) e.tree = g.tree;
  g.text = e.text;
  if (id == groups_.size()) {
    groups_.push_back(std::move(g));
  } else {
    groups_[id] = std::move(g);
    free_groups_.pop_back();
  }
  guard.done = true;
  return member(id);
}

CellFormula FormulaParseCache::get_or_parse_at(std::string_view text, std::uint32_t row, std::uint32_t col) {
  SharedFormula f = get_or_share_at(text, row, col);
  if (!f.tree || (f.dr == 0 && f.dc == 0)) return CellFormula{std::move(f.tree), f.group};
  return CellFormula{moved_formula(*f.tree, f.dr, f.dc), f.group};
}

void FormulaParseCache::release_group(std::uint32_t group) {
  std::string_view text;
  std::uint32_t row = 0, col = 0;
  {
    std::lock_guard lock(mu_);
    if (poisoned_) poisoned();
    if (group >= groups_.size() || !groups_[group].tree) return;
    text = groups_[group].text;  // into key_blocks_, which keep every text
    row = groups_[group].row;
    col = groups_[group].col;
  }
  auto toks = tokenize(text);
  bool relative = false;
  std::string key = toks ? shape_key(text, *toks, row, col, relative) : std::string();
  std::lock_guard lock(mu_);
  if (poisoned_) poisoned();
  Group& g = groups_[group];
  if (!g.tree) return;
  free_groups_.reserve(free_groups_.size() + 1);
  if (auto it = group_by_key_.find(std::string_view(key)); it != group_by_key_.end() && it->second == group)
    group_by_key_.erase(it);
  if (!slots_.empty())
    if (const std::uint64_t s = slots_[probe(g.text, text_hash(g.text))]; s != 0)
      if (Entry& e = entries_[entry_of(s)]; e.group == group) {
        e.group = kNoFormulaGroup;
        e.tree = nullptr;
      }
  g.tree = nullptr;
  g.foreseeable = false;
  // Assigning {} would keep the capacity.
  std::vector<RefSpan>().swap(g.ref_spans);
  free_groups_.push_back(group);
}

std::size_t FormulaParseCache::group_count() const {
  std::lock_guard lock(mu_);
  return groups_.size();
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
