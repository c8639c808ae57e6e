#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "ydoc/doc.hpp"
#include "ydoc/dump.hpp"
#include "ydoc/map_writes.hpp"
#include "ydoc/preview.hpp"
#include "ydoc/update.hpp"

using namespace vantreo::ydoc;

namespace {

Update decode(const Bytes& b) {
  auto u = decode_update(b);
  EXPECT_TRUE(u) << u.error().display();
  return u ? std::move(*u) : Update{};
}

std::string where(const UpdatePreview::Place& p) {
  std::string s = p.parent.is_root ? p.parent.root_name
                                   : (p.new_parent ? "new " : "") + std::to_string(p.parent.item.client) + "@" +
                                         std::to_string(p.parent.item.clock);
  return s + (p.key ? "/" + *p.key : "[]") + " in " + p.root;
}

// Every entry of root "m" and of the maps nested in it (any depth), by the
// identity of its map ("m", or client@clock) and key; `maps` gets the
// identities of the live maps.
std::string map_name(const BranchId& id) {
  return id.is_root ? id.root_name : std::to_string(id.item.client) + "@" + std::to_string(id.item.clock);
}

void entries(const ReadTxn& txn, MapRef m, std::map<std::string, std::string>& out, std::set<std::string>& maps) {
  std::string name = map_name(m.id());
  maps.insert(name);
  m.for_each(txn, [&](std::string_view k, const Value& v) {
    out[name + "/" + std::string(k)] = v.is_any() ? debug_text(v.any()) : v.is_map() ? "map" : "other";
    if (v.is_map()) entries(txn, v.map(), out, maps);
  });
}

}  // namespace

TEST(Preview, PlacesInsertsAndRemovalsWithoutChangingTheDocument) {
  Doc a(1);
  {
    auto t = a.transact();
    auto m = t.get_or_insert_map("m");
    m.set(t, "x", Any(1.0));
    m.insert_map(t, "n").set(t, "y", Any("old"));
  }
  Doc b(2);
  ASSERT_TRUE(apply_update(b, encode_state_as_update(a)));
  auto sv = state_vector(a);
  {
    auto t = a.transact();
    auto m = t.get_or_insert_map("m");
    auto n = *m.get_map(t, "n");
    n.set(t, "y", Any("new"));
    m.remove(t, "x");
    auto fresh = n.insert_map(t, "z");
    fresh.set(t, "deep", Any::bigint(5));
    n.insert_map(t, "gone").set(t, "v", Any(2.0));
    n.remove(t, "gone");
    std::vector<Any> v{Any(1.0), Any(2.0)};
    ASSERT_TRUE(t.get_or_insert_array("list").insert(t, 0, v));
  }
  Bytes bytes = encode_state_as_update(a, sv);
  Bytes before = encode_state_as_update(b);
  auto p = preview_update(b.read(), decode(bytes));
  EXPECT_EQ(encode_state_as_update(b), before);
  EXPECT_FALSE(p.leaves_pending);
  std::vector<std::string> got;
  for (const auto& ins : p.inserts) {
    std::string s = ins.place ? where(*ins.place) : "gc";
    if (ins.content == Block::Content::Any) s += " = " + debug_text(Any::array(ins.values));
    if (ins.deleted) s += " (deleted)";
    got.push_back(s);
  }
  const std::string n = "1@1";  // the nested map, made by client 1 at clock 1
  std::vector<std::string> want = {n + "/y in m = [\"new\"]",
                                   n + "/z in m",
                                   "new 1@4/deep in m = [5n]",
                                   n + "/gone in m (deleted)",
                                   "gc (deleted)",  // the deleted map's content, collected before it was sent
                                   "list[] in list = [1,2]"};
  EXPECT_EQ(got, want);
  // The replaced value and the removed key.
  std::vector<std::string> removed;
  for (const auto& r : p.removals) removed.push_back(where(r.place));
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{n + "/y in m", "m/x in m"}));
}

