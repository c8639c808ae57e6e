"""The one-answer harness: seeded random sequences of steps over small
workbooks, each step taken at once by every road on twin workbooks opened
from the same package.

Workbooks (FIXTURES; `settled` says whether the values the file caches are
the ones a full recalculation gives):
- spills: dynamic arrays that grow, shrink, collide and read their own
  area, cached as a spreadsheet caches them; spills_plain: the same formulas
  written as plain ones, with stale cached values (zeros).
- arrays, cycles, three_d: legacy arrays, shared formulas and a merge; a
  cycle; a 3-D reference. Cached values are those of the engine's own
  recalculation.
- legacy: file arrays without the dynamic-array marker whose recorded range
  is smaller than, larger than and equal to their result (a single value, a
  one-row and a one-column result that repeat, cells beyond the result),
  cached as a spreadsheet caches them; legacy_bare: the same without any
  cached value (as openpyxl writes them).
- dynamic: file arrays with the dynamic-array marker (`cm` naming the XLDAPR
  metadata of xl/metadata.xml) whose areas can meet, merges in their paths,
  OFFSET and INDIRECT that cycles can run through, whole-column references;
  dynamic_bare: the same without cached values.
- spill_cycles: cycles through spill and array areas (an anchor reading its
  own area through another cell, two spills feeding each other's areas,
  readers of an area a cycle clears), one running across two sheets, with
  the cached values of the engine's own recalculation; the typed inputs
  make, break and retype such cycles on every workbook.
- openpyxl: written by openpyxl itself (no cached values): a legacy array,
  a real table part and a merge where typed spills land, plain FREQUENCY and
  TREND, a cycle through OFFSET, whole-column references.

Steps: writes of one to three cells (among them a rewrite of an array's
anchor with a value typed into its old area, and typing into a member of an
array), `set_style`, `set_number_format`, proposals rejected, undo, redo,
save and reopen, and a full recalculation of a file not settled yet. A write
goes through `set` (one cell) or `set_many`, a JSON batch
(`apply_edits_json`) and an accepted proposal; a style through `set_style`
and JSON `patchStyle`; a number format through `set_number_format` and JSON
`setNumberFormat`.

After every step:
- the roads agree: the twins are equal and made the same outcome (a history
  step, nothing, or a refusal); typing into a member of an array without the
  dynamic-array marker, its anchor left alone, is refused (or changes
  nothing) on every road; a step that made no history step changed nothing;
  a proposal's preview shows what accepting committed;
- no cell of a saved array of more than one cell is held by another such
  array, a merge or a table (what all roads agree on can still be wrong);
- an undo gives back the workbook before the step, a redo the one after it;
- once the workbook is settled (opened recalculated, or recalculated since):
  it equals (a) itself after its own `recalculate()` (checked on about half
  of the steps, so that sequences also run on state no full recalculation
  settled) and (b) `open_recalculated` of its save. A file whose cached
  values are stale or missing equals its `recalculate()` only once
  recalculated; before that, every road and undo must still agree.
At the end every step is undone back to the start, then redone to the end,
each compared with the workbook it should give.

Compared: values and formulas of A1:J12 and a row further down on every
sheet, the array ranges of the save with their dynamic-array marker, and the
saved sheets with style indices spelled out as the formats they stand for.

Documented choices (shapes or comparisons left out):
- No RAND-like function is typed: their results move between runs by design.
  OFFSET and INDIRECT are, over and inside cycles: their results do not.
- A step never writes one cell twice: a JSON batch refuses overlapping
  steps, so such a step has no JSON twin.
- Edits go to the first sheet; the others are read, recalculated and saved.
- An undo never goes back past a full recalculation of a file that was not
  settled: what such an undo gives back is not one workbook (the cells the
  recalculation moved were not the step's).
- A style step has no proposal road (proposals carry cell inputs only).
- A JSON batch refuses a target that touches an array formula or a merged
  range's covered cell, as its API says: its twin takes the direct road
  there (typing into a legacy array's member aside, which all roads refuse).
- (b) compares formulas without the prefixes a save writes (`_xlfn.`,
  `_xlws.`, `_xlpm.`): a reopened file shows the stored text; and no formats:
  a save and reopen keeps them byte for byte, and the twins compare them
  through the saved sheets.
- A spill sized, directly or through other formulas, by a formula that
  reads a whole column or row of its sheet (`A1` `=MAX(ROW(A:A))`, `A6`
  `=SEQUENCE(A1)`) has no settled value: the whole column is read as far
  as the sheet's cells go, so each spill moves what sizes it, and every
  recalculation stops after a few rounds (the README says so). While the
  first sheet holds one (`feeds_its_size`), the workbook counts as not
  settled: roads, undo and redo are compared, (a) and (b) are not, until a
  full recalculation once it is gone.
- Collaborative replicas are test_collab_one_answer.py's.

Used by test_one_answer.py (a few seeds in the suite) and by
scripts/one_answer_long.py (many, over several processes, other seeds)."""
import io
import json
import posixpath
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


