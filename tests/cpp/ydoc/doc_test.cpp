#include <gtest/gtest.h>

#include <random>

#include "test_util.hpp"
#include "ydoc/doc.hpp"
#include "ydoc/dump.hpp"
#include "ydoc/update.hpp"

using namespace vantreo::ydoc;
using ydoc_test::dump;

namespace {
const std::vector<ydoc_test::RootSpec> kMA = {{"m", true}, {"a", false}};

Bytes full(const Doc& d) { return encode_state_as_update(d); }

// One random edit of root map "m" or root array "a" (nested maps included).
void random_edit(Doc& d, std::mt19937& rng, int step) {
  auto t = d.transact();
  auto m = t.get_or_insert_map("m");
  auto arr = t.get_or_insert_array("a");
  int op = static_cast<int>(rng() % 6);
  std::string key = "k" + std::to_string(rng() % 8);
  if (op == 0) m.set(t, key, Any(static_cast<double>(step)));
  if (op == 1) m.remove(t, key);
  if (op == 2) {
    std::vector<Any> v{Any(static_cast<double>(step)), Any("s" + std::to_string(step))};
    ASSERT_TRUE(arr.insert(t, rng() % (arr.size(t) + 1), v));
  }
  if (op == 3 && arr.size(t) > 0) {
    std::size_t i = rng() % arr.size(t);
    ASSERT_TRUE(arr.remove_range(t, i, std::min<std::size_t>(1 + rng() % 3, arr.size(t) - i)));
  }
  if (op == 4) m.insert_map(t, key).set(t, "v", Any(static_cast<double>(step)));
  if (op == 5) {
    if (auto n = m.get_map(t, key)) n->set(t, "w", Any(static_cast<double>(step)));
  }
}

void sync(Doc& a, Doc& b) {
  auto ua = encode_state_as_update(a, state_vector(b));
  auto ub = encode_state_as_update(b, state_vector(a));
  ASSERT_TRUE(apply_update(b, ua));
  ASSERT_TRUE(apply_update(a, ub));
}
}  // namespace

TEST(Doc, MapBasics) {
  Doc d(1);
  auto m = d.get_or_insert_map("m");
  {
    auto t = d.transact("o");
    EXPECT_EQ(t.origin(), "o");
    m.set(t, "a", Any(1.0));
    m.set(t, "b", Any("x"));
    EXPECT_TRUE(m.set_if_changed(t, "c", Any(true)));
    EXPECT_FALSE(m.set_if_changed(t, "a", Any(1.0)));
    EXPECT_TRUE(m.set_if_changed(t, "a", Any(2.0)));
    auto nested = m.insert_map(t, "n");
    nested.set(t, "deep", Any::null());
    EXPECT_TRUE(m.remove(t, "b"));
    EXPECT_FALSE(m.remove(t, "b"));
    EXPECT_FALSE(m.remove(t, "zz"));
  }
  auto r = d.read();
  EXPECT_EQ(m.size(r), 3u);
  EXPECT_EQ(m.get_any(r, "a")->as_number(), 2.0);
  EXPECT_FALSE(m.contains(r, "b"));
  EXPECT_TRUE(m.get_map(r, "n"));
  EXPECT_FALSE(m.get_any(r, "n"));
  EXPECT_EQ((std::vector<std::string>{"a", "c", "n"}), m.keys(r));
  EXPECT_EQ(debug_text(r, m), R"(Y{"a":2,"c":true,"n":Y{"deep":null}})");
  EXPECT_EQ(r.state_vector().get(1), 6u);
  EXPECT_EQ(r.root_names(), std::vector<std::string>{"m"});
}

TEST(Doc, SetWhenChangedWritesNothing) {
  Doc d(1);
  auto m = d.get_or_insert_map("m");
  {
    auto t = d.transact();
    m.set(t, "k", Any::array({Any::bigint(1), Any(2.0)}));
  }
  auto sv = state_vector(d);
  {
    auto t = d.transact();
    EXPECT_FALSE(m.set_if_changed(t, "k", Any::array({Any::bigint(1), Any(2.0)})));
  }
  EXPECT_EQ(state_vector(d), sv);
  EXPECT_EQ(encode_state_as_update(d, sv), (Bytes{0, 0}));
}

