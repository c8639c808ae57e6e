"""Formulas give what a spreadsheet user expects (the values Excel computes)."""

import io
import json
import re
import zipfile

import pytest
from openpyxl.worksheet.filters import AutoFilter, FilterColumn, Filters
from openpyxl.worksheet.table import Table

import _vantreo_xlsx as vx
from conftest import rewrite_parts, xlsx_bytes


def is_error(value, text):
    return isinstance(value, vx.CellError) and str(value) == text


# ---------------------------------------------------------------- filtered rows

# B2:B7 under the header row 1 hold 1..6; rows 3 and 5 are hidden (by a filter
# when the sheet or a table filters A1:B7), row 9 (100) by hand, outside it.
def filtered_sheet(kind):
    def build(book):
        sheet = book.active
        sheet.title = "Sheet1"
        sheet["A1"], sheet["B1"] = "k", "v"
        for row, (k, v) in enumerate(zip("xyxyxx", range(1, 7)), start=2):
            sheet[f"A{row}"], sheet[f"B{row}"] = k, v
        sheet["B8"], sheet["B9"] = 10, 100
        sheet["B10"] = "=1/0"
        for row in (3, 5, 9):
            sheet.row_dimensions[row].hidden = True
        criteria = [FilterColumn(colId=0, filters=Filters(filter=["x"]))]
        if kind == "sheet":
            sheet.auto_filter = AutoFilter(ref="A1:B7", filterColumn=criteria)
        elif kind == "table":
            table = Table(displayName="T", ref="A1:B7")
            table.autoFilter = AutoFilter(ref="A1:B7", filterColumn=criteria)
            sheet.add_table(table)
        elif kind == "no criteria":
            sheet.auto_filter = AutoFilter(ref="A1:B7")

    return build


FILTERED = [
    # formula, filtered by the sheet or a table, hidden by hand only
    ("SUBTOTAL(9,B2:B9)", 125, 131),
    ("SUBTOTAL(109,B2:B9)", 25, 25),
    ("SUBTOTAL(2,B1:B9)", 6, 8),
    ("SUBTOTAL(3,A1:A9)", 5, 7),
    ("SUBTOTAL(4,B2:B7)", 6, 6),
    ("SUBTOTAL(104,B3:B3)", 0, 0),
    ("SUBTOTAL(1,B2:B7)", 3.75, 3.5),
    ("AGGREGATE(9,4,B2:B9)", 125, 131),
    ("AGGREGATE(9,5,B2:B9)", 25, 25),
    ("AGGREGATE(9,6,B2:B10)", 125, 131),
    ("AGGREGATE(3,4,A1:A9)", 5, 7),
    ("AGGREGATE(12,4,B2:B7)", 4, 3.5),
    ("AGGREGATE(14,6,B2:B10,2)", 10, 10),
    ("AGGREGATE(15,0,B3:B7,1)", 3, 2),
]


@pytest.mark.parametrize("kind", ["sheet", "table", "no criteria"])
@pytest.mark.parametrize("formula, filtered, by_hand", FILTERED)
def test_totals_leave_out_the_rows_a_filter_hides(kind, formula, filtered, by_hand):
    def build(book):
        filtered_sheet(kind)(book)
        book.active["D1"] = "=" + ("_xlfn." if formula.startswith("AGG") else "") + formula

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    assert wb.value(0, "D1") == (by_hand if kind == "no criteria" else filtered)


def test_filtered_rows_stay_left_out_after_an_edit_and_a_reopen():
    def build(book):
        filtered_sheet("sheet")(book)
        book.active["D1"] = "=SUBTOTAL(9,B2:B9)"

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    wb.set(0, "B3", "1000")  # a filtered row: left out
    wb.set(0, "B4", "30")
    assert wb.value(0, "D1") == 152
    again = vx.Workbook.open_recalculated(wb.save())
    assert again.value(0, "D1") == 152


# ---------------------------------------------------------------- AGGREGATE's COUNTA

