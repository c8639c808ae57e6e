"""Workbook.render_png as a user feels it, beside LibreOffice headless
converting the same sheet to PNG in the same run.

Cases: a 26 x 50 preview of 1,300 text and number cells at scale 1 and 2
(aim: under 20 ms at scale 1); a dense 500 x 500 view at scale 0.1; a
16,384 x 1,000 picture; and 2/4/8 threads rendering one workbook at once.
The peer's figure includes its start-up, which is what a user of a
conversion pays; its ratio is printed beside ours.

Usage: python bench/python_render.py [--repeat N] [--no-peer]
"""
import argparse
import io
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=20)
    ap.add_argument("--no-peer", action="store_true")
    args = ap.parse_args()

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
