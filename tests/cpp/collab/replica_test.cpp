#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "collab/catalog.hpp"
#include "collab/checker.hpp"
#include "collab/encode.hpp"
#include "fixtures.hpp"

using namespace vantreo;
using namespace vantreo::collab;
using collab_test::small_workbook;

TEST(OpenRoad, RoundTripsTheWorkbookAndIsDeterministic) {
  auto m = small_workbook();
  auto a = open_replica(m, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(a) << a.error().text;
  auto b = open_replica(m, {}, std::nullopt, std::uint64_t{42});
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(a->projection.model, m);
  EXPECT_EQ(a->projection.frozen.sheet_keys, (std::vector<std::string>{"sheet:0", "sheet:1"}));
  // Two replicas with different client IDs hold the same items: each state
  // vector lists only the bootstrap client, and their states are identical.
  auto sva = state_vector(a->replica);
  EXPECT_EQ(sva, state_vector(b->replica));
  EXPECT_EQ(state_as_update(a->replica), state_as_update(b->replica));
  EXPECT_EQ(state_vector_size(a->replica), 1u);
  EXPECT_NE(a->replica.document->client_id(), a->replica.base->bootstrap_client_id);
  // Nothing the peer lacks: the diff is the empty update.
  auto d = diff(a->replica, sva);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (std::vector<std::uint8_t>{0, 0}));
  auto whole = diff(a->replica, std::vector<std::uint8_t>{0});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, state_as_update(a->replica));
}

