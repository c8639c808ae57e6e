"""Legacy arrays, cycles read from files, kept cached values and proposal
previews: after each step the workbook equals its own recalculate(), the
recalculated reopen of its save and a replay of the same edits on a fresh
open; an undo gives back what the step found."""
import io
import json
import re
import zipfile

import pytest

import _vantreo_xlsx as vx
from conftest import with_metadata_part

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"


def book(*sheets):
    """A package of sheets, each a {row: cells xml}; named Sheet1, Sheet2..."""
    ct = "application/vnd.openxmlformats-officedocument.spreadsheetml"
    types = "".join(f'<Override PartName="/xl/worksheets/sheet{i}.xml" ContentType="{ct}.worksheet+xml"/>'
                    for i in range(1, len(sheets) + 1))
    entries = "".join(f'<sheet name="Sheet{i}" sheetId="{i}" r:id="rId{i}"/>' for i in range(1, len(sheets) + 1))
    rels = "".join(f'<Relationship Id="rId{i}" Type="{REL}/worksheet" Target="worksheets/sheet{i}.xml"/>'
                   for i in range(1, len(sheets) + 1))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Default Extension="xml" ContentType="application/xml"/>'
                   f'<Override PartName="/xl/workbook.xml" ContentType="{ct}.sheet.main+xml"/>{types}</Types>')
        z.writestr("_rels/.rels", f'<Relationships xmlns="{PKG_REL}"><Relationship Id="rId1" '
                   f'Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", f'<workbook xmlns="{NS}" xmlns:r="{REL}"><sheets>{entries}</sheets></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG_REL}">{rels}</Relationships>')
        for i, rows in enumerate(sheets, 1):
            body = "".join(f'<row r="{r}">{cells}</row>' for r, cells in sorted(rows.items()))
            z.writestr(f"xl/worksheets/sheet{i}.xml", f'<worksheet xmlns="{NS}"><sheetData>{body}</sheetData></worksheet>')
    return out.getvalue()


def num(ref, v):
    return f'<c r="{ref}"><v>{v}</v></c>'


def formula(ref, f, v=0):
    return f'<c r="{ref}"><f>{f}</f><v>{v}</v></c>'


def array(ref, area, f, v=0, dynamic=False):
    mark = ' cm="1"' if dynamic else ""
    return f'<c r="{ref}"{mark}><f t="array" ref="{area}">{f}</f><v>{v}</v></c>'


def arrays_of(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        text = z.read("xl/worksheets/sheet1.xml").decode()
    return sorted(re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*><f t="array" ref="([^"]+)"', text))


def grid(wb):
    return {(s, f"{c}{r}"): (repr(wb.value(s, f"{c}{r}")), wb.formula(s, f"{c}{r}"))
            for s in range(wb.sheet_count) for r in range(1, 9) for c in "ABCDEFGHIJ"}


def strip(g):
    return {k: (v, f and re.sub(r"_xlfn\.|_xlws\.", "", f)) for k, (v, f) in g.items()}


def one_answer(wb, replay):
    """The workbook, its recalculated reopen and `replay` on a fresh open agree,
    and so does the workbook after its own recalculate()."""
    here = grid(wb), arrays_of(wb.save())
    reopened = vx.Workbook.open_recalculated(wb.save())
    assert (strip(grid(reopened)), arrays_of(reopened.save())) == (strip(here[0]), here[1])
    fresh = replay()
    assert (grid(fresh), arrays_of(fresh.save())) == here
    wb.recalculate()
    assert (grid(wb), arrays_of(wb.save())) == here
    return here


def json_set(wb, a1, text):
    req = {"expectVersion": wb.version(), "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}},
         "inputs": [[text]]}]}
    return json.loads(wb.apply_edits_json(json.dumps(req)))


# An array over D1:E2 read by a cyclic MMULT over E3:F4; the second one
# also reads the MMULT, so that it lies on the cycle itself.
def cyclic_mmult(anchor_formula):
    return book({1: num("A1", 1) + num("B1", 2) + array("D1", "D1:E2", anchor_formula, 10) + num("E1", 20),
                 2: num("A2", 3) + num("B2", 4) + num("D2", 30) + num("E2", 40),
                 3: array("E3", "E3:F4", "MMULT(D1:E2,E3:F4)", 0) + num("F3", 0),
                 4: num("E4", 0) + num("F4", 0)})


@pytest.mark.parametrize("anchor_formula", ["A1:B2*10", "A1:B2*10+E3:F4"])
def test_a_value_typed_into_an_array_in_a_cycle_is_refused(anchor_formula):
    def run():
        return vx.Workbook.open_recalculated(cyclic_mmult(anchor_formula))

    wb = run()
    with pytest.raises(vx.XlsxError, match="E2 is filled by an array formula"):
        wb.set(0, "E2", "7")
    assert not wb.can_undo and grid(wb) == grid(run())
    here = one_answer(wb, run)
    assert ("D1", "D1:E2") in here[1]
    wb.set(0, "E3", "1")
    assert ("D1", "D1:E2") in arrays_of(wb.save())


FIVE_ROWS = book({1: num("A1", 1) + num("B1", 2) + num("C1", 3) + array("I1", "I1:I5", "A1:A5*1", 1),
                  **{r: num(f"I{r}", 0) for r in range(2, 6)}})


