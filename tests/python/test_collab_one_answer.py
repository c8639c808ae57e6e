"""One answer on collaborative workbooks: two or three of our replicas and a
Yjs peer edit one workbook (values, long texts typed and retyped, formulas
that form cycles, spills whose areas meet and spills reading cycles, a file's
legacy and dynamic arrays, among them arrays of functions the engine lacks
(GCD, MINVERSE, MUNIT) whose cached values stay, formats, undo, redo,
proposals, JSON edit batches) while their updates travel in random order,
delayed, duplicated and merged, so that format catalog entries arrive late,
and some never arrive: a dropped piece leaves later updates waiting until the
next round's state-vector resync brings it. The Yjs peer writes and deletes
any cell key (contents and styles), the members of the file's arrays among
them, restyles a spill's cells while it replaces anchors in one update,
deletes format catalog entries (used or not) and puts some back, and writes
and deletes nested maps of its own. Our replicas type into any cell: typing
into part of a legacy array is refused with nothing applied (a JSON batch
with `locked-target`); no other refusal is allowed, none while updates wait.

After every delivery round (and its resync) the documents are equal, and
every replica equals the others, a fresh replica built from its
state_as_update(), its own recalculate() and open_recalculated of its save;
an undo right after a step gives back the workbook before it, and a redo the
workbook after it.

Left out, by choice:
- volatile functions: their results move between runs by design;
- a peer that deletes or replaces a sheet's own maps ("contents", "styles",
  ...): the frozen structure refuses it on every replica by design, so the
  peer's document parts from ours for good.
VANTREO_LONG_SEEDS=N runs N seeds (VANTREO_SEED_FROM=K starts at K)."""
import json
import os
import random
import re
import sys
from pathlib import Path

import pytest

import _vantreo_xlsx as vx
from conftest import with_metadata_part
from test_undo_exact import num, package

sys.path.insert(0, str(Path(__file__).parents[1] / "yjs"))
from peer import yjs  # noqa: E402,F401  (fixture)

REGION = {"kind": "rowCol", "start": {"row": 0, "col": 0}, "end": {"row": 7, "col": 8}}  # A1:I8
LEGACY = {"D1": "=A1:B2*10", "D2": None, "E1": None, "E2": None,
          "E6": "=MINVERSE(A1:B2)", "F6": None, "E7": None, "F7": None, "I6": "=GCD(A1:B1*6,12)", "I7": None}
DYNAMIC = {"F1": "=A1:A2+1", "F2": None, "C6": "=MUNIT(2)", "D6": None, "C7": None, "D7": None}
LONG_TEXTS = ["lorem ipsum " * 40, "dolor sit amet " * 90]
CELLS = [f"{c}{r}" for c in "ABCDEFGHI" for r in range(1, 9)]
INPUTS = ["1", "2", "7", "-3", "x", "", "TRUE", "=A1*2", "=SUM(A1:B3)", "=D1+E2", "=B2&\"!\"", "=A2+1", "=G1",
          "=SEQUENCE(2)", "=SEQUENCE(1,2)", "=F2*2", "=H2", "=G2+1", "=H3", "=E6+F7", "=GCD(A1,4)",
          "=D7*2"] + LONG_TEXTS
# Anchors whose areas meet, and what they may hold; some read cells formulas may put on a cycle.
SPILLS = {"G1": "=SEQUENCE(MIN(ABS(A1),3))", "G2": "=SEQUENCE(2)", "G3": "=SEQUENCE(1,MIN(ABS(B1),3))",
          "H1": "=SEQUENCE(1,MIN(ABS(B2),2))", "H2": "=SORT(A1:A3)", "H4": "=SEQUENCE(A2)", "C3": "=SEQUENCE(2,2)",
          "B4": "=SEQUENCE(1,3)", "A5": "=SEQUENCE(2)", "D1": "=A1:B2*10", "F1": "=A1:A2+1",
          "E6": "=MINVERSE(A1:B2)", "I6": "=GCD(A1:B1*6,12)", "C6": "=MUNIT(2)"}


def input_for(rng, ref):
    if ref in SPILLS and rng.random() < 0.5:
        return SPILLS[ref]
    return rng.choice(INPUTS)


STYLES = [dict(bold=True), dict(bold=False), dict(italic=True)]
FORMATS = ["percent", "automatic", "0.0", "currency"]


