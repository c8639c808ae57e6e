"""Formulas that compute their targets, read before the cells they read run
(B = INDIRECT of C on its row, C computed from A): open_recalculated,
recalculate() and one edit of a value, on sheets of --rows rows where C
reads one cell or a range that grows down the sheet, with and without a
running total over B (D = SUM(B$1:B row)). Each build runs in its own
process, this one and a base build given with --base; times are the best of
--repeat runs, in ms.
Usage: python bench/python_computed_targets.py [--base PYTHONPATH] [--rows N] [--repeat N]
"""
import argparse
import io
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OURS = os.path.join(HERE, "..", "build", "test", "src", "python")
SHAPES = {
    "C one cell": ("=A{i}*2", False),
    "C one cell, totals": ("=A{i}*2", True),
    "C over a range": ("=SUM(A$1:A{i})-SUM(A$1:A{i})+A{i}*2", False),
    "C over a range, totals": ("=SUM(A$1:A{i})-SUM(A$1:A{i})+A{i}*2", True),
}


def package(rows, c_text, totals):
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    for i in range(1, rows + 1):
        sheet[f"A{i}"] = i
        sheet[f"B{i}"] = '=INDIRECT("C"&ROW())'
        sheet[f"C{i}"] = c_text.format(i=i)
        if totals:
            sheet[f"D{i}"] = f"=SUM(B$1:B{i})"
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def timings(rows, repeat):
    import _vantreo_xlsx as vx

    out = {}
    for name, (c_text, totals) in SHAPES.items():
        data = package(rows, c_text, totals)
        best = {"open_recalculated": [], "recalculate": [], "edit": []}
        for _ in range(repeat):
            t0 = time.perf_counter()
            wb = vx.Workbook.open_recalculated(data)
            t1 = time.perf_counter()
            wb.recalculate()
            t2 = time.perf_counter()
            wb.set(0, "A5", "7")
            t3 = time.perf_counter()
            best["open_recalculated"].append(t1 - t0)
            best["recalculate"].append(t2 - t1)
            best["edit"].append(t3 - t2)
        assert wb.value(0, "B5") == 14
        out[name] = {k: min(v) * 1000 for k, v in best.items()}
    return out


def run(path, rows, repeat):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(path))
    res = subprocess.run([sys.executable, __file__, "--phase", "--rows", str(rows), "--repeat", str(repeat)],
                         env=env, capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base")
    ap.add_argument("--rows", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--phase", action="store_true")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(timings(args.rows, args.repeat)))
        return
    builds = [("ours", run(OURS, args.rows, args.repeat))]
    if args.base:
        builds.append(("base", run(args.base, args.rows, args.repeat)))
    print(f"{args.rows:,} rows; ms, best of {args.repeat}")
    print(f"{'shape':<24} {'build':<5} {'open_recalculated':>18} {'recalculate':>12} {'edit':>8}")
    for name in SHAPES:
        for label, rows in builds:
            r = rows[name]
            print(f"{name:<24} {label:<5} {r['open_recalculated']:>18.1f} {r['recalculate']:>12.1f} {r['edit']:>8.1f}")


if __name__ == "__main__":
    main()