TEST(OpenRoad, HandedOverBootstrapMatchesItsUpdateAppliedAfresh) {
  auto m = small_workbook();
  auto opened = open_replica(m, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(opened) << opened.error().text;
  auto& doc = *opened->replica.document;
  const auto& base = *opened->replica.base;
  auto boot = bootstrap_document(m, base.base_fingerprint, base.bootstrap_client_id);
  ASSERT_TRUE(boot);
  ydoc::Doc fresh(doc.client_id());
  ASSERT_TRUE(apply_update_as_hydrate(fresh, ydoc::encode_state_as_update(**boot)));
  EXPECT_FALSE(fresh.set_client_id(base.bootstrap_client_id));
  EXPECT_EQ(ydoc::encode_state_as_update(doc), ydoc::encode_state_as_update(fresh));
  EXPECT_EQ(ydoc::state_vector(doc), ydoc::state_vector(fresh));
  EXPECT_EQ(doc.read().root_names(), fresh.read().root_names());
  // Later local edits land under the same client and clocks.
  for (ydoc::Doc* d : {&doc, &fresh}) {
    auto txn = d->transact("xlsx:user");
    txn.get_or_insert_map(kRootMeta).set(txn, "probe", ydoc::Any::number(1.0));
  }
  EXPECT_EQ(ydoc::encode_state_as_update(doc), ydoc::encode_state_as_update(fresh));
}

namespace {

std::string run_yjs_decode(const std::vector<std::uint8_t>& update) {
  std::string path = ::testing::TempDir() + "collab_update.hex";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return "cannot write";
    auto h = collab_test::hex(update);
    std::fwrite(h.data(), 1, h.size(), f);
    std::fclose(f);
  }
  std::string cmd = "NODE_PATH=/usr/share/nodejs node " + std::string(VANTREO_SOURCE_DIR) +
                    "/tests/yjs/collab_decode.js " + path + " 2>&1";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "cannot run node";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(OpenRoad, BootstrapUpdateDecodesInRealYjs) {
  if (std::system("NODE_PATH=/usr/share/nodejs node -e \"require('yjs')\" >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node with yjs is not available";
  auto opened = open_replica(small_workbook(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(opened);
  std::string got = run_yjs_decode(state_as_update(opened->replica));
  const std::string want =
      "roots xlsx,xlsx:cell-formats,xlsx:sheet-order,xlsx:sheets\n"
      "xlsx baseFingerprint:string schemaVersion:number structureGeneration:number\n"
      "schemaVersion 6 structureGeneration 0\n"
      "formats 3 string\n"
      "order \"sheet:0\",\"sheet:1\"\n"
      "sheet sheet:0 charts:string colWidths:map contents:map freezePane:array hyperlinks:string merges:array "
      "name:string rowHeights:map styles:map\n"
      "  contents 0:0 [0n,[2n,\"name\"]]\n"
      "  contents 0:10 [0n,[3n,true]]\n"
      "  contents 0:2 [0n,[4n,\"#N/A\"]]\n"
      "  contents 1:0 [0n,[1n,2.5]]\n"
      "  contents 1:1 [1n,\"A2*2\",[1n,5]]\n"
      "  styles 1:0 string:64\n"
      "  styles 3:2 string:64\n"
      "  colWidths 2 14.5\n"
      "  rowHeights 4 30\n"
      "  freezePane [1,0,1,0,false,false] merges [[5,0,false,false,6,1,false,false]]\n"
      "sheet sheet:1 charts:string colWidths:map contents:map freezePane:null hyperlinks:string merges:array "
      "name:string rowHeights:map styles:map\n"
      "  freezePane null merges []\n";
  EXPECT_EQ(got, want);
}

TEST(StateExchange, DiffRefusesMalformedStateVectors) {
  auto opened = open_replica(small_workbook(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(opened);
  const auto& r = opened->replica;
  auto sv = [](std::initializer_list<std::uint64_t> varints, std::initializer_list<std::uint8_t> tail = {}) {
    std::vector<std::uint8_t> v;
    for (auto x : varints) {
      do {
        std::uint8_t b = x & 0x7F;
        x >>= 7;
        v.push_back(x ? (b | 0x80) : b);
      } while (x);
    }
    v.insert(v.end(), tail);
    return v;
  };
  const std::uint64_t c53 = std::uint64_t{1} << 53;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string want;
  } cases[] = {
      {{}, "state vector is empty"},
      {{0x80}, "invalid state vector entry count"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, "invalid state vector entry count"},
      {sv({65537}), "state vector contains 65537 entries, exceeds the 65536-entry limit"},
      {sv({65536}), "state vector entry count exceeds its payload"},
      {sv({3}, {1, 1, 1, 1}), "state vector entry count exceeds its payload"},
      {sv({2, 5, 1, 5, 2}), "state vector contains a duplicate client"},
      {sv({1, c53, 1}), "client ID exceeds the 53-bit Yjs limit"},
      {sv({1, 5, 2147483648ull}), "clock exceeds the supported i32 range"},
      {sv({1, 5, 1}, {0}), "state vector contains trailing bytes"},
      {sv({1, 5}, {0x80}), "while trying to read more data (expected: 1 bytes), an unexpected end of buffer was reached"},
      {sv({1, 5}, {0x80, 0x00}), "failed to decode variable length integer"},
      {sv({1, 5, 1ull << 32}), "failed to decode variable length integer"},
  };
  for (const auto& c : cases) {
    auto d = diff(r, c.bytes);
    ASSERT_FALSE(d) << c.want;
    EXPECT_EQ(d.error().kind, ReplicaError::Kind::InvalidStateVector) << c.want;
    EXPECT_EQ(d.error().text, c.want);
  }
  EXPECT_TRUE(diff(r, sv({1, c53 - 1, 2147483647})));
  std::vector<std::uint8_t> huge(kMaxCollaborationBytes + 1, 0);
  auto d = diff(r, huge);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), ReplicaError::too_large(kMaxCollaborationBytes + 1));
}

TEST(OpenRoad, KeepsAuthoredStyleIndexesWithTheSameFormat) {
  auto m = small_workbook();
  // xf 3 repeats xf 1 in everything the format compares (as a differing xfId
  // or protection would in a real file).
  m.styles.cell_xfs.push_back(m.styles.cell_xfs[1]);
  model::Cell c = model::Cell::constant(model::CellValue::number(1));
  c.style = 3;
  m.sheets[0].set_cell(7, 0, c);
  model::Cell d = model::Cell::constant(model::CellValue::number(2));
  d.style = 1;
  m.sheets[0].set_cell(7, 1, d);
  auto opened = open_replica(m, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->projection.model.sheets[0].cell(7, 0)->style, std::optional<std::uint32_t>(3));
  EXPECT_EQ(opened->projection.model.sheets[0].cell(7, 1)->style, std::optional<std::uint32_t>(1));
  EXPECT_EQ(opened->projection.model, m);
  // Without the authored model the catalog picks the lowest equal index.
  auto plain = hydrate_workbook(opened->replica, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->model.sheets[0].cell(7, 0)->style, std::optional<std::uint32_t>(1));
}

TEST(Hydration, StrictAndLenientModes) {
  auto opened = open_replica(small_workbook(), {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(opened);
  auto& r = opened->replica;
  {
    auto txn = r.document->transact("test");
    txn.get_or_insert_map(kRootMeta).set(txn, "extra", ydoc::Any::boolean(true));
  }
  auto strict = hydrate_workbook(r, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text, "workbook metadata keys do not match the schema");
  EXPECT_TRUE(hydrate_workbook(r, false));
  {
    auto txn = r.document->transact("test");
    auto meta = txn.get_or_insert_map(kRootMeta);
    meta.remove(txn, "extra");
    meta.set(txn, "schemaVersion", ydoc::Any::number(6.7));
    meta.set(txn, "structureGeneration", ydoc::Any::number(-1));
  }
  auto neg = hydrate_workbook(r, true);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().text, "structure generation is negative");
  {
    auto txn = r.document->transact("test");
    auto meta = txn.get_or_insert_map(kRootMeta);
    meta.set(txn, "structureGeneration", ydoc::Any::number(std::nan("")));
    meta.set(txn, "baseFingerprint", ydoc::Any::string(std::string(64, '0')));
  }
  auto fp = hydrate_workbook(r, true);
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().text, "workbook base fingerprint does not match shared state");
  {
    auto txn = r.document->transact("test");
    txn.get_or_insert_map(kRootMeta).set(txn, "baseFingerprint", ydoc::Any::string(r.base->base_fingerprint));
    auto order = txn.get_or_insert_array(kRootOrder);
    std::vector<ydoc::Any> again = {ydoc::Any::string("sheet:0")};
    ASSERT_TRUE(order.push_back(txn, again));
  }
  auto dup = hydrate_workbook(r, false);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text, "duplicate sheet key sheet:0");
  // The upgrade removes the repeat and rebinds nothing else: the document is
  // already version 6 with the replica's fingerprint.
  auto up = upgrade_document_schema(r);
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_FALSE(*up);
  auto ok = hydrate_workbook(r, true);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->frozen.structure_generation, 0u);
  EXPECT_EQ(ok->frozen.identities.size(), 2u);
}

TEST(SchemaUpgrade, BringsAVersion4DocumentToVersion6) {
  auto m = small_workbook();
  auto opened = open_replica(m, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(opened);
  auto& r = opened->replica;
  auto v4 = fingerprint_base(m, 4, true, true);
  ASSERT_TRUE(v4);
  {
    auto txn = r.document->transact("test");
    auto meta = txn.get_or_insert_map(kRootMeta);
    meta.set(txn, "schemaVersion", ydoc::Any::bigint(4));
    meta.set(txn, "baseFingerprint", ydoc::Any::string(v4->text));
    auto sheets = txn.get_or_insert_map(kRootSheets);
    for (auto key : {"sheet:0", "sheet:1"}) {
      auto s = *sheets.get_map(txn, key);
      s.remove(txn, "hyperlinks");
      s.remove(txn, "charts");
    }
  }
  // Version 4 takes the hyperlinks from the base.
  auto h = hydrate_workbook(r, true);
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->model.sheets[0].hyperlinks, m.sheets[0].hyperlinks);
  auto up = upgrade_document_schema(r);
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_TRUE(*up);
  auto after = hydrate_workbook(r, true);
  ASSERT_TRUE(after) << after.error().text;
  EXPECT_EQ(after->model, h->model);
  auto again = upgrade_document_schema(r);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}
