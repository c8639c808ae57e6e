"""Undo and redo give back the workbook of before the step: array ranges,
spill anchors and the cells a spill owns, cached values of formulas the
engine does not evaluate. Compared with a replay of the same net edits on a
fresh open of the same package."""
import io
import random
import re
import zipfile

import pytest

import _vantreo_xlsx as vx
from one_answer import apply, book, formats, num


def package(rows, tail=""):
    """One sheet; `rows` maps a row number to the XML of its cells."""
    return book([("Sheet1", rows, tail)])


# A legacy array over D1:E2 with its four cached values.
LEGACY = package({1: num("A1", 1) + num("B1", 2) + '<c r="D1"><f t="array" ref="D1:E2">A1:B2*10</f><v>10</v></c>'
                  + num("E1", 20),
                  2: num("A2", 3) + num("B2", 4) + num("D2", 30) + num("E2", 40)})
# A1:A3 holding the legacy array LEN(B1:B3), cached 0, 0, 0.
LEN_ARRAY = package({1: '<c r="A1"><f t="array" ref="A1:A3">LEN(B1:B3)</f><v>0</v></c>', 2: num("A2", 0),
                     3: num("A3", 0)})
# B1 holds a formula the engine keeps the cached value of.
UNEVALUATED = package({1: num("A1", 0.5) + '<c r="B1"><f>_xlfn.PHI(A1)</f><v>0.35206532676429952</v></c>'})
PLAIN = package({1: num("A1", 1)})


def grid(wb, rows=8, cols=8):
    out = {}
    for r in range(1, rows + 1):
        for c in range(cols):
            ref = f"{chr(65 + c)}{r}"
            v = wb.value(0, ref)
            out[ref] = (repr(v), wb.formula(0, ref))
    return out


def sheet_xml(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        text = z.read("xl/worksheets/sheet1.xml").decode()
        table = formats(z)
    return re.sub(r' s="([0-9]+)"', lambda m: f' s="{table.get(m.group(1), m.group(1))}"', text)


def arrays(data):
    return sorted(re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*><f t="array" ref="([^"]+)"', sheet_xml(data)))


def observed(wb):
    saved = wb.save()
    return grid(wb), arrays(saved), sheet_xml(saved)


def test_style_undo_over_a_legacy_array_keeps_it():
    for edit in (lambda wb: wb.set_style(0, "E2", bold=True),
                 lambda wb: wb.set_number_format(0, "D1:E2", "0.00")):
        wb = vx.Workbook.open(LEGACY)
        before = observed(wb)
        assert edit(wb)
        wb.undo()
        assert observed(wb) == before
        assert [wb.value(0, r) for r in ("D1", "E1", "D2", "E2")] == [10, 20, 30, 40]


def test_style_undo_over_a_typed_spill_keeps_it():
    wb = vx.Workbook.open(PLAIN)
    wb.set(0, "C1", "=SEQUENCE(3)")
    before = observed(wb)
    wb.set_style(0, "C2", bold=True)
    wb.undo()
    assert observed(wb) == before
    assert [wb.value(0, r) for r in ("C1", "C2", "C3")] == [1, 2, 3]
    assert wb.formula(0, "C2") is None


def test_undo_of_a_write_over_an_array_anchor_gives_the_array_back():
    wb = vx.Workbook.open(LEN_ARRAY)
    before = observed(wb)
    wb.set(0, "A1", "5")
    assert wb.value(0, "A1") == 5
    wb.undo()
    assert observed(wb) == before
    assert arrays(wb.save()) == [("A1", "A1:A3")]
    wb.redo()
    assert [wb.value(0, r) for r in ("A1", "A2", "A3")] == [5, None, None]
    wb.undo()
    assert observed(wb) == before


def test_undo_of_a_write_into_a_spill_gives_the_spill_back():
    wb = vx.Workbook.open(PLAIN)
    wb.set(0, "C1", "=SEQUENCE(4)")
    before = observed(wb)
    wb.set(0, "C3", "x")
    assert str(wb.value(0, "C1")) == "#SPILL!"
    wb.undo()
    assert observed(wb) == before
    assert [wb.value(0, f"C{r}") for r in range(1, 5)] == [1, 2, 3, 4]


def test_undo_leaves_no_spilled_value_behind_an_unevaluated_anchor():
    for formula, cached in (("_xlfn.PHI(A1)", "0.3520653267642995"), ("SIN(A1)", "0.479425538604203")):
        data = package({1: num("A1", 0.5) + f'<c r="B1"><f>{formula}</f><v>{cached}</v></c>'})
        wb = vx.Workbook.open(data)
        before = observed(wb)
        wb.set(0, "B1", "=SEQUENCE(3)")
        assert wb.value(0, "B3") == 3
        wb.undo()
        assert observed(wb) == before, formula
        assert wb.value(0, "B2") is None and wb.value(0, "B3") is None
        wb.redo()
        assert [wb.value(0, r) for r in ("B1", "B2", "B3")] == [1, 2, 3]


