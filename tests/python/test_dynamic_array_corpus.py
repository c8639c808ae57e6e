"""Recalculated values of Excel-saved dynamic-array workbooks against the values Excel cached in them."""

import math
import warnings

import openpyxl
import pytest
from openpyxl.utils import get_column_letter, range_boundaries
from openpyxl.worksheet.formula import ArrayFormula

import _vantreo_xlsx as vx
from conftest import corpus_file

# Workbooks Excel itself saved that hold spills, anchors, legacy arrays and the lookup/array functions.
# xlsxwriter/dynamic_array0*.xlsx and array_formula0*.xlsx are left out: that writer stores placeholder
# zeros, not Excel's results; sheetjs-test-files/wtf_path.xlsx was not saved by Excel either.
# RANDARRAY (DynamicArrays.xlsx) and _FV (metadata_2019.xlsx) are not evaluated, so those cells keep
# Excel's cache and agree by construction.
FILES = [
    "ironcalc/DynamicArrays.xlsx",
    "ironcalc/dynamic_arrays.xlsx",
    "ironcalc/calc_tests/simple_arrays.xlsx",
    "ironcalc/calc_tests/spill_operator.xlsx",
    "ironcalc/crossword_ranges.xlsx",
    "ironcalc/templates/crossword.xlsx",
    "ironcalc/templates/invoice.xlsx",
    "ironcalc/templates/wordle.xlsx",
    "poi/57798.xlsx",
    "poi/xlookup.xlsx",
    "sheetjs-test-files/metadata_2019.xlsx",
]

# When Excel last calculated the files that use NOW()/TODAY(): invoice caches NOW() itself; wordle picks
# its word by TODAY() and was saved on 2026-06-25.
NOW_SERIAL = {
    "ironcalc/templates/invoice.xlsx": 46233.61136145833,
    "ironcalc/templates/wordle.xlsx": 46198.5,
}
DEFAULT_NOW_SERIAL = 46233.5

NON_ANCHOR = "ANCHORARRAY of a cell that anchors no spill reads that cell (Excel: #REF!)"
ANCHOR_OFFSET = "ANCHORARRAY needs a written cell reference; a computed one such as OFFSET(...) is #REF!"
BINARY_SEARCH = "XLOOKUP search_mode 2 over unsorted data: ours scans linearly, Excel's bisection misses"
SPILL_STAND_IN = "a blocked spill is #SPILL!; Excel's file format stores #VALUE! in its place"

# Cells where the engine follows its own rule on purpose: (file, "Sheet!A1") -> (our value, reason).
KNOWN = {
    ("ironcalc/calc_tests/spill_operator.xlsx", "Sheet1!E2"): (12.0, NON_ANCHOR),  # SUM(ANCHORARRAY(A2))
    ("ironcalc/calc_tests/spill_operator.xlsx", "Sheet1!E4"): (24.0, NON_ANCHOR),  # inside B2's spill
    ("ironcalc/calc_tests/spill_operator.xlsx", "Sheet1!E6"): (0.0, NON_ANCHOR),  # an empty cell
    ("ironcalc/calc_tests/spill_operator.xlsx", "Sheet1!I2"): ("#REF!", ANCHOR_OFFSET),
    ("poi/xlookup.xlsx", "Sheet2!F2"): (0.32, BINARY_SEARCH),
    ("sheetjs-test-files/metadata_2019.xlsx", "Sheet1!C13"): ("#SPILL!", SPILL_STAND_IN),
}


def same(ours, excel):
    if isinstance(ours, vx.CellError) or isinstance(excel, vx.CellError):
        return isinstance(ours, vx.CellError) and isinstance(excel, vx.CellError) and ours.code == excel.code
    if type(ours) is not type(excel):
        return False
    if isinstance(ours, float):
        return math.isclose(ours, excel, rel_tol=1e-12)
    return ours == excel


def as_expected(value, spelled):
    """A table entry spells errors by their code."""
    if isinstance(value, vx.CellError):
        return value.code == spelled
    return same(value, spelled)


def checked_cells(path):
    """Per sheet, formula cells, spill cells and every other cell of the used area, as (kind, address)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # extensions openpyxl does not model
        book = openpyxl.load_workbook(path)
    for sheet in book.worksheets:
        kinds = {}
        for row in sheet.iter_rows():
            for cell in row:
                if isinstance(cell.value, ArrayFormula):
                    first_col, first_row, last_col, last_row = range_boundaries(cell.value.ref)
                    for r in range(first_row, last_row + 1):
                        for c in range(first_col, last_col + 1):
                            kinds.setdefault(f"{get_column_letter(c)}{r}", "spill")
                    kinds[cell.coordinate] = "formula"
                elif cell.data_type == "f":
                    # Volatile spill cells carry an empty <f/>: they stay spill cells.
                    kinds.setdefault(cell.coordinate, "formula")
        # The whole used area, so that a spill wider than Excel's shows up too.
        for r in range(1, sheet.max_row + 1):
            for c in range(1, sheet.max_column + 1):
                kinds.setdefault(f"{get_column_letter(c)}{r}", "other")
        yield sheet.title, kinds


@pytest.mark.parametrize("relative", FILES)
def test_recalculation_matches_excel_cache(relative):
    path = corpus_file(relative)
    data = path.read_bytes()
    excel = vx.Workbook.open(data)
    ours = vx.Workbook.open_recalculated(data, now_serial=NOW_SERIAL.get(relative, DEFAULT_NOW_SERIAL))
    assert ours.sheet_names == excel.sheet_names

    formulas = 0
    unexpected, wrong_known, seen_known = [], [], set()
    for sheet, kinds in checked_cells(path):
        for address, kind in kinds.items():
            if kind == "formula":
                formulas += 1
                assert ours.formula(sheet, address) is not None, f"{sheet}!{address} lost its formula"
            mine, theirs = ours.value(sheet, address), excel.value(sheet, address)
            key = (relative, f"{sheet}!{address}")
            if key in KNOWN:
                seen_known.add(key)
                expected, reason = KNOWN[key]
                if not as_expected(mine, expected):
                    wrong_known.append(f"{key[1]}: ours {mine!r}, table {expected!r} ({reason})")
            elif not same(mine, theirs):
                unexpected.append(f"{key[1]} ={ours.formula(sheet, address)}: ours {mine!r}, Excel {theirs!r}")

    assert formulas > 0
    assert not unexpected, "disagreements with Excel:\n" + "\n".join(unexpected)
    assert not wrong_known, "known disagreements with a changed value:\n" + "\n".join(wrong_known)
    stale = {key for key in KNOWN if key[0] == relative} - seen_known
    assert not stale, f"table entries for cells not checked: {sorted(stale)}"
