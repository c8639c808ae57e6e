// Writing a fresh map in one pass gives the state one set() per key gives,
// every key can be looked up and changed afterwards, and the pass refuses a
// map that holds keys or keys that do not ascend.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ydoc/doc.hpp"
#include "ydoc/undo.hpp"

using namespace vantreo::ydoc;

namespace {

using Entries = std::vector<std::pair<std::string, Any>>;

// Enough keys that the index grows past its first sizes several times.
Entries many_entries() {
  Entries e;
  for (int i = 0; i < 5000; ++i) {
    std::string k = "k" + std::to_string(100000 + i);
    e.emplace_back(k, i % 3 == 0 ? Any::string(k) : Any::array({Any::bigint(1), Any::number(i)}));
  }
  return e;
}

// Hands out the entries one at a time, as a streamed pass asks for them.
auto stream_of(const Entries& entries) {
  return [&entries, i = std::size_t{0}](std::string& k, Any& v) mutable {
    if (i == entries.size()) return false;
    k = entries[i].first;
    v = entries[i].second;
    ++i;
    return true;
  };
}

Bytes one_by_one(const Entries& entries) {
  Doc d(7);
  auto t = d.transact();
  auto m = t.get_or_insert_map("m");
  m.set(t, "before", Any::null());
  auto inner = m.insert_map(t, "inner");
  for (const auto& [k, v] : entries) inner.set(t, k, v);
  m.set(t, "after", Any::boolean(true));
  t.commit();
  return encode_state_as_update(d);
}

}  // namespace

TEST(FreshMap, SameStateAsOneSetPerKey) {
  for (const Entries& entries : {Entries{}, Entries{{"only", Any::number(1)}}, many_entries()}) {
    for (bool streamed : {false, true}) {
      Doc d(7);
      auto t = d.transact();
      auto m = t.get_or_insert_map("m");
      m.set(t, "before", Any::null());
      auto inner = m.insert_map(t, "inner");
      if (streamed) {
        EXPECT_TRUE(inner.set_fresh(t, stream_of(entries)));
      } else {
        EXPECT_TRUE(inner.set_fresh(t, entries));
      }
      m.set(t, "after", Any::boolean(true));
      t.commit();
      EXPECT_EQ(encode_state_as_update(d), one_by_one(entries)) << entries.size() << streamed;
      // Every key is found, and a later set replaces the value.
      auto w = d.transact();
      for (const auto& [k, v] : entries) ASSERT_EQ(inner.get_any(w, k), v) << k;
      EXPECT_FALSE(inner.get_any(w, "k0"));
      if (!entries.empty()) {
        inner.set(w, entries.back().first, Any::string("changed"));
        EXPECT_EQ(inner.get_any(w, entries.back().first)->as_string(), "changed");
        EXPECT_EQ(inner.size(w), entries.size());
      }
    }
  }
}

// Short keys are kept in the index entry itself, longer ones in its key
// store: keys of every length around the limit, with bytes of every kind
// (NUL, high bytes, odd and even first bytes), read back alike either way.
TEST(FreshMap, KeysOfEveryLengthAroundTheInlineLimit) {
  Entries entries;
  for (std::size_t len = 0; len <= 12; ++len)
    for (unsigned char first : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::string k(len, '\0');
      for (std::size_t i = 0; i < len; ++i) k[i] = static_cast<char>(i == 0 ? first : 0xA0 + i);
      entries.emplace_back(k, Any::number(static_cast<double>(len)));
    }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
  Doc d(7);
  auto t = d.transact();
  auto m = t.get_or_insert_map("m");
  m.set(t, "before", Any::null());
  auto inner = m.insert_map(t, "inner");
  ASSERT_TRUE(inner.set_fresh(t, entries));
  m.set(t, "after", Any::boolean(true));
  t.commit();
  EXPECT_EQ(encode_state_as_update(d), one_by_one(entries));
  auto r = d.transact();
  std::vector<std::string> want;
  for (const auto& [k, v] : entries) {
    ASSERT_EQ(inner.get_any(r, k), v) << k.size();
    want.push_back(k);
  }
  EXPECT_EQ(inner.keys(r), want);
  r.commit();
  // A key's text outlives later writes of its value: each entry's latest
  // item changes, the key it is found by does not.
  auto u = d.transact();
  for (const auto& [k, v] : entries) inner.set(u, k, Any::string(k));
  for (std::size_t i = 0; i < entries.size(); i += 3) inner.remove(u, entries[i].first);
  std::vector<std::string> live;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& k = entries[i].first;
    if (i % 3 == 0) {
      EXPECT_FALSE(inner.get_any(u, k)) << k.size();
    } else {
      EXPECT_EQ(inner.get_any(u, k), Any::string(k)) << k.size();
      live.push_back(k);
    }
  }
  EXPECT_EQ(inner.keys(u), live);
}

