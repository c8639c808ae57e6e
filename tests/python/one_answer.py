"""The one-answer harness: seeded random sequences of edits, undo, redo,
proposals and save-and-reopen over small workbooks holding spills, legacy
arrays, cycles, 3-D references, merges and shared formulas. After every step
the workbook must equal

  (a) itself after its own `recalculate()`,
  (b) `open_recalculated` of its save,
  (c) a replay of the net edits on a fresh open of what it was opened from.

Compared: values and formulas of a grid of cells on every sheet, and the array
ranges the save writes; for (c) the saved sheets too, with style indices
spelled out as the formats they stand for.

Documented exclusions:
- No volatile function is typed (their results move between runs by design).
- (b) compares formulas without the prefixes a save writes (`_xlfn.`,
  `_xlws.`, `_xlpm.`): a reopened file shows the stored text.
- (b) compares no formats: a save and reopen keeps them byte for byte, and
  (c) compares them through the saved sheets.

Used by test_one_answer.py (a few seeds in the suite) and by
scripts/one_answer_long.py (thousands, over several processes)."""
import io
import json
import random
import re
import xml.etree.ElementTree as ET
import zipfile

import _vantreo_xlsx as vx
from conftest import with_metadata_part

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships"
SHEET_CT = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"
BOOK_CT = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"


def book(sheets):
    """A package of `sheets`: a list of (name, {row: cells xml}, tail xml)."""
    types = "".join(f'<Override PartName="/xl/worksheets/sheet{i + 1}.xml" ContentType="{SHEET_CT}"/>'
                    for i in range(len(sheets)))
    content_types = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                     '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                     f'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                     '<Default Extension="xml" ContentType="application/xml"/>'
                     f'<Override PartName="/xl/workbook.xml" ContentType="{BOOK_CT}"/>{types}</Types>')
    root_rels = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="{PKG_REL}">'
                 f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    entries = "".join(f'<sheet name="{name}" sheetId="{i + 1}" r:id="rId{i + 1}"/>'
                      for i, (name, _, _) in enumerate(sheets))
    workbook = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook xmlns="{NS}" '
                f'xmlns:r="{REL}"><sheets>{entries}</sheets></workbook>')
    rels = "".join(f'<Relationship Id="rId{i + 1}" Type="{REL}/worksheet" Target="worksheets/sheet{i + 1}.xml"/>'
                   for i in range(len(sheets)))
    workbook_rels = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                     f'<Relationships xmlns="{PKG_REL}">{rels}</Relationships>')
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types)
        z.writestr("_rels/.rels", root_rels)
        z.writestr("xl/workbook.xml", workbook)
        z.writestr("xl/_rels/workbook.xml.rels", workbook_rels)
        for i, (_, rows, tail) in enumerate(sheets):
            body = "".join(f'<row r="{r}">{cells}</row>' for r, cells in sorted(rows.items()))
            z.writestr(f"xl/worksheets/sheet{i + 1}.xml",
                       f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet xmlns="{NS}">'
                       f'<sheetData>{body}</sheetData>{tail}</worksheet>')
    return out.getvalue()


def num(ref, v):
    return f'<c r="{ref}"><v>{v}</v></c>'


def text(ref, s):
    return f'<c r="{ref}" t="inlineStr"><is><t>{s}</t></is></c>'


def formula(ref, f, v=0, kind=""):
    return f'<c r="{ref}"{kind}><f>{f}</f><v>{v}</v></c>'


def array(ref, area, f, v=0, dynamic=False):
    mark = ' cm="1"' if dynamic else ""
    return f'<c r="{ref}"{mark}><f t="array" ref="{area}">{f}</f><v>{v}</v></c>'


# Spills (dynamic arrays, as Excel marks them) that grow, shrink to equal
# values, collide and read their own area.
SPILLS = with_metadata_part(book([("Sheet1", {
    1: num("A1", 2) + text("B1", "no") + array("C1", "C1", "_xlfn._xlws.FILTER(B1:B3,B1:B3=\"yes\")", 0, True),
    2: num("A2", 3) + text("B2", "yes"),
    3: num("A3", 1) + text("B3", "yes") + array("F3", "F3", "_xlfn.SEQUENCE(A1,A2)", 1, True),
    4: num("A4", 4),
    5: num("A5", 2),
}, "")]))

# Legacy arrays: one over D1:E2, a single-value one over G1:G2, one read by a
# cyclic MMULT; shared formulas and a merge beside them.
ARRAYS = book([("Sheet1", {
    1: num("A1", 1) + num("B1", 2) + array("D1", "D1:E2", "A1:B2*10", 10) + num("E1", 20)
       + array("G1", "G1:G2", "A1*10", 10) + '<c r="C1"><f t="shared" ref="C1:C3" si="0">A1+1</f><v>2</v></c>',
    2: num("A2", 3) + num("B2", 4) + num("D2", 30) + num("E2", 40) + num("G2", 10)
       + '<c r="C2"><f t="shared" si="0"/><v>4</v></c>',
    3: num("A3", 5) + '<c r="C3"><f t="shared" si="0"/><v>6</v></c>'
       + array("E3", "E3:F4", "MMULT(D1:E2,E3:F4)", 0) + num("F3", 0),
    4: num("E4", 0) + num("F4", 0),
}, '<mergeCells count="1"><mergeCell ref="F6:G7"/></mergeCells>')])