TEST(Doc, RoundTripBetweenOurDocs) {
  Doc a(1);
  {
    auto t = a.transact();
    auto m = t.get_or_insert_map("m");
    m.set(t, "x", Any(1.0));
    auto n = m.insert_map(t, "n");
    n.set(t, "y", Any("z"));
    auto arr = t.get_or_insert_array("a");
    std::vector<Any> v{Any(1.0), Any(2.0), Any(3.0), Any(4.0)};
    ASSERT_TRUE(arr.insert(t, 0, v));
    ASSERT_TRUE(arr.remove_range(t, 1, 2));
    auto inner = arr.insert_map(t, 1);
    ASSERT_TRUE(inner);
    inner->set(t, "q", Any(false));
  }
  EXPECT_EQ(dump(a, kMA), R"("m"=Y{"n":Y{"y":"z"},"x":1};"a"=Y[1,Y{"q":false},4])");
  Doc b(2);
  ASSERT_TRUE(apply_update(b, full(a)));
  EXPECT_EQ(dump(b, kMA), dump(a, kMA));
  EXPECT_EQ(full(b), full(a));
}

TEST(Doc, ConcurrentMapSetsHigherClientWins) {
  Doc a(1), b(2);
  {
    auto t = a.transact();
    t.get_or_insert_map("m").set(t, "k", Any("from a"));
  }
  {
    auto t = b.transact();
    t.get_or_insert_map("m").set(t, "k", Any("from b"));
  }
  sync(a, b);
  EXPECT_EQ(dump(a, kMA), dump(b, kMA));
  EXPECT_EQ(dump(a, {{"m", true}}), R"("m"=Y{"k":"from b"})");
}

TEST(Doc, ConcurrentArrayInsertsConverge) {
  Doc a(10), b(20), c(30);
  for (Doc* d : {&a, &b, &c}) {
    auto t = d->transact();
    auto arr = t.get_or_insert_array("a");
    std::vector<Any> v{Any(static_cast<double>(d->client_id()))};
    ASSERT_TRUE(arr.insert(t, 0, v));
  }
  sync(a, b);
  sync(b, c);
  sync(a, c);
  EXPECT_EQ(dump(a, kMA), dump(b, kMA));
  EXPECT_EQ(dump(a, kMA), dump(c, kMA));
  EXPECT_EQ(dump(a, {{"a", false}}), R"("a"=Y[10,20,30])");
}

TEST(Doc, ItemSplittingAndMerging) {
  Doc a(1);
  auto arr = a.get_or_insert_array("a");
  {
    auto t = a.transact();
    std::vector<Any> v;
    for (int i = 0; i < 10; ++i) v.emplace_back(static_cast<double>(i));
    ASSERT_TRUE(arr.insert(t, 0, v));
  }
  Doc b(2);
  ASSERT_TRUE(apply_update(b, full(a)));
  {
    auto t = b.transact();
    std::vector<Any> v{Any("mid")};
    ASSERT_TRUE(b.get_or_insert_array("a").insert(t, 5, v));
  }
  {
    auto t = a.transact();
    ASSERT_TRUE(arr.remove_range(t, 3, 4));
  }
  sync(a, b);
  EXPECT_EQ(dump(a, {{"a", false}}), R"("a"=Y[0,1,2,"mid",7,8,9])");
  EXPECT_EQ(dump(b, {{"a", false}}), dump(a, {{"a", false}}));
  auto r = a.read();
  EXPECT_EQ(arr.size(r), 7u);
  EXPECT_EQ(arr.get(r, 3)->any().as_string(), "mid");
  EXPECT_EQ(*r.delete_set().ranges(1), (std::vector<DeleteRange>{{3, 4}}));
}

