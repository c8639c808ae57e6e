"""Formulas as a user types them: spills that follow edits, references in any
case, the 1904 date system, and text read with XML line ends."""

import io
import zipfile

import openpyxl
import pytest
from openpyxl.utils.datetime import CALENDAR_MAC_1904, from_excel

import _vantreo_xlsx as vx
from conftest import read_back, xlsx_bytes


def column(wb, col, first, last, sheet=0):
    return [wb.value(sheet, f"{col}{r}") for r in range(first, last + 1)]


@pytest.fixture
def blank():
    def build(book):
        book.active.title = "Sheet1"
        book.active["A1"] = 1
        book.active["A2"] = 2
        book.active["A3"] = 3

    return vx.Workbook.open(xlsx_bytes(build))


@pytest.mark.parametrize(
    "typed, expected",
    [
        ("=SEQUENCE(3)", [1.0, 2.0, 3.0, None]),
        ("=MAP(A1:A3,LAMBDA(x,x*10))", [10.0, 20.0, 30.0, None]),
        ("=SORT(A1:A3,,-1)", [3.0, 2.0, 1.0, None]),
        ("=sequence(2)+A1", [2.0, 3.0, None, None]),
        ("=SUM(SEQUENCE(3))", [6.0, None, None, None]),  # spills one cell
        ("=A1:A3", [1.0, None, None, None]),  # no array-only call: one value
        ("=A1:A3*2", [2.0, None, None, None]),
    ],
)
def test_typed_formula_spills_from_its_text(blank, typed, expected):
    blank.set(0, "D1", typed)
    assert column(blank, "D", 1, 4) == expected


def test_typed_spill_through_undo_redo_and_save(blank):
    changed = blank.set(0, "D1", "=SEQUENCE(3)")
    assert column(blank, "D", 1, 3) == [1.0, 2.0, 3.0]
    assert {"D2", "D3"} <= set(changed.changed)
    blank.undo()
    assert column(blank, "D", 1, 3) == [None, None, None]
    blank.redo()
    assert column(blank, "D", 1, 3) == [1.0, 2.0, 3.0]

    data = blank.save()
    again = vx.Workbook.open(data)
    assert column(again, "D", 1, 3) == [1.0, 2.0, 3.0]
    # The file holds the function as Excel stores it.
    assert again.formula(0, "D1") == "_xlfn.SEQUENCE(3)"
    fresh = vx.Workbook.open_recalculated(data)
    assert column(fresh, "D", 1, 4) == [1.0, 2.0, 3.0, None]
    # The reopened spill still follows edits.
    again.set(0, "D1", "=SEQUENCE(2)")
    assert column(again, "D", 1, 3) == [1.0, 2.0, None]

    values = openpyxl.load_workbook(io.BytesIO(data), data_only=True).active
    assert [values[f"D{r}"].value for r in range(1, 4)] == [1, 2, 3]
    formulas = read_back(data).active
    array = formulas["D1"].value
    assert isinstance(array, openpyxl.worksheet.formula.ArrayFormula)
    assert array.ref == "D1:D3" and array.text == "=_xlfn.SEQUENCE(3)"


def test_spill_shrinks_to_its_result_but_a_legacy_range_is_filled(blank):
    blank.set(0, "B1", "4")
    blank.set(0, "D1", "=SEQUENCE(B1)")
    assert column(blank, "D", 1, 4) == [1.0, 2.0, 3.0, 4.0]
    blank.set(0, "B1", "1")
    assert column(blank, "D", 1, 4) == [1.0, None, None, None]
    blank.set(0, "B1", "2")
    assert column(blank, "D", 1, 4) == [1.0, 2.0, None, None]

    # A scalar formula typed over the anchor clears the old area, and the
    # save keeps no array range for it.
    blank.set(0, "D1", "=5")
    assert column(blank, "D", 1, 4) == [5.0, None, None, None]
    saved = read_back(blank.save()).active
    assert saved["D1"].value == "=5" and saved["D2"].value is None
    blank.undo()
    assert column(blank, "D", 1, 3) == [1.0, 2.0, None]
    blank.redo()
    assert column(blank, "D", 1, 3) == [5.0, None, None]

    # A value typed over the anchor takes the spill with it.
    blank.set(0, "E1", "=SEQUENCE(3)")
    blank.set(0, "E1", "7")
    assert column(blank, "E", 1, 3) == [7.0, None, None]

    # A legacy array formula read from a file fills its whole range.
    def legacy(book):
        sheet = book.active
        sheet["A1"] = 2
        sheet["C1"] = openpyxl.worksheet.formula.ArrayFormula("C1:C3", "=A1*3")

    wb = vx.Workbook.open_recalculated(xlsx_bytes(legacy))
    assert column(wb, "C", 1, 3) == [6.0, 6.0, 6.0]
    wb.set(0, "A1", "5")
    assert column(wb, "C", 1, 3) == [15.0, 15.0, 15.0]