def book(sheets, metadata=False):
    """A package of `sheets`: a list of (name, {row: cells xml}, tail xml);
    `metadata` adds the dynamic-array cell metadata that `cm="1"` names."""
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
    return with_metadata_part(out.getvalue()) if metadata else out.getvalue()


def num(ref, v):
    return f'<c r="{ref}"><v>{v}</v></c>'


def text(ref, s):
    return f'<c r="{ref}" t="inlineStr"><is><t>{s}</t></is></c>'


def formula(ref, f, v=0, kind=""):
    return f'<c r="{ref}"{kind}><f>{f}</f><v>{v}</v></c>'


def array(ref, area, f, v=0, attrs=""):
    return f'<c r="{ref}"{attrs}><f t="array" ref="{area}">{f}</f><v>{v}</v></c>'


def dynamic(ref, area, f, v=0, attrs=""):
    """An array formula carrying the dynamic-array marker."""
    return array(ref, area, f, v, ' cm="1"' + attrs)


def error(ref, e):
    return f'<c r="{ref}" t="e"><v>{e}</v></c>'


def uncached(data):
    """`data` as a writer that caches no value would have written it: no <v>
    in formula cells, no cells for an array's other members."""
    def bare(sheet):
        members = set()
        for anchor, area in re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*><f t="array" ref="([^"]+)"', sheet):
            members |= set(cells_of(area)) - {anchor}

        def cell(m):
            ref, attrs, body = m.groups()
            if ref in members:
                return ""
            if "<f" not in body:
                return m.group(0)
            attrs = re.sub(r' t="[a-z]+"', "", attrs)
            return f'<c r="{ref}"{attrs}>{re.sub(r"<v>.*?</v>|<v */>", "", body)}</c>'
        return re.sub(r'<c r="([A-Z]+[0-9]+)"([^>]*)>(.*?)</c>', cell, sheet)

    return rewrite(data, bare)


def rewrite(data, change):
    """`data` with the text of every sheet part passed through `change`."""
    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in src.namelist():
            body = src.read(name)
            if re.fullmatch(r"xl/worksheets/sheet[0-9]+\.xml", name):
                body = change(body.decode()).encode()
            z.writestr(name, body)
    return out.getvalue()


def cells_of(area):
    """The A1 names of the cells of a range."""
    def number(letters):
        n = 0
        for ch in letters:
            n = n * 26 + ord(ch) - 64
        return n

    def letters(n):
        out = ""
        while n:
            n, rest = divmod(n - 1, 26)
            out = chr(65 + rest) + out
        return out

    first, _, last = area.partition(":")
    (c1, r1), (c2, r2) = (re.fullmatch(r"([A-Z]+)([0-9]+)", a).groups() for a in (first, last or first))
    return [f"{letters(c)}{r}" for r in range(int(r1), int(r2) + 1) for c in range(number(c1), number(c2) + 1)]


# ---- workbooks

# Spills that grow, shrink to equal values, collide and read their own area:
# dynamic arrays with the values a spreadsheet caches.
SPILLS = book([("Sheet1", {
    1: num("A1", 2) + text("B1", "no")
       + dynamic("C1", "C1:C2", "_xlfn._xlws.FILTER(B1:B3,B1:B3=\"yes\")", "yes", ' t="str"'),
    2: num("A2", 3) + text("B2", "yes") + text("C2", "yes"),
    3: num("A3", 1) + text("B3", "yes") + dynamic("F3", "F3:H4", "_xlfn.SEQUENCE(A1,A2)", 1) + num("G3", 2)
       + num("H3", 3),
    4: num("A4", 4) + num("F4", 4) + num("G4", 5) + num("H4", 6),
    5: num("A5", 2),
}, "")], metadata=True)

# The same written as plain formulas, with stale cached values: a file's
# plain formula gives one value.
SPILLS_PLAIN = book([("Sheet1", {
    1: num("A1", 2) + text("B1", "no") + formula("C1", "_xlfn._xlws.FILTER(B1:B3,B1:B3=\"yes\")", 0),
    2: num("A2", 3) + text("B2", "yes"),
    3: num("A3", 1) + text("B3", "yes") + formula("F3", "_xlfn.SEQUENCE(A1,A2)", 1),
    4: num("A4", 4),
    5: num("A5", 2),
}, "")])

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

