"""set, set_many, set_style and undo on W1 (100,000 rows x 20 columns,
bench/python_w1.py's fixture): 1,000 one-cell sets spread over the sheet, one
set_many of 1,000 cells, a bold patch over A1:T5000, then undo of each; and
=SEQUENCE(20000,20) typed beside the data, undone and redone. Each figure is
the best of three rounds in one process; with --base (the module built at an
earlier commit) that build runs too, in a process of its own, and both
columns are printed side by side.
Usage: python bench/python_w1_undo.py [--rows N] [--base PYTHONPATH]
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import python_w1  # noqa: E402

import _vantreo_xlsx as vx  # noqa: E402


def measure(rows):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "w1.xlsx")
        python_w1.make_w1(path, rows)
        wb = vx.Workbook.open_path(path)
        rnd = random.Random(1)
        cells = [f"{python_w1.col_letters(rnd.randrange(20))}{rnd.randrange(1, rows + 1)}" for _ in range(1000)]

        def sets():
            for i, a in enumerate(cells):
                wb.set(0, a, str(i))

        def undo_sets():
            for _ in cells:
                wb.undo()

        def style():
            wb.set_style(0, "A1:T5000", bold=True)

        def undo_style():
            wb.undo()

        many = [(a, str(i + 7)) for i, a in enumerate(cells)]

        def set_many():
            wb.set_many(0, many)

        def undo_many():
            wb.undo()

        def spill():
            wb.set(0, "V1", "=SEQUENCE(20000,20)")

        def undo_spill():
            wb.undo()

        def redo_spill():
            wb.redo()

        rows = [("set x1000", sets), ("undo x1000", undo_sets), ("set_many x1000", set_many),
                ("undo of set_many", undo_many), ("set_style 100k", style), ("undo of style", undo_style),
                ("SEQUENCE(20000,20) set", spill), ("its undo", undo_spill), ("its redo", redo_spill)]
        times = {name: [] for name, _ in rows}
        for _ in range(3):
            for name, fn in rows:
                t = time.perf_counter()
                fn()
                times[name].append(time.perf_counter() - t)
            wb.undo()  # the spill goes again before the next round
        return {name: min(t) * 1e3 for name, t in times.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--base")
    ap.add_argument("--phase", action="store_true")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(measure(args.rows)))
        return
    builds = [("ours", os.environ.get("PYTHONPATH", ""))]
    if args.base:
        builds.append(("base", args.base))
    columns = []
    for _, path in builds:
        env = dict(os.environ, PYTHONPATH=path)
        out = subprocess.run([sys.executable, __file__, "--phase", "--rows", str(args.rows)], env=env,
                             capture_output=True, text=True, check=True).stdout
        columns.append(json.loads(out))
    print(f"{'':24s}" + "".join(f"{label:>12s}" for label, _ in builds))
    for name in columns[0]:
        print(f"{name:24s}" + "".join(f"{c[name]:9.1f} ms" for c in columns))


if __name__ == "__main__":
    main()
