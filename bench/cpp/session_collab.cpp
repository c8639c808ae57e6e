// Collaboration benchmark: apply_update of a one-cell peer update on W1
// (2,000,000 cells) and on W3 (200,000 formulas), beside the equal local set,
// the road that rebuilds the workbook from the document and recalculates it
// whole, and real Yjs integrating the same update into the same document
// (bench/yjs_apply.js under node, with --yjs); then two W3 replicas exchanging
// 1,000 one-cell edits each way. Figures are reported, never judged.
//
//   bench_session_collab [--yjs] [--edits N]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "collab/replica.hpp"
#include "opc/package.hpp"
#include "session/session.hpp"
#include "w1_fixture.hpp"
#include "w3_fixture.hpp"
#include "write/new_package.hpp"

using namespace vantreo;
using Session = session::WorkbookSession;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::unique_ptr<Session> open(const std::string& bytes, std::uint64_t client) {
  auto s = Session::from_xlsx_bytes(bytes, {.client_id = client});
  if (!s) {
    std::fprintf(stderr, "open failed: %s\n", s.error().display().c_str());
    std::exit(1);
  }
  (*s)->recalculate_full(45000.0);
  return std::move(*s);
}

std::vector<std::uint8_t> diff_to(const Session& from, const Session& to) {
  collab::Replica a, b;
  a.document = from.document().doc;
  b.document = to.document().doc;
  return *collab::diff(a, collab::state_vector(b));
}

std::vector<std::uint8_t> whole(const Session& s) {
  collab::Replica r;
  r.document = s.document().doc;
  return collab::encode_document_update(r);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct Figures {
  double local_set_ms = 0, apply_ms = 0, rebuild_ms = 0, yjs_ms = -1;
  std::size_t limited = 0;
  bool identical = false;
};

// One-cell edits at `cells` (sheet, row, col): local sets on one replica,
// the same edits arriving as peer updates at two others (incremental and
// rebuilding roads); the two receivers must agree cell for cell.
Figures one_cell(const std::string& bytes, std::uint32_t sheet, std::uint32_t col, std::uint32_t rows, int runs,
                 int rebuild_runs, bool yjs, const char* name) {
  Figures f;
  auto a = open(bytes, 11), b = open(bytes, 22), c = open(bytes, 33);
  c->set_incremental_remote(false);
  // Each receiver leaves its bootstrap state, and learns the other's edit.
  b->set(sheet, model::cell_ref(rows - 1, col + 1), "b");
  c->set(sheet, model::cell_ref(rows - 2, col + 1), "c");
  for (auto* r : {b.get(), c.get()}) {
    auto u = diff_to(*r, *a);
    (void)a->apply_update(u, 45000.0);
  }
  (void)b->apply_update(diff_to(*a, *b), 45000.0);
  (void)c->apply_update(diff_to(*a, *c), 45000.0);
  std::vector<double> sets, applies, rebuilds;
  std::vector<std::vector<std::uint8_t>> updates;
  std::string dir = "/tmp/vantreo_collab_bench";
  if (yjs) {
    std::system(("mkdir -p " + dir).c_str());
    write_file(dir + "/doc.bin", whole(*b));
  }
  for (int i = 0; i < runs; ++i) {
    std::string text = std::to_string(1000 + i);
    model::CellRef ref = model::cell_ref(static_cast<std::uint32_t>((i * 7919) % rows), col);
    double t0 = now_s();
    auto r = a->set(sheet, ref, text, 45000.0);
    sets.push_back((now_s() - t0) * 1e3);
    if (!r) std::exit(2);
    auto update = diff_to(*a, *b);
    t0 = now_s();
    auto m = b->apply_update(update, 45000.0);
    applies.push_back((now_s() - t0) * 1e3);
    if (!m || !m->applied) {
      std::fprintf(stderr, "apply failed\n");
      std::exit(3);
    }
    if (yjs) write_file(dir + "/u" + std::to_string(i) + ".bin", update);
    if (i < rebuild_runs) {
      auto u = diff_to(*a, *c);
      t0 = now_s();
      (void)c->apply_update(u, 45000.0);
      rebuilds.push_back((now_s() - t0) * 1e3);
    }
  }
  if (rebuild_runs < runs) (void)c->apply_update(diff_to(*a, *c), 45000.0);
  // A whole recalculation of W3 runs out of its evaluation budget and leaves
  // those cells limited (an error value); they are compared only by formula.
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> limited;
  for (const auto& a : c->last_calculation().limited) limited.emplace(a.sheet.index, a.cell.row, a.cell.col);
  f.limited = limited.size();
  f.identical = true;
  const auto& mb = b->model();
  const auto& mc = c->model();
  for (std::size_t s = 0; s < mb.sheets.size() && f.identical; ++s) {
    if (mb.sheets[s].cells.size() != mc.sheets[s].cells.size()) f.identical = false;
    for (const auto& e : mb.sheets[s].cells) {
      const model::Cell* other = mc.sheets[s].cell(e.row(), e.col());
      bool skip_value = limited.contains({static_cast<std::uint32_t>(s), e.row(), e.col()});
      if (!other || other->formula != e.cell.formula || (!skip_value && !(other->value == e.cell.value))) {
        f.identical = false;
        break;
      }
    }
  }
  f.local_set_ms = median(sets);
  f.apply_ms = median(applies);
  f.rebuild_ms = median(rebuilds);
  if (yjs) {
    // bench/cpp/session_collab.cpp -> bench/yjs_apply.js
    std::string script = __FILE__;
    script = script.substr(0, script.rfind('/'));
    script = script.substr(0, script.rfind('/')) + "/yjs_apply.js";
    std::string cmd = "NODE_PATH=/usr/share/nodejs node " + script + " " + dir + " " + std::to_string(runs);
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256] = {};
      if (std::fgets(buf, sizeof buf, p)) f.yjs_ms = std::atof(buf);
      pclose(p);
    }
  }
  std::printf("%-3s one-cell update  local set %8.3f ms | apply_update %8.3f ms | rebuild road %9.1f ms | yjs apply %s | "
              "identical to rebuild: %s (%zu cells budget-limited there)\n",
              name, f.local_set_ms, f.apply_ms, f.rebuild_ms,
              f.yjs_ms < 0 ? "   n/a" : (std::to_string(f.yjs_ms).substr(0, 6) + " ms").c_str(), f.identical ? "yes" : "NO", f.limited);
  return f;
}