# Legacy arrays whose recorded range is smaller than their result (D1, and
# D7:E7 one row of a column), larger (D3:D5 ends in #N/A; F1:G3 repeats a row
# down, H1:I2 a column across, F5:F6 one value) and equal to it (H4:I5),
# cached as a spreadsheet fills them. E1 holds a value where D1's result
# would spill.
LEGACY = book([("Sheet1", {
    1: num("A1", 1) + num("B1", 2) + array("D1", "D1", "A1:B2*10", 10) + num("E1", 5)
       + array("F1", "F1:G3", "A1:B1+0", 1) + num("G1", 2) + array("H1", "H1:I2", "A1:A2*1", 1) + num("I1", 1),
    2: num("A2", 3) + num("B2", 4) + num("F2", 1) + num("G2", 2) + num("H2", 3) + num("I2", 3),
    3: num("A3", 5) + array("D3", "D3:D5", "A1:A2*2", 2) + num("F3", 1) + num("G3", 2),
    4: num("D4", 6) + array("H4", "H4:I5", "A1:B2", 1) + num("I4", 2),
    5: error("D5", "#N/A") + array("F5", "F5:F6", "A1*10", 10) + num("H5", 3) + num("I5", 4),
    6: num("F6", 10),
    7: array("D7", "D7:E7", "A1:A2*1", 1) + num("E7", 1),
}, "")])

# Dynamic arrays read from a file: C1 (down) and B3 (across) meet at C3 when
# A5 grows; E1 runs into the merge G1:H2, E3 into the merge E6:F7. G4 sums
# D7:D8 through OFFSET, D8 sums A1:A3 through INDIRECT (typing a reader of
# them into A1:A3 or D7 closes a cycle through them); G6 and H6 read all of
# column A, whose used rows end at row 8.
DYNAMIC = book([("Sheet1", {
    1: num("A1", 3) + text("B1", "no") + dynamic("C1", "C1:C2", "_xlfn.SEQUENCE(A5)", 1)
       + dynamic("E1", "E1:F1", "_xlfn.SEQUENCE(1,A5)", 1) + num("F1", 2),
    2: num("A2", 2) + text("B2", "yes") + num("C2", 2),
    3: num("A3", 1) + dynamic("B3", "B3:C3", "_xlfn.SEQUENCE(1,A5)", 1) + num("C3", 2)
       + dynamic("E3", "E3:E4", "_xlfn.SEQUENCE(A2)", 1),
    4: num("A4", 4) + num("E4", 2) + formula("G4", "SUM(OFFSET(D7,0,0,A2,1))", 7),
    5: num("A5", 2),
    6: formula("G6", "MAX(ROW(A:A))", 8) + formula("H6", 'SUMPRODUCT(--(A:A=""))', 3),
    7: num("D7", 1),
    8: formula("D8", 'SUM(INDIRECT("A1:A3"))', 6),
}, '<mergeCells count="2"><mergeCell ref="G1:H2"/><mergeCell ref="E6:F7"/></mergeCells>')], metadata=True)

# Cycles through spill and array areas, over two sheets (with the cached
# values of the engine's own recalculation): A4 reads D2 of D1's area and D1
# reads A4; B2 is sized by D1 of C1's area and C1 reads C2 of B2's; F1
# spills over F2, which G1 reads; the legacy array E6:F7 is read by H6;
# Sheet2!A1 reads D2 and Sheet1!H1 reads it back, so that D1 typed to read
# H1 closes a cycle across the sheets. Typing breaks and remakes them.
SPILL_CYCLES = book([
    ("Sheet1", {
        1: num("A1", 2) + num("B1", 2) + dynamic("C1", "C1", "_xlfn.HSTACK(C2,B1)")
           + dynamic("D1", "D1", "_xlfn.SEQUENCE(3)+A4") + dynamic("F1", "F1", "_xlfn.SEQUENCE(3)")
           + formula("G1", "F2+1") + formula("H1", "Sheet2!A1+1"),
        2: num("A2", 3) + dynamic("B2", "B2", "_xlfn.SEQUENCE(1,D1)"),
        4: dynamic("A4", "A4", "_xlfn.SEQUENCE(1,2)+D2"),
        6: array("E6", "E6:F7", "A1:B2*1") + formula("H6", "F7+1"),
    }, ""),
    ("Sheet2", {1: formula("A1", "Sheet1!D2") + dynamic("B1", "B1", "_xlfn.SEQUENCE(2)+Sheet1!G1")}, ""),
], metadata=True)


