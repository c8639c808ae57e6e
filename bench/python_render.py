"""Workbook.render_png as a user feels it, beside LibreOffice headless
converting the same sheet to PNG in the same run.

Cases: a 26 x 50 preview of 1,300 text and number cells at scale 1 and 2
(aim: under 20 ms at scale 1); a dense 500 x 500 view at scale 0.1; a
16,384 x 1,000 picture; and 2/4/8 threads rendering one workbook at once.
The peer's figure includes its start-up, which is what a user of a
conversion pays; its ratio is printed beside ours.

Big sheets: A1:T50 and a styled 26 x 50 range (A1:Z50: a bold header on a
fill, number formats, italics) of the W1 workbook (100,000 x 20 values,
built as bench/python_w1.py builds it) and of its 10,000-row copy (aims:
under 20 ms and the same on both; PNG under 300 KB), each also at the
sheet's last 50 rows. With --base, a second build (for instance the commit
before a change) is measured in the same run, each build in a process of
its own: the first picture after opening (nothing cached yet) and the
medians of the repeats, by the wall clock and by the rendering thread's CPU
time (which a busy machine disturbs less).

Long texts, left-aligned and centred: A1:T50 of 1,000 distinct
2,400- and 20,000-character texts at scale 1, and 20,000 and 250,000 cells (100
columns) sharing one 2,400-character string, beside the same cells sharing
a 10-character one, drawn whole at scale 0.1 (641 x 400 and 641 x 5,000
pixels). Aims: the long text within 2x of the short one, and a centred text
within 2x of a left-aligned one. With --base both builds run, each in a
process of its own; a render over 10 s is not repeated.

Usage: python bench/python_render.py [--repeat N] [--no-peer] [--base PYTHONPATH] [--rows N] [--no-big]
       [--no-long]
"""
import argparse
import io
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import openpyxl
from openpyxl.styles import Font, PatternFill

import _vantreo_xlsx as vx


def book_bytes(build):
    book = openpyxl.Workbook()
    build(book.active)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def preview(sheet):
    rng = random.Random(1)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    for r in range(1, 51):
        for c in range(1, 27):
            cell = sheet.cell(row=r, column=c)
            if (r + c) % 2:
                cell.value = round(rng.uniform(-1000, 1000), 2)
            else:
                cell.value = f"{rng.choice(words)} {r}-{c}"
            if r == 1:
                cell.font = Font(bold=True)
                cell.fill = PatternFill("solid", fgColor="DDEBF7")


def dense(sheet):
    rng = random.Random(2)
    for r in range(1, 501):
        sheet.append([rng.randint(0, 9999) for _ in range(500)])


def wide(sheet):
    rng = random.Random(3)
    for r in range(1, 60):
        sheet.append([rng.randint(0, 999) if c % 3 else f"t{c}" for c in range(260)])


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def peer_seconds(data, workdir):
    """LibreOffice headless converting the workbook's first sheet to PNG."""
    soffice = shutil.which("soffice")
    if not soffice:
        return None
    path = os.path.join(workdir, "peer.xlsx")
    with open(path, "wb") as f:
        f.write(data)
    profile = "file://" + os.path.join(workdir, "lo-profile")
    cmd = [soffice, f"-env:UserInstallation={profile}", "--headless", "--convert-to", "png", "--outdir", workdir, path]
    subprocess.run(cmd, capture_output=True, timeout=300)  # warm the profile
    t = time.perf_counter()
    subprocess.run(cmd, capture_output=True, timeout=300, check=True)
    return time.perf_counter() - t


HERE = os.path.dirname(os.path.abspath(__file__))


def style_range(wb):
    wb.set_style(0, "A1:Z1", bold=True, fill_color="#DDEBF7")
    wb.set_style(0, "A2:A50", italic=True)
    wb.set_number_format(0, "B2:C50", "0.00")
    wb.set_number_format(0, "E2:G50", "0.0%")


