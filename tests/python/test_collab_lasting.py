"""Collaboration that lasts: no replica parked by a format entry or an update
that never completes, and no value a file cached lost on the way. Our
replicas and a real Yjs peer; each workbook is built in the test."""
import json
import sys
from pathlib import Path

import pytest

import _vantreo_xlsx as vx
from conftest import with_metadata_part
from test_collab_faults import Linked, fresh_of, json_inputs, shown, style_peer
from test_undo_exact import num, package

sys.path.insert(0, str(Path(__file__).parents[1] / "yjs"))
from peer import yjs  # noqa: E402,F401  (fixture)


def value(wb, ref):
    v = wb.value(0, ref)
    return str(v) if isinstance(v, vx.CellError) else v


def array(anchor, ref, formula, first, dynamic=False):
    cm = ' cm="1"' if dynamic else ""
    return f'<c r="{anchor}"{cm}><f t="array" ref="{ref}">{formula}</f><v>{first}</v></c>'


# ---------------------------------------------------------------- arrays no run here computes

# Each array the engine has no function for, with the values the file cached
# (the right ones, so a later engine that computes them shows the same).
PHI1, PHI3 = 0.24197072451914337, 0.0044318484119380075
UNCOMPUTED = package({
    1: num("A1", 1) + num("B1", 2) + array("D1", "D1:D2", "GCD(A1:B1*6,12)", 6)
       + array("F1", "F1:G2", "MINVERSE(A1:B2)", -2) + num("G1", 1)
       + array("I1", "I1:J2", "_xlfn.MUNIT(2)", 1, dynamic=True) + num("J1", 0)
       + array("L1", "L1:L2", "_xlfn.PHI(A1:A2)", PHI1, dynamic=True),
    2: num("A2", 3) + num("B2", 4) + num("D2", 6) + num("F2", 1.5) + num("G2", -0.5) + num("I2", 0) + num("J2", 1)
       + num("L2", PHI3),
})
CACHED = {"D1": 6, "D2": 6, "F1": -2, "G1": 1, "F2": 1.5, "G2": -0.5, "I1": 1, "J1": 0, "I2": 0, "J2": 1,
          "L1": PHI1, "L2": PHI3}
# Each array: its anchor, a cell of its range besides it, whether it is legacy.
ARRAYS = {"legacy GCD": ("D1", "D2", True), "legacy MINVERSE": ("F1", "G2", True),
          "dynamic MUNIT": ("I1", "J2", False), "dynamic PHI": ("L1", "L2", False)}


def uncomputed():
    return with_metadata_part(UNCOMPUTED)


def undo_anchor_retype(wb, anchor, member, legacy):
    wb.set(0, anchor, "7")
    assert value(wb, member) is None
    assert wb.undo().applied


def undo_member_edit(wb, anchor, member, legacy):
    # Typing into part of a legacy array alone is refused: the step rewrites
    # its anchor too. Into a dynamic array's area it blocks the spill.
    wb.set_many(0, [(anchor, "=1+1"), (member, "5")] if legacy else [(member, "5")])
    assert wb.undo().applied


def join(wb, anchor, member, legacy):
    wb.set(0, "Z9", "1")  # past the bootstrap: a joining replica takes our document


@pytest.mark.parametrize("road", [join, undo_anchor_retype, undo_member_edit])
@pytest.mark.parametrize("name", list(ARRAYS))
def test_the_cached_values_of_an_array_no_run_computes_stay_everywhere(name, road):
    data = uncomputed()
    link = Linked(data, 301)
    ours, peer = link.ours, link.peer
    ours.set(0, "Z1", "1")
    link.send()
    road(ours, *ARRAYS[name])
    link.send()
    refs = list(CACHED)
    want = [CACHED[r] for r in refs]
    fresh = fresh_of(ours, data, 305)
    for wb in (ours, peer, fresh):
        assert [value(wb, r) for r in refs] == want
        wb.recalculate()
        assert [value(wb, r) for r in refs] == want
        assert [value(vx.Workbook.open(wb.save()), r) for r in refs] == want
        assert [value(vx.Workbook.open_recalculated(wb.save()), r) for r in refs] == want


# ---------------------------------------------------------------- format entries a peer deletes

