// Sheet structure in the document of a workbook that is not collaborative:
// new sheets get keys of their own, removed sheets leave their maps, undo and
// redo take the order from the sheet-order history, and every structural
// operation raises the structure generation.
#include <gtest/gtest.h>

#include "collab/catalog.hpp"
#include "collab/hydrate.hpp"
#include "collab/layout.hpp"
#include "opc/package.hpp"
#include "session/session.hpp"
#include "write/new_package.hpp"

namespace vs = vantreo::session;
namespace vm = vantreo::model;
namespace vo = vantreo::ops;
namespace vc = vantreo::collab;

namespace {

std::unique_ptr<vs::WorkbookSession> two_sheets() {
  vm::WorkbookModel m;
  m.sheets.emplace_back("One");
  m.sheets.emplace_back("Two");
  m.sheets[0].set_cell(0, 0, vm::Cell::constant(vm::CellValue::number(1)));
  m.sheets[1].set_cell(0, 0, vm::Cell::constant(vm::CellValue::number(2)));
  auto parts = vantreo::write::write_new_package(m, 0);
  auto bytes = vantreo::opc::write_package(*parts);
  auto s = vs::WorkbookSession::from_xlsx_bytes(*bytes, {});
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

std::vector<std::string> order(const vs::WorkbookSession& s) {
  auto txn = s.document().doc->read();
  return *vc::sheet_order_keys(*txn.get_array(vc::kRootOrder), txn);
}

std::int64_t generation(const vs::WorkbookSession& s) {
  auto txn = s.document().doc->read();
  return *vc::metadata_integer(*txn.get_map(vc::kRootMeta)->get_any(txn, "structureGeneration"));
}

bool has_sheet_map(const vs::WorkbookSession& s, const std::string& key) {
  auto txn = s.document().doc->read();
  return txn.get_map(vc::kRootSheets)->get_map(txn, key).has_value();
}

// The document rebuilds the workbook the session holds.
void expect_document_agrees(const vs::WorkbookSession& s) {
  auto p = vs::hydrate_document(s.document(), true, &s.model());
  ASSERT_TRUE(p.has_value()) << p.error().display();
  ASSERT_EQ(p->model.sheets.size(), s.model().sheets.size());
  for (std::size_t i = 0; i < s.model().sheets.size(); ++i) {
    const auto& a = p->model.sheets[i];
    const auto& b = s.model().sheets[i];
    EXPECT_EQ(a.name, b.name);
    ASSERT_EQ(a.cells.size(), b.cells.size()) << i;
    for (const auto& e : b.cells) {
      const vm::Cell* c = a.cell(e.row(), e.col());
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->formula, e.cell.formula);
      EXPECT_EQ(c->value, e.cell.value);
      // Style indices may differ between the two stylesheets; the formats may not.
      EXPECT_TRUE(vc::cell_format_eq(p->model.styles.cell_format(c->style), s.model().styles.cell_format(e.cell.style)))
          << e.row() << "," << e.col();
    }
  }
}

}  // namespace

TEST(CollabStructure, InsertRemoveUndoRedoKeepSheetKeys) {
  auto s = two_sheets();
  const std::string me = std::to_string(s->document().doc->client_id());
  EXPECT_EQ(order(*s), (std::vector<std::string>{"sheet:0", "sheet:1"}));
  ASSERT_TRUE(s->apply_operations({vo::EditOp::InsertSheet{1, "Mid"}}).has_value());
  EXPECT_EQ(order(*s), (std::vector<std::string>{"sheet:0", "replica:" + me + ":0", "sheet:1"}));
  EXPECT_EQ(generation(*s), 1);
  expect_document_agrees(*s);

  ASSERT_TRUE(s->apply_operations({vo::EditOp::RemoveSheet{0}}).has_value());
  EXPECT_EQ(order(*s), (std::vector<std::string>{"replica:" + me + ":0", "sheet:1"}));
  EXPECT_TRUE(has_sheet_map(*s, "sheet:0"));  // a removed sheet leaves its map
  EXPECT_EQ(generation(*s), 2);
  expect_document_agrees(*s);

  // Undo brings the removed sheet back under its old key.
  ASSERT_TRUE(s->undo().has_value());
  EXPECT_EQ(order(*s), (std::vector<std::string>{"sheet:0", "replica:" + me + ":0", "sheet:1"}));
  expect_document_agrees(*s);
  ASSERT_TRUE(s->undo().has_value());
  EXPECT_EQ(order(*s), (std::vector<std::string>{"sheet:0", "sheet:1"}));
  expect_document_agrees(*s);
  ASSERT_TRUE(s->redo().has_value());
  EXPECT_EQ(order(*s), (std::vector<std::string>{"sheet:0", "replica:" + me + ":0", "sheet:1"}));
  expect_document_agrees(*s);

  // The next new sheet takes the next counter value.
  ASSERT_TRUE(s->apply_operations({vo::EditOp::InsertSheet{3, "End"}}).has_value());
  EXPECT_EQ(order(*s).back(), "replica:" + me + ":1");
  expect_document_agrees(*s);
}

TEST(CollabStructure, RefusedInsertWritesNothing) {
  auto s = two_sheets();
  std::vector<std::uint8_t> before;
  {
    auto txn = s->document().doc->read();
    before = txn.encode_state_as_update();
  }
  EXPECT_FALSE(s->apply_operations({vo::EditOp::InsertSheet{5, "Far"}}).has_value());
  auto txn = s->document().doc->read();
  EXPECT_EQ(txn.encode_state_as_update(), before);
}

TEST(CollabStructure, StyleUndoWritesTheFormatKeysOfTheRestoredStyles) {
  auto s = two_sheets();
  vo::StylePatch bold;
  bold.bold = true;
  auto range = vm::CellRange{vm::cell_ref(0, 0), vm::cell_ref(1, 1)};
  ASSERT_TRUE(s->set_style(0, range, bold).has_value());
  expect_document_agrees(*s);
  ASSERT_TRUE(s->undo().has_value());
  expect_document_agrees(*s);
  ASSERT_TRUE(s->redo().has_value());
  expect_document_agrees(*s);
}
