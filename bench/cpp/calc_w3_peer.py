"""W3 full recalculation beside gnumeric's `ssconvert --recalc`, in one run.

Usage: python3 bench/cpp/calc_w3_peer.py BUILD_DIR/bench/cpp/bench_calc_w3
Writes the W3 workbook (the same cells as calc_w3.cpp builds) with openpyxl,
times ssconvert recalculating it (CPU time of the child), then runs our
benchmark's full recalculation. Skips the peer with a reason when ssconvert
is missing.
"""
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

LOOKUP_ROWS = 1000
CALC_ROWS = 50_000


def build_w3(path: Path) -> None:
    from openpyxl import Workbook

    wb = Workbook()
    lk = wb.active
    lk.title = "Lookup"
    for i in range(1, LOOKUP_ROWS + 1):
        lk.cell(i, 1, i)
        lk.cell(i, 2, i * 1.5)
    calc = wb.create_sheet("Calc")
    rng = random.Random(3)  # the inputs differ from the C++ generator's; the work is the same
    for r in range(1, CALC_ROWS + 1):
        calc.cell(r, 1, rng.randrange(1000))
        calc.cell(r, 2, f"=A{r}*2+1")
        calc.cell(r, 3, f"=IF(B{r}>1000,B{r}-1000,B{r}+0.5)")
        calc.cell(r, 4, f"=VLOOKUP(A{r},Lookup!$A$1:$B$1000,2,FALSE)")
        calc.cell(r, 5, f"=ROUND(C{r}*D{r}/7,2)")
    calc.cell(1, 7, f"=SUM(E1:E{CALC_ROWS})")
    wb.save(path)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    ours = sys.argv[1]
    ssconvert = shutil.which("ssconvert")
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "w3.xlsx"
        build_w3(src)
        if ssconvert is None:
            print("peer skipped: ssconvert (gnumeric) is not installed")
        else:
            out = Path(tmp) / "w3_out.xlsx"
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            wall = time.perf_counter()
            subprocess.run([ssconvert, "--recalc", str(src), str(out)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wall = time.perf_counter() - wall
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            print(f"peer ssconvert --recalc (load, recalculate, save): cpu {cpu:.2f} s, wall {wall:.2f} s")
            # The recalculation alone is not separable; a plain conversion gives the load and save part.
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            subprocess.run([ssconvert, str(src), str(out)], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
            print(f"peer ssconvert without --recalc (load and save):   cpu {cpu:.2f} s")
    subprocess.run([ours, "--benchmark_filter=BM_FullRecalculation"], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
