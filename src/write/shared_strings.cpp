#include "write/shared_strings.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "write/cells.hpp"
#include "write/xml_writer.hpp"

namespace vantreo::write {

namespace m = vantreo::model;

std::vector<const opc::TemplateChild*> authored_si_entries(const opc::PartTemplate& tmpl) {
  std::vector<const opc::TemplateChild*> out;
  for (const auto& c : tmpl.children)
    if (c.local_name == "si" && tmpl.in_root_namespace(c)) out.push_back(&c);
  return out;
}

namespace {

// The model's list as authored with only texts the authored list lacks after
// it: every authored entry keeps its position, whatever the cells show, so
// the cells need not be read.
std::optional<SharedStringIdentityPlan> identity_plan(
    const std::unordered_map<std::string_view, std::vector<std::uint64_t>>& by_text, std::size_t authored_count,
    const m::CowVector<m::SharedText>& authored, const m::CowVector<m::SharedText>& strings) {
  const std::size_t n = authored.size();
  if (authored_count != n || strings.size() < n) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i)
    if (!(strings[i] == authored[i])) return std::nullopt;
  for (std::size_t i = n; i < strings.size(); ++i)
    if (by_text.count(strings[i].view())) return std::nullopt;
  SharedStringIdentityPlan plan;
  plan.entries.reserve(strings.size());
  plan.authored_to_position.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    plan.entries.push_back(i);
    plan.authored_to_position.emplace(i, i);
  }
  for (std::size_t i = n; i < strings.size(); ++i) {
    plan.entries.push_back(std::nullopt);
    plan.text_to_position.emplace(strings[i].view(), i);
  }
  return plan;
}

}  // namespace

opc::SpreadsheetResult<SharedStringIdentityPlan> SharedStringIdentityPlan::build(
    const read::SourcePackage& source, const m::WorkbookModel& model,
    std::span<const read::SharedStringCells> authored_indices) {
  SharedStringIdentityPlan plan;
  std::size_t authored_count = 0;
  if (source.shared_strings_template) {
    for (const auto& c : source.shared_strings_template->children)
      if (c.local_name == "si" && source.shared_strings_template->in_root_namespace(c)) ++authored_count;
  }
  const auto& authored_texts = source.baseline.shared_strings;
  const std::size_t n = std::min(authored_count, authored_texts.size());

  std::unordered_map<std::string_view, std::vector<std::uint64_t>> by_text;
  by_text.reserve(n);
  for (std::size_t a = 0; a < n; ++a) by_text[authored_texts[a].view()].push_back(a);

  const auto& strings = model.shared_strings;
  if (auto kept = identity_plan(by_text, authored_count, authored_texts, strings)) return std::move(*kept);
  std::unordered_map<std::string_view, std::uint64_t> occurrences;
  occurrences.reserve(strings.size());
  for (const auto& s : strings) ++occurrences[s.view()];

  // Authored entries still shown by a plain text cell at the position that held them.
  std::vector<bool> referenced(n, false);
  const std::size_t sheets = std::min(model.sheets.size(), authored_indices.size());
  for (std::size_t si = 0; si < sheets; ++si) {
    const m::CellMap& cells = model.sheets[si].cells;
    auto it = cells.begin();
    const auto end = cells.end();
    for (const auto& [pos, a] : authored_indices[si]) {
      if (a >= n) continue;
      const std::uint64_t key = m::cell_key(pos.row, pos.col);
      while (it != end && it->key < key) ++it;
      if (it == end) break;
      if (it->key != key) continue;
      const m::Cell& c = it->cell;
      if (!c.has_formula() && c.value.is_text() && authored_texts[a] == c.value.as_text()) referenced[a] = true;
    }
  }

  struct Queue {
    std::vector<std::uint64_t> chosen;
    std::size_t next = 0;
    std::uint64_t fresh = 0;
  };
  std::unordered_map<std::string_view, Queue> queues;
  queues.reserve(occurrences.size());
  for (const auto& s : strings) {
    std::string_view t = s.view();
    if (queues.count(t)) continue;
    Queue q;
    const std::uint64_t occ = occurrences[t];
    auto found = by_text.find(t);
    static const std::vector<std::uint64_t> kNone;
    const std::vector<std::uint64_t>& A = found == by_text.end() ? kNone : found->second;
    const std::uint64_t k = std::min<std::uint64_t>(occ, A.size());
    for (std::uint64_t a : A)
      if (referenced[a]) q.chosen.push_back(a);
    if (q.chosen.size() > k) {
      return opc::fail(opc::SpreadsheetError::unsupported_edit("shared string duplicates cannot retain every authored entry"));
    }
    for (std::uint64_t a : A) {
      if (q.chosen.size() >= k) break;
      if (!referenced[a]) q.chosen.push_back(a);
    }
    std::sort(q.chosen.begin(), q.chosen.end());
    q.fresh = occ - k;
    queues.emplace(t, std::move(q));
  }

  plan.entries.reserve(strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    std::string_view t = strings[i].view();
    Queue& q = queues[t];
    if (q.fresh > 0) {
      --q.fresh;
      plan.entries.push_back(std::nullopt);
      plan.text_to_position.emplace(t, i);  // the first fresh position wins
    } else {
      std::uint64_t a = q.chosen[q.next++];
      plan.entries.push_back(a);
      plan.authored_to_position.emplace(a, i);
    }
  }
  return plan;
}

