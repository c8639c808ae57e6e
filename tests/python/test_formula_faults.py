"""Formulas that stay right through the module: computed targets follow what
they read, references across a range of sheets keep Excel's value, SUBTOTAL
leaves out hidden rows, legacy array ranges fill, and a number format the file
defines below id 164 displays."""

import json
import re

import pytest
from openpyxl.worksheet.formula import ArrayFormula

import _vantreo_xlsx as vx
from conftest import corpus_file, rewrite_parts, xlsx_bytes


def computed_targets(book):
    sheet = book.active
    sheet.title = "Sheet1"
    sheet["A1"] = 5
    sheet["B10"] = "=A1*2"
    sheet["A5"] = '=INDIRECT("B10")'
    for row, factor in enumerate((1, 2, 3), start=1):
        sheet[f"B{row}"] = f"=A1*{factor}"
    sheet["C2"] = 3
    sheet["A4"] = "=SUM(OFFSET(B1,0,0,C2,1))"


@pytest.mark.parametrize(
    "road", ["open_recalculated", "edit after open", "edit after recalculation"]
)
def test_computed_targets_read_final_values(road):
    data = xlsx_bytes(computed_targets)
    if road == "open_recalculated":
        wb = vx.Workbook.open_recalculated(data)
        expected = 5
    else:
        wb = vx.Workbook.open(data)
        if road == "edit after recalculation":
            wb.recalculate()
        wb.set(0, "A1", "7")
        expected = 7
    assert wb.value(0, "A5") == expected * 2
    assert wb.value(0, "A4") == expected * 6


def test_references_across_sheets_keep_excels_values():
    data = corpus_file("poi/55906-MultiSheetRefs.xlsx").read_bytes()
    cached = vx.Workbook.open(data)
    formulas = [f"{col}{row}" for row in range(1, 12) for col in "ABCDEFGHI" if cached.formula(0, f"{col}{row}")]
    assert formulas
    before = {a: cached.value(0, a) for a in formulas}

    wb = vx.Workbook.open(data)
    edit = wb.set(0, "Z9", "5")
    assert not set(edit.changed) & set(formulas)
    assert {a: wb.value(0, a) for a in formulas} == before
    again = vx.Workbook.open(wb.save())
    assert {a: again.value(0, a) for a in formulas} == before

    full = vx.Workbook.open_recalculated(data)
    assert {a: full.value(0, a) for a in formulas} == before
    assert full.last_calculation().limited == len(formulas)


def test_subtotal_leaves_out_hidden_rows():
    def build(book):
        sheet = book.active
        for row in range(1, 6):
            sheet[f"A{row}"] = row
        sheet.row_dimensions[2].hidden = True
        sheet.row_dimensions[4].hidden = True
        sheet["B1"] = "=SUBTOTAL(109,A1:A5)"
        sheet["B2"] = "=SUBTOTAL(9,A1:A5)"
        sheet["B3"] = "=SUBTOTAL(102,A1:A5)"

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    assert [wb.value(0, c) for c in ("B1", "B2", "B3")] == [9, 15, 3]


def test_legacy_array_range_fills_whatever_the_formula_calls():
    def build(book):
        sheet = book.active
        sheet["A1"] = ArrayFormula("A1:B3", "=SUM(_xlfn.SEQUENCE(3))")
        sheet["D1"] = ArrayFormula("D1:E3", "=SUM({1,2,3})")

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    for col in "ABDE":
        assert [wb.value(0, f"{col}{r}") for r in (1, 2, 3)] == [6, 6, 6]


ACCOUNTING = '_("$"* #,##0.00_);_("$"* \\(#,##0.00\\);_("$"* "-"??_);_(@_)'


def with_file_numfmt(data, num_fmt_id, code):
    """The package with a numFmts entry for `num_fmt_id`, as Excel writes its own accounting formats."""
    def rewrite(name, body):
        if name != "xl/styles.xml":
            return body
        text = body.decode()
        escaped = code.replace("&", "&amp;").replace('"', "&quot;")
        entry = f'<numFmt numFmtId="{num_fmt_id}" formatCode="{escaped}"/>'
        text = re.sub(r"<numFmts[^>]*/>", "", text)
        if "<numFmts" in text:
            text = re.sub(r"(<numFmts[^>]*>)", r"\1" + entry, text)
        else:
            text = text.replace("<fonts", f'<numFmts count="1">{entry}</numFmts><fonts', 1)
        return text.encode()

    return rewrite_parts(data, rewrite)


