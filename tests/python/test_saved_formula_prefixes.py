"""A saved formula carries the prefixes Excel's file format gives to functions
added after the original format ("_xlfn.", "_xlfn._xlws.") and to the names
LET and LAMBDA bind ("_xlpm."), so Excel does not show #NAME?; the workbook
itself keeps the text as typed."""

import io
import json
import xml.etree.ElementTree as ET
import zipfile

import pytest

import _vantreo_xlsx as vx
from conftest import read_back, xlsx_bytes

F = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}f"
C = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}c"

# Typed formula, its text in the saved sheet part, its value.
TYPED = [
    ("=XLOOKUP(2,A1:A3,B1:B3)", "_xlfn.XLOOKUP(2,A1:A3,B1:B3)", "two"),
    ("=LET(x,2,x*3)", "_xlfn.LET(_xlpm.x,2,_xlpm.x*3)", 6.0),
    ("=LET(a,A1,b,a+A2,b*10)", "_xlfn.LET(_xlpm.a,A1,_xlpm.b,_xlpm.a+A2,_xlpm.b*10)", 30.0),
    ("=SUM(MAP(A1:A3,LAMBDA(v,v*10)))", "SUM(_xlfn.MAP(A1:A3,_xlfn.LAMBDA(_xlpm.v,_xlpm.v*10)))", 60.0),
    ("=ROWS(FILTER(A1:A3,A1:A3>1))", "ROWS(_xlfn._xlws.FILTER(A1:A3,A1:A3>1))", 2.0),
    ("=INDEX(SORT(A1:A3,,-1),1)", "INDEX(_xlfn._xlws.SORT(A1:A3,,-1),1)", 3.0),
    ('=TEXTJOIN("-",TRUE,"IFS(1)",Data!B1)', '_xlfn.TEXTJOIN("-",TRUE,"IFS(1)",Data!B1)', "IFS(1)-one"),
    ('=IFS(A1>1,"big",TRUE,"small")', '_xlfn.IFS(A1>1,"big",TRUE,"small")', "small"),
    ("=STDEV.S(A1:A3)+STDEV(A1:A3)", "_xlfn.STDEV.S(A1:A3)+STDEV(A1:A3)", 2.0),
    ('=MAXIFS(A1:A3,B1:B3,"t*")', '_xlfn.MAXIFS(A1:A3,B1:B3,"t*")', 3.0),
    ("=SUM(A1:A3)", "SUM(A1:A3)", 6.0),
    # Already as the file format has it: written as it stands.
    ("=_xlfn.XLOOKUP(3,A1:A3,B1:B3)", "_xlfn.XLOOKUP(3,A1:A3,B1:B3)", "three"),
    ("=_xlfn.LET(_xlpm.x,4,_xlpm.x+1)", "_xlfn.LET(_xlpm.x,4,_xlpm.x+1)", 5.0),
]


def build(book):
    sheet = book.active
    sheet.title = "Data"
    for row, word in enumerate(["one", "two", "three"], start=1):
        sheet[f"A{row}"] = row
        sheet[f"B{row}"] = word
    sheet["A5"] = "=_xlfn.XLOOKUP(2,A1:A3,B1:B3)"  # as Excel saves it


def saved_formulas(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        root = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
    return {c.get("r"): c.find(F).text for c in root.iter(C) if c.find(F) is not None}


@pytest.fixture
def book():
    return vx.Workbook.open_recalculated(xlsx_bytes(build))


def test_typed_formulas_are_saved_with_their_prefixes(book):
    cells = [f"D{row}" for row in range(1, len(TYPED) + 1)]
    book.set(0, cells[0], TYPED[0][0])
    book.set_many(0, [(cell, typed) for cell, (typed, _, _) in zip(cells[1:-1], TYPED[1:-1])])
    target = {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": cells[-1]}}
    edit = {"expectVersion": book.version(),
            "steps": [{"op": "setFormulas", "target": target, "formulas": [[TYPED[-1][0][1:]]]}]}
    assert json.loads(book.apply_edits_json(json.dumps(edit)))["applied"]
    before = {cell: book.value(0, cell) for cell in cells}
    assert before == {cell: value for cell, (_, _, value) in zip(cells, TYPED)}

    data = book.save()
    stored = saved_formulas(data)
    for cell, (typed, text, _) in zip(cells, TYPED):
        assert stored[cell] == text, typed
        assert book.formula(0, cell) == typed[1:]  # the workbook keeps what was typed
    assert stored["A5"] == "_xlfn.XLOOKUP(2,A1:A3,B1:B3)"

    # Our reader reads the prefixed names back to the same values.
    again = vx.Workbook.open_recalculated(data)
    assert {cell: again.value(0, cell) for cell in cells} == before
    assert again.formula(0, "D1") == "_xlfn.XLOOKUP(2,A1:A3,B1:B3)"
    sheet = read_back(data)["Data"]
    # A formula calling a function that exists only in array form is saved as a dynamic array.
    assert [getattr(sheet[cell].value, "text", sheet[cell].value) for cell in cells] == ["=" + text for _, text, _ in TYPED]


def test_a_formula_read_with_its_prefix_keeps_it(book):
    assert book.formula(0, "A5") == "_xlfn.XLOOKUP(2,A1:A3,B1:B3)"
    assert book.value(0, "A5") == "two"
    book.set(0, "B5", "x")  # its row is written again
    data = book.save()
    assert saved_formulas(data)["A5"] == "_xlfn.XLOOKUP(2,A1:A3,B1:B3)"
    assert vx.Workbook.open_recalculated(data).value(0, "A5") == "two"


def test_a_formula_that_does_not_parse_is_saved_as_written():
    texts = {"A1": ",XOR(0,1)", "A2": "XOR(0,1)+", "A3": "LET(x,1,x"}

    def unparsable(book):
        sheet = book.active
        for cell, text in texts.items():
            sheet[cell] = "=" + text

    wb = vx.Workbook.open(xlsx_bytes(unparsable))
    wb.set(0, "B1", "1")  # the sheet is written again
    wb.set(0, "B2", "=XOR(0,1)")
    stored = saved_formulas(wb.save())
    assert {cell: stored[cell] for cell in texts} == texts
    assert stored["B2"] == "_xlfn.XOR(0,1)"
