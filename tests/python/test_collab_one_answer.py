"""One answer on collaborative workbooks: two of our replicas and a Yjs peer
edit one workbook (values, formulas, spills, a legacy array, formats, undo,
redo, proposals) while their updates travel in random order, duplicated and
merged, so that format catalog entries arrive late. After every delivery
round the documents are equal, and every replica equals a fresh replica built
from its state_as_update() and its own recalculate(); an undo right after a
step gives back the workbook before it, and a redo the workbook after it.

Choices: spill anchors sit where their areas cannot meet (which spill wins a
collision depends on the order its replica saw the edits in), formulas are
typed only where no formula reads (no cycles), no formula is volatile, and
the legacy array is restyled, read and recalculated but not typed into (typing
into part of it is refused). VANTREO_LONG_SEEDS=N runs N seeds."""
import json
import os
import random
import sys
from pathlib import Path

import pytest

import _vantreo_xlsx as vx
from test_undo_exact import num, package

sys.path.insert(0, str(Path(__file__).parents[1] / "yjs"))
from peer import yjs  # noqa: E402,F401  (fixture)

REGION = {"kind": "rowCol", "start": {"row": 0, "col": 0}, "end": {"row": 7, "col": 8}}  # A1:I8
LEGACY = {"D1", "D2", "E1", "E2"}
CELLS = [f"{c}{r}" for c in "ABCDEF" for r in range(1, 7) if f"{c}{r}" not in LEGACY]
INPUTS = ["1", "2", "7", "-3", "x", "", "TRUE", "=A1*2", "=SUM(A1:B3)", "=D1+E2", "=B2&\"!\""]
# Anchors whose areas cannot meet, and what they may hold.
SPILLS = {"G1": "=SEQUENCE(MIN(ABS(A1),3))", "G5": "=SEQUENCE(2)", "H1": "=SEQUENCE(1,MIN(ABS(B1),2))",
          "H4": "=SORT(A1:A3)"}
def input_for(rng, ref):
    text = rng.choice(INPUTS)
    # Formulas go where nothing reads: no cycles.
    return text if not text.startswith("=") or ref[0] in "CEF" else rng.choice(["4", "y", ""])


STYLES = [dict(bold=True), dict(bold=False), dict(italic=True)]
FORMATS = ["percent", "automatic", "0.0", "currency"]


def base_package():
    """Numbers, a formula and a file-written array =A1:B2*10 over D1:E2."""
    return package({
        1: num("A1", 1) + num("B1", 2) + '<c r="C1"><f>A1+B1</f><v>3</v></c>'
           + '<c r="D1"><f t="array" ref="D1:E2">A1:B2*10</f><v>10</v></c>' + num("E1", 20),
        2: num("A2", 3) + num("B2", 4) + num("D2", 30) + num("E2", 40),
        3: num("A3", 5),
    })


def snapshot(wb):
    out = json.loads(wb.read_cells_json(json.dumps({"ranges": [{"sheetId": "sheet:0", "range": REGION}]})))
    return [[(c["displayText"], c["formula"], json.dumps(c["value"], sort_keys=True)) for c in row]
            for row in out["ranges"][0]["cells"]]


def differences(a, b):
    return [(i, j, x, y) for i, (ra, rb) in enumerate(zip(a, b)) for j, (x, y) in enumerate(zip(ra, rb)) if x != y]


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
        if r < 0.3:
            ref = rng.choice(CELLS + list(SPILLS))
            text = SPILLS[ref] if ref in SPILLS and rng.random() < 0.7 else input_for(rng, ref)
            return lambda: wb.set(0, ref, text)
        if r < 0.4:
            edits = [(ref, input_for(rng, ref)) for ref in rng.sample(CELLS, 2)]
            return lambda: wb.set_many(0, edits)
        if r < 0.5:
            ref = rng.choice(CELLS)
            return lambda: wb.set_style(0, f"{ref}:{rng.choice('DEF')}{rng.randint(1, 3)}", **rng.choice(STYLES))
        if r < 0.6:
            ref = rng.choice(CELLS)
            return lambda: wb.set_number_format(0, f"{ref}:{ref}", rng.choice(FORMATS))
        if r < 0.7:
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