def catalog_keys(yjs, name):
    return json.loads(yjs.js(f"return JSON.stringify(Array.from(docs['{name}'].getMap('xlsx:cell-formats').keys()))"))


def assert_shown(books, texts):
    for wb in books:
        assert [shown(wb, r) for r in ("A1", "B1", "A2")] == texts


def test_a_deleted_format_entry_reads_as_the_default_format_and_parks_nothing(yjs):
    data = package({1: num("A1", 0.5) + num("B1", 0.25)})
    ours = vx.Workbook.open_collaborative(data, client_id=311)
    other = vx.Workbook.open_collaborative(data, client_id=312)
    ours.set(0, "Z1", "1")
    sheet = style_peer(yjs, "tidy", ours)
    before = set(catalog_keys(yjs, "tidy"))
    ours.set_number_format(0, "A1", "percent")  # a new entry, named by A1
    ours.set_number_format(0, "B1", "percent")
    ours.set_number_format(0, "B1", "automatic")
    yjs.apply("tidy", ours.state_as_update())
    other.apply_update(ours.state_as_update())
    (entry,) = set(catalog_keys(yjs, "tidy")) - before
    text = yjs.js(f"return docs['tidy'].getMap('xlsx:cell-formats').get('{entry}')")
    sv = ours.state_vector()
    # The peer deletes the entry A1 names; our undo then puts B1 back on it.
    yjs.js(f"docs['tidy'].getMap('xlsx:cell-formats').delete('{entry}')")
    assert ours.apply_update(yjs.encode("tidy", sv)).applied
    assert ours.undo().applied
    yjs.apply("tidy", ours.diff(yjs.state_vector("tidy")))
    sv = ours.state_vector()
    yjs.js(f"{sheet}.get('contents').set('1:0', [0n, [1n, 8]])")
    assert ours.apply_update(yjs.encode("tidy", sv)).applied
    other.apply_update(yjs.encode("tidy", other.state_vector()))
    assert_shown((ours, other, fresh_of(ours, data, 313)), ["0.5", "0.25", "8"])
    assert json_inputs(ours, "C1", "1")["ok"] is True
    # An entry with that key, from any peer, formats both cells again.
    sv = ours.state_vector()
    yjs.js(f"docs['tidy'].getMap('xlsx:cell-formats').set('{entry}', {json.dumps(text)})")
    assert ours.apply_update(yjs.encode("tidy", sv)).applied
    other.apply_update(yjs.encode("tidy", other.state_vector()))
    assert_shown((ours, other, fresh_of(ours, data, 314)), ["50.00%", "25.00%", "8"])


# ---------------------------------------------------------------- a legacy array a peer ends

def test_a_legacy_array_a_peer_writes_into_reads_alike_everywhere(yjs):
    data = package({1: num("A1", 1) + array("C1", "C1:E1", "TRANSPOSE(A1:A3)", 1) + num("D1", 2) + num("E1", 3),
                    2: num("A2", 2), 3: num("A3", 3)})
    ours = vx.Workbook.open_collaborative(data, client_id=321)
    ours.set(0, "Z1", "1")
    sheet = style_peer(yjs, "ender", ours)
    sv = ours.state_vector()
    yjs.js(f"{sheet}.get('contents').set('0:3', [0n, [1n, 5]])")  # D1
    ours.apply_update(yjs.encode("ender", sv))
    joined = fresh_of(ours, data, 322)
    refs = ["C1", "D1", "E1"]
    want = [1, 5, 3]
    for wb in (ours, joined):
        assert [value(wb, r) for r in refs] == want
        assert [value(vx.Workbook.open(wb.save()), r) for r in refs] == want
        wb.recalculate()
        assert [value(wb, r) for r in refs] == want


# ---------------------------------------------------------------- an update that never completes

