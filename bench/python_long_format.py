"""A long font family or custom number format over many cells: a JSON batch
(patchStyle with a 60,000-character fontFamily, setNumberFormat with a
60,000-character pattern) and the same through set_style and
set_number_format, over 10,000 and 100,000 cells of a small workbook.
Each measurement runs in its own process: seconds of the edit and the
process's peak RSS.
Usage: python bench/python_long_format.py   (PYTHONPATH picks the module)
"""
import json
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


def main():
    for kind in ("json_font", "json_format", "set_style", "set_number_format"):
        for cells in (10_000, 100_000):
            p = subprocess.run([sys.executable, "-c", CHILD, kind, str(cells)], capture_output=True, text=True)
            line = p.stdout.strip().splitlines()[-1] if p.stdout.strip() else p.stderr.strip()[-200:]
            print(f"{kind:18s} {cells:7d} cells  {line}")


if __name__ == "__main__":
    main()
