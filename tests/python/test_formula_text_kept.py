"""Formula text is read and written as it means: the live workbook, its save
(as the XML stores it) and the save reopened (cached and recalculated) give one
answer, for LET and LAMBDA names, this-row table references, table columns
named with spaces or typed into a header, and _xHHHH_ escapes."""

import io
import json
import re
import zipfile

import openpyxl
import pytest
from openpyxl.worksheet.table import Table

import _vantreo_xlsx as vx
from conftest import read_back, xlsx_bytes


def saved_formula(data, cell):
    """The formula text the saved sheet part stores for `cell`, through openpyxl."""
    value = read_back(data).worksheets[0][cell].value
    value = getattr(value, "text", value)  # a dynamic array's formula
    return value[1:] if isinstance(value, str) and value.startswith("=") else value


def agrees_on_reopen(wb, cells):
    """The save, reopened with its cached values and recalculated, reads as the live workbook."""
    data = wb.save()
    live = {c: wb.value(0, c) for c in cells}
    assert {c: vx.Workbook.open(data).value(0, c) for c in cells} == live
    assert {c: vx.Workbook.open_recalculated(data).value(0, c) for c in cells} == live
    return data


# ---- LET and LAMBDA names ----

# Typed, stored in the saved part, value. A call keeps its function's name
# where a bound name spells it; a use of a bound name reads the same with or
# without the "_xlpm." a file writes before it.
BOUND = [
    ("=LET(n,5,n+N(1))", "_xlfn.LET(_xlpm.n,5,_xlpm.n+N(1))", 6.0),
    ('=LET(t,"a",t&T("b"))', '_xlfn.LET(_xlpm.t,"a",_xlpm.t&T("b"))', "ab"),
    ("=LET(max,3,max+MAX(1,2))", "_xlfn.LET(_xlpm.max,3,_xlpm.max+MAX(1,2))", 5.0),
    ("=LET(abs,-2,abs+ABS(-4))", "_xlfn.LET(_xlpm.abs,-2,_xlpm.abs+ABS(-4))", 2.0),
    ('=SUM(MAP({1,2},LAMBDA(len,len+LEN("ab"))))',
     'SUM(_xlfn.MAP({1,2},_xlfn.LAMBDA(_xlpm.len,_xlpm.len+LEN("ab"))))', 7.0),
    ("=LET(_xlpm.x,2,x*2)", "_xlfn.LET(_xlpm.x,2,_xlpm.x*2)", 4.0),
    ("=LET(x,3,_xlpm.x+x)", "_xlfn.LET(_xlpm.x,3,_xlpm.x+_xlpm.x)", 6.0),
    ("=SUM(MAP({1,2},LAMBDA(_xlpm.v,v*10)))", "SUM(_xlfn.MAP({1,2},_xlfn.LAMBDA(_xlpm.v,_xlpm.v*10)))", 30.0),
]


def test_bound_names_and_calls_read_alike_live_and_saved():
    wb = vx.Workbook.open(xlsx_bytes(lambda book: None))
    cells = [f"A{i}" for i in range(1, len(BOUND) + 1)]
    wb.set_many(0, [(c, typed) for c, (typed, _, _) in zip(cells, BOUND)])
    assert [wb.value(0, c) for c in cells] == [v for _, _, v in BOUND]
    data = agrees_on_reopen(wb, cells)
    for c, (typed, stored, _) in zip(cells, BOUND):
        assert saved_formula(data, c) == stored, typed
        assert wb.formula(0, c) == typed[1:]


# ---- _xHHHH_ escapes ----

