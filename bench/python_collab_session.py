"""Peer updates through the Python module, as a collaborating user feels them.

- first remote one-cell update on a 90,000-cell workbook (10,000 rows x 9
  columns, opened collaboratively without a recalculation), each on a fresh
  replica;
- later remote one-cell updates on the same workbook with a SUM over the
  sheet depending on the cell, beside the same local `set`;
- a remote update on a 40,000-cell workbook (10,000 rows x 4 columns) while
  40 updates of the same peer wait for it (and the last of those 40 arriving
  while 39 wait).

Run it once per build to compare, e.g. against a base build:
  PYTHONPATH=<build>/src/python python bench/python_collab_session.py
Figures are reported, never judged.
Usage: python bench/python_collab_session.py [--repeat N] [--label TEXT]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_w1 import col_letters, write_xlsx  # noqa: E402


def grid(path, rows, cols, total=False):
    """Numbers in rows x cols; with `total`, a SUM over all of them beside the grid."""
    def gen():
        for r in range(1, rows + 1):
            cells = [f'<c r="{col_letters(c)}{r}"><v>{r * cols + c}</v></c>' for c in range(cols)]
            if total and r == 1:
                cells.append(f'<c r="{col_letters(cols)}1"><f>SUM(A1:{col_letters(cols - 1)}{rows})</f></c>')
            yield cells

    write_xlsx(path, [("Sheet1", gen())], [])
    with open(path, "rb") as f:
        return f.read()


def ms(fn):
    t0 = time.perf_counter()
    fn()
    return (time.perf_counter() - t0) * 1000


def first_update(vx, data, repeat):
    times = []
    for i in range(repeat):
        a = vx.Workbook.open_collaborative(data, client_id=1000 + i)
        b = vx.Workbook.open_collaborative(data, client_id=2000 + i)
        a.set(0, "E5000", str(i))
        update = a.diff(b.state_vector())
        times.append(ms(lambda: b.apply_update(update)))
        assert b.value(0, "E5000") == i
    return statistics.median(times)


def later_update_with_sum(vx, data, repeat):
    a = vx.Workbook.open_collaborative(data, client_id=11)
    b = vx.Workbook.open_collaborative(data, client_id=22)
    a.set(0, "A1", "0")
    b.apply_update(a.diff(b.state_vector()))
    b.set(0, "A2", "0")  # both replicas have built their engines
    a.apply_update(b.diff(a.state_vector()))
    remote, local = [], []
    for i in range(repeat):
        sv = b.state_vector()
        a.set(0, "E5000", str(i + 1))
        update = a.diff(sv)
        remote.append(ms(lambda: b.apply_update(update)))
        local.append(ms(lambda: b.set(0, "F5000", str(i + 1))))
        a.apply_update(b.diff(a.state_vector()))
    assert b.value(0, "J1") == a.value(0, "J1")
    return statistics.median(remote), statistics.median(local)


def pending_updates(vx, data, repeat):
    arrive, release = [], []
    for i in range(repeat):
        a = vx.Workbook.open_collaborative(data, client_id=3000 + i)
        b = vx.Workbook.open_collaborative(data, client_id=4000 + i)
        updates = []
        for k in range(41):
            before = a.state_vector()
            a.set(0, f"B{k + 1}", str(1000 + k))
            updates.append(a.diff(before))
        for u in updates[1:-1]:
            b.apply_update(u)
        arrive.append(ms(lambda: b.apply_update(updates[-1])))
        release.append(ms(lambda: b.apply_update(updates[0])))
        assert b.value(0, "B41") == 1040
    return statistics.median(arrive), statistics.median(release)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--label", default="")
    args = ap.parse_args()
    import _vantreo_xlsx as vx
    print(f"module: {vx.__file__} {args.label}")
    with tempfile.TemporaryDirectory() as tmp:
        big = grid(os.path.join(tmp, "g90.xlsx"), 10_000, 9, total=True)
        mid = grid(os.path.join(tmp, "g40.xlsx"), 10_000, 4)
        first = first_update(vx, big, args.repeat)
        remote, local = later_update_with_sum(vx, big, args.repeat * 3)
        arrive, release = pending_updates(vx, mid, args.repeat)
    print(f"first remote one-cell update, 90,000 cells      {first:9.3f} ms   (aim < 5 ms)")
    print(f"later remote one-cell update, dependent SUM     {remote:9.3f} ms   local set {local:8.3f} ms"
          f"   ratio {remote / local:5.2f}x   (aim <= 1.5x)")
    print(f"remote update releasing 40 pending, 40,000 cells {release:8.3f} ms   (aim < 5 ms)")
    print(f"remote update arriving with 39 pending           {arrive:8.3f} ms")


if __name__ == "__main__":
    main()
