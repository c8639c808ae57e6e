"""Every edit road under an address-space limit stepping through its working
size: MemoryError with the workbook, its version, its history and its saved
bytes as before, or success; never an abort.

Each road runs in a child process per limit. Usage:
  python scripts/oom_sweep.py [--steps N] [--roads set,undo,...]
The test suite runs a coarse sweep (tests/python/test_faults.py); this script
runs a finer one and prints a line per road.
"""
import argparse
import os
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    r"""
    import gc, io, json, resource, sys
    import openpyxl
    import _vantreo_xlsx as vx

    road, fraction = sys.argv[1], float(sys.argv[2])
    book = openpyxl.Workbook()
    sheet = book.active
    for r in range(1, 301):
        sheet.append([r, f"=A{r}*2", f"=B{r}+1"])
    out = io.BytesIO()
    book.save(out)
    data = out.getvalue()
    del book, sheet, out

    def request(wb, op, a1, payload):
        key = {"setCellInputs": "inputs", "setNumberFormat": "format", "patchStyle": "patch"}[op]
        return json.dumps({"expectVersion": wb.version(), "steps": [
            {"op": op, "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}}, key: payload}]})

    def setup(wb):
        if road == "undo":
            wb.set_style(0, "A1:I11000", bold=True)
        elif road == "redo":
            wb.set(0, "E1", "=SEQUENCE(20000,20)")
            wb.undo()
        elif road == "accept_proposal":
            return wb.propose("bot", [(0, "E1", "=SEQUENCE(20000,20)"), (0, "A2", "7")]).id

    def call(wb, extra, peer):
        if road == "set":
            wb.set(0, "E1", "=SEQUENCE(20000,20)")
        elif road == "set_many":
            wb.set_many(0, [(f"D{r}", f"=A{r}+{r}") for r in range(1, 3001)])
        elif road == "set_style":
            wb.set_style(0, "A1:I11000", bold=True, font_family="Arial")
        elif road == "set_number_format":
            wb.set_number_format(0, "A1:I11000", "0.000")
        elif road == "json":
            out = wb.apply_edits_json(request(wb, "setCellInputs", "D1:D3000", [[str(r)] for r in range(3000)]))
            if '"code"' in out and "memory" in out.lower():
                raise MemoryError(out)
        elif road == "undo":
            wb.undo()
        elif road == "redo":
            wb.redo()
        elif road == "accept_proposal":
            wb.accept_proposal(extra)
        elif road == "apply_update":
            wb.apply_update(peer)

    if road == "apply_update":
        wb = vx.Workbook.open_collaborative(data, client_id=1)
        twin = vx.Workbook.open_collaborative(data, client_id=2)
        twin.apply_update(wb.state_as_update())
        twin.set_style(0, "A1:I300", bold=True)
        twin.set_many(0, [(f"D{r}", str(r)) for r in range(1, 3001)])
        peer = twin.diff(wb.state_vector())
    else:
        wb = vx.Workbook.open(data)
        peer = None
    extra = setup(wb)
    gc.collect()

    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize"):
                return int(line.split()[1]) * 1024

    def state():
        h = wb.history()
        return (wb.version(), h.undo_depth, h.redo_depth, wb.value(0, "E1"), wb.value(0, "E2"), wb.save())

    before = state()
    limit = vm_size() + int(fraction * 2**20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    try:
        call(wb, extra, peer)
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    except vx.InvalidUpdateError as e:
        # The update decoder reports its own allocation failures as a refusal.
        if "allocate" not in str(e):
            raise
        outcome = "MemoryError(refused)"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    if outcome.startswith("MemoryError"):
        print(outcome, "same" if state() == before else "changed")
    else:
        print(outcome, "changed" if state() != before else "same")
    """
)

ROADS = ["set", "set_many", "set_style", "set_number_format", "json", "undo", "redo", "accept_proposal",
         "apply_update"]


def run(road, megabytes, env=None):
    p = subprocess.run([sys.executable, "-c", CHILD, road, str(megabytes)], capture_output=True, text=True,
                       timeout=300, env=env)
    line = p.stdout.strip().splitlines()[-1] if p.stdout.strip() else ""
    return p.returncode, line, p.stderr[-400:]


def sweep(road, limits, env=None):
    """(limit, returncode, line, stderr) per limit."""
    return [(mb,) + run(road, mb, env) for mb in limits]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--roads", default=",".join(ROADS))
    ap.add_argument("--top", type=float, default=160.0, help="largest limit above the working size, MB")
    ap.add_argument("--steps", type=int, default=80)
    args = ap.parse_args()
    limits = [args.top * i / args.steps for i in range(args.steps + 1)]
    bad = 0
    for road in args.roads.split(","):
        rows = sweep(road, limits)
        aborts = [r for r in rows if r[1] != 0]
        changed = [r for r in rows if r[1] == 0 and r[2] == "MemoryError changed"]
        errors = sum(1 for r in rows if r[2].startswith("MemoryError"))
        bad += len(aborts) + len(changed)
        print(f"{road:18s} limits={len(rows)} MemoryError={errors} ok={len(rows) - errors - len(aborts)} "
              f"aborts={len(aborts)} changed-after-error={len(changed)}")
        for r in aborts[:3]:
            print("   abort at +%.1f MB rc=%d %s" % (r[0], r[1], r[3].strip().splitlines()[-1:] if r[3] else ""))
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