TEST(Preview, WaitingStructsTheUpdateReleasesCountAsItsOwn) {
  Doc a(1);
  std::vector<Bytes> updates;
  for (int i = 0; i < 3; ++i) {
    auto sv = state_vector(a);
    {
      auto t = a.transact();
      t.get_or_insert_map("m").set(t, "k" + std::to_string(i), Any(static_cast<double>(i)));
    }
    updates.push_back(encode_state_as_update(a, sv));
  }
  Doc b(2);
  ASSERT_TRUE(apply_update(b, updates[2]));
  ASSERT_TRUE(b.read().has_pending());
  // The middle one lets nothing go on: the first is still missing.
  auto middle = preview_update(b.read(), decode(updates[1]));
  EXPECT_TRUE(middle.leaves_pending);
  EXPECT_TRUE(middle.inserts.empty());
  ASSERT_TRUE(apply_update(b, updates[1]));
  // What waits is what the peer sent, and can be sent on as one update.
  EXPECT_EQ(b.read().pending_struct_count(), 2u);
  Doc relay(3);
  ASSERT_TRUE(apply_update(relay, b.read().encode_pending()));
  ASSERT_TRUE(apply_update(relay, updates[0]));
  EXPECT_FALSE(relay.read().has_pending());
  EXPECT_EQ(encode_state_as_update(relay), encode_state_as_update(a));
  auto first = preview_update(b.read(), decode(updates[0]));
  EXPECT_FALSE(first.leaves_pending);
  std::vector<std::string> keys;
  for (const auto& ins : first.inserts) keys.push_back(*ins.place->key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k0", "k1", "k2"}));
  // Beside them wait a write over k2 (let go on once k2 is there) and a
  // second write of a client whose first never came (it still waits).
  Doc over(6), other(5);
  for (const auto& u : updates) ASSERT_TRUE(apply_update(over, u));
  auto sv = state_vector(over);
  {
    auto t = over.transact();
    t.get_or_insert_map("m").set(t, "k2", Any::string("over"));
  }
  ASSERT_TRUE(apply_update(b, encode_state_as_update(over, sv)));
  {
    auto t = other.transact();
    t.get_or_insert_map("m").set(t, "x", Any::null());
  }
  sv = state_vector(other);
  {
    auto t = other.transact();
    t.get_or_insert_map("m").set(t, "y", Any::null());
  }
  ASSERT_TRUE(apply_update(b, encode_state_as_update(other, sv)));
  auto chain = preview_update(b.read(), decode(updates[0]));
  EXPECT_TRUE(chain.leaves_pending);
  keys.clear();
  for (const auto& ins : chain.inserts) keys.push_back(*ins.place->key + "@" + std::to_string(ins.id.client));
  EXPECT_EQ(keys, (std::vector<std::string>{"k0@1", "k1@1", "k2@1", "k2@6"}));
  // A deletion of what has not arrived waits.
  Update del;
  del.delete_set.add(9, 0, 1);
  EXPECT_TRUE(preview_update(b.read(), del).leaves_pending);
}

// Whatever order updates arrive in, every map entry an apply changes is one
// its preview names, and a value it comes to hold is one the preview offers.
TEST(Preview, WaitingClientsLetEachOtherGoOnWhateverTheirIds) {
  // Client 3 waits on a struct of client 7 that waits in turn for the first
  // update of 7; and 2 waits on 3. That first update lets all of them go on.
  Doc a(7), c(3), e(2);
  auto sv = state_vector(a);
  {
    auto t = a.transact();
    t.get_or_insert_map("m").set(t, "k0", Any(0.0));
  }
  Bytes first = encode_state_as_update(a, sv);
  sv = state_vector(a);
  {
    auto t = a.transact();
    t.get_or_insert_map("m").set(t, "k1", Any(1.0));
  }
  Bytes second = encode_state_as_update(a, sv);
  ASSERT_TRUE(apply_update(c, encode_state_as_update(a)));
  sv = state_vector(c);
  {
    auto t = c.transact();
    t.get_or_insert_map("m").set(t, "k1", Any(3.0));
  }
  Bytes third = encode_state_as_update(c, sv);
  ASSERT_TRUE(apply_update(e, encode_state_as_update(c)));
  sv = state_vector(e);
  {
    auto t = e.transact();
    t.get_or_insert_map("m").set(t, "k1", Any(2.0));
  }
  Bytes fourth = encode_state_as_update(e, sv);
  Doc b(9);
  for (const Bytes* u : {&fourth, &third, &second}) ASSERT_TRUE(apply_update(b, *u));
  ASSERT_EQ(b.read().pending_struct_count(), 3u);
  auto p = preview_update(b.read(), decode(first));
  EXPECT_FALSE(p.leaves_pending);
  std::vector<std::string> keys;
  for (const auto& ins : p.inserts) keys.push_back(*ins.place->key + "@" + std::to_string(ins.id.client));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"k0@7", "k1@2", "k1@3", "k1@7"}));
  EXPECT_TRUE(preview_update(b.read(), decode(second)).leaves_pending);
}

