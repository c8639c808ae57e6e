#include <gtest/gtest.h>

#include <random>

#include "node_peer.hpp"
#include "test_util.hpp"
#include "ydoc/doc.hpp"
#include "ydoc/dump.hpp"
#include "ydoc/undo.hpp"

using namespace vantreo::ydoc;
using ydoc_test::dump;
using ydoc_test::hex;
using ydoc_test::NodePeer;
using ydoc_test::roots_json;

namespace {
const std::vector<ydoc_test::RootSpec> kRoots = {{"m", true}, {"a", false}};

// A local document with an undo manager over its roots "m" and "a",
// tracking the origin "local", on a settable clock; and a remote peer.
struct Env {
  Doc local{1};
  Doc remote{2};
  std::uint64_t now = 1000;
  UndoManager um;
  Env()
      : um(local, {local.get_or_insert_map("m"), local.get_or_insert_array("a")},
           UndoOptions{{"local"}, 500, [this] { return now; }, false}) {}
  MapRef m() { return local.get_or_insert_map("m"); }
  ArrayRef a() { return local.get_or_insert_array("a"); }
  // Exchanges everything both ways; the local side receives under "remote".
  void sync() {
    auto to_remote = encode_state_as_update(local, state_vector(remote));
    auto to_local = encode_state_as_update(remote, state_vector(local));
    ASSERT_TRUE(apply_update(remote, to_remote));
    ASSERT_TRUE(apply_update(local, to_local, "remote"));
  }
};
}  // namespace

TEST(Undo, CaptureTimeoutGroupsChanges) {
  Env e;
  {
    auto t = e.local.transact("local");
    e.m().set(t, "a", Any(1.0));
  }
  e.now += 100;
  {
    auto t = e.local.transact("local");
    e.m().set(t, "b", Any(2.0));
  }
  e.now += 600;
  {
    auto t = e.local.transact("local");
    e.m().set(t, "c", Any(3.0));
  }
  EXPECT_EQ(e.um.undo_stack().size(), 2u);
  EXPECT_TRUE(e.um.undo());
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{"a":1,"b":2})");
  EXPECT_TRUE(e.um.undo());
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{})");
  EXPECT_FALSE(e.um.undo());
  EXPECT_TRUE(e.um.redo());
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{"a":1,"b":2})");
  EXPECT_TRUE(e.um.redo());
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{"a":1,"b":2,"c":3})");
  EXPECT_FALSE(e.um.redo());
}

TEST(Undo, LastChangeZeroNeverMerges) {
  Env e;
  for (int i = 0; i < 3; ++i) {
    e.um.set_last_change(0);
    auto t = e.local.transact("local");
    e.m().set(t, "k" + std::to_string(i), Any(1.0));
  }
  EXPECT_EQ(e.um.undo_stack().size(), 3u);
}

TEST(Undo, UntrackedOriginsAreNotRecorded) {
  Env e;
  {
    auto t = e.local.transact("xlsx:untracked");
    e.m().set(t, "z", Any(9.0));
  }
  EXPECT_FALSE(e.um.can_undo());
  {
    auto t = e.local.transact("local");
    e.m().set(t, "a", Any(1.0));
  }
  EXPECT_TRUE(e.um.undo());
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{"z":9})");
}

TEST(Undo, OutOfScopeChangesAreNotRecorded) {
  Env e;
  {
    auto t = e.local.transact("local");
    t.get_or_insert_map("other").set(t, "x", Any(1.0));
  }
  EXPECT_FALSE(e.um.can_undo());
}

TEST(Undo, RedoDoesNotOverrideALaterPeerWrite) {
  Env e;
  {
    auto t = e.local.transact("local");
    e.m().set(t, "a", Any(1.0));
  }
  e.sync();
  EXPECT_TRUE(e.um.undo());
  e.sync();
  {
    auto t = e.remote.transact();
    e.remote.get_or_insert_map("m").set(t, "a", Any(2.0));
  }
  e.sync();
  EXPECT_FALSE(e.um.redo());
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{"a":2})");
  EXPECT_FALSE(e.um.can_redo());
}

