"""A legacy array over a whole column: open, one edit of its input, save.

The sheet holds A1 = 1 and the legacy array formula =A1*2 entered over
C1:C1048576 with every cell's cached value written, as a spreadsheet program
writes it. Each run opens the file from bytes, sets A1, and saves; the three
steps are timed apart (medians of wall and process CPU time, the machine may
be shared). Each build runs in its own process: ours (the module on the
PYTHONPATH) and, with --base DIR, the base build in the same run. The base
build drops the array on reading (its range is over the spill cap), so it
does less work and saves a plain formula; the figures show what keeping the
array costs.
Usage:
    python bench/python_whole_column_array.py [--repeat K] [--base DIR]
"""
import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
CT = "application/vnd.openxmlformats-officedocument.spreadsheetml."
ROWS = 1_048_576


def make_file(path):
    rows = ['<row r="1"><c r="A1"><v>1</v></c><c r="C1"><f t="array" ref="C1:C1048576">A1*2</f><v>2</v></c></row>']
    rows += [f'<row r="{r}"><c r="C{r}"><v>2</v></c></row>' for r in range(2, ROWS + 1)]
    sheet = f'<worksheet xmlns="{MAIN}"><sheetData>{"".join(rows)}</sheetData></worksheet>'
    parts = {
        "[Content_Types].xml": (
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            f'<Override PartName="/xl/workbook.xml" ContentType="{CT}sheet.main+xml"/>'
            f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{CT}worksheet+xml"/></Types>'),
        "_rels/.rels": (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
                        'Target="xl/workbook.xml"/></Relationships>'),
        "xl/workbook.xml": (f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
                            '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        "xl/_rels/workbook.xml.rels": (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                                       f'Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>'),
        "xl/worksheets/sheet1.xml": sheet,
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts.items():
            z.writestr(name, text)


def phase(path, repeat):
    import _vantreo_xlsx as vx
    data = open(path, "rb").read()
    steps = {"open": [], "edit": [], "save": []}
    for i in range(repeat):
        marks = [(time.perf_counter(), time.process_time())]
        wb = vx.Workbook.open(data)
        marks.append((time.perf_counter(), time.process_time()))
        wb.set(0, "A1", str(2 + i))
        marks.append((time.perf_counter(), time.process_time()))
        saved = wb.save()
        marks.append((time.perf_counter(), time.process_time()))
        for k, name in enumerate(steps):
            steps[name].append((marks[k + 1][0] - marks[k][0], marks[k + 1][1] - marks[k][1]))
    kept = b'ref="C1:C1048576"' in zipfile.ZipFile(io.BytesIO(saved)).read("xl/worksheets/sheet1.xml")
    out = {name: [statistics.median(w for w, _ in v), statistics.median(c for _, c in v)] for name, v in steps.items()}
    out["kept"] = kept
    out["limited"] = wb.last_calculation().limited
    out["C2"] = wb.value(0, "C2")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--phase")
    ap.add_argument("--file")
    ap.add_argument("--base", help="folder holding the base build of our module")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(phase(args.file, args.repeat)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "whole_column.xlsx")
        make_file(path)
        results = {}
        for name, folder in (("ours", None), ("base", args.base)):
            if name == "base" and not folder:
                continue
            env = dict(os.environ)
            if folder:
                env["PYTHONPATH"] = os.path.abspath(folder)
            cmd = [sys.executable, os.path.abspath(__file__), "--phase", name, "--file", path,
                   "--repeat", str(args.repeat)]
            res = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if res.returncode != 0:
                print(f"{name} failed:\n{res.stderr}")
                continue
            results[name] = json.loads(res.stdout.strip().splitlines()[-1])
    print(f"Legacy array =A1*2 over C1:C1048576 (cached values written), open + edit A1 + save, "
          f"median of {args.repeat} (wall / CPU)")
    for name, r in results.items():
        line = "  ".join(f"{step} {r[step][0]:.3f}s / {r[step][1]:.3f}s" for step in ("open", "edit", "save"))
        total = sum(r[s][0] for s in ("open", "edit", "save"))
        print(f"  {name:<5} {line}  total {total:.3f}s   range kept in save: {r['kept']}, "
              f"limited: {r['limited']}, C2 = {r['C2']}")
    if "ours" in results and "base" in results:
        for step in ("open", "edit", "save"):
            print(f"  {step}: ours / base wall {results['ours'][step][0] / max(results['base'][step][0], 1e-9):.2f}x")


if __name__ == "__main__":
    main()
