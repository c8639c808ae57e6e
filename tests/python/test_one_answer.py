"""After every step of a random sequence the workbook equals its own full
recalculation, the recalculated reopen of its save and a replay of its net
edits on a fresh open (see one_answer.py). VANTREO_ONE_ANSWER_SEEDS sets how
many sequences run; scripts/one_answer_long.py runs thousands in parallel."""
import os

import pytest

from one_answer import run_sequence

SEEDS = int(os.environ.get("VANTREO_ONE_ANSWER_SEEDS", "32"))


@pytest.mark.parametrize("seed", range(SEEDS))
def test_every_road_gives_one_answer(seed):
    run_sequence(seed)


@pytest.mark.parametrize("row", [1, 2])  # beside the edited cell, or in a row of its own
def test_a_formula_that_starts_to_spill_is_saved_as_an_array(row):
    # F, typed, gives one value when the save is opened; an edit of what it
    # reads makes it spill while its own value stays 1, and the save must
    # still write its range.
    from one_answer import arrays_of, book, num
    import _vantreo_xlsx as vx
    typed = vx.Workbook.open(book([("Sheet1", {1: num("A1", 1)}, "")]))
    typed.set(0, f"F{row}", "=SEQUENCE(A1)")
    wb = vx.Workbook.open(typed.save())
    wb.set(0, "A1", "3")
    saved = wb.save()
    assert arrays_of(saved) == [[(f"F{row}", f"F{row}:F{row + 2}")]]
    reopened = vx.Workbook.open_recalculated(saved)
    assert [reopened.value(0, f"F{r}") for r in range(row, row + 3)] == [1, 2, 3]
    wb.set(0, "A1", "1")
    reopened = vx.Workbook.open_recalculated(wb.save())
    assert [reopened.value(0, f"F{r}") for r in range(row, row + 3)] == [1, None, None]