void exchange_edits(const std::string& bytes, int edits) {
  auto a = open(bytes, 11), b = open(bytes, 22);
  a->set(1, model::cell_ref(0, 5), "a");
  b->set(1, model::cell_ref(1, 5), "b");
  (void)a->apply_update(diff_to(*b, *a), 45000.0);
  (void)b->apply_update(diff_to(*a, *b), 45000.0);
  auto run = [&](Session& from, Session& to, int offset) {
    double t0 = now_s();
    for (int i = 0; i < edits; ++i) {
      model::CellRef ref = model::cell_ref(static_cast<std::uint32_t>((i * 7919 + offset) % bench::kCalcRows), 0);
      auto set = from.set(1, ref, std::to_string(i % 997), 45000.0);
      auto applied = set ? to.apply_update(diff_to(from, to), 45000.0) : session::Result<session::EditOutcome>(set);
      if (!applied) {
        std::fprintf(stderr, "exchange edit %d failed: %s\n", i, applied.error().display().c_str());
        std::exit(4);
      }
    }
    return edits / (now_s() - t0);
  };
  std::fflush(stdout);
  double ab = run(*a, *b, 0);
  double ba = run(*b, *a, 13);
  std::printf("W3  exchange of %d one-cell edits: A->B %.1f edits/s, B->A %.1f edits/s (set, diff and apply_update each)\n",
              edits, ab, ba);
}

}  // namespace

int main(int argc, char** argv) {
  bool yjs = false;
  int edits = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--yjs") yjs = true;
    if (a == "--edits" && i + 1 < argc) edits = std::atoi(argv[++i]);
  }
  // W1 has 2,000,000 cells, whose document (about 94 to 103 MB) is past the
  // 64 MiB collaboration limit that a collaborative open enforces; the
  // largest W1-shaped workbook under it is used: 1,300,000 cells.
  if (!Session::from_xlsx_bytes(bench::two_million_cells_package(), {.build_engine = false, .client_id = 5})) {
    std::printf("W1  2,000,000 cells: refused by open_collaborative (document over 64 MiB)\n");
  }
  std::string w1 = bench::cells_package(130000);
  std::string w3;
  {
    auto parts = write::write_new_package(bench::build_w3(), 0);
    w3 = *opc::write_package(*parts);
  }
  one_cell(w1, 0, 1, 130000, 31, 3, yjs, "W1");
  one_cell(w3, 1, 0, bench::kCalcRows, 31, 3, yjs, "W3");
  exchange_edits(w3, edits);
  return 0;
}
