"""Structured JSON and Markdown exports through the Python module, beside peers.

- W1 (the fixture of python_w1.py: 100,000 rows x 20 columns) exported as
  structured JSON with maxBytes 16 MiB (maxCells 1,000,000), and with the
  default options; module function and Workbook method.
- A 200 x 50 grid rendered as Markdown (the default Markdown limits).
- Peers in the same run: openpyxl (read-only load) plus json.dumps of the
  values of the range our export covered; pandas DataFrame.to_markdown of the
  same grid when pandas and tabulate are installed.

Each measurement runs in its own process so that peak RSS is its own. With
--base, a second build (its PYTHONPATH) is measured in the same run beside
ours, with the ratio base/ours.
Usage: python bench/python_export.py [--rows N] [--base PYTHONPATH]
"""
import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from python_w1 import col_letters, make_w1, write_xlsx  # noqa: E402

BUDGET = json.dumps({"maxBytes": 16777216, "maxCells": 1000000})


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def best_of(n, fn):
    best, out = None, None
    for _ in range(n):
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None or dt < best else best
    return best, out


def make_grid(path, rows=200, cols=50):
    def gen():
        for r in range(1, rows + 1):
            yield [f'<c r="{col_letters(c)}{r}"><v>{r * 1000 + c}</v></c>' if c % 2 else
                   f'<c r="{col_letters(c)}{r}" t="inlineStr"><is><t>cell {r}|{c}</t></is></c>' for c in range(cols)]

    write_xlsx(path, [("Grid", gen())], [])


def phase_ours_structured(path, options):
    import _vantreo_xlsx as vx
    data = open(path, "rb").read()
    t, text = best_of(3, lambda: vx.export_xlsx_structured_json(data, options))
    content = json.loads(text)
    cells = sum(len(s["cells"]) for s in content["sheets"])
    last = content["sheets"][0]["cells"][-1]["anchor"]["a1"] if cells else "A1"
    return {"seconds": t, "bytes": len(text.encode()), "cells": cells, "last": last,
            "truncated": content["truncated"], "rss_mb": peak_rss_mb()}


def phase_ours_method(path, options):
    import _vantreo_xlsx as vx
    wb = vx.Workbook.open_path(path)
    t, text = best_of(3, lambda: wb.export_structured_json(options))
    return {"seconds": t, "bytes": len(text.encode()), "rss_mb": peak_rss_mb()}


def phase_openpyxl_json(path, last):
    import openpyxl
    # The peer dumps the values of the rows our export covered.
    digits = "".join(ch for ch in last if ch.isdigit())
    max_row = int(digits) if digits else 1

    def run():
        wb = openpyxl.load_workbook(path, read_only=True)
        ws = wb.active
        rows = [list(r) for r in ws.iter_rows(max_row=max_row, values_only=True)]
        wb.close()
        return json.dumps(rows)

    t, text = best_of(3, run)
    return {"seconds": t, "bytes": len(text.encode()), "rss_mb": peak_rss_mb()}


def phase_ours_markdown(path, _):
    import _vantreo_xlsx as vx
    data = open(path, "rb").read()
    content = vx.export_xlsx_structured_json(data, "{}")
    t_render, md = best_of(20, lambda: vx.render_xlsx_markdown_json(content, "{}"))
    t_full, _ = best_of(5, lambda: vx.export_xlsx_markdown_json(data, "{}", "{}"))
    return {"render_seconds": t_render, "full_seconds": t_full, "bytes": len(json.loads(md)["markdown"].encode()),
            "rss_mb": peak_rss_mb()}


def phase_pandas_markdown(path, _):
    try:
        import pandas
        import tabulate  # noqa: F401
    except ImportError as e:
        return {"skipped": f"{e.name} not installed"}
    import openpyxl
    wb = openpyxl.load_workbook(path, read_only=True)
    frame = pandas.DataFrame([list(r) for r in wb.active.iter_rows(values_only=True)])
    t, md = best_of(20, lambda: frame.to_markdown())
    return {"render_seconds": t, "bytes": len(md.encode()), "rss_mb": peak_rss_mb()}


