"""What a formula of nested aggregates costs: SUM(SUM(...SUM(1)...)) and the
same with MAX, typed into one cell of an empty workbook, at depths 10 to 40.

Each build runs in its own process: this one and a base build given with
--base (the same module built at an earlier commit). Figures are medians of
--repeat edits, with the value the cell shows.
Usage: python bench/python_nested_sum.py [--base PYTHONPATH] [--repeat N]
"""
import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OURS = os.path.join(HERE, "..", "build", "test", "src", "python")
DEPTHS = (10, 20, 30, 40)


def nested(name, depth):
    return "=" + f"{name}(" * depth + "1" + ")" * depth


def phase(repeat):
    import openpyxl
    import _vantreo_xlsx as vx

    out = io.BytesIO()
    openpyxl.Workbook().save(out)
    wb = vx.Workbook.open(out.getvalue())
    rows = {}
    for name in ("SUM", "MAX"):
        for depth in DEPTHS:
            times = []
            for i in range(repeat):
                # A different cell each time, so every run evaluates anew.
                t0 = time.perf_counter()
                wb.set(0, f"A{i + 1}", nested(name, depth))
                times.append((time.perf_counter() - t0) * 1000)
            value = wb.value(0, "A1")
            rows[f"{name} {depth}"] = {"ms": statistics.median(times), "value": str(value)}
    return rows


def run(path, repeat):
    env = dict(os.environ, PYTHONPATH=path)
    res = subprocess.run([sys.executable, __file__, "--phase", "--repeat", str(repeat)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--phase", action="store_true")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(phase(args.repeat)))
        return
    ours = run(OURS, args.repeat)
    base = run(args.base, args.repeat) if args.base else None
    print(f"{'formula':<10} {'ours ms':>10} {'ours value':>12}" + (f" {'base ms':>10} {'base value':>12}" if base else ""))
    for key, row in ours.items():
        line = f"{key:<10} {row['ms']:>10.3f} {row['value']:>12}"
        if base:
            line += f" {base[key]['ms']:>10.3f} {base[key]['value']:>12}"
        print(line)


if __name__ == "__main__":
    main()