def test_accounting_format_the_file_defines_is_displayed():
    def build(book):
        book.active["A1"] = 1234.567
        book.active["A1"].number_format = ACCOUNTING  # openpyxl writes builtin id 44, without an entry

    data = with_file_numfmt(xlsx_bytes(build), 44, ACCOUNTING)
    wb = vx.Workbook.open(data)
    cells = json.loads(wb.read_cells_json(json.dumps({"ranges": [
        {"sheetId": "sheet:0", "range": {"kind": "rowCol", "start": {"row": 0, "col": 0}, "end": {"row": 0, "col": 0}}}
    ]})))["ranges"][0]["cells"]
    assert cells[0][0]["displayText"] == " $1,234.57 "


@pytest.mark.parametrize(
    "formula, shown",
    [
        ("=LET(r,A1:A3,r)", [3, 0, 1]),
        ("=TAKE(A1:A3,3)", [3, 0, 1]),
        ("=FILTER(A1:A3,TRUE)", [3, 0, 1]),
        ("=SORT(A1:A3)", [1, 3, 0]),
        ("=IF(SEQUENCE(3)=2,A2,A1:A3)", [3, 0, 1]),
    ],
)
def test_a_blank_inside_a_spill_shows_zero(formula, shown):
    def build(book):
        book.active["A1"] = 3
        book.active["A3"] = 1

    wb = vx.Workbook.open(xlsx_bytes(build))
    wb.set(0, "C1", formula)
    assert [wb.value(0, f"C{row}") for row in (1, 2, 3)] == shown
    assert wb.value(0, "C4") is None  # nothing past the result
    again = vx.Workbook.open_recalculated(wb.save())
    assert [again.value(0, f"C{row}") for row in (1, 2, 3)] == shown


def test_subtotal_leaves_out_the_subtotals_inside_its_range():
    def build(book):
        sheet = book.active
        for row in range(1, 11):
            sheet[f"A{row}"] = row * 10
        sheet["B1"] = "=SUBTOTAL(9,A1:A10)"  # 550
        sheet["B2"] = 5
        sheet["B3"] = "=SUBTOTAL(109,A1:A5)"  # 110 (row 4 hidden)
        sheet["B4"] = 7
        sheet["B5"] = "=2*_xlfn.AGGREGATE(9,0,A1:A2)"  # 60, nested in an expression
        sheet["B6"] = '="SUBTOTAL(9,A1)"'  # a text, not a call
        sheet["B7"] = "=subtotal(9,A1)"
        sheet.row_dimensions[4].hidden = True
        sheet["D1"] = "=SUBTOTAL(9,B1:B7)"
        sheet["D2"] = "=SUBTOTAL(109,B1:B7)"
        sheet["D3"] = "=SUBTOTAL(9,A1:A10,B1:B7)"
        sheet["D4"] = "=SUBTOTAL(3,B1:B7)"
        sheet["D5"] = "=SUBTOTAL(102,B1:B7)"
        sheet["D6"] = "=SUM(B1:B7)"  # only SUBTOTAL passes over subtotals

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    assert [wb.value(0, f"D{row}") for row in range(1, 7)] == [12, 5, 562, 3, 1, 742]


@pytest.mark.parametrize("name, inner, value", [("SUM", "1", 1), ("MAX", "1", 1), ("MIN", "A1", 4), ("COUNT", "A1", 1)])
def test_nested_aggregates_are_not_cut_short(name, inner, value):
    def build(book):
        book.active["A1"] = 4

    wb = vx.Workbook.open(xlsx_bytes(build))
    formula = "=" + f"{name}(" * 40 + inner + ")" * 40
    edit = wb.set(0, "B1", formula)
    assert wb.value(0, "B1") == value
    assert not edit.limited
