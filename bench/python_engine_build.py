"""Time and peak RSS of building the formula engine over many references.

A one-sheet package of N formula cells (column A), each reading B1 R times
("=B1+B1+..."): the same text in every cell ("same"), or one distinct text per
cell (R-1 references and the row number, "distinct"). Two roads, each in its
own process: open then the first `set` (which builds the engine), and
`open_recalculated`. The module is the one on PYTHONPATH, so running it twice
compares two builds:
  PYTHONPATH=build/test/src/python python bench/python_engine_build.py
  PYTHONPATH=/path/to/other/module python bench/python_engine_build.py
Usage: python bench/python_engine_build.py [--cells N] [--refs R]
"""
import argparse
import io
import json
import resource
import subprocess
import sys
import time
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def package(cells, refs, kind):
    rows = []
    for i in range(1, cells + 1):
        f = "+".join(["B1"] * refs) if kind == "same" else "+".join(["B1"] * (refs - 1)) + f"+{i}"
        b = '<c r="B1"><v>1</v></c>' if i == 1 else ""
        rows.append(f'<row r="{i}"><c r="A{i}"><f>{f}</f></c>{b}</row>')
    parts = {
        "[Content_Types].xml": (
            '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
            '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
            '<Default Extension="xml" ContentType="application/xml"/>'
            '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.'
            'spreadsheetml.sheet.main+xml"/>'
            '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-'
            'officedocument.spreadsheetml.worksheet+xml"/></Types>'),
        "_rels/.rels": (
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>'),
        "xl/workbook.xml": (f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets>'
                            '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        "xl/_rels/workbook.xml.rels": (
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>'),
        "xl/worksheets/sheet1.xml": f'<worksheet xmlns="{MAIN}"><sheetData>{"".join(rows)}</sheetData></worksheet>',
    }
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in parts.items():
            z.writestr(name, body)
    return out.getvalue()


def child(cells, refs, kind, road):
    import _vantreo_xlsx as vx

    data = package(cells, refs, kind)
    if road == "first set":
        wb = vx.Workbook.open(data)
        t = time.perf_counter()
        r = wb.set(0, "C1", "1")
        limited = len(r.limited)
    else:
        t = time.perf_counter()
        wb = vx.Workbook.open_recalculated(data)
        limited = wb.last_calculation().limited
    seconds = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps({"seconds": round(seconds, 2), "peak_mb": round(peak), "limited": limited}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=100_000)
    ap.add_argument("--refs", type=int, default=100)
    ap.add_argument("--child", nargs=2)
    a = ap.parse_args()
    if a.child:
        child(a.cells, a.refs, *a.child)
        return
    for kind in ("same", "distinct"):
        for road in ("first set", "open_recalculated"):
            p = subprocess.run([sys.executable, __file__, "--cells", str(a.cells), "--refs", str(a.refs),
                                "--child", kind, road], capture_output=True, text=True)
            got = p.stdout.strip() or f"failed: {p.stderr.strip().splitlines()[-1:]}"
            print(f"{kind:8} {road:17} {a.cells} cells x {a.refs} refs: {got}")


if __name__ == "__main__":
    main()
