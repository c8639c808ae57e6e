// The per-structure remaps of structural edits and sheet renames.
#include <memory>

#include "base/unicode.hpp"
#include "calc/syntax/parser.hpp"
#include "calc/syntax/writer.hpp"
#include "ops/remap.hpp"

namespace vantreo::ops {

using calc::Expr;
using model::Sheet;

namespace {

// Number of trees held at once. The index size is derived from it and is used as a bit mask, so
// this has to stay a power of two.
constexpr std::size_t kParseCacheEntries = 1024;
// Limit on the byte length of a rewritten formula: 32768 bytes pass, 32769 do not. Text that an
// edit leaves unchanged is not measured against it.
constexpr std::size_t kMaxFormulaBytes = 32768;

// Searches the tree depth first and stops at the first hit, so a table reference inside a call
// argument of an infix operand is found. Kinds not listed count as leaves; a new kind with
// children needs its own case, or references below it would go unnoticed.
bool has_table_ref(const Expr& e) {
  switch (e.kind()) {
    case calc::ExprKind::TableRef: return true;
    case calc::ExprKind::Prefix: return has_table_ref(*e.as<Expr::Prefix>().operand);
    case calc::ExprKind::Percent: return has_table_ref(*e.as<Expr::Percent>().operand);
    case calc::ExprKind::Infix: {
      const auto& n = e.as<Expr::Infix>();
      return has_table_ref(*n.lhs) || has_table_ref(*n.rhs);
    }
    case calc::ExprKind::RangeOp: {
      const auto& n = e.as<Expr::RangeOp>();
      return has_table_ref(*n.lhs) || has_table_ref(*n.rhs);
    }
    case calc::ExprKind::Call:
      for (const auto& a : e.as<Expr::Call>().args)
        if (has_table_ref(a)) return true;
      return false;
    case calc::ExprKind::Array:
      for (const auto& a : e.as<Expr::Array>().elements)
        if (has_table_ref(a)) return true;
      return false;
    default:
      return false;
  }
}

// True for an error literal of whatever value, not just a reference error. Array elements are not
// searched. The answer merely decides whether remap_formulas parses its output again, so a
// needless true costs time and nothing else.
bool has_ref_error(const Expr& e) {
  switch (e.kind()) {
    case calc::ExprKind::Error: return true;
    case calc::ExprKind::Prefix: return has_ref_error(*e.as<Expr::Prefix>().operand);
    case calc::ExprKind::Percent: return has_ref_error(*e.as<Expr::Percent>().operand);
    case calc::ExprKind::Infix: {
      const auto& n = e.as<Expr::Infix>();
      return has_ref_error(*n.lhs) || has_ref_error(*n.rhs);
    }
    case calc::ExprKind::RangeOp: {
      const auto& n = e.as<Expr::RangeOp>();
      return has_ref_error(*n.lhs) || has_ref_error(*n.rhs);
    }
    case calc::ExprKind::Call:
      for (const auto& a : e.as<Expr::Call>().args)
        if (has_ref_error(a)) return true;
      return false;
    default:
      return false;
  }
}

// Parsed trees of formula texts, oldest evicted first. Keys view the cells'
// own texts, which stay put until every formula has been looked at. Most
// texts of a big sheet are distinct, so a miss, an insert and an eviction
// must be cheap: a ring of entries in insertion order and an open-addressed
// index into it that stores the hashes, so probes rarely touch the texts.
class ParseCache {
 public:
  // The ring has its full size from the start, and entries are later overwritten in place.
  ParseCache() : ring_(kParseCacheEntries), index_(kSlots, kFree) {}

  // Returns the cached tree, or parses the text and stores the result. Text that does not parse
  // gives null and is not stored, so asking for it again parses it again. The view is kept as a
  // key and must stay valid as long as the cache is in use.
  std::shared_ptr<const Expr> get(std::string_view text) {
    const std::size_t h = std::hash<std::string_view>{}(text);
    // Linear probing that ends at a free slot. There is one to reach, since at most 1024 of the
    // 4096 slots are taken.
    for (std::size_t i = h & kMask;; i = (i + 1) & kMask) {
      const std::uint32_t e = index_[i];
      if (e == kFree) break;
      if (ring_[e].hash == h && ring_[e].text == text) return ring_[e].tree;
    }
    auto parsed = calc::parse_formula(text);
    if (!parsed) return nullptr;
    auto tree = std::make_shared<const Expr>(std::move(*parsed));
    // next_ walks round the ring, so once the ring is full the position it names holds the oldest
    // entry.
    const std::uint32_t e = next_;
    next_ = static_cast<std::uint32_t>((next_ + 1) % kParseCacheEntries);
    // A null tree marks a ring position not used so far, which has no slot to remove. The removal
    // must come before the entry is overwritten, because unlink finds the slot through the old
    // hash.
    if (ring_[e].tree) unlink(e);
    ring_[e] = Entry{text, h, tree};
    // The probe starts again from the home slot, since unlink may have moved slots and freed one
    // earlier in the cluster than where the first search stopped.
    std::size_t i = h & kMask;
    while (index_[i] != kFree) i = (i + 1) & kMask;
    index_[i] = e;
    // The shared pointer keeps the tree alive for the caller even after a later insert evicts the
    // entry.
    return tree;
  }