TEST(Undo, NestedMapsComeBack) {
  Env e;
  {
    auto t = e.local.transact("local");
    auto n = e.m().insert_map(t, "n");
    n.set(t, "x", Any(1.0));
    n.insert_map(t, "deep").set(t, "y", Any("z"));
  }
  e.now += 1000;
  {
    auto t = e.local.transact("local");
    e.m().remove(t, "n");
  }
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{})");
  EXPECT_TRUE(e.um.undo());
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{"n":Y{"deep":Y{"y":"z"},"x":1}})");
  EXPECT_TRUE(e.um.undo());
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{})");
  EXPECT_TRUE(e.um.redo());
  EXPECT_EQ(dump(e.local, {{"m", true}}), R"("m"=Y{"n":Y{"deep":Y{"y":"z"},"x":1}})");
}

TEST(Undo, StacksAreCopyableBetweenManagers) {
  Doc d(1);
  auto m = d.get_or_insert_map("m");
  std::vector<StackItem> undo, redo;
  for (int i = 0; i < 3; ++i) {
    UndoManager um(d, {m}, UndoOptions{{"local"}, 500, [] { return std::uint64_t{5000}; }, false});
    um.set_undo_stack(undo);
    um.set_redo_stack(redo);
    um.set_last_change(0);
    {
      auto t = d.transact("local");
      m.set(t, "k", Any(static_cast<double>(i)));
    }
    undo = um.undo_stack();
    redo = um.redo_stack();
  }
  EXPECT_EQ(undo.size(), 3u);
  {
    UndoManager um(d, {m}, UndoOptions{{"local"}, 500, {}, false});
    um.set_undo_stack(undo);
    um.set_redo_stack(redo);
    EXPECT_TRUE(um.undo());
    undo = um.undo_stack();
    redo = um.redo_stack();
  }
  EXPECT_EQ(dump(d, {{"m", true}}), R"("m"=Y{"k":1})");
  {
    UndoManager um(d, {m}, UndoOptions{{"local"}, 500, {}, false});
    um.set_undo_stack(undo);
    um.set_redo_stack(redo);
    EXPECT_TRUE(um.redo());
  }
  EXPECT_EQ(dump(d, {{"m", true}}), R"("m"=Y{"k":2})");
}

TEST(Undo, SystemClock) { EXPECT_GT(system_clock_millis(), 1600000000000ull); }

// ---------------------------------------------------------------- vs Yjs

namespace {

struct YjsEnv {
  NodePeer& node;
  explicit YjsEnv(NodePeer& n) : node(n) {
    node.new_doc("l", 1);
    node.set_clock(1000);
    node.js(R"(ums.u = new Y.UndoManager([docs.l.getMap('m'), docs.l.getArray('a')], {trackedOrigins: new Set(['local'])}))");
  }
  void local(const std::string& code) { node.js("docs.l.transact(() => { const m = docs.l.getMap('m'), a = docs.l.getArray('a'); " + code + " }, 'local')"); }
  void apply_remote(const Bytes& u) {
    node.js("Y.applyUpdate(docs.l, unhex('" + hex(u) + "'), 'remote')");
  }
  bool undo() { return node.js("return String(ums.u.undo() !== null)") == "true"; }
  bool redo() { return node.js("return String(ums.u.redo() !== null)") == "true"; }
  std::string stacks() { return node.js("return ums.u.undoStack.length + '/' + ums.u.redoStack.length"); }
};

}  // namespace

