"""Peer updates that used to stick or cost the whole workbook, and proposals
beside volatile cells."""
import json
import math
import sys
from pathlib import Path

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes
from test_collab_convergence import Ours as Replica, state_vector_entries

sys.path.insert(0, str(Path(__file__).parents[1] / "yjs"))
from peer import yjs  # noqa: E402,F401  (fixture)


@pytest.fixture(scope="module")
def book():
    def build(b):
        s = b.active
        s.title = "Main"
        s["A1"] = 1.5
        s["B1"] = 2.25
        s["B2"] = 0
        s["C1"] = "=RANDBETWEEN(1,1000000)"
        b.create_sheet("Side")["A1"] = "=Main!A1*2"

    return xlsx_bytes(build)


def peer(yjs, name, wb):
    yjs.new(name, 1)
    yjs.apply(name, wb.state_as_update())
    yjs.js(f"docs['{name}'].clientID = {abs(hash(name)) % 100000 + 1000}")
    return name


def peer_update(yjs, name, code, since):
    yjs.js(f"const d=docs['{name}']; {code}")
    return yjs.encode(name, since)


def test_style_reference_before_its_catalog_entry(book):
    a, b, c = Replica(book, 11), Replica(book, 22), Replica(book, 33)
    b.wb.set(0, "D9", "b")  # past its first sync
    b.outgoing()
    a.wb.set_number_format(0, "A1:A1", "0.000%")
    entry = a.outgoing()
    c.wb.apply_update(entry)
    c.outgoing()
    c.wb.set_number_format(0, "B1:B1", "0.000%")  # writes only the cell's format key
    reference = c.outgoing()
    c.wb.set(0, "B2", "7")
    later = c.outgoing()
    # Nothing waits for the entry: B1 reads with the default format until it comes.
    assert b.wb.apply_update(reference).applied
    b.wb.apply_update(later)
    assert b.wb.value(0, "B2") == 7 and shown(b.wb)[0][1] == "2.25"
    assert set(b.wb.apply_update(entry).changed) >= {"A1", "B1"}
    for r in (a, c):
        b.wb.apply_update(r.wb.diff(b.wb.state_vector()))
        r.wb.apply_update(b.wb.diff(r.wb.state_vector()))
    assert shown(b.wb) == shown(c.wb) == shown(a.wb)
    assert shown(b.wb)[0][:2] == ["150.000%", "225.000%"]


def shown(wb):
    read = json.dumps({"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1:B2"}}]})
    cells = json.loads(wb.read_cells_json(read))["ranges"][0]["cells"]
    return [[c["displayText"] for c in row] for row in cells]


def test_conflicting_content_for_the_same_clocks_resolves_as_yjs(book, yjs):
    ours = Replica(book, 11)
    ref = peer(yjs, "ref", ours.wb)
    y = peer(yjs, "y", ours.wb)
    start = yjs.state_vector("y")
    contents = "d.getMap('xlsx:sheets').get('sheet:0').get('contents')"
    first = peer_update(yjs, "y", f"{contents}.set('4:4', [0n, [1n, 1]])", start)
    twins = []
    for name in ("t1", "t2"):
        peer(yjs, name, ours.wb)
        yjs.js(f"docs['{name}'].clientID = 404")
        twins.append(yjs.state_vector(name))
    yjs.apply("t1", first)
    # t1 overwrites y's cell (so it waits for y); t2 writes other cells at the same clocks.
    waits = peer_update(yjs, "t1", f"{contents}.set('4:4', [0n, [1n, 2]])", yjs.state_vector("t1"))
    clash = peer_update(yjs, "t2", f"{contents}.set('4:3', [0n, [1n, 3]])", twins[1])
    sv = yjs.state_vector("t2")
    after = peer_update(yjs, "t2", f"{contents}.set('4:2', [0n, [1n, 4]])", sv)
    outcomes = []
    for u in (waits, clash, after, first):
        outcomes.append(ours.wb.apply_update(u).applied)
        yjs.apply(ref, u)
    assert outcomes == [False, True, True, True]
    assert (ours.wb.value(0, "D5"), ours.wb.value(0, "C5"), ours.wb.value(0, "E5")) == (3, 4, None)  # t1 deleted y's value
    yjs.new("ours", 1)
    yjs.apply("ours", ours.wb.state_as_update())
    assert yjs.call("dumpall", doc="ours") == yjs.call("dumpall", doc=ref)
    assert state_vector_entries(ours.wb.state_vector()) == state_vector_entries(yjs.state_vector(ref))


