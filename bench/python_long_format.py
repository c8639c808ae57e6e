"""A long font family or custom number format over many cells: a JSON batch
(patchStyle with a 60,000-character fontFamily, setNumberFormat with a
60,000-character pattern) and the same through set_style and
set_number_format, over 10,000 and 100,000 cells of a small workbook.
Each measurement runs in its own process: seconds of the edit and the
process's peak RSS.

--placeholders: 10,000 cells sharing one 60,000-character code of digit
placeholders ("#", "0" or "0," groups, or one "0" and scaling commas),
shown through find_text_json, read_cells_json, render_png and the
structured export; seconds of each (best of three), for every module
directory given with --path (default: whatever PYTHONPATH picks), side by
side.
Usage: python bench/python_long_format.py [--placeholders [--path DIR ...]]
"""
import argparse
import json
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    r"""
    import io, json, resource, sys, time
    import openpyxl
    import _vantreo_xlsx as vx

    kind, cells = sys.argv[1], int(sys.argv[2])
    book = openpyxl.Workbook()
    book.active["A1"] = 1
    out = io.BytesIO()
    book.save(out)
    wb = vx.Workbook.open(out.getvalue())
    rows = cells // 10
    a1 = f"A1:J{rows}"
    family = "F" * 60000
    pattern = '0"' + "a" * 59996 + '"'

    def batch(step):
        req = {"expectVersion": wb.version(), "steps": [dict(step, target={"sheetId": "sheet:0",
               "range": {"kind": "a1", "a1": a1}})]}
        return wb.apply_edits_json(json.dumps(req))

    t = time.perf_counter()
    try:
        if kind == "json_font":
            r = batch({"op": "patchStyle", "patch": {"fontFamily": family}})
        elif kind == "json_format":
            r = batch({"op": "setNumberFormat", "format": {"type": "custom", "pattern": pattern}})
        elif kind == "set_style":
            r = wb.set_style(0, a1, font_family=family)
        else:
            r = wb.set_number_format(0, a1, pattern)
        status = "ok"
    except MemoryError:
        status = "MemoryError"
    dt = time.perf_counter() - t
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps({"status": status, "seconds": round(dt, 3), "peak_mb": round(rss, 1)}))
    """
)


PLACEHOLDERS = textwrap.dedent(
    r"""
    import io, json, sys, time
    import openpyxl
    import _vantreo_xlsx as vx

    code = {"#": "#" * 60000, "0": "0" * 60000, "0,": "0," * 30000, "0,,": "0" + "," * 59999}[sys.argv[1]]
    book = openpyxl.Workbook()
    sheet = book.active
    for r in range(1, 101):
        for c in range(1, 101):
            sheet.cell(row=r, column=c, value=r * 100 + c + 0.25).number_format = code
    out = io.BytesIO()
    book.save(out)
    wb = vx.Workbook.open(out.getvalue())
    area = {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1:CV100"}}
    roads = {
        "find_text_json": lambda: wb.find_text_json(json.dumps({"text": "no such text", "limit": 10})),
        "read_cells_json": lambda: wb.read_cells_json(json.dumps({"ranges": [area]})),
        "render_png": lambda: wb.render_png(0, range="A1:CV100"),
        "export_structured_json": lambda: wb.export_structured_json("{}"),
    }
    result = {}
    for name, road in roads.items():
        best = None
        for _ in range(3):
            t = time.perf_counter()
            road()
            dt = time.perf_counter() - t
            best = dt if best is None else min(best, dt)
            if dt > 5:
                break
        result[name] = round(best, 3)
    print(json.dumps(result))
    """
)


def placeholders(paths):
    for kind in ("#", "0", "0,", "0,,"):
        rows = {}
        for path in paths:
            env = dict(os.environ)
            if path:
                env["PYTHONPATH"] = path
            p = subprocess.run([sys.executable, "-c", PLACEHOLDERS, kind], capture_output=True, text=True, env=env)
            rows[path] = json.loads(p.stdout.strip().splitlines()[-1]) if p.stdout.strip() else p.stderr[-300:]
        label = {"#": '60,000 "#"', "0": '60,000 "0"', "0,": '30,000 "0,"', "0,,": '"0" 59,999 ","'}[kind]
        for road in ("find_text_json", "read_cells_json", "render_png", "export_structured_json"):
            cols = "  ".join(f"{(r[road] if isinstance(r, dict) else r)!s:>8}" for r in rows.values())
            print(f"{label:13s} {road:24s} {cols}  s")
    print("columns: " + "  ".join(p or "PYTHONPATH" for p in paths))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--placeholders", action="store_true")
    ap.add_argument("--path", action="append", default=[])
    args = ap.parse_args()
    if args.placeholders:
        placeholders(args.path or [""])
        return
    for kind in ("json_font", "json_format", "set_style", "set_number_format"):
        for cells in (10_000, 100_000):
            p = subprocess.run([sys.executable, "-c", CHILD, kind, str(cells)], capture_output=True, text=True)
            line = p.stdout.strip().splitlines()[-1] if p.stdout.strip() else p.stderr.strip()[-200:]
            print(f"{kind:18s} {cells:7d} cells  {line}")


if __name__ == "__main__":
    main()
