// libFuzzer target over ydoc's update decoding and integration.
// The input is split into up to three updates (first byte picks the cuts) so
// that pending structs and delete sets are exercised; each is decoded and
// applied to a document that already holds some content, then the document is
// re-encoded, and that encoding must integrate completely into a fresh
// document with the same visible state (integration is deterministic even for
// hostile updates whose origins contradict each other: such items become GC
// structs), and re-encoding that one must be stable too. An undo manager
// records the applies and undoes and redoes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "doc_text.hpp"
#include "ydoc/doc.hpp"
#include "ydoc/undo.hpp"
#include "ydoc/update.hpp"

using namespace vantreo::ydoc;

namespace {

void seed_content(Doc& d) {
  auto t = d.transact("seed");
  auto m = t.get_or_insert_map("m");
  m.set(t, "a", Any(1.0));
  m.insert_map(t, "n").set(t, "x", Any("y"));
  auto a = t.get_or_insert_array("a");
  std::vector<Any> v{Any(1.0), Any(2.0), Any(3.0)};
  (void)a.insert(t, 0, v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  std::span<const std::uint8_t> in(data, size);

  // Whole-input decode; a decoded update re-encodes and decodes again.
  if (auto u = decode_update(in)) {
    Bytes again = encode_update(*u);
    auto u2 = decode_update(again);
    if (!u2) std::abort();
    Doc d(7);
    auto t = d.transact();
    if (!t.apply_update(*u)) std::abort();
  }

  // Split into parts and apply them in order to a seeded document.
  std::vector<std::span<const std::uint8_t>> parts;
  if (size >= 1) {
    std::size_t rest = size - 1;
    std::size_t cut1 = rest ? (data[0] & 0x0F) * rest / 15 : 0;
    std::size_t cut2 = rest ? (data[0] >> 4) * rest / 15 : 0;
    if (cut1 > cut2) std::swap(cut1, cut2);
    parts.push_back(in.subspan(1, cut1));
    parts.push_back(in.subspan(1 + cut1, cut2 - cut1));
    parts.push_back(in.subspan(1 + cut2));
  }
  Doc doc(DocOptions{3, "fuzz", (size & 1) == 0});
  seed_content(doc);
  UndoManager um(doc, {doc.get_or_insert_map("m"), doc.get_or_insert_array("a")},
                 UndoOptions{{"peer"}, 500, [] { return std::uint64_t{0}; }, false});
  for (auto p : parts) {
    (void)apply_update(doc, p, "peer");
  }
  {
    auto t = doc.transact("local");
    auto m = t.get_or_insert_map("m");
    m.set(t, "local", Any::bigint(5));
    if (auto n = m.get_map(t, "n")) n->set(t, "z", Any::null());
    auto a = t.get_or_insert_array("a");
    std::vector<Any> v{Any("x")};
    (void)a.insert(t, a.size(t) / 2, v);
    if (a.size(t) > 1) (void)a.remove_range(t, 0, 1);
  }
  // Re-encoding integrates completely to the same state; and is stable.
  Bytes whole = encode_state_as_update(doc);
  Doc fresh(9);
  if (!apply_update(fresh, whole)) std::abort();
  if (fresh.read().has_pending()) std::abort();
  if (state_text(fresh) != state_text(doc)) std::abort();
  Doc fresh_again(11);
  if (!apply_update(fresh_again, encode_state_as_update(fresh))) std::abort();
  if (state_text(fresh_again) != state_text(fresh)) std::abort();
  // Undo and redo what the peer updates did.
  while (um.undo()) {
  }
  while (um.redo()) {
  }
  Bytes after = encode_state_as_update(doc);
  Doc fresh2(10);
  if (!apply_update(fresh2, after)) std::abort();
  if (fresh2.read().has_pending()) std::abort();
  if (state_text(fresh2) != state_text(doc)) std::abort();
  return 0;
}
