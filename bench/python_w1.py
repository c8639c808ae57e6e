"""Workloads W1 and W3 through the Python module, side by side with openpyxl.

W1: one sheet of 100,000 rows x 20 columns (every fourth column a shared
string drawn from 5,000 words, the rest random floats): open and read every
value; then set 1,000 cells and save.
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


def phase_ours_w1(path, rows, cols, out_path):
    import _vantreo_xlsx as vx
    addresses = [f"{col_letters(c)}{r}" for r in range(1, rows + 1) for c in range(cols)]
    t0 = time.perf_counter()
    wb = vx.Workbook.open_path(path)
    t1 = time.perf_counter()
    value = wb.value
    for a in addresses:
        value(0, a)
    t2 = time.perf_counter()
    n = 1_000_000
    t3 = time.perf_counter()
    for _ in range(n):
        value(0, "C7")
    t4 = time.perf_counter()
    rng = random.Random(5)
    targets = [(f"{col_letters(rng.randrange(cols))}{rng.randrange(1, rows + 1)}", str(i)) for i in range(1000)]
    t5 = time.perf_counter()
    for a, v in targets:
        wb.set(0, a, v)
    wb.save_path(out_path)
    t6 = time.perf_counter()
    return {"open": t1 - t0, "read_all": t2 - t1, "value_us": (t4 - t3) / n * 1e6, "set_save": t6 - t5,
            "cells": len(addresses), "rss_mb": peak_rss_mb()}


def phase_openpyxl_w1(path, rows, cols, out_path):
    import openpyxl
    t0 = time.perf_counter()
    wb = openpyxl.load_workbook(path, read_only=True)
    ws = wb.active
    t1 = time.perf_counter()
    count = 0
    for row in ws.iter_rows(values_only=True):
        count += len(row)
    t2 = time.perf_counter()
    wb.close()
    rss_read = peak_rss_mb()
    rng = random.Random(5)
    targets = [(f"{col_letters(rng.randrange(cols))}{rng.randrange(1, rows + 1)}", i) for i in range(1000)]
    t3 = time.perf_counter()
    full = openpyxl.load_workbook(path)
    t4 = time.perf_counter()
    sheet = full.active
    for a, v in targets:
        sheet[a] = v
    full.save(out_path)
    t5 = time.perf_counter()
    return {"open": t1 - t0, "read_all": t2 - t1, "full_open": t4 - t3, "set_save": t5 - t4,
            "cells": count, "rss_mb_read_only": rss_read, "rss_mb": peak_rss_mb()}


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


PHASES = {"ours-w1": phase_ours_w1, "openpyxl-w1": phase_openpyxl_w1,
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
        ours = run_phase("ours-w1", w1, args.rows, args.cols, os.path.join(tmp, "o1.xlsx"))
        theirs = run_phase("openpyxl-w1", w1, args.rows, args.cols, os.path.join(tmp, "p1.xlsx"))
        ours3 = run_phase("ours-w3", w3, args.calc_rows, 0, "")
        theirs3 = run_phase("openpyxl-w3", w3, args.calc_rows, 0, "")
    print(f"W1 ({args.rows} x {args.cols} = {ours['cells']} cells)")
    print(f"  open            ours {ours['open']:.3f}s   openpyxl read-only {theirs['open']:.3f}s")
    read_ours = ours["open"] + ours["read_all"]
    read_theirs = theirs["open"] + theirs["read_all"]
    print(f"  open+read all   ours {read_ours:.3f}s   openpyxl read-only {read_theirs:.3f}s   "
          f"ratio {read_theirs / read_ours:.1f}x")
    print(f"  value()         ours {ours['value_us']:.3f} us/call")
    print(f"  set 1000+save   ours {ours['set_save']:.3f}s   openpyxl {theirs['set_save']:.3f}s "
          f"(+ full load {theirs['full_open']:.3f}s)   ratio "
          f"{(theirs['set_save'] + theirs['full_open']) / ours['set_save']:.1f}x")
    print(f"  peak RSS        ours {ours['rss_mb']:.0f} MB   openpyxl read-only {theirs['rss_mb_read_only']:.0f} MB, "
          f"full {theirs['rss_mb']:.0f} MB")
    print(f"W3 ({args.calc_rows} formula rows)")
    print(f"  open_recalculated ours {ours3['open_recalculated']:.3f}s (SUM = {ours3['sum']})   "
          f"openpyxl load only (no calculation) {theirs3['load_only']:.3f}s")
    print(f"  peak RSS        ours {ours3['rss_mb']:.0f} MB   openpyxl {theirs3['rss_mb']:.0f} MB")


if __name__ == "__main__":
    main()