 private:
  static constexpr std::size_t kSlots = 4 * kParseCacheEntries;  // power of two
  static constexpr std::size_t kMask = kSlots - 1;
  // Cannot be mistaken for a ring position, as those stay below kParseCacheEntries.
  static constexpr std::uint32_t kFree = ~std::uint32_t{0};
  struct Entry {
    std::string_view text;
    std::size_t hash = 0;
    std::shared_ptr<const Expr> tree;
  };

  // Removes entry e's slot, shifting later slots of the cluster back so that
  // probing needs no tombstones.
  void unlink(std::uint32_t e) {
    // Entry e must be in the index, otherwise this loop would not end.
    std::size_t i = ring_[e].hash & kMask;
    while (index_[i] != e) i = (i + 1) & kMask;
    for (std::size_t j = (i + 1) & kMask;; j = (j + 1) & kMask) {
      const std::uint32_t f = index_[j];
      if (f == kFree) break;
      // Worked example: with the hole at 5 and f at 7, a home of 5 gives distances 2 and 2, so f
      // moves into the hole. A home of 6 gives 1 against 2, so f stays, because a probe from 6
      // would not look at 5. The mask makes the distances right across the end of the array.
      const std::size_t home = ring_[f].hash & kMask;
      // f may fill the hole when its home does not lie cyclically in (i, j].
      if (((j - home) & kMask) >= ((j - i) & kMask)) {
        index_[i] = f;
        // Moving f leaves a new hole at j, which later entries of the cluster may fill in turn.
        i = j;
      }
    }
    index_[i] = kFree;
  }

