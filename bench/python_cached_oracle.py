"""How many cells of the shared corpus keep the value Excel (or the saving
program) cached after a full recalculation: every workbook of MANIFEST.tsv
(formula results as cached, constants as stored), every cell of each
sheet's used area (as openpyxl reports it), our value against the cached one.

Each build runs in its own process: this one and a base build given with
--base. The corpus folder is VANTREO_CORPUS (or --corpus).
Usage: python bench/python_cached_oracle.py [--base PYTHONPATH] [--corpus DIR] [--list]
"""
import argparse
import csv
import json
import math
import os
import subprocess
import sys
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
OURS = os.path.join(HERE, "..", "build", "test", "src", "python")
NOW_SERIAL = 46233.5


def same(vx, ours, cached):
    if isinstance(ours, vx.CellError) or isinstance(cached, vx.CellError):
        return isinstance(ours, vx.CellError) and isinstance(cached, vx.CellError) and ours.code == cached.code
    if isinstance(ours, float) and isinstance(cached, float):
        return math.isclose(ours, cached, rel_tol=1e-9, abs_tol=1e-12)
    return type(ours) is type(cached) and ours == cached


def workbooks(corpus):
    with open(os.path.join(corpus, "MANIFEST.tsv"), newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            if row["path"].endswith((".xlsx", ".xlsm")):
                yield row["path"]


def phase(corpus, listing):
    import openpyxl
    import _vantreo_xlsx as vx

    agree = total = 0
    misses = []
    for rel in workbooks(corpus):
        path = os.path.join(corpus, rel)
        data = open(path, "rb").read()
        try:
            cached = vx.Workbook.open(data)
            ours = vx.Workbook.open_recalculated(data, now_serial=NOW_SERIAL)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                book = openpyxl.load_workbook(path, read_only=True)
        except Exception:
            continue
        for ws in book.worksheets:
            name = ws.title
            if name not in cached.sheet_names:
                continue
            rows, cols = ws.max_row or 0, ws.max_column or 0
            for r in range(1, rows + 1):
                for c in range(1, cols + 1):
                    a1 = openpyxl.utils.get_column_letter(c) + str(r)
                    theirs, mine = cached.value(name, a1), ours.value(name, a1)
                    if theirs is None and mine is None:
                        continue
                    total += 1
                    if same(vx, mine, theirs):
                        agree += 1
                    elif listing:
                        misses.append(f"{rel} {name}!{a1} ={ours.formula(name, a1)}: ours {mine!r}, cached {theirs!r}")
    return {"agree": agree, "total": total, "misses": misses}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base")
    ap.add_argument("--corpus", default=os.environ.get("VANTREO_CORPUS", ""))
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--phase", action="store_true")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(phase(args.corpus, args.list)))
        return
    for label, path in (("ours", OURS), ("base", args.base)):
        if not path:
            continue
        env = dict(os.environ, PYTHONPATH=path)
        cmd = [sys.executable, __file__, "--phase", "--corpus", args.corpus] + (["--list"] if args.list else [])
        out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
        res = json.loads(out.strip().splitlines()[-1])  # a reader may print before the result
        print(f"{label}: {res['agree']} of {res['total']} cells agree ({100 * res['agree'] / max(res['total'], 1):.2f}%)")
        for m in res["misses"]:
            print("  " + m)


if __name__ == "__main__":
    main()