TEST(Preview, NamesEveryEntryAnApplyChanges) {
  std::mt19937 rng(11);
  std::vector<std::unique_ptr<Doc>> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(std::make_unique<Doc>(static_cast<std::uint64_t>(10 + i)));
  std::vector<Bytes> log;
  for (int step = 0; step < 400; ++step) {
    Doc& d = *peers[rng() % peers.size()];
    if (!log.empty()) ASSERT_TRUE(apply_update(d, log[rng() % log.size()]));
    auto sv = state_vector(d);
    {
      auto t = d.transact();
      auto m = t.get_or_insert_map("m");
      std::string key = "k" + std::to_string(rng() % 4);
      auto nested = m.get_map(t, "n" + std::to_string(rng() % 2));
      switch (rng() % 5) {
        case 0: m.set(t, key, Any(static_cast<double>(step))); break;
        case 1: m.remove(t, key); break;
        case 2: m.insert_map(t, "n" + std::to_string(rng() % 2)).set(t, key, Any(-1.0)); break;
        case 3:
          if (nested) nested->set(t, key, Any::bigint(step));
          break;
        default:
          if (nested) nested->remove(t, key);
      }
    }
    log.push_back(encode_state_as_update(d, sv));
  }
  // Mostly in order, shuffled within windows, some twice.
  std::vector<std::size_t> order;
  for (std::size_t w = 0; w < log.size(); w += 8) {
    std::vector<std::size_t> window;
    for (std::size_t i = w; i < std::min(log.size(), w + 8); ++i) window.push_back(i);
    if (rng() % 3 == 0) window.push_back(w);
    std::shuffle(window.begin(), window.end(), rng);
    order.insert(order.end(), window.begin(), window.end());
  }
  Doc target(99);
  int checked = 0;
  for (std::size_t i : order) {
    std::map<std::string, std::string> before, after;
    std::set<std::string> maps_before, maps_after;
    {
      auto txn = target.read();
      if (auto m = txn.get_map("m")) entries(txn, *m, before, maps_before);
    }
    auto p = preview_update(target.read(), decode(log[i]));
    ASSERT_TRUE(apply_update(target, log[i]));
    {
      auto txn = target.read();
      if (auto m = txn.get_map("m")) entries(txn, *m, after, maps_after);
    }
    // Entry -> the values the preview says may land there.
    std::map<std::string, std::set<std::string>> named;
    for (const auto& ins : p.inserts)
      if (ins.place && ins.place->key)
        named[map_name(ins.place->parent) + "/" + *ins.place->key].insert(
            ins.content == Block::Content::Any ? debug_text(ins.values.back()) : "map");
    for (const auto& r : p.removals)
      if (r.place.key) named[map_name(r.place.parent) + "/" + *r.place.key];
    std::set<std::string> keys;
    for (const auto& [k, v] : before) keys.insert(k);
    for (const auto& [k, v] : after) keys.insert(k);
    for (const auto& k : keys) {
      auto b = before.find(k), a = after.find(k);
      if (b != before.end() && a != after.end() && b->second == a->second) continue;
      // Entries of a map that was replaced go with it.
      if (!maps_after.contains(k.substr(0, k.find('/')))) continue;
      ++checked;
      ASSERT_TRUE(named.contains(k)) << k;
      if (a != after.end()) EXPECT_TRUE(named[k].contains(a->second)) << k << " = " << a->second;
    }
  }
  EXPECT_GT(checked, 100);
  EXPECT_FALSE(target.read().has_pending());
}

TEST(Preview, DeletingADeepChainOfMapsNamesEachRootOnce) {
  constexpr int kDepth = 3000;
  Doc a(1);
  {
    auto t = a.transact();
    auto m = t.get_or_insert_map("notes").insert_map(t, "m");
    for (int i = 0; i < kDepth; ++i) m = m.insert_map(t, "c");
  }
  Doc b(2);
  ASSERT_TRUE(apply_update(b, encode_state_as_update(a)));
  DeleteSet ds;
  ds.add(1, 0, kDepth + 1);
  Update del;
  del.delete_set = ds;
  auto p = preview_update(b.read(), del);
  ASSERT_EQ(p.removals.size(), std::size_t{kDepth} + 1);
  EXPECT_TRUE(std::all_of(p.removals.begin(), p.removals.end(), [](const auto& r) { return r.place.root == "notes"; }));
  // One step per type on the way up, not one per type for each item below it.
  EXPECT_LE(p.parent_steps, std::uint64_t{kDepth} + 2);
}

// A value overwritten before it was sent arrives collected: no value to
// read, but its entry is one the update touches, read again from the
// document once it lands (not an update of another shape).
TEST(MapWrites, CollectedValuesTouchTheirEntries) {
  Doc a(1);
  {
    auto t = a.transact();
    t.get_or_insert_map("r").insert_map(t, "c").set(t, "k", Any(1.0));
  }
  Doc b(2);
  ASSERT_TRUE(apply_update(b, encode_state_as_update(a)));
  const auto sv = state_vector(b);
  {
    auto t = a.transact();
    auto c = *t.get_or_insert_map("r").get_map(t, "c");
    c.set(t, "k", Any(2.0));
    c.set(t, "k", Any(3.0));
  }
  const Update u = decode(encode_state_as_update(a, sv));
  ASSERT_TRUE(std::any_of(u.clients.begin(), u.clients.end(), [](const auto& c) {
    return std::any_of(c.second.begin(), c.second.end(),
                       [](const Block& b) { return b.content == Block::Content::Deleted; });
  }));
  std::optional<MapRef> c;
  {
    auto t = b.read();
    c = t.get_map("r")->get_map(t, "c");
  }
  const std::string_view roots[] = {"r"};
  auto w = plain_map_writes(b, u, std::span(&*c, 1), roots);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->touched.size(), 1u);
  EXPECT_EQ(w->touched[0].key, "k");
}