TEST(FreshMap, RefusesHeldKeysAndUnorderedKeys) {
  Doc d(3);
  auto t = d.transact();
  auto m = t.get_or_insert_map("m");
  const Entries unordered = {{"b", Any::number(1)}, {"a", Any::number(2)}};
  const Entries repeated = {{"a", Any::number(1)}, {"a", Any::number(2)}};
  EXPECT_FALSE(m.set_fresh(t, unordered));
  EXPECT_FALSE(m.set_fresh(t, repeated));
  EXPECT_EQ(m.size(t), 0u);
  m.set(t, "x", Any::number(0));
  const Entries later = {{"y", Any::number(1)}};
  EXPECT_FALSE(m.set_fresh(t, later));
  EXPECT_FALSE(m.set_fresh(t, [](std::string&, Any&) { return false; }));
  EXPECT_EQ(m.size(t), 1u);
  // A streamed pass stops at the first key out of order; what came before stays.
  Doc s(4);
  auto u = s.transact();
  auto n = u.get_or_insert_map("n");
  EXPECT_FALSE(n.set_fresh(u, stream_of(unordered)));
  EXPECT_EQ(n.size(u), 1u);
  EXPECT_EQ(n.get_any(u, "b")->as_number(), 1.0);
}

// The pushed writer: the state of one set() per key; after a key out of
// order it writes nothing more; on a map that holds keys it writes nothing.
TEST(FreshMap, WriterPushesEntries) {
  const Entries entries = many_entries();
  Doc d(7);
  auto t = d.transact();
  auto m = t.get_or_insert_map("m");
  m.set(t, "before", Any::null());
  auto inner = m.insert_map(t, "inner");
  {
    FreshWriter w(inner, t, entries.size());
    FreshEntry e;
    for (const auto& [k, v] : entries) {
      e.key = k;
      e.value = v;
      ASSERT_TRUE(w.add(e)) << k;
    }
    EXPECT_TRUE(w.finish());
    EXPECT_TRUE(w.finish());
  }
  m.set(t, "after", Any::boolean(true));
  t.commit();
  EXPECT_EQ(encode_state_as_update(d), one_by_one(entries));

  auto u = d.transact();
  auto stopped = m.insert_map(u, "stopped");
  {
    FreshWriter w(stopped, u, 0);
    FreshEntry e;
    for (const char* k : {"b", "c", "a", "d"}) {
      e.key = k;
      e.value = Any::number(1);
      EXPECT_EQ(w.add(e), std::string_view(k) < "d" && std::string_view(k) != "a") << k;
    }
    EXPECT_FALSE(w.finish());
  }
  EXPECT_EQ(stopped.keys(u), (std::vector<std::string>{"b", "c"}));
  {
    FreshWriter w(stopped, u, 1);  // holds keys already
    FreshEntry e;
    e.key = "z";
    e.value = Any::number(2);
    EXPECT_FALSE(w.add(e));
    EXPECT_FALSE(w.finish());
  }
  EXPECT_EQ(stopped.size(u), 2u);
  EXPECT_FALSE(stopped.contains(u, "z"));
  // Dropped before finish(), as on an error: what it wrote can still be found.
  auto dropped = m.insert_map(u, "dropped");
  {
    FreshWriter w(dropped, u, 2);
    FreshEntry e;
    for (const char* k : {"p", "q"}) {
      e.key = k;
      e.value = Any::string(k);
      ASSERT_TRUE(w.add(e));
    }
  }
  EXPECT_EQ(dropped.get_any(u, "q"), Any::string("q"));
  EXPECT_FALSE(dropped.contains(u, "r"));
}