def test_an_update_whose_earlier_piece_never_arrives_stops_no_edit(yjs):
    data = package({1: num("A1", 1)})
    ours = vx.Workbook.open_collaborative(data, client_id=331)
    ours.set(0, "Z1", "1")
    other = vx.Workbook.open_collaborative(data, client_id=332)
    other.apply_update(ours.state_as_update())
    sheet = style_peer(yjs, "gone", ours)
    sv = yjs.state_vector("gone")
    yjs.js(f"{sheet}.get('contents').set('4:1', [0n, [2n, 'lost']])")  # the piece that never arrives
    later = yjs.state_vector("gone")
    yjs.js(f"{sheet}.get('contents').set('5:1', [0n, [2n, 'late']])")
    assert not ours.apply_update(yjs.encode("gone", later)).applied  # waits for its earlier piece
    # A resync with the peers that remain brings nothing of it.
    other.apply_update(ours.diff(other.state_vector()))
    ours.apply_update(other.diff(ours.state_vector()))
    edit = {"expectVersion": ours.version(), "steps": [{"op": "setCellInputs", "target": {
        "sheetId": "sheet:0", "range": {"kind": "a1", "a1": "C1"}}, "inputs": [["=A1*2"]]}]}
    assert json.loads(ours.validate_edits_json(json.dumps(edit)))["ok"] is True
    assert json.loads(ours.apply_edits_json(json.dumps(edit)))["ok"] is True
    assert json_inputs(ours, "C2", "3")["ok"] is True
    ours.set(0, "C3", "4")
    other.apply_update(ours.diff(other.state_vector()))
    assert [value(w, r) for w in (ours, other) for r in ("C1", "C2", "C3", "B6")] == [2, 3, 4, None] * 2
    # The piece, once it comes, lets the waiting update go on.
    assert ours.apply_update(yjs.encode("gone", sv)).applied
    assert [value(ours, r) for r in ("B5", "B6", "C1")] == ["lost", "late", 2]


# What the harness found around formulas no run computes: each shows alike on
# the replica that took the step, a peer fed its updates, a fresh replica and
# a reopen of its save.
def yjs_writes(code):
    def step(ours, yjs):
        yjs.new("uncomputed", 341)
        yjs.apply("uncomputed", ours.state_as_update())
        sv = ours.state_vector()
        yjs.js(f"docs['uncomputed'].getMap('xlsx:sheets').get('sheet:0').get('contents').{code}")
        ours.apply_update(yjs.encode("uncomputed", sv))
    return step


@pytest.mark.parametrize("steps, refs, want", [
    # A spill reaching into the range of a dynamic array no run computes is blocked, as on a reopen.
    ([lambda w, y: w.set(0, "D5", "=SEQUENCE(2)")], ["D5", "D6"], ["#SPILL!", 0]),
    # A peer's formula that the engine cannot compute, with its result, over a spill's anchor.
    ([lambda w, y: w.set(0, "G2", "=SEQUENCE(2)"), yjs_writes("set('1:6', [1n, 'GCD(A1,6)', [1n, 3]])")],
     ["G2", "G3"], [3, None]),
    # The file's formula typed back over an anchor whose range was freed: a formula typed there.
    ([lambda w, y: w.set(0, "I6", "1"), lambda w, y: w.set(0, "I6", "=GCD(A1:B1*6,12)")], ["I6", "I7"],
     ["#NAME?", None]),
    # A value typed inside such a dynamic array's range stays typed through recalculate().
    ([lambda w, y: w.set(0, "C7", "x"), lambda w, y: w.recalculate(), lambda w, y: w.set(0, "C6", '=B2&"!"')],
     ["C6", "C7", "D7"], ["4!", "x", None]),
    # A peer's spill into the range such an array left, blocked once our undo gives the array back.
    ([lambda w, y: w.set(0, "C6", "7"), yjs_writes("set('6:2', [1n, 'SEQUENCE(2)', [0n]])"), lambda w, y: w.undo()],
     ["C6", "C7", "C8", "D7"], [1, "#SPILL!", None, 1]),
], ids=["spill-into-range", "peer-formula-over-anchor", "anchor-typed-back", "typed-through-recalculate",
        "spill-blocked-by-range-given-back"])
def test_a_formula_no_run_computes_shows_alike_everywhere(yjs, steps, refs, want):
    from test_collab_one_answer import base_package
    data = base_package(uncomputed=True)
    link = Linked(data, 351)
    ours = link.ours
    ours.set(0, "Z1", "1")
    for step in steps:
        step(ours, yjs)
    link.send()
    for wb in (ours, link.peer, fresh_of(ours, data, 355), vx.Workbook.open_recalculated(ours.save())):
        assert [value(wb, r) for r in refs] == want