def test_blocked_spill_follows_every_change_of_its_area(blank):
    blank.set(0, "D1", "=SEQUENCE(3)")
    blank.set(0, "D2", "x")
    spill_error = blank.value(0, "D1")
    assert isinstance(spill_error, vx.CellError) and spill_error == "#SPILL!"
    assert blank.value(0, "D2") == "x" and blank.value(0, "D3") is None

    blank.set(0, "D2", "")  # clearing the blocking cell lets it spill again
    assert column(blank, "D", 1, 3) == [1.0, 2.0, 3.0]

    blank.set(0, "D3", "y")
    assert blank.value(0, "D1") == spill_error
    blank.undo()  # undoing the blocking edit brings the spill back
    assert column(blank, "D", 1, 3) == [1.0, 2.0, 3.0]
    blank.redo()  # and redoing it blocks again, keeping the typed value
    assert blank.value(0, "D1") == spill_error and blank.value(0, "D3") == "y"
    blank.undo()
    assert column(blank, "D", 1, 3) == [1.0, 2.0, 3.0]

    blank.set_many(0, [("D2", "z")])
    assert blank.value(0, "D1") == spill_error
    blank.set_many(0, [("D2", "")])
    assert column(blank, "D", 1, 3) == [1.0, 2.0, 3.0]


def test_spills_decide_alike_in_two_workbooks(blank):
    data = blank.save()
    first, second = vx.Workbook.open(data), vx.Workbook.open(data)
    for wb in (first, second):
        wb.set(0, "D1", "=SEQUENCE(2,2)")
        wb.set(0, "F1", "=SUM(D1:E2)")
    assert first.save() == second.save()
    assert [first.value(0, a) for a in ("D1", "E1", "D2", "E2", "F1")] == [1.0, 2.0, 3.0, 4.0, 10.0]


@pytest.mark.parametrize(
    "typed, expected",
    [("=sum(a1:a3)", 6.0), ("=a2*10", 20.0), ("=Sheet1!a3", 3.0), ("=SUM($a$1:a2)", 3.0), ("=sum(a:a)", 6.0)],
)
def test_lower_case_references(blank, typed, expected):
    blank.set(0, "C1", typed)
    assert blank.value(0, "C1") == expected
    assert blank.formula(0, "C1") == typed[1:]  # stored as typed


def test_date_functions_count_in_the_1904_system():
    def build(book):
        book.epoch = CALENDAR_MAC_1904
        sheet = book.active
        sheet["A1"] = "=DATE(2024,3,15)"
        sheet["A2"] = "=YEAR(A1)"
        sheet["A3"] = "=DATEVALUE(\"2024-03-15\")"
        sheet["A4"] = "=EOMONTH(A1,0)-A1"

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    assert column(wb, "A", 1, 4) == [43904.0, 2024.0, 43904.0, 16.0]
    book = openpyxl.load_workbook(io.BytesIO(wb.save()), data_only=True)
    assert book.epoch == CALENDAR_MAC_1904
    assert from_excel(book.active["A1"].value, CALENDAR_MAC_1904).date().isoformat() == "2024-03-15"


def test_xml_line_ends_in_cell_text_read_as_lf():
    def build(book):
        book.active["A1"] = "one|two"
        book.active["A2"] = "three^four"
        book.active["A3"] = "five~six"

    source = xlsx_bytes(build)
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(source)) as zin, zipfile.ZipFile(out, "w") as zout:
        for item in zin.infolist():
            data = zin.read(item.filename)
            if item.filename == "xl/worksheets/sheet1.xml":
                data = data.replace(b"one|", b"one\r\n").replace(b"three^", b"three\r").replace(b"five~", b"five&#13;\n")
            zout.writestr(item, data)
    wb = vx.Workbook.open(out.getvalue())
    assert column(wb, "A", 1, 3) == ["one\ntwo", "three\nfour", "five\r\nsix"]