# ---- the differential run

MERGED_SHARED = package(
    {1: num("A1", 1) + num("B1", 2) + '<c r="C1"><f t="shared" ref="C1:C3" si="0">A1+1</f><v>2</v></c>'
     + '<c r="D1"><f t="array" ref="D1:E2">A1:B2*10</f><v>10</v></c>' + num("E1", 20)
     + '<c r="G1"><f>_xlfn.PHI(A1)</f><v>0.24197072451914337</v></c>',
     2: num("A2", 3) + num("B2", 4) + '<c r="C2"><f t="shared" si="0"/><v>4</v></c>' + num("D2", 30) + num("E2", 40),
     3: num("A3", 5) + '<c r="C3"><f t="shared" si="0"/><v>6</v></c>'},
    '<mergeCells count="1"><mergeCell ref="F5:G6"/></mergeCells>')

CELLS = ["A1", "A2", "B1", "C1", "C2", "D1", "D2", "E2", "F1", "F2", "F3", "G1", "G2", "H1", "H3", "F5"]
INPUTS = ["7", "", "x", "=SEQUENCE(3)", "=SEQUENCE(2,2)", "=A1*2", "=_xlfn.PHI(A2)", "=LEN(A1:A3)", "=F1+1",
          "=SUM(D1:E2)"]


def random_edit(rnd):
    kind = rnd.randrange(6)
    cell = rnd.choice(CELLS)
    text = rnd.choice(INPUTS)
    if kind == 0:
        return ("set", cell, text)
    if kind == 1:
        return ("set_many", [(rnd.choice(CELLS), rnd.choice(INPUTS)) for _ in range(rnd.randint(1, 3))])
    if kind == 2:
        return ("set_style", rnd.choice(["D1:E2", "C2", "F1:F3", "A1:H3", cell]), rnd.choice([True, False]))
    if kind == 3:
        return ("set_number_format", rnd.choice(["D1:E2", "F2", "A1:C3", cell]), rnd.choice(["0.00", "percent"]))
    if kind == 4:
        return ("json", cell, ((text,),))
    return ("set", cell, rnd.choice(INPUTS))


@pytest.mark.parametrize("seed", range(40))
def test_random_edits_with_undo_and_redo_match_a_replay(seed):
    rnd = random.Random(seed)
    data = MERGED_SHARED if seed % 3 else rnd.choice([LEGACY, LEN_ARRAY, UNEVALUATED])
    wb = vx.Workbook.open(data)
    done, undone = [], []
    for _ in range(20):
        roll = rnd.random()
        if roll < 0.25 and done:
            wb.undo()
            undone.append(done.pop())
        elif roll < 0.4 and undone:
            wb.redo()
            done.append(undone.pop())
        else:
            edit = random_edit(rnd)
            if apply(wb, edit):
                done.append(edit)
                undone.clear()
        fresh = vx.Workbook.open(data)
        for edit in done:
            apply(fresh, edit)
        assert observed(wb) == observed(fresh), (seed, done)


def test_undo_and_redo_over_a_sheet_of_many_chunks():
    # Thousands of cells: the writes in place split and copy storage chunks,
    # and the cells as they were are read back through the journal.
    rows = {r: num(f"A{r}", r) + num(f"C{r}", r * 2) for r in range(1, 2001)}
    rows[5] += '<c r="D5"><f t="array" ref="D5:D1500">LEN(E5:E1500)</f><v>0</v></c>'
    for r in range(6, 1501):
        rows[r] += num(f"D{r}", 0)
    data = package(rows)

    def snap(wb):
        saved = wb.save()
        return arrays(saved), sheet_xml(saved), [repr(wb.value(0, f"{c}{r}")) for r in range(1, 2002, 7) for c in "ABCDE"]

    # Part of the array is typed into only with its anchor.
    for edit in (lambda wb: wb.set(0, "B1", "=SEQUENCE(1800)"), lambda wb: wb.set_many(0, [("D5", "=1"), ("D700", "x")]),
                 lambda wb: wb.set(0, "D5", "=SEQUENCE(3)"),
                 lambda wb: wb.set_many(0, [("B3", "=SEQUENCE(900,1)"), ("D5", ""), ("D9", "7")]),
                 lambda wb: wb.set_style(0, "A1:E2000", bold=True)):
        wb = vx.Workbook.open(data)
        wb.set(0, "E1", "1")
        before = snap(wb)
        edit(wb)
        after = snap(wb)
        wb.undo()
        assert snap(wb) == before
        wb.redo()
        assert snap(wb) == after
        wb.undo()
        assert snap(wb) == before
