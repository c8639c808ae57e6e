"""Nothing silent: a result cut short by a budget or a cap, a value gone stale
and a refusal are reported, never shown as a plausible answer; and a few
formula results as the file format's programs give them."""

import re

import pytest

import _vantreo_xlsx as vx
from conftest import read_back, rewrite_parts, xlsx_bytes
from one_answer import book, formula, json_batch, num

NUM = "#NUM!"


def numbers(book_, column="A", values=(1, 2, 3, 4, 5), hidden=()):
    sheet = book_.active
    sheet.title = "Sheet1"
    for i, v in enumerate(values, start=1):
        sheet[f"{column}{i}"] = v
    for r in hidden:
        sheet.row_dimensions[r].hidden = True


@pytest.fixture(scope="module")
def plain():
    return xlsx_bytes(numbers)


def typed(data, cell, text):
    wb = vx.Workbook.open(data)
    wb.set("Sheet1", cell, text)
    return wb


@pytest.mark.parametrize("text, shown", [
    # Past the element cap: the array is cut, and no count of what is left.
    ("=COUNT(SEQUENCE(1100,1100))", NUM),
    ("=COUNTA(SEQUENCE(1100,1100))", NUM),
    # Past the formula's cell budget.
    ("=COUNT(A1:B600000*1)", NUM),
    # A spilling formula over a cut count does not spill a plausible array.
    ("=SEQUENCE(COUNT(SEQUENCE(1100,1100))+2)", NUM),
    # An error a user absorbs on purpose stays absorbed, and still listed.
    ("=IFERROR(SUM(SEQUENCE(1100,1100)),-1)", -1.0),
])
def test_a_cut_result_is_never_shown_as_a_value(plain, text, shown):
    wb = typed(plain, "D1", text)
    assert wb.value(0, "D1") == shown
    assert wb.value(0, "D2") is None
    assert wb.last_calculation().limited == 1
    assert wb.recalculate().limited == 1 and wb.value(0, "D1") == shown


@pytest.mark.parametrize("cell, text, filled, empty", [
    ("C1048575", "=SEQUENCE(3)", [], ["C1048576"]),
    ("XFC1", "=SEQUENCE(1,3)", [], ["XFD1"]),
    ("C1048574", "=SEQUENCE(3)", [("C1048576", 3.0)], []),
])
def test_a_spill_past_the_sheet_edge_shows_spill(plain, cell, text, filled, empty):
    wb = typed(plain, cell, text)
    assert wb.value(0, cell) == ("#SPILL!" if not filled else 1.0)
    for address, v in filled:
        assert wb.value(0, address) == v
    for address in empty:
        assert wb.value(0, address) is None
    assert wb.last_calculation().limited == 0


def test_a_spill_cut_at_the_size_cap_is_listed_as_limited(plain):
    wb = typed(plain, "E1", "=SEQUENCE(300000)")
    assert wb.value(0, "E262144") == 262144.0 and wb.value(0, "E262145") is None
    assert wb.last_calculation().limited == 1
    wb.set("Sheet1", "E1", "=SEQUENCE(3000)")
    assert wb.value(0, "E3000") == 3000.0 and wb.last_calculation().limited == 0


def test_a_file_formula_calling_a_missing_function_keeps_its_value_and_is_listed():
    data = book([("Sheet1", {
        1: num("A1", 4) + formula("B1", "GCD(A1,A2)", 2) + formula("C1", "FACT(A1)", 24) + formula("D1", "B1+1", 3),
        2: num("A2", 6),
    }, "")])
    wb = vx.Workbook.open(data)
    wb.set("Sheet1", "A1", "9")
    assert [wb.value(0, c) for c in ("B1", "C1", "D1")] == [2.0, 24.0, 3.0]
    assert wb.last_calculation().limited == 2
    assert wb.recalculate().limited == 2
    # Typed, the same call has no value to keep: #NAME?, nothing stale.
    wb.set("Sheet1", "E1", "=GCD(A1,A2)")
    assert wb.value(0, "E1") == "#NAME?" and wb.last_calculation().limited == 0


@pytest.fixture(scope="module")
def rows_2_and_4_hidden():
    return xlsx_bytes(lambda b: numbers(b, hidden=(2, 4)))


@pytest.mark.parametrize("text, want", [
    ("=AGGREGATE(9,5,A1:A5)", 9.0),
    ("=AGGREGATE(9,7,A1:A5)", 9.0),
    ("=AGGREGATE(9,1,A1:A5)", 9.0),
    ("=AGGREGATE(9,3,A1:A5)", 9.0),
    ("=AGGREGATE(2,5,A1:A5)", 3.0),
    ("=AGGREGATE(14,5,A1:A5,2)", 3.0),
    ("=AGGREGATE(9,0,A1:A5)", 15.0),
    ("=AGGREGATE(9,4,A1:A5)", 15.0),
    ("=AGGREGATE(9,6,A1:A5)", 15.0),
    ("=SUBTOTAL(109,A1:A5)", 9.0),
])
def test_aggregate_odd_options_leave_out_hidden_rows(rows_2_and_4_hidden, text, want):
    assert typed(rows_2_and_4_hidden, "C1", text).value(0, "C1") == want


