// The bootstrap's running byte count: exact up to the update's few header
// bytes when it completes, and a stop as soon as it passes the limit.
#include <gtest/gtest.h>

#include "collab/encode.hpp"
#include "collab/fingerprint.hpp"
#include "collab/replica.hpp"
#include "fixtures.hpp"

using namespace vantreo;
using namespace vantreo::collab;

TEST(BootstrapBudget, CountsTheUpdateAndStopsOncePassed) {
  auto m = collab_test::small_workbook();
  auto base = fingerprint_workbook_base(m, {}, std::nullopt);
  ASSERT_TRUE(base);
  UpdateBudget roomy{1u << 30};
  auto boot = bootstrap_document(m, base->base_fingerprint, base->bootstrap_client_id, &roomy);
  ASSERT_TRUE(boot) << boot.error().text;
  std::uint64_t exact = (*boot)->read().encoded_state_size();
  EXPECT_EQ(exact, ydoc::encode_state_as_update(**boot).size());
  EXPECT_LE(roomy.counted, exact);
  EXPECT_GE(roomy.counted + 16, exact);
  // The floor counted from the model alone stays below the real size, and
  // stops early once past a smaller bound.
  std::uint64_t floor = bootstrap_size_lower_bound(m, exact);
  EXPECT_GT(floor, 0u);
  EXPECT_LE(floor, exact);
  EXPECT_GT(bootstrap_size_lower_bound(m, 0), 0u);
  // The same bytes as a bootstrap without a budget.
  auto plain = bootstrap_document(m, base->base_fingerprint, base->bootstrap_client_id);
  ASSERT_TRUE(plain);
  EXPECT_EQ(ydoc::encode_state_as_update(**plain), ydoc::encode_state_as_update(**boot));
  for (std::uint64_t limit : {std::uint64_t{0}, roomy.counted / 2, roomy.counted - 1}) {
    UpdateBudget tight{limit};
    EXPECT_FALSE(bootstrap_document(m, base->base_fingerprint, base->bootstrap_client_id, &tight));
    EXPECT_TRUE(tight.passed()) << limit;
    EXPECT_LE(tight.counted, exact);
  }
  // The count stops at the first entry that passes: a limit just below the
  // stopping count stops at the same entry, and that count as the limit lets
  // the bootstrap go further.
  for (std::uint64_t limit : {std::uint64_t{0}, roomy.counted / 3, roomy.counted / 2, roomy.counted - 1}) {
    UpdateBudget first{limit};
    EXPECT_FALSE(bootstrap_document(m, base->base_fingerprint, base->bootstrap_client_id, &first));
    UpdateBudget below{first.counted - 1};
    EXPECT_FALSE(bootstrap_document(m, base->base_fingerprint, base->bootstrap_client_id, &below));
    EXPECT_EQ(below.counted, first.counted) << limit;
    UpdateBudget at{first.counted};
    bool done = bootstrap_document(m, base->base_fingerprint, base->bootstrap_client_id, &at).has_value();
    EXPECT_TRUE(done || at.counted > first.counted) << limit;
  }
}

TEST(BootstrapBudget, CollaborativeOpenOfAnOversizedWorkbookIsRefused) {
  // A workbook whose update passes the limit: a sheet of long distinct texts.
  model::WorkbookModel m;
  model::Sheet s("Big");
  std::string pad(32000, 'x');
  for (std::uint32_t r = 0; r < 2200; ++r)
    s.cells.insert_or_assign(r, 0, model::Cell::constant(model::CellValue::text(pad + std::to_string(r))));
  m.sheets.push_back(std::move(s));
  auto refused = open_replica(m, {}, std::nullopt, std::uint64_t{42});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReplicaError::Kind::CollaborationDataTooLarge);
  EXPECT_GT(refused.error().value, kMaxCollaborationBytes);
  EXPECT_EQ(refused.error().limit, kMaxCollaborationBytes);
}

TEST(BootstrapOrder, EntriesComeInKeyTextOrder) {
  // Rows and columns whose decimal texts sort apart from their numbers.
  model::Sheet s("Order");
  for (std::uint32_t r : {0u, 1u, 2u, 9u, 10u, 11u, 19u, 99u, 100u, 101u, 1000u, 99999u, 100000u})
    for (std::uint32_t c : {0u, 1u, 2u, 9u, 10u, 11u, 20u, 100u, 16383u})
      s.cells.insert_or_assign(r, c, model::Cell::constant(model::CellValue::number(r + c / 1e5)));
  // Rows whose columns differ from the row before, by count or by column.
  for (auto [r, c] : {std::pair{5u, 3u}, {5u, 12u}, {6u, 3u}, {6u, 12u}, {6u, 20u}, {7u, 3u}, {7u, 13u}, {7u, 1000u}, {8u, 3u}})
    s.cells.insert_or_assign(r, c, model::Cell::constant(model::CellValue::number(1)));
  auto entries = encode_contents_entries(s);
  ASSERT_EQ(entries.size(), s.cells.size());
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; }));
  s.cells.insert_or_assign(10, 2, model::Cell{{}, model::CellValue::number(1), 0});
  model::Stylesheet styles;
  styles.cell_xfs.resize(1);
  auto style_entries = encode_style_map(s, styles);
  ASSERT_TRUE(style_entries);
  ASSERT_EQ(style_entries->size(), 1u);
  EXPECT_EQ(style_entries->front().first, "10:2");
}