  // The positions in this vector are the values stored in index_.
  std::vector<Entry> ring_;
  std::vector<std::uint32_t> index_;
  std::uint32_t next_ = 0;
};

model::CellAddress plain_address(std::uint32_t sheet, std::uint32_t row, std::uint32_t col) {
  return model::CellAddress{model::SheetId{sheet}, model::cell_ref(row, col)};
}

}  // namespace

// Rewrites the formulas that a row or column edit affects and returns SetCell records with the old
// cells for undo. It first reads all sheets and collects the new texts, then writes them, so a
// refusal leaves the cells as they were. An op that is not a structural edit gives an empty list.
std::expected<OpList, OpError> remap_formulas(std::vector<Sheet>& sheets, const EditOp& op) {
  auto edit = structural_edit(op);
  if (!edit) return OpList{};
  const SheetLookup lookup = make_sheet_lookup(sheets, edit->sheet);
  // One cache serves all sheets: a tree depends on the text alone, and the sheet comes in later
  // through the predicate.
  ParseCache cache;
  OpList inverse;
  std::vector<model::SharedText> texts;  // new formulas, in the order of `inverse`
  std::string out;
  // Room for every formula and a few records more (the caller puts the
  // structural edit's own records in front): growing would copy them all.
  std::size_t formulas = 0;
  for (const auto& sheet : sheets)
    for (const auto& entry : sheet.cells) formulas += entry.cell.has_formula();
  if (formulas > 0) {
    inverse.reserve(formulas + 16);
    texts.reserve(formulas);
  }
  for (std::uint32_t si = 0; si < sheets.size(); ++si) {
    // The index of the sheet that holds the formula goes along, so that a reference without a
    // qualifier can be judged by where it stands.
    const SheetPredicate pred = [&lookup, si](std::optional<std::string_view> q) {
      return ref_targets_sheet(q, si, lookup);
    };
    for (const auto& entry : sheets[si].cells) {
      if (!entry.cell.has_formula()) continue;
      const std::string_view text = entry.cell.formula_text();
      const auto refuse = [&] { return OpError::formula_not_rewritable(si, entry.row(), entry.col()); };
      // One such formula on whichever sheet refuses the whole edit.
      if (find_unresolvable_3d_ref(text, lookup)) return std::unexpected(refuse());
      auto tree = cache.get(text);
      // A table reference is refused wherever it stands, without asking whether the edit would
      // reach it.
      if (!tree || has_table_ref(*tree)) return std::unexpected(refuse());
      bool changed = false;
      Expr n = remap_expr(*tree, *edit, pred, changed);
      // An unaffected formula gets no record and is not printed again, so its original spelling
      // stays.
      if (!changed) continue;
      out.clear();
      calc::append_formula(out, n);
      // Moving references keeps the tree's shape, and printed trees parse
      // back by the writer's contract, so only the length limit can fail;
      // a tree that gained an error literal is parsed again in full.
      if (out.size() > kMaxFormulaBytes || (has_ref_error(n) && !calc::parse_formula(out)))
        return std::unexpected(refuse());
      // Both lists grow together, so texts[i] belongs to inverse[i]. The record copies the cell
      // while it still holds the old formula.
      texts.emplace_back(out);
      inverse.push_back(EditOp::SetCell{plain_address(si, entry.row(), entry.col()), entry.cell});
    }
  }
  // Writing starts once nothing reads the old texts any more; the cache keys point into them. The
  // new text replaces just the formula, and the cell's other contents stay.
  for (std::size_t i = 0; i < inverse.size(); ++i) {
    const auto& a = inverse[i].as<EditOp::SetCell>().address;
    if (model::Cell* c = sheets[a.sheet.index].cells.find_mut(a.cell.row, a.cell.col)) c->formula = std::move(texts[i]);
  }
  return inverse;
}

// ---- defined names ----------------------------------------------------------

std::expected<std::optional<EditOp>, OpError> remap_defined_names(model::WorkbookModel& model, const EditOp& op) {
  // Rewrites the defined names in a copy of the list and swaps it in at the end, so a refusal
  // leaves the model as it was. The undo record holds the complete old list, and there is no
  // record when no text differs.
  auto edit = structural_edit(op);
  if (!edit || model.defined_names.empty()) return std::optional<EditOp>{};
  const SheetLookup lookup = make_sheet_lookup(model.sheets, edit->sheet);
  const NameSet names = make_name_set(model.defined_names);
  // With a single sheet, a reference without a qualifier can mean nothing else, even in a name
  // that belongs to the whole workbook.
  const bool only_sheet_edited = model.sheets.size() == 1 && edit->sheet == 0;
  std::vector<model::DefinedName> next = model.defined_names;
  bool any = false;
  for (auto& dn : next) {
    const bool scoped = dn.local_sheet && *dn.local_sheet == edit->sheet;
    const auto refuse = [&] { return OpError::with_text(OpError::Kind::DefinedNameNotRewritable, dn.name); };
    if (find_unresolvable_3d_ref(dn.formula, lookup)) return std::unexpected(refuse());
    const SheetPredicate pred = [&](std::optional<std::string_view> q) {
      return resolve_ref_sheet(q, lookup, scoped, only_sheet_edited);
    };
    // In a workbook of several sheets, a name without a local sheet does not tell which sheet an
    // unqualified reference means. With three sheets this is true for such a name; with one sheet,
    // edited at index 0, it is false.
    const bool refuse_unqualified = !dn.local_sheet && !only_sheet_edited;
    RewriteOutcome r = rewrite_formula(dn.formula, *edit, pred, refuse_unqualified, names);
    switch (r.kind) {
      case RewriteOutcome::Kind::Unchanged: break;
      case RewriteOutcome::Kind::Rewritten:
        if (r.text.size() > kMaxFormulaBytes) return std::unexpected(refuse());
        // A rewrite can give back the same text, which does not count as a change.
        if (r.text != dn.formula) any = true;
        dn.formula = std::move(r.text);
        break;
      case RewriteOutcome::Kind::UnresolvedSheet:
      case RewriteOutcome::Kind::ReparseFailed:
        return std::unexpected(refuse());
      case RewriteOutcome::Kind::Unscannable:
        // A formula that could not be scanned is kept as it is, unless it may concern the edited
        // sheet: the name is local to that sheet, or a qualifier in the text touches it.
        if (scoped || qualifier_touches_edited_sheet(dn.formula, lookup)) return std::unexpected(refuse());
        break;
    }
  }
  if (!any) return std::optional<EditOp>{};
  // The old list is moved into the undo record, so the model's list has to be refilled from next.
  std::vector<model::DefinedName> old = std::move(model.defined_names);
  model.defined_names = std::move(next);
  return std::optional<EditOp>{EditOp::SetDefinedNames{std::move(old)}};
}

// Tells whether a sheet name can stand in a formula without quotes. It leans towards quoting:
// characters other than ASCII letters, digits and the underscore, accented letters included, need
// quotes.
bool is_bare_sheet_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  // A name such as "AB12" would read as a cell.
  if (model::parse_cell_address(name)) return false;
  const std::string up = base::ascii_upper(name);
  if (up == "R" || up == "C") return false;
  // Names that begin like a row and column reference need quotes: an R, optional digits, then a C.
  // "R10C" stops at index 3 on the C and is refused, while "Rate" stops at index 1 on the A and
  // passes this test.
  if (up[0] == 'R') {
    std::size_t i = 1;
    while (i < up.size() && up[i] >= '0' && up[i] <= '9') ++i;
    if (i < up.size() && up[i] == 'C') return false;
  }
  return true;
}