TEST(UndoYjs, ScriptedScenariosMatch) {
  NodePeer node;
  if (!node.ok()) GTEST_SKIP() << "node or the yjs module is missing";
  Env e;
  YjsEnv y(node);
  auto check = [&](const char* what) {
    EXPECT_EQ(dump(e.local, kRoots), node.dump("l", roots_json(kRoots))) << what;
    EXPECT_EQ(std::to_string(e.um.undo_stack().size()) + "/" + std::to_string(e.um.redo_stack().size()), y.stacks()) << what;
  };
  auto tick = [&](std::uint64_t ms) {
    e.now += ms;
    node.set_clock(e.now);
  };
  auto remote_sync = [&] {
    auto to_remote = encode_state_as_update(e.local, state_vector(e.remote));
    ASSERT_TRUE(apply_update(e.remote, to_remote));
    auto to_local = encode_state_as_update(e.remote, state_vector(e.local));
    ASSERT_TRUE(apply_update(e.local, to_local, "remote"));
    y.apply_remote(to_local);
  };
  // 1. grouping, undo and redo
  {
    auto t = e.local.transact("local");
    e.m().set(t, "a", Any(1.0));
  }
  y.local("m.set('a', 1)");
  tick(100);
  {
    auto t = e.local.transact("local");
    e.m().set(t, "a", Any(2.0));
    e.m().set(t, "b", Any("x"));
  }
  y.local("m.set('a', 2); m.set('b', 'x')");
  tick(1000);
  {
    auto t = e.local.transact("local");
    std::vector<Any> v{Any(1.0), Any(2.0), Any(3.0)};
    ASSERT_TRUE(e.a().insert(t, 0, v));
  }
  y.local("a.insert(0, [1, 2, 3])");
  tick(1000);
  {
    auto t = e.local.transact("local");
    ASSERT_TRUE(e.a().remove_range(t, 1, 1));
    e.m().remove(t, "b");
  }
  y.local("a.delete(1, 1); m.delete('b')");
  check("after edits");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e.um.undo(), y.undo());
    check("undo");
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(e.um.redo(), y.redo());
    check("redo");
  }
  // 2. a peer writes; untracked changes; then undo and redo around it
  remote_sync();
  {
    auto t = e.remote.transact();
    e.remote.get_or_insert_map("m").set(t, "a", Any("peer"));
    std::vector<Any> v{Any("p")};
    ASSERT_TRUE(e.remote.get_or_insert_array("a").insert(t, 1, v));
  }
  remote_sync();
  {
    auto t = e.local.transact("other");
    e.m().set(t, "u", Any(true));
  }
  y.node.js("docs.l.transact(() => docs.l.getMap('m').set('u', true), 'other')");
  check("peer write");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e.um.redo(), y.redo());
    check("redo after peer");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e.um.undo(), y.undo());
    check("undo after peer");
  }
  // 3. nested maps
  tick(1000);
  {
    auto t = e.local.transact("local");
    auto n = e.m().insert_map(t, "n");
    n.set(t, "x", Any(1.0));
  }
  y.local("const n = new Y.Map(); m.set('n', n); n.set('x', 1)");
  tick(1000);
  {
    auto t = e.local.transact("local");
    e.m().remove(t, "n");
  }
  y.local("m.delete('n')");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(e.um.undo(), y.undo());
    check("undo nested");
  }
  EXPECT_EQ(e.um.redo(), y.redo());
  check("redo nested");
}

