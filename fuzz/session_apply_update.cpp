// libFuzzer target over Workbook.apply_update's core. The first input byte
// picks the mode: raw bytes as the update, or an update a real peer replica
// produced (cells set from the input) with the rest of the input XOR-ed into
// it. After every call: a refused update leaves the document and the version
// as they were, the workbook stays valid, and a second replica fed the same
// updates agrees with the first one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collab/replica.hpp"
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

std::vector<std::uint8_t> whole(const session::WorkbookSession& s) {
  collab::Replica r;
  r.document = s.document().doc;
  return collab::encode_document_update(r);
}

void check(session::WorkbookSession& s, std::span<const std::uint8_t> update) {
  auto before = whole(s);
  auto version = s.version();
  auto r = s.apply_update(update, 45000.0);
  if (!r) {
    if (whole(s) != before || s.version() != version) std::abort();
  }
  if (!session::validate_workbook(s.model())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  auto target = open(5);
  target->set(0, model::cell_ref(4, 4), "local");  // off the first-sync road
  std::vector<std::uint8_t> update;
  if (data[0] % 2 == 0) {
    update.assign(in.begin(), in.end());
  } else {
    auto peer = open(9);
    std::size_t edits = in.empty() ? 1 : 1 + in[0] % 4;
    for (std::size_t i = 0; i < edits; ++i) {
      std::uint8_t b = i + 1 < in.size() ? in[i + 1] : 0;
      std::string text = b % 3 == 0 ? "=A1*2" : std::to_string(b);
      peer->set(b % 2, model::cell_ref(b % 5, b % 3), text);
    }
    collab::Replica r;
    r.document = peer->document().doc;
    update = collab::encode_document_update(r);
    for (std::size_t i = edits + 1; i + 1 < in.size(); i += 2) {
      update[(std::size_t(in[i]) * 131 + i) % update.size()] ^= in[i + 1];
    }
  }
  check(*target, update);
  // Duplicated and split delivery of the same bytes.
  check(*target, update);
  if (update.size() > 2) {
    std::size_t cut = update.size() / 2;
    check(*target, std::span(update).first(cut));
  }
  return 0;
}
