"""What a replica of a collaborative workbook shows follows from its document
alone: a file's arrays (a legacy array over D1:E2 and a dynamic one over
F1:F2), which of two spills whose areas meet shows, what reads a cycle (on
it and once a step breaks it), and what a step that clears a spilled cell
writes. A replica is compared with a peer fed its updates, a fresh replica
built from its state and open_recalculated of its save. Each workbook is
built in the test."""
import re
import sys
from pathlib import Path

import pytest

import _vantreo_xlsx as vx
from test_collab_faults import Linked, cells, fresh_of
from test_collab_one_answer import base_package
from test_undo_exact import num, package

sys.path.insert(0, str(Path(__file__).parents[1] / "yjs"))
from peer import yjs  # noqa: E402,F401  (fixture)

ARRAYS = ["D1", "E1", "D2", "E2", "F1", "F2", "D3"]
OPENED = [(10, "A1:B2*10"), (20, None), (30, None), (40, None), (2, "A1:A2+1"), (4, None), (None, None)]


def everywhere(wb, data, refs, *others):
    """The cells as `wb`, each of `others`, a fresh replica from its state and
    a reopen of its save show them; the formulas without the save's prefixes."""
    def plain(rows):
        return [(str(v) if isinstance(v, vx.CellError) else v, re.sub(r"_xl(fn|ws|pm)\.", "", f) if f else f)
                for v, f in rows]
    fresh = fresh_of(wb, data, 909)
    reopened = vx.Workbook.open_recalculated(wb.save())
    return [plain(cells(w, refs)) for w in (wb, *others, fresh, reopened)]


@pytest.mark.parametrize("anchor, text, freed", [
    ("D1", "7", {"D1": (7, None), "E1": (None, None), "D2": (None, None), "E2": (None, None)}),
    ("D1", "", {"D1": (None, None), "E1": (None, None), "D2": (None, None), "E2": (None, None)}),
    ("D1", "=SEQUENCE(3)", {"D1": (1, "SEQUENCE(3)"), "E1": (None, None), "D2": (2, None), "E2": (None, None),
                            "D3": (3, None)}),
    ("F1", "7", {"F1": (7, None), "F2": (None, None)}),
    ("F1", "=SEQUENCE(1,2)", {"F1": (1, "SEQUENCE(1,2)"), "F2": (None, None)}),
], ids=["legacy-value", "legacy-cleared", "legacy-spill", "dynamic-value", "dynamic-spill"])
def test_rewriting_a_files_array_anchor_frees_the_array_on_every_replica(anchor, text, freed):
    data = base_package()
    link = Linked(data, 101)
    ours, peer = link.ours, link.peer
    ours.set(0, anchor, text)
    link.send()
    expected = [freed.get(r, o) for r, o in zip(ARRAYS, OPENED)]
    assert everywhere(ours, data, ARRAYS, peer) == [expected] * 4
    # Undo gives the array back whole, its range as the file had it.
    assert ours.undo().applied
    link.send()
    assert everywhere(ours, data, ARRAYS, peer) == [OPENED] * 4
    assert ours.redo().applied
    link.send()
    assert everywhere(ours, data, ARRAYS, peer) == [expected] * 4


