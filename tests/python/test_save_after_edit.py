"""A save after edits patches the rows the edits wrote and copies the others
as read: the saved package must reopen as the edited workbook, in our reader
and in openpyxl, whatever road wrote the edit."""
import io
import json
import zipfile

import openpyxl
import pytest

import _vantreo_xlsx as vx

ROWS = 60
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
WORDS = ["alpha", "beta", "gamma"]


def sheet_xml():
    rows = []
    for r in range(1, ROWS + 1):
        cells = [f'<c r="A{r}"><v>{r}</v></c>', f'<c r="B{r}" t="s"><v>{r % 3}</v></c>',
                 f'<c r="C{r}"><f>A{r}*2</f><v>{2 * r}</v></c>']
        if r == 11:
            cells.append('<c r="D11"><f t="shared" ref="D11:D13" si="0">A11+1</f><v>12</v></c>')
        elif r in (12, 13):
            cells.append(f'<c r="D{r}"><f t="shared" si="0"/><v>{r + 1}</v></c>')
        if r == 1:
            cells.append('<c r="E1"><f t="array" ref="E1:E3">A1:A3*10</f><v>10</v></c>')
            cells.append(f'<c r="F1"><f>SUM(A1:A{ROWS})</f><v>{ROWS * (ROWS + 1) // 2}</v></c>')
        elif r in (2, 3):
            cells.append(f'<c r="E{r}"><v>{10 * r}</v></c>')
        rows.append(f'<row r="{r}">' + "".join(cells) + "</row>\n")
    return (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="{MAIN}" xmlns:r="{REL}">'
            f'<sheetData>\n{"".join(rows)}</sheetData></worksheet>')


def package():
    sst = "".join(f"<si><t>{w}</t></si>" for w in WORDS)
    parts = {
        "[Content_Types].xml":
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
            '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
            '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
            '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
            "</Types>",
        "_rels/.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels":
            f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
            f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>'
            f'<Relationship Id="rId3" Type="{REL}/styles" Target="styles.xml"/></Relationships>',
        "xl/worksheets/sheet1.xml": sheet_xml(),
        "xl/sharedStrings.xml": f'<sst xmlns="{MAIN}" count="{len(WORDS)}" uniqueCount="{len(WORDS)}">{sst}</sst>',
        "xl/styles.xml":
            f'<styleSheet xmlns="{MAIN}"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
            '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>'
            '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
            '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
            '<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>'
            '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>',
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)
    return out.getvalue()


SOURCE = package()
ADDRESSES = [f"{c}{r}" for r in range(1, ROWS + 20) for c in "ABCDEF"]


def undo_after(*edits):
    def run(wb):
        for address, text in edits:
            wb.set(0, address, text)
        wb.undo()
    return run


def redo_after(*edits):
    def run(wb):
        undo_after(*edits)(wb)
        wb.redo()
    return run


def restyle(wb):
    wb.set_style(0, "A20:B21", bold=True, fill_color="#ffcc00")


def collaborative(wb):
    peer = vx.Workbook.open_collaborative(SOURCE)
    peer.apply_update(wb.diff(peer.state_vector()))
    peer.set(0, "A33", "333")
    peer.set(0, "B34", "from a peer")
    wb.apply_update(peer.diff(wb.state_vector()))


def json_batch(*steps):
    def run(wb):
        wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": list(steps)}))
    return run