def base_package(uncomputed=False):
    """Numbers, a formula, a legacy array =A1:B2*10 over D1:E2 and a dynamic
    array =A1:A2+1 over F1:F2, with their cached values; `uncomputed` adds
    arrays of functions the engine lacks: legacy MINVERSE(A1:B2) over E6:F7
    and GCD(A1:B1*6,12) over I6:I7, and dynamic MUNIT(2) over C6:D7."""
    rows = {
        1: num("A1", 1) + num("B1", 2) + '<c r="C1"><f>A1+B1</f><v>3</v></c>'
           + '<c r="D1"><f t="array" ref="D1:E2">A1:B2*10</f><v>10</v></c>' + num("E1", 20)
           + '<c r="F1" cm="1"><f t="array" ref="F1:F2">A1:A2+1</f><v>2</v></c>',
        2: num("A2", 3) + num("B2", 4) + num("D2", 30) + num("E2", 40) + num("F2", 4),
        3: num("A3", 5),
    }
    if uncomputed:
        rows[6] = ('<c r="C6" cm="1"><f t="array" ref="C6:D7">_xlfn.MUNIT(2)</f><v>1</v></c>' + num("D6", 0)
                   + '<c r="E6"><f t="array" ref="E6:F7">MINVERSE(A1:B2)</f><v>-2</v></c>' + num("F6", 1)
                   + '<c r="I6"><f t="array" ref="I6:I7">GCD(A1:B1*6,12)</f><v>6</v></c>')
        rows[7] = num("C7", 0) + num("D7", 1) + num("E7", 1.5) + num("F7", -0.5) + num("I7", 6)
    return with_metadata_part(package(rows))


def grid(wb):
    out = json.loads(wb.read_cells_json(json.dumps({"ranges": [{"sheetId": "sheet:0", "range": REGION}]})))
    return [[(c["displayText"], re.sub(r"_xl(fn|ws|pm)\.", "", c["formula"] or ""),
              json.dumps(c["value"], sort_keys=True)) for c in row]
            for row in out["ranges"][0]["cells"]]


def differences(a, b):
    return [(f"{chr(65 + j)}{i + 1}", x, y) for i, (ra, rb) in enumerate(zip(a, b))
            for j, (x, y) in enumerate(zip(ra, rb)) if x != y]


def refused(e):
    return isinstance(e, vx.XlsxError) and "is filled by an array formula" in str(e)


class Batch:
    """The reply of a JSON edit batch, read as a call's outcome."""

    def __init__(self, reply):
        self.reply = reply
        self.applied = reply["ok"] and reply.get("applied", True)