namespace {

struct Nested {
  std::string key;
  std::uint8_t outer, inner;
  Any scalar;
  Any full() const { return Any::array({Any::bigint(outer), Any::array({Any::bigint(inner), scalar})}); }
};

// Tags at and past the compact range's edges, and every kind of scalar.
const std::vector<Nested> kNested = {
    {"a", 0, 1, Any::number(2.5)},       {"b", 0, 2, Any::string("text")}, {"c", 0, 3, Any::boolean(false)},
    {"d", 7, 15, Any::string("")},       {"e", 8, 1, Any::number(-1)},     {"f", 1, 16, Any::null()},
    {"g", 0, 4, Any::array({Any::number(1)})},
};

// Writes kNested into map "m" of `d` under origin "local": through a fresh
// pass, through one set() each, or as the full arrays (a document built from
// an update holds what the update says, arrays and all).
enum class Road { Fresh, Set, Arrays };
void write_nested(Doc& d, Road road) {
  if (road == Road::Arrays) {
    Doc source(DocOptions{d.client_id(), "s", true});
    write_nested(source, Road::Set);
    auto t = d.transact("local");
    ASSERT_TRUE(t.apply_update(encode_state_as_update(source)));
    return;
  }
  bool nested = road == Road::Fresh;
  auto t = d.transact("local");
  auto m = t.get_or_insert_map("m");
  if (nested) {
    std::size_t i = 0;
    EXPECT_TRUE(m.set_fresh(t, kNested.size(), [&](FreshEntry& e) {
      if (i == kNested.size()) return false;
      e.key = kNested[i].key;
      e.value = kNested[i].scalar;
      e.nested = true;
      e.outer = kNested[i].outer;
      e.inner = kNested[i].inner;
      ++i;
      return true;
    }));
  } else {
    for (const auto& n : kNested) m.set(t, n.key, n.full());
  }
  t.commit();
}

}  // namespace

