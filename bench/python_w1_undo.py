"""set, set_many, set_style and undo on W1 (100,000 rows x 20 columns,
bench/python_w1.py's fixture): 1,000 one-cell sets spread over the sheet, one
set_many of 1,000 cells, a bold patch over A1:T5000, then undo of each; and
=SEQUENCE(20000,20) typed beside the data, undone and redone. Each figure is
the best of three rounds in one process. Then the first set on W3 (200,000
formulas, opened as read: the set builds the engine), the best of three
processes. With --base, the same runs through that build's module too,
side by side; --runs N alternates the two builds N times and keeps each
figure's best.
Usage: python bench/python_w1_undo.py [--rows N] [--calc-rows N] [--base PYTHONPATH] [--runs N]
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


def phase_w1(path, rows):
    import _vantreo_xlsx as vx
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

    steps = [("set x1000", sets), ("undo x1000", undo_sets), ("set_many x1000", set_many),
             ("undo of set_many", undo_many), ("set_style 100k", style), ("undo of style", undo_style),
             ("SEQUENCE(20000,20) set", spill), ("its undo", undo_spill), ("its redo", redo_spill)]
    times = {name: [] for name, _ in steps}
    for _ in range(3):
        for name, fn in steps:
            t = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t)
        wb.undo()  # the spill goes again before the next round
    return {name: min(ts) for name, ts in times.items()}


def phase_w3(path, _rows):
    import _vantreo_xlsx as vx
    wb = vx.Workbook.open_path(path)
    t = time.perf_counter()
    wb.set("Calc", "A7", "5")  # a key VLOOKUP reads
    return {"W3 first set": time.perf_counter() - t}


PHASES = {"w1": phase_w1, "w3": phase_w3}


def run_phase(phase, pythonpath, path, rows):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = os.path.abspath(pythonpath)
    res = subprocess.run([sys.executable, os.path.abspath(__file__), "--phase", phase, "--file", path, "--rows",
                          str(rows)], env=env, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"phase {phase} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def figures(pythonpath, w1, w3, rows, calc_rows):
    out = run_phase("w1", pythonpath, w1, rows)
    out["W3 first set"] = min(run_phase("w3", pythonpath, w3, calc_rows)["W3 first set"] for _ in range(3))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--calc-rows", type=int, default=50_000)
    ap.add_argument("--base", help="PYTHONPATH of the base build")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--phase")
    ap.add_argument("--file")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(PHASES[args.phase](args.file, args.rows)))
        return
    with tempfile.TemporaryDirectory() as d:
        w1, w3 = os.path.join(d, "w1.xlsx"), os.path.join(d, "w3.xlsx")
        python_w1.make_w1(w1, args.rows)
        python_w1.make_w3(w3, args.calc_rows)
        ours, base = {}, {} if args.base else None
        for _ in range(args.runs):
            for build, best in ((None, ours), (args.base, base)):
                if best is None:
                    continue
                for name, t in figures(build, w1, w3, args.rows, args.calc_rows).items():
                    best[name] = min(t, best.get(name, t))
    print(f"{'':24s} {'ours':>10s}" + (f" {'base':>10s} {'ours/base':>10s}" if base else ""))
    for name, t in ours.items():
        line = f"{name:24s} {t * 1e3:8.1f} ms"
        if base:
            line += f" {base[name] * 1e3:8.1f} ms {t / base[name]:9.2f}x"
        print(line)


if __name__ == "__main__":
    main()