def test_only_lower_case_x_escapes_are_decoded():
    def build(book):
        s = book.active
        s["A1"] = "_X0000_"
        s["A2"] = "ID_X0041_"
        s["A3"] = "ID_x0041_"  # openpyxl writes it as is: the escape of "A"
        s["A4"] = '=LEN("_X0041_")'

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))
    assert [wb.value(0, c) for c in ("A1", "A2", "A3", "A4")] == ["_X0000_", "ID_X0041_", "IDA", 7.0]
    # Typed text holding what reads as an escape is written so that it reads back as typed.
    typed = {"B1": "_x0041_", "B2": "_X0041_", "B3": "a_x0000_b"}
    wb.set_many(0, list(typed.items()))
    data = wb.save()
    again = vx.Workbook.open(data)
    assert {c: again.value(0, c) for c in typed} == typed
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        strings = "".join(z.read(n).decode() for n in z.namelist() if n.endswith(".xml"))
    assert "_x005F_x0041_" in strings and "_X0041_" in strings and "_x005F_X0041_" not in strings


# ---- tables ----

def table_book(headers, rows, formulas, name="T1"):
    def build(book):
        s = book.active
        s.append(headers)
        for r in rows:
            s.append(r)
        end = openpyxl.utils.get_column_letter(len(headers))
        s.add_table(Table(displayName=name, ref=f"A1:{end}{len(rows) + 1}"))
        for cell, text in formulas.items():
            s[cell] = text

    return xlsx_bytes(build)