def test_aggregate_options_5_and_7_keep_nested_subtotals(rows_2_and_4_hidden):
    wb = typed(rows_2_and_4_hidden, "A6", "=SUBTOTAL(9,A1:A5)")
    for text, want in [("=AGGREGATE(9,5,A1:A6)", 24.0), ("=AGGREGATE(9,1,A1:A6)", 9.0)]:
        wb.set("Sheet1", "C1", text)
        assert wb.value(0, "C1") == want, text


@pytest.mark.parametrize("text, want", [
    ("=AND({TRUE,FALSE})", False),
    ("=AND({TRUE,TRUE},1)", True),
    ("=OR({FALSE,FALSE})", False),
    ("=OR({FALSE,TRUE})", True),
    ("=XOR({TRUE,TRUE})", False),
    ("=XOR({TRUE,FALSE,TRUE,TRUE})", True),
    ("=OR(A1:A5=3)", True),
    ("=AND(A1:A5>0)", True),
    ("=AND(A1:A5>1)", False),
    ("=XOR(A1:A5>3)", False),
    ('=AND({"x",TRUE})', True),
    ('=AND({"x","y"})', "#VALUE!"),
    ("=OR({1,#N/A})", "#N/A"),
])
def test_and_or_xor_read_every_element_of_an_array(plain, text, want):
    # Typed in a row no reference in the text covers.
    assert typed(plain, "C9", text).value(0, "C9") == want


@pytest.mark.parametrize("text, want", [
    ("=0^0", NUM),
    ("=POWER(0,0)", NUM),
    ("=SERIESSUM(0,0,1,{1,2})", NUM),
    ("=SERIESSUM(0,1,1,{1,2})", 0.0),
    ("=0^2", 0.0),
    ("=2^0", 1.0),
    ("=SUM({0,2}^0)", NUM),
    ('=COVARIANCE.P({"a","b"},{1,2})', "#DIV/0!"),
    ('=COVARIANCE.S({1,2},{"a","b"})', "#DIV/0!"),
    ("=COVARIANCE.P({1,2},{1,2,3})", "#N/A"),
    ('=CORREL({"a","b"},{1,2})', "#N/A"),
])
def test_formula_results_as_the_file_formats_programs_cache_them(plain, text, want):
    assert typed(plain, "C9", text).value(0, "C9") == want


@pytest.fixture(scope="module")
def first_tab_selected():
    """Three sheets, the first selected as the file format's programs save
    it; the third without a sheetViews element."""

    def build(b):
        b.active.title = "A"
        b.active["A1"] = 1
        b.create_sheet("B")["A1"] = 2
        b.create_sheet("C")

    def select_first(name, body):
        if name.endswith("sheet1.xml"):
            return body.replace(b"<sheetView ", b'<sheetView tabSelected="1" ')
        if name.endswith("sheet3.xml"):
            return re.sub(rb"<sheetViews>.*?</sheetViews>", b"", body)
        return body

    return rewrite_parts(xlsx_bytes(build), select_first)


@pytest.mark.parametrize("active", ["B", "C", "A"])
@pytest.mark.parametrize("edit", [None, ("A", "A2", "5"), ("B", "A2", "5")])
def test_the_active_sheet_is_the_one_selected_tab(first_tab_selected, active, edit):
    wb = vx.Workbook.open(first_tab_selected)
    wb.set_active_sheet("C" if active == "A" else active)
    if edit:
        wb.set(*edit)
    if active == "A":
        wb.set_active_sheet("A")
    saved = read_back(wb.save())
    assert saved.active.title == active
    assert [bool(ws.sheet_view.tabSelected) for ws in saved.worksheets] == [n == active for n in "ABC"]


ROADS = {
    "set": lambda wb, cell, typed: wb.set("Sheet1", cell, typed).applied,
    "set_many": lambda wb, cell, typed: wb.set_many("Sheet1", [(cell, typed)]).applied,
    "proposal": lambda wb, cell, typed: wb.accept_proposal(wb.propose("bot", [(0, cell, typed)]).id).applied,
    "json": lambda wb, cell, typed: json_batch(wb, [("setCellInputs", cell, "inputs", [[typed]])])["applied"],
}


@pytest.mark.parametrize("collaborative", [False, True])
@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("cell, typed, applied", [
    ("B1", "=A1*2", False),   # the cell's own formula: no edit
    ("C1", "7", False),       # the cell's own value
    ("B1", "=A1*3", True),
    ("C1", "8", True),
])
def test_the_same_typed_input_leaves_the_same_history_on_every_road(collaborative, road, cell, typed, applied):
    data = book([("Sheet1", {1: num("A1", 2) + formula("B1", "A1*2", 4) + num("C1", 7)}, "")])
    wb = (vx.Workbook.open_collaborative if collaborative else vx.Workbook.open)(data)
    version = wb.version()
    assert ROADS[road](wb, cell, typed) is applied
    assert (wb.version() != version) is applied
    assert wb.can_undo is applied