def openpyxl_book():
    """Written by openpyxl: E4:E5 a legacy array where D5's typed spills go,
    a table over B6:C8 with empty data rows beside A7, a merge over F6:G7,
    plain FREQUENCY and TREND that a spreadsheet computes as one value, a
    cycle through OFFSET (C2, C3), OFFSET and INDIRECT over A1:A3 and
    whole-column references."""
    import openpyxl
    from openpyxl.worksheet.formula import ArrayFormula
    from openpyxl.worksheet.table import Table

    wb = openpyxl.Workbook()
    ws = wb.active
    for r, (a, b) in enumerate([(1, "yes"), (2, "no"), (3, "yes")], 1):
        ws.cell(r, 1, a), ws.cell(r, 2, b)
    ws["A5"] = 2
    ws["E4"] = ArrayFormula("E4:E5", "=A1:A2*1")
    ws["G1"], ws["H1"], ws["H2"] = "=FREQUENCY(A1:A3,H1:H2)", 1, 2
    ws["G3"] = "=TREND(A1:A3)"
    ws["C2"], ws["C3"] = "=C3+1", "=SUM(OFFSET(C2,0,0,1,1))"
    ws["D1"], ws["D2"] = "=SUM(OFFSET(A1,0,0,A2,1))", '=SUM(INDIRECT("A1:A3"))'
    ws["H4"], ws["H5"] = "=MAX(ROW(A:A))", '=SUMPRODUCT(--(A:A=""))'
    ws["B6"], ws["C6"] = "h1", "h2"
    ws.add_table(Table(displayName="T1", ref="B6:C8"))
    ws.merge_cells("F6:G7")
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def _fixtures():
    settled = {name: vx.Workbook.open_recalculated(data).save()
               for name, data in {"arrays": ARRAYS, "cycles": CYCLES, "three_d": THREE_D,
                                  "spill_cycles": SPILL_CYCLES}.items()}
    out = {name: (data, True) for name, data in settled.items()}
    out.update({"spills": (SPILLS, True), "spills_plain": (SPILLS_PLAIN, False),
                "legacy": (LEGACY, True), "legacy_bare": (uncached(LEGACY), False),
                "dynamic": (DYNAMIC, True), "dynamic_bare": (uncached(DYNAMIC), False),
                "openpyxl": (openpyxl_book(), False)})
    return out


# name -> (package, whether its cached values are those of a full recalculation)
FIXTURES = _fixtures()

CELLS = [f"{c}{r}" for c in "ABCDEFGH" for r in range(1, 9)] + ["A12", "B20"]
INPUTS = [
    "7", "3", "2", "-0", "yes", "no", "", "x", "TRUE",
    "=SEQUENCE(3)", "=SEQUENCE(2,2)", "=SEQUENCE(1,3)", "=SEQUENCE(A1)", "=SEQUENCE(A1,A2)", "=SEQUENCE(1,A5)",
    "=FILTER(B1:B3,B1:B3=\"yes\")", "=UNIQUE(A1:A5)", "=TRANSPOSE(A1:C1)", "=SORT(A1:A5)", "=SORT(B2:E4)",
    "=SEQUENCE(3,1,D3)", "=A1+1", "=B1*2", "=A2*B2", "=SUM(D1:E2)", "=LEN(A1:A3)", "=A1:A3*1", "=F1+1", "=C1",
    "=D6+1", "=MMULT(D1:E2,D1:E2)", "=A1*-0", "=IFERROR(C1,0)", "=COUNT(A:A)", "=MAX(ROW(A:A))",
    "=SUMPRODUCT(--(A:A=\"\"))", "=SUM(OFFSET(A1,0,0,A2,1))", "=SUM(INDIRECT(\"A1:A3\"))", "=OFFSET(C1,1,0)",
    "=INDIRECT(\"D\"&A2)", "=SEQUENCE(2)+OFFSET(A1,0,0)",
    # Cycles through spill areas: an anchor that reads its own area directly
    # or through another cell, two spills feeding each other's areas, readers
    # of an area a cycle clears, and a cell of the other sheet.
    "=SEQUENCE(3)+A4", "=SEQUENCE(1,2)+D2", "=HSTACK(C2,B1)", "=SEQUENCE(1,D1)", "=VSTACK(A1,1)",
    "=SEQUENCE(1,E2+1)", "=HSTACK(E1:E2,D1:D2)", "=A2+1", "=ISERROR(INDIRECT(\"A2\"))", "=SEQUENCE(3)+H1",
    "=Sheet2!A1+1",
]
RANGES = ["A1:B2", "D1:E2", "C1:C3", "F3:G4", "A1:H8", "E2"]
FORMATS = ["0.00", "percent", "automatic"]
GRID = [f"{c}{r}" for r in list(range(1, 13)) + [20] for c in "ABCDEFGHIJ"]


