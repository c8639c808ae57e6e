"""Spills, arrays and cycles give one answer: after each step the workbook
equals its own recalculation, the reopened save and a replay of the same
edits on a fresh open; nothing a user typed is lost."""
import re

import pytest

import _vantreo_xlsx as vx
from test_undo_exact import arrays, package

EMPTY = package({})
COLS = "ABCDEFGHIJ"


def seen(wb, rows=14):
    """Values, formulas and saved array ranges of the corner the tests use."""
    cells = {}
    for r in range(1, rows + 1):
        for c in COLS:
            ref = f"{c}{r}"
            v, f = wb.value(0, ref), wb.formula(0, ref)
            # A saved formula reads back with its function prefixes.
            f = re.sub(r"_xl(fn|ws|pm)\.", "", f) if f else f
            if v is not None or f is not None:
                cells[ref] = (repr(v), f)
    return cells, arrays(wb.save())


def one_answer(wb, edits, start=EMPTY, collaborative=False):
    """What the workbook shows, checked against its reopened save, a replay
    of `edits` (a function of a fresh workbook) and its own recalculation."""
    now = seen(wb)
    assert seen(vx.Workbook.open_recalculated(wb.save())) == now, "reopened save"
    fresh = vx.Workbook.open_collaborative(start) if collaborative else vx.Workbook.open(start)
    edits(fresh)
    assert seen(fresh) == now, "replay"
    wb.recalculate()
    assert seen(wb) == now, "recalculate"
    return now[0]


def val(cells, ref):
    return cells.get(ref, ("None",))[0]


@pytest.mark.parametrize("collaborative", [False, True])
def test_set_many_over_a_spill_keeps_every_typed_value(collaborative):
    def edits(wb):
        wb.set(0, "E1", "=SEQUENCE(3)")
        wb.set_many(0, [("E1", "5"), ("E2", "7")])

    wb = vx.Workbook.open_collaborative(EMPTY) if collaborative else vx.Workbook.open(EMPTY)
    edits(wb)
    assert [wb.value(0, r) for r in ("E1", "E2", "E3")] == [5, 7, None]
    cells = one_answer(wb, edits, collaborative=collaborative)
    assert val(cells, "E2") == "7.0"
    wb.undo()
    assert [wb.value(0, r) for r in ("E1", "E2", "E3")] == [1, 2, 3]
    wb.redo()
    assert [wb.value(0, r) for r in ("E1", "E2", "E3")] == [5, 7, None]


@pytest.mark.parametrize("write", [
    lambda wb: wb.set(0, "C5", "3"),
    lambda wb: wb.set_many(0, [("C5", "3")]),
    lambda wb: wb.accept_proposal(wb.propose("bot", [(0, "C5", "3")]).id),
], ids=["set", "set_many", "proposal"])
def test_a_typed_value_equal_to_the_spilled_one_blocks_the_spill(write):
    def edits(wb):
        wb.set(0, "C3", "=SEQUENCE(5)")
        return write(wb)

    wb = vx.Workbook.open(EMPTY)
    change = edits(wb)
    assert change.applied
    assert str(wb.value(0, "C3")) == "#SPILL!"
    assert wb.value(0, "C5") == 3 and wb.value(0, "C4") is None
    one_answer(wb, edits)
    wb.undo()
    assert [wb.value(0, f"C{r}") for r in range(3, 8)] == [1, 2, 3, 4, 5]
    wb.redo()
    assert str(wb.value(0, "C3")) == "#SPILL!" and wb.value(0, "C5") == 3
    one_answer(wb, edits)


def test_collaborative_undo_and_redo_of_an_equal_value_over_a_spill():
    # The redo gives the document's literal back over the spilled value it
    # equals: it blocks again, as on the step and on a rebuild.
    wb = vx.Workbook.open_collaborative(EMPTY, client_id=13)
    wb.set(0, "C3", "=SEQUENCE(5)")
    wb.set(0, "C5", "3")
    assert str(wb.value(0, "C3")) == "#SPILL!"
    wb.undo()
    assert [wb.value(0, f"C{r}") for r in range(3, 8)] == [1, 2, 3, 4, 5]
    wb.redo()
    assert str(wb.value(0, "C3")) == "#SPILL!" and wb.value(0, "C5") == 3
    fresh = vx.Workbook.open_collaborative(EMPTY, client_id=14)
    fresh.apply_update(wb.state_as_update())
    assert seen(fresh) == seen(wb)


