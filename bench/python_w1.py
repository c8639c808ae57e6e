"""Workloads W1 and W3 through the Python module, side by side with openpyxl and python-calamine.

W1: one sheet of 100,000 rows x 20 columns (every fourth column a shared
string drawn from 5,000 words, the rest random floats): open alone; open and
read every value (against openpyxl's read-only iteration and python-calamine's
to_python); open, set 1,000 cells and save (against openpyxl's load, edit and
save); one-cell sets in early and late rows; open_collaborative (refused: its
document passes the collaboration size limit).
W3: open_recalculated of a workbook with a 1,000-row lookup table and 50,000
rows of arithmetic, IF, VLOOKUP and ROUND, summed once.

Each measurement runs in its own process so that peak RSS is its own.
Usage: python bench/python_w1.py [--rows N]
"""
import argparse
import json
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
import zipfile
from xml.sax.saxutils import escape

HERE = os.path.dirname(os.path.abspath(__file__))


def col_letters(c):
    s = ""
    c += 1
    while c:
        c, r = divmod(c - 1, 26)
        s = chr(65 + r) + s
    return s


# ---- fixture writer (plain XML, so neither contender builds the fixture) ----

CONTENT_TYPES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    '{sheets}'
    '<Override PartName="/xl/sharedStrings.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
    '<Override PartName="/xl/styles.xml" '
    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
    '</Types>'
)
SHEET_CT = ('<Override PartName="/xl/worksheets/sheet{n}.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>')
ROOT_RELS = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" '
    'Target="xl/workbook.xml"/></Relationships>'
)
STYLES = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
    '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
    '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>'
    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
    '<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>'
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
    '</styleSheet>'
)
NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
RNS = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def write_xlsx(path, sheets, strings):
    """sheets: list of (name, rows) where rows yields lists of cell XML fragments."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        z.writestr("[Content_Types].xml", CONTENT_TYPES.format(
            sheets="".join(SHEET_CT.format(n=i + 1) for i in range(len(sheets)))))
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml",
                   f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><workbook {NS} {RNS}><sheets>'
                   + "".join(f'<sheet name="{escape(n)}" sheetId="{i + 1}" r:id="rId{i + 1}"/>'
                             for i, (n, _) in enumerate(sheets))
                   + "</sheets></workbook>")
        rels = "".join(
            f'<Relationship Id="rId{i + 1}" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
            f'relationships/worksheet" Target="worksheets/sheet{i + 1}.xml"/>' for i in range(len(sheets)))
        n = len(sheets)
        rels += (f'<Relationship Id="rId{n + 1}" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                 f'relationships/sharedStrings" Target="sharedStrings.xml"/>'
                 f'<Relationship Id="rId{n + 2}" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                 f'relationships/styles" Target="styles.xml"/>')
        z.writestr("xl/_rels/workbook.xml.rels",
                   '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   + rels + "</Relationships>")
        z.writestr("xl/styles.xml", STYLES)
        z.writestr("xl/sharedStrings.xml",
                   f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><sst {NS} count="{len(strings)}" '
                   f'uniqueCount="{len(strings)}">' + "".join(f"<si><t>{escape(s)}</t></si>" for s in strings)
                   + "</sst>")
        for i, (_, rows) in enumerate(sheets):
            with z.open(f"xl/worksheets/sheet{i + 1}.xml", "w") as f:
                f.write(f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?><worksheet {NS}><sheetData>'.encode())
                for r, cells in enumerate(rows, start=1):
                    f.write((f'<row r="{r}">' + "".join(cells) + "</row>").encode())
                f.write(b"</sheetData></worksheet>")


def make_w1(path, rows, cols=20):
    rng = random.Random(1)
    words = [f"word{i:04d}" for i in range(5000)]

    def gen():
        for r in range(1, rows + 1):
            cells = []
            for c in range(cols):
                ref = f"{col_letters(c)}{r}"
                if c % 4 == 3:
                    cells.append(f'<c r="{ref}" t="s"><v>{rng.randrange(5000)}</v></c>')
                else:
                    cells.append(f'<c r="{ref}"><v>{rng.random()!r}</v></c>')
            yield cells

    write_xlsx(path, [("Sheet1", gen())], words)


def make_w3(path, rows):
    rng = random.Random(3)
    # Row r holds i = r - 1, so every key 0..999 of the Calc sheet is found.
    lookup = ([f'<c r="A{i + 1}"><v>{i}</v></c>', f'<c r="B{i + 1}"><v>{i * 1.5!r}</v></c>'] for i in range(1000))

    def calc():
        for r in range(1, rows + 1):
            total = [f'<c r="F1"><f>SUM(E1:E{rows})</f></c>'] if r == 1 else []
            yield [
                f'<c r="A{r}"><v>{rng.randint(0, 999)}</v></c>',
                f'<c r="B{r}"><f>A{r}*2+1</f></c>',
                f'<c r="C{r}"><f>IF(B{r}&gt;1000,B{r}-1000,B{r}+0.5)</f></c>',
                f'<c r="D{r}"><f>VLOOKUP(A{r},Lookup!$A$1:$B$1000,2,FALSE)</f></c>',
                f'<c r="E{r}"><f>ROUND(C{r}*D{r}/7,2)</f></c>',
            ] + total

    write_xlsx(path, [("Lookup", lookup), ("Calc", calc())], [])


# ---- measured phases, one per process ----


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def addresses_of(rows, cols):
    return [f"{col_letters(c)}{r}" for r in range(1, rows + 1) for c in range(cols)]


def edit_targets(rows, cols):
    rng = random.Random(5)
    return [(f"{col_letters(rng.randrange(cols))}{rng.randrange(1, rows + 1)}", i) for i in range(1000)]


def phase_ours_open(path, rows, cols, _out):
    import _vantreo_xlsx as vx
    t0 = time.perf_counter()
    wb = vx.Workbook.open_path(path)
    t1 = time.perf_counter()
    # The open ends when the workbook is there to use; freeing it is timed apart.
    del wb
    t2 = time.perf_counter()
    return {"open": t1 - t0, "drop": t2 - t1, "rss_mb": peak_rss_mb()}


def phase_ours_read(path, rows, cols, _out):
    import _vantreo_xlsx as vx
    addresses = addresses_of(rows, cols)
    t0 = time.perf_counter()
    wb = vx.Workbook.open_path(path)
    t_open = time.perf_counter()
    value = wb.value
    count = 0
    for a in addresses:
        value(0, a)
        count += 1
    t1 = time.perf_counter()
    n = 1_000_000
    t2 = time.perf_counter()
    for _ in range(n):
        value(0, "C7")
    t3 = time.perf_counter()
    return {"open_read_all": t1 - t0, "read_all": t1 - t_open, "cells": count, "value_us": (t3 - t2) / n * 1e6,
            "rss_mb": peak_rss_mb()}


def phase_ours_edit(path, rows, cols, out_path):
    import _vantreo_xlsx as vx
    targets = [(a, str(v)) for a, v in edit_targets(rows, cols)]
    t0 = time.perf_counter()
    wb = vx.Workbook.open_path(path)
    t1 = time.perf_counter()
    for a, v in targets:
        wb.set(0, a, v)
    t2 = time.perf_counter()
    wb.save_path(out_path)
    t3 = time.perf_counter()
    # One-cell sets in the first and the last rows, each the median of 101.
    early, late = [], []
    for i in range(101):
        for bucket, row in ((early, 1 + i % 50), (late, rows - i % 50)):
            a = time.perf_counter()
            wb.set(0, f"C{row}", str(i))
            bucket.append(time.perf_counter() - a)
    early.sort()
    late.sort()
    return {"open": t1 - t0, "set_1000": t2 - t1, "save": t3 - t2, "open_edit_save": t3 - t0,
            "set_early_ms": early[50] * 1e3, "set_late_ms": late[50] * 1e3, "rss_mb": peak_rss_mb()}


def phase_ours_collab(path, rows, cols, _out):
    import _vantreo_xlsx as vx
    data = open(path, "rb").read()
    t0 = time.perf_counter()
    try:
        vx.Workbook.open_collaborative(data, client_id=7)
        outcome = "opened"
    except vx.XlsxError as e:
        outcome = str(e)
    t1 = time.perf_counter()
    return {"open_collaborative": t1 - t0, "outcome": outcome, "rss_mb": peak_rss_mb()}


def phase_openpyxl_read(path, rows, cols, _out):
    import openpyxl
    t0 = time.perf_counter()
    wb = openpyxl.load_workbook(path, read_only=True)
    t1 = time.perf_counter()
    count = 0
    for row in wb.active.iter_rows(values_only=True):
        count += len(row)
    t2 = time.perf_counter()
    wb.close()
    return {"open": t1 - t0, "open_read_all": t2 - t0, "cells": count, "rss_mb": peak_rss_mb()}


def phase_openpyxl_edit(path, rows, cols, out_path):
    import openpyxl
    targets = edit_targets(rows, cols)
    t0 = time.perf_counter()
    wb = openpyxl.load_workbook(path)
    t1 = time.perf_counter()
    sheet = wb.active
    for a, v in targets:
        sheet[a] = v
    wb.save(out_path)
    t2 = time.perf_counter()
    return {"open": t1 - t0, "open_edit_save": t2 - t0, "rss_mb": peak_rss_mb()}


def phase_calamine_read(path, rows, cols, _out):
    from python_calamine import CalamineWorkbook
    t0 = time.perf_counter()
    wb = CalamineWorkbook.from_path(path)
    sheet = wb.get_sheet_by_index(0)
    t1 = time.perf_counter()
    values = sheet.to_python()
    count = sum(len(r) for r in values)
    t2 = time.perf_counter()
    return {"open": t1 - t0, "open_read_all": t2 - t0, "cells": count, "rss_mb": peak_rss_mb()}


def phase_ours_w3(path, rows, _cols, _out):
    import _vantreo_xlsx as vx
    t0 = time.perf_counter()
    wb = vx.Workbook.open_recalculated(open(path, "rb").read())
    t1 = time.perf_counter()
    return {"open_recalculated": t1 - t0, "sum": str(wb.value("Calc", "F1")), "rss_mb": peak_rss_mb()}


def phase_openpyxl_w3(path, rows, _cols, _out):
    import openpyxl
    t0 = time.perf_counter()
    openpyxl.load_workbook(path)
    t1 = time.perf_counter()
    return {"load_only": t1 - t0, "rss_mb": peak_rss_mb()}


PHASES = {"ours-open": phase_ours_open, "ours-read": phase_ours_read, "ours-edit": phase_ours_edit,
          "ours-collab": phase_ours_collab, "openpyxl-read": phase_openpyxl_read,
          "openpyxl-edit": phase_openpyxl_edit, "calamine-read": phase_calamine_read,
          "ours-w3": phase_ours_w3, "openpyxl-w3": phase_openpyxl_w3}


def run_phase(name, path, rows, cols, out):
    cmd = [sys.executable, os.path.abspath(__file__), "--phase", name, "--file", path, "--rows", str(rows),
           "--cols", str(cols), "--out", out]
    res = subprocess.run(cmd, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"phase {name} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--cols", type=int, default=20)
    ap.add_argument("--calc-rows", type=int, default=50_000)
    ap.add_argument("--phase")
    ap.add_argument("--file")
    ap.add_argument("--out")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(PHASES[args.phase](args.file, args.rows, args.cols, args.out)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        w1 = os.path.join(tmp, "w1.xlsx")
        w3 = os.path.join(tmp, "w3.xlsx")
        make_w1(w1, args.rows, args.cols)
        make_w3(w3, args.calc_rows)
        r = {}
        for name in ("ours-open", "ours-read", "openpyxl-read", "calamine-read", "ours-edit", "openpyxl-edit",
                     "ours-collab"):
            r[name] = run_phase(name, w1, args.rows, args.cols, os.path.join(tmp, name + ".xlsx"))
        ours3 = run_phase("ours-w3", w3, args.calc_rows, 0, "")
        theirs3 = run_phase("openpyxl-w3", w3, args.calc_rows, 0, "")
    o, p, c = r["ours-read"], r["openpyxl-read"], r["calamine-read"]
    print(f"W1 ({args.rows} x {args.cols} = {o['cells']} cells; openpyxl saw {p['cells']}, calamine {c['cells']})")
    print(f"  open                 ours {r['ours-open']['open']:.3f}s ({r['ours-open']['rss_mb']:.0f} MB peak)   "
          f"openpyxl read-only {p['open']:.3f}s   calamine {c['open']:.3f}s")
    print(f"  open + read all      ours {o['open_read_all']:.3f}s ({o['rss_mb']:.0f} MB)   "
          f"openpyxl read-only {p['open_read_all']:.3f}s ({p['rss_mb']:.0f} MB)   "
          f"calamine to_python {c['open_read_all']:.3f}s ({c['rss_mb']:.0f} MB)")
    print(f"  value()              ours {o['value_us']:.3f} us/call, all {o['cells']} values read in {o['read_all']:.3f}s")
    e, pe = r["ours-edit"], r["openpyxl-edit"]
    print(f"  open + 1000 set + save  ours {e['open_edit_save']:.3f}s (open {e['open']:.3f}, set {e['set_1000']:.3f}, "
          f"save {e['save']:.3f}; {e['rss_mb']:.0f} MB)   openpyxl {pe['open_edit_save']:.3f}s "
          f"(load {pe['open']:.3f}; {pe['rss_mb']:.0f} MB)   ratio {pe['open_edit_save'] / e['open_edit_save']:.1f}x")
    print(f"  one-cell set         ours early rows {e['set_early_ms']:.3f} ms, late rows {e['set_late_ms']:.3f} ms")
    oc = r["ours-collab"]
    print(f"  open_collaborative   ours {oc['open_collaborative']:.3f}s ({oc['rss_mb']:.0f} MB): {oc['outcome']}")
    print(f"W3 ({args.calc_rows} formula rows)")
    print(f"  open_recalculated ours {ours3['open_recalculated']:.3f}s (SUM = {ours3['sum']})   "
          f"openpyxl load only (no calculation) {theirs3['load_only']:.3f}s")
    print(f"  peak RSS        ours {ours3['rss_mb']:.0f} MB   openpyxl {theirs3['rss_mb']:.0f} MB")

if __name__ == "__main__":
    main()