# ---- what is compared

def strip_prefixes(f):
    return None if f is None else re.sub(r"_xlfn\.|_xlws\.|_xlpm\.", "", f)


def grid(wb, prefixes=True):
    out = {}
    for s in range(wb.sheet_count):
        for ref in GRID:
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


def saved_sheets(data, spelled=True):
    """The sheet parts' texts, style indices spelled out unless told."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        table = formats(z) if spelled else {}
        names = sorted(n for n in z.namelist() if re.fullmatch(r"xl/worksheets/sheet[0-9]+\.xml", n))
        texts = [z.read(n).decode() for n in names]
    return [re.sub(r' s="([0-9]+)"', lambda m: f' s="{table.get(m.group(1), m.group(1))}"', t) for t in texts]


def arrays_of(data):
    """Per sheet, the saved array formulas: (anchor, range), with "dynamic"
    after them when the cell carries the dynamic-array marker."""
    out = []
    for t in saved_sheets(data, False):
        found = re.findall(r'<c r="([A-Z]+[0-9]+)"([^>]*)><f t="array" ref="([^"]+)"', t)
        out.append(sorted((a, r) + (("dynamic",) if " cm=" in attrs else ()) for a, attrs, r in found))
    return out


def held_twice(data):
    """Per sheet, the cells that a saved array of more than one cell holds
    together with another such array, a merge or a table: no spill takes a
    cell that is not free."""
    out = []
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        for name in sorted(n for n in z.namelist() if re.fullmatch(r"xl/worksheets/sheet[0-9]+\.xml", n)):
            sheet = z.read(name).decode()
            holders = [("array " + anchor, area) for anchor, area in
                       re.findall(r'<c r="([A-Z]+[0-9]+)"[^>]*><f t="array" ref="([^"]+:[^"]+)"', sheet)]
            holders += [("merge", area) for area in re.findall(r'<mergeCell ref="([^"]+)"', sheet)]
            rels = name.replace("worksheets/", "worksheets/_rels/") + ".rels"
            for rel in ET.fromstring(z.read(rels)) if rels in z.namelist() else []:
                if rel.get("Type", "").endswith("/table"):
                    target = rel.get("Target")
                    part = target[1:] if target.startswith("/") else posixpath.normpath("xl/worksheets/" + target)
                    holders.append(("table", ET.fromstring(z.read(part)).get("ref")))
            held = {}
            for who, area in holders:
                for c in cells_of(area):
                    held.setdefault(c, []).append(who)
            out.append(sorted((c, h) for c, h in held.items() if len(h) > 1 and any(w.startswith("array") for w in h)))
    return out


REF = re.compile(r"(?<![A-Za-z_!])(\$?[A-Z]{1,3}\$?[0-9]+(?::\$?[A-Z]{1,3}\$?[0-9]+)?|\$?[A-Z]{1,3}:\$?[A-Z]{1,3}"
                 r"|\$?[0-9]+:\$?[0-9]+)(?![A-Za-z0-9_(!])")
LINE = re.compile(r"(?<![A-Za-z0-9_!$])\$?(?:[A-Z]{1,3}:\$?[A-Z]{1,3}|[0-9]+:\$?[0-9]+)(?![A-Za-z0-9_(!])")


def feeds_its_size(cells, arrays):
    """Whether a dynamic array of the first sheet reads, directly or through
    other formulas of the sheet, one that reads a whole column or row: its
    spill then moves the sheet's extent that sizes it. `cells` is grid()'s
    view, `arrays` arrays_of()'s first sheet. OFFSET reads from its
    reference on, INDIRECT of a computed text anything."""
    formulas = {ref: f for (s, ref), (_, f) in cells.items() if s == 0 and f}

    def reads(f):
        out = set()
        for m in REF.finditer(f):
            a, _, b = m.group(1).replace("$", "").partition(":")
            if not re.fullmatch(r"[A-Z]+[0-9]+", a) or not re.fullmatch(r"[A-Z]+[0-9]+", b or a):
                continue
            out |= {c for c in formulas if c in cells_of(f"{a}:{b or a}")}
        for m in re.finditer(r"OFFSET\(\$?([A-Z]+)\$?([0-9]+)", f):
            col, row = m.groups()
            out |= {c for c in formulas if _col(c) >= _col(col + "1") and _row(c) >= int(row)}
        if re.search(r'INDIRECT\((?!"[^"]*"\))', f):
            out |= set(formulas)
        return out

    lines = {c for c, f in formulas.items() if LINE.search(f)}
    spills = {a[0] for a in arrays if a[-1] == "dynamic" and a[0] in formulas}
    for start in spills:
        seen, todo = {start}, [start]
        while todo:
            c = todo.pop()
            if c in lines and c != start:
                return True
            for d in reads(formulas[c]) - seen:
                seen.add(d)
                todo.append(d)
    return False


def _col(ref):
    n = 0
    for ch in re.match(r"[A-Z]+", ref).group(0):
        n = n * 26 + ord(ch) - 64
    return n


def _row(ref):
    return int(re.search(r"[0-9]+", ref).group(0))


def observed(wb):
    saved = wb.save()
    return grid(wb), arrays_of(saved), saved_sheets(saved)


def display(wb, refs):
    req = {"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": r}} for r in refs]}
    out = json.loads(wb.read_cells_json(json.dumps(req)))
    return [r["cells"][0][0]["displayText"] for r in out["ranges"]]


# ---- roads

def json_batch(wb, steps):
    req = {"expectVersion": wb.version(), "steps": [
        {"op": op, "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}}, key: payload}
        for op, a1, key, payload in steps]}
    return json.loads(wb.apply_edits_json(json.dumps(req)))


def json_format(fmt):
    return {"type": fmt} if fmt in ("percent", "automatic") else {"type": "custom", "pattern": fmt}


def apply(wb, edit):
    """Applies an edit of test_undo_exact's kinds; whether it made a history
    step. Typing into part of a legacy array is refused on every road,
    nothing applied."""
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
        json_batch(wb, [("setCellInputs", edit[1], "inputs", [list(r) for r in edit[2]])])


class Refused(Exception):
    """A JSON batch's failure: (code, message)."""