bool authored_string_positions_kept(const m::CowVector<m::SharedText>& strings,
                                    const m::CowVector<m::SharedText>& authored, const SharedStringIdentityPlan* plan) {
  const std::size_t n = authored.size();
  if (strings.size() < n || (plan && plan->entries.size() < n)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(strings[i] == authored[i])) return false;
    if (plan && plan->entries[i] != std::optional<std::uint64_t>(i)) return false;
  }
  return true;
}

std::string write_shared_strings(const m::CowVector<m::SharedText>& strings, std::string_view ns) {
  std::string out;
  std::size_t total = 128;
  for (const auto& s : strings) total += s.size() + 40;
  out.reserve(total);
  XmlWriter w(out);
  w.declaration();
  w.open("sst").attr("xmlns", ns).attr_uint("count", strings.size()).attr_uint("uniqueCount", strings.size()).close();
  for (const auto& s : strings) {
    out += "<si>";
    write_inline_string_text(out, s.view());
    out += "</si>";
  }
  w.end("sst");
  return out;
}

opc::SpreadsheetResult<void> write_shared_strings_part(SaveParts& parts, const m::CowVector<m::SharedText>& strings,
                                                       const read::SourcePackage& source,
                                                       const std::optional<PartSlot>& slot, std::string_view ns,
                                                       const SharedStringIdentityPlan* plan) {
  const auto& src = source.shared_strings_part;
  if (!src) {
    if (!slot) return {};
    return parts.put_generated(slot->path, write_shared_strings(strings, ns));
  }
  if (!slot) {
    // A part that was never read is not ours to drop (its name may differ
    // from the relationship's target only in letter case).
    if (opc::find_part(source.parts, src->path)) parts.remove(src->path);
    return {};
  }
  if (slot->path == src->path && strings == source.baseline.shared_strings) return {};
  if (slot->path != src->path) parts.remove(src->path);
  if (!source.shared_strings_template) return parts.put_generated(slot->path, write_shared_strings(strings, ns));
  if (!plan) return opc::fail(opc::SpreadsheetError::malformed("shared string identity plan is missing"));
  const opc::PartTemplate& tmpl = *source.shared_strings_template;
  auto authored = authored_si_entries(tmpl);
  std::vector<std::string> items;
  const std::size_t count = std::min(strings.size(), plan->entries.size());
  items.reserve(count);
  std::string fresh;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& e = plan->entries[i];
    if (e && *e < authored.size()) {
      items.push_back(authored[*e]->bytes);
      continue;
    }
    fresh.clear();
    fresh += "<si>";
    write_inline_string_text(fresh, strings[i].view());
    fresh += "</si>";
    auto adapted = opc::write_root_start_tag(tmpl, fresh);
    if (!adapted) return opc::fail(std::move(adapted.error()));
    items.push_back(std::move(*adapted));
  }
  std::string n = fmt::format("{}", strings.size());
  opc::AttributeOverride overrides[] = {{"count", n}, {"uniqueCount", n}};
  auto bytes = tmpl.render("si", items, overrides);
  if (!bytes) return opc::fail(std::move(bytes.error()));
  return parts.put_generated(slot->path, std::move(*bytes));
}

}  // namespace vantreo::write
