"""Nothing silent: a result cut short by a budget or a cap, a value gone stale
and a refusal are reported, never shown as a plausible answer; and a few
formula results as the file format's programs give them."""

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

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