TEST(Doc, OutOfOrderDeliveryUsesPending) {
  Doc a(1);
  auto m = a.get_or_insert_map("m");
  std::vector<Bytes> updates;
  for (int i = 0; i < 5; ++i) {
    auto sv = state_vector(a);
    {
      auto t = a.transact();
      m.set(t, "k" + std::to_string(i), Any(static_cast<double>(i)));
      if (i == 3) m.remove(t, "k0");
    }
    updates.push_back(encode_state_as_update(a, sv));
  }
  Doc b(2);
  for (int i : {4, 2, 3, 1}) {
    ASSERT_TRUE(apply_update(b, updates[static_cast<std::size_t>(i)]));
    EXPECT_TRUE(b.read().has_pending());
  }
  {
    auto r = b.read();
    EXPECT_TRUE(r.has_pending_structs());
    EXPECT_TRUE(r.has_pending_delete_set());
    EXPECT_EQ(r.encode_state_as_update(), (Bytes{0, 0}));  // pending items are not part of a diff
    // What waits is counted as it comes: four map writes, and no more bytes
    // than the updates that brought them.
    EXPECT_EQ(r.pending_struct_count(), 4u);
    std::uint64_t brought = 0;
    for (int i = 1; i < 5; ++i) brought += updates[static_cast<std::size_t>(i)].size();
    EXPECT_GT(r.encoded_pending_size(), 4u);
    EXPECT_LE(r.encoded_pending_size(), brought);
  }
  ASSERT_TRUE(apply_update(b, updates[0]));
  EXPECT_FALSE(b.read().has_pending());
  EXPECT_EQ(b.read().pending_struct_count(), 0u);
  EXPECT_EQ(b.read().encoded_pending_size(), DeleteSet{}.encoded_size());
  EXPECT_EQ(dump(b, {{"m", true}}), dump(a, {{"m", true}}));
  EXPECT_EQ(dump(b, {{"m", true}}), R"("m"=Y{"k1":1,"k2":2,"k3":3,"k4":4})");
}

// Items waiting for earlier ones keep what they name (a nested map by ID,
// keys, a root name) after the update's bytes are gone, and a key's later
// values (items with origins) wait beside them.
TEST(Doc, PendingItemsOwnTheirParentNames) {
  Doc a(1);
  auto m = a.get_or_insert_map("m");
  std::vector<Bytes> updates;
  const std::string long_key(300, 'q');
  for (int i = 0; i < 4; ++i) {
    auto sv = state_vector(a);
    {
      auto t = a.transact();
      auto inner = i == 0 ? m.insert_map(t, "inner") : *m.get_map(t, "inner");
      inner.set(t, "k" + std::to_string(i), Any(static_cast<double>(i)));
      inner.set(t, "k0", Any(static_cast<double>(10 + i)));
      if (i == 2) inner.set(t, long_key, Any::string("long"));
      if (i == 3) t.get_or_insert_map("late root").set(t, "x", Any::null());
    }
    updates.push_back(encode_state_as_update(a, sv));
  }
  Doc b(2);
  for (int i : {3, 2, 1, 0}) {
    Bytes copy = updates[static_cast<std::size_t>(i)];
    ASSERT_TRUE(apply_update(b, copy));
    std::fill(copy.begin(), copy.end(), std::uint8_t{0xEE});
    EXPECT_EQ(b.read().has_pending(), i != 0);
  }
  EXPECT_EQ(full(b), full(a));
  EXPECT_EQ(dump(b, {{"m", true}, {"late root", true}}), dump(a, {{"m", true}, {"late root", true}}));
}

TEST(Doc, DuplicateDeliveryIsIdempotent) {
  Doc a(1);
  {
    auto t = a.transact();
    t.get_or_insert_map("m").set(t, "x", Any(1.0));
    std::vector<Any> v{Any(1.0), Any(2.0)};
    ASSERT_TRUE(t.get_or_insert_array("a").insert(t, 0, v));
  }
  Doc b(2);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(apply_update(b, full(a)));
  EXPECT_EQ(dump(b, kMA), dump(a, kMA));
  EXPECT_EQ(full(b), full(a));
}

TEST(Doc, DeleteSetOfUnknownItemsWaits) {
  Doc a(1);
  auto m = a.get_or_insert_map("m");
  {
    auto t = a.transact();
    m.set(t, "x", Any(1.0));
  }
  auto first = full(a);
  auto sv = state_vector(a);
  {
    auto t = a.transact();
    m.remove(t, "x");
  }
  // Only the delete set of the second step, without its (no) structs.
  auto second = encode_state_as_update(a, sv);
  Doc b(2);
  ASSERT_TRUE(apply_update(b, second));
  EXPECT_TRUE(b.read().has_pending_delete_set());
  ASSERT_TRUE(apply_update(b, first));
  EXPECT_FALSE(b.read().has_pending());
  EXPECT_EQ(dump(b, {{"m", true}}), R"("m"=Y{})");
}