def phase_big(paths, repeat):
    """One build's figures on the W1-like workbooks: JSON on stdout."""
    out = {}
    for label, (path, rows) in paths.items():
        wb = vx.Workbook.open_path(path)
        t = time.perf_counter()
        style_range(wb)
        out[f"{label} styling"] = {"first_ms": (time.perf_counter() - t) * 1000}
        cases = [("A1:T50", "A1:T50"), (f"A{rows - 49}:T{rows}", "last 50 rows"), ("A1:Z50", "styled 26x50")]
        for rng, name in cases:
            t = time.perf_counter()
            png = wb.render_png(0, range=rng)
            first = time.perf_counter() - t
            median, png = timed(lambda: wb.render_png(0, range=rng), repeat)
            # The render runs on this thread: its CPU time is what the picture
            # costs, whatever else the machine runs.
            cpu = []
            for _ in range(repeat):
                t = time.thread_time()
                wb.render_png(0, range=rng)
                cpu.append(time.thread_time() - t)
            out[f"{label} {name}"] = {"first_ms": first * 1000, "ms": median * 1000,
                                      "cpu_ms": statistics.median(cpu) * 1000, "bytes": len(png.bytes),
                                      "size": f"{png.width}x{png.height}"}
    print(json.dumps(out))


def big_sheets(args):
    sys.path.insert(0, HERE)
    from python_w1 import make_w1

    builds = [("ours", os.environ.get("PYTHONPATH", ""))]
    if args.base:
        builds.append(("base", args.base))
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for label, rows in (("10k", args.rows // 10), ("W1", args.rows)):
            path = os.path.join(tmp, f"{label}.xlsx")
            make_w1(path, rows)
            paths[label] = (path, rows)
        results = {}
        for build, pythonpath in builds:
            env = dict(os.environ, PYTHONPATH=pythonpath)
            cmd = [sys.executable, os.path.abspath(__file__), "--phase-big", json.dumps(paths), "--repeat",
                   str(args.repeat)]
            res = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if res.returncode != 0:
                sys.exit(f"{build} failed:\n{res.stderr}")
            results[build] = json.loads(res.stdout.strip().splitlines()[-1])
    print(f"\nbig sheets (W1 = {args.rows:,} x 20 values, 10k = its first {args.rows // 10:,} rows); "
          "first picture after opening, median of the repeats (wall clock, and CPU time of the rendering thread); "
          "ratio of CPU times")
    head = f"{'case':28} {'size':>10} " + " ".join(
        f"{b + ' first':>11} {b + ' ms':>8} {b + ' cpu':>8} {b + ' PNG':>9}" for b, _ in builds)
    print(head + ("   ratio" if args.base else ""))
    for key, ours in results["ours"].items():
        if key.endswith("styling"):
            continue
        line = f"{key:28} {ours['size']:>10} "
        for b, _ in builds:
            r = results[b][key]
            line += f"{r['first_ms']:11.1f} {r['ms']:8.2f} {r['cpu_ms']:8.2f} {r['bytes']:9d} "
        if args.base:
            line += f"  {results['base'][key]['cpu_ms'] / ours['cpu_ms']:5.2f}x"
        print(line)
    for key in results["ours"]:
        if key.endswith("styling"):
            print(f"  {key}: " + ", ".join(f"{b} {results[b][key]['first_ms']:.0f} ms" for b, _ in builds))


def shared_text_book(path, rows, cols, texts):
    """A package whose cells of rows x cols name the shared strings `texts`
    in turn (one text: every cell names it)."""
    sys.path.insert(0, HERE)
    from python_w1 import col_letters, write_xlsx

    names = [col_letters(c) for c in range(cols)]
    n = len(texts)
    cells = ([f'<c r="{name}{r}" t="s"><v>{((r - 1) * cols + c) % n}</v></c>' for c, name in enumerate(names)]
             for r in range(1, rows + 1))
    write_xlsx(path, [("S", cells)], texts)


# (name, rows, columns, characters, distinct texts, range, scale)
LONG_CASES = [("A1:T50", 50, 20, length, True, "A1:T50", 1.0) for length in (2400, 20000)] + [
    (f"{rows * 100:,} cells", rows, 100, length, False, None, 0.1) for rows in (200, 2500) for length in (10, 2400)]
ALIGNMENTS = ("left", "centred")


def long_key(case, align=None):
    name, _, _, length, distinct, _, _ = case
    key = f"{name}, {length:,} chars" + (" each" if distinct else "")
    return key if align is None else f"{key}, {align}"


def phase_long(paths, repeat):
    """One build's figures on the long-text workbooks: JSON on stdout."""
    out = {}
    for case in LONG_CASES:
        _, rows, cols, _, _, rng, scale = case
        for align in ALIGNMENTS:
            wb = vx.Workbook.open_path(paths[long_key(case)])
            if align == "centred":
                # set_style takes at most 100,000 cells a call.
                step = max(1, 100_000 // cols)
                for r0 in range(1, rows + 1, step):
                    last = min(r0 + step - 1, rows)
                    wb.set_style(0, f"A{r0}:{col_name(cols - 1)}{last}", horizontal_alignment="center")
            render = (lambda: wb.render_png(0, range=rng, scale=scale))
            t = time.perf_counter()
            png = render()
            first = time.perf_counter() - t
            times = [first]
            if first < 10:
                times += [timed(render, 1)[0] for _ in range(repeat)]
            out[long_key(case, align)] = {"ms": statistics.median(times) * 1000, "size": f"{png.width}x{png.height}"}
    print(json.dumps(out))


def col_name(c):
    sys.path.insert(0, HERE)
    from python_w1 import col_letters

    return col_letters(c)


def long_texts(args):
    builds = [("ours", os.environ.get("PYTHONPATH", ""))]
    if args.base:
        builds.append(("base", args.base))
    words = "lorem ipsum dolor sit amet consectetur adipiscing elit " * 400
    with tempfile.TemporaryDirectory() as tmp:
        paths = {}
        for case in LONG_CASES:
            name, rows, cols, length, distinct, _, _ = case
            texts = [(f"{i} " + words)[:length] for i in range(rows * cols)] if distinct else [words[:length]]
            paths[long_key(case)] = os.path.join(tmp, f"long_{len(paths)}.xlsx")
            shared_text_book(paths[long_key(case)], rows, cols, texts)
        results = {}
        for build, pythonpath in builds:
            env = dict(os.environ, PYTHONPATH=pythonpath)
            cmd = [sys.executable, os.path.abspath(__file__), "--phase-long", json.dumps(paths), "--repeat",
                   str(max(3, args.repeat // 4))]
            res = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if res.returncode != 0:
                sys.exit(f"{build} failed:\n{res.stderr}")
            results[build] = json.loads(res.stdout.strip().splitlines()[-1])
    print("\nlong texts, left-aligned and centred: A1:T50 of distinct texts at scale 1, and cells sharing one text "
          "drawn whole at scale 0.1 (median ms; 'x short': the long text over the short one, same build and "
          "alignment; 'c/l': centred over left-aligned, same build; aims: both within 2x)")
    print(f"{'case':40} {'size':>9} " + " ".join(f"{b + ' ms':>10} {b + ' x short':>13}" for b, _ in builds)
          + ("   base/ours" if args.base else ""))
    for case in LONG_CASES:
        for align in ALIGNMENTS:
            key = long_key(case, align)
            short = long_key((case[0], case[1], case[2], 10, case[4], case[5], case[6]), align)
            line = f"{key:40} {results['ours'][key]['size']:>9} "
            for b, _ in builds:
                r = results[b]
                ratio = f"{r[key]['ms'] / r[short]['ms']:12.2f}x" if short in r else f"{'':13}"
                line += f"{r[key]['ms']:10.1f} {ratio} "
            if args.base:
                line += f"  {results['base'][key]['ms'] / results['ours'][key]['ms']:8.2f}x"
            print(line)
    print("centred over left-aligned (c/l), same build:")
    for case in LONG_CASES:
        left, centred = long_key(case, "left"), long_key(case, "centred")
        print(f"  {long_key(case):34} " + "  ".join(
            f"{b} {results[b][centred]['ms'] / results[b][left]['ms']:5.2f}x" for b, _ in builds))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--base", help="PYTHONPATH of a second build measured in the same run")
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--no-big", action="store_true")
    ap.add_argument("--phase-big")
    ap.add_argument("--no-long", action="store_true")
    ap.add_argument("--phase-long")
    args = ap.parse_args()
    if args.phase_big:
        return phase_big(json.loads(args.phase_big), args.repeat)
    if args.phase_long:
        return phase_long(json.loads(args.phase_long), args.repeat)

    fixtures = {"preview": book_bytes(preview), "dense": book_bytes(dense), "wide": book_bytes(wide)}
    books = {k: vx.Workbook.open(v) for k, v in fixtures.items()}
    books["preview"].render_png(0)  # the face is parsed once per process

    rows = []
    t1, p1 = timed(lambda: books["preview"].render_png(0, range="A1:Z50"), args.repeat)
    rows.append(("preview 26x50, scale 1", t1, p1, "preview"))
    t2, p2 = timed(lambda: books["preview"].render_png(0, range="A1:Z50", scale=2), args.repeat)
    rows.append(("preview 26x50, scale 2", t2, p2, "preview"))
    # Cropped a little inside the last row and column so the view spans
    # exactly 500 x 500 cells.
    td, pd = timed(lambda: books["dense"].render_png(0, range="A1:SF500", scale=0.1, max_width=3200, max_height=933),
                   max(3, args.repeat // 4))
    rows.append(("dense 500x500, scale 0.1", td, pd, "dense"))
    tw, pw = timed(lambda: books["wide"].render_png(0, range="A1:IZ60", max_width=16384, max_height=1000),
                   max(3, args.repeat // 4))
    rows.append(("picture 16384x1000", tw, pw, "wide"))

    print(f"{'case':28} {'ours ms':>9} {'size':>13} {'PNG bytes':>10}")
    for name, t, p, _ in rows:
        print(f"{name:28} {t * 1000:9.2f} {p.width:>6}x{p.height:<6} {len(p.bytes):>10}")

    print("\nthreads rendering the preview at scale 2 (renders per second)")
    per = 40
    base = None
    for n in (1, 2, 4, 8):
        barrier = threading.Barrier(n)

        def work():
            barrier.wait()
            for _ in range(per):
                books["preview"].render_png(0, range="A1:Z50", scale=2)

        threads = [threading.Thread(target=work) for _ in range(n)]
        t = time.perf_counter()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        rate = n * per / (time.perf_counter() - t)
        base = base or rate
        print(f"  {n} thread(s): {rate:8.1f}/s  speed-up {rate / base:4.2f}x")

    if not args.no_big:
        big_sheets(args)
    if not args.no_long:
        long_texts(args)

    if args.no_peer:
        return
    print("\npeer: LibreOffice headless --convert-to png (same workbook, start-up included)")
    with tempfile.TemporaryDirectory() as work:
        for name, t, _, key in rows:
            if name.endswith("scale 2"):
                continue
            peer = peer_seconds(fixtures[key], work)
            if peer is None:
                print("  soffice not installed; peer skipped")
                break
            print(f"  {name:28} peer {peer * 1000:9.1f} ms  ours {t * 1000:8.2f} ms  ratio {peer / t:8.1f}x")


if __name__ == "__main__":
    sys.exit(main())