def test_a_peers_literal_equal_to_the_spilled_value_blocks_the_spill():
    a = vx.Workbook.open_collaborative(EMPTY, client_id=11)
    b = vx.Workbook.open_collaborative(EMPTY, client_id=12)
    a.set(0, "C3", "=SEQUENCE(5)")
    b.apply_update(a.diff(b.state_vector()))
    assert b.value(0, "C5") == 3
    b.set(0, "C5", "3")
    a.apply_update(b.diff(a.state_vector()))
    for wb in (a, b):
        assert str(wb.value(0, "C3")) == "#SPILL!" and wb.value(0, "C5") == 3
        assert seen(vx.Workbook.open_recalculated(wb.save())) == seen(wb)


def test_a_spill_that_shrinks_to_an_equal_value_clears_what_it_left():
    def edits(wb):
        wb.set_many(0, [("A1", "no"), ("A2", "yes"), ("A3", "yes"), ("B1", '=FILTER(A1:A3,A1:A3="yes")')])
        return wb.set(0, "A3", "no")

    wb = vx.Workbook.open(EMPTY)
    change = edits(wb)
    assert [wb.value(0, r) for r in ("B1", "B2")] == ["yes", None]
    assert any(str(c).endswith("B2") for c in change.changed)
    cells = one_answer(wb, edits)
    assert val(cells, "B2") == "None"
    assert arrays(wb.save()) == [("B1", "B1")] or arrays(wb.save()) == []


@pytest.mark.parametrize("unblock", [
    ("A1", "1"),  # the blocking spill shrinks
    ("D2", "x"),  # the blocking spill is itself blocked
])
def test_a_blocked_spill_spills_once_its_blocker_goes(unblock):
    def edits(wb):
        wb.set_many(0, [("A1", "3"), ("B2", "=SEQUENCE(1,A1)")])
        wb.set(0, "C1", "=SEQUENCE(3)")
        assert str(wb.value(0, "C1")) == "#SPILL!"
        wb.set(0, *unblock)

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert [wb.value(0, f"C{r}") for r in (1, 2, 3)] == [1, 2, 3]
    one_answer(wb, edits)


@pytest.mark.parametrize("unblock", [("A1", "1"), ("D2", "x")])
def test_a_spill_saved_blocked_spills_once_its_blocker_goes(unblock):
    # Reopened, the engine has never run the obstructed anchor: what it
    # stores as #SPILL! is all there is to know.
    wb = vx.Workbook.open(EMPTY)
    wb.set_many(0, [("A1", "3"), ("B2", "=SEQUENCE(1,A1)")])
    wb.set(0, "C1", "=SEQUENCE(3)")
    saved = wb.save()
    wb = vx.Workbook.open(saved)
    assert str(wb.value(0, "C1")) == "#SPILL!"
    wb.set(0, *unblock)
    assert [wb.value(0, f"C{r}") for r in (1, 2, 3)] == [1, 2, 3]
    one_answer(wb, lambda w: w.set(0, *unblock), start=saved)


def test_an_anchor_typed_over_with_a_formula_on_a_cycle_clears_its_area():
    def edits(wb):
        wb.set_many(0, [("F1", "=G1+1"), ("G1", "=F1"), ("C11", "=SEQUENCE(2)")])
        wb.set(0, "C11", "=F1+1")

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert wb.value(0, "C12") is None
    one_answer(wb, edits)
    assert arrays(wb.save()) == []


def test_a_formula_typed_over_an_anchor_below_a_cycle_it_does_not_read_settles():
    # C1 reads A1:A3, A3 is on a cycle, yet in row 1 C1 takes A1 alone.
    def edits(wb):
        wb.set_many(0, [("A1", "2"), ("A3", "=A3+1"), ("C1", "=SEQUENCE(2)")])
        wb.set(0, "C1", "=A1:A3*1")

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert wb.value(0, "C1") == 2 and wb.value(0, "C2") is None
    one_answer(wb, edits)
    assert arrays(wb.save()) == []


def test_a_spill_on_a_cycle_clears_its_old_area():
    def edits(wb):
        wb.set_many(0, [("A1", "2"), ("C1", "=SEQUENCE(A1)")])
        wb.set_many(0, [("A1", "=C1")])

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert wb.value(0, "C2") is None
    one_answer(wb, edits)