@pytest.mark.parametrize(
    "formula, want",
    [
        ("AGGREGATE(3,6,A1:A5)", 4),
        ("AGGREGATE(3,7,A1:A5)", 4),
        ("AGGREGATE(3,2,A1:A5)", 4),
        ("AGGREGATE(3,3,A1:A5)", 4),
        ("AGGREGATE(3,4,A1:A5)", 5),
        ("AGGREGATE(2,6,A1:A5)", 2),
    ],
)
def test_aggregate_counta_leaves_out_the_errors_it_ignores(formula, want):
    def build(book):
        sheet = book.active
        for row, value in enumerate((1, 2, "a", "=1/0", True), start=1):
            sheet[f"A{row}"] = value
        sheet["C1"] = "=_xlfn." + formula

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    assert wb.value(0, "C1") == want


# ---------------------------------------------------------------- TIME and its parts

@pytest.mark.parametrize(
    "formula, want",
    [
        ("TIME(3.1,20.7,0.9)", 12000 / 86400),
        ("TIME(3,20,0)", 12000 / 86400),
        ("MINUTE(TIME(3.1,20.7,0.9))", 20),
        ("SECOND(TIME(1,2,43.99))", 43),
        ("HOUR(TIME(23.9,59.9,59.9))", 23),
        ("TIME(25.5,0,0)", 3600 / 86400),
        ("TIME(0,0,86400.5)", 0),
        ("TIME(0,90.9,0)", 5400 / 86400),
        # HOUR, MINUTE and SECOND round the serial to the nearest second.
        ("HOUR(0.999999)", 0),
        ("SECOND(0.6/86400)", 1),
        ("SECOND(0.4/86400)", 0),
    ],
)
def test_time_cuts_its_parts_to_whole_numbers(formula, want):
    def build(book):
        book.active["A1"] = "=" + formula

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    assert wb.value(0, "A1") == pytest.approx(want, abs=1e-15)


# ---------------------------------------------------------------- formula-text budget

PIECE = '"' + "x" * 240 + '"'
FORMULAS = 800


def budget_package():
    """800 distinct formulas of about 12 KB reading A1 (1), each cached as
    A1 + its row, as the program that wrote the file computed it."""
    pad = "&amp;".join([PIECE] * 50)
    rows = ['<row r="1"><c r="A1"><v>1</v></c></row>']
    for i in range(1, FORMULAS + 1):
        rows.append(f'<row r="{i + 1}"><c r="B{i + 1}"><f>A$1+{i}+0*LEN({pad})</f><v>{i + 1}</v></c></row>')
    sheet = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
             '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
             + "".join(rows) + "</sheetData></worksheet>").encode()
    base = xlsx_bytes(lambda book: None)
    return rewrite_parts(base, lambda name, body: sheet if name == "xl/worksheets/sheet1.xml" else body)


def check_budget_values(wb, a1):
    limited = 0
    for i in range(1, FORMULAS + 1):
        got = wb.value(0, f"B{i + 1}")
        if is_error(got, "#NUM!"):
            limited += 1
        else:
            assert got == a1 + i, f"B{i + 1}"
    return limited


def test_formulas_past_the_text_budget_show_num_not_stale_numbers():
    wb = vx.Workbook.open(budget_package())
    report = wb.recalculate()
    assert report.limited > 0
    assert check_budget_values(wb, 1) == report.limited
    change = wb.set(0, "A1", "2")
    assert change.applied
    assert check_budget_values(wb, 2) == report.limited
    assert wb.last_calculation().limited >= report.limited
    again = vx.Workbook.open_recalculated(wb.save())
    assert check_budget_values(again, 2) > 0


# ---------------------------------------------------------------- "" over a spill

ROADS = {
    "set": lambda wb: wb.set(0, "B2", ""),
    "set_many": lambda wb: wb.set_many(0, [("B2", "")]),
    "proposal": lambda wb: wb.accept_proposal(wb.propose("bot", [(0, "B2", "")]).id),
}


