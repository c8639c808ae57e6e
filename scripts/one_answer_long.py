"""Runs the one-answer harness over many seeds in parallel and counts the
sequences whose workbook differs from one of its other answers.

  PYTHONPATH=build/test/src/python python3 scripts/one_answer_long.py 5000 [first-seed] [steps]
"""
import multiprocessing
import sys
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))


def one(seed_steps):
    seed, steps = seed_steps
    from one_answer import Difference, run_sequence
    try:
        run_sequence(seed, steps)
        return seed, None
    except Difference as e:
        return seed, str(e.args[0])
    except Exception:
        return seed, "error: " + traceback.format_exc(limit=2)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    steps = int(sys.argv[3]) if len(sys.argv) > 3 else 16
    failures = []
    with multiprocessing.Pool() as pool:
        for seed, why in pool.imap_unordered(one, [(s, steps) for s in range(first, first + count)], chunksize=4):
            if why:
                failures.append((seed, why))
    kinds = {}
    for seed, why in failures:
        head, _, kind = why.partition(": ")
        fixture = head[head.find("(") + 1:head.find(")")] if "(" in head else ""
        key = f"{fixture}: {kind[:80]}"
        kinds.setdefault(key, []).append(seed)
    for key, seeds in sorted(kinds.items(), key=lambda kv: -len(kv[1])):
        print(f"{len(seeds):6d}  {key}  e.g. seeds {sorted(seeds)[:8]}")
    print(f"{count} sequences of {steps} steps from seed {first}: {len(failures)} differ")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
