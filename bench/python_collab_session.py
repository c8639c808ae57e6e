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
  first 400 against the last 400;
- collaborative undo and redo of a one-cell set on workbooks of 20,000 and
  200,000 cells (2,000 and 20,000 rows x 10 columns);
- three undos after 8,000 retypes of one cell;
- a one-cell set right after a collaborative undo, beside one without it,
  at 20,000 and 200,000 cells;
- a peer's update deleting a chain of 6,000, 24,000 and 100,000 nested
  maps in a root the workbook never reads (the chain comes from a real Yjs
  peer; the update is its delete set alone);
- the encoded size of the document after 10,000 retypes of a
  32,500-character cell, beside its live text and what the 100 kept undo
  steps hold (a build that refuses a retype stops there);
- a replica joining from state_as_update() on a workbook of 10,000 legacy
  arrays over A:B, half of them calling a function the engine lacks (GCD),
  whose cached values it keeps.

With node-yjs, bench/yjs_undo.js prints Yjs's own figures after the table.

Each build runs in a process of its own: this build (the module on
PYTHONPATH, else build/test/src/python) and, with --base, a base build in
the same run, side by side.
Figures are reported, never judged.
Usage: python bench/python_collab_session.py [--base PYTHONPATH] [--repeat N] [--only peer|foreign|sets|undo|history|arrays]
"""
import argparse
import json
import os
import statistics
import subprocess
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
    assert wb.history().undo_depth in (count + 1, 100)  # the history keeps its last 100 steps
    first, last = statistics.mean(times[:400]), statistics.mean(times[-400:])
    return first, last


def undo_redo(vx, data, repeat):
    """One-cell collaborative undo and redo, each step a set of its own."""
    wb = vx.Workbook.open_collaborative(data, client_id=7000)
    wb.set(0, "A1", "x")  # the engine is built
    undo, redo = [], []
    for i in range(repeat):
        wb.set(0, "B5", str(i))
        undo.append(ms(wb.undo))
        redo.append(ms(wb.redo))
    assert wb.value(0, "B5") == repeat - 1
    return statistics.median(undo), statistics.median(redo)


def undo_after_retypes(vx, data, retypes=8_000):
    wb = vx.Workbook.open_collaborative(data, client_id=8000)
    for i in range(retypes):
        wb.set(0, "A1", str(i))
    t = ms(lambda: [wb.undo() for _ in range(3)])
    return t, wb.value(0, "A1")  # 7,996 once each undo steps back one retype


def set_after_undo(vx, data, repeat):
    """A one-cell set right after an undo, and one after a set."""
    wb = vx.Workbook.open_collaborative(data, client_id=7100)
    wb.set(0, "A1", "x")
    after, plain = [], []
    for i in range(repeat):
        wb.set(0, "B5", str(i))
        wb.undo()
        after.append(ms(lambda: wb.set(0, "C7", str(i))))
        plain.append(ms(lambda: wb.set(0, "C8", str(i))))
    return statistics.median(after), statistics.median(plain)


def nested_delete(vx, data, yjs, depth):
    """A peer's update deleting a chain of `depth` nested maps of a foreign root."""
    wb = vx.Workbook.open_collaborative(data, client_id=7200)
    name = f"deep{depth}"
    yjs.new(name, 77)
    yjs.apply(name, wb.state_as_update())
    sv = yjs.state_vector(name)
    yjs.js(f"const d=docs['{name}']; d.transact(() => {{ let m=new Y.Map(); d.getMap('notes').set('m', m);"
           f" for (let i=0;i<{depth};i++) {{ const c=new Y.Map(); m.set('c', c); m=c }} }})")
    wb.apply_update(yjs.encode(name, sv))
    yjs.js(f"delete docs['{name}']")
    from peer import delete_update  # noqa: E402  (on the path once yjs_peer() ran)
    update = delete_update(77, 0, depth + 1)
    return ms(lambda: wb.apply_update(update))


def retyped_size(vx, data, retypes=10_000, length=32_500):
    """Bytes of the whole document after retypes of one long cell; the retypes done."""
    wb = vx.Workbook.open_collaborative(data, client_id=7300)
    done = 0
    try:
        for i in range(retypes):
            wb.set(0, "A1", f"{i:06d}" + "x" * (length - 6))
            done += 1
    except vx.XlsxError:
        pass  # the document is full
    return len(wb.state_as_update()), done


def yjs_peer_available():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "yjs"))
    from peer import available  # noqa: E402
    return available() is None