TEST(Doc, DiffAgainstStateVector) {
  Doc a(5);
  auto m = a.get_or_insert_map("m");
  {
    auto t = a.transact();
    m.set(t, "a", Any(1.0));
  }
  Doc b(6);
  ASSERT_TRUE(apply_update(b, full(a)));
  {
    auto t = a.transact();
    m.set(t, "b", Any(2.0));
  }
  auto diff = encode_state_as_update(a, state_vector(b));
  EXPECT_LT(diff.size(), full(a).size());
  ASSERT_TRUE(apply_update(b, diff));
  EXPECT_EQ(dump(b, {{"m", true}}), dump(a, {{"m", true}}));
  // Diff against the own state: no structs, the whole delete set.
  auto none = encode_state_as_update(a, state_vector(a));
  auto decoded = decode_update(none);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->clients.empty());
}

TEST(Doc, StateVectorEncoding) {
  StateVector sv;
  sv.set(300, 5);
  sv.set(2, 1);
  auto bytes = sv.encode();
  EXPECT_EQ(bytes, (Bytes{2, 2, 1, 0xAC, 0x02, 5}));
  auto back = StateVector::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, sv);
  EXPECT_FALSE(StateVector::decode(Bytes{1}));
  EXPECT_FALSE(StateVector::decode(Bytes{0, 0}));
}