def json_batch(wb, edits):
    target = {"kind": "rowCol", "start": {"row": 0, "col": 0}, "end": {"row": 0, "col": 0}}
    steps = []
    for ref, text in edits:
        at = {"row": int(ref[1:]) - 1, "col": ord(ref[0]) - 65}
        steps.append({"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": dict(target, start=at, end=at)},
                      "inputs": [[text]]})
    reply = json.loads(wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": steps})))
    if not reply["ok"] and reply["failure"]["code"] == "locked-target":
        raise vx.XlsxError("is filled by an array formula (JSON)")
    if not reply["ok"]:
        raise AssertionError(f"JSON batch refused: {reply['failure']}")
    return Batch(reply)


class Replica:
    """One of ours, with the updates it has not sent yet."""

    def __init__(self, data, client):
        self.wb = vx.Workbook.open_collaborative(data, client_id=client)
        self.sv = self.wb.state_vector()

    def outgoing(self):
        update = self.wb.diff(self.sv)
        self.sv = self.wb.state_vector()
        return update

    def step(self, rng):
        wb = self.wb
        r = rng.random()
        if r < 0.35:
            ref = rng.choice(CELLS + list(SPILLS))
            text = input_for(rng, ref)
            return lambda: wb.set(0, ref, text)
        if r < 0.45:
            edits = [(ref, input_for(rng, ref)) for ref in rng.sample(CELLS, 2)]
            if rng.random() < 0.4:
                return lambda: json_batch(wb, edits)
            return lambda: wb.set_many(0, edits)
        if r < 0.52:
            ref = rng.choice(CELLS)
            return lambda: wb.set_style(0, f"{ref}:{rng.choice('DEFGH')}{rng.randint(1, 4)}", **rng.choice(STYLES))
        if r < 0.58:
            ref = rng.choice(CELLS)
            return lambda: wb.set_number_format(0, f"{ref}:{ref}", rng.choice(FORMATS))
        if r < 0.68:
            edits = [(0, ref, input_for(rng, ref)) for ref in rng.sample(CELLS, rng.randint(1, 2))]

            def proposal():
                p = wb.propose("agent", edits)
                if rng.random() < 0.3:
                    wb.reject_proposal(p.id)
                    return None
                try:
                    return wb.accept_proposal(p.id)
                except vx.StaleProposalError:
                    return None
            return proposal
        if r < 0.85:
            return wb.undo
        return wb.redo


def cell_key(ref):
    return f"{int(ref[1:]) - 1}:{ord(ref[0]) - 65}"


class YjsSide:
    """The Yjs peer: writes cell contents and styles the way our layout reads
    them, into any cell key."""

    def __init__(self, yjs, name, data_replica, client):
        self.yjs, self.name = yjs, name
        yjs.new(name, client)
        yjs.apply(name, data_replica.wb.state_as_update())
        self.sv = yjs.state_vector(name)

    def outgoing(self):
        update = self.yjs.encode(self.name, self.sv)
        self.sv = self.yjs.state_vector(self.name)
        return update

    def content(self, rng, ref):
        values = ["[0n, [1n, 5]]", "[0n, [2n, 'peer']]", "[0n, [3n, false]]", "[0n, [1n, 20]]",
                  "[1n, 'A2+1', [0n]]", "[1n, 'SEQUENCE(2)', [0n]]", "[1n, 'B1*2', [0n]]",
                  f"[0n, [2n, {json.dumps(LONG_TEXTS[1])}]]", "[1n, 'GCD(A1,6)', [1n, 3]]"]
        if ref in SPILLS:
            values.append(f"[1n, '{SPILLS[ref][1:]}', [0n]]")
        if ref in LEGACY or ref in DYNAMIC:
            values.append("[0n, [1n, 1]]")  # what an array of the file cached there, or not
        return rng.choice(values)

    def step(self, rng):
        doc = f"docs['{self.name}']"
        sheet = f"{doc}.getMap('xlsx:sheets').get('sheet:0')"
        catalog = f"{doc}.getMap('xlsx:cell-formats')"
        # Entries this peer deleted, to put back later.
        gone = f"(globalThis.gone{self.name} = globalThis.gone{self.name} || [])"

        def with_one(names, code):
            """`code` with `e` one of the JS list `names`, if it holds any."""
            return f"{{ const k = {names}; if (k.length) {{ const e = k[{rng.randrange(8)} % k.length]; {code} }} }}"

        keys = f"Array.from({catalog}.keys()).sort()"
        codes = []
        for _ in range(rng.choice([1, 1, 2])):
            ref = rng.choice(CELLS + list(LEGACY) + list(DYNAMIC) + list(SPILLS))
            key = cell_key(ref)
            r = rng.random()
            if r < 0.15:
                codes.append(f"{sheet}.get('contents').delete('{key}')")
            elif r < 0.2:
                codes.append(f"{sheet}.get('styles').delete('{key}')")
            elif r < 0.35:
                # A format another replica put in the catalog, if there is one.
                codes.append(with_one(keys, f"{sheet}.get('styles').set('{key}', e)"))
            elif r < 0.42:
                # A catalog entry deleted, whether cells name it or not.
                codes.append(with_one(keys, f"{gone}.push([e, {catalog}.get(e)]); {catalog}.delete(e)"))
            elif r < 0.47:
                codes.append(with_one(gone, f"k.splice(k.indexOf(e), 1); {catalog}.set(e[0], e[1])"))
            elif r < 0.52:
                # Nested maps of its own, under a root no replica reads, written and deleted.
                codes.append(f"{{ const n = {doc}.getMap('peer-notes'); const m = new Y.Map(); n.set('{key}', m); "
                             f"m.set('note', new Y.Map()); m.get('note').set('x', 1); "
                             f"if (n.size > 2) n.delete(Array.from(n.keys())[0]) }}")
            else:
                codes.append(f"{sheet}.get('contents').set('{key}', {self.content(rng, ref)})")
        self.yjs.js(f"{doc}.transact(() => {{ {'; '.join(codes)} }})")


def run(yjs, seed, steps=24):
    rng = random.Random(seed)
    data = base_package(uncomputed=True)
    ours = [Replica(data, 1000 + 3 * seed + k) for k in range(rng.choice([2, 3]))]
    peer = YjsSide(yjs, f"peer{seed}", ours[0], 900_000 + seed)
    n_sides = len(ours) + 1
    # What each side has yet to receive, from whom.
    inbox = {i: [] for i in range(n_sides)}
    found = []

    def send(sender, update):
        if update in (b"\x00\x00", b""):
            return
        for i in range(n_sides):
            if i != sender:
                inbox[i].append(update)

    def receive(i, update):
        if i < len(ours):
            ours[i].wb.apply_update(update)
            ours[i].outgoing()  # what a received update leaves to relay is already with the others
        else:
            yjs.apply(peer.name, update)
            peer.outgoing()

    def deliver(i, everything):
        box = inbox[i]
        while box and (everything or rng.random() < 0.5):
            k = rng.randrange(len(box))
            if rng.random() < 0.2 and len(box) > 1:
                j = rng.randrange(len(box))
                update = bytes.fromhex(yjs.call("merge", updates=[box[k].hex(), box[j].hex()]))
            else:
                update = box.pop(k)
            if rng.random() < 0.05:
                continue  # a dropped piece: only the next resync brings it
            receive(i, update)
            if rng.random() < 0.15:
                receive(i, update)  # sent twice

    def state_vector(i):
        return ours[i].wb.state_vector() if i < len(ours) else yjs.state_vector(peer.name)

    def resync():
        """Every side asks every other for what its state vector lacks."""
        for i in range(n_sides):
            for j in range(n_sides):
                if i != j:
                    sv = state_vector(i)
                    update = ours[j].wb.diff(sv) if j < len(ours) else yjs.encode(peer.name, sv)
                    receive(i, update)

    for n in range(steps):
        actor = rng.randrange(n_sides)
        if actor == len(ours):
            peer.step(rng)
            send(actor, peer.outgoing())
        else:
            side = ours[actor]
            call = side.step(rng)
            before = grid(side.wb)
            try:
                result = call()
            except vx.XlsxError as e:
                if not refused(e):
                    raise
                result = None
                if grid(side.wb) != before:
                    found.append((seed, n, "refusal", differences(before, grid(side.wb))))
            after = grid(side.wb)
            if result is not None and getattr(result, "applied", False) and rng.random() < 0.4:
                if call not in (side.wb.undo, side.wb.redo):
                    m = side.wb.undo()
                    if not m.applied or grid(side.wb) != before:
                        found.append((seed, n, "undo", differences(before, grid(side.wb))))
                    m = side.wb.redo()
                    if not m.applied or grid(side.wb) != after:
                        found.append((seed, n, "redo", differences(after, grid(side.wb))))
            send(actor, side.outgoing())
        for i in range(n_sides):
            deliver(i, everything=False)
        if rng.random() < 0.3 or n == steps - 1:
            for i in range(n_sides):
                deliver(i, everything=True)
            resync()
            found.extend(check_round(yjs, data, ours, peer, seed, n))
    return found


def check_round(yjs, data, ours, peer, seed, n):
    found = []
    dumps = []
    for k, r in enumerate(ours):
        name = f"dump{seed}-{k}"
        yjs.new(name, 1)
        yjs.apply(name, r.wb.state_as_update())
        dumps.append(yjs.dump(name))
    dumps.append(yjs.dump(peer.name))
    if len(set(dumps)) != 1:
        found.append((seed, n, "documents", None))
    shown = [grid(r.wb) for r in ours]
    for k, r in enumerate(ours):
        fresh = vx.Workbook.open_collaborative(data, client_id=5)
        fresh.apply_update(r.wb.state_as_update())
        if grid(fresh) != shown[k]:
            found.append((seed, n, f"fresh{k}", differences(shown[k], grid(fresh))))
        reopened = vx.Workbook.open_recalculated(r.wb.save())
        if grid(reopened) != shown[k]:
            found.append((seed, n, f"reopened{k}", differences(shown[k], grid(reopened))))
        r.wb.recalculate()
        if grid(r.wb) != shown[k]:
            found.append((seed, n, f"recalculate{k}", differences(shown[k], grid(r.wb))))
        if shown[k] != shown[0]:
            found.append((seed, n, f"replicas0-{k}", differences(shown[0], shown[k])))
    return found


LONG = int(os.environ.get("VANTREO_LONG_SEEDS", "0"))
FROM = int(os.environ.get("VANTREO_SEED_FROM", "0"))


@pytest.mark.parametrize("seed", range(FROM, FROM + LONG) if LONG else [1, 2, 3, 4, 5, 6])
def test_collaborative_one_answer(yjs, seed):
    found = run(yjs, seed)
    assert not found, found[:3]
