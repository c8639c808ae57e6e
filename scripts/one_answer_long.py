"""Runs the one-answer harness over many seeds in parallel and counts the
sequences whose workbook differs from one of its other answers, grouped by
family: the workbook, the check that saw it (which roads, undo, redo,
recalculate(), open_recalculated, preview, ...) and the kind of step before it.

  PYTHONPATH=build/test/src/python python3 scripts/one_answer_long.py 10000 [first-seed] [steps]
  PYTHONPATH=build/test/src/python python3 scripts/one_answer_long.py --reduce SEED [steps]

The suite runs seeds from 0; this starts at 100000 unless told. JOBS=n sets
the number of processes (every core by default). --reduce prints the
shortest log found that still shows the seed's family (workbook, check,
kind of step), steps left out one at a time and writes cut to fewer cells."""
import multiprocessing
import os
import sys
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))


def one(seed_steps):
    seed, steps = seed_steps
    from one_answer import Difference, run_sequence
    try:
        run_sequence(seed, steps)
        return seed, None, None
    except Difference as e:
        return seed, e.family, e.args[-1][-6:]
    except Exception:
        return seed, "error | " + traceback.format_exc(limit=2).splitlines()[-1][:100], None


def reduce(seed, steps):
    from one_answer import Difference, replay, run_sequence

    def family(log):
        try:
            replay(log)
        except Difference as e:
            return e.family
        return None

    try:
        run_sequence(seed, steps)
        print(f"seed {seed}: no difference")
        return 0
    except Difference as e:
        log = e.args[-1]
        want, log = e.family, log[:2] + [x for x in log[2:] if x[0] not in ("undo to the start", "redo to the end")]
    shorter = True
    while shorter:
        shorter = False
        for i in range(len(log) - 1, 1, -1):
            entry = log[i]
            tries = [log[:i] + log[i + 1:]]
            if entry[0] in ("write", "reject") and len(entry[1]) > 1:
                tries += [log[:i] + [(entry[0], entry[1][:j] + entry[1][j + 1:]) + entry[2:]] + log[i + 1:]
                          for j in range(len(entry[1]))]
            if entry[-1] is True:
                tries.append(log[:i] + [entry[:-1] + (False,)] + log[i + 1:])
            for t in tries:
                if family(t) == want:
                    log, shorter = t, True
                    break
    print(f"seed {seed}: {want}")
    for x in log:
        print("   ", x)
    return 1


def main():
    if sys.argv[1:2] == ["--reduce"]:
        return reduce(int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 16)
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    steps = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    families, last_steps = {}, {}
    with multiprocessing.Pool(int(os.environ.get("JOBS", "0")) or None) as pool:
        for seed, family, tail in pool.imap_unordered(one, [(s, steps) for s in range(first, first + count)],
                                                      chunksize=4):
            if family:
                families.setdefault(family, []).append(seed)
                last_steps.setdefault(family, (seed, tail))
    by_check = {}
    for family, seeds in families.items():
        _, check, kind = (family.split(" | ") + ["", ""])[:3]
        by_check.setdefault(f"{check} | {kind}", []).extend(seeds)
    print("by workbook | check | step:")
    for family, seeds in sorted(families.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        print(f"{len(seeds):6d}  {family}  e.g. seeds {sorted(seeds)[:6]}")
    print("by check | step, over every workbook:")
    for key, seeds in sorted(by_check.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        print(f"{len(seeds):6d}  {key}")
    failed = sum(len(s) for s in families.values())
    print(f"{count} sequences of {steps} steps from seed {first}: {failed} differ")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
