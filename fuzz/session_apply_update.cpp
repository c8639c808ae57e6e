// libFuzzer target over Workbook.apply_update's core. The first input byte
// picks the mode: raw bytes as the update, or updates a real peer replica
// produced (cells set from the input: numbers, formulas, a spill, a cycle, a
// number format) with the rest of the input XOR-ed into them; the peer's
// later edits arrive first, so a format may be used before its catalog entry
// arrives. After every call: a refused update leaves the document and the
// version as they were, the workbook stays valid, and a second replica fed
// the same updates agrees with the first one, document and cells.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collab/replica.hpp"
#include "doc_text.hpp"
#include "opc/package.hpp"
#include "session/session.hpp"
#include "session/validate.hpp"
#include "write/new_package.hpp"

using namespace vantreo;

namespace {

const std::string& workbook_bytes() {
  static const std::string bytes = [] {
    model::WorkbookModel m;
    m.sheets.emplace_back("Main");
    m.sheets.emplace_back("Side");
    auto& s = m.sheets[0];
    s.set_cell(0, 0, model::Cell::constant(model::CellValue::number(1)));
    s.set_cell(1, 0, model::Cell::constant(model::CellValue::number(2)));
    s.set_cell(2, 0, model::Cell::with_formula("A1+A2"));
    m.sheets[1].set_cell(0, 0, model::Cell::with_formula("Main!A3*2"));
    auto parts = write::write_new_package(m, 0);
    if (!parts) std::abort();
    auto out = opc::write_package_patched(*parts, std::nullopt, {});
    if (!out) std::abort();
    return *out;
  }();
  return bytes;
}

std::unique_ptr<session::WorkbookSession> open(std::uint64_t client) {
  auto s = session::WorkbookSession::from_xlsx_bytes(workbook_bytes(), {.client_id = client});
  if (!s) std::abort();
  return std::move(*s);
}

collab::Replica replica_of(const session::WorkbookSession& s) {
  collab::Replica r;
  r.document = s.document().doc;
  return r;
}

std::vector<std::uint8_t> whole(const session::WorkbookSession& s) { return collab::encode_document_update(replica_of(s)); }

bool same_cells(const model::WorkbookModel& a, const model::WorkbookModel& b) {
  if (a.sheets.size() != b.sheets.size()) return false;
  for (std::size_t i = 0; i < a.sheets.size(); ++i) {
    const auto& x = a.sheets[i];
    const auto& y = b.sheets[i];
    if (x.name != y.name || x.cells.size() != y.cells.size()) return false;
    for (const auto& e : x.cells) {
      const model::Cell* other = y.cell(e.row(), e.col());
      if (!other || other->formula_text() != e.cell.formula_text()) return false;
      const bool nan = e.cell.value.is_number() && e.cell.value.as_number() != e.cell.value.as_number();
      if (!nan && !(other->value == e.cell.value)) return false;
    }
  }
  return true;
}

bool applied(session::WorkbookSession& s, std::span<const std::uint8_t> update) {
  auto before = whole(s);
  auto version = s.version();
  auto r = s.apply_update(update, 45000.0);
  if (!r && (whole(s) != before || s.version() != version)) std::abort();
  if (!session::validate_workbook(s.model())) std::abort();
  return r.has_value();
}

// The replica under test and a second one that started from its state.
struct Replicas {
  std::unique_ptr<session::WorkbookSession> first, second;

  void agree() const {
    if (state_text(*first->document().doc) != state_text(*second->document().doc)) std::abort();
    if (!same_cells(first->model(), second->model())) std::abort();
  }
  void check(std::span<const std::uint8_t> update) {
    if (applied(*first, update) != applied(*second, update)) std::abort();
    agree();
  }
};

// A peer's edit chosen by one input byte.
void peer_edit(session::WorkbookSession& peer, std::uint8_t b) {
  const std::uint32_t sheet = b % 2;
  const model::CellRef at = model::cell_ref(b % 5, b % 3);
  switch (b / 8 % 6) {
    case 0: (void)peer.set(sheet, at, "=A1*2", 45000.0); break;
    case 1: (void)peer.set(sheet, at, "=SEQUENCE(2,2)", 45000.0); break;  // spills, or is blocked
    case 2: (void)peer.set(0, model::cell_ref(0, 0), "=A3", 45000.0); break;  // A3 adds A1: a cycle
    case 3: (void)peer.set_number_format(sheet, model::CellRange::single(at), b % 16 < 8 ? "percent" : "date", 45000.0); break;
    default: (void)peer.set(sheet, at, std::to_string(b), 45000.0); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  Replicas r{open(5), open(7)};
  // The file caches no formula values: a replica built from the document
  // computes them, so the first one starts calculated too.
  r.first->recalculate(45000.0);
  r.first->set(0, model::cell_ref(4, 4), "local");  // off the first-sync road
  if (!r.second->apply_update(whole(*r.first), 45000.0)) std::abort();
  r.agree();
  std::vector<std::vector<std::uint8_t>> updates;
  if (data[0] % 2 == 0) {
    updates.emplace_back(in.begin(), in.end());
  } else {
    auto peer = open(9);
    std::size_t edits = in.empty() ? 1 : 1 + in[0] % 4;
    std::vector<std::uint8_t> earlier;
    for (std::size_t i = 0; i < edits; ++i) {
      peer_edit(*peer, i + 1 < in.size() ? in[i + 1] : 0);
      // Half way, the state the later edits are told apart from.
      if (i + 1 == (edits + 1) / 2) earlier = collab::state_vector(replica_of(*peer));
    }
    auto later = collab::diff(replica_of(*peer), earlier);
    if (!later) std::abort();
    updates.push_back(std::move(*later));
    updates.push_back(whole(*peer));
    auto& update = updates.back();
    for (std::size_t i = edits + 1; i + 1 < in.size(); i += 2) {
      update[(std::size_t(in[i]) * 131 + i) % update.size()] ^= in[i + 1];
    }
  }
  for (const auto& update : updates) r.check(update);
  // Duplicated and split delivery of the same bytes.
  const auto& update = updates.back();
  r.check(update);
  if (update.size() > 2) r.check(std::span(update).first(update.size() / 2));
  return 0;
}