class YjsSide:
    """The Yjs peer: writes cell contents and styles the way our layout reads them."""

    def __init__(self, yjs, name, data_replica, client):
        self.yjs, self.name = yjs, name
        yjs.new(name, client)
        yjs.apply(name, data_replica.wb.state_as_update())
        self.sv = yjs.state_vector(name)

    def outgoing(self):
        update = self.yjs.encode(self.name, self.sv)
        self.sv = self.yjs.state_vector(self.name)
        return update

    def step(self, rng):
        ref = rng.choice(CELLS)
        key = f"{int(ref[1:]) - 1}:{ord(ref[0]) - 65}"
        sheet = f"docs['{self.name}'].getMap('xlsx:sheets').get('sheet:0')"
        r = rng.random()
        if r < 0.2:
            code = f"{sheet}.get('contents').delete('{key}')"
        elif r < 0.4:
            # A format another replica put in the catalog, if there is one.
            code = (f"const k = Array.from(docs['{self.name}'].getMap('xlsx:cell-formats').keys()).sort();"
                    f" if (k.length) {sheet}.get('styles').set('{key}', k[{rng.randrange(8)} % k.length])")
        else:
            values = ["[0n, [1n, 5]]", "[0n, [2n, 'peer']]", "[0n, [3n, false]]"]
            if ref[0] in "CEF":
                values += ["[1n, 'A2+1', [0n]]", "[1n, 'SEQUENCE(2)', [0n]]"]
            value = rng.choice(values)
            code = f"{sheet}.get('contents').set('{key}', {value})"
        self.yjs.js(f"docs['{self.name}'].transact(() => {{ {code} }})")


def run(yjs, seed, steps=24):
    rng = random.Random(seed)
    data = base_package()
    ours = [Replica(data, 1000 + 2 * seed), Replica(data, 1001 + 2 * seed)]
    peer = YjsSide(yjs, f"peer{seed}", ours[0], 900_000 + seed)
    sides = ours + [peer]
    # What each side has yet to receive, from whom.
    inbox = {i: [] for i in range(3)}
    found = []

    def send(sender, update):
        if update in (b"\x00\x00", b""):
            return
        for i in range(3):
            if i != sender:
                inbox[i].append(update)

    def receive(i, update):
        if i < 2:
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
            receive(i, update)
            if rng.random() < 0.15:
                receive(i, update)  # sent twice

    for n in range(steps):
        actor = rng.randrange(3)
        if actor == 2:
            peer.step(rng)
            send(2, peer.outgoing())
        else:
            side = ours[actor]
            call = side.step(rng)
            before = snapshot(side.wb)
            result = call()
            after = snapshot(side.wb)
            if result is not None and getattr(result, "applied", False) and rng.random() < 0.4:
                if call not in (side.wb.undo, side.wb.redo):
                    m = side.wb.undo()
                    if not m.applied or snapshot(side.wb) != before:
                        found.append((seed, n, "undo", differences(before, snapshot(side.wb))))
                    m = side.wb.redo()
                    if not m.applied or snapshot(side.wb) != after:
                        found.append((seed, n, "redo", differences(after, snapshot(side.wb))))
            send(actor, side.outgoing())
        for i in range(3):
            deliver(i, everything=False)
        if rng.random() < 0.3 or n == steps - 1:
            for i in range(3):
                deliver(i, everything=True)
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
    for k, r in enumerate(ours):
        shown = snapshot(r.wb)
        fresh = vx.Workbook.open_collaborative(data, client_id=5)
        fresh.apply_update(r.wb.state_as_update())
        if snapshot(fresh) != shown:
            found.append((seed, n, f"fresh{k}", differences(shown, snapshot(fresh))))
        r.wb.recalculate()
        if snapshot(r.wb) != shown:
            found.append((seed, n, f"recalculate{k}", differences(shown, snapshot(r.wb))))
    if snapshot(ours[0].wb) != snapshot(ours[1].wb):
        found.append((seed, n, "replicas", differences(snapshot(ours[0].wb), snapshot(ours[1].wb))))
    return found


LONG = int(os.environ.get("VANTREO_LONG_SEEDS", "0"))


@pytest.mark.parametrize("seed", range(LONG) if LONG else [1, 2, 3, 4, 5, 6])
def test_collaborative_one_answer(yjs, seed):
    found = run(yjs, seed)
    assert not found, found[:3]
