"""Style patches, number formats, JSON patchStyle steps, accepted proposals and
undo and redo give the results, undo results and saved bytes they gave when
each of them copied the workbook: every step of each sequence below, on a
workbook opened as read (stale cached values: the whole-recalculation
answers) and opened recalculated, is folded into two digests recorded from
that road: one of the outcomes, cell values and display texts, formulas,
last calculation, history depths and JSON answers; one of the saved bytes."""
import hashlib
import io
import json
import re
import zipfile

import pytest
import _vantreo_xlsx as vx

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
PARTS = {
    "[Content_Types].xml": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/></Types>',
    "_rels/.rels": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
    "xl/workbook.xml": f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook {NS} xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels": '<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/></Relationships>',
    "xl/styles.xml": f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><styleSheet {NS}><fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="3"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/><xf numFmtId="10" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>',
    "xl/worksheets/sheet1.xml": f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet {NS}><sheetData>'
        '<row r="1" spans="1:3"><c r="A1" s="1"><v>3</v></c><c r="B1"><f>A1*2</f><v>6</v></c><c r="C1" t="inlineStr"><is><t>text</t></is></c></row>'
        '<row r="2"><c r="A2" s="2"><v>0.5</v></c><c r="B2"><f>SUM(A1:A3)</f><v>10.5</v></c></row>'
        '<row r="3"><c r="A3"><v>7</v></c><c r="B3"><f>A3+1</f><v>999</v></c></row>'
        '<row r="9"><c r="A9"><v>1</v></c></row>'
        '</sheetData></worksheet>',
}


def fixture():
    # Fixed entry dates: the same package bytes, so the same saved bytes, on every run.
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in PARTS.items():
            z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), text)
    return out.getvalue()


READ = json.dumps({"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1:F9"}}]})


def state(wb, result):
    cells = json.loads(wb.read_cells_json(READ))["ranges"][0]["cells"]
    history = wb.history()
    return {
        "result": None if result is None else [list(result.changed), list(result.cycles), list(result.limited),
                                               result.applied],
        "cells": cells,
        "last": repr(wb.last_calculation()),
        "history": [history.undo_depth, history.redo_depth],
    }


def json_step(wb, op, a1, body):
    step = {"op": op, "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}}}
    return wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": [dict(step, **body)]}))


def write_and_patch(wb):
    steps = [{"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A4:B4"}},
              "inputs": [["4", "=A4*3"]]},
             {"op": "patchStyle", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A3:B4"}},
              "patch": {"bold": True}}]
    return wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": steps}))


def accept(wb):
    p = wb.propose("bot", [(0, "A3", "10"), (0, "C2", "=B3*2")])
    return wb.accept_proposal(p.id)


CASES = {
    "style": [lambda wb: wb.set_style(0, "A1:B2", bold=True, fill_color="#00ff00")],
    # A1 keeps its format.
    "style_kept_row": [lambda wb: wb.set_style(0, "A1:A2", bold=True)],
    "style_empty": [lambda wb: wb.set_style(0, "E5:F6", italic=True), lambda wb: wb.set_style(0, "E5:E5", italic=False)],
    "number_format": [lambda wb: wb.set_number_format(0, "A2:A3", "percent"),
                      lambda wb: wb.set_number_format(0, "B1:B3", "0.000")],
    "patch_json": [lambda wb: json_step(wb, "patchStyle", "A3:B3", {"patch": {"italic": True, "fontSize": 14}}),
                   lambda wb: json_step(wb, "setNumberFormat", "B1:B2", {"format": {"type": "percent"}})],
    # The patch formats the cells the same batch writes.
    "write_and_patch_json": [write_and_patch],
    "proposal": [accept],
    "set": [lambda wb: wb.set(0, "A1", "5"), lambda wb: wb.set(0, "C1", "=A1+B3")],
    # A restyled spilled cell stays the spill's; a typed one obstructs it.
    "spill": [lambda wb: wb.set(0, "D1", "=SEQUENCE(3)"), lambda wb: wb.set_style(0, "D2:D3", bold=True),
              lambda wb: wb.set(0, "D2", "x")],
    # Undo brings a cycle back after a whole recalculation settled the workbook.
    "cycle": [lambda wb: wb.set(0, "A6", "=A5+1"), lambda wb: wb.set(0, "A5", "=A6+1"), lambda wb: wb.set(0, "A5", "1"),
              lambda wb: wb.set_style(0, "A1", bold=True), lambda wb: wb.set_number_format(0, "A5:A6", "percent")],
    # A formula the engine does not evaluate is reported by every whole run.
    "limited": [lambda wb: wb.set(0, "C5", "=SUM(Sheet1:Sheet1!A1)"), lambda wb: wb.set_style(0, "A1", italic=True),
                lambda wb: wb.set(0, "C5", "2"), lambda wb: wb.set_style(0, "A2", italic=True)],
    "volatile": [lambda wb: wb.set(0, "C6", "=NOW()*0+A1"), lambda wb: wb.set_style(0, "C6", bold=True)],
}

