"""Charts through the Python module.

R1: one sheet with 10 column and line charts over 200 rows: the first
render_png, a second one (chart models cached), and one after a `set` of a
cell every chart plots (models reloaded, caches refreshed from the cells).
No peer renders charts in process, so only our figures are printed.
R2: one line chart over 30,000 dated points (categories formatted
dd/mm/yyyy, no markers): the first render_png, a cached one, and one after
a `set` of a plotted cell (the chart follows its cells); the category
labels are measured over every point to choose their interval.
O1: opening a workbook holding 100 charts (each chart part parsed once per
open), beside openpyxl's load_workbook of the same file (which also reads
the charts).

With --base, a second build (for instance the session's base commit) runs
the same work first, in its own process, and its figures are printed above.

Usage: python bench/python_charts.py [--repeat N] [--base PYTHONPATH]
"""
import argparse
import io
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import openpyxl
from openpyxl.chart import BarChart, LineChart, Reference

import _vantreo_xlsx as vx

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from chart_caches import with_chart_caches  # noqa: E402


def workbook_with_charts(count, rows=200):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    sheet.append(["label", "a", "b", "c"])
    for r in range(rows):
        sheet.append([f"r{r}", r % 17, (r * 7) % 23, (r * 3) % 11])
    for i in range(count):
        chart = BarChart() if i % 2 == 0 else LineChart()
        chart.add_data(Reference(sheet, min_col=2 + i % 3, min_row=1, max_row=min(rows, 40) + 1), titles_from_data=True)
        chart.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=min(rows, 40) + 1))
        sheet.add_chart(chart, f"F{2 + 16 * (i // 2)}" if i % 2 == 0 else f"P{2 + 16 * (i // 2)}")
    out = io.BytesIO()
    book.save(out)
    return with_chart_caches(out.getvalue(), sheet)


def workbook_with_dated_line(points=30000):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Data"
    sheet.append(["date", "v"])
    for i in range(points):
        sheet.append([40909 + i, (i * 37) % 11 + 1])
        sheet.cell(row=i + 2, column=1).number_format = "dd/mm/yyyy"
    chart = LineChart()
    chart.add_data(Reference(sheet, min_col=2, min_row=1, max_row=points + 1), titles_from_data=True)
    chart.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=points + 1))
    chart.series[0].marker.symbol = "none"
    sheet.add_chart(chart, "D2")
    out = io.BytesIO()
    book.save(out)
    return with_chart_caches(out.getvalue(), sheet)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--base", help="PYTHONPATH of another build, run first on the same work")
    args = ap.parse_args()
    if args.base:
        print(f"== base ({args.base})", flush=True)
        env = dict(os.environ, PYTHONPATH=args.base)
        subprocess.run([sys.executable, __file__, "--repeat", str(args.repeat)], env=env, check=True)
        print(f"== ours ({vx.__file__})", flush=True)

    ten = workbook_with_charts(10)
    firsts, cached, after = [], [], []
    for k in range(args.repeat):
        wb = vx.Workbook.open(ten)
        t = time.perf_counter()
        png = wb.render_png("Data", range=f"A1:Z{2 + 16 * 5}")
        firsts.append(time.perf_counter() - t)
        t = time.perf_counter()
        wb.render_png("Data", range=f"A1:Z{2 + 16 * 5}")
        cached.append(time.perf_counter() - t)
        wb.set("Data", "B5", str(100 + k))
        t = time.perf_counter()
        wb.render_png("Data", range=f"A1:Z{2 + 16 * 5}")
        after.append(time.perf_counter() - t)
    plain = workbook_with_charts(0)
    bare = []
    for _ in range(args.repeat):
        wb = vx.Workbook.open(plain)
        t = time.perf_counter()
        wb.render_png("Data", range=f"A1:Z{2 + 16 * 5}")
        bare.append(time.perf_counter() - t)
    print(f"R1 10 charts, picture {png.width}x{png.height}")
    print(f"  same view without charts {min(bare) * 1e3:8.1f} ms (the sheet itself)")
    for name, xs in (("first render", firsts), ("cached render", cached), ("after one set", after)):
        print(f"  {name:15s} ours {min(xs) * 1e3:8.1f} ms (median {statistics.median(xs) * 1e3:.1f})")

    dated = workbook_with_dated_line()
    firsts, cached, after = [], [], []
    for k in range(args.repeat):
        wb = vx.Workbook.open(dated)
        t = time.perf_counter()
        wb.render_png("Data", range="A1:N20")
        firsts.append(time.perf_counter() - t)
        t = time.perf_counter()
        wb.render_png("Data", range="A1:N20")
        cached.append(time.perf_counter() - t)
        wb.set("Data", "B15000", str(20 + k))
        t = time.perf_counter()
        wb.render_png("Data", range="A1:N20")
        after.append(time.perf_counter() - t)
    print("R2 one line chart over 30,000 dated points")
    for name, xs in (("first render", firsts), ("cached render", cached), ("after one set", after)):
        print(f"  {name:15s} ours {min(xs) * 1e3:8.1f} ms (median {statistics.median(xs) * 1e3:.1f})")

    hundred = workbook_with_charts(100)
    ours = best(lambda: vx.Workbook.open(hundred), args.repeat)
    peer = best(lambda: openpyxl.load_workbook(io.BytesIO(hundred)), args.repeat)
    print(f"O1 open, 100 charts ({len(hundred)} bytes)")
    print(f"  ours     {ours[0] * 1e3:8.1f} ms (median {ours[1] * 1e3:.1f})")
    print(f"  openpyxl {peer[0] * 1e3:8.1f} ms (median {peer[1] * 1e3:.1f})   ratio {peer[0] / ours[0]:.1f}x")


if __name__ == "__main__":
    main()
