"""The formula engine's costs stay bounded and every road gives one answer: a
cell listed as a cycle holds what a full recalculation gives it, a spill that
reads itself settles alike on its first recalculation and on a full one, and
building the engine over many references either succeeds within its memory
budget or refuses the formulas past it with the engine's budget error."""

import io
import zipfile
from xml.sax.saxutils import escape

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def one_sheet(rows):
    """A package whose only sheet holds `rows`: (row, [(column letter, formula or number)])."""
    cells = []
    for r, row in rows:
        xml = []
        for col, v in row:
            if isinstance(v, str):
                xml.append(f'<c r="{col}{r}"><f>{escape(v)}</f></c>')
            else:
                xml.append(f'<c r="{col}{r}"><v>{v}</v></c>')
        cells.append(f'<row r="{r}">{"".join(xml)}</row>')
    parts = {
        "[Content_Types].xml": (
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
            'spreadsheetml.sheet.main+xml"/>'
            '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-'
            'officedocument.spreadsheetml.worksheet+xml"/></Types>'),
        "_rels/.rels": (
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'officeDocument" Target="xl/workbook.xml"/></Relationships>'),
        "xl/workbook.xml": (
            f'<workbook xmlns="{MAIN}" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
            '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        "xl/_rels/workbook.xml.rels": (
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
            'worksheet" Target="worksheets/sheet1.xml"/></Relationships>'),
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{MAIN}"><sheetData>{"".join(cells)}</sheetData></worksheet>',
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in parts.items():
            z.writestr(name, body)
    return out.getvalue()


@pytest.mark.parametrize("recalculated_first", [False, True])
def test_a_cycle_fill_is_not_overwritten_by_a_follow_up_run(recalculated_first):
    def build(book):
        sheet = book.active
        sheet["C4"] = 6
        sheet["D4"] = "=SUM(A3:C5)"
        sheet["A3"] = "=OFFSET(A1,C5,0)"
        sheet["A1"] = "=A3"

    wb = vx.Workbook.open(xlsx_bytes(build))
    if recalculated_first:
        wb.recalculate()
    # The run after INDIRECT reads A3 learns that C3 sits behind the cycle.
    edit = wb.set(0, "C3", '=INDIRECT("A3")')
    assert set(edit.cycles) >= {"A1", "A3", "D4"}
    edited = {cell: wb.value(0, cell) for cell in ("A1", "A3", "C3", "D4")}
    assert edited["D4"] == 0
    reopened = vx.Workbook.open_recalculated(wb.save())
    assert {cell: reopened.value(0, cell) for cell in edited} == edited
    wb.recalculate()
    assert {cell: wb.value(0, cell) for cell in edited} == edited
    assert wb.last_calculation().cycles >= 3


def test_a_spill_that_reads_itself_settles_alike_on_every_road():
    def build(book):
        book.active["J1"] = "=I2"

    wb = vx.Workbook.open(xlsx_bytes(build))
    edit = wb.set(0, "I1", "=SEQUENCE(2)+J1")
    first = {cell: wb.value(0, cell) for cell in ("I1", "I2", "J1")}
    assert "I1" in edit.cycles
    wb.recalculate()
    assert {cell: wb.value(0, cell) for cell in first} == first
    reopened = vx.Workbook.open_recalculated(wb.save())
    assert {cell: reopened.value(0, cell) for cell in first} == first


def test_one_text_in_many_cells_builds_the_engine_whole():
    # Each cell names B1 a hundred times: one tree for all of them.
    text = "+".join(["B1"] * 100)
    wb = vx.Workbook.open(one_sheet([(1, [("A", text), ("B", 1)])] + [(r, [("A", text)]) for r in range(2, 5001)]))
    edit = wb.set(0, "B1", "2")
    assert {f"A{r}" for r in range(1, 5001)} <= set(edit.changed) and edit.limited == []
    assert wb.value(0, "A5000") == 200


def test_formulas_past_the_engine_budget_are_refused_as_limited():
    # About 8 KB of distinct text per formula: the engine holds some
    # thousand of them and refuses the rest.
    literal = '"' + "x" * 250 + '"'
    rows = [(r, [("A", "&".join([literal] * 32) + f'&"{r}"')]) for r in range(1, 1501)]
    data = one_sheet(rows + [(1600, [("A", "1+1")])])
    full = vx.Workbook.open_recalculated(data)
    assert full.value(0, "A1") == "x" * 8000 + "1"
    assert str(full.value(0, "A1500")) == "#NUM!"
    refused = full.last_calculation().limited
    assert 0 < refused < 1500
    # Every edit reports them, on a workbook recalculated or not.
    for wb in (full, vx.Workbook.open(data)):
        edit = wb.set(0, "C1", "1")
        assert len(edit.limited) == refused and "A1500" in edit.limited and "A1" not in edit.limited
        assert str(wb.value(0, "A1500")) == "#NUM!"
