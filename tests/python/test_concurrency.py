import threading

import pytest

import _vantreo_xlsx as vx


def run_while(background, probe, attempts=100000):
    """Calls probe() repeatedly while background() runs in another thread;
    returns the exceptions probe raised and the background result."""
    started = threading.Event()
    result = {}

    def target():
        started.set()
        result["value"] = background()

    thread = threading.Thread(target=target)
    thread.start()
    started.wait()
    raised = []
    while thread.is_alive() and attempts:
        attempts -= 1
        try:
            probe()
        except RuntimeError as exc:
            raised.append(exc)
    thread.join()
    return raised, result.get("value")


def test_set_during_save_fails_at_once(big_workbook):
    wb = vx.Workbook.open(big_workbook)
    # An unchanged save takes a few milliseconds: save again until a set
    # lands inside one.
    for _ in range(50):
        raised, saved = run_while(wb.save, lambda: wb.set(0, "F1", "1"))
        assert isinstance(saved, bytes)
        if raised:
            break
    assert raised and {str(e) for e in raised} == {"Already borrowed"}


def test_reads_proceed_during_save(big_workbook):
    wb = vx.Workbook.open(big_workbook)
    values = []
    # As above: save again until a read lands inside a save.
    for _ in range(50):
        raised, _ = run_while(wb.save, lambda: values.append(wb.value(0, "C1")))
        assert not raised
        if values:
            break
    assert values


def test_two_saves_run_at_once(big_workbook):
    wb = vx.Workbook.open(big_workbook)
    results = [None, None]
    barrier = threading.Barrier(2)

    def save(i):
        barrier.wait()
        results[i] = wb.save()

    threads = [threading.Thread(target=save, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results[0] is not None and results[0] == results[1]


def test_reads_during_recalculate_see_exclusive_borrow(big_workbook):
    wb = vx.Workbook.open(big_workbook)
    raised, calc = run_while(wb.recalculate, lambda: wb.sheet_count)
    assert isinstance(calc, vx.Calculation)
    assert raised and {str(e) for e in raised} == {"Already mutably borrowed"}
    assert wb.sheet_count == 1  # the borrow is released afterwards


def test_other_workbooks_are_independent(big_workbook):
    busy = vx.Workbook.open(big_workbook)
    idle = vx.Workbook.open(big_workbook)
    raised, _ = run_while(busy.recalculate, lambda: idle.set(0, "F1", "2"))
    assert not raised


@pytest.mark.parametrize("read", [lambda wb: wb.value(0, "A1"), lambda wb: wb.formula(0, "D1")])
def test_cell_reads_during_recalculate_see_exclusive_borrow(big_workbook, read):
    wb = vx.Workbook.open(big_workbook)
    raised, calc = run_while(wb.recalculate, lambda: read(wb))
    assert isinstance(calc, vx.Calculation)
    assert raised and {str(e) for e in raised} == {"Already mutably borrowed"}
    assert read(wb) is not None