PHASES = {"ours-structured": phase_ours_structured, "ours-method": phase_ours_method,
          "openpyxl-json": phase_openpyxl_json, "ours-markdown": phase_ours_markdown,
          "pandas-markdown": phase_pandas_markdown}


def run_phase(name, path, arg, pythonpath=None):
    cmd = [sys.executable, os.path.abspath(__file__), "--phase", name, "--file", path, "--arg", arg]
    env = dict(os.environ, PYTHONPATH=pythonpath) if pythonpath else None
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        sys.exit(f"phase {name} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def mbps(r):
    return r["bytes"] / r["seconds"] / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--phase")
    ap.add_argument("--file")
    ap.add_argument("--arg", default="")
    ap.add_argument("--base", help="PYTHONPATH of a second build measured in the same run")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(PHASES[args.phase](args.file, args.arg)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        w1 = os.path.join(tmp, "w1.xlsx")
        grid = os.path.join(tmp, "grid.xlsx")
        make_w1(w1, args.rows)
        make_grid(grid)
        for label, options in (("maxBytes 16 MiB", BUDGET), ("default options", "{}")):
            ours = run_phase("ours-structured", w1, options)
            method = run_phase("ours-method", w1, options)
            peer = run_phase("openpyxl-json", w1, ours["last"])
            print(f"W1 structured export, {label}: {ours['cells']} cells through {ours['last']}, "
                  f"truncated={ours['truncated']}")
            print(f"  ours   function {ours['seconds'] * 1e3:8.1f} ms  {ours['bytes'] / 1e6:6.2f} MB  "
                  f"{mbps(ours):7.1f} MB/s  peak {ours['rss_mb']:.0f} MiB")
            print(f"  ours   method   {method['seconds'] * 1e3:8.1f} ms  {method['bytes'] / 1e6:6.2f} MB  "
                  f"{mbps(method):7.1f} MB/s  peak {method['rss_mb']:.0f} MiB")
            print(f"  openpyxl+json   {peer['seconds'] * 1e3:8.1f} ms  {peer['bytes'] / 1e6:6.2f} MB  "
                  f"{mbps(peer):7.1f} MB/s  peak {peer['rss_mb']:.0f} MiB")
            if args.base:
                base = run_phase("ours-structured", w1, options, args.base)
                base_method = run_phase("ours-method", w1, options, args.base)
                print(f"  base   function {base['seconds'] * 1e3:8.1f} ms  base/ours "
                      f"{base['seconds'] / ours['seconds']:.2f}x")
                print(f"  base   method   {base_method['seconds'] * 1e3:8.1f} ms  base/ours "
                      f"{base_method['seconds'] / method['seconds']:.2f}x")
            print(f"  time ratio openpyxl/ours {peer['seconds'] / ours['seconds']:.2f}x")
        md = run_phase("ours-markdown", grid, "")
        pd = run_phase("pandas-markdown", grid, "")
        print("200 x 50 Markdown grid:")
        print(f"  ours   render {md['render_seconds'] * 1e3:7.2f} ms  (open+export+render "
              f"{md['full_seconds'] * 1e3:.2f} ms)  {md['bytes'] / 1e3:.0f} kB  peak {md['rss_mb']:.0f} MiB")
        if args.base:
            base_md = run_phase("ours-markdown", grid, "", args.base)
            print(f"  base   render {base_md['render_seconds'] * 1e3:7.2f} ms  (open+export+render "
                  f"{base_md['full_seconds'] * 1e3:.2f} ms)  base/ours "
                  f"{base_md['full_seconds'] / md['full_seconds']:.2f}x")
        if "skipped" in pd:
            print(f"  pandas to_markdown: skipped ({pd['skipped']})")
        else:
            print(f"  pandas to_markdown {pd['render_seconds'] * 1e3:7.2f} ms  {pd['bytes'] / 1e3:.0f} kB  "
                  f"ratio {pd['render_seconds'] / md['render_seconds']:.2f}x")


if __name__ == "__main__":
    main()