@pytest.mark.parametrize("writes, expected", [
    # A literal in a legacy array's range ends it: each cell reads as the document has it.
    ("contents.set('0:4', [0n, [1n, 5]])", {"D1": ("#VALUE!", "A1:B2*10"), "E1": (5, None)}),
    # The anchor deleted (a member restyled in the same update): the cached values stay as values.
    ("styles.set('1:4', k[0]); contents.delete('0:3')", {"D1": (None, None)}),
    # A literal in a dynamic array's range blocks its spill.
    ("contents.set('1:5', [0n, [1n, 9]])", {"F1": ("#SPILL!", "A1:A2+1"), "F2": (9, None)}),
    # Given back the file's value, the array is whole again.
    ("contents.set('0:4', [0n, [1n, 5]]); contents.set('0:4', [0n, [1n, 20]])", {}),
], ids=["legacy-member", "legacy-anchor-deleted", "dynamic-member", "legacy-member-given-back"])
def test_a_foreign_peers_write_into_a_files_array_reads_alike_on_every_replica(yjs, writes, expected):
    data = base_package()
    ours = vx.Workbook.open_collaborative(data, client_id=111)
    ours.set_style(0, "A9", bold=True)  # a format in the catalog
    other = vx.Workbook.open_collaborative(data, client_id=112)
    other.apply_update(ours.state_as_update())
    yjs.new("array-peer", 113)
    yjs.apply("array-peer", ours.state_as_update())
    sv = yjs.state_vector("array-peer")
    sheet = "docs['array-peer'].getMap('xlsx:sheets').get('sheet:0')"
    code = writes.replace("contents.", f"{sheet}.get('contents').").replace("styles.", f"{sheet}.get('styles').")
    yjs.js(f"docs['array-peer'].transact(() => {{ const k = Array.from(docs['array-peer'].getMap('xlsx:cell-formats')"
           f".keys()); {code} }})")
    update = yjs.encode("array-peer", sv)
    ours.apply_update(update)
    other.apply_update(ours.state_as_update())
    shown = everywhere(ours, data, ARRAYS, other)
    assert shown == [shown[0]] * 4
    assert shown[0] == [expected.get(r, o) for r, o in zip(ARRAYS, OPENED)]


def test_undo_over_an_array_a_peer_freed_gives_back_what_showed():
    # A peer frees the legacy array; ours types into its old range and undoes:
    # the cell is empty again, not the array's value.
    data = base_package()
    link = Linked(data, 121)
    ours, peer = link.ours, link.peer
    peer.set(0, "D1", "7")
    ours.apply_update(peer.state_as_update())
    ours.set(0, "E2", "5")
    assert ours.undo().applied
    link.send()
    assert everywhere(ours, data, ["D1", "E2"], peer) == [[(7, None), (None, None)]] * 4


@pytest.mark.parametrize("first", ["ours", "peer"])
def test_of_two_meeting_spills_the_first_in_reading_order_shows(first):
    # G2 spills across G2:I2, H1 down H1:H3: they meet at H2. Typed on two
    # replicas at once and exchanged in either order, H1 shows everywhere.
    data = package({1: num("A1", 1)})
    link = Linked(data, 131)
    ours, peer = link.ours, link.peer
    sv = peer.state_vector()
    (ours if first == "ours" else peer).set(0, "G2", "=SEQUENCE(1,3)")
    (peer if first == "ours" else ours).set(0, "H1", "=SEQUENCE(3)")
    to_peer, to_ours = ours.diff(link.sv), peer.diff(sv)
    ours.apply_update(to_ours)
    peer.apply_update(to_peer)
    refs = ["G2", "H1", "H2", "I2"]
    expected = [("#SPILL!", "SEQUENCE(1,3)"), (1, "SEQUENCE(3)"), (2, None), (None, None)]
    assert everywhere(ours, data, refs, peer) == [expected] * 4
    # An unrelated step and its undo leave the winner.
    ours.set(0, "A5", "1")
    ours.undo()
    ours.recalculate()
    assert cells(ours, refs) == cells(peer, refs)