def _json(wb, steps):
    out = json_batch(wb, steps)
    if not out["ok"]:
        raise Refused(out["failure"]["code"], out["failure"]["message"])


def write(wb, road, cells):
    """`cells` typed by one road as one step; the proposal road returns its
    preview (address, displayed text) per cell."""
    if road == "set":
        wb.set(0, *cells[0])
    elif road == "set_many":
        wb.set_many(0, list(cells))
    elif road == "json":
        _json(wb, [("setCellInputs", c, "inputs", [[v]]) for c, v in cells])
    else:
        p = wb.propose("bot", [(0, c, v) for c, v in cells])
        preview = [(e.address, e.after) for e in p.edits]
        wb.accept_proposal(p.id)
        return preview
    return None


def restyle(wb, road, kind, target, arg):
    if road == "json":
        _json(wb, [("patchStyle", target, "patch", {"bold": arg}) if kind == "style" else
                   ("setNumberFormat", target, "format", json_format(arg))])
    elif kind == "style":
        wb.set_style(0, target, bold=arg)
    else:
        wb.set_number_format(0, target, arg)


# The twins: which road each takes for a write and for a style step. A JSON
# batch refuses any target that touches an array formula or a merged range's
# covered cell (locked-target); where that is the only reason, its twin takes
# the direct road instead, so that the twins stay comparable.
ROADS = [("set", "direct"), ("json", "json"), ("proposal", "direct")]


def road_step(wb, i, edit, single, member):
    """Applies `edit` by twin i's road; (outcome, preview or None). `member`:
    the step types into a legacy array's member, which every road refuses."""
    depth = wb.history().undo_depth
    preview = None
    kind, road = edit[0], ROADS[i][0 if edit[0] in ("write", "reject") else 1]
    try:
        try:
            if kind == "reject":
                p = wb.propose("bot", [(0, c, v) for c, v in edit[1]])
                wb.reject_proposal(p.id)
            elif kind == "write":
                preview = write(wb, "set" if road == "set" and single else "set_many" if road == "set" else road,
                                edit[1])
            else:
                restyle(wb, road, *edit)
        except Refused as e:
            if e.args[0] != "locked-target" or member:
                raise
            return road_step(wb, 0, edit, False, member)
    except (vx.XlsxError, Refused) as e:
        return f"refused ({type(e).__name__}: {e})", None
    return ("step" if wb.history().undo_depth > depth else "nothing"), preview


# ---- steps

