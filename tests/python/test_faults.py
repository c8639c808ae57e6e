import os
import subprocess
import sys
import textwrap

import pytest

# Runs in a child process: the address-space limit makes the engine's own
# allocations fail, which must surface as MemoryError, never as a crash, and
# leave the workbook as it was before the failed call.
CHILD = textwrap.dedent(
    """
    import gc, io, resource
    import openpyxl
    import _vantreo_xlsx as vx

    book = openpyxl.Workbook()
    sheet = book.active
    for r in range(1, 20001):
        sheet.append([r, f"=A{r}*2", f"=B{r}+1"])
    out = io.BytesIO()
    book.save(out)
    data = out.getvalue()
    wb = vx.Workbook.open(data)
    del book, sheet, out
    gc.collect()

    def vm_size():
        for line in open("/proc/self/status"):
            if line.startswith("VmSize"):
                return int(line.split()[1]) * 1024

    def limited(call):
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 2**20, resource.RLIM_INFINITY))
        try:
            call()
            return "ok"
        except MemoryError:
            return "MemoryError"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    print("open", limited(lambda: vx.Workbook.open(data)))

    def state():
        return (wb.version(), wb.value(0, "A1"), wb.value(0, "B1"), wb.value(0, "C2"), wb.can_undo, wb.can_redo,
                wb.save())

    # Each mutation under the limit: one that fails leaves the workbook as it was.
    for name, call in [("set", lambda: wb.set(0, "A1", "5")),
                       ("set_many", lambda: wb.set_many(0, [("A2", "6"), ("B3", "=A2*3")])),
                       ("recalculate", lambda: wb.recalculate()),
                       ("undo", lambda: wb.undo())]:
        before = state()
        outcome = limited(call)
        print(name, outcome, "same" if state() == before else "changed")
    wb.set(0, "A4", "9")
    print("after", wb.value(0, "A4"), wb.value(0, "B4"), len(wb.save()) > 0)
    print("fresh", vx.Workbook.open(data).value(0, "A1"))
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
def test_allocation_failures_become_memory_error_and_leave_the_workbook_as_it_was():
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert lines["open"] == "MemoryError"
    outcomes = {name: lines[name].split() for name in ("set", "set_many", "recalculate", "undo")}
    for name, (outcome, after) in outcomes.items():
        assert outcome in ("ok", "MemoryError"), name
        if outcome == "MemoryError":
            # Model, values, version, history and saved bytes as before the call.
            assert after == "same", name
    if all(outcome == "ok" for outcome, _ in outcomes.values()):
        pytest.skip("the limit did not bite inside the engine")
    # The workbook stays usable and savable.
    assert lines["after"] == "9.0 18.0 True"
    assert lines["fresh"] == "1.0"


def oom_sweep():
    import importlib.util
    path = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "oom_sweep.py")
    found = importlib.util.spec_from_file_location("oom_sweep", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


# Limits above the working size, in MB: a coarse step, and for two roads the
# bands where a step once died (std::bad_alloc out of a destructor while a
# format edit wrote the document) or raised MemoryError after installing the
# edit (a big spill's result built after the install).
SWEEP = {"set": [36.0], "set_style": [62.0, 118.0, 128.0]}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
@pytest.mark.parametrize("road", ["set", "set_many", "set_style", "set_number_format", "json", "undo", "redo",
                                  "accept_proposal", "apply_update"])
def test_every_edit_road_under_memory_limits_fails_whole_or_succeeds(road):
    from concurrent.futures import ThreadPoolExecutor
    sweep = oom_sweep()
    limits = [0.5, 24.0, 96.0] + SWEEP.get(road, [])
    with ThreadPoolExecutor(3) as pool:
        rows = list(pool.map(lambda mb: (mb,) + sweep.run(road, mb, dict(os.environ)), limits))
    for limit, code, line, err in rows:
        assert code == 0, (road, limit, err)
        assert line in ("ok changed", "MemoryError same", "MemoryError(refused) same"), (road, limit, line)