namespace {
// Doubles the apostrophes inside a name, so "It's" becomes "It''s". The surrounding quotes are
// left to the caller, since a span of two sheets shares one pair.
std::string quote_sheet(std::string_view n) {
  std::string out;
  for (char c : n) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  return out;
}
}  // namespace

// Builds the qualifier without the "!". Names that are equal apart from case give a single name.
// Jan and Mar give Jan:Mar, but as soon as one of them needs quotes the pair goes around both, as
// in 'Jan:Q 1'.
std::string format_sheet_qualifier(std::string_view first, std::string_view last) {
  if (base::fold_equals(first, last)) {
    if (is_bare_sheet_name(first)) return std::string(first);
    return "'" + quote_sheet(first) + "'";
  }
  if (is_bare_sheet_name(first) && is_bare_sheet_name(last)) return std::string(first) + ":" + std::string(last);
  return "'" + quote_sheet(first) + ":" + quote_sheet(last) + "'";
}

// Replaces the qualifiers that name the old sheet and copies the text between them byte for byte.
// For "Old!A1+1" the new name is written first, copying resumes at the "!", and the tail gives
// "New!A1+1".
RenameResult rename_sheet_in_formula(std::string_view text, std::string_view old_name, std::string_view new_name) {
  RenameResult r;
  // An exact comparison, so a rename that changes only the case is still carried out.
  if (old_name == new_name) {
    r.text = std::string(text);
    return r;
  }
  const std::string old_lower = base::fold_case(old_name);
  std::size_t copied = 0;
  for (const auto& t : scan_sheet_tokens(text)) {
    if (t.after_bracket) continue;
    if (!t.qualified) {
      // A bare word equal to the old name is reported but not changed. A word followed by a
      // parenthesis is left out, since it reads as a function call.
      if (!t.followed_by_paren && base::fold_matches(t.first, old_lower)) r.bare_old_name = true;
      continue;
    }
    const bool fm = base::fold_matches(t.first, old_lower);
    const bool lm = base::fold_matches(t.last, old_lower);
    if (!fm && !lm) continue;
    r.text.append(text.substr(copied, t.start - copied));
    // Just the matching end of a span is replaced: Old:Last becomes New:Last.
    r.text += format_sheet_qualifier(fm ? new_name : std::string_view(t.first), lm ? new_name : std::string_view(t.last));
    copied = t.bang;
  }
  r.text.append(text.substr(copied));
  return r;
}

