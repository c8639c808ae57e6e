"""set, set_many, set_style and undo on W1 (100,000 rows x 20 columns,
bench/python_w1.py's fixture): 1,000 one-cell sets spread over the sheet, one
set_many of 1,000 cells, a bold patch over A1:T5000, then undo of each; and
=SEQUENCE(20000,20) typed beside the data, undone and redone. Each figure is
the best of three rounds in one process. Usage: python bench/python_w1_undo.py [--rows N]
"""
import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import python_w1  # noqa: E402

import _vantreo_xlsx as vx  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "w1.xlsx")
        python_w1.make_w1(path, args.rows)
        wb = vx.Workbook.open_path(path)
        rnd = random.Random(1)
        cells = [f"{python_w1.col_letters(rnd.randrange(20))}{rnd.randrange(1, args.rows + 1)}" for _ in range(1000)]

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
        for name in times:
            print(f"{name:24s} {min(times[name]) * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