// A nested value kept compactly reads, encodes, merges and comes back by undo
// exactly as its full arrays would.
TEST(FreshMap, NestedValuesBehaveAsTheirArrays) {
  // Each step runs on a document written nested and on one written in full;
  // the states must stay equal byte for byte.
  using Step = std::function<void(Doc&)>;
  const std::vector<std::pair<std::string, Step>> steps = {
      {"written", [](Doc&) {}},
      {"overwritten then removed in one transaction (joined when kept)",
       [](Doc& d) {
         auto t = d.transact("local");
         auto m = t.get_or_insert_map("m");
         m.set(t, "a", Any::number(9));
         m.remove(t, "a");
         m.remove(t, "b");
       }},
      {"overwritten, then undone",
       [](Doc& d) {
         UndoManager um(d, {d.get_or_insert_map("m")}, UndoOptions{{"local"}, 0, {}, false});
         {
           auto t = d.transact("local");
           auto m = t.get_or_insert_map("m");
           m.set(t, "c", Any::string("later"));
           m.remove(t, "d");
         }
         EXPECT_TRUE(um.undo());
         EXPECT_TRUE(um.redo());
         EXPECT_TRUE(um.undo());
       }},
  };
  for (bool gc : {true, false}) {
    for (const auto& [name, step] : steps) {
      Doc compact(DocOptions{5, "g", gc}), set(DocOptions{5, "g", gc}), full(DocOptions{5, "g", gc});
      write_nested(compact, Road::Fresh);
      write_nested(set, Road::Set);
      write_nested(full, Road::Arrays);
      step(compact);
      step(set);
      step(full);
      EXPECT_EQ(encode_state_as_update(compact), encode_state_as_update(full)) << name << " gc " << gc;
      EXPECT_EQ(encode_state_as_update(set), encode_state_as_update(full)) << name << " gc " << gc;
      auto t = compact.read();
      auto m = *t.get_map("m");
      auto u = full.read();
      auto n = *u.get_map("m");
      for (const auto& e : kNested) {
        EXPECT_EQ(m.get_any(t, e.key), n.get_any(u, e.key)) << name << " " << e.key;
        auto v = m.get(t, e.key);
        EXPECT_EQ(v.has_value(), n.get(u, e.key).has_value()) << name << " " << e.key;
      }
      // A replica built from the update reads the same values.
      Doc copy(9);
      {
        auto w = copy.transact();
        ASSERT_TRUE(w.apply_update(encode_state_as_update(compact)));
      }
      auto c = copy.read();
      for (const auto& e : kNested) EXPECT_EQ(c.get_map("m")->get_any(c, e.key), n.get_any(u, e.key)) << name;
    }
  }
  // Written fresh, every value reads as its arrays.
  Doc d(5);
  write_nested(d, Road::Fresh);
  auto t = d.read();
  for (const auto& e : kNested) EXPECT_EQ(t.get_map("m")->get_any(t, e.key), e.full()) << e.key;
}

// Whatever else the transaction that writes a fresh map goes on to do (merge
// neighbours, overwrite, remove, drop the map), the state is the one that one
// set() per key gives.
TEST(FreshMap, LaterWritesInTheSameTransactionMergeAsAfterSets) {
  using Step = std::function<void(WriteTxn&, MapRef& outer, MapRef& inner)>;
  const std::vector<std::pair<std::string, Step>> steps = {
      {"array runs around the map",
       [](WriteTxn& t, MapRef&, MapRef&) {
         auto a = t.get_or_insert_array("a");
         for (int i = 0; i < 3; ++i) {
           Any v(static_cast<double>(i));
           ASSERT_TRUE(a.insert(t, a.size(t), std::span<const Any>(&v, 1)));
         }
       }},
      {"overwrite the first and last keys, remove a middle one",
       [](WriteTxn&, MapRef&, MapRef&) {}},
      {"remove a run of keys",
       [](WriteTxn& t, MapRef&, MapRef& inner) {
         for (int i = 10; i < 20; ++i) inner.remove(t, "k" + std::to_string(100000 + i));
       }},
      {"drop the whole map", [](WriteTxn& t, MapRef& outer, MapRef&) { outer.remove(t, "inner"); }},
  };
  const Entries entries = many_entries();
  for (bool gc : {true, false}) {
    for (std::size_t s = 0; s < steps.size(); ++s) {
      const auto& [name, step] = steps[s];
      Bytes states[2];
      for (bool fresh : {false, true}) {
        Doc d(DocOptions{7, "g", gc});
        auto t = d.transact();
        auto outer = t.get_or_insert_map("m");
        auto a = t.get_or_insert_array("a");
        Any v(-1.0);
        ASSERT_TRUE(a.insert(t, 0, std::span<const Any>(&v, 1)));
        auto inner = outer.insert_map(t, "inner");
        if (fresh) {
          ASSERT_TRUE(inner.set_fresh(t, entries));
        } else {
          for (const auto& [k, val] : entries) inner.set(t, k, val);
        }
        if (s == 1) {
          inner.set(t, entries.front().first, Any::number(1));
          inner.set(t, entries.back().first, Any::number(2));
          inner.remove(t, entries[entries.size() / 2].first);
        }
        step(t, outer, inner);
        t.commit();
        states[fresh] = encode_state_as_update(d);
      }
      EXPECT_EQ(states[1], states[0]) << name << " gc " << gc;
    }
  }
}