TEST(UndoYjs, RandomScriptsMatch) {
  NodePeer node;
  if (!node.ok()) GTEST_SKIP() << "node or the yjs module is missing";
  std::vector<unsigned> seeds = {1u, 2u, 3u, 4u};
  if (const char* env = std::getenv("YDOC_UNDO_SEEDS")) {  // e.g. 100: seeds 1..100
    seeds.clear();
    for (unsigned i = 1; i <= static_cast<unsigned>(std::atoi(env)); ++i) seeds.push_back(i);
  }
  for (unsigned seed : seeds) {
    Env e;
    YjsEnv y(node);
    std::mt19937 rng(seed);
    for (int step = 0; step < 150; ++step) {
      std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      int op = static_cast<int>(rng() % 13);
      if (std::getenv("YDOC_TRACE"))
        std::fprintf(stderr, "step %d op %d now %llu | %s\n", step, op, (unsigned long long)e.now,
                     dump(e.local, kRoots).c_str());
      std::string key = "k" + std::to_string(rng() % 4);
      std::string s = std::to_string(step);
      if (op <= 2) {
        {
          auto t = e.local.transact("local");
          e.m().set(t, key, Any(static_cast<double>(step)));
        }
        y.local("m.set('" + key + "', " + s + ")");
      } else if (op == 3) {
        {
          auto t = e.local.transact("local");
          e.m().remove(t, key);
        }
        y.local("m.delete('" + key + "')");
      } else if (op == 4) {
        std::size_t len;
        {
          auto r = e.local.read();
          len = e.a().size(r);
        }
        std::size_t at = rng() % (len + 1);
        {
          auto t = e.local.transact("local");
          std::vector<Any> v{Any(static_cast<double>(step)), Any("s" + s)};
          ASSERT_TRUE(e.a().insert(t, at, v));
        }
        y.local("a.insert(" + std::to_string(at) + ", [" + s + ", 's" + s + "'])");
      } else if (op == 5) {
        std::size_t len;
        {
          auto r = e.local.read();
          len = e.a().size(r);
        }
        if (len > 0) {
          std::size_t at = rng() % len;
          std::size_t n = std::min<std::size_t>(1 + rng() % 2, len - at);
          {
            auto t = e.local.transact("local");
            ASSERT_TRUE(e.a().remove_range(t, at, n));
          }
          y.local("a.delete(" + std::to_string(at) + ", " + std::to_string(n) + ")");
        }
      } else if (op == 6) {
        EXPECT_EQ(e.um.undo(), y.undo()) << what;
      } else if (op == 7) {
        EXPECT_EQ(e.um.redo(), y.redo()) << what;
      } else if (op == 8) {
        // A peer edit (it first receives everything the local side has).
        auto to_remote = encode_state_as_update(e.local, state_vector(e.remote));
        ASSERT_TRUE(apply_update(e.remote, to_remote));
        {
          auto t = e.remote.transact();
          auto rm = e.remote.get_or_insert_map("m");
          if (rng() % 2)
            rm.set(t, key, Any("peer" + s));
          else
            rm.remove(t, key);
        }
        auto to_local = encode_state_as_update(e.remote, state_vector(e.local));
        ASSERT_TRUE(apply_update(e.local, to_local, "remote"));
        y.apply_remote(to_local);
      } else if (op == 10) {
        {
          auto t = e.local.transact("local");
          e.m().insert_map(t, key).set(t, "x", Any(static_cast<double>(step)));
        }
        y.local("const n = new Y.Map(); m.set('" + key + "', n); n.set('x', " + s + ")");
      } else if (op == 11) {
        bool has;
        {
          auto r = e.local.read();
          has = e.m().get_map(r, key).has_value();
        }
        if (has) {
          {
            auto t = e.local.transact("local");
            e.m().get_map(t, key)->set(t, "y", Any(static_cast<double>(step)));
          }
          y.local("m.get('" + key + "').set('y', " + s + ")");
        }
      } else if (op == 12) {
        // A peer inserts into the array (after receiving everything).
        auto to_remote = encode_state_as_update(e.local, state_vector(e.remote));
        ASSERT_TRUE(apply_update(e.remote, to_remote));
        {
          auto t = e.remote.transact();
          auto ra = e.remote.get_or_insert_array("a");
          std::vector<Any> v{Any("peer" + s)};
          ASSERT_TRUE(ra.insert(t, rng() % (ra.size(t) + 1), v));
        }
        auto to_local = encode_state_as_update(e.remote, state_vector(e.local));
        ASSERT_TRUE(apply_update(e.local, to_local, "remote"));
        y.apply_remote(to_local);
      } else {
        std::uint64_t ms = (rng() % 2) ? 100 : 700;
        e.now += ms;
        node.set_clock(e.now);
      }
      ASSERT_EQ(dump(e.local, kRoots), node.dump("l", roots_json(kRoots))) << what;
      ASSERT_EQ(std::to_string(e.um.undo_stack().size()) + "/" + std::to_string(e.um.redo_stack().size()), y.stacks())
          << what;
    }
  }
}