TEST(Doc, DeleteSetOps) {
  DeleteSet a;
  a.add(1, 5, 3);
  a.add(1, 0, 2);
  a.add(1, 2, 1);
  a.normalize();
  EXPECT_EQ(*a.ranges(1), (std::vector<DeleteRange>{{0, 3}, {5, 3}}));
  EXPECT_TRUE(a.contains({1, 7}));
  EXPECT_FALSE(a.contains({1, 8}));
  EXPECT_FALSE(a.contains({2, 0}));
  DeleteSet b;
  b.add(1, 3, 2);
  b.add(9, 0, 1);
  a.merge(b);
  EXPECT_EQ(*a.ranges(1), (std::vector<DeleteRange>{{0, 8}}));
  Writer w;
  a.encode(w);
  Reader r(w.bytes());
  auto back = DeleteSet::decode(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  // Taking clients out: the rest stays reachable.
  a.add(4, 1, 1);
  a.add(7, 2, 2);
  auto taken = a.take({1, 7, 8});
  EXPECT_EQ(taken.client_count(), 2u);
  EXPECT_EQ(*taken.ranges(7), (std::vector<DeleteRange>{{2, 2}}));
  EXPECT_EQ(*taken.ranges(1), (std::vector<DeleteRange>{{0, 8}}));
  EXPECT_EQ(a.client_count(), 2u);
  EXPECT_TRUE(a.contains({9, 0}));
  EXPECT_TRUE(a.contains({4, 1}));
  EXPECT_FALSE(a.contains({1, 0}));
  EXPECT_TRUE(a.take({5}).empty());
  // Applying a delete set directly.
  Doc d(1);
  auto arr = d.get_or_insert_array("a");
  {
    auto t = d.transact();
    std::vector<Any> v{Any(1.0), Any(2.0), Any(3.0)};
    ASSERT_TRUE(arr.insert(t, 0, v));
  }
  DeleteSet del;
  del.add(1, 1, 1);
  {
    auto t = d.transact();
    t.apply_delete_set(del);
  }
  EXPECT_EQ(dump(d, {{"a", false}}), R"("a"=Y[1,3])");
}

TEST(Doc, NestedMapsDeletedWithParent) {
  Doc a(1);
  auto m = a.get_or_insert_map("m");
  {
    auto t = a.transact();
    auto n = m.insert_map(t, "n");
    auto nn = n.insert_map(t, "nn");
    nn.set(t, "v", Any(1.0));
  }
  Doc b(2);
  ASSERT_TRUE(apply_update(b, full(a)));
  {
    auto t = a.transact();
    m.remove(t, "n");
  }
  {
    auto t = b.transact();
    auto bm = b.get_or_insert_map("m");
    auto n = bm.get_map(t, "n");
    ASSERT_TRUE(n);
    auto nn = n->get_map(t, "nn");
    ASSERT_TRUE(nn);
    nn->set(t, "w", Any(2.0));  // concurrent write into a map the peer deletes
  }
  sync(a, b);
  EXPECT_EQ(dump(a, {{"m", true}}), R"("m"=Y{})");
  EXPECT_EQ(dump(b, {{"m", true}}), R"("m"=Y{})");
  Doc c(3);
  ASSERT_TRUE(apply_update(c, full(a)));
  ASSERT_TRUE(apply_update(c, full(b)));
  EXPECT_EQ(dump(c, {{"m", true}}), R"("m"=Y{})");
  EXPECT_FALSE(c.read().has_pending());
}

TEST(Doc, MalformedUpdatesFailCleanly) {
  Doc d(1);
  auto bad = [&](Bytes b) {
    auto r = apply_update(d, b);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(bad({}), "while trying to read more data (expected: 1 bytes), an unexpected end of buffer was reached");
  EXPECT_EQ(bad({0, 0}), "ok");
  EXPECT_EQ(bad({0, 0, 0}), "update contains trailing bytes");
  EXPECT_EQ(bad({0x80, 0x00, 0}), "failed to decode variable length integer");
  // Content kind 4 (a string) is held and relayed; kind 11 does not exist.
  EXPECT_EQ(bad({1, 1, 1, 0, 4, 1, 1, 'm', 1, 'x', 0}), "ok");
  EXPECT_EQ(bad({1, 1, 1, 1, 11, 1, 1, 'm', 1, 'x', 0}), "update contains an unsupported block type");
  // Item whose origin is a later item of its own client.
  EXPECT_EQ(bad({1, 1, 1, 0, 0x88, 1, 5, 1, 0x7e, 0}), "update item refers to a later item of its own client");
  EXPECT_EQ(dump(d, kMA), R"("m"=Y{};"a"=Y[])");
}

TEST(Doc, ZeroAndEmptyUpdates) {
  Doc d(1);
  EXPECT_EQ(full(d), (Bytes{0, 0}));
  EXPECT_EQ(encode_update(Update{}), (Bytes{0, 0}));
}

TEST(Doc, UpdateValueRoundTrip) {
  Doc a(7);
  {
    auto t = a.transact();
    auto m = t.get_or_insert_map("m");
    m.set(t, "x", Any::array({Any::bigint(1), Any("t")}));
    m.insert_map(t, "n").set(t, "y", Any(1.0));
    std::vector<Any> v{Any(1.0), Any(2.0)};
    ASSERT_TRUE(t.get_or_insert_array("a").insert(t, 0, v));
    m.remove(t, "x");
  }
  auto bytes = full(a);
  auto u = decode_update(bytes);
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_EQ(encode_update(*u), bytes);
  Doc b(8);
  {
    auto t = b.transact();
    ASSERT_TRUE(t.apply_update(*u));
  }
  EXPECT_EQ(dump(b, kMA), dump(a, kMA));
}

TEST(Doc, WriteTransactionsAreExclusive) {
  Doc d(1);
  auto r1 = d.read();
  auto w = d.try_transact();  // reads never block a writer
  ASSERT_TRUE(w);
  EXPECT_FALSE(d.try_transact());
  auto m = w->get_or_insert_map("m");
  m.set(*w, "k", Any(1.0));
  {
    auto r2 = d.read();  // a read inside the write sees its changes so far
    EXPECT_EQ(m.get_any(r2, "k")->as_number(), 1.0);
  }
  w->commit();
  EXPECT_TRUE(d.try_transact());
  // A temporary read transaction in the same expression as a write is fine.
  Doc e(2);
  ASSERT_TRUE(apply_update(e, encode_state_as_update(d, e.read().state_vector())));
}

TEST(Doc, ClientIdOrigin) {
  EXPECT_EQ(client_id_origin(0x0102030405060708ull), std::string("\x00\x02\x03\x04\x05\x06\x07\x08", 8).replace(0, 1, std::string(1, '\0')));
  Doc d(~0ull);
  EXPECT_EQ(d.client_id(), kMaxClientId);
  EXPECT_LT(Doc::random_client_id(), 1ull << 53);
}

// Random edits on several of our replicas with shuffled, duplicated delivery.
TEST(Doc, RandomizedConvergence) {
  std::mt19937 rng(42);
  constexpr int kDocs = 3;
  std::vector<std::unique_ptr<Doc>> docs;
  for (int i = 0; i < kDocs; ++i) docs.push_back(std::make_unique<Doc>(static_cast<std::uint64_t>(100 + i)));
  std::vector<Bytes> log;
  for (int step = 0; step < 400; ++step) {
    Doc& d = *docs[rng() % kDocs];
    auto sv = state_vector(d);
    random_edit(d, rng, step);
    log.push_back(encode_state_as_update(d, sv));
    // Deliver some random earlier update to a random replica.
    Doc& r = *docs[rng() % kDocs];
    ASSERT_TRUE(apply_update(r, log[rng() % log.size()]));
  }
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kDocs; ++i)
      for (int j = 0; j < kDocs; ++j)
        if (i != j) sync(*docs[static_cast<std::size_t>(i)], *docs[static_cast<std::size_t>(j)]);
  for (int i = 1; i < kDocs; ++i) EXPECT_EQ(dump(*docs[0], kMA), dump(*docs[static_cast<std::size_t>(i)], kMA));
  for (auto& d : docs) EXPECT_FALSE(d->read().has_pending());
}

// Updates of many clients that build on each other (origins, parents and
// deletions across clients) delivered shuffled, twice over: each waits until
// what it needs has come, whatever the order, and every deletion lands.
TEST(Doc, PendingUpdatesSettleInAnyOrder) {
  std::mt19937 rng(7);
  constexpr int kDocs = 6;
  std::vector<std::unique_ptr<Doc>> docs;
  for (int i = 0; i < kDocs; ++i) docs.push_back(std::make_unique<Doc>(static_cast<std::uint64_t>(100 + i)));
  std::vector<Bytes> log;
  for (int step = 0; step < 300; ++step) {
    Doc& d = *docs[rng() % kDocs];
    for (int k = 0; k < 3 && !log.empty(); ++k) ASSERT_TRUE(apply_update(d, log[rng() % log.size()]));
    auto sv = state_vector(d);
    random_edit(d, rng, step);
    log.push_back(encode_state_as_update(d, sv));
  }
  Doc in_order(1);
  for (const auto& u : log) ASSERT_TRUE(apply_update(in_order, u));
  ASSERT_FALSE(in_order.read().has_pending());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < log.size(); ++i) order.insert(order.end(), {i, i});
  std::shuffle(order.begin(), order.end(), rng);
  Doc shuffled(2);
  for (std::size_t i : order) ASSERT_TRUE(apply_update(shuffled, log[i]));
  EXPECT_FALSE(shuffled.read().has_pending());
  EXPECT_EQ(state_vector(shuffled), state_vector(in_order));
  EXPECT_EQ(shuffled.read().delete_set(), in_order.read().delete_set());
  EXPECT_EQ(dump(shuffled, kMA), dump(in_order, kMA));
}

