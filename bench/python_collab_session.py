"""Peer updates through the Python module, as a collaborating user feels them.

- first remote one-cell update on a 90,000-cell workbook (10,000 rows x 9
  columns, opened collaboratively without a recalculation), each on a fresh
  replica;
- later remote one-cell updates on the same workbook with a SUM over the
  sheet depending on the cell, beside the same local `set`;
- a remote update on a 40,000-cell workbook (10,000 rows x 4 columns) while
  40 updates of the same peer wait for it (and the last of those 40 arriving
  while 39 wait).

- an update that only appends to a Y.Text root the workbook never reads,
  from a real Yjs peer (tests/yjs/harness.js under node), on workbooks of
  3,000, 90,000 and 360,000 cells;
- 4,000 local sets on a collaborative 90,000-cell workbook, one after the
  other (well inside one capture window of the document history): the
  first 400 against the last 400.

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


def foreign_only_update(vx, data, repeat, yjs, name):
    """A Yjs peer appends to its own text root; the workbook reads none of it."""
    wb = vx.Workbook.open_collaborative(data, client_id=5000)
    yjs.new(name, 7)
    yjs.apply(name, wb.state_as_update())
    times = []
    for i in range(repeat):
        yjs.js(f"const t=docs['{name}'].getText('notes'); t.insert(t.length, 'note {i} ')")
        update = yjs.encode(name, wb.state_vector())
        times.append(ms(lambda: wb.apply_update(update)))
    return statistics.median(times)


def many_sets(vx, data, count=4000):
    wb = vx.Workbook.open_collaborative(data, client_id=6000)
    wb.set(0, "L1", "0")  # the engine is built
    times = []
    for i in range(count):
        t0 = time.perf_counter()
        wb.set(0, f"K{i + 1}", str(i))
        times.append((time.perf_counter() - t0) * 1000)
    assert wb.history().undo_depth == count + 1
    first, last = statistics.mean(times[:400]), statistics.mean(times[-400:])
    return first, last


def yjs_peer():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "yjs"))
    from peer import YjsPeer, available  # noqa: E402
    return None if available() else YjsPeer()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--label", default="")
    ap.add_argument("--only", choices=["peer", "foreign", "sets"], default=None)
    args = ap.parse_args()
    import _vantreo_xlsx as vx
    print(f"module: {vx.__file__} {args.label}")
    with tempfile.TemporaryDirectory() as tmp:
        if args.only in (None, "foreign"):
            yjs = yjs_peer()
            if yjs is None:
                print("foreign-only update: node-yjs missing, skipped")
            else:
                for rows, cols in ((1_000, 3), (10_000, 9), (40_000, 9)):
                    data = grid(os.path.join(tmp, f"f{rows}.xlsx"), rows, cols)
                    t = foreign_only_update(vx, data, args.repeat, yjs, f"f{rows}")
                    print(f"foreign-only update (Y.Text append), {rows * cols:7,} cells {t:9.3f} ms   (aim < 1 ms at 360,000)")
                yjs.close()
        if args.only in (None, "sets"):
            data = grid(os.path.join(tmp, "s90.xlsx"), 10_000, 9)
            first, last = many_sets(vx, data)
            print(f"4,000 sets, collaborative 90,000 cells: first 400 {first:7.3f} ms/set, last 400 {last:7.3f} ms/set"
                  f"   ratio {last / first:5.2f}x   (aim <= 2x)")
        if args.only not in (None, "peer"):
            return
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