@pytest.mark.parametrize("cell, text", [("F4", "7"), ("F3", "=SEQUENCE(3)")])
def test_typing_into_a_cyclic_legacy_array_is_refused_unless_its_anchor_goes_too(cell, text):
    data = package({1: '<c r="D1"><v>1</v></c><c r="E1"><v>2</v></c>',
                    2: '<c r="D2"><v>3</v></c><c r="E2"><v>4</v></c>',
                    3: '<c r="E3"><f t="array" ref="E3:F4">MMULT(D1:E2,E3:F4)</f><v>0</v></c><c r="F3"><v>0</v></c>',
                    4: '<c r="E4"><v>0</v></c><c r="F4"><v>0</v></c>'})
    start = vx.Workbook.open_recalculated(data).save()
    wb = vx.Workbook.open(start)
    with pytest.raises(vx.XlsxError, match=f"{cell} is filled by an array formula"):
        wb.set(0, cell, text)
    assert wb.save() == start

    def edits(wb):
        wb.set_many(0, [("E3", ""), (cell, text)])

    edits(wb)
    one_answer(wb, edits, start=start)
    assert ("E3", "E3:F4") not in arrays(wb.save())


@pytest.mark.parametrize("last", [("C1", "=SEQUENCE(1,A5)"), ("A1", "=B1+3")])
def test_a_cycle_through_spill_areas_settles_alike_on_every_road(last):
    # A1 feeds A4's spill, whose A5 feeds C1's, whose D1 B1 reads, and B1
    # feeds A1: values in the area of an anchor left on the cycle are no
    # settled input.
    def edits(wb):
        wb.set_many(0, [("A1", "5"), ("A4", "=SEQUENCE(A1)"), ("B1", "=SUM(D1:E2)"), ("C1", "=SEQUENCE(1,A5)")])
        wb.set(0, "A1", "=B1+3")
        wb.set(0, *last)

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    one_answer(wb, edits)


def test_a_spill_reading_a_cycle_is_on_it_on_every_road():
    def edits(wb):
        wb.set(0, "A1", "=TRANSPOSE(A1:C1)")
        wb.set(0, "H1", "=UNIQUE(A1:A5)")
        wb.set(0, "H2", "5")

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    one_answer(wb, edits)
    wb.undo()
    wb.redo()
    one_answer(wb, edits)


@pytest.mark.parametrize("cell, formula", [("C5", "=MAP(A:A,LAMBDA(v,v*1))"), ("C5", "=SORT(A:A)"),
                                           ("E3", "=MAP(1:1,LAMBDA(v,v*1))")])
def test_a_whole_column_spill_is_stable_under_recalculation(cell, formula):
    def edits(wb):
        wb.set_many(0, [("A1", "3"), ("A2", "1"), ("B1", "2"), (cell, formula)])

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    before = seen(wb)
    for _ in range(2):
        wb.recalculate()
        assert seen(wb) == before
    one_answer(wb, edits)


def test_a_whole_column_array_from_a_file_is_stable_under_recalculation():
    data = package({1: '<c r="A1"><v>3</v></c>', 2: '<c r="A2"><v>1</v></c>',
                    5: '<c r="C5"><f t="array" ref="C5:C6">A:A*1</f><v>3</v></c>', 6: '<c r="C6"><v>1</v></c>'})
    wb = vx.Workbook.open_recalculated(data)
    before = seen(wb)
    for _ in range(2):
        wb.recalculate()
        assert seen(wb) == before


def test_clearing_long_formulas_gives_their_budget_back():
    wb = vx.Workbook.open(EMPTY)
    # Few tokens, many bytes, each text its own.
    cells = [f"A{r}" for r in range(1, 301)]
    wb.set_many(0, [(c, f'=LEN("{"x" * 30000}")+{r}') for r, c in enumerate(cells)])
    assert wb.value(0, "A300") == "#NUM!" or str(wb.value(0, "A300")) == "#NUM!"
    wb.set_many(0, [(c, "") for c in cells])
    wb.set(0, "B1", "=1+1")
    assert wb.value(0, "B1") == 2


# E3 holds an array over E3:F4 that reads its own area: left on a cycle, its
# area is cleared, and a spill from C4 may then reach into it.
CYCLIC_AREA = package({1: '<c r="A1"><v>1</v></c>',
                       3: '<c r="E3"><f t="array" ref="E3:F4">MMULT(E3:F4,E3:F4)</f><v>0</v></c>'})


@pytest.mark.parametrize("then, e4", [
    (("A1", "=A1+1"), "None"),  # the spill's anchor goes onto a cycle: all it spilled goes
    (("E3", "=1"), "3.0"),      # the cyclic anchor is typed over: what the spill put in its area stays
])
def test_a_spill_into_a_cleared_cyclic_area_is_the_spills(then, e4):
    def edits(wb):
        wb.recalculate()
        wb.set(0, "C4", "=SEQUENCE(1,3,A1)")
        wb.set(0, *then)

    wb = vx.Workbook.open(CYCLIC_AREA)
    edits(wb)
    cells = one_answer(wb, edits, start=CYCLIC_AREA)
    assert val(cells, "E4") == e4
