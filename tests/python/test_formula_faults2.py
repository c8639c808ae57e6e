"""Formulas that never go silently stale: long chains of operators on every
road, a file formula that cannot be parsed is reported, and results Excel and
its peers agree on."""

import json
import math

import pytest
from openpyxl.workbook.defined_name import DefinedName

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

CELLS = 2000


def chain(terms):
    """A sum of A1..A{terms} written with "+", or of as many as fit in 8,192
    characters (padded with "+0" to the exact length) for "limit"."""
    if terms != "limit":
        return "+".join(f"A{i}" for i in range(1, terms + 1)), terms * (terms + 1) // 2
    text, n = "A1", 1
    while len(text) + len(f"+A{n + 1}") <= 8189 and n < CELLS:
        n += 1
        text += f"+A{n}"
    pad = 8192 - len(text)
    text += "+00" * (pad % 2) + "+0" * ((pad - 3 * (pad % 2)) // 2)
    assert len(text) == 8192
    return text, n * (n + 1) // 2


def values(book):
    sheet = book.active
    sheet.title = "Sheet1"
    for i in range(1, CELLS + 1):
        sheet[f"A{i}"] = i
    sheet["C1"] = "=B1*2"


def json_set(wb, address, text):
    target = {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": address}}
    step = {"op": "setCellInputs", "target": target, "inputs": [[text]]}
    return json.loads(wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": [step]})))


@pytest.mark.parametrize("terms", [100, 101, 2000, "limit"])
@pytest.mark.parametrize("road", ["typed", "file", "json"])
def test_operator_chain_is_a_formula_that_follows_its_cells(road, terms):
    text, total = chain(terms)
    if road == "file":

        def build(book):
            values(book)
            book.active["B1"] = "=" + text

        wb = vx.Workbook.open(xlsx_bytes(build))
        assert wb.recalculate().limited == 0
    else:
        wb = vx.Workbook.open(xlsx_bytes(values))
        if road == "typed":
            assert wb.set(0, "B1", "=" + text).applied
        else:
            reply = json_set(wb, "B1", "=" + text)
            assert "error" not in reply, reply
    assert wb.formula(0, "B1") == text
    assert wb.value(0, "B1") == total
    edit = wb.set(0, "A1", "1001")
    assert {"B1", "C1"} <= set(edit.changed) and not edit.limited
    assert (wb.value(0, "B1"), wb.value(0, "C1")) == (total + 1000, 2 * (total + 1000))


@pytest.mark.parametrize(
    "formula",
    ["=" + "(" * 101 + "A1" + ")" * 101, "=SUM(" * 101 + "A1" + ")" * 101],
)
def test_file_formula_that_does_not_parse_is_listed_as_limited(formula):
    def build(book):
        values(book)
        book.active["B1"] = formula

    wb = vx.Workbook.open(xlsx_bytes(build))
    assert wb.recalculate().limited == 1
    assert wb.set(0, "A1", "7").limited == ["B1"]


def blank_refs(book):
    sheet = book.active
    sheet.title = "Sheet1"
    sheet["A2"] = 0
    sheet["B2"] = -5
    sheet["C3"] = "x"  # B1 and E21 stay blank inside the used area


@pytest.mark.parametrize(
    "formula, want",
    [
        ("ROUND(0.1,1000)", 0.1),
        ("ROUND(2.5,308)", 2.5),
        ("ROUNDUP(1E+10,2023)", 1e10),
        ("ROUND(123,-400)", 0),
        ("GEOMEAN(5)", 5),
        ("INT(GEOMEAN(7,7,7))", 7),
        ("QUOTIENT(4.1,0.1)", 41),
        ("QUOTIENT(0.3,0.1)", 3),
        ("QUOTIENT(1,1E-05)", 100000),
        ("VLOOKUP(B1,B1,B1,3)", "#N/A"),
        ('HYPERLINK("https://example.com",E21)', 0),
        ("A2*B2", 0),
        ("ATAN2(-1,0*-1)", 3.141592653589793),
        ("ROUND(-0.2,0)", 0),
    ],
)
@pytest.mark.parametrize("road", ["typed", "file"])
def test_results_agree_with_excel(road, formula, want):
    if road == "typed":
        wb = vx.Workbook.open(xlsx_bytes(blank_refs))
        wb.set(0, "D1", "=" + formula)
    else:

        def build(book):
            blank_refs(book)
            book.active["D1"] = "=" + formula

        wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    got = wb.value(0, "D1")
    if isinstance(want, str):
        assert isinstance(got, vx.CellError) and str(got) == want
    else:
        assert got == want and math.copysign(1, got) == 1


def with_subtotals(book):
    sheet = book.active
    sheet.title = "Sheet1"
    for row, value in enumerate((10, 20, 5), start=1):
        sheet[f"A{row}"] = value
    sheet["D1"] = 10
    sheet["D2"] = "=SUBTOTAL(9,A1:A2)"  # 30, left out by options 0 to 3
    sheet["D3"] = 20
    sheet["D4"] = "=_xlfn.AGGREGATE(9,4,A3)"  # 5, likewise
    sheet["D5"] = 5
    sheet["D6"] = "=1/0"
    book.defined_names["Totals"] = DefinedName("Totals", attr_text="Sheet1!$D$1:$D$5")


@pytest.mark.parametrize(
    "formula, want",
    [
        ("SUBTOTAL(9,D1:D5)", 35),
        ("AGGREGATE(9,0,D1:D5)", 35),
        ("AGGREGATE(9,1,Totals)", 35),
        ("AGGREGATE(9,2,D1:D6)", 35),
        ("AGGREGATE(4,3,D1:D6)", 20),
        ("AGGREGATE(2,0,D1:D5)", 3),
        ("AGGREGATE(12,0,Totals)", 10),
        ("AGGREGATE(14,0,D1:D5,1)", 20),
        ("AGGREGATE(9,4,D1:D5)", 70),
        ("AGGREGATE(9,6,D1:D6)", 70),
        ("AGGREGATE(14,6,Totals,1)", 30),
    ],
)
def test_aggregate_leaves_out_nested_subtotals_under_options_0_to_3(formula, want):
    def build(book):
        with_subtotals(book)
        book.active["F1"] = "=_xlfn." + formula if formula.startswith("AGG") else "=" + formula

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    assert wb.value(0, "F1") == want


@pytest.mark.parametrize(
    "formula, want",
    [
        ("IF({1,0},SEQUENCE(3),0)", [[1, 0], [2, 0], [3, 0]]),
        ("IF(SEQUENCE(3)>1,{1,2},0)", [[0, 0], [1, 2], [1, 2]]),
        ("IF(SEQUENCE(2)>1,0,SEQUENCE(1,2))", [[1, 2], [0, 0]]),
        ("CHOOSE(SEQUENCE(2),10,20)", [[10], [20]]),
        ("CHOOSE({1,2},SEQUENCE(3),SEQUENCE(3)*10)", [[1, 10], [2, 20], [3, 30]]),
        ("CHOOSE(2,SEQUENCE(2),{5,6})", [[5, 6]]),
    ],
)
def test_if_and_choose_broadcast_over_every_array_argument(formula, want):
    wb = vx.Workbook.open(xlsx_bytes(lambda book: None))
    wb.set(0, "B2", "=" + formula)
    rows, cols = len(want), len(want[0])
    got = [[wb.value(0, f"{chr(66 + c)}{2 + r}") for c in range(cols + 1)] for r in range(rows + 1)]
    assert got == [row + [None] for row in want] + [[None] * (cols + 1)]


@pytest.mark.parametrize(
    "written, name",
    [("_x0041_bc", "Abc"), ("_x005F_x0041_bc", "_x0041_bc"), ("Plain_x", "Plain_x")],
)
def test_sheet_name_escapes_read_as_the_formulas_naming_it(written, name):
    def build(book):
        book.active["A1"] = 1
        data = book.create_sheet(written)
        data["A1"] = 21
        book.active["B1"] = f"='{written}'!A1*2"

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    assert wb.sheet_names[1] == name
    assert wb.value(0, "B1") == 42
    wb.set(1, "A1", "5")
    assert wb.value(0, "B1") == 10
    again = vx.Workbook.open(wb.save())
    assert again.sheet_names[1] == name and again.value(0, "B1") == 10
