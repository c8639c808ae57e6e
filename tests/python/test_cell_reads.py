"""value() and formula(): two plain positional arguments are read on a short
road; every other form of call is matched in full. Both must agree on every
result and every failure."""
import enum
import json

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
    "A1:B2", "\u00c41", "\ud800", Text("A1"), 5, None, b"A1", "AAAA1", "ZZZ1", "XFD0", "A01", "A10000000",
    "A9999999", "AB", "A", "1", "A1B", "A-1", "A+1", "A\x001", "\uff211",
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


# ---- reads in stored order across changes ------------------------------------------
# Reads that walk a sheet in stored order step from the cell found last; every
# change below lands while such a walk is halfway, and the walk must go on
# reading what the workbook now holds. The grid holds more cells than one
# store chunk, so walks cross chunks and edits split them.

GRID_ROWS, GRID_COLS = 100, 5
GRID = [f"{chr(ord('A') + c)}{r}" for r in range(1, GRID_ROWS + 1) for c in range(GRID_COLS)]


def grid_value(sheet, address):
    col, row = ord(address[0]) - ord("A"), int(address[1:])
    if (row + col) % 9 == 0:
        return None
    return f"w{(row * col + sheet) % 7}" if col % 2 else float(row * 10 + col + sheet * 1000)


@pytest.fixture
def grid():
    def build(book):
        for sheet, name in enumerate(("Sheet1", "Sheet2")):
            ws = book.active if sheet == 0 else book.create_sheet(name)
            ws.title = name
            for address in GRID:
                if (v := grid_value(sheet, address)) is not None:
                    ws[address] = v

    wb = vx.Workbook.open(xlsx_bytes(build))
    expected = [{a: grid_value(s, a) for a in GRID} for s in (0, 1)]
    return wb, expected


def read_in_order(wb, expected, sheet, addresses):
    for a in addresses:
        got, want = wb.value(sheet, a), expected[sheet][a]
        assert type(got) is type(want) and got == want, (sheet, a)


def typed(text):
    """What `set` stores for the texts used here."""
    return None if text == "" else float(text) if text[0].isdigit() else text


def set_cells(wb, expected, sheet, changes):
    for a, text in changes.items():
        wb.set(sheet, a, text)
        expected[sheet][a] = typed(text)


def fill_many(wb, expected, sheet, changes):
    wb.set_many(sheet, list(changes.items()))
    expected[sheet].update({a: typed(text) for a, text in changes.items()})


def fill_by_request(wb, expected, sheet, first_row, texts):
    """Writes a two-column block starting at A`first_row` through the edit-request road."""
    last = first_row + len(texts) - 1
    target = {"sheetId": f"sheet:{sheet}", "range": {"kind": "a1", "a1": f"A{first_row}:B{last}"}}
    step = {"op": "setCellInputs", "target": target, "inputs": [[t, t] for t in texts]}
    out = json.loads(wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": [step]})))
    assert "error" not in out, out
    for i, t in enumerate(texts):
        expected[sheet].update({f"A{first_row + i}": typed(t), f"B{first_row + i}": typed(t)})


def undo_after(wb, expected, sheet, changes):
    before = dict(expected[sheet])
    set_cells(wb, expected, sheet, changes)
    wb.undo()
    expected[sheet] = before


def redo_after(wb, expected, sheet, changes):
    undo_after(wb, expected, sheet, changes)
    wb.redo()
    expected[sheet].update({a: typed(text) for a, text in changes.items()})


HALF = len(GRID) // 2
BEHIND, AT, AHEAD = GRID[HALF - 40], GRID[HALF - 1], GRID[HALF]
HOLES_BEHIND = [a for a in GRID[:HALF] if grid_value(0, a) is None][:30]


@pytest.mark.parametrize(
    "change",
    [
        pytest.param(lambda wb, e: None, id="nothing"),
        pytest.param(lambda wb, e: set_cells(wb, e, 0, {HOLES_BEHIND[-1]: "5"}), id="cell added behind"),
        pytest.param(lambda wb, e: set_cells(wb, e, 0, {BEHIND: "", AT: ""}), id="cells removed behind"),
        pytest.param(lambda wb, e: set_cells(wb, e, 0, {AT: "new", AHEAD: "7"}), id="cells rewritten"),
        pytest.param(lambda wb, e: set_cells(wb, e, 0, {AHEAD: ""}), id="next cell removed"),
        pytest.param(lambda wb, e: fill_many(wb, e, 0, {a: str(i) for i, a in enumerate(HOLES_BEHIND)}),
                     id="many added behind"),
        pytest.param(lambda wb, e: fill_many(wb, e, 0, {a: "" for a in GRID[: HALF - 3]}), id="most removed"),
        pytest.param(lambda wb, e: fill_by_request(wb, e, 0, 5, ["", "9", "", "t"] * 5), id="block by request"),
        pytest.param(lambda wb, e: undo_after(wb, e, 0, {HOLES_BEHIND[0]: "1", AT: ""}), id="undone"),
        pytest.param(lambda wb, e: redo_after(wb, e, 0, {HOLES_BEHIND[0]: "1", AT: ""}), id="redone"),
        pytest.param(lambda wb, e: read_in_order(wb, e, 1, GRID), id="other sheet read"),
        pytest.param(lambda wb, e: set_cells(wb, e, 1, {"A1": "x", "B2": ""}), id="other sheet changed"),
    ],
)
def test_reads_in_order_follow_changes(grid, change):
    wb, expected = grid
    read_in_order(wb, expected, 0, GRID[:HALF])
    change(wb, expected)
    read_in_order(wb, expected, 0, GRID[HALF:])
    read_in_order(wb, expected, 0, GRID)
    read_in_order(wb, expected, 1, GRID)
    # Walking back and re-reading one cell are no steps forward.
    read_in_order(wb, expected, 0, GRID[::-1])
    read_in_order(wb, expected, 0, [AT] * 3)
