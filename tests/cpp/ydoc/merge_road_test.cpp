// The commit merges only around what a transaction changed. Replaying the same
// random edits on a document that merges by a whole-list pass must give the
// same bytes at every step: state vectors, diffs, whole updates, undo stacks.
#include <gtest/gtest.h>

#include <random>

#include "ydoc/doc.hpp"
#include "ydoc/internal/core.hpp"
#include "ydoc/undo.hpp"

using namespace vantreo::ydoc;

namespace {

struct Replica {
  Doc doc;
  std::uint64_t now = 1000;
  UndoManager um;
  explicit Replica(std::uint64_t client, bool by_scan)
      : doc(client),
        um(doc, {doc.get_or_insert_map("m"), doc.get_or_insert_array("a")},
           UndoOptions{{"local"}, 500, [this] { return now; }, false}) {
    doc.impl().merge_by_scan = by_scan;
  }
};

// One random step, the same on every replica given the same generator state.
void step(Replica& r, Doc& remote, std::mt19937_64& rng, int i) {
  std::uint64_t pick = rng() % 100;
  r.now += rng() % 800;
  if (pick < 10) {
    r.um.undo();
    return;
  }
  if (pick < 16) {
    r.um.redo();
    return;
  }
  if (pick < 24) {
    // A remote peer edits and both sides exchange what the other lacks.
    {
      auto t = remote.transact("remote");
      auto a = t.get_or_insert_array("a");
      std::size_t n = a.size(t);
      if (n > 2 && rng() % 2) {
        ASSERT_TRUE(a.remove_range(t, rng() % (n - 1), 1));
      } else {
        Any v(static_cast<double>(i));
        ASSERT_TRUE(a.insert(t, n ? rng() % (n + 1) : 0, std::span<const Any>(&v, 1)));
      }
      t.get_or_insert_map("m").set(t, "k" + std::to_string(rng() % 40), Any::string("r" + std::to_string(i)));
    }
    auto to_local = encode_state_as_update(remote, state_vector(r.doc));
    ASSERT_TRUE(apply_update(r.doc, to_local, "remote"));
    return;
  }
  auto t = r.doc.transact("local");
  auto m = t.get_or_insert_map("m");
  auto a = t.get_or_insert_array("a");
  std::size_t n = a.size(t);
  if (pick < 55) {
    std::string key = "k" + std::to_string(rng() % 40);
    if (rng() % 5 == 0) m.remove(t, key);
    else m.set(t, key, Any(static_cast<double>(rng() % 7)));
  } else if (pick < 80 || n < 3) {
    std::vector<Any> vals(1 + rng() % 3, Any::string(std::to_string(i)));
    ASSERT_TRUE(a.insert(t, n ? rng() % (n + 1) : 0, vals));
  } else {
    std::size_t at = rng() % (n - 1);
    ASSERT_TRUE(a.remove_range(t, at, 1 + rng() % std::min<std::size_t>(3, n - at)));
  }
}

}  // namespace

TEST(MergeRoad, ThousandRandomEditsMatchTheWholeListPass) {
  Replica by_range(7, false), by_scan(7, true);
  Doc remote_a(9), remote_b(9);
  std::mt19937_64 rng_a(2024), rng_b(2024);
  StateVector empty;
  StateVector halfway;
  for (int i = 0; i < 1000; ++i) {
    step(by_range, remote_a, rng_a, i);
    step(by_scan, remote_b, rng_b, i);
    if (i == 500) halfway = state_vector(by_range.doc);
    ASSERT_EQ(state_vector(by_range.doc), state_vector(by_scan.doc)) << "step " << i;
    ASSERT_EQ(by_range.um.undo_stack(), by_scan.um.undo_stack()) << "step " << i;
    ASSERT_EQ(by_range.um.redo_stack(), by_scan.um.redo_stack()) << "step " << i;
    if (i % 50 == 0) {
      ASSERT_EQ(encode_state_as_update(by_range.doc), encode_state_as_update(by_scan.doc)) << "step " << i;
    }
  }
  EXPECT_EQ(encode_state_as_update(by_range.doc), encode_state_as_update(by_scan.doc));
  EXPECT_EQ(encode_state_as_update(by_range.doc, halfway), encode_state_as_update(by_scan.doc, halfway));
  EXPECT_EQ(by_range.doc.read().delete_set(), by_scan.doc.read().delete_set());
  // The struct lists themselves, so that merges happened alike.
  const auto& sa = by_range.doc.impl().store;
  const auto& sb = by_scan.doc.impl().store;
  for (std::uint64_t client : {std::uint64_t{7}, std::uint64_t{9}}) {
    const auto* la = sa.list(client);
    const auto* lb = sb.list(client);
    ASSERT_TRUE(la && lb);
    ASSERT_EQ(la->size(), lb->size());
    for (std::size_t k = 0; k < la->size(); ++k) {
      EXPECT_EQ((*la)[k]->clock, (*lb)[k]->clock);
      EXPECT_EQ((*la)[k]->length, (*lb)[k]->length);
    }
  }
}

// The byte-counting twins agree with the encoder at every step of the same
// random edits, for the whole document and for a diff.
TEST(EncodedSize, TwinsMatchTheEncoder) {
  Replica r(7, false);
  Doc remote(9);
  std::mt19937_64 rng(99);
  StateVector early;
  for (int i = 0; i < 400; ++i) {
    step(r, remote, rng, i);
    if (i == 150) early = state_vector(r.doc);
    auto txn = r.doc.read();
    ASSERT_EQ(txn.encoded_state_size(), txn.encode_state_as_update().size()) << "step " << i;
    ASSERT_EQ(txn.encoded_state_size(early), txn.encode_state_as_update(early).size()) << "step " << i;
  }
  // A fresh key costs what the twin says, under a root and a nested map,
  // for each kind of value.
  const std::vector<Any> values = {Any(1.5), Any(3.0), Any::string("text"), Any::bigint(-7),
                                   Any::array({Any::bigint(1), Any::string("é")}), Any(), Any(true)};
  for (int nested = 0; nested < 2; ++nested) {
    for (const Any& v : values) {
      Doc d(123456789);
      MapRef m;
      {
        auto t = d.transact();
        m = t.get_or_insert_map("root");
        if (nested) m = m.insert_map(t, "inner");
      }
      std::uint32_t clock = state_vector(d).get(d.client_id());
      std::uint64_t predicted = m.new_entry_encoded_size("key:1", v);
      {
        auto t = d.transact();
        m.set(t, "key:1", v);
      }
      EXPECT_EQ(d.read().encoded_struct_size(d.client_id(), clock), predicted);
    }
  }
}