// A handle to a nested map stays usable after the map was deleted, collected
// and its item merged into a neighbour.
TEST(Doc, HandleToCollectedMapStaysValid) {
  Doc d(1);
  auto m = d.get_or_insert_map("m");
  MapRef nested, inner;
  {
    auto t = d.transact();
    m.set(t, "k", Any(1.0));          // item (1,0)
    nested = m.insert_map(t, "k");    // item (1,1), origin (1,0): overwrites
    inner = nested.insert_map(t, "inner");
    inner.set(t, "x", Any(2.0));
  }
  BranchId id = nested.id();
  {
    auto t = d.transact();
    m.remove(t, "k");  // collected: (1,0) and (1,1) are now mergeable deleted items
  }
  {
    auto t = d.transact();
    EXPECT_FALSE(nested.contains(t, "inner"));
    nested.set(t, "late", Any(3.0));  // writes into a deleted map are deleted at once
    inner.set(t, "late", Any(4.0));
  }
  EXPECT_EQ(nested.id(), id);
  EXPECT_EQ(dump(d, {{"m", true}}), R"("m"=Y{})");
  Doc e(2);
  ASSERT_TRUE(apply_update(e, full(d)));
  EXPECT_FALSE(e.read().has_pending());
  EXPECT_EQ(dump(e, {{"m", true}}), R"("m"=Y{})");
}