// How collaborative local edits commit: a scratch document with the live
// document's client ID makes the edit; its update is applied to the live
// document under the tracked origin (one new undo item per commit, with a
// fresh manager each time and the stacks saved in between).
TEST(Undo, ScratchCommitsUnderTrackedOriginAreUndoable) {
  const std::uint64_t kClient = 77;
  const std::string origin = client_id_origin(kClient);
  Doc live(DocOptions{kClient, "guid-1", true});
  EXPECT_EQ(live.guid(), "guid-1");
  {
    auto t = live.transact("xlsx:bootstrap");
    t.get_or_insert_map("xlsx:sheets").insert_map(t, "sheet:0").insert_map(t, "contents");
  }
  std::vector<StackItem> undo, redo;
  auto commit = [&](const std::string& key, double v) {
    Doc scratch(kClient);
    ASSERT_TRUE(apply_update(scratch, encode_state_as_update(live), "xlsx:hydrate"));
    auto sv = state_vector(scratch);
    {
      auto t = scratch.transact("xlsx:user");
      auto contents = *(*t.get_map("xlsx:sheets")->get_map(t, "sheet:0")).get_map(t, "contents");
      contents.set_if_changed(t, key, Any(v));
    }
    Bytes update = encode_state_as_update(scratch, sv);
    UndoManager um(live, {live.get_or_insert_map("xlsx:sheets")}, UndoOptions{{origin}, 500, system_clock_millis, false});
    um.set_undo_stack(undo);
    um.set_redo_stack(redo);
    um.set_last_change(0);
    {
      auto t = live.transact(origin);
      ASSERT_TRUE(t.apply_update(update));
    }
    undo = um.undo_stack();
    redo = um.redo_stack();
  };
  commit("0:0", 1);
  commit("0:0", 2);
  commit("1:1", 3);
  EXPECT_EQ(undo.size(), 3u);
  auto contents_text = [&] {
    auto t = live.read();
    auto c = t.get_map("xlsx:sheets")->get_map(t, "sheet:0")->get_map(t, "contents");
    return debug_text(t, *c);
  };
  EXPECT_EQ(contents_text(), R"(Y{"0:0":2,"1:1":3})");
  auto step = [&](bool do_undo) {
    UndoManager um(live, {live.get_or_insert_map("xlsx:sheets")}, UndoOptions{{origin}, 500, system_clock_millis, false});
    um.set_undo_stack(undo);
    um.set_redo_stack(redo);
    do_undo ? um.set_undoing(true) : um.set_redoing(true);
    bool changed = do_undo ? um.undo() : um.redo();
    um.set_undoing(false);
    um.set_redoing(false);
    undo = um.undo_stack();
    redo = um.redo_stack();
    return changed;
  };
  EXPECT_TRUE(step(true));
  EXPECT_EQ(contents_text(), R"(Y{"0:0":2})");
  EXPECT_TRUE(step(true));
  EXPECT_EQ(contents_text(), R"(Y{"0:0":1})");
  EXPECT_EQ(undo.size(), 1u);
  EXPECT_EQ(redo.size(), 2u);
  EXPECT_TRUE(step(false));
  EXPECT_EQ(contents_text(), R"(Y{"0:0":2})");
  // A peer's document sees the same through plain updates.
  Doc peer(99);
  ASSERT_TRUE(apply_update(peer, encode_state_as_update(live)));
  auto t = peer.read();
  EXPECT_EQ(debug_text(t, *t.get_map("xlsx:sheets")->get_map(t, "sheet:0")->get_map(t, "contents")), R"(Y{"0:0":2})");
}

TEST(Undo, WriterThatWroteNothingBesideADeletion) {
  // The replica's own client has no structs yet; a fresh writer opened and
  // left empty beside a tracked deletion of a peer's key.
  Doc peer(2);
  {
    auto t = peer.transact();
    t.get_or_insert_map("n").set(t, "k", Any(1.0));
  }
  Doc d(1);
  ASSERT_TRUE(apply_update(d, encode_state_as_update(peer)));
  auto m = d.get_or_insert_map("m");
  auto n = d.get_or_insert_map("n");
  UndoManager um(d, {m, n}, UndoOptions{{"local"}, 500, {}, false});
  {
    auto t = d.transact("local");
    FreshWriter w(m, t, 0);
    EXPECT_TRUE(w.finish());
    n.remove(t, "k");
  }
  ASSERT_EQ(um.undo_stack().size(), 1u);
  EXPECT_TRUE(um.undo());
  EXPECT_EQ(dump(d, {{"n", true}}), R"("n"=Y{"k":1})");
}