# A cycle read from a file, with cached values, and a reader of it.
CYCLES = book([("Sheet1", {
    1: formula("A1", "B1+1", 0) + formula("B1", "A1", 0) + num("C1", 2),
    2: formula("A2", "A1*2", 0) + num("B2", 5),
}, "")])

# A 3-D reference (kept with its cached value) over two sheets.
THREE_D = book([
    ("Sheet1", {1: formula("A1", "SUM(Sheet1:Sheet2!B1)", 5) + num("B1", 2) + num("C1", 3),
                2: formula("A2", "A1*2", 10)}, ""),
    ("Sheet2", {1: num("A1", 4) + num("B1", 3)}, ""),
])

# The cached values a file holds are the ones a full recalculation gives (as
# Excel saves them), so that a plain open already shows one answer.
FIXTURES = {name: vx.Workbook.open_recalculated(data).save()
            for name, data in {"spills": SPILLS, "arrays": ARRAYS, "cycles": CYCLES, "three_d": THREE_D}.items()}

CELLS = [f"{c}{r}" for c in "ABCDEFGH" for r in range(1, 7)]
INPUTS = [
    "7", "3", "2", "-0", "yes", "no", "", "x", "TRUE",
    "=SEQUENCE(3)", "=SEQUENCE(2,2)", "=SEQUENCE(A1)", "=SEQUENCE(A1,A2)", "=SEQUENCE(1,A5)",
    "=FILTER(B1:B3,B1:B3=\"yes\")", "=UNIQUE(A1:A5)", "=TRANSPOSE(A1:C1)", "=SORT(A1:A5)",
    "=A1+1", "=B1*2", "=A2*B2", "=SUM(D1:E2)", "=LEN(A1:A3)", "=A1:A3*1", "=F1+1", "=C1",
    "=MMULT(D1:E2,D1:E2)", "=A1*-0", "=IFERROR(C1,0)", "=COUNT(A:A)",
]
RANGES = ["A1:B2", "D1:E2", "C1:C3", "F3:G4", "A1:H6", "E2"]


def strip_prefixes(f):
    return None if f is None else re.sub(r"_xlfn\.|_xlws\.|_xlpm\.", "", f)


def sheet_count(wb):
    return wb.sheet_count


def grid(wb, prefixes=True):
    out = {}
    for s in range(sheet_count(wb)):
        for r in range(1, 9):
            for c in "ABCDEFGH":
                ref = f"{c}{r}"
                f = wb.formula(s, ref)
                out[(s, ref)] = (repr(wb.value(s, ref)), f if prefixes else strip_prefixes(f))
    return out


def formats(z):
    """Each style index's format spelled out: an undone step leaves the formats
    it added in the style table, so indices alone differ from a replay."""
    if "xl/styles.xml" not in z.namelist():
        return {}
    ns = {"m": NS}
    root = ET.fromstring(z.read("xl/styles.xml"))
    parts = {}
    for group, tag in (("fonts", "font"), ("fills", "fill"), ("borders", "border")):
        node = root.find(f"m:{group}", ns)
        parts[tag] = [ET.tostring(e) for e in node.findall(f"m:{tag}", ns)] if node is not None else []
    codes = {}
    node = root.find("m:numFmts", ns)
    if node is not None:
        for e in node.findall("m:numFmt", ns):
            codes[e.get("numFmtId")] = e.get("formatCode")
    out = {}
    node = root.find("m:cellXfs", ns)
    for i, xf in enumerate(node.findall("m:xf", ns) if node is not None else []):
        a = dict(xf.attrib)
        for tag in ("font", "fill", "border"):
            k = tag + "Id"
            if k in a and int(a[k]) < len(parts[tag]):
                a[k] = parts[tag][int(a[k])]
        if a.get("numFmtId") in codes:
            a["numFmtId"] = codes[a["numFmtId"]]
        a.pop("applyNumberFormat", None), a.pop("applyFont", None)
        out[str(i)] = repr(sorted(a.items()) + [ET.tostring(c) for c in xf])
    return out


def saved_sheets(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        table = formats(z)
        names = sorted(n for n in z.namelist() if re.fullmatch(r"xl/worksheets/sheet[0-9]+\.xml", n))
        texts = [z.read(n).decode() for n in names]
    return [re.sub(r' s="([0-9]+)"', lambda m: f' s="{table.get(m.group(1), m.group(1))}"', t) for t in texts]


def arrays_of(data):
    return [sorted(re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*><f t="array" ref="([^"]+)"', t))
            for t in saved_sheets(data)]


def json_batch(wb, a1, inputs):
    req = {"expectVersion": wb.version(), "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}},
         "inputs": inputs}]}
    return json.loads(wb.apply_edits_json(json.dumps(req)))


