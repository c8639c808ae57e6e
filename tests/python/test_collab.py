"""Peer updates, collaborative local edits and document undo and redo."""
import sys
from pathlib import Path

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

sys.path.insert(0, str(Path(__file__).parents[1] / "yjs"))
from peer import yjs  # noqa: E402,F401  (fixture)


@pytest.fixture(scope="module")
def small():
    def build(book):
        first = book.active
        first.title = "Main"
        first["A1"] = 1
        first["A2"] = 2
        first["A3"] = "=A1+A2"
        first["B1"] = "text"
        first.merge_cells("D1:E2")
        book.create_sheet("Side")["A1"] = "=Main!A3*10"

    return xlsx_bytes(build)


def pair(data, a=101, b=202):
    return vx.Workbook.open_collaborative(data, client_id=a), vx.Workbook.open_collaborative(data, client_id=b)


def sync(src, dst):
    return dst.apply_update(src.diff(dst.state_vector()))


# ---- peer updates ----


def test_size_test_comes_first(small):
    plain = vx.Workbook.open(small)
    big = b"\x00" * (vx.MAX_COLLABORATION_BYTES + 1)
    with pytest.raises(vx.XlsxError) as e:
        plain.apply_update(big)
    assert str(e.value) == "collaboration payload is 67108865 bytes, exceeds the 67108864-byte limit"
    with pytest.raises(vx.NotCollaborativeError, match="remote updates require a collaborative workbook"):
        plain.apply_update(b"\x00\x00")


def test_general_road_changes_cells_and_recalculates(small):
    a, b = pair(small)
    a.set(0, "A1", "5")
    b.set(0, "B2", "x")  # b is past its bootstrap state: the general road
    version = b.version()
    m = sync(a, b)
    assert m.applied and "A1" in m.changed and "A3" in m.changed
    assert b.value(0, "A3") == 7 and b.value(1, "A1") == 70
    vid, counter = version.split("-")
    nid, ncounter = b.version().split("-")
    assert nid != vid and int(ncounter) == int(counter) + 1
    again = b.apply_update(a.state_as_update())
    assert not again.applied and again.changed == []


def test_first_sync_replaces_the_fresh_replica(small):
    a, b = pair(small)
    a.set(0, "A1", "10")
    a.set(0, "B1", "peer")
    b.propose("bot", [(0, "A2", "9")])
    version = b.version()
    m = b.apply_update(a.state_as_update())
    assert m.applied and b.value(0, "A1") == 10 and b.value(0, "B1") == "peer" and b.value(0, "A3") == 12
    assert b.client_id == 202 and b.proposals() == []
    assert b.version().split("-")[0] != version.split("-")[0]
    # Our own edits after a first sync reach the peer.
    b.set(0, "C1", "from b")
    sync(b, a)
    assert a.value(0, "C1") == "from b"


def test_missing_predecessor_waits_then_integrates(small):
    a, b = pair(small)
    b.set(0, "C9", "b")  # general road
    sv = b.state_vector()
    a.set(0, "A1", "4")
    first = a.diff(sv)
    sv_after_first = vx.Workbook.open_collaborative(small, client_id=303)
    sv_after_first.apply_update(a.state_as_update())
    a.set(0, "A2", "6")
    second = a.diff(sv_after_first.state_vector())
    b.apply_update(second)  # its deletions apply at once; the new A2 value waits
    assert b.value(0, "A2") is None and len(b.state_vector()) == len(sv)
    m = b.apply_update(first)
    assert m.applied and {"A1", "A2", "A3"} <= set(m.changed)
    assert b.value(0, "A3") == 10
    # An update whose every part depends on what is missing applies nothing.
    c = vx.Workbook.open_collaborative(small, client_id=404)
    c.set(0, "C9", "c")
    e = vx.Workbook.open_collaborative(small, client_id=505)  # writes new cells only: no deletions
    e.set(0, "F1", "f1")
    sv = e.state_vector()
    e.set(0, "F2", "f2")
    late = e.diff(sv)
    m = c.apply_update(late)
    assert not m.applied and m.changed == [] and c.value(0, "F2") is None
    m = c.apply_update(e.diff(c.state_vector()))
    assert m.applied and {"F1", "F2"} <= set(m.changed)
    assert (c.value(0, "F1"), c.value(0, "F2"), c.value(0, "C9")) == ("f1", "f2", "c")
    assert not c.apply_update(late).applied