def random_edit(rnd, arrays):
    """A step over the first sheet; `arrays` are its saved arrays now."""
    kind = rnd.randrange(10)
    if kind < 3:
        return ("write", tuple(_distinct(rnd, rnd.randint(1, 3))))
    if kind == 3 and arrays:
        # Rewrite (or clear) an array's anchor and type into its old area, in
        # either order; or type into one of its members alone.
        anchor, area = rnd.choice(arrays)[:2]
        member = rnd.choice(cells_of(area))
        typed = (member, rnd.choice(["7", "x", "", "=A1"]))
        if rnd.random() < 0.3 or member == anchor:
            return ("write", (typed,))
        pair = [(anchor, rnd.choice(INPUTS)), typed]
        return ("write", tuple(pair if rnd.random() < 0.5 else pair[::-1]))
    if kind == 4:
        return ("style", rnd.choice(RANGES + [rnd.choice(CELLS)]), rnd.choice([True, False]))
    if kind == 5:
        return ("format", rnd.choice(RANGES + [rnd.choice(CELLS)]), rnd.choice(FORMATS))
    if kind == 6:
        return ("reject", tuple(_distinct(rnd, rnd.randint(1, 2))))
    return ("write", tuple(_distinct(rnd, 1)))


def _distinct(rnd, n):
    return [(c, rnd.choice(INPUTS)) for c in rnd.sample(CELLS, n)]


def legacy_member(arrays, cells):
    """The array without the dynamic-array marker into whose member `cells`
    type, leaving its anchor alone; None if none."""
    return next((a for a in arrays for c in cells
                 if len(a) == 2 and c != a[0] and c in cells_of(a[1]) and a[0] not in cells), None)


class Difference(AssertionError):
    """`family` names the workbook, the check and the kind of step; args hold
    the details and the steps so far."""

    def __init__(self, family, *details):
        super().__init__(family, *details)
        self.family = family


def _diff(a, b):
    return {k: (a.get(k), b.get(k)) for k in sorted(set(a) | set(b), key=str) if a.get(k) != b.get(k)}


def _differ(x, y):
    """A short account of how two observations differ."""
    out = {}
    if x[0] != y[0]:
        out["cells"] = _diff(x[0], y[0])
    if x[1] != y[1]:
        out["arrays"] = (x[1], y[1])
    if x[2] != y[2] and not out:
        first = next(i for i, (s, t) in enumerate(zip(x[2], y[2])) if s != t) if len(x[2]) == len(y[2]) else 0
        s, t = x[2][first], y[2][first]
        at = next((i for i, (p, q) in enumerate(zip(s, t)) if p != q), min(len(s), len(t)))
        out["saved sheet"] = (s[max(0, at - 80):at + 80], t[max(0, at - 80):at + 80])
    return out