@pytest.mark.parametrize("text", ["=TRANSPOSE(A1:C1)", "=SUM(A1:C1)", "=SEQUENCE(1,3)"])
def test_a_formula_typed_over_an_array_anchor_is_what_it_is_in_a_fresh_cell(text):
    def run():
        wb = vx.Workbook.open(FIVE_ROWS)
        wb.set(0, "I1", text)
        return wb

    fresh = vx.Workbook.open(FIVE_ROWS)
    fresh.set(0, "I7", text)
    wb = run()
    assert [wb.value(0, c) for c in ("I1", "J1", "K1")] == [fresh.value(0, c) for c in ("I7", "J7", "K7")]
    assert [wb.value(0, f"I{r}") for r in range(2, 6)] == [None] * 4
    here = one_answer(wb, run)
    assert here[1] == ([("I1", "I1:K1")] if "SEQUENCE" in text else [])


SINGLE = book({1: num("A1", 1) + array("D1", "D1:E2", "A1*10", 10) + num("E1", 10),
               2: num("D2", 10) + num("E2", 10)})


def test_a_single_value_array_fills_its_range_and_keeps_it_after_an_unrelated_undo():
    def run():
        wb = vx.Workbook.open(SINGLE)
        wb.set(0, "A1", "5")
        return wb

    wb = run()
    assert [wb.value(0, c) for c in ("D1", "E1", "D2", "E2")] == [50, 50, 50, 50]
    after = grid(wb), arrays_of(wb.save())
    wb.set(0, "Z1", "1")
    wb.undo()
    assert (grid(wb), arrays_of(wb.save())) == after
    one_answer(wb, run)


FILE_CYCLE = book({1: formula("A1", "B1+1", 0) + formula("B1", "A1", 0) + num("C1", 2),
                   2: formula("A2", "A1*2", 0)})


@pytest.mark.parametrize("cell, text", [("A2", "=A1+1"), ("C1", "=A1+1"), ("B1", "=A1+1"), ("C1", "=A2+1")])
def test_a_batch_reading_a_file_cycle_answers_as_a_recalculation_does(cell, text):
    def run():
        wb = vx.Workbook.open(FILE_CYCLE)
        return wb, json_set(wb, cell, text)

    wb, reply = run()
    assert wb.value(0, cell) == 0
    assert {"A1", "B1", cell} <= {c["a1"] for c in reply["calculation"]["cycleCells"]}
    here = one_answer(wb, lambda: run()[0])
    wb.undo()
    wb.redo()
    assert grid(wb) == here[0]


THREE_D = book({1: formula("A1", "SUM(Sheet1:Sheet2!B1)", 5) + num("B1", 2) + formula("A2", "A1*2", 10)},
               {1: num("B1", 3)})


@pytest.mark.parametrize("text", ["x", "=B1*2"])
def test_undo_gives_back_the_cached_value_of_a_three_d_reference(text):
    wb = vx.Workbook.open(THREE_D)
    before = grid(wb)
    assert wb.value(0, "A1") == 5
    wb.set(0, "A1", text)
    wb.undo()
    assert grid(wb) == before
    saved = zipfile.ZipFile(io.BytesIO(wb.save())).read("xl/worksheets/sheet1.xml").decode()
    assert re.search(r'<c r="A1"[^>]*><f>[^<]*</f><v>5</v>', saved)


@pytest.mark.parametrize("cell, value", [("C2", "9"), ("C1", "7"), ("C4", "9"), ("C3", "3")])
def test_a_proposal_shows_what_accepting_it_does(cell, value):
    wb = vx.Workbook.open(book({1: num("A1", 1)}))
    wb.set(0, "C1", "=SEQUENCE(3)")
    p = wb.propose("bot", [(0, cell, value)])
    shown = [e.after for e in p.edits]
    wb.accept_proposal(p.id)
    # A later proposal's `before` is the cell's text as the workbook shows it.
    assert shown == [wb.propose("bot", [(0, cell, "")]).edits[0].before]


# A dynamic array (Excel's mark on it) recorded over C1:C3.
GROWS = with_metadata_part(book({1: array("C1", "C1:C3", "_xlfn.SEQUENCE(A10)", 1, dynamic=True), 2: num("C2", 2),
                                 3: num("C3", 3), 10: num("A10", 3)}))


@pytest.mark.parametrize("rows", ["5", "2"])
def test_an_area_that_moves_under_an_unchanged_anchor_is_saved(rows):
    def run():
        wb = vx.Workbook.open(GROWS)
        wb.set(0, "A10", rows)
        return wb

    here = one_answer(run(), run)
    assert here[1] == [("C1", f"C1:C{rows}")]


def test_a_recalculated_open_saves_the_areas_it_moved():
    wb = vx.Workbook.open_recalculated(with_metadata_part(book({1: array("C1", "C1:C3", "_xlfn.SEQUENCE(5)", 1, dynamic=True),
                                                                2: num("C2", 2), 3: num("C3", 3)})))
    saved = wb.save()
    assert arrays_of(saved) == [("C1", "C1:C5")]
    assert grid(vx.Workbook.open_recalculated(saved)) == grid(wb)
