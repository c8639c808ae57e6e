"""Cycles that run through a spill's or an array's area show what a full
recalculation from the formulas and values shows: no earlier extent, order
of typing or undo leaves a trace. Each case is checked against its own
recalculation, its reopened save and a replay on a fresh workbook."""
import pytest

import _vantreo_xlsx as vx
from one_answer import FIXTURES
from test_one_answer_faults import shown
from test_spill_faults import EMPTY, one_answer, seen
from test_undo_exact import LEGACY


def run(edits, start=EMPTY):
    wb = vx.Workbook.open(start)
    edits(wb)
    return wb


# A4 reads D2, which D1 spills over, and D1 reads A4: both on a cycle. Once
# D1 is cleared A4 reads an empty D2, whatever happened in between.
@pytest.mark.parametrize("between", [
    lambda wb: None,
    lambda wb: (wb.set(0, "H9", "5"), wb.undo()),  # an unrelated step undone
    lambda wb: (wb.undo(), wb.redo()),             # the cycle's own step undone and redone
], ids=["plain", "unrelated undo", "own undo and redo"])
def test_clearing_an_anchor_a_cycle_ran_through_frees_its_reader_after_any_undo(between):
    def edits(wb):
        wb.set(0, "A4", "=SEQUENCE(1,2)+D2")
        wb.set(0, "D1", "=SEQUENCE(3)+A4")
        assert shown(wb, ["A4", "D1", "D2"]) == ["", "", None]
        between(wb)
        wb.set(0, "D1", "")

    wb = run(edits)
    assert shown(wb, ["A4", "B4", "D2"]) == [1, 2, None]
    one_answer(wb, edits)


# An anchor retyped to read a cell of the area it held is typed anew: the
# area is let go first, so it reads what is there without it.
@pytest.mark.parametrize("start, steps, cells, expect, area", [
    (EMPTY, [("D2", "=SEQUENCE(1,3)"), ("D2", "=SEQUENCE(1,E2+1)")], ["D2", "E2", "F2"], [1, None, None],
     [("D2", "D2")]),
    # A legacy array retyped to read its own range: its anchor is in it.
    (LEGACY, [("D1", "=HSTACK(E1:E2,D1:D2)")], ["D1", "E1", "D2", "E2"], ["", None, None, None], [("D1", "D1")]),
    # ... or its new area through another cell.
    (LEGACY, [("F1", "=E2"), ("D1", "=SEQUENCE(2,2)+F1")], ["D1", "E2", "F1"], ["", None, 0], [("D1", "D1")]),
], ids=["spill", "legacy", "legacy through a cell"])
def test_an_anchor_retyped_to_read_its_own_area_starts_from_no_area(start, steps, cells, expect, area):
    def edits(wb):
        for ref, text in steps:
            wb.set(0, ref, text)

    wb = run(edits, start)
    assert shown(wb, cells) == expect
    assert seen(wb)[1] == area
    one_answer(wb, edits, start=start)


# B2 is sized by D1 of C1's area and C1 reads C2 of B2's: a cycle, whichever
# formula is typed first.
@pytest.mark.parametrize("order", [("B2", "C1"), ("C1", "B2")])
def test_two_spills_that_feed_each_others_areas_meet_one_cycle_in_either_order(order):
    text = {"B2": "=SEQUENCE(1,D1)", "C1": "=HSTACK(C2,B1)"}

    def edits(wb):
        wb.set(0, "B1", "2")
        for ref in order:
            wb.set(0, ref, text[ref])

    wb = run(edits)
    calc = wb.last_calculation()
    assert shown(wb, ["B2", "C2", "C1", "D1"]) == ["", None, "", None]
    assert calc.cycles == 2 and calc.limited == 0
    assert seen(wb)[1] == [("B2", "B2"), ("C1", "C1")]
    one_answer(wb, edits)


# An anchor that goes onto a cycle of its own lets its area go: what read a
# cell of it reads that cell, as if the anchor had never spilled there.
@pytest.mark.parametrize("start, steps, reader, expect", [
    (EMPTY, [("A1", "=SEQUENCE(3)"), ("C1", "=A2+1"), ("A1", "=VSTACK(A1,1)")], "C1", 1),
    (EMPTY, [("C1", "=A2+1"), ("A1", "=VSTACK(A1,1)")], "C1", 1),
    (LEGACY, [("G1", "=E2+1"), ("D1", "=VSTACK(D1,1)")], "G1", 1),
    (EMPTY, [("A1", "=SEQUENCE(3)"), ("B1", '=ISERROR(INDIRECT("A2"))'), ("A1", "=VSTACK(A1,1)")], "B1", False),
], ids=["spilled before", "never spilled", "legacy", "through INDIRECT"])
def test_a_reader_of_an_area_a_cycle_let_go_reads_its_cell(start, steps, reader, expect):
    def edits(wb):
        for ref, text in steps:
            wb.set(0, ref, text)

    wb = run(edits, start)
    anchor = steps[-1][0]
    assert shown(wb, [anchor, reader]) == ["", expect]
    assert (anchor, anchor) in seen(wb)[1]
    assert wb.last_calculation().cycles == 1
    one_answer(wb, edits, start=start)


def test_a_spill_an_area_let_go_on_a_cycle_obstructed_spills():
    # A1 and B1 are on a cycle; E3 sorts A1:A5 and C6 sorts B2:E4, so both
    # are left on it too, and the area E3 would hold obstructs nothing: E5
    # spills over E5:E7.
    start = FIXTURES["cycles"][0]

    def edits(wb):
        wb.set(0, "C6", "=SORT(B2:E4)")
        wb.set_many(0, [("E5", "=SEQUENCE(3)+A4"), ("E3", "=SORT(A1:A5)")])

    wb = run(edits, start)
    assert shown(wb, ["E3", "E5", "E6", "E7"]) == ["", 1, 2, 3]
    one_answer(wb, edits, start=start)