TEST(BootstrapOrder, KeysSurviveAFreshWriteAndDecode) {
  // Columns a multiple of 64 apart, longest row and column texts, rows whose
  // columns change from one to the next: every cell decodes at its own key.
  model::WorkbookModel m;
  model::Sheet s("Keys");
  const std::uint32_t cols[] = {0, 3, 63, 64, 67, 127, 128, 131, 16319, 16383};
  const std::uint32_t rows[] = {0, 1, 9, 10, 64, 12345, 99999, 100000, model::kMaxRows - 1};
  for (std::size_t i = 0; i < std::size(rows); ++i)
    for (std::size_t j = 0; j < std::size(cols); ++j)
      if ((i + j) % 3 != 0)
        s.cells.insert_or_assign(rows[i], cols[j], model::Cell::constant(model::CellValue::number(rows[i] + cols[j] / 1e5)));
  m.sheets.push_back(s);
  auto base = fingerprint_workbook_base(m, {}, std::nullopt);
  ASSERT_TRUE(base);
  auto doc = bootstrap_document(m, base->base_fingerprint, base->bootstrap_client_id);
  ASSERT_TRUE(doc) << doc.error().text;
  auto p = hydrate_workbook(**doc, *base, true);
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_EQ(p->model.sheets.size(), 1u);
  EXPECT_TRUE(p->model.sheets[0].cells == s.cells);
}

TEST(BootstrapTexts, SharedTextsOutliveTheWorkbook) {
  // Copies of one text cell share its storage, so the bootstrap shares one
  // encoded value among them: more cells than one batch of references, a
  // few texts of their own between them, enough distinct shared texts that
  // the table of texts grows several times, empty texts, and a budget stop
  // half-way.
  std::unique_ptr<ydoc::Doc> doc;
  std::optional<WorkbookBase> base;
  constexpr std::uint32_t kRows = 2500;
  auto own = [](std::uint32_t r) { return "own " + std::to_string(r); };
  auto word = [](std::uint32_t i) { return "word " + std::to_string(i); };
  {
    model::WorkbookModel m;
    model::Sheet s("Texts");
    const model::Cell same = model::Cell::constant(model::CellValue::text("same text"));
    std::vector<model::SharedText> words;
    for (std::uint32_t i = 0; i < kRows / 2; ++i) words.emplace_back(word(i));
    for (std::uint32_t r = 0; r < kRows; ++r) {
      s.cells.insert_or_assign(r, 0, same);
      if (r % 500 == 0) s.cells.insert_or_assign(r, 1, model::Cell::constant(model::CellValue::text(own(r))));
      s.cells.insert_or_assign(r, 2, model::Cell::constant(model::CellValue::text(words[r / 2])));
    }
    for (std::uint32_t r = 0; r < kRows; r += 7)
      s.cells.insert_or_assign(r, 3, model::Cell::constant(model::CellValue::text("")));
    m.sheets.push_back(std::move(s));
    auto b = fingerprint_workbook_base(m, {}, std::nullopt);
    ASSERT_TRUE(b);
    base = std::move(*b);
    UpdateBudget roomy{1u << 30};
    auto full = bootstrap_document(m, base->base_fingerprint, base->bootstrap_client_id, &roomy);
    ASSERT_TRUE(full) << full.error().text;
    UpdateBudget half{roomy.counted / 2};
    EXPECT_FALSE(bootstrap_document(m, base->base_fingerprint, base->bootstrap_client_id, &half));
    doc = std::move(*full);
  }
  auto p = hydrate_workbook(*doc, *base, true);
  ASSERT_TRUE(p) << p.error().text;
  ASSERT_EQ(p->model.sheets.size(), 1u);
  const auto& cells = p->model.sheets[0].cells;
  EXPECT_EQ(cells.size(), 2 * kRows + kRows / 500 + (kRows + 6) / 7);
  for (const auto& e : cells) {
    ASSERT_TRUE(e.cell.value.is_text());
    const std::string want[] = {"same text", own(e.row()), word(e.row() / 2), ""};
    EXPECT_EQ(e.cell.value.as_text(), want[e.col()]) << e.row() << ":" << e.col();
  }
}

// A document write planned ahead: the catalog and the sheet's format keys
// encoded before the transaction opens write the same bytes as the writers
// that encode as they go, and a stylesheet whose formats do not encode is
// refused before anything is written.
TEST(PlannedWrites, EncodedCatalogWritesTheSameUpdate) {
  const model::WorkbookModel m = collab_test::small_workbook();
  auto write = [&](bool planned) {
    ydoc::Doc d(7);
    auto entries = encode_catalog_entries(m.styles);
    EXPECT_TRUE(entries.has_value());
    EXPECT_EQ(entries->by_index.size(), cell_style_count(m.styles));
    auto txn = d.transact("t");
    auto catalog = txn.get_or_insert_map(kRootFormats);
    auto sheet = txn.get_or_insert_map(kRootSheets).insert_map(txn, "sheet:0");
    if (planned) {
      write_cell_format_catalog(catalog, txn, *entries);
      EXPECT_TRUE(encode_sheet_map(sheet, txn, m.sheets[0], m.styles, nullptr, &*entries));
    } else {
      EXPECT_TRUE(encode_cell_format_catalog(catalog, txn, m.styles));
      EXPECT_TRUE(encode_sheet_map(sheet, txn, m.sheets[0], m.styles));
    }
    txn.commit();
    return ydoc::encode_state_as_update(d);
  };
  EXPECT_EQ(collab_test::hex(write(true)), collab_test::hex(write(false)));
  // An empty table: its one index is the default format, written once.
  ydoc::Doc d(8);
  auto entries = encode_catalog_entries(model::Stylesheet{});
  ASSERT_TRUE(entries.has_value());
  {
    auto txn = d.transact("t");
    write_cell_format_catalog(txn.get_or_insert_map(kRootFormats), txn, *entries);
  }
  auto r = d.read();
  EXPECT_EQ(r.get_map(kRootFormats)->size(r), 1u);
}