@pytest.mark.parametrize("road", ROADS)
def test_typing_nothing_into_a_spill_cell_is_no_edit(road):
    wb = vx.Workbook.open(xlsx_bytes(lambda book: None))
    wb.set(0, "B1", "=SEQUENCE(3)")
    assert wb.value(0, "B2") == 2
    version, history = wb.version(), wb.history().undo_depth
    change = ROADS[road](wb)
    assert not change.applied
    assert (wb.version(), wb.history().undo_depth, wb.value(0, "B2")) == (version, history, 2)


def test_typing_nothing_after_a_value_in_one_step_still_clears_it():
    wb = vx.Workbook.open(xlsx_bytes(lambda book: None))
    wb.set(0, "B1", "=SEQUENCE(3)")
    wb.set_many(0, [("B2", "7"), ("B2", "")])
    assert wb.value(0, "B2") == 2


# ---------------------------------------------------------------- a spill's cell formats

def date_column(book):
    sheet = book.active
    sheet.title = "Sheet1"
    sheet.column_dimensions["B"].number_format = "yyyy-mm-dd"


def displays(wb, area):
    out = json.loads(wb.read_cells_json(json.dumps(
        {"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": area}}]})))
    return [[c["displayText"] for c in row] for row in out["ranges"][0]["cells"]]


def saved_cells(data):
    """Each cell of the first sheet as saved: its style attribute (None when absent)."""
    sheet = zipfile.ZipFile(io.BytesIO(data)).read("xl/worksheets/sheet1.xml").decode()
    return {m.group(1): m.group(2) for m in re.finditer(r'<c r="([A-Z]+\d+)"(?: s="(\d+)")?', sheet)}


def test_a_spill_takes_the_format_a_typed_value_would_take():
    wb = vx.Workbook.open(xlsx_bytes(date_column))
    typed = vx.Workbook.open(xlsx_bytes(date_column))
    wb.set(0, "A1", "=SEQUENCE(3,2,45001)")
    typed.set_many(0, [("B1", "45002"), ("B2", "45004"), ("B3", "45006")])
    shown = [["2023-03-17"], ["2023-03-19"], ["2023-03-21"]]
    assert displays(wb, "B1:B3") == displays(typed, "B1:B3") == shown
    assert wb.render_png(0, range="B1:B3").bytes == typed.render_png(0, range="B1:B3").bytes
    cells, typed_cells = saved_cells(wb.save()), saved_cells(typed.save())
    assert [cells[f"B{r}"] for r in (1, 2, 3)] == [typed_cells[f"B{r}"] for r in (1, 2, 3)]
    assert typed_cells["B1"] is not None
    assert displays(vx.Workbook.open_recalculated(wb.save()), "B1:B3") == shown

    wb.undo()
    assert "B2" not in saved_cells(wb.save())
    wb.redo()
    assert displays(wb, "B1:B3") == shown
    # A spill that leaves a cell leaves nothing there.
    wb.set(0, "A1", "=SEQUENCE(1,2,45001)")
    assert displays(wb, "B1:B3") == [["2023-03-17"], [""], [""]]
    assert "B2" not in saved_cells(wb.save()) and "B3" not in saved_cells(wb.save())


def test_a_spill_takes_its_rows_format_before_its_columns():
    def build(book):
        date_column(book)
        book.active.row_dimensions[2].number_format = "0.0%"

    wb = vx.Workbook.open(xlsx_bytes(build))
    typed = vx.Workbook.open(xlsx_bytes(build))
    wb.set(0, "A1", "=SEQUENCE(3,2,45001)")
    typed.set_many(0, [("B1", "45002"), ("B2", "45004"), ("B3", "45006")])
    assert displays(wb, "B1:B3") == displays(typed, "B1:B3") == [["2023-03-17"], ["4500400.0%"], ["2023-03-21"]]