// With restore_over_undone, undo and redo step over our own writes that are
// no longer in effect, as a plain history would; a peer's write still keeps
// the key.
TEST(Undo, OwnWritesNoLongerInEffectAreSteppedOver) {
  Doc local{1}, remote{2};
  std::uint64_t now = 1000;
  UndoManager um(local, {local.get_or_insert_map("m")}, UndoOptions{{"local"}, 500, [&] { return now; }, false, true});
  auto m = [&] { return local.get_or_insert_map("m"); };
  auto write = [&](std::optional<double> v) {
    now += 1000;
    auto t = local.transact("local");
    if (v) m().set(t, "k", Any(*v));
    else m().remove(t, "k");
  };
  auto k = [&] { return dump(local, {{"m", true}}); };
  {
    auto t = remote.transact("x");
    remote.get_or_insert_map("m").set(t, "k", Any(1.0));
  }
  ASSERT_TRUE(apply_update(local, encode_state_as_update(remote), "remote"));
  // Retyped twice: each undo steps back one retype, the peer's value included.
  write(10.0);
  write(20.0);
  EXPECT_TRUE(um.undo());
  EXPECT_EQ(k(), R"("m"=Y{"k":10})");
  EXPECT_TRUE(um.undo());
  EXPECT_EQ(k(), R"("m"=Y{"k":1})");
  EXPECT_FALSE(um.undo());
  EXPECT_TRUE(um.redo());
  EXPECT_TRUE(um.redo());
  EXPECT_EQ(k(), R"("m"=Y{"k":20})");
  // Cleared, typed, undone, and the redo history dropped by another write:
  // the undo of the clearing still gives 20 back over the undone write (Yjs
  // 13.5 drops that step and undoes an older one).
  write(std::nullopt);
  write(30.0);
  EXPECT_TRUE(um.undo());
  {
    now += 1000;
    auto t = local.transact("local");
    m().set(t, "j", Any(1.0));
  }
  EXPECT_TRUE(um.undo());
  EXPECT_EQ(k(), R"("m"=Y{})");
  EXPECT_TRUE(um.undo());
  EXPECT_EQ(k(), R"("m"=Y{"k":20})");
  // A peer's later write keeps the key: the undo of ours changes nothing there.
  write(40.0);
  ASSERT_TRUE(apply_update(remote, encode_state_as_update(local, state_vector(remote))));
  {
    auto t = remote.transact("x");
    remote.get_or_insert_map("m").set(t, "k", Any(50.0));
  }
  ASSERT_TRUE(apply_update(local, encode_state_as_update(remote, state_vector(local)), "remote"));
  um.undo();
  EXPECT_EQ(k(), R"("m"=Y{"k":50})");
}

TEST(Undo, BoundedHistoryKeepsOnlyWhatItCanGiveBack) {
  Doc doc(1);
  std::uint64_t now = 1000;
  UndoOptions o{{"local"}, 500, [&] { return now; }, false};
  o.max_items = 3;
  UndoManager um(doc, {doc.get_or_insert_map("m")}, o);
  auto text = [](int i) { return std::string(1000, static_cast<char>('a' + i)); };
  for (int i = 0; i < 12; ++i) {
    now += 1000;
    auto t = doc.transact("local");
    doc.get_or_insert_map("m").set(t, "k", Any::string(text(i)));
  }
  ASSERT_EQ(um.undo_stack().size(), 3u);
  auto size = [&] { return doc.read().encoded_state_size(); };
  // The live text and the three that undo gives back.
  EXPECT_LT(size(), 4u * 1000 + 200);
  for (int k = 1; k <= 3; ++k) {
    const std::uint64_t before = size();
    ASSERT_TRUE(um.undo());
    EXPECT_GE(before + um.last_step_growth(), size()) << k;
    EXPECT_EQ(dump(doc, {{"m", true}}), "\"m\"=Y{\"k\":\"" + text(11 - k) + "\"}");
  }
  EXPECT_FALSE(um.undo());
  // Undo and redo over and over keep no copies: each step keeps the one text
  // it gives back.
  for (int r = 0; r < 21; ++r) {
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t before = size();
      ASSERT_TRUE(r % 2 ? um.undo() : um.redo());
      EXPECT_GE(before + um.last_step_growth(), size());
    }
  }
  EXPECT_LT(size(), 4u * 1000 + 21 * 3 * 16 + 200);
  EXPECT_EQ(dump(doc, {{"m", true}}), "\"m\"=Y{\"k\":\"" + text(11) + "\"}");
}
