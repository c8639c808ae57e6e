"""Runs the collaborative one-answer harness (tests/python/test_collab_one_answer.py)
over many seeds in parallel, each process with its own Yjs peer, and counts
the sequences where a replica differs from one of its other answers, grouped
by the check that saw it (documents, fresh, reopened, recalculate, replicas,
undo, redo, refusal) or by the error that ended the sequence.

  PYTHONPATH=build/test/src/python python3 scripts/collab_one_answer_long.py 3000 [first-seed] [steps]

The suite runs a few seeds below 10; this starts at 100000 unless told.
JOBS=n sets the number of processes (4 by default)."""
import multiprocessing
import os
import sys
import traceback
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
sys.path.insert(0, str(ROOT / "tests" / "yjs"))

_peer = None


def one(seed_steps):
    global _peer
    seed, steps = seed_steps
    from peer import YjsPeer
    from test_collab_one_answer import run
    if _peer is None:
        _peer = YjsPeer()
    try:
        found = run(_peer, seed, steps)
    except Exception:
        return seed, ["error | " + traceback.format_exc(limit=3).splitlines()[-1][:120]], None
    return seed, sorted({f[2].rstrip("0123456789-") for f in found}), found[:2]


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 3000
    first = int(sys.argv[2]) if len(sys.argv) > 2 else 100000
    steps = int(sys.argv[3]) if len(sys.argv) > 3 else 24
    families, example = {}, {}
    with multiprocessing.Pool(int(os.environ.get("JOBS", "4"))) as pool:
        for seed, kinds, found in pool.imap_unordered(one, [(s, steps) for s in range(first, first + count)],
                                                      chunksize=4):
            for kind in kinds:
                families.setdefault(kind, []).append(seed)
                example.setdefault(kind, (seed, found))
    for kind, seeds in sorted(families.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        print(f"{len(seeds):6d}  {kind}  e.g. seeds {sorted(seeds)[:8]}")
        print(f"        {example[kind][1]}"[:400])
    failed = len({s for seeds in families.values() for s in seeds})
    print(f"{count} sequences of {steps} steps from seed {first}: {failed} differ")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