def random_edit(rnd):
    kind = rnd.randrange(8)
    cell = rnd.choice(CELLS)
    value = rnd.choice(INPUTS)
    if kind == 0 or kind == 7:
        return ("set", cell, value)
    if kind == 1:
        return ("set_many", tuple((rnd.choice(CELLS), rnd.choice(INPUTS)) for _ in range(rnd.randint(1, 3))))
    if kind == 2:
        return ("set_style", rnd.choice(RANGES + [cell]), rnd.choice([True, False]))
    if kind == 3:
        return ("set_number_format", rnd.choice(RANGES + [cell]), rnd.choice(["0.00", "percent", "General"]))
    if kind == 4:
        col, row = cell[0], int(cell[1:])
        if rnd.random() < 0.5 and row < 6:
            return ("json", f"{cell}:{col}{row + 1}", ((value,), (rnd.choice(INPUTS),)))
        return ("json", cell, ((value,),))
    if kind == 5:
        return ("accept", tuple((rnd.choice(CELLS), rnd.choice(INPUTS)) for _ in range(rnd.randint(1, 2))))
    return ("reject", ((cell, value),))


def apply(wb, edit):
    """Applies an edit; whether it made a history step. Typing into part of a
    legacy array is refused on every road, nothing applied."""
    depth = wb.history().undo_depth
    try:
        apply_edit(wb, edit)
    except vx.XlsxError as e:
        if "is filled by an array formula" not in str(e):
            raise
        assert wb.history().undo_depth == depth
    return wb.history().undo_depth > depth


def apply_edit(wb, edit):
    kind = edit[0]
    if kind == "set":
        wb.set(0, edit[1], edit[2])
    elif kind == "set_many":
        wb.set_many(0, list(edit[1]))
    elif kind == "set_style":
        wb.set_style(0, edit[1], bold=edit[2])
    elif kind == "set_number_format":
        wb.set_number_format(0, edit[1], edit[2])
    elif kind == "json":
        json_batch(wb, edit[1], [list(r) for r in edit[2]])
    elif kind == "accept":
        p = wb.propose("bot", [(0, c, v) for c, v in edit[1]])
        wb.accept_proposal(p.id)
    elif kind == "reject":
        p = wb.propose("bot", [(0, c, v) for c, v in edit[1]])
        wb.reject_proposal(p.id)


class Difference(AssertionError):
    pass


def check(wb, base, done, where, recalc=True):
    """Compares the workbook with the three other answers; raises Difference.
    `recalc` False leaves out (a), so that a sequence also runs on state no
    full recalculation has settled."""
    saved = wb.save()
    here = (grid(wb), arrays_of(saved), saved_sheets(saved))
    reopened = vx.Workbook.open_recalculated(saved)
    if (grid(reopened, False), arrays_of(reopened.save())) != (grid(wb, False), here[1]):
        raise Difference(f"{where}: open_recalculated of the save differs",
                         _diff(grid(wb, False), grid(reopened, False)), here[1], arrays_of(reopened.save()))
    fresh = vx.Workbook.open(base)
    for edit in done:
        apply(fresh, edit)
    fs = fresh.save()
    there = (grid(fresh), arrays_of(fs), saved_sheets(fs))
    if there != here:
        raise Difference(f"{where}: a replay of the net edits differs", _diff(here[0], there[0]), here[1], there[1])
    if not recalc:
        return
    wb.recalculate()
    after = wb.save()
    if (grid(wb), arrays_of(after), saved_sheets(after)) != here:
        raise Difference(f"{where}: recalculate() changed the workbook", _diff(here[0], grid(wb)), here[1],
                         arrays_of(after))


def _diff(a, b):
    return {k: (a.get(k), b.get(k)) for k in sorted(set(a) | set(b), key=str) if a.get(k) != b.get(k)}


def run_sequence(seed, steps=16):
    """One seeded sequence; raises Difference with the steps so far."""
    rnd = random.Random(seed)
    name = sorted(FIXTURES)[seed % len(FIXTURES)]
    base = FIXTURES[name]
    wb = vx.Workbook.open(base)
    done, undone, log = [], [], []
    for i in range(steps):
        roll = rnd.random()
        if roll < 0.18 and done:
            wb.undo()
            undone.append(done.pop())
            log.append("undo")
        elif roll < 0.3 and undone:
            wb.redo()
            done.append(undone.pop())
            log.append("redo")
        elif roll < 0.36:
            # Save and reopen: the reopened file is the new base.
            base = wb.save()
            wb = vx.Workbook.open(base)
            done, undone = [], []
            log.append("reopen")
        else:
            edit = random_edit(rnd)
            log.append(edit)
            if apply(wb, edit):
                done.append(edit)
                undone.clear()
        try:
            check(wb, base, done, f"seed {seed} ({name}) step {i}", recalc=rnd.random() < 0.5)
        except Difference as e:
            raise Difference(*e.args, log) from None
