import os
import subprocess
import sys
import textwrap

import pytest

# Runs in a child process: the address-space limit makes the engine's own
# allocations fail, which must surface as MemoryError, never as a crash.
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
    edits = [("A1", "5")]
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
    print("mutate", limited(lambda: (wb.set_many(0, edits), wb.recalculate())))
    try:
        wb.value(0, "A1")
        print("after usable")
    except RuntimeError as exc:
        print("after", exc)
    print("fresh", vx.Workbook.open(data).value(0, "A1"))
    """
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs /proc and RLIMIT_AS")
def test_allocation_failures_become_memory_error_and_poison_the_workbook():
    env = dict(os.environ)
    proc = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=300)
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert lines["open"] == "MemoryError"
    if lines["mutate"] == "ok":
        pytest.skip("the limit did not bite inside the engine")
    assert lines["mutate"] == "MemoryError"
    # A half-finished change is never used: the workbook refuses every later call.
    assert lines["after"].startswith("this Workbook is unusable")
    assert lines["fresh"] == "1.0"