// A client's structs at its next clock integrate although structs of that
// client wait (for another client) at the same clocks with other content,
// as in Yjs; what waited is then known already and is dropped once it could
// go on. (The update's own structs were held behind the waiting ones, so the
// client's later updates never integrated.)
TEST(Doc, ClientsNextClockIntegratesAheadOfItsWaitingStructs) {
  Doc a(1), first(2), twin(2), d(9);
  {
    auto t = a.transact();
    t.get_or_insert_map("m").set(t, "k", Any("a0"));
  }
  ASSERT_TRUE(apply_update(first, encode_state_as_update(a)));
  const auto sv_a = state_vector(a);
  {
    auto t = first.transact();
    t.get_or_insert_map("m").set(t, "k", Any("b0"));
  }
  ASSERT_TRUE(apply_update(d, encode_state_as_update(first, sv_a)));  // waits for client 1
  EXPECT_TRUE(d.read().has_pending());
  for (const char* key : {"x", "y"}) {
    const auto sv = state_vector(twin);
    {
      auto t = twin.transact();
      t.get_or_insert_map("m").set(t, key, Any(std::string(key) + "0"));
    }
    ASSERT_TRUE(apply_update(d, encode_state_as_update(twin, sv)));
  }
  EXPECT_EQ(dump(d, {{"m", true}}), R"("m"=Y{"x":"x0","y":"y0"})");
  ASSERT_TRUE(apply_update(d, encode_state_as_update(a)));
  EXPECT_FALSE(d.read().has_pending());
  // The waiting deletion of "a0" went in with it (Yjs: {x, y}).
  EXPECT_EQ(dump(d, {{"m", true}}), R"("m"=Y{"x":"x0","y":"y0"})");
}

TEST(Doc, ResendsAlikeWantsEveryHeldClockOnce) {
  Doc a{1};
  {
    auto t = a.transact();
    auto m = t.get_or_insert_map("m");
    m.set(t, "k", Any(1.0));
    m.set(t, "j", Any(2.0));
  }
  auto ours = a.read();
  auto whole = decode_update(full(a));
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->clients[1].size(), 2u);
  EXPECT_TRUE(ours.resends_alike(*whole, 1));
  // The first item given twice counts two clocks, yet leaves the second out.
  Update u = *whole;
  u.clients[1][1] = u.clients[1][0];
  EXPECT_FALSE(ours.resends_alike(u, 1));
}

TEST(Doc, ResendsAlikeTellsHeldItemsFromOthersUnderTheirIds) {
  Doc a{1};
  {
    auto t = a.transact();
    auto m = t.get_or_insert_map("m");
    m.set(t, "k", Any(1.0));
    m.set(t, "s", Any("x"));
    m.insert_map(t, "n").set(t, "v", Any(-0.0));
    ASSERT_TRUE(t.get_or_insert_array("a").insert(t, 0, std::vector<Any>{Any(1.0), Any(2.0), Any(3.0)}));
  }
  auto ours = a.read();
  auto whole = decode_update(full(a));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(ours.resends_alike(*whole, 1));
  EXPECT_TRUE(ours.resends_alike(Update{}, 2));  // a client it holds nothing of
  EXPECT_FALSE(ours.resends_alike(Update{}, 1));
  // Other content under the same IDs: a value, the sign of a zero, a key.
  auto forged = [&](auto change) {
    Update u = *whole;
    for (auto& b : u.clients[1]) change(b);
    return ours.resends_alike(u, 1);
  };
  EXPECT_FALSE(forged([](Block& b) { if (!b.values.empty() && b.values[0] == Any("x")) b.values[0] = Any("y"); }));
  EXPECT_FALSE(forged([](Block& b) { if (b.values.size() == 1 && b.values[0].is_number() && b.values[0].as_number() == 0) b.values[0] = Any(0.0); }));
  EXPECT_FALSE(forged([](Block& b) { if (b.parent_sub && *b.parent_sub == "k") b.parent_sub = "K"; }));
  // A peer that overwrote a held item sends it as deleted content, with its
  // deletion: alike; without the deletion it would stay on here.
  Doc c{2};
  ASSERT_TRUE(apply_update(c, full(a)));
  {
    auto t = c.transact();
    t.get_or_insert_map("m").set(t, "k", Any(5.0));
  }
  auto theirs = decode_update(full(c));
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(ours.resends_alike(*theirs, 1));
  theirs->delete_set = DeleteSet{};
  EXPECT_FALSE(ours.resends_alike(*theirs, 1));
}