def arrays_grid(path, rows):
    """A legacy array per row over A:B: GCD(C,6) on odd rows, C*2 on even ones, with cached values."""
    def gen():
        for r in range(1, rows + 1):
            f, v = (f"GCD(C{r},6)", 6 if r % 6 == 0 else 1) if r % 2 else (f"C{r}*2", 2 * r)
            yield [f'<c r="A{r}"><f t="array" ref="A{r}:B{r}">{f}</f><v>{v}</v></c>', f'<c r="B{r}"><v>{v}</v></c>',
                   f'<c r="C{r}"><v>{r}</v></c>']

    write_xlsx(path, [("Sheet1", gen())], [])
    with open(path, "rb") as f:
        return f.read()


def join_with_arrays(vx, data, repeat):
    a = vx.Workbook.open_collaborative(data, client_id=9000)
    a.set(0, "D1", "1")
    state = a.state_as_update()
    times = []
    for i in range(repeat):
        b = vx.Workbook.open_collaborative(data, client_id=9100 + i)
        times.append(ms(lambda: b.apply_update(state)))
        assert b.value(0, "D1") == 1
    return statistics.median(times)


def yjs_peer():
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "yjs"))
    from peer import YjsPeer, available  # noqa: E402
    return None if available() else YjsPeer()


# name -> (label, aim)
MEASURES = {
    "foreign_3000": ("foreign-only update (Y.Text append),   3,000 cells", ""),
    "foreign_90000": ("foreign-only update (Y.Text append),  90,000 cells", ""),
    "foreign_360000": ("foreign-only update (Y.Text append), 360,000 cells", "aim < 1 ms"),
    "sets_first": ("4,000 sets, 90,000 cells: first 400, per set", ""),
    "sets_last": ("4,000 sets, 90,000 cells: last 400, per set", "aim <= 2x first"),
    "first_update": ("first remote one-cell update, 90,000 cells", "aim < 5 ms"),
    "later_remote": ("later remote one-cell update, dependent SUM", "aim <= 1.5x local"),
    "later_local": ("local set beside it", ""),
    "pending_release": ("remote update releasing 40 pending, 40,000 cells", "aim < 5 ms"),
    "pending_arrive": ("remote update arriving with 39 pending", ""),
    "undo_20000": ("collaborative undo of a one-cell set,  20,000 cells", "aim < 1 ms"),
    "redo_20000": ("collaborative redo of a one-cell set,  20,000 cells", "aim < 1 ms"),
    "undo_200000": ("collaborative undo of a one-cell set, 200,000 cells", "aim < 1 ms, <= 2x 20,000"),
    "redo_200000": ("collaborative redo of a one-cell set, 200,000 cells", "aim < 1 ms, <= 2x 20,000"),
    "undo_retypes": ("three undos after 8,000 retypes of one cell", "aim < 10 ms"),
    "set_after_undo_20000": ("set right after an undo,  20,000 cells", ""),
    "set_plain_20000": ("set after a set,          20,000 cells", ""),
    "set_after_undo_200000": ("set right after an undo, 200,000 cells", "aim <= 2x a set after a set"),
    "set_plain_200000": ("set after a set,         200,000 cells", ""),
    "nested_delete_6000": ("peer deletes   6,000 nested maps", ""),
    "nested_delete_24000": ("peer deletes  24,000 nested maps", ""),
    "nested_delete_100000": ("peer deletes 100,000 nested maps", "aim < 1 s"),
    "join_arrays": ("join from state_as_update, 10,000 legacy arrays", ""),
}


