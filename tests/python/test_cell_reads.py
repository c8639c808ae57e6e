"""value() and formula(): two plain positional arguments are read on a short
road; every other form of call is matched in full. Both must agree on every
result and every failure."""
import enum

import pytest

from conftest import xlsx_bytes

import _vantreo_xlsx as vx


class Sheet(enum.IntEnum):
    FIRST = 0
    SECOND = 1


class Text(str):
    pass


@pytest.fixture(scope="module")
def wb():
    def build(book):
        first = book.active
        first.title = "Sheet1"
        first["A1"] = 2.5
        first["B1"] = "plain"
        first["C1"] = "caf\u00e9 \U0001f600"
        first["D1"] = True
        first["E1"] = False
        first["F1"] = "=1/0"
        first["G1"] = "=A1*2"
        first["H1"] = "a\tb\nc"
        first["XFD1048576"] = 7
        book.create_sheet("Data 2024")["A1"] = "=Sheet1!A1+1"

    return vx.Workbook.open_recalculated(xlsx_bytes(build))


SHEETS = [0, 1, "Sheet1", "sheet1", "DATA 2024", Sheet.SECOND, True, 1.0, -1, 2, 10**30, "Nope", "\ud800", None]
ADDRESSES = [
    "A1", "a1", "$B$1", "b$1", "C1", "D1", "E1", "F1", "G1", "H1", "Z9", "XFD1048576", "$XFD$1048576",
    "A0000000000001", "A00000000000000000001", "XFE1", "A1048577", "A0", "", " A1", "A1 ", "1A", "Sheet1!A1",
    "A1:B2", "\u00c41", "\ud800", Text("A1"), 5, None, b"A1",
]


def outcome(call):
    try:
        result = call()
    except Exception as exc:  # noqa: BLE001 - the failure itself is compared
        return ("raised", type(exc), exc.args, getattr(exc, "__notes__", []))
    return ("returned", type(result), str(result) if isinstance(result, vx.CellError) else result)


@pytest.mark.parametrize("method", ["value", "formula"])
def test_short_road_agrees_with_full_matching(wb, method):
    read = getattr(wb, method)
    for sheet in SHEETS:
        for address in ADDRESSES:
            plain = outcome(lambda: read(sheet, address))
            matched = outcome(lambda: read(sheet=sheet, address=address))
            assert plain == matched, (sheet, address)


@pytest.mark.parametrize(
    "sheet, address, expected",
    [
        (0, "A1", 2.5),
        ("Sheet1", "b1", "plain"),
        (Sheet.FIRST, "C1", "caf\u00e9 \U0001f600"),
        (0, "D1", True),
        (0, "E1", False),
        (0, "G1", 5.0),
        (0, "H1", "a\tb\nc"),
        (0, "Z9", None),
        (0, "$XFD$1048576", 7.0),
        (0, "A0000000000001", 2.5),
        (1, "A1", 3.5),
    ],
)
def test_values_by_plain_arguments(wb, sheet, address, expected):
    got = wb.value(sheet, address)
    assert type(got) is type(expected) and got == expected


def test_error_values_and_formulas(wb):
    error = wb.value(0, "F1")
    assert isinstance(error, vx.CellError) and str(error) == "#DIV/0!"
    assert [wb.formula(0, a) for a in ("A1", "F1", "G1", "Z9")] == [None, "1/0", "A1*2", None]
    assert wb.formula("Data 2024", "A1") == "Sheet1!A1+1"


def test_failed_plain_reads_leave_the_workbook_usable():
    wb = vx.Workbook.open(xlsx_bytes(lambda book: book.active.cell(1, 1, 1)))
    for sheet, address in [(5, "A1"), (0, "A0"), ("\ud800", "A1"), (0, "\ud800"), (True, "A1")]:
        with pytest.raises(Exception):
            wb.value(sheet, address)
    assert wb.set(0, "A1", "4").applied
    assert wb.value(0, "A1") == 4.0
