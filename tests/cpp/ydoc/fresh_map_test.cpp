// Writing a fresh map in one pass gives the state one set() per key gives,
// every key can be looked up and changed afterwards, and the pass refuses a
// map that holds keys or keys that do not ascend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ydoc/doc.hpp"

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