def test_negative_zero_over_a_stored_zero(book, yjs):
    ours = Replica(book, 11)
    y = peer(yjs, "nz", ours.wb)
    update = peer_update(yjs, y, "d.getMap('xlsx:sheets').get('sheet:0').get('contents').set('1:1', [0n, [1n, -0]])",
                         yjs.state_vector(y))
    assert ours.wb.apply_update(update).applied
    assert math.copysign(1, ours.wb.value(0, "B2")) == -1
    rebuilt = vx.Workbook.open_collaborative(book, client_id=99)
    rebuilt.apply_update(ours.wb.state_as_update())
    assert math.copysign(1, rebuilt.value(0, "B2")) == -1


def test_update_of_content_the_workbook_never_reads(book, yjs):
    ours = Replica(book, 11)
    y = peer(yjs, "text", ours.wb)
    drawn = ours.wb.value(0, "C1")
    version = ours.wb.version()
    for i in range(3):
        update = peer_update(yjs, y, f"d.getText('notes').insert(0, 'n{i} ')", ours.wb.state_vector())
        m = ours.wb.apply_update(update)
        assert m.applied and list(m.changed) == []
    # Not recalculated: the random draw stands.
    assert ours.wb.value(0, "C1") == drawn and ours.wb.version() != version
    yjs.new("textours", 1)
    yjs.apply("textours", ours.wb.state_as_update())
    assert yjs.call("dumpall", doc="textours") == yjs.call("dumpall", doc=y)


def test_schema_upgrade_writes_reach_the_document(book, yjs):
    ours = Replica(book, 11)
    ours.wb.set(0, "A2", "5")
    y = peer(yjs, "order", ours.wb)
    update = peer_update(yjs, y, "d.getArray('xlsx:sheet-order').push(['sheet:0'])", ours.wb.state_vector())
    assert ours.wb.apply_update(update).applied
    yjs.new("orderours", 1)
    yjs.apply("orderours", ours.wb.state_as_update())
    assert yjs.js("return JSON.stringify(docs.orderours.getArray('xlsx:sheet-order').toArray())") == \
        '["sheet:0","sheet:1"]'
    # The repeat is gone from what the document relays, and undo works on.
    relay = vx.Workbook.open_collaborative(book, client_id=77)
    relay.apply_update(ours.wb.state_as_update())
    assert ours.wb.undo().applied and ours.wb.value(0, "A2") is None
    assert ours.wb.redo().applied and ours.wb.value(0, "A2") == 5


@pytest.mark.parametrize("collaborative", [False, True])
def test_proposal_beside_volatile_cells(collaborative):
    def build(b):
        s = b.active
        s["A1"] = 1
        s["B2"] = 2
        s["C1"] = "=RANDBETWEEN(1,1000000)"
        s["C2"] = "=C1+A1"  # fed by the draw and by an edit
        s["C3"] = "=NOW()"
        s["D1"] = "=A1*10"

    data = xlsx_bytes(build)
    wb = vx.Workbook.open_collaborative(data, client_id=5) if collaborative else vx.Workbook.open(data)
    p = wb.propose("bot", [(0, "B2", "3")])
    assert wb.accept_proposal(p.id).applied and wb.value(0, "B2") == 3
    # An edit typed as a draw, and one whose dependents are predictable.
    p = wb.propose("bot", [(0, "B3", "=RANDBETWEEN(1,1000000)"), (0, "A1", "4")])
    assert wb.accept_proposal(p.id).applied and wb.value(0, "D1") == 40
    # What a prediction can hold still goes stale.
    p = wb.propose("bot", [(0, "B2", "9")])
    wb.set(0, "B2", "8")
    with pytest.raises(vx.StaleProposalError):
        wb.accept_proposal(p.id)
    p = wb.propose("bot", [(0, "A2", "1")])
    wb.set(0, "A1", "5")  # D1 moves: the predicted effect moved
    p2 = wb.propose("bot", [(0, "A1", "6")])
    wb.set(0, "A1", "7")
    with pytest.raises(vx.StaleProposalError):
        wb.accept_proposal(p2.id)
    assert wb.accept_proposal(p.id).applied
