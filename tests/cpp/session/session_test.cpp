#include <gtest/gtest.h>

#include "corpus.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <fstream>
#include <sstream>

#include "opc/package.hpp"
#include "session/input.hpp"
#include "session/session.hpp"
#include "session/validate.hpp"
#include "write/new_package.hpp"

namespace vs = vantreo::session;
namespace vm = vantreo::model;
namespace vo = vantreo::ops;

namespace {

std::string package_of(const vm::WorkbookModel& m) {
  auto parts = vantreo::write::write_new_package(m, 0);
  EXPECT_TRUE(parts.has_value());
  auto bytes = vantreo::opc::write_package(*parts);
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

// Sheet1: A1 = 2, B1 = A1*10 (cached 20), C1 text.
vm::WorkbookModel small_model() {
  vm::WorkbookModel m;
  vm::Sheet s("Sheet1");
  s.set_cell(0, 0, vm::Cell::constant(vm::CellValue::number(2)));
  s.set_cell(0, 1, vm::Cell::with_formula("A1*10", vm::CellValue::number(20)));
  s.set_cell(0, 2, vm::Cell::constant(vm::CellValue::text("x")));
  m.sheets.push_back(std::move(s));
  return m;
}

std::unique_ptr<vs::WorkbookSession> open(const std::string& bytes) {
  auto s = vs::WorkbookSession::from_xlsx_bytes(bytes, {});
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return std::move(*s);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

vm::CellRef at(std::uint32_t row, std::uint32_t col) { return vm::cell_ref(row, col); }

const vm::Cell* cell(const vs::WorkbookSession& s, std::uint32_t row, std::uint32_t col) {
  return s.model().sheets[0].cell(row, col);
}

}  // namespace

TEST(WorkbookError, DisplayTexts) {
  using E = vs::WorkbookError;
  EXPECT_EQ(E::cell_out_of_range(1048576, 0).display(), "cell row 1048577, column 1 is out of range");
  EXPECT_EQ(E::sheet_out_of_range(3).display(), "sheet 3 out of range");
  EXPECT_EQ(E::stale_proposal({{{0}, at(0, 0)}, {{1}, at(4, 2)}}).display(), "stale: A1, C5");
  EXPECT_EQ(E::stale_proposal({}).display(), "stale: ");
  EXPECT_EQ(E::invalid_client_id(9007199254740992ull, vs::kMaxClientId).display(),
            "collaboration client ID 9007199254740992 exceeds 9007199254740991");
  EXPECT_EQ(E::package("boom").display(), "boom");
  EXPECT_EQ(E::invalid_scale(0.0f).display(), "scale must be a positive number, got 0");
  EXPECT_EQ(E::invalid_scale(0.5f).display(), "scale must be a positive number, got 0.5");
  for (auto [scale, text] : {std::pair{-123456789.0f, "-123456790"}, std::pair{-3e38f, "-300000000000000000000000000000000000000"},
                              std::pair{1e-7f, "0.0000001"}, std::pair{-2.5f, "-2.5"}, std::pair{1234.5f, "1234.5"},
                              std::pair{16777216.0f, "16777216"}})
    EXPECT_EQ(E::invalid_scale(scale).display(), std::string("scale must be a positive number, got ") + text) << text;
  EXPECT_EQ(E::range_too_large(317, 316, 100000).display(), "range 317x316 exceeds the 100000-cell copy cap");
  EXPECT_EQ(E::spreadsheet(vantreo::opc::SpreadsheetError::of(vantreo::opc::SpreadsheetErrorKind::TooManyCells)).display(),
            "worksheet cell count exceeded cap");
}

TEST(TypedInput, InterpretationInRuleOrder) {
  vm::WorkbookModel m = small_model();
  struct Case {
    std::string in;
    vm::CellValue value;
    std::string formula;
  };
  const Case cases[] = {
      {"", {}, ""},
      {" 42 ", vm::CellValue::number(42), ""},
      {" 42x", vm::CellValue::text(" 42x"), ""},
      {"\xC2\xA0" "3.5\xE3\x80\x80", vm::CellValue::number(3.5), ""},
      {"1,000", vm::CellValue::text("1,000"), ""},
      {"1_0", vm::CellValue::text("1_0"), ""},
      {"0x1F", vm::CellValue::text("0x1F"), ""},
      {"5%", vm::CellValue::text("5%"), ""},
      {"$5", vm::CellValue::text("$5"), ""},
      {"1/2", vm::CellValue::text("1/2"), ""},
      {"1e5", vm::CellValue::number(100000), ""},
      {"1E+2", vm::CellValue::number(100), ""},
      {"5e", vm::CellValue::text("5e"), ""},
      {"e5", vm::CellValue::text("e5"), ""},
      {".5", vm::CellValue::number(0.5), ""},
      {"5.", vm::CellValue::number(5), ""},
      {".", vm::CellValue::text("."), ""},
      {"inf", vm::CellValue::text("inf"), ""},
      {"-Infinity", vm::CellValue::text("-Infinity"), ""},
      {"nan", vm::CellValue::text("nan"), ""},
      {"1e400", vm::CellValue::text("1e400"), ""},
      {"1e-400", vm::CellValue::number(0), ""},
      {"TRUE", vm::CellValue::boolean(true), ""},
      {"False", vm::CellValue::boolean(false), ""},
      {" true", vm::CellValue::text(" true"), ""},
      {"'", vm::CellValue::text(""), ""},
      {"''x", vm::CellValue::text("'x"), ""},
      {"'=1+", vm::CellValue::text("=1+"), ""},
      {"=", vm::CellValue::text("="), ""},
      {"=SUM(1,", vm::CellValue::text("=SUM(1,"), ""},
      {"=a1 + 1", {}, "a1 + 1"},
  };
  for (const auto& c : cases) {
    auto got = vs::interpret_user_input(m, 0, 5, 5, c.in);
    EXPECT_EQ(got.value, c.value) << c.in;
    EXPECT_EQ(got.formula_text(), c.formula) << c.in;
  }
  // A typed -0 is the number 0, as spreadsheets take it and as a save writes it.
  auto neg = vs::interpret_user_input(m, 0, 5, 5, "-0");
  EXPECT_TRUE(neg.value.is_number() && neg.value.as_number() == 0 && !std::signbit(neg.value.as_number()));
}

TEST(TypedInput, TextFormattedCellsAndStyleCarry) {
  vm::WorkbookModel m = small_model();
  vm::CellXf text49;
  text49.num_fmt_id = 49;
  vm::CellXf at_code;
  at_code.num_fmt_id = 164;
  vm::CellXf at_space;
  at_space.num_fmt_id = 165;
  m.styles.cell_xfs = {vm::CellXf{}, text49, at_code, at_space};
  m.styles.num_fmts = {{164, "@"}, {165, "@ "}};
  auto& s = m.sheets[0];
  for (std::uint32_t i = 1; i <= 3; ++i) {
    vm::Cell c;
    c.style = i;
    s.set_cell(1, i, c);
  }
  EXPECT_EQ(vs::interpret_user_input(m, 0, 1, 1, "=1+2").value, vm::CellValue::text("=1+2"));
  EXPECT_EQ(vs::interpret_user_input(m, 0, 1, 1, "'12").value, vm::CellValue::text("12"));
  EXPECT_EQ(vs::interpret_user_input(m, 0, 1, 2, "true").value, vm::CellValue::text("true"));
  EXPECT_EQ(vs::interpret_user_input(m, 0, 1, 3, "12").value, vm::CellValue::number(12));
  auto empty = vs::interpret_user_input(m, 0, 1, 2, "");
  EXPECT_TRUE(empty.value.is_empty());
  EXPECT_EQ(empty.style, std::optional<std::uint32_t>(2));
}

TEST(TypedInput, Limits) {
  vm::WorkbookModel m = small_model();
  std::string ok(32767, 'a');
  EXPECT_TRUE(vs::check_cell_input_limits(vs::interpret_user_input(m, 0, 3, 3, ok)));
  std::string wide;
  for (int i = 0; i < 32767; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(vs::check_cell_input_limits(vs::interpret_user_input(m, 0, 3, 3, wide)));
  auto r = vs::check_cell_input_limits(vs::interpret_user_input(m, 0, 3, 3, wide + "\xC3\xA9"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cell text exceeds Excel's length limit");
  // Beyond the parser's length limit a formula stays text and fails the text limit.
  r = vs::check_cell_input_limits(vs::interpret_user_input(m, 0, 3, 3, "=" + std::string(40000, '1')));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "cell text exceeds Excel's length limit");
}

TEST(Validation, MergesReportTheFirstViolationInListOrder) {
  auto range = [](std::uint32_t r0, std::uint32_t c0, std::uint32_t r1, std::uint32_t c1) {
    return vm::CellRange{at(r0, c0), at(r1, c1)};
  };
  EXPECT_TRUE(vs::validate_merges({range(0, 0, 1, 1), range(2, 2, 3, 3), range(0, 4, 9, 4)}));
  auto r = vs::validate_merges({range(0, 0, 1, 1), range(1, 1, 2, 2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "workbook contains overlapping merged ranges");
  // An overlap of the first two comes before the inverted third.
  r = vs::validate_merges({range(5, 0, 6, 1), range(6, 1, 7, 2), range(1, 1, 0, 0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "workbook contains overlapping merged ranges");
  r = vs::validate_merges({range(1, 1, 0, 0), range(5, 0, 6, 1), range(6, 1, 7, 2)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "range start must be above and left of range end");
  // Many sound merges: the sweep finds the one overlap among them.
  std::vector<vm::CellRange> many;
  for (std::uint32_t i = 0; i < 20000; ++i) many.push_back(range(i * 2, i % 7, i * 2, i % 7 + 3));
  EXPECT_TRUE(vs::validate_merges(many));
  many.push_back(range(100, 2, 101, 2));
  EXPECT_FALSE(vs::validate_merges(many));
}

TEST(Validation, SheetNamesAndOrder) {
  vm::WorkbookModel m = small_model();
  m.sheets.emplace_back("Data");
  m.sheets.emplace_back("DATA");
  auto r = vs::validate_workbook(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "duplicate sheet name: DATA");
  m.defined_names.push_back({"n", "1", 9, false});
  EXPECT_EQ(vs::validate_workbook(m).error().display(), "defined name n has an invalid sheet scope");
  vm::WorkbookModel ok = small_model();
  ok.sheets.emplace_back("Stra\xC3\x9F" "e");
  ok.sheets.emplace_back("STRASSE");
  EXPECT_TRUE(vs::validate_workbook(ok));
}

// The cell walk reports the first refused cell in stored order, across
// chunks, and walks on past a cell that fails only the quick test.
TEST(Validation, FirstRefusedCellInStoredOrder) {
  using Cells = std::vector<std::pair<vm::CellRef, vm::Cell>>;
  const auto nan = vm::Cell::constant(vm::CellValue::number(std::nan("")));
  auto styled = [](std::uint32_t xf) {
    vm::Cell c = vm::Cell::constant(vm::CellValue::number(1));
    c.style = xf;
    return c;
  };
  const auto long_text = vm::Cell::constant(vm::CellValue::text(std::string(40000, 'x')));
  std::string wide;  // 40,000 bytes, 20,000 characters: within the limit
  for (int i = 0; i < 20000; ++i) wide += "\xC3\xA9";
  const auto wide_text = vm::Cell::constant(vm::CellValue::text(wide));
  struct Case {
    const char* name;
    Cells bad;
    const char* message;  // null: the workbook passes
  };
  const Case cases[] = {
      {"non-finite before a bad style", {{vm::cell_ref(700, 0), nan}, {vm::cell_ref(900, 1), styled(99)}},
       "workbook contains a non-finite cell number (sheet Sheet1, cell A701)"},
      {"bad style before a non-finite", {{vm::cell_ref(10, 1), styled(99)}, {vm::cell_ref(900, 0), nan}},
       "workbook contains an invalid cell style index (sheet Sheet1, cell B11)"},
      {"text over the limit", {{vm::cell_ref(300, 2), long_text}},
       "workbook contains cell text above Excel's length limit (sheet Sheet1, cell C301)"},
      {"wide text within the limit, then a non-finite", {{vm::cell_ref(5, 2), wide_text}, {vm::cell_ref(999, 3), nan}},
       "workbook contains a non-finite cell number (sheet Sheet1, cell D1000)"},
      {"wide text within the limit only", {{vm::cell_ref(5, 2), wide_text}}, nullptr},
  };
  for (const auto& c : cases) {
    vm::WorkbookModel m = small_model();
    auto& cells = m.sheets[0].cells;
    for (std::uint32_t r = 0; r < 1000; ++r)
      for (std::uint32_t k = 0; k < 4; ++k) cells.insert_or_assign(r, k, vm::Cell::constant(vm::CellValue::number(r)));
    for (const auto& [at, cell] : c.bad) cells.insert_or_assign(at.row, at.col, cell);
    vs::ReadCellSurvey survey(m.styles.cell_xfs.size());
    auto r = vs::validate_workbook(m, {}, &survey);
    if (!c.message) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
  }
}

TEST(Session, OpenSetNoOpAndVersion) {
  auto s = open(package_of(small_model()));
  EXPECT_TRUE(s->has_engine());
  EXPECT_EQ(s->version().size(), 34u);
  EXPECT_EQ(s->version().substr(32), "-0");
  // Writing what is stored is no change.
  auto r = s->set(0, at(0, 0), "2");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->applied);
  EXPECT_EQ(s->version_counter(), 0u);
  EXPECT_FALSE(s->set(0, at(5, 5), "")->applied);
  // A real write recalculates incrementally and reports the dependent only.
  r = s->set(0, at(0, 0), "5");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->applied);
  ASSERT_EQ(r->changed.size(), 1u);
  EXPECT_EQ(r->changed[0].cell, at(0, 1));
  EXPECT_EQ(cell(*s, 0, 1)->value, vm::CellValue::number(50));
  EXPECT_EQ(s->version_counter(), 1u);
  EXPECT_FALSE(s->last_calculation().changed.empty());
  EXPECT_EQ(s->undo_depth(), 1u);
  // Failures move nothing.
  EXPECT_EQ(s->set(4, at(0, 0), "1").error().display(), "sheet 4 out of range");
  EXPECT_EQ(s->set(0, at(0, 16384), "1").error().display(), "cell row 1, column 16385 is out of range");
  EXPECT_EQ(s->set(0, at(0, 0), std::string(32768, 'a')).error().display(), "cell text exceeds Excel's length limit");
  EXPECT_EQ(s->version_counter(), 1u);
  EXPECT_EQ(s->undo_depth(), 1u);
}

TEST(Session, UndoRedoRestoreValuesAndHistory) {
  auto s = open(package_of(small_model()));
  EXPECT_FALSE(s->undo()->applied);
  EXPECT_EQ(s->version_counter(), 0u);
  ASSERT_TRUE(s->set(0, at(0, 0), "7"));
  ASSERT_TRUE(s->set(0, at(0, 2), "=A1+1"));
  EXPECT_EQ(cell(*s, 0, 2)->value, vm::CellValue::number(8));
  auto book_before = s->bookkeeping();
  ASSERT_TRUE(s->undo()->applied);
  EXPECT_EQ(*cell(*s, 0, 2), vm::Cell::constant(vm::CellValue::text("x")));
  ASSERT_TRUE(s->undo()->applied);
  EXPECT_EQ(cell(*s, 0, 0)->value, vm::CellValue::number(2));
  EXPECT_EQ(cell(*s, 0, 1)->value, vm::CellValue::number(20));
  EXPECT_EQ(s->version_counter(), 4u);
  EXPECT_EQ(s->redo_depth(), 2u);
  EXPECT_EQ(s->bookkeeping(), book_before);
  ASSERT_TRUE(s->redo()->applied);
  EXPECT_EQ(cell(*s, 0, 1)->value, vm::CellValue::number(70));
  // A new edit clears the redo side.
  ASSERT_TRUE(s->set(0, at(3, 3), "1"));
  EXPECT_FALSE(s->redo()->applied);
  // The document mirrors the model: hydrating it again gives the same cells.
  auto again = vs::hydrate_document(s->document(), true, nullptr);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->model.sheets[0].cells.find(3, 3));
  EXPECT_EQ(again->model.sheets[0].cell(0, 0)->value, vm::CellValue::number(7));
}

TEST(Session, SetManyIsAllOrNothing) {
  auto s = open(package_of(small_model()));
  std::vector<vs::CellEdit> edits{{"1", at(4, 0)}, {"2", at(4, 1)}, {"3", at(4, 16384)}};
  auto r = s->set_many(0, edits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vs::WorkbookErrorKind::CellOutOfRange);
  EXPECT_EQ(cell(*s, 4, 0), nullptr);
  EXPECT_EQ(s->version_counter(), 0u);
  EXPECT_FALSE(s->set_many(9, {})->applied);
  // Writing and writing back in one batch is no change.
  EXPECT_FALSE(s->set_many(0, {{"5", at(0, 0)}, {"2", at(0, 0)}})->applied);
  // The same cell twice: the last wins, one undo restores the original.
  r = s->set_many(0, {{"5", at(0, 0)}, {"6", at(0, 0)}, {"1", at(9, 9)}});
  ASSERT_TRUE(r && r->applied);
  EXPECT_EQ(cell(*s, 0, 0)->value, vm::CellValue::number(6));
  EXPECT_EQ(cell(*s, 0, 1)->value, vm::CellValue::number(60));
  EXPECT_EQ(s->version_counter(), 1u);
  ASSERT_TRUE(s->undo()->applied);
  EXPECT_EQ(cell(*s, 0, 0)->value, vm::CellValue::number(2));
  EXPECT_EQ(cell(*s, 9, 9), nullptr);
}

TEST(Session, RangeOperationsStylesAndUndo) {
  auto s = open(package_of(small_model()));
  vm::CellRange range{at(0, 0), at(1, 1)};
  vo::StylePatch bold;
  bold.bold = true;
  auto r = s->set_style(0, range, bold);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->applied);
  ASSERT_TRUE(cell(*s, 0, 0)->style);
  // No interned style may sit at index 0, which unstyled cells use.
  EXPECT_NE(*cell(*s, 0, 0)->style, 0u);
  EXPECT_EQ(s->model().styles.cell_xfs[0], (vm::CellXf{0, 0, 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(s->model().styles.fills.size() >= 2, true);
  EXPECT_TRUE(s->model().styles.cell_format(cell(*s, 0, 0)->style).font.bold);
  EXPECT_EQ(s->version_counter(), 1u);
  // Same style again: nothing applied.
  EXPECT_FALSE(s->set_style(0, range, bold)->applied);
  EXPECT_FALSE(s->set_style(0, range, vo::StylePatch{})->applied);
  // A refused font size leaves the tables as they were.
  auto styles_before = s->model().styles;
  vo::StylePatch bad;
  bad.bold = false;
  bad.italic = true;
  bad.font_size = 5000;
  r = s->set_style(0, range, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, vs::WorkbookErrorKind::Operation);
  EXPECT_TRUE(s->model().styles == styles_before);
  EXPECT_EQ(s->version_counter(), 1u);
  // Number formats, then undo both.
  r = s->set_number_format(0, range, "Percent");
  ASSERT_TRUE(r && r->applied);
  EXPECT_EQ(s->model().styles.cell_format(cell(*s, 0, 0)->style).number_format, vm::NumberFormat::builtin(10));
  ASSERT_TRUE(s->undo()->applied);
  EXPECT_TRUE(s->model().styles.cell_format(cell(*s, 0, 0)->style).font.bold);
  ASSERT_TRUE(s->undo()->applied);
  EXPECT_FALSE(s->model().styles.cell_format(cell(*s, 0, 0)->style).font.bold);
  // Range checks.
  EXPECT_EQ(s->set_style(0, {at(0, 0), at(316, 315)}, bold).error().display(),
            "range 317x316 exceeds the 100000-cell copy cap");
  EXPECT_TRUE(s->check_range_target(0, {at(0, 0), at(99, 999)}));
  EXPECT_EQ(s->set_style(0, {at(1, 1), at(0, 0)}, bold).error().display(),
            "range start must be above and left of range end");
}

TEST(Session, NumberFormatKeywords) {
  using K = vo::NumberFormatMutation::Kind;
  EXPECT_EQ(vs::number_format_from_text("Percent").kind, K::Percent);
  EXPECT_EQ(vs::number_format_from_text("TEXT").kind, K::PlainText);
  auto c = vs::number_format_from_text("0.0%");
  EXPECT_EQ(c.kind, K::Custom);
  EXPECT_EQ(c.pattern, "0.0%");
  EXPECT_EQ(vs::number_format_from_text("").kind, K::Custom);
}

TEST(Session, MergedRangeQuery) {
  vm::WorkbookModel m = small_model();
  m.sheets[0].merges = {{at(0, 3), at(1, 4)}, {at(10, 10), at(12, 12)}, {at(2, 5), at(3, 6)}};
  auto s = open(package_of(m));
  auto r = s->merged_ranges_in(0, {at(1, 4), at(2, 5)});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1], (vm::CellRange{at(2, 5), at(3, 6)}));
  EXPECT_EQ(s->merged_ranges_in(0, {at(0, 0), at(vm::kLastRow, vm::kLastColumn)})->size(), 3u);
  EXPECT_EQ(s->merged_ranges_in(3, {at(0, 0), at(0, 0)}).error().kind, vs::WorkbookErrorKind::SheetOutOfRange);
}

TEST(Session, CollaborativeOpenChecksAndAgreement) {
  std::string bytes = package_of(small_model());
  auto big = vs::WorkbookSession::from_xlsx_bytes(bytes, {.client_id = 9007199254740992ull});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, vs::WorkbookErrorKind::InvalidClientId);
  auto a = vs::WorkbookSession::from_xlsx_bytes(bytes, {.client_id = 9007199254740991ull});
  ASSERT_TRUE(a) << a.error().display();
  auto conflict = vs::WorkbookSession::from_xlsx_bytes(bytes, {.client_id = (*a)->document().base->bootstrap_client_id});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind, vs::WorkbookErrorKind::ClientIdConflict);
  auto b = open(bytes);
  // The same workbook; only the collaborative one decides meeting spills by reading order.
  auto collaborative = (*a)->model();
  EXPECT_TRUE(collaborative.spills_in_reading_order && !b->model().spills_in_reading_order);
  collaborative.spills_in_reading_order = false;
  EXPECT_TRUE(collaborative == b->model());
  EXPECT_NE((*a)->version_id(), b->version_id());
  EXPECT_FALSE(b->is_collaborative());
  // Both documents hold the same bootstrap state, under the real base.
  EXPECT_EQ(vantreo::collab::state_as_update(vs::replica_view((*a)->document())),
            vantreo::collab::state_as_update(vs::replica_view(b->document())));
  EXPECT_EQ((*a)->document().base->base_fingerprint, b->document().base->base_fingerprint);
  EXPECT_NE(b->document().doc->client_id(), b->document().base->bootstrap_client_id);
  // Collaborative history runs through the document's undo manager.
  auto& c = **a;
  ASSERT_TRUE(c.set(0, at(0, 0), "3")->applied);
  EXPECT_EQ(c.undo_depth(), 1u);
  auto u = c.undo();
  ASSERT_TRUE(u) << u.error().display();
  EXPECT_TRUE(u->applied);
  EXPECT_EQ(c.model().sheets[0].cell(0, 0)->value, vm::CellValue::number(2));
  EXPECT_EQ(c.model().sheets[0].cell(0, 1)->value, vm::CellValue::number(20));
  // The authored and structure maps survive a collaborative step.
  EXPECT_TRUE(c.bookkeeping().structure[0].has_value());
  vo::EditOp insert = vo::EditOp::InsertRows{0, 1, 1};
  EXPECT_EQ(c.apply_operations({insert}).error().kind, vs::WorkbookErrorKind::CollaborativeStructureOperation);
}

TEST(Session, CorpusRoundTrip) {
  if (vantreo::test_corpus::root().empty()) GTEST_SKIP() << vantreo::test_corpus::kNoCorpus;
  const std::string path = vantreo::test_corpus::root() + "/calamine/date.xlsx";
  std::string bytes = read_file(path);
  ASSERT_FALSE(bytes.empty());
  auto s = open(bytes);
  // Unchanged: the source parts come back.
  auto same = s->save();
  ASSERT_TRUE(same) << same.error().display();
  ASSERT_TRUE(s->set(0, at(20, 2), "hello")->applied);
  ASSERT_TRUE(s->set(0, at(21, 2), "=1+2")->applied);
  auto saved = s->save();
  ASSERT_TRUE(saved) << saved.error().display();
  auto back = open(*saved);
  EXPECT_EQ(back->model().sheets[0].cell(20, 2)->value, vm::CellValue::text("hello"));
  EXPECT_EQ(back->model().sheets[0].cell(21, 2)->formula_text(), "1+2");
  EXPECT_EQ(back->model().sheets.size(), s->model().sheets.size());
}

namespace {

std::vector<std::pair<std::string, std::string>> parts_of(const std::string& bytes) {
  auto parts = vantreo::opc::read_package(bytes);
  EXPECT_TRUE(parts.has_value());
  std::vector<std::pair<std::string, std::string>> out;
  if (!parts) return out;
  for (const auto& p : *parts) out.emplace_back(p.name, std::string(p.data.view()));
  return out;
}

}  // namespace

// A changed workbook is saved by patching its source: parts the engine does
// not model (drawings, charts, media, properties) come back byte for byte.
TEST(Session, PatchSaveKeepsEveryOtherPart) {
  if (vantreo::test_corpus::root().empty()) GTEST_SKIP() << vantreo::test_corpus::kNoCorpus;
  for (const char* file : {"calamine/picture.xlsx", "xlsxwriter/chart_bar01.xlsx", "calamine/hyperlinks.xlsx"}) {
    SCOPED_TRACE(file);
    std::string bytes = read_file(vantreo::test_corpus::root() + "/" + file);
    ASSERT_FALSE(bytes.empty());
    auto s = open(bytes);
    auto same = s->save();
    ASSERT_TRUE(same) << same.error().display();
    EXPECT_EQ(parts_of(*same), parts_of(bytes));
    ASSERT_TRUE(s->set(0, at(40, 7), "123.5")->applied);
    auto saved = s->save();
    ASSERT_TRUE(saved) << saved.error().display();
    auto back = open(*saved);
    EXPECT_EQ(back->model().sheets[0].cell(40, 7)->value, vm::CellValue::number(123.5));
    EXPECT_TRUE(back->model().sheets.size() == s->model().sheets.size());
    auto before = parts_of(bytes);
    auto after = parts_of(*saved);
    const std::string sheet_part = s->source()->sheet_origins[0].part_path;
    // Rewritten on every changed save: the workbook part, its relationships,
    // the package relationships and the content types; the calculation chain
    // is dropped.
    std::set<std::string> regenerated{sheet_part, "xl/workbook.xml", "xl/_rels/workbook.xml.rels", "_rels/.rels",
                                      "[Content_Types].xml", "xl/calcChain.xml"};
    std::set<std::string> differing;
    for (const auto& [name, data] : before) {
      auto it = std::find_if(after.begin(), after.end(), [&](const auto& p) { return p.first == name; });
      if (it == after.end() || it->second != data) differing.insert(name);
    }
    EXPECT_TRUE(differing.contains(sheet_part));
    for (const auto& name : differing) EXPECT_TRUE(regenerated.contains(name)) << name;
    // Other sheets' cells survive untouched.
    for (std::size_t i = 0; i < s->model().sheets.size(); ++i) {
      EXPECT_TRUE(back->model().sheets[i].cells == s->model().sheets[i].cells) << i;
    }
  }
}

TEST(Session, CollaborativeUndoHandsItsStepToListeners) {
  std::string bytes = package_of(small_model());
  auto a = vs::WorkbookSession::from_xlsx_bytes(bytes, {.client_id = 11});
  auto b = vs::WorkbookSession::from_xlsx_bytes(bytes, {.client_id = 12});
  ASSERT_TRUE(a && b);
  auto& ours = **a;
  auto& peer = **b;
  ASSERT_TRUE(ours.set(0, at(0, 0), "3")->applied);
  // Without a listener the step builds no payload; with one, it hears the step.
  ASSERT_TRUE(ours.undo()->applied);
  ASSERT_TRUE(ours.redo()->applied);
  auto whole = ours.document().doc->read().encode_state_as_update();
  ASSERT_TRUE(peer.apply_update(whole)->applied);
  std::vector<vs::ChangeEvent> heard;
  {
    auto l = ours.listeners();
    std::lock_guard lock(l->mutex);
    l->callbacks.emplace(l->next_id++, std::make_shared<std::function<void(vs::ChangeEvent)>>(
                                           [&](vs::ChangeEvent e) { heard.push_back(std::move(e)); }));
  }
  ASSERT_TRUE(ours.undo()->applied);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].kind, vs::ChangeKind::LocalChange);
  const auto& p = heard[0].payload;
  auto r = peer.apply_update(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->applied);
  const vm::Cell* a1 = peer.model().sheets[0].cell(0, 0);
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a1->value, vm::CellValue::number(2));
}

TEST(Session, CollaborativeUndoKeepsTheDocumentSizeBound) {
  auto s = vs::WorkbookSession::from_xlsx_bytes(package_of(small_model()), {.client_id = 21});
  ASSERT_TRUE(s);
  auto& wb = **s;
  const std::string long_text(5000, 'w');
  ASSERT_TRUE(wb.set(0, at(0, 2), long_text)->applied);
  ASSERT_TRUE(wb.set(0, at(0, 0), "3")->applied);
  // Each step raises the bound by what it wrote, so the next edit is checked
  // without counting the document, and the bound never falls below its size.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE((i % 2 ? wb.redo() : wb.undo())->applied);
    auto bound = wb.document_size_bound();
    ASSERT_TRUE(bound.has_value()) << i;
    EXPECT_GE(*bound, wb.document().doc->read().encoded_state_size()) << i;
  }
  ASSERT_TRUE(wb.set(0, at(1, 0), "4")->applied);
  ASSERT_TRUE(wb.document_size_bound().has_value());
  EXPECT_GE(*wb.document_size_bound(), wb.document().doc->read().encoded_state_size());
}