// After a fresh pass, later writes past the last key, before the first, between
// two keys or onto held keys leave every key findable, in the order and state
// one set() per key gives; so does a streamed pass stopped by a key out of order
// and finished by set_if_changed.
TEST(FreshMap, LaterKeysInAndOutOfOrderStayFindable) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"past the last key", {"k200000", "k200001", "l"}},
      {"before the first key", {"a", "k200000"}},
      {"between two keys, then onto one", {"k100000x", "k100001"}},
      {"onto held keys only", {"k100004", "k104999"}},
      {"the empty key", {""}},
  };
  for (const Entries& base : {Entries{}, many_entries()}) {
    for (const auto& [name, later] : cases) {
      Bytes states[2];
      std::vector<std::string> orders[2];
      for (bool fresh : {false, true}) {
        Doc d(9);
        auto t = d.transact();
        auto m = t.get_or_insert_map("m");
        if (fresh) {
          ASSERT_TRUE(m.set_fresh(t, base));
        } else {
          for (const auto& [k, v] : base) m.set(t, k, v);
        }
        for (const auto& k : later) m.set(t, k, Any::string(name + k));
        for (const auto& [k, v] : base) {
          bool overwritten = std::find(later.begin(), later.end(), k) != later.end();
          ASSERT_EQ(m.get_any(t, k), overwritten ? Any::string(name + k) : v) << name << " " << k;
        }
        for (const auto& k : later) EXPECT_EQ(m.get_any(t, k), Any::string(name + k)) << name << " " << k;
        for (const char* missing : {"k0", "zzz", "k100000y"}) EXPECT_FALSE(m.get_any(t, missing)) << name;
        orders[fresh] = m.keys(t);
        t.commit();
        states[fresh] = encode_state_as_update(d);
      }
      EXPECT_EQ(orders[1], orders[0]) << name;
      EXPECT_EQ(states[1], states[0]) << name << " " << base.size();
    }
  }
  const Entries wanted = {{"a", Any::number(1)}, {"c", Any::number(3)}, {"b", Any::number(2)}, {"d", Any::number(4)}};
  Doc d(9);
  auto t = d.transact();
  auto m = t.get_or_insert_map("m");
  EXPECT_FALSE(m.set_fresh(t, stream_of(wanted)));
  EXPECT_EQ(m.size(t), 2u);
  for (const auto& [k, v] : wanted) m.set_if_changed(t, k, v);
  for (const auto& [k, v] : wanted) EXPECT_EQ(m.get_any(t, k), v) << k;
  EXPECT_EQ(m.keys(t), (std::vector<std::string>{"a", "c", "b", "d"}));
}

// A map big enough that its entries take blocks of their own keeps
// every key findable, before and after a key out of order builds its table.
TEST(FreshMap, BigMapKeysStayFindable) {
  constexpr int kKeys = 300000;
  Doc d(11);
  auto t = d.transact();
  auto m = t.get_or_insert_map("m");
  int i = 0;
  std::string key;
  ASSERT_TRUE(m.set_fresh(t, kKeys, [&](FreshEntry& e) {
    if (i == kKeys) return false;
    key = std::to_string(1000000 + i);
    e.key = key;
    e.value = Any::number(i);
    ++i;
    return true;
  }));
  auto check_all = [&] {
    for (int k = 0; k < kKeys; ++k) {
      auto v = m.get_any(t, std::to_string(1000000 + k));
      ASSERT_TRUE(v && v->as_number() == k) << k;
    }
  };
  check_all();
  m.set(t, "0", Any::string("first"));
  check_all();
  EXPECT_EQ(m.get_any(t, "0")->as_string(), "first");
  EXPECT_EQ(m.size(t), static_cast<std::size_t>(kKeys) + 1);
}
