"""A workbook kept open for long: memory (RSS) after 1,000 and 8,000 undo+redo
pairs of one step, for three kinds of step (a set_many of 20 one-kilobyte
formulas, a style over 200 cells, a value that 50 formulas read), and the
time of 8,000 set_style calls that each make a new format (first and last
1,000). Each figure comes from a process of its own, through this build and
a base build given with --base, in the same run.
Usage: python bench/python_long_session.py [--base PYTHONPATH] [--pairs N] [--styles N]
"""
import argparse
import io
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
OURS = os.path.join(HERE, "..", "build", "test", "src", "python")


def rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def fixture(kind):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    for r in range(1, 301):
        ws.cell(row=r, column=1, value=r)
    if kind == "value":
        for i in range(50):
            ws.cell(row=i + 1, column=2, value=f"=A1*{i + 1}+A{i + 2}")
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


def formula(i):
    # About a kilobyte: distinct references, so each is parsed and registered.
    text = "=" + "+".join(f"A{(i * 7 + j) % 300 + 1}" for j in range(200))
    return text[:1000].rstrip("+")


def undo_phase(kind, pairs):
    import _vantreo_xlsx as vx
    wb = vx.Workbook.open(fixture(kind))
    if kind == "formulas":
        wb.set_many(0, [(f"C{i + 1}", formula(i)) for i in range(20)])
    elif kind == "style":
        wb.set_style(0, "D1:M20", bold=True, fill_color="#ffe699")
    else:
        wb.set(0, "A1", "7")
    marks = {}
    for i in range(1, pairs + 1):
        wb.undo()
        wb.redo()
        if i in (1000, pairs):
            marks[i] = rss_mb()
    return marks


def style_phase(calls):
    import _vantreo_xlsx as vx
    wb = vx.Workbook.open(fixture("style"))
    times = []
    for i in range(calls):
        t0 = time.perf_counter()
        wb.set_style(0, "B2", fill_color=f"#{(i * 2654435761) & 0xffffff:06x}")
        times.append(time.perf_counter() - t0)
    first = sum(times[:1000]) * 1000
    last = sum(times[-1000:]) * 1000
    return {"first": first, "last": last}


def run(pythonpath, args):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(pythonpath))
    res = subprocess.run([sys.executable, __file__, "--phase"] + args, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        return {"error": res.stderr.strip().splitlines()[-1] if res.stderr.strip() else "failed"}
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", help="PYTHONPATH of the base build")
    ap.add_argument("--pairs", type=int, default=8000)
    ap.add_argument("--styles", type=int, default=8000)
    ap.add_argument("--phase", action="store_true")
    ap.add_argument("--kind")
    args = ap.parse_args()
    if args.phase:
        if args.kind == "set_style":
            print(json.dumps(style_phase(args.styles)))
        else:
            print(json.dumps(undo_phase(args.kind, args.pairs)))
        return
    builds = [("ours", OURS)] + ([("base", args.base)] if args.base else [])
    print(f"RSS (MB) after undo+redo pairs of one step: 1,000 / {args.pairs:,} (growth)")
    for kind, label in [("formulas", "set_many of 20 1-KB formulas"), ("style", "style over 200 cells"),
                        ("value", "value read by 50 formulas")]:
        line = f"  {label:30}"
        for who, path in builds:
            r = run(path, ["--kind", kind, "--pairs", str(args.pairs)])
            if "error" in r:
                line += f"  {who}: {r['error'][:60]}"
                continue
            a, b = r["1000"], r[str(args.pairs)]
            line += f"  {who} {a:7.1f} / {b:7.1f} (+{b - a:6.1f})"
        print(line, flush=True)
    print(f"set_style making a new format each call, {args.styles:,} calls: first / last 1,000 (ms, ratio)")
    line = "  "
    for who, path in builds:
        r = run(path, ["--kind", "set_style", "--styles", str(args.styles)])
        if "error" in r:
            line += f"  {who}: {r['error'][:60]}"
            continue
        line += f"  {who} {r['first']:8.1f} / {r['last']:8.1f} ({r['last'] / r['first']:5.2f}x)"
    print(line)


if __name__ == "__main__":
    main()
