"""set, set_style and undo on W1 (100,000 rows x 20 columns, bench/python_w1.py's
fixture): 1,000 one-cell sets spread over the sheet, a bold patch over
A1:T5000, then undo of each. Each figure is the best of three rounds in one process. Usage: python bench/python_w1_undo.py [--rows N]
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

        set_times, undo_times, style_times, style_undo_times = [], [], [], []
        for _ in range(3):
            for fn, out in ((sets, set_times), (undo_sets, undo_times), (style, style_times),
                            (undo_style, style_undo_times)):
                t = time.perf_counter()
                fn()
                out.append(time.perf_counter() - t)
        print(f"set x1000        {min(set_times) * 1e3:8.1f} ms")
        print(f"undo x1000       {min(undo_times) * 1e3:8.1f} ms")
        print(f"set_style 100k   {min(style_times) * 1e3:8.1f} ms")
        print(f"undo of style    {min(style_undo_times) * 1e3:8.1f} ms")


if __name__ == "__main__":
    main()
