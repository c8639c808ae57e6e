"""A workbook opened to be read builds its calculation state only when an
edit first needs it; that first edit must see the opened workbook's formulas
and spills exactly as a later one does."""

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes


def column(wb, col, first, last):
    return [wb.value(0, f"{col}{r}") for r in range(first, last + 1)]


@pytest.fixture(scope="module")
def saved_spill():
    def build(book):
        sheet = book.active
        sheet["A1"] = 1
        sheet["A2"] = 2
        sheet["B1"] = "=A1+A2"
        sheet["C1"] = "=B1*10"

    wb = vx.Workbook.open(xlsx_bytes(build))
    wb.set(0, "D1", "=SEQUENCE(3)")
    return wb.save()


@pytest.mark.parametrize(
    "edit, address, text, expected",
    [
        # A dependent chain is recalculated from the opened formulas.
        ("set", "A1", "5", {"B1": 7.0, "C1": 70.0}),
        ("set_many", "A2", "4", {"B1": 5.0, "C1": 50.0}),
        # Typing over a spilled value blocks the spill.
        ("set", "D2", "9", {"D1": "#SPILL!", "D2": 9.0, "D3": None}),
    ],
)
def test_first_edit_after_open(saved_spill, edit, address, text, expected):
    wb = vx.Workbook.open(saved_spill)
    assert column(wb, "D", 1, 3) == [1.0, 2.0, 3.0]
    opened = (wb.value(0, "B1"), wb.value(0, "C1"))
    if edit == "set":
        wb.set(0, address, text)
    else:
        wb.set_many(0, [(address, text)])
    got = {a: wb.value(0, a) for a in expected}
    got = {a: (v.code if isinstance(v, vx.CellError) else v) for a, v in got.items()}
    assert got == expected
    # Undo gives back the opened state, a spilled cell back to its spill and
    # the formulas the values the file cached (none here).
    wb.undo()
    assert column(wb, "D", 1, 3) == [1.0, 2.0, 3.0]
    assert (wb.value(0, "B1"), wb.value(0, "C1")) == opened
