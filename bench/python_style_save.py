"""set_style over A1:T5000 on W1 (bench/python_w1.py's 100,000 rows x 20
columns) and the save after it, through this build and a base build given
with --base, each in its own process on the same fixture. Each round turns
bold on or off over the range (so every round changes 100,000 cells), then
saves; figures are medians over --repeat rounds of wall time, beside the
process CPU time (the machine may be shared).
Usage: python bench/python_style_save.py [--base PYTHONPATH] [--rows N] [--repeat N]
"""
import argparse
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

OURS = os.path.join(HERE, "..", "build", "test", "src", "python")


def phase(path, repeat):
    import _vantreo_xlsx as vx
    wb = vx.Workbook.open_path(path)
    style, save, style_cpu, save_cpu = [], [], [], []
    for i in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        assert wb.set_style(0, "A1:T5000", bold=i % 2 == 0).applied
        t1, c1 = time.perf_counter(), time.process_time()
        saved = wb.save()
        t2, c2 = time.perf_counter(), time.process_time()
        style.append((t1 - t0) * 1000)
        save.append((t2 - t1) * 1000)
        style_cpu.append((c1 - c0) * 1000)
        save_cpu.append((c2 - c1) * 1000)
    assert vx.Workbook.open(saved).value(0, "A1") == wb.value(0, "A1")
    return {k: statistics.median(v) for k, v in
            [("style", style), ("save", save), ("style_cpu", style_cpu), ("save_cpu", save_cpu)]}


def run(pythonpath, path, repeat):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(pythonpath))
    res = subprocess.run([sys.executable, __file__, "--phase", "--path", path, "--repeat", str(repeat)], env=env,
                         capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"phase failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=9)
    ap.add_argument("--base", help="PYTHONPATH of the base build")
    ap.add_argument("--phase", action="store_true")
    ap.add_argument("--path")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(phase(args.path, args.repeat)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "w1.xlsx")
        make_w1(path, args.rows)
        # Alternated, so neither build runs on a quieter machine throughout.
        runs = {"ours": [], "base": []}
        for _ in range(2):
            runs["ours"].append(run(OURS, path, args.repeat))
            if args.base:
                runs["base"].append(run(args.base, path, args.repeat))
        print(f"W1, {args.rows:,} rows x 20 columns: set_style A1:T5000 and save (medians, ms; wall / cpu)")
        for key, label in [("style", "set_style A1:T5000"), ("save", "save after it")]:
            line = f"  {label:22}"
            for who in ("ours", "base"):
                if runs[who]:
                    wall = min(r[key] for r in runs[who])
                    cpu = min(r[key + "_cpu"] for r in runs[who])
                    line += f"  {who} {wall:8.1f} / {cpu:8.1f}"
            if runs["base"]:
                ratio = min(r[key] for r in runs["ours"]) / min(r[key] for r in runs["base"])
                line += f"  ours/base {ratio:5.2f}"
            print(line)


if __name__ == "__main__":
    main()
