"""After every step of a random sequence, taken at once by every road on twin
workbooks, the twins agree, undo and redo give back the workbooks of before
and after, and a settled workbook equals its own full recalculation and the
recalculated reopen of its save (see one_answer.py for the workbooks, the
steps and the choices left out). VANTREO_ONE_ANSWER_SEEDS sets how many
sequences run; scripts/one_answer_long.py runs many more, from other seeds."""
import io
import os
import re
import zipfile

import pytest

from one_answer import FIXTURES, INPUTS, run_sequence

SEEDS = int(os.environ.get("VANTREO_ONE_ANSWER_SEEDS", "40"))


@pytest.mark.parametrize("seed", range(SEEDS))
def test_every_road_gives_one_answer(seed):
    run_sequence(seed)


def parts(name):
    with zipfile.ZipFile(io.BytesIO(FIXTURES[name][0])) as z:
        return {n: z.read(n).decode() for n in z.namelist() if n.endswith(".xml")}


def test_the_workbooks_hold_the_shapes_they_name():
    # The harness passes vacuously if a workbook stops holding its shape.
    for name in ("legacy_bare", "dynamic_bare", "openpyxl"):
        sheet = parts(name)["xl/worksheets/sheet1.xml"]
        assert not re.search(r"</f><v>[^<]", sheet), name  # no cached value in a formula cell
    legacy = parts("legacy")["xl/worksheets/sheet1.xml"]
    assert ' cm="' not in legacy and {"D1", "D3:D5", "F1:G3", "H4:I5"} <= set(re.findall(r'ref="([^"]+)"', legacy))
    for name in ("dynamic", "spills"):
        package = parts(name)
        assert 'fDynamic="1"' in package["xl/metadata.xml"] and ' cm="1"' in package["xl/worksheets/sheet1.xml"]
    cycles = parts("spill_cycles")
    assert "xl/worksheets/sheet2.xml" in cycles and "Sheet2!A1" in cycles["xl/worksheets/sheet1.xml"]
    assert "Sheet1!D2" in cycles["xl/worksheets/sheet2.xml"] and ' cm="1"' in cycles["xl/worksheets/sheet1.xml"]
    openpyxl = parts("openpyxl")
    assert "xl/tables/table1.xml" in openpyxl and "<mergeCell " in openpyxl["xl/worksheets/sheet1.xml"]
    assert '<f t="array" ref="E4:E5">' in openpyxl["xl/worksheets/sheet1.xml"]
    typed = " ".join(INPUTS)
    assert all(f in typed for f in ("OFFSET(", "INDIRECT(", "(A:A", "SORT(B2:E4)", "SEQUENCE(3,1,D3)",
                                    "HSTACK(C2,B1)", "VSTACK(A1,1)", "SEQUENCE(1,E2+1)"))
    assert not re.search(r"RAND|NOW\(|TODAY\(", typed)


@pytest.mark.parametrize("row", [1, 2])  # beside the edited cell, or in a row of its own
def test_a_formula_that_starts_to_spill_is_saved_as_an_array(row):
    # F, typed, gives one value when the save is opened; an edit of what it
    # reads makes it spill while its own value stays 1, and the save must
    # still write its range.
    from one_answer import arrays_of, book, num
    import _vantreo_xlsx as vx
    typed = vx.Workbook.open(book([("Sheet1", {1: num("A1", 1)}, "")]))
    typed.set(0, f"F{row}", "=SEQUENCE(A1)")
    wb = vx.Workbook.open(typed.save())
    wb.set(0, "A1", "3")
    saved = wb.save()
    assert arrays_of(saved) == [[(f"F{row}", f"F{row}:F{row + 2}", "dynamic")]]
    reopened = vx.Workbook.open_recalculated(saved)
    assert [reopened.value(0, f"F{r}") for r in range(row, row + 3)] == [1, 2, 3]
    wb.set(0, "A1", "1")
    reopened = vx.Workbook.open_recalculated(wb.save())
    assert [reopened.value(0, f"F{r}") for r in range(row, row + 3)] == [1, None, None]