def saved_columns(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        part = next(n for n in z.namelist() if n.startswith("xl/tables/"))
        return re.findall(r'<tableColumn [^>]*name="([^"]*)"', z.read(part).decode())


def test_this_row_references_are_saved_in_the_file_form():
    data = table_book(["Item", "Qty", "Unit Price"], [["a", 2, 5], ["b", 3, 7]], {})
    wb = vx.Workbook.open_recalculated(data)
    typed = {"E2": "=T1[@Qty]*2", "E3": "=T1[@[Unit Price]]*T1[@Qty]", "F2": "=SUM(T1[@[Qty]:[Unit Price]])",
             "F3": "=T1[ @[Qty]]+1"}
    stored = {"E2": "T1[[#This Row],[Qty]]*2", "E3": "T1[[#This Row],[Unit Price]]*T1[[#This Row],[Qty]]",
              "F2": "SUM(T1[[#This Row],[Qty]:[Unit Price]])", "F3": "T1[[#This Row],[Qty]]+1"}
    wb.set_many(0, list(typed.items()))
    assert {c: wb.value(0, c) for c in typed} == {"E2": 4.0, "E3": 21.0, "F2": 7.0, "F3": 4.0}
    assert {c: wb.formula(0, c) for c in typed} == {c: t[1:] for c, t in typed.items()}
    saved = agrees_on_reopen(wb, list(typed))
    assert {c: saved_formula(saved, c) for c in typed} == stored


@pytest.mark.parametrize("formula, value", [
    ("=SUM(T[[the two ]])", 30.0),
    ("=SUM(T[the two ])", 30.0),
    ("=SUM(T[[one]:[the two ]])", 33.0),
    ("=SUM(T[[THE TWO ]])", 30.0),          # case ignored, spaces kept
    ("=SUM(T[the two])", "#REF!"),          # a name matches as written
])
def test_a_column_named_with_a_trailing_space_is_referenced(formula, value):
    wb = vx.Workbook.open(table_book(["one", "the two "], [[1, 10], [2, 20]], {}, name="T"))
    wb.set(0, "D1", formula)
    assert wb.value(0, "D1") == value
    agrees_on_reopen(wb, ["D1"])


HEADER = (["Item", "Qty", "Note"], [["a", 4, "x"], ["b", 5, "y"]],
          {"E1": "=SUM(T1[Qty])", "E2": "=SUM(T1[Amount])", "E3": "=T1[[#Headers],[Qty]]"})


def header_state(wb):
    return [wb.value(0, c) for c in ("E1", "E2")]


def rename_roads():
    def by_set(wb, cell, text):
        wb.set(0, cell, text)

    def by_many(wb, cell, text):
        wb.set_many(0, [(cell, text)])

    def by_json(wb, cell, text):
        edit = {"expectVersion": wb.version(), "steps": [{"op": "setCellInputs", "target": {
            "sheetId": "sheet:0", "range": {"kind": "a1", "a1": cell}}, "inputs": [[text]]}]}
        assert json.loads(wb.apply_edits_json(json.dumps(edit)))["ok"]

    def by_proposal(wb, cell, text):
        wb.accept_proposal(wb.propose("agent", [(0, cell, text)]).id)

    return [by_set, by_many, by_json, by_proposal]


@pytest.mark.parametrize("road", rename_roads(), ids=lambda f: f.__name__)
def test_a_typed_header_renames_the_column_in_the_workbook(road):
    wb = vx.Workbook.open_recalculated(table_book(*HEADER))
    assert header_state(wb) == [9.0, "#REF!"]
    road(wb, "B1", "Amount")
    renamed = [wb.value(0, c) for c in ("E1", "E2", "E3")]
    assert renamed == ["#REF!", 9.0, "#REF!"]
    wb.recalculate()
    assert [wb.value(0, c) for c in ("E1", "E2", "E3")] == renamed
    content = json.loads(wb.export_structured_json("{}"))["content"]
    assert [t["columns"] for t in content["sheets"][0]["tables"]] == [["Item", "Amount", "Note"]]
    data = agrees_on_reopen(wb, ["E1", "E2", "E3"])
    assert saved_columns(data) == ["Item", "Amount", "Note"]
    assert [t.tableColumns[1].name for t in read_back(data).worksheets[0].tables.values()] == ["Amount"]

    wb.undo()
    assert header_state(wb) == [9.0, "#REF!"]
    assert saved_columns(agrees_on_reopen(wb, ["E1", "E2"])) == ["Item", "Qty", "Note"]
    wb.redo()
    assert header_state(wb) == ["#REF!", 9.0]
    assert saved_columns(agrees_on_reopen(wb, ["E1", "E2"])) == ["Item", "Amount", "Note"]


@pytest.mark.parametrize("typed, columns, state", [
    ({"B1": ""}, ["Item", "Column2", "Note"], ["#REF!", "#REF!"]),
    ({"C1": "qty"}, ["Item", "Qty", "qty2"], [9.0, "#REF!"]),
    ({"A1": "Amount", "B1": "Amount"}, ["Amount2", "Amount", "Note"], ["#REF!", 9.0]),
])
def test_header_names_follow_the_save_rules_live(typed, columns, state):
    wb = vx.Workbook.open_recalculated(table_book(*HEADER))
    wb.set_many(0, list(typed.items()))
    assert header_state(wb) == state
    data = agrees_on_reopen(wb, ["E1", "E2"])
    assert saved_columns(data) == columns


def test_a_header_formula_names_its_column_by_its_value():
    wb = vx.Workbook.open_recalculated(table_book(*HEADER))
    wb.set_many(0, [("G1", "Am"), ("B1", '=G1&"ount"')])
    assert header_state(wb) == ["#REF!", 9.0]
    wb.set(0, "G1", "Qt")
    assert header_state(wb) == ["#REF!", "#REF!"]  # "Qtount"
    wb.recalculate()
    assert header_state(wb) == ["#REF!", "#REF!"]
    assert saved_columns(agrees_on_reopen(wb, ["E1", "E2"])) == ["Item", "Qtount", "Note"]
    wb.undo()
    assert header_state(wb) == ["#REF!", 9.0]


def test_a_typed_header_renames_the_column_on_every_replica():
    data = table_book(*HEADER)
    a = vx.Workbook.open_collaborative(data, client_id=101)
    b = vx.Workbook.open_collaborative(data, client_id=202)
    a.set(0, "B1", "Amount")
    b.apply_update(a.diff(b.state_vector()))
    assert header_state(a) == header_state(b) == ["#REF!", 9.0]
    assert saved_columns(b.save()) == ["Item", "Amount", "Note"]
    late = vx.Workbook.open_collaborative(data, client_id=303)
    late.apply_update(a.state_as_update())
    assert header_state(late) == ["#REF!", 9.0]
    a.undo()
    b.apply_update(a.diff(b.state_vector()))
    assert header_state(a) == header_state(b) == [9.0, "#REF!"]
