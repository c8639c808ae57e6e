"""Memory and time of large edits through the Python module.

set_many of N numbers into an empty sheet (bytes per cell = peak RSS growth
over the edit / N), and a chain of N formula cells (A1 = 1, A<k> = A<k-1>+1)
written with set_many: its peak RSS. Each measurement runs in its own process.
openpyxl, holding the same cells, is the peer in the same run.
Usage: python bench/python_memory.py [--cells N]
"""
import argparse
import io
import json
import os
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from python_w1 import write_xlsx  # noqa: E402


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def empty_book():
    buf = io.BytesIO()
    write_xlsx(buf, [("Sheet1", iter([]))], [])
    return buf.getvalue()


def phase_ours_numbers(n):
    import _vantreo_xlsx as vx
    wb = vx.Workbook.open(empty_book())
    edits = [(f"A{r}", str(r * 0.5)) for r in range(1, n + 1)]
    base = rss_mb()
    t0 = time.perf_counter()
    wb.set_many(0, edits)
    t1 = time.perf_counter()
    ok = wb.value(0, f"A{n}") == n * 0.5
    grown = max(peak_mb(), rss_mb()) - base
    return {"seconds": t1 - t0, "bytes_per_cell": grown * 2**20 / n, "held_per_cell": (rss_mb() - base) * 2**20 / n,
            "ok": ok, "peak_mb": peak_mb()}


def phase_ours_chain(n):
    import _vantreo_xlsx as vx
    wb = vx.Workbook.open(empty_book())
    edits = [("A1", "1")] + [(f"A{r}", f"=A{r - 1}+1") for r in range(2, n + 1)]
    t0 = time.perf_counter()
    wb.set_many(0, edits)
    t1 = time.perf_counter()
    return {"seconds": t1 - t0, "last": wb.value(0, f"A{n}"), "peak_mb": peak_mb()}


def phase_openpyxl_numbers(n):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    base = rss_mb()
    t0 = time.perf_counter()
    for r in range(1, n + 1):
        ws.cell(row=r, column=1, value=r * 0.5)
    t1 = time.perf_counter()
    return {"seconds": t1 - t0, "bytes_per_cell": (peak_mb() - base) * 2**20 / n, "peak_mb": peak_mb()}


PHASES = {"ours-numbers": phase_ours_numbers, "ours-chain": phase_ours_chain, "openpyxl-numbers": phase_openpyxl_numbers}


def run(name, n):
    res = subprocess.run([sys.executable, os.path.abspath(__file__), "--phase", name, "--cells", str(n)],
                         capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"phase {name} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cells", type=int, default=1_000_000)
    ap.add_argument("--phase")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(PHASES[args.phase](args.cells)))
        return
    n = args.cells
    a, b, c = run("ours-numbers", n), run("openpyxl-numbers", n), run("ours-chain", n)
    print(f"set_many of {n} numbers  ours {a['seconds']:.2f}s, {a['bytes_per_cell']:.0f} bytes/cell at peak, "
          f"{a['held_per_cell']:.0f} held (value check {a['ok']})   openpyxl cell writes {b['seconds']:.2f}s, "
          f"{b['bytes_per_cell']:.0f} bytes/cell")
    print(f"chain of {n} formulas     ours {c['seconds']:.2f}s, peak {c['peak_mb']:.0f} MB, last = {c['last']}")


if __name__ == "__main__":
    main()
