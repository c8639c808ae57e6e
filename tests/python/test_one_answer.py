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