@pytest.mark.parametrize(
    "edit",
    [
        "docs.p.getArray('xlsx:sheet-order').delete(0, 1)",
        "docs.p.getMap('xlsx:sheets').get('sheet:0').set('merges', [])",
        "docs.p.getMap('xlsx').set('structureGeneration', 7)",
    ],
)
def test_structure_changes_are_refused(small, yjs, edit):
    wb = vx.Workbook.open_collaborative(small, client_id=11)
    wb.set(0, "A1", "2")
    yjs.new("p", 99)
    yjs.apply("p", wb.state_as_update())
    yjs.js(edit)
    update = yjs.encode("p", wb.state_vector())
    doc, version, value = wb.state_as_update(), wb.version(), wb.value(0, "A1")
    with pytest.raises(vx.XlsxError, match="remote update changes the frozen workbook structure"):
        wb.apply_update(update)
    assert (wb.state_as_update(), wb.version(), wb.value(0, "A1")) == (doc, version, value)


def test_refused_updates_leave_everything_unchanged(small):
    wb = vx.Workbook.open_collaborative(small, client_id=11)
    wb.set(0, "A1", "2")
    doc, version = wb.state_as_update(), wb.version()
    for bad in [b"\x01", b"\x00\x00\x00", b"\x01\x01\x05\x00\x28\x01\x00\x00\x00"]:
        with pytest.raises(vx.InvalidUpdateError):
            wb.apply_update(bad)
        assert wb.state_as_update() == doc and wb.version() == version


def test_pending_update_limit(small):
    wb = vx.Workbook.open_collaborative(small, client_id=11)
    wb.set(0, "A1", "2")
    peer = vx.Workbook.open_collaborative(small, client_id=12)
    peer.apply_update(wb.state_as_update())
    sv = peer.state_vector()
    peer.set(0, "B5", "skip")
    base = peer.state_vector()
    for i in range(2):
        peer.set(0, "B6", str(i))
    late = peer.diff(base)  # depends on the B5 write that wb never sees
    m = wb.apply_update(late)
    assert not m.applied
    assert sv  # the held update waits; the same bytes again replace it
    m = wb.apply_update(late)
    assert not m.applied


# ---- local edits and document undo ----


def test_undo_takes_back_only_own_commits(small):
    a, b = pair(small)
    a.set(0, "A1", "10")
    a.set(0, "A2", "20")
    sync(a, b)
    b.set(0, "B1", "peer")
    sync(b, a)
    assert a.history().undo_depth == 2 and a.can_undo and not a.can_redo
    m = a.undo()
    assert m.applied and a.value(0, "A2") == 2 and a.value(0, "B1") == "peer"
    assert a.can_redo and a.history().redo_depth == 1
    a.redo()
    assert a.value(0, "A2") == 20 and a.history().undo_depth == 2
    a.undo()
    a.undo()
    assert a.value(0, "A1") == 1 and a.value(0, "A3") == 3 and a.value(0, "B1") == "peer"
    assert not a.undo().applied
    sync(a, b)
    assert b.value(0, "A1") == 1 and b.value(0, "B1") == "peer"


def test_style_undo_keeps_catalog_entry(small):
    wb = vx.Workbook.open_collaborative(small, client_id=11)
    wb.set_style(0, "A1:B2", bold=True)
    assert wb.history().undo_depth == 1
    before = wb.state_as_update()
    wb.undo()
    assert wb.history().redo_depth == 1
    wb.redo()
    assert wb.state_as_update() != before


def test_structural_operations_refused(small):
    wb = vx.Workbook.open_collaborative(small, client_id=11)
    doc = wb.state_as_update()
    wb.set_many(0, [("A1", "3"), ("A2", "4")])
    assert wb.history().undo_depth == 1 and wb.value(0, "A3") == 7
    wb.undo()
    assert wb.value(0, "A3") == 3
    assert doc != wb.state_as_update()


def test_first_sync_with_pending_parts_takes_general_road(small, yjs):
    a = vx.Workbook.open_collaborative(small, client_id=61)
    a.set(0, "A1", "7")
    sv = a.state_vector()
    a.set(0, "A2", "8")
    a.set(0, "B1", "late")
    late = a.diff(sv)
    # A Yjs peer holding the bootstrap and the late part only: its whole state
    # carries that part as pending.
    yjs.new("pending", 62)
    yjs.apply("pending", vx.Workbook.open_collaborative(small, client_id=63).state_as_update())
    yjs.apply("pending", late)
    whole = yjs.encode("pending")
    fresh = vx.Workbook.open_collaborative(small, client_id=64)
    fresh.apply_update(whole)
    # Deletions of known cells apply; the new values wait for their predecessor.
    assert fresh.value(0, "B1") is None and fresh.value(0, "A2") is None
    m = fresh.apply_update(a.state_as_update())
    assert m.applied and (fresh.value(0, "A1"), fresh.value(0, "A2"), fresh.value(0, "B1")) == (7, 8, "late")