// A defined name whose formula merely holds a bare word equal to the old
// sheet name (a table or another name) keeps its place: dropping it would
// lose the user's name on a plain rename.
std::optional<EditOp> rename_sheet_in_defined_names(model::WorkbookModel& model, std::string_view old_name,
                                                    std::string_view new_name) {
  if (old_name == new_name || model.defined_names.empty()) return std::nullopt;
  std::vector<model::DefinedName> next = model.defined_names;
  bool any = false;
  for (auto& dn : next) {
    // The bare_old_name flag is ignored here; only the text counts.
    RenameResult r = rename_sheet_in_formula(dn.formula, old_name, new_name);
    if (r.text != dn.formula) {
      dn.formula = std::move(r.text);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  std::vector<model::DefinedName> old = std::move(model.defined_names);
  model.defined_names = std::move(next);
  return EditOp::SetDefinedNames{std::move(old)};
}

// ---- charts -------------------------------------------------------------------

AnchorShiftOutcome shift_range(const model::ChartAnchor& anchor, const EditOp& op) {
  // Computes where a chart anchor goes along the edited dimension. A one-cell anchor follows its
  // from corner. A two-cell anchor moves both corners separately in TwoCell mode, which can resize
  // it, stays put in Absolute mode, and otherwise keeps its span and follows from. The default
  // outcome means that the anchor stays.
  auto edit = structural_edit(op);
  if (!edit) return {};
  const bool rows = edit->is_rows();
  const std::int64_t last = edit->last_index();
  // New index of a from corner; -1 when off the grid.
  auto move = [&](std::uint32_t i) -> std::int64_t {
    // Inserting 3 at 5 leaves index 4 alone and sends 5 to 8. The sum is taken in 64 bits, so it
    // cannot wrap before it is compared with the last index.
    if (edit->is_insert()) {
      if (i < edit->at) return i;
      const std::int64_t n = std::int64_t(i) + edit->count;
      return n > last ? -1 : n;
    }
    if (i < edit->at) return i;
    // A corner inside the deleted band falls back to the start of the band: deleting 5 to 7 sends
    // 6 to 5, and 9 to 6.
    if (i < edit->band_end()) return edit->at;
    return std::int64_t(i) - edit->count;
  };
  // Returns a reference, so the same helper reads and writes the row or the column.
  auto idx = [&](model::AnchorCell& c) -> std::uint32_t& { return rows ? c.row : c.col; };
  model::ChartAnchor out = anchor;
  if (auto* one = out.one_cell()) {
    const std::int64_t n = move(idx(one->from));
    if (n < 0) return {AnchorShift::OffGrid, {}};
    if (n == idx(one->from)) return {};
    idx(one->from) = static_cast<std::uint32_t>(n);
    return {AnchorShift::Moved, out};
  }
  auto* two = out.two_cell();
  if (!two || two->edit_as == model::AnchorEditAs::Absolute) return {};
  const std::uint32_t f0 = idx(two->from), t0 = idx(two->to);
  const std::int64_t f = move(f0);
  if (f < 0) return {AnchorShift::OffGrid, {}};
  std::int64_t t;
  if (two->edit_as == model::AnchorEditAs::TwoCell) {
    t = move(t0);
  } else {
    // The far corner shifts by as much as from did: if from goes from 2 to 5, to goes from 6 to 9.
    // An insert between the corners moves neither, whereas TwoCell mode would stretch the chart.
    t = std::int64_t(t0) + (f - std::int64_t(f0));
    if (t > last) t = -1;
  }
  if (t < 0) return {AnchorShift::OffGrid, {}};
  if (f == f0 && t == t0) return {};
  idx(two->from) = static_cast<std::uint32_t>(f);
  idx(two->to) = static_cast<std::uint32_t>(t);
  return {AnchorShift::Moved, out};
}

namespace {

// Text trimmed of white space; with `inner` set when it is one balanced
// pair of parentheses around the rest.
struct Wrapped {
  // A view into the text given to unwrap, which must outlive it.
  std::string_view body;
  bool parens = false;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && base::is_white_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && base::is_white_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Wrapped unwrap(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '(' && s.back() == ')') {
    const std::string_view in = s.substr(1, s.size() - 2);
    // The count may not drop below zero. "(A,B)" yields "A,B", but in "(A)+(B)" the first inner
    // closing parenthesis takes it to -1, so the outer characters are not a pair and the text
    // stays whole.
    long depth = 0;
    bool ok = true;
    for (char c : in) {
      if (c == '(') ++depth;
      else if (c == ')' && --depth < 0) { ok = false; break; }
    }
    if (ok && depth == 0) return {in, true};
  }
  return {s, false};
}

// Whether a delete's band holds a cell corner of the anchor.
bool corner_in_band(const model::ChartAnchor& a, const StructuralEdit& e) {
  // An example of why this matters: after deleting rows 5 to 7, a corner at 5 is still at 5, but
  // inserting three rows at 5 again would send it to 8.
  if (e.is_insert() || e.count == 0) return false;
  auto in = [&](const model::AnchorCell& c) {
    const std::uint32_t i = e.is_rows() ? c.row : c.col;
    return i >= e.at && i < e.band_end();
  };
  if (auto* one = a.one_cell()) return in(one->from);
  if (auto* two = a.two_cell()) return in(two->from) || in(two->to);
  return false;
}

}  // namespace

// Rewrites chart references on all sheets, and moves anchors on the edited sheet alone. Changed
// lists are staged and stored after the last sheet has passed, so an error on a later sheet leaves
// earlier ones untouched.
std::expected<OpList, OpError> remap_charts(model::WorkbookModel& model, const EditOp& op) {
  auto edit = structural_edit(op);
  if (!edit) return OpList{};
  const SheetLookup lookup = make_sheet_lookup(model.sheets, edit->sheet);
  const NameSet names = make_name_set(model.defined_names);
  OpList records;
  std::vector<std::pair<std::uint32_t, std::vector<model::ChartFrame>>> staged;
  for (std::uint32_t si = 0; si < model.sheets.size(); ++si) {
    const Sheet& sheet = model.sheets[si];
    if (sheet.charts.empty()) continue;
    std::vector<model::ChartFrame> copy = sheet.charts;
    bool changed = false;
    const SheetPredicate pred = [&lookup, si](std::optional<std::string_view> q) {
      return ref_targets_sheet(q, si, lookup);
    };
    for (auto& frame : copy) {
      for (auto& ref : frame.refs) {
        if (trim(ref.formula).empty()) continue;
        const auto refuse = [&] { return OpError::with_text(OpError::Kind::ChartRefNotRewritable, frame.part); };
        if (find_unresolvable_3d_ref(ref.formula, lookup)) return std::unexpected(refuse());
        // The rewriter gets the text inside the parentheses, and a rewritten result is wrapped
        // again below. An unchanged reference keeps its original text with its white space.
        const Wrapped w = unwrap(ref.formula);
        RewriteOutcome r = rewrite_formula(w.body, *edit, pred, false, names);
        if (r.kind == RewriteOutcome::Kind::Rewritten && w.parens) r.text = "(" + r.text + ")";
        if (r.kind == RewriteOutcome::Kind::Unchanged) continue;
        if (r.kind == RewriteOutcome::Kind::Rewritten && r.text.size() <= kMaxFormulaBytes) {
          if (r.text != ref.formula) changed = true;
          ref.formula = std::move(r.text);
          continue;
        }
        // A reference that could not be rewritten, or grew too long, refuses the edit if it may
        // point at the edited sheet: through a qualifier, or by having no "!" in a chart on that
        // sheet. Otherwise it is kept as it is.
        if (qualifier_touches_edited_sheet(ref.formula, lookup) ||
            (si == edit->sheet && ref.formula.find('!') == std::string::npos))
          return std::unexpected(refuse());
      }
      if (si == edit->sheet) {
        auto s = shift_range(frame.anchor, op);
        if (s.kind == AnchorShift::OffGrid)
          return std::unexpected(OpError::with_text(OpError::Kind::ChartAnchorNotMovable, frame.part));
        if (s.kind == AnchorShift::Moved) {
          frame.anchor = s.anchor;
          changed = true;
        } else if (corner_in_band(frame.anchor, *edit)) {
          // The corner stays put here but the opposite insert would move
          // it: keep the old list so that undo puts it back exactly.
          changed = true;
        }
      }
    }
    if (changed) {
      // The record copies the old list, which is still in the model because the new one waits in
      // staged.
      records.push_back(EditOp::SetCharts{si, sheet.charts});
      staged.emplace_back(si, std::move(copy));
    }
  }
  for (auto& [si, list] : staged) model.sheets[si].charts = std::move(list);
  return records;
}

OpList rename_sheet_in_charts(std::vector<Sheet>& sheets, std::string_view old_name, std::string_view new_name) {
  OpList records;
  if (old_name == new_name) return records;
  std::vector<std::pair<std::uint32_t, std::vector<model::ChartFrame>>> staged;
  for (std::uint32_t si = 0; si < sheets.size(); ++si) {
    if (sheets[si].charts.empty()) continue;
    std::vector<model::ChartFrame> copy = sheets[si].charts;
    for (auto& f : copy)
      for (auto& r : f.refs) r.formula = rename_sheet_in_formula(r.formula, old_name, new_name).text;
    // Text without a matching qualifier comes back identical, so comparing the whole lists is
    // enough to find the sheets that need a record.
    if (copy != sheets[si].charts) {
      records.push_back(EditOp::SetCharts{si, sheets[si].charts});
      staged.emplace_back(si, std::move(copy));
    }
  }
  for (auto& [si, list] : staged) sheets[si].charts = std::move(list);
  return records;
}

// Adjusts a chart reference for the removal of a sheet. Comma-separated pieces are treated one by
// one, so "(Old!A1,Keep!B1)" becomes "(#REF!,Keep!B1)" when Old goes. No value means either that
// nothing changed or that the text could not be split. Here old_names must be the sheet order from
// before the removal, or spans cannot be shrunk.
std::optional<std::string> remove_sheet_in_chart_ref(std::string_view text, const std::vector<std::string>& old_names,
                                                     std::string_view removed) {
  const Wrapped w = unwrap(text);
  auto pieces = split_top_level_commas(w.body);
  if (!pieces) return std::nullopt;
  const std::string removed_lower = base::fold_case(removed);
  auto position = [&](const std::string& name) -> std::optional<std::size_t> {
    const std::string l = base::fold_case(name);
    for (std::size_t i = 0; i < old_names.size(); ++i)
      if (base::fold_matches(old_names[i], l)) return i;
    return std::nullopt;
  };
  std::optional<std::size_t> removed_pos = position(std::string(removed));
  std::vector<std::string> outs;
  bool any = false;
  for (auto piece : *pieces) {
    std::string out;
    std::size_t copied = 0;
    bool to_ref = false, changed = false;
    for (const auto& t : scan_sheet_tokens(piece)) {
      if (!t.qualified || t.after_bracket) continue;
      const std::string fl = base::fold_case(t.first), ll = base::fold_case(t.last);
      if (t.first == t.last) {
        // The piece as a whole becomes an error, so qualifiers already rewritten in it are
        // dropped.
        if (fl == removed_lower) { to_ref = true; break; }
        continue;
      }
      auto a = position(t.first), b = position(t.last);
      if (a && b) {
        // The ends of a span may stand in either order; a rewritten span comes out in sheet order.
        const std::size_t lo = std::min(*a, *b), hi = std::max(*a, *b);
        if (!removed_pos || *removed_pos < lo || *removed_pos > hi) continue;
        std::vector<std::size_t> remain;
        for (std::size_t i = lo; i <= hi; ++i)
          if (i != *removed_pos) remain.push_back(i);
        // Happens when both ends are the removed sheet, spelled with different case.
        if (remain.empty()) { to_ref = true; break; }
        out.append(piece.substr(copied, t.start - copied));
        // With sheets Jan, Feb and Mar, removing Jan turns Jan:Mar into Feb:Mar. Removing Feb
        // gives Jan:Mar again, which the comparison with the piece below treats as unchanged.
        out += format_sheet_qualifier(old_names[remain.front()], old_names[remain.back()]);
        copied = t.bang;
        changed = true;
      } else if (fl == removed_lower || ll == removed_lower) {
        // One end is the removed sheet and an end is not in the list, so there is no range of
        // positions to shrink.
        to_ref = true;
        break;
      }
    }
    if (to_ref) {
      outs.emplace_back("#REF!");
      any = true;
    } else if (changed && (out.append(piece.substr(copied)), out != piece)) {
      // The condition has already appended the tail through its comma operator, so out is the
      // complete piece here.
      outs.push_back(std::move(out));
      any = true;
    } else {
      outs.emplace_back(piece);
    }
  }
  if (!any) return std::nullopt;
  std::string r = w.parens ? "(" : "";
  for (std::size_t i = 0; i < outs.size(); ++i) {
    if (i) r.push_back(',');
    r += outs[i];
  }
  if (w.parens) r.push_back(')');
  return r;
}

// ---- hyperlinks -------------------------------------------------------------

OpList remap_hyperlinks(std::vector<Sheet>& sheets, const EditOp& op) {
  // Moves the targets of links inside the workbook. Unlike formulas and charts, a location that
  // does not parse is left alone and does not refuse the edit.
  OpList records;
  auto edit = structural_edit(op);
  if (!edit) return records;
  const SheetLookup lookup = make_sheet_lookup(sheets, edit->sheet);
  std::vector<std::pair<std::uint32_t, std::vector<model::Hyperlink>>> staged;
  for (std::uint32_t si = 0; si < sheets.size(); ++si) {
    if (sheets[si].hyperlinks.empty()) continue;
    std::vector<model::Hyperlink> copy = sheets[si].hyperlinks;
    bool changed = false;
    const SheetPredicate pred = [&lookup, si](std::optional<std::string_view> q) {
      return ref_targets_sheet(q, si, lookup);
    };
    for (auto& h : copy) {
      if (!h.location) continue;
      std::string_view loc = *h.location;
      // A leading "#" is not part of the reference: it is taken off for the parser and put back
      // afterwards.
      const bool hash = !loc.empty() && loc[0] == '#';
      if (hash) loc.remove_prefix(1);
      std::string_view suffix;
      auto tree = calc::parse_formula(loc);
      if (!tree) {
        // When the whole text does not parse, the part before the last "#" is tried and the rest
        // is carried over as it is: "Data!A5#top" is parsed as "Data!A5" and keeps "#top".
        const auto p = loc.rfind('#');
        if (p == std::string_view::npos) continue;
        tree = calc::parse_formula(loc.substr(0, p));
        if (!tree) continue;
        suffix = loc.substr(p);
      }
      bool c = false;
      Expr n = remap_expr(*tree, *edit, pred, c);
      if (!c) continue;
      std::string out = calc::unparse_formula(n);
      out.append(suffix);
      // A result that already starts with "#", as an error literal does, gets no second one.
      if (hash && (out.empty() || out[0] != '#')) out.insert(out.begin(), '#');
      h.location = std::move(out);
      changed = true;
    }
    if (changed) {
      records.push_back(EditOp::SetHyperlinks{si, sheets[si].hyperlinks});
      staged.emplace_back(si, std::move(copy));
    }
  }
  for (auto& [si, list] : staged) sheets[si].hyperlinks = std::move(list);
  return records;
}

// Renames the sheet in link locations. Nothing here can fail, so the sheets are updated one after
// another without staging.
OpList rename_sheet_in_hyperlinks(std::vector<Sheet>& sheets, std::string_view old_name, std::string_view new_name) {
  OpList records;
  for (std::uint32_t si = 0; si < sheets.size(); ++si) {
    std::vector<model::Hyperlink> copy = sheets[si].hyperlinks;
    bool changed = false;
    for (auto& h : copy) {
      if (!h.location) continue;
      const std::string& loc = *h.location;
      std::string out;
      if (!loc.empty() && loc[0] == '#')
        out = "#" + rename_sheet_in_formula(std::string_view(loc).substr(1), old_name, new_name).text;
      else
        out = rename_sheet_in_formula(loc, old_name, new_name).text;
      if (out != loc) {
        h.location = std::move(out);
        changed = true;
      }
    }
    if (changed) {
      // The old list moves into the record first, then the emptied member receives the new one;
      // the other order would record the new list.
      records.push_back(EditOp::SetHyperlinks{si, std::move(sheets[si].hyperlinks)});
      sheets[si].hyperlinks = std::move(copy);
    }
  }
  return records;
}

// ---- tables -------------------------------------------------------------------

namespace {

// The new (first, last) of a table along the edit's dimension; none when the
// table cannot follow. Every allowed case is undone exactly by the opposite
// edit, so undo restores the table too.
std::optional<LinePair> table_sides(const model::Table& t, const StructuralEdit& e) {
  const bool rows = e.is_rows();
  // First and last line of the table, both inclusive.
  const std::uint32_t s = rows ? t.range.start.row : t.range.start.col;
  const std::uint32_t l = rows ? t.range.end.row : t.range.end.col;
  const std::uint64_t last = e.last_index();
  if (e.is_insert()) {
    if (l < e.at) return LinePair{s, l};
    // An insert exactly at the first line pushes the whole table along instead of widening it.
    if (s >= e.at) {
      if (std::uint64_t(l) + e.count > last) return std::nullopt;
      return LinePair{s + e.count, l + e.count};
    }
    // Rows opened inside the body widen it; columns would need new column names.
    if (!rows || std::uint64_t(e.at) < std::uint64_t(s) + t.header_row_count) return std::nullopt;
    if (std::uint64_t(l) + e.count > last) return std::nullopt;
    // Rows 10 to 20 with an insert of 2 at 15 become 10 to 22.
    return LinePair{s, l + e.count};
  }
  const std::uint32_t end = e.band_end();
  if (e.count == 0 || e.at > l) return LinePair{s, l};
  // The band ends before the table, so both sides move back: deleting 3 to 5 turns 10 to 20 into 7
  // to 17.
  if (end <= s) return LinePair{s - e.count, l - e.count};
  // Only whole body rows strictly inside may go: the header, the totals and
  // the last row stay, so the opposite insert widens the table back.
  if (!rows) return std::nullopt;
  // The count is not zero at this point, so the band has a last line and the subtraction cannot
  // wrap.
  const std::uint64_t band_last = std::uint64_t(end) - 1;
  if (std::uint64_t(e.at) < std::uint64_t(s) + t.header_row_count) return std::nullopt;
  // For rows 10 to 20 with one header and one totals row, deleting 11 to 19 is allowed, since 19 +
  // 1 does not exceed 20, and leaves 10 to 11. A band that reaches row 20 is refused.
  if (band_last >= l || band_last + t.totals_row_count > l) return std::nullopt;
  return LinePair{s, l - e.count};
}

}  // namespace

// Works out the new sides of all tables on the edited sheet before changing one, so a refusal
// leaves the ranges as they were. With apply false it is a check without effect.
std::expected<void, OpError> remap_tables(model::WorkbookModel& model, const StructuralEdit& edit, bool apply) {
  std::vector<std::pair<std::size_t, LinePair>> moves;
  for (std::size_t i = 0; i < model.tables.size(); ++i) {
    const auto& t = model.tables[i];
    if (t.sheet != edit.sheet) continue;
    auto sides = table_sides(t, edit);
    // Tables have no error kind of their own: the table's name is reported as a defined name.
    if (!sides) return std::unexpected(OpError::with_text(OpError::Kind::DefinedNameNotRewritable, t.name));
    // Tables that stay put are listed too, and get their own values written back.
    moves.emplace_back(i, *sides);
  }
  if (!apply) return {};
  for (auto& [i, p] : moves) {
    auto& r = model.tables[i].range;
    (edit.is_rows() ? r.start.row : r.start.col) = p.first;
    (edit.is_rows() ? r.end.row : r.end.col) = p.last;
  }
  return {};
}

}  // namespace vantreo::ops
