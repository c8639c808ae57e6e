"""What spills cost by the number held and by what a step reaches.

- One small spill per row: B{r} =SEQUENCE(1,3,A{r}) on every row (as
  per-row TEXTSPLIT or SEQUENCE formulas are written), for 2,000, 8,000,
  32,000 and 128,000 rows: `recalculate()` and one edit of A1 (its spill only
  moves). Ratios: each full run against the one at a quarter of the rows, and
  each edit against the edit at 2,000 rows.
- A step that reaches a cycle through a spill of 10,000 cells (D1
  =SEQUENCE(10000)+A1, A1 =D2 typed): its time against `recalculate()` of the
  same workbook.

Each build runs in its own process: this one and a base build given with
--base (the same module built at an earlier commit). Times are medians of
--repeat runs, in milliseconds. The benchmark reports; it never fails.
Usage: python bench/python_spill_rows.py [--base PYTHONPATH] [--repeat N] [--rows 2000,8000,...]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OURS = os.path.join(HERE, "..", "build", "test", "src", "python")
ROWS = (2000, 8000, 32000, 128000)


def per_row(vx, rows):
    wb = vx.Workbook.open(vx.Workbook.new().save()) if hasattr(vx.Workbook, "new") else None
    if wb is None:
        import io

        import openpyxl
        out = io.BytesIO()
        openpyxl.Workbook().save(out)
        wb = vx.Workbook.open(out.getvalue())
    cells = []
    for r in range(1, rows + 1):
        cells += [(f"A{r}", str(r)), (f"B{r}", f"=SEQUENCE(1,3,A{r})")]
    wb.set_many(0, cells)
    return wb


def ms(f):
    t0 = time.perf_counter()
    f()
    return (time.perf_counter() - t0) * 1000


def timings(repeat, rows_list):
    import _vantreo_xlsx as vx

    out = {"rows": {}}
    for rows in rows_list:
        wb = per_row(vx, rows)
        full = [ms(wb.recalculate) for _ in range(repeat)]
        edits = []
        for i in range(repeat):
            edits.append(ms(lambda: wb.set(0, "A1", str(10 + i))))
        assert wb.value(0, "D1") == 12 + repeat - 1
        out["rows"][str(rows)] = {"recalculate": statistics.median(full), "edit": statistics.median(edits)}
    step, full = [], []
    for _ in range(repeat):
        wb = per_row(vx, 1)
        wb.set(0, "D1", "=SEQUENCE(10000)+A1")
        step.append(ms(lambda: wb.set(0, "A1", "=D2")))
        assert wb.value(0, "D1") == ""
        full.append(ms(wb.recalculate))
    out["cycle"] = {"step": statistics.median(step), "recalculate": statistics.median(full)}
    return out


def run_build(path, repeat, rows):
    env = dict(os.environ, PYTHONPATH=path)
    args = [sys.executable, __file__, "--child", "--repeat", str(repeat), "--rows", ",".join(map(str, rows))]
    res = subprocess.run(args, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        return {"error": res.stderr.strip().splitlines()[-1] if res.stderr.strip() else "failed"}
    return json.loads(res.stdout)


def report(name, t, rows):
    if "error" in t:
        print(f"{name}: {t['error']}")
        return
    print(f"{name}:")
    prev = None
    for n in rows:
        r = t["rows"][str(n)]
        full_ratio = f"{r['recalculate'] / prev:5.1f}x of a quarter" if prev else ""
        edit_ratio = r["edit"] / t["rows"][str(rows[0])]["edit"]
        print(f"  {n:7d} rows  recalculate {r['recalculate']:9.1f} ms {full_ratio:>18}   "
              f"edit of A1 {r['edit']:8.2f} ms ({edit_ratio:5.1f}x of {rows[0]} rows)")
        prev = r["recalculate"]
    c = t["cycle"]
    print(f"  cycle through a spill of 10,000 cells: step {c['step']:.1f} ms, recalculate {c['recalculate']:.1f} ms "
          f"({c['step'] / c['recalculate']:.2f}x)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rows", default=",".join(map(str, ROWS)))
    ap.add_argument("--child", action="store_true")
    a = ap.parse_args()
    rows = [int(x) for x in a.rows.split(",")]
    if a.child:
        print(json.dumps(timings(a.repeat, rows)))
        return
    builds = [("ours", os.path.abspath(OURS))] + ([("base", a.base)] if a.base else [])
    results = {name: run_build(path, a.repeat, rows) for name, path in builds}
    for name, _ in builds:
        report(name, results[name], rows)
    if a.base and "error" not in results["ours"] and "error" not in results["base"]:
        print("ours / base:")
        for n in rows:
            o, b = results["ours"]["rows"][str(n)], results["base"]["rows"][str(n)]
            print(f"  {n:7d} rows  recalculate {o['recalculate'] / b['recalculate']:.2f}x   edit {o['edit'] / b['edit']:.2f}x")


if __name__ == "__main__":
    main()
