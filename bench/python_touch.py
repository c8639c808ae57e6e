"""What one small edit costs on a big workbook: style patches, number formats,
a JSON patchStyle step, and undo and redo of a one-cell set.

Each row runs on a 10,000-row copy of W1 and on W1 (100,000 x 20 values),
through this build and through a base build given with --base (the same
module built at an earlier commit), each in its own process; openpyxl
styling the same cells and saving the workbook is the peer for the style
rows. Figures are medians of --repeat runs (the base's whole-workbook roads
take seconds on W1, so it runs --base-repeat times).
Usage: python bench/python_touch.py [--base PYTHONPATH] [--rows N] [--small-rows N] [--repeat N]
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
from python_json_api import median_ms  # noqa: E402
from python_w1 import make_w1  # noqa: E402

OURS = os.path.join(HERE, "..", "build", "test", "src", "python")

# Ranges of 1 to 4 cells in early, middle and late rows (row numbers are
# scaled to the sheet), as set_style, set_number_format and patchStyle take.
STYLE_RANGES = ["B{a}", "C{b}:D{b}", "E{c}:G{c}", "H{a}:I{d}"]


def ranges(rows, i):
    a, b, c = 2 + i % 40, rows // 2 + i % 40, rows - 1 - i % 40
    return [r.format(a=a, b=b, c=c, d=a + 1) for r in STYLE_RANGES]


# Every run changes its cells (a range comes back every 40 runs).
def size(i):
    return 9 + i % 30


def number_format(i, percent="percent"):
    return [percent, "0.00", "0.000"][i % 3]


def phase_vantreo(path, rows, repeat):
    import _vantreo_xlsx as vx
    wb = vx.Workbook.open_path(path)
    out = {}
    for k in range(len(STYLE_RANGES)):
        out[f"set_style_{k + 1}"] = median_ms(
            lambda i: wb.set_style(0, ranges(rows, i)[k], bold=True, font_size=size(i)), repeat)
    out["set_number_format_2"] = median_ms(lambda i: wb.set_number_format(0, ranges(rows, i)[1], number_format(i)), repeat)

    def patch(i):
        req = {"expectVersion": wb.version(), "steps": [{
            "op": "patchStyle", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": ranges(rows, i)[1]}},
            "patch": {"italic": True, "fontSize": size(i)}}]}
        res = wb.apply_edits_json(json.dumps(req))
        assert '"applied":true' in res, res[:300]

    out["json_patch_style_2"] = median_ms(patch, repeat)
    undo, redo = [], []
    for i in range(repeat):
        wb.set(0, f"C{rows // 2}", str(i))
        t0 = time.perf_counter()
        assert wb.undo().applied
        t1 = time.perf_counter()
        assert wb.redo().applied
        t2 = time.perf_counter()
        undo.append((t1 - t0) * 1000)
        redo.append((t2 - t1) * 1000)
    out["undo_set"] = statistics.median(undo)
    out["redo_set"] = statistics.median(redo)
    return out


def phase_openpyxl(path, rows, repeat):
    import openpyxl
    from openpyxl.styles import Font, numbers
    t0 = time.perf_counter()
    book = openpyxl.load_workbook(path)
    load = time.perf_counter() - t0
    sheet = book.active
    out = {"load_s": load}
    with tempfile.TemporaryDirectory() as tmp:
        target = os.path.join(tmp, "out.xlsx")

        def styled(cells_of, apply):
            def run(i):
                for row in sheet[cells_of(i)] if ":" in cells_of(i) else [[sheet[cells_of(i)]]]:
                    for cell in row:
                        apply(cell, i)
            style_ms = median_ms(run, repeat)
            t = time.perf_counter()
            book.save(target)
            return style_ms, (time.perf_counter() - t) * 1000

        for k in range(len(STYLE_RANGES)):
            s, save = styled(lambda i: ranges(rows, i)[k], lambda c, i: setattr(c, "font", Font(bold=True, sz=size(i))))
            out[f"set_style_{k + 1}"] = s + save
        s, save = styled(lambda i: ranges(rows, i)[1],
                         lambda c, i: setattr(c, "number_format", number_format(i, numbers.FORMAT_PERCENTAGE)))
        out["set_number_format_2"] = s + save
        s, save = styled(lambda i: ranges(rows, i)[1], lambda c, i: setattr(c, "font", Font(italic=True, sz=size(i))))
        out["json_patch_style_2"] = s + save
        out["save_ms"] = save
    return out


PHASES = {"vantreo": phase_vantreo, "openpyxl": phase_openpyxl}
ROWS = ["set_style_1", "set_style_2", "set_style_3", "set_style_4", "set_number_format_2", "json_patch_style_2",
        "undo_set", "redo_set"]
LABELS = {"set_style_1": "set_style 1 cell", "set_style_2": "set_style 2 cells", "set_style_3": "set_style 3 cells",
          "set_style_4": "set_style 4 cells", "set_number_format_2": "set_number_format 2 cells",
          "json_patch_style_2": "JSON patchStyle 2 cells", "undo_set": "undo of a one-cell set",
          "redo_set": "redo of a one-cell set"}


def run_phase(phase, pythonpath, path, rows, repeat):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = os.path.abspath(pythonpath)
    res = subprocess.run([sys.executable, __file__, "--phase", phase, "--path", path, "--rows", str(rows),
                          "--repeat", str(repeat)], env=env, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"phase {phase} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--small-rows", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=41)
    ap.add_argument("--base", help="PYTHONPATH of the base build")
    ap.add_argument("--base-repeat", type=int, default=5)
    ap.add_argument("--peer-repeat", type=int, default=3)
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--phase", choices=sorted(PHASES))
    ap.add_argument("--path")
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(PHASES[args.phase](args.path, args.rows, args.repeat)))
        return
    with tempfile.TemporaryDirectory() as tmp:
        for rows in (args.small_rows, args.rows):
            path = os.path.join(tmp, f"w1_{rows}.xlsx")
            make_w1(path, rows)
            ours = run_phase("vantreo", OURS, path, rows, args.repeat)
            base = run_phase("vantreo", args.base, path, rows, args.base_repeat) if args.base else None
            peer = None if args.no_peer else run_phase("openpyxl", None, path, rows, args.peer_repeat)
            print(f"{rows:,} rows x 20 columns (medians, ms)")
            print(f"  {'operation':28} {'ours':>10} {'base':>11} {'base/ours':>10} {'openpyxl+save':>14} {'peer/ours':>10}")
            for key in ROWS:
                b = f"{base[key]:11.3f}" if base else f"{'-':>11}"
                br = f"{base[key] / ours[key]:9.0f}x" if base else f"{'-':>10}"
                p = f"{peer[key]:14.1f}" if peer and key in peer else f"{'-':>14}"
                pr = f"{peer[key] / ours[key]:9.0f}x" if peer and key in peer else f"{'-':>10}"
                print(f"  {LABELS[key]:28} {ours[key]:10.3f} {b} {br} {p} {pr}")
            if peer:
                print(f"  (openpyxl: load {peer['load_s']:.1f} s, not counted; save alone {peer['save_ms']:.0f} ms)")


if __name__ == "__main__":
    main()
