"""What a long chain of operators costs: =A1+A2+...+An typed into one cell of
a workbook whose A1:An hold numbers (parse, register and evaluate), then the
same cell recalculated after an edit of A1, for n of 100 and 2,000; and the
smallest thread stack on which the whole of it runs (found by bisection, each
trial in its own process, so an overflow costs only that trial).

Each build runs in its own process: this one and a base build given with
--base (the same module built at an earlier commit). Times are medians of
--repeat runs; "value" is what the cell shows (a base that refuses the chain
stores it as text).
Usage: python bench/python_formula_chain.py [--base PYTHONPATH] [--repeat N]
"""
import argparse
import io
import json
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OURS = os.path.join(HERE, "..", "build", "test", "src", "python")
TERMS = (100, 2000)
CELLS = max(TERMS)


def workbook(vx):
    import openpyxl

    book = openpyxl.Workbook()
    sheet = book.active
    for i in range(1, CELLS + 1):
        sheet[f"A{i}"] = i
    out = io.BytesIO()
    book.save(out)
    return vx.Workbook.open(out.getvalue())


def chain(terms):
    return "=" + "+".join(f"A{i}" for i in range(1, terms + 1))


def timings(repeat):
    import _vantreo_xlsx as vx

    rows = {}
    for terms in TERMS:
        typed, edited = [], []
        for _ in range(repeat):
            wb = workbook(vx)
            t0 = time.perf_counter()
            wb.set(0, "B1", chain(terms))
            typed.append((time.perf_counter() - t0) * 1000)
            t0 = time.perf_counter()
            wb.set(0, "A1", "1001")
            edited.append((time.perf_counter() - t0) * 1000)
        value = wb.value(0, "B1")
        rows[str(terms)] = {"typed": statistics.median(typed), "edit": statistics.median(edited),
                            "value": str(value)[:12]}
    return rows


def trial(terms, stack_kib):
    """Exit 0 when the chain is typed, evaluated and recalculated on a thread
    of this stack size."""
    import _vantreo_xlsx as vx

    wb = workbook(vx)
    text = chain(terms)
    threading.stack_size(stack_kib * 1024)
    done = []
    thread = threading.Thread(target=lambda: done.append((wb.set(0, "B1", text), wb.set(0, "A1", "7"))))
    thread.start()
    thread.join()
    sys.exit(0 if done else 1)


def smallest_stack(path, terms):
    env = dict(os.environ, PYTHONPATH=path)

    def runs(kib):
        cmd = [sys.executable, __file__, "--trial", str(terms), str(kib)]
        return subprocess.run(cmd, env=env, capture_output=True).returncode == 0

    lo, hi = 32, 8192  # KiB; Python refuses less than 32
    if runs(lo):
        return lo
    if not runs(hi):
        return None
    while hi - lo > 16:
        mid = (lo + hi) // 2
        if runs(mid):
            hi = mid
        else:
            lo = mid
    return hi


def run(path, repeat):
    env = dict(os.environ, PYTHONPATH=path)
    res = subprocess.run([sys.executable, __file__, "--phase", "--repeat", str(repeat)], env=env,
                         capture_output=True, text=True, check=True)
    rows = json.loads(res.stdout)
    for terms in TERMS:
        rows[str(terms)]["stack"] = smallest_stack(path, terms)
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--phase", action="store_true")
    ap.add_argument("--trial", nargs=2, type=int)
    args = ap.parse_args()
    if args.trial:
        trial(*args.trial)
    if args.phase:
        print(json.dumps(timings(args.repeat)))
        return
    builds = [("ours", run(OURS, args.repeat))]
    if args.base:
        builds.append(("base", run(args.base, args.repeat)))
    print(f"{'build':<6} {'terms':>6} {'typed ms':>10} {'edit ms':>10} {'stack KiB':>10}  value")
    for label, rows in builds:
        for terms in TERMS:
            row = rows[str(terms)]
            stack = row["stack"] if row["stack"] is not None else "-"
            print(f"{label:<6} {terms:>6} {row['typed']:>10.3f} {row['edit']:>10.3f} {stack:>10}  {row['value']}")


if __name__ == "__main__":
    main()
