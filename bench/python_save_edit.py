"""W1 save after a one-cell edit, ours beside openpyxl's load, edit and save.

W1 is the workbook of bench/python_w1.py (100,000 rows x 20 columns). Ours:
the workbook is opened once; each run sets one cell (near the top, in the
middle, near the bottom) and times `save` alone, then checks that the saved
package reopens with the edit. openpyxl: load, set the same cell and save, the
whole round timed, as a user of it would have to.

Each contender runs in its own process; figures are medians of wall time and
of process CPU time (the machine may be shared), with the CPU time of the
first save of each place beside ours (a first save may walk the source stream
once). --before DIR (or --base DIR) adds a second build of ours (the folder
holding its module) for a same-run comparison.
Usage:
    python bench/python_save_edit.py [--rows N] [--repeat K] [--before DIR | --base DIR]
"""
import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


sys.path.insert(0, HERE)
from python_w1 import make_w1  # noqa: E402


def targets(rows):
    return [("top", f"C{max(2, rows // 100)}"), ("middle", f"C{rows // 2}"), ("bottom", f"C{rows - 1}")]


def phase_ours(path, rows, repeat):
    import _vantreo_xlsx as vx
    wb = vx.Workbook.open_path(path)
    out = {}
    for where, address in targets(rows):
        times, cpu = [], []
        for i in range(repeat):
            wb.set(0, address, str(1000 + i))
            t0, c0 = time.perf_counter(), time.process_time()
            saved = wb.save()
            times.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
        assert vx.Workbook.open(saved).value(0, address) == float(1000 + repeat - 1)
        out[where] = [statistics.median(times), statistics.median(cpu), cpu[0]]
    return out


def phase_openpyxl(path, rows, repeat):
    import openpyxl
    out = {}
    for where, address in targets(rows):
        times, cpu = [], []
        for i in range(max(1, repeat // 3)):
            t0, c0 = time.perf_counter(), time.process_time()
            wb = openpyxl.load_workbook(path)
            wb.active[address] = 1000 + i
            wb.save(io.BytesIO())
            times.append(time.perf_counter() - t0)
            cpu.append(time.process_time() - c0)
        out[where] = [statistics.median(times), statistics.median(cpu), cpu[0]]
    return out


PHASES = {"ours": phase_ours, "ours-before": phase_ours, "openpyxl": phase_openpyxl}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--phase")
    ap.add_argument("--file")
    ap.add_argument("--before", "--base", dest="before", help="folder holding an earlier build of our module")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(PHASES[args.phase](args.file, args.rows, args.repeat)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "w1.xlsx")
        make_w1(path, args.rows)
        results = {}
        for name in PHASES:
            env = dict(os.environ)
            if name == "ours-before":
                if not args.before:
                    continue
                env["PYTHONPATH"] = os.path.abspath(args.before)
            cmd = [sys.executable, os.path.abspath(__file__), "--phase", name, "--file", path,
                   "--rows", str(args.rows), "--repeat", str(args.repeat)]
            res = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if res.returncode != 0:
                sys.exit(f"phase {name} failed:\n{res.stderr}")
            results[name] = json.loads(res.stdout.strip().splitlines()[-1])
    print(f"W1 ({args.rows} x 20 cells), one-cell edit then save (median of runs: wall / CPU)")
    for where, _ in targets(args.rows):
        (ow, oc, of), (tw, tc, _) = results["ours"][where], results["openpyxl"][where]
        line = f"  edit near the {where:<6}  ours save {ow:.3f}s / {oc:.3f}s (first {of:.3f}s)"
        if "ours-before" in results:
            bw, bc, bf = results["ours-before"][where]
            line += f"   before {bw:.3f}s / {bc:.3f}s (first {bf:.3f}s)"
        print(line + f"   openpyxl load+edit+save {tw:.3f}s / {tc:.3f}s   CPU ratio {tc / oc:.1f}x")


if __name__ == "__main__":
    main()