# The spill sequence's saved bytes were recorded again once saves wrote
# SEQUENCE as _xlfn.SEQUENCE; its parts are otherwise the same. The spill,
# patch_json/0 and write_and_patch_json/0 traces were recorded again once the
# undo of a format edit gave back formats only: the spill keeps its values
# (no #SPILL!, no constant left in D2) and no stale cached value is typed back.
# Every trace was recorded again once format edits stopped recalculating and
# undo and redo stopped recalculating the whole workbook: on the workbook as
# read, its stale cached values stay through format edits and come back with
# an undo; a step restored exactly reports the cells it gave back.
# The spill's saved bytes were recorded again once a typed spill was saved
# with the dynamic-array mark and the metadata part it names.
# Every saved-bytes digest of a format edit was recorded again once a patch
# edited the cell's format as read (a bold default cell keeps the default
# font's name and size, a derived format keeps its xfId); the cycle traces
# too, once bold on a cell that is bold already made no step. The saved
# bytes of the format sequences were recorded again once a save left out the
# formats made since the open that no cell uses (only the styles part differs).
EXPECTED = {
    "cycle/0": ('2b5952acccba8316', '19f32a252b60e587'),
    "cycle/1": ('79757c00dc17c521', '8a194d991b8838c2'),
    "limited/0": ('ea1e3ac47868fbc5', '66d4e976a9759075'),
    "limited/1": ('3e5f9954a51f372b', '4638bc57fde8613e'),
    "number_format/0": ('41808eaa8999a631', '3e89d3d9d71cd625'),
    "number_format/1": ('f4148f35f83fa0b2', '95d9e63852a1a647'),
    "patch_json/0": ('0a7f01f8d42b799b', '5e5ef2b98ef97677'),
    "patch_json/1": ('3efaa2f151669eca', 'ffc70ada85aa97f1'),
    "proposal/0": ('d9bdfd3df8e2b468', '86b648c1a0bd066f'),
    "proposal/1": ('06c656563d0cfbff', '247d15c4b87e6a7f'),
    "set/0": ('2b51f57357668f0b', '9dd83c2b2da20030'),
    "set/1": ('81dce869c9b8eaf2', 'e644fa2068c1b168'),
    "spill/0": ('70ef6f0c586c2f88', 'd61a1288999b2bda'),
    "spill/1": ('3b08eb0487fa7bac', '2692dcd0773cb91e'),
    "style/0": ('23bc62bffb0be9b8', 'bc3680ece23f00dd'),
    "style/1": ('734e05dbbb7e8265', 'dc55b1d09d3854ef'),
    "style_empty/0": ('c766c1f3b23cd0c9', 'ac4bcedf24665fd9'),
    "style_empty/1": ('5be4861e1503703c', '7c82da55f8c57418'),
    "style_kept_row/0": ('23bc62bffb0be9b8', '519e8d993a56ddb2'),
    "style_kept_row/1": ('734e05dbbb7e8265', '138277a1f5bcb033'),
    "volatile/0": ('4afd130614e6ed7b', 'ee7c96cc5d67f929'),
    "volatile/1": ('e30bc6689e5c1d55', 'b435139383358fb7'),
    "write_and_patch_json/0": ('9a26e95c2da74769', 'cba34bdc50b54e26'),
    "write_and_patch_json/1": ('f5a5cbf885684335', '627c7a40576ae564'),
}


def trace(name, recalculated):
    data = fixture()
    wb = vx.Workbook.open_recalculated(data) if recalculated else vx.Workbook.open(data)
    states, saved = [state(wb, None)], [wb.save()]

    def record(result):
        s = state(wb, result if isinstance(result, vx.Mutation) else None)
        if isinstance(result, str):
            s["json"] = result
        states.append(s)
        saved.append(wb.save())

    ops = CASES[name]
    for op in ops:
        record(op(wb))
    for step in [wb.undo] * len(ops) + [wb.redo] * len(ops) + [wb.undo] * len(ops):
        record(step())
    # Version tokens are random per open.
    text = re.sub(r'[0-9a-f]{32}-[0-9]+', 'V', json.dumps(states, sort_keys=True))
    return (hashlib.sha256(text.encode()).hexdigest()[:16],
            hashlib.sha256(b"".join(hashlib.sha256(b).digest() for b in saved)).hexdigest()[:16])


@pytest.mark.parametrize("recalculated", [False, True], ids=["as_read", "recalculated"])
@pytest.mark.parametrize("name", sorted(CASES))
def test_results_undo_and_saved_bytes_as_before(name, recalculated):
    assert trace(name, recalculated) == EXPECTED[f"{name}/{int(recalculated)}"]


if __name__ == "__main__":
    # Prints the table above from the build on the path.
    for n in sorted(CASES):
        for rc in (False, True):
            print(f'    "{n}/{int(rc)}": {trace(n, rc)!r},')