@pytest.mark.parametrize("breaks", ["undo", "clear"])
@pytest.mark.parametrize("collaborative", [False, True], ids=["plain", "collaborative"])
def test_a_spill_reading_a_cycle_shows_alike_however_the_steps_arrive(yjs, collaborative, breaks):
    # A1 reads H2, which H1's SORT over A1:A3 spills into: a cycle, read by
    # the arrays over D1:E2 and F1:F2. Undoing or clearing H1 breaks it.
    data = base_package()
    wb = vx.Workbook.open_collaborative(data, client_id=141) if collaborative else vx.Workbook.open(data)
    sv, updates = wb.state_vector(), []
    last = wb.undo if breaks == "undo" else lambda: wb.set(0, "H1", "")
    refs = ["A1", "D1", "F1", "H1"]
    settled = [(0, "H2"), (0, "A1:B2*10"), (1, "A1:A2+1"), (None, None)]
    on_cycle = [(0, "H2"), ("", "A1:B2*10"), ("", "A1:A2+1"), ("", "SORT(A1:A3)")]
    for step, shown in zip((lambda: wb.set(0, "A1", "=H2"), lambda: wb.set(0, "H1", "=SORT(A1:A3)"), last),
                           (settled, on_cycle, settled)):
        step()
        updates.append(wb.diff(sv))
        sv = wb.state_vector()
        assert cells(wb, refs) == shown
        wb.recalculate()
        assert cells(wb, refs) == shown
        if collaborative:
            one_by_one = vx.Workbook.open_collaborative(data, client_id=142)
            for u in updates:
                one_by_one.apply_update(u)
            merged = vx.Workbook.open_collaborative(data, client_id=143)
            merged.apply_update(bytes.fromhex(yjs.call("merge", updates=[u.hex() for u in updates])))
            assert cells(one_by_one, refs) == cells(merged, refs) == cells(fresh_of(wb, data, 144), refs) == shown


def test_a_proposal_clearing_a_spilled_cell_writes_no_spilled_value_to_the_document():
    data = package({1: num("A1", 1)})
    link = Linked(data, 151)
    ours, peer = link.ours, link.peer
    ours.set(0, "H2", "=SEQUENCE(2)")
    assert ours.accept_proposal(ours.propose("agent", [(0, "H3", ""), (0, "A5", "1")]).id).applied
    link.send()
    assert everywhere(ours, data, ["H2", "H3", "A5"], peer) == [[(1, "SEQUENCE(2)"), (2, None), (1, None)]] * 4


@pytest.mark.parametrize("spill", ["=SEQUENCE(A2)", "=SORT(A1:A2)"])
def test_a_spill_left_on_a_cycle_holds_no_area_its_history_gave_it(spill):
    # F1 spilled over F2, which G2 reads; then A2, which F1 reads, is put on
    # a cycle. A fresh replica never saw F1 spill: G2 reads an empty F2 on
    # every replica, and F8 reading G2 is off the cycle.
    data = package({1: num("A1", 1), 2: num("A2", 3)})
    link = Linked(data, 161)
    ours, peer = link.ours, link.peer
    ours.set_many(0, [("F1", spill), ("G2", "=F2*2"), ("F8", "=G2+1")])
    ours.set(0, "A2", "=A2+1")
    link.send()
    expected = [(0, "A2+1"), ("", spill[1:]), (None, None), (0, "F2*2"), (1, "G2+1")]
    assert everywhere(ours, data, ["A2", "F1", "F2", "G2", "F8"], peer) == [expected] * 4


@pytest.mark.parametrize("b1, g3, expected", [
    ("=H3", "=SEQUENCE(1,MIN(ABS(B1),3))", [(0, "H3"), ("#VALUE!", None), (None, None)]),
    ("=H3+1", "=SEQUENCE(1,MIN(ABS(B1),3))", [(1, "H3+1"), (1, None), (None, None)]),
    # Spilling over H3 whatever B1 holds: the cycle is the document's own.
    ("=H3", "=SEQUENCE(1,MIN(ABS(B1),3)+2)", [(0, "H3"), ("", None), (None, None)]),
], ids=["settles-on-error", "settles-on-one-cell", "stays-a-cycle"])
def test_a_cycle_through_an_area_only_history_spilled_to_settles_as_on_a_fresh_replica(b1, g3, expected):
    # G3 spilled over H3 on our replica before B1 came to read H3; the peer
    # gets only the end state.
    data = package({1: num("A1", 1)})
    link = Linked(data, 171)
    ours, peer = link.ours, link.peer
    ours.set_many(0, [("B1", "3"), ("G3", g3)])
    ours.set(0, "B1", b1)
    link.send()
    expected[1] = (expected[1][0], g3[1:])
    assert everywhere(ours, data, ["B1", "G3", "H3"], peer) == [expected] * 4