def a1(text):
    return {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": text}}


CASES = {
    "top": lambda wb: wb.set(0, "A1", "-1"),
    "middle, a new text": lambda wb: wb.set(0, "B30", "hello"),
    "middle, a known text": lambda wb: wb.set(0, "A31", "gamma"),
    "bottom": lambda wb: wb.set(0, "A60", "6.25"),
    "past the end": lambda wb: wb.set(0, "F75", "75"),
    "cleared": lambda wb: wb.set(0, "A10", ""),
    "a formula entered": lambda wb: wb.set(0, "F40", "=A40*3"),
    "dependents recalculated in other rows": lambda wb: wb.set(0, "A5", "500"),
    "inside a shared formula": lambda wb: wb.set(0, "D12", "7"),
    # Part of an array is typed into only with its anchor.
    "inside an array formula": lambda wb: wb.set_many(0, [("E1", "=A1*10"), ("E2", "7")]),
    "restyled": restyle,
    "many rows at once": lambda wb: wb.set_many(0, [("A2", "2.5"), ("B44", "x"), ("A58", "58.5")]),
    "undone": undo_after(("A7", "70"), ("A8", "80")),
    "redone": redo_after(("A7", "70")),
    "a full recalculation": lambda wb: (wb.set(0, "A9", "90"), wb.recalculate()),
    "number formats": lambda wb: wb.set_number_format(0, "A56:A57", "0.00"),
    "an edit batch": json_batch(
        {"op": "setCellInputs", "target": a1("A45:B46"), "inputs": [["4.5", "y"], ["", "=A45*2"]]},
        {"op": "setNumberFormat", "target": a1("A50:A52"), "format": {"type": "custom", "pattern": "0.00"}},
        {"op": "patchStyle", "target": a1("B53:C54"), "patch": {"bold": True}}),
}


# What openpyxl must see of the style edits: cell -> (bold, number format).
STYLED = {
    "restyled": {"A20": (True, "General"), "B21": (True, "General"), "A22": (False, "General")},
    "number formats": {"A56": (False, "0.00"), "A57": (False, "0.00"), "A55": (False, "General")},
    "an edit batch": {"A50": (False, "0.00"), "A52": (False, "0.00"), "B53": (True, "General"),
                      "C54": (True, "General"), "A53": (False, "General")},
}


def expected_cells(wb):
    return {a: (wb.value(0, a), wb.formula(0, a)) for a in ADDRESSES}


def openpyxl_matches(saved, expected):
    book = openpyxl.load_workbook(io.BytesIO(saved))
    values = openpyxl.load_workbook(io.BytesIO(saved), data_only=True)
    sheet, cached = book.active, values.active
    for address, (value, formula) in expected.items():
        cell = sheet[address].value
        if formula is not None:
            text = cell.text if hasattr(cell, "text") else cell
            assert text == "=" + formula, address
            got = cached[address].value
        else:
            got = cell
        if isinstance(value, float) and not isinstance(got, bool) and got is not None:
            got = float(got)
        assert got == value, address


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("opener", [vx.Workbook.open, vx.Workbook.open_collaborative], ids=["plain", "collaborative"])
def test_save_after_edits_reopens_as_the_edited_workbook(name, opener):
    wb = opener(SOURCE)
    CASES[name](wb)
    expected = expected_cells(wb)
    saved = wb.save()
    again = vx.Workbook.open(saved)
    assert expected_cells(again) == expected
    openpyxl_matches(saved, expected)
    sheet = openpyxl.load_workbook(io.BytesIO(saved)).active
    for address, (bold, number_format) in STYLED.get(name, {}).items():
        assert (bool(sheet[address].font.b), sheet[address].number_format) == (bold, number_format), address
    # A second save after a further edit still carries the first one.
    wb.set(0, "F50", "50")
    expected = expected_cells(wb)
    assert expected_cells(vx.Workbook.open(wb.save())) == expected


def test_a_peer_update_is_saved():
    wb = vx.Workbook.open_collaborative(SOURCE)
    collaborative(wb)
    expected = expected_cells(wb)
    assert expected["A33"][0] == 333.0 and expected["B34"][0] == "from a peer"
    saved = wb.save()
    assert expected_cells(vx.Workbook.open(saved)) == expected
    openpyxl_matches(saved, expected)


def test_rows_not_written_keep_their_source_bytes():
    wb = vx.Workbook.open(SOURCE)
    wb.set(0, "A30", "-30")
    with zipfile.ZipFile(io.BytesIO(wb.save())) as z:
        saved = z.read("xl/worksheets/sheet1.xml").decode()
    source = sheet_xml()
    body = source[source.index("<sheetData>"):]
    for r in (2, 11, 29, 31, 60):  # row 1 holds a sum of column A
        row = body[body.index(f'<row r="{r}">'):]
        row = row[:row.index("</row>") + 6]
        assert row in saved, r