def phase(args):
    """Every measure through the module on sys.path; figures in ms as JSON."""
    import _vantreo_xlsx as vx
    out = {}
    with tempfile.TemporaryDirectory() as tmp:
        if args.only in (None, "foreign"):
            yjs = yjs_peer()
            if yjs is not None:
                for rows, cols in ((1_000, 3), (10_000, 9), (40_000, 9)):
                    data = grid(os.path.join(tmp, f"f{rows}.xlsx"), rows, cols)
                    out[f"foreign_{rows * cols}"] = foreign_only_update(vx, data, args.repeat, yjs, f"f{rows}")
                yjs.close()
        if args.only in (None, "sets"):
            data = grid(os.path.join(tmp, "s90.xlsx"), 10_000, 9)
            out["sets_first"], out["sets_last"] = many_sets(vx, data)
        if args.only in (None, "peer"):
            big = grid(os.path.join(tmp, "g90.xlsx"), 10_000, 9, total=True)
            mid = grid(os.path.join(tmp, "g40.xlsx"), 10_000, 4)
            out["first_update"] = first_update(vx, big, args.repeat)
            out["later_remote"], out["later_local"] = later_update_with_sum(vx, big, args.repeat * 3)
            out["pending_arrive"], out["pending_release"] = pending_updates(vx, mid, args.repeat)
        if args.only in (None, "undo"):
            for rows in (2_000, 20_000):
                data = grid(os.path.join(tmp, f"u{rows}.xlsx"), rows, 10)
                out[f"undo_{rows * 10}"], out[f"redo_{rows * 10}"] = undo_redo(vx, data, args.repeat * 5)
            data = grid(os.path.join(tmp, "r.xlsx"), 100, 3)
            out["undo_retypes"], _ = undo_after_retypes(vx, data)
            for rows in (2_000, 20_000):
                data = grid(os.path.join(tmp, f"a{rows}.xlsx"), rows, 10)
                after, plain = set_after_undo(vx, data, args.repeat * 3)
                out[f"set_after_undo_{rows * 10}"], out[f"set_plain_{rows * 10}"] = after, plain
        if args.only in (None, "history"):
            data = grid(os.path.join(tmp, "h.xlsx"), 100, 3)
            out["retyped_size"], out["retypes_done"] = retyped_size(vx, data)
            out["empty_size"] = len(vx.Workbook.open_collaborative(data, client_id=7301).state_as_update())
            yjs = yjs_peer()
            if yjs is not None:
                for depth in (6_000, 24_000, 100_000):
                    out[f"nested_delete_{depth}"] = nested_delete(vx, data, yjs, depth)
                yjs.close()
        if args.only in (None, "arrays"):
            data = arrays_grid(os.path.join(tmp, "a.xlsx"), 10_000)
            out["join_arrays"] = join_with_arrays(vx, data, args.repeat)
    return out


def run_build(pythonpath, args):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = os.path.abspath(pythonpath)
    cmd = [sys.executable, __file__, "--phase", "--repeat", str(args.repeat)] + (["--only", args.only] if args.only else [])
    res = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if res.returncode != 0:
        sys.exit(f"run with PYTHONPATH={pythonpath} failed:\n{res.stderr}")
    return json.loads(res.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--base", help="PYTHONPATH of the base build")
    ap.add_argument("--only", choices=["peer", "foreign", "sets", "undo", "history", "arrays"], default=None)
    ap.add_argument("--phase", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.phase:
        print(json.dumps(phase(args)))
        return
    here = os.environ.get("PYTHONPATH") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build",
                                                        "test", "src", "python")
    ours = run_build(here, args)
    base = run_build(args.base, args) if args.base else {}
    if "foreign_3000" not in ours and args.only in (None, "foreign"):
        print("foreign-only update: node-yjs missing, skipped")
    print(f"{'measure (median ms)':52} {'this build':>11} {'base':>11} {'base/this':>10}")
    for key, (label, aim) in MEASURES.items():
        if key not in ours:
            continue
        b = base.get(key)
        ratio = f"{b / ours[key]:9.1f}x" if b is not None and ours[key] > 0 else f"{'-':>10}"
        print(f"{label:52} {ours[key]:11.3f} {b if b is not None else float('nan'):11.3f} {ratio}   {aim}")
    if "undo_200000" in ours:
        print(f"undo 200,000 / 20,000 cells: {ours['undo_200000'] / ours['undo_20000']:.2f}x,"
              f" redo {ours['redo_200000'] / ours['redo_20000']:.2f}x")
    if "set_after_undo_200000" in ours:
        print(f"set after an undo / after a set, 200,000 cells: "
              f"{ours['set_after_undo_200000'] / ours['set_plain_200000']:.2f}x"
              + (f" (base {base['set_after_undo_200000'] / base['set_plain_200000']:.2f}x)"
                 if "set_after_undo_200000" in base else ""))
    if "retyped_size" in ours:
        live, kept = 32_500, 100 * 32_500
        print(f"document after 10,000 retypes of a 32,500-character cell (empty document {ours['empty_size']:,} B;"
              f" live text {live:,} B + 100 kept steps {kept:,} B = {live + kept:,} B):")
        for label, r in (("this build", ours), ("base", base)):
            if "retyped_size" in r:
                print(f"  {label:11} {r['retyped_size']:>12,} B after {r['retypes_done']:,} retypes"
                      f"  ({r['retyped_size'] / (live + kept + r['empty_size']):.2f}x live + kept)")
    yjs_script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "yjs_undo.js")
    if args.only in (None, "undo", "history") and yjs_peer_available():
        env = dict(os.environ, NODE_PATH="/usr/share/nodejs")
        res = subprocess.run(["node", yjs_script, str(max(args.repeat, 5))], env=env, capture_output=True, text=True)
        print("Yjs beside (bench/yjs_undo.js):")
        for line in (res.stdout or res.stderr).strip().splitlines():
            print("  " + line)


if __name__ == "__main__":
    main()