class Sequence:
    """The twins, their history snapshots and whether they are settled. Every
    random choice is in the log of steps, so that a log replays as it ran."""

    def __init__(self, name, recalculated, seed=None):
        self.name, self.seed, self.log, self.start = name, seed, [], [name, recalculated]
        data, cached_right = FIXTURES[name]
        self.settled = cached_right or recalculated
        opener = vx.Workbook.open_recalculated if recalculated else vx.Workbook.open
        self.twins = [opener(data) for _ in ROADS]
        self._barrier()
        self.opened = self.now

    def fail(self, check, *details):
        kind = self.log[-1][0] if self.log else "open"
        raise Difference(f"{self.name} | {check} | {kind}", f"seed {self.seed} step {len(self.log)}", *details,
                         self.start + self.log)

    def depth(self):
        return self.twins[0].history().undo_depth

    def _barrier(self):
        """History before this point is not compared: a start, a reopen, a
        full recalculation of a file that was not settled."""
        self.floor = self.depth()
        self.now = self.agree()
        self.snaps = {self.floor: self.now}

    def agree(self, outcomes=None):
        """The twins' observations, after checking they are one."""
        seen = [observed(wb) for wb in self.twins]
        if any(held_twice(self.twins[0].save())):
            self.fail("a cell held twice", held_twice(self.twins[0].save()))
        for i in range(1, len(seen)):
            if outcomes and outcomes[i] != outcomes[0]:
                self.fail(f"outcome {ROADS[0][0]} vs {ROADS[i][0]}", outcomes)
            if seen[i] != seen[0]:
                self.fail(f"roads {ROADS[0][0]} vs {ROADS[i][0]}", _differ(seen[0], seen[i]))
        return seen[0]

    def step(self, entry):
        """Takes one logged step, then checks it."""
        self.log.append(entry)
        kind = entry[0]
        if kind in ("undo", "redo"):
            self.history(kind == "redo")
        elif kind == "reopen":
            opener = vx.Workbook.open_recalculated if entry[1] else vx.Workbook.open
            self.twins = [opener(wb.save()) for wb in self.twins]
            self.settled = self.settled or entry[1]
            self._barrier()
            self.opened = self.now
        elif kind == "recalculate":
            for wb in self.twins:
                wb.recalculate()
            self.settled = True
            self._barrier()
        else:
            self.edit(entry[:-2], entry[-2])
        if self.settled:
            self.settled_checks(entry[-1] is True)

    def edit(self, edit, single):
        member = edit[0] == "write" and legacy_member(self.now[1][0], [c for c, _ in edit[1]])
        before = self.now
        results = [road_step(wb, i, edit, single, member) for i, wb in enumerate(self.twins)]
        outcomes = [r[0] for r in results]
        if member and any(o == "step" for o in outcomes):
            # An array typed since the open is dynamic: its save lacks the marker.
            self.fail("legacy member typed" if member in self.opened[1][0] else "typed array saved as legacy",
                      member, outcomes)
        self.now = self.agree(None if member else outcomes)
        preview = results[2][1]
        if preview:
            shown = display(self.twins[2], [a for a, _ in preview])
            if [p for _, p in preview] != shown:
                self.fail("preview", preview, shown)
        if results[0][0] == "step":
            depth = self.depth()
            self.snaps = {d: s for d, s in self.snaps.items() if d < depth}
            self.snaps[depth] = self.now
        elif self.now != before:
            self.fail(f"{results[0][0].split()[0]} yet changed", _differ(before, self.now))

    def history(self, redo):
        if self.depth() + (1 if redo else 0) not in self.snaps or (not redo and self.depth() == self.floor):
            return  # a replayed log may hold more than its history
        for wb in self.twins:
            wb.redo() if redo else wb.undo()
        self.now = self.agree()
        if self.now != self.snaps[self.depth()]:
            self.fail("redo" if redo else "undo", _differ(self.snaps[self.depth()], self.now))

    def settled_checks(self, own_recalculation):
        """(b), and (a) where the step's log entry asks for it."""
        if feeds_its_size(self.now[0], self.now[1][0]):
            self.settled = False
            return
        wb = self.twins[0]
        saved = wb.save()
        reopened = vx.Workbook.open_recalculated(saved)
        mine = (grid(wb, False), arrays_of(saved))
        theirs = (grid(reopened, False), arrays_of(reopened.save()))
        if mine != theirs:
            self.fail("open_recalculated", _diff(mine[0], theirs[0]), mine[1], theirs[1])
        if own_recalculation:
            for wb in self.twins:
                wb.recalculate()
                if observed(wb) != self.now:
                    self.fail("recalculate()", _differ(self.now, observed(wb)))

    def finish(self):
        """Undo to the start, then redo to the end."""
        end = self.depth()
        self.log.append(("undo to the start", False))
        while self.depth() > self.floor:
            self.history(False)
            if self.settled:
                self.settled_checks(False)
        self.log.append(("redo to the end", False))
        while self.depth() < end:
            self.history(True)
            if self.settled:
                self.settled_checks(False)


def random_step(rnd, seq):
    """The next log entry: a step and its choices, last whether (a) runs."""
    roll, check = rnd.random(), rnd.random() < 0.5
    if roll < 0.15 and seq.depth() > seq.floor:
        return ("undo", check)
    if roll < 0.25 and seq.depth() + 1 in seq.snaps:
        return ("redo", check)
    if roll < 0.3:
        return ("reopen", rnd.random() < 0.3, check)
    if roll < 0.4 and not seq.settled:
        return ("recalculate", check)
    edit = random_edit(rnd, seq.now[1][0])
    single = edit[0] == "write" and len(edit[1]) == 1 and rnd.random() < 0.5
    return edit + (single, check)


def run_sequence(seed, steps=16):
    """One seeded sequence; raises Difference with its log."""
    rnd = random.Random(seed)
    name = sorted(FIXTURES)[seed % len(FIXTURES)]
    seq = Sequence(name, not FIXTURES[name][1] and rnd.random() < 0.3, seed)
    if seq.settled:
        seq.settled_checks(True)
    for _ in range(steps):
        seq.step(random_step(rnd, seq))
    seq.finish()


def replay(log):
    """Runs a log as Difference gives it ([workbook, opened recalculated,
    steps...])."""
    seq = Sequence(log[0], log[1])
    if seq.settled:
        seq.settled_checks(True)
    for entry in log[2:]:
        if entry[0] in ("undo to the start", "redo to the end"):
            seq.finish()
            return
        seq.step(entry)
    seq.finish()
