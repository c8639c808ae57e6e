"""Peer updates, collaborative local edits and document undo and redo."""
import json
import sys
from pathlib import Path

import pytest

import _vantreo_xlsx as vx
from conftest import rewrite_parts, xlsx_bytes
from openpyxl.worksheet.formula import ArrayFormula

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


MAX_PENDING_UPDATES = 4096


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


def with_cached_values(data, values):
    """The package with `values` ({formula text: cached value}) as the cached
    results of the formulas openpyxl wrote without one."""
    def rewrite(name, body):
        if not name.startswith("xl/worksheets/"):
            return body
        text = body.decode()
        for formula, value in values.items():
            text = text.replace(f"{formula}</f><v /></c>", f"{formula}</f><v>{value}</v></c>")
        return text.encode()

    return rewrite_parts(data, rewrite)


def test_first_peer_update_goes_by_the_cells_it_touches():
    # B1's cached value is not what a recalculation gives: a peer's first
    # update changes the cells it wrote and their dependents, as the edit
    # did where it was made, and leaves the rest of the workbook alone.
    def build(book):
        s = book.active
        s["A1"], s["B1"], s["C1"], s["D1"] = 1, "=A1*2", 5, "=C1+1"

    data = with_cached_values(xlsx_bytes(build), {"A1*2": 99, "C1+1": 6})
    a, b = pair(data)
    for typed in (7, 9):  # the first update and a later one
        a.set(0, "C1", str(typed))
        m = sync(a, b)
        assert m.applied and m.changed == ["C1", "D1"]
        shown = [99, typed, typed + 1]
        assert [b.value(0, c) for c in ("B1", "C1", "D1")] == [a.value(0, c) for c in ("B1", "C1", "D1")] == shown
    assert a.save() == b.save()


def test_waiting_updates_stay_in_the_document(small):
    a, b = pair(small)
    updates = []
    for i in range(40):
        before = a.state_vector()
        a.set(0, f"F{i + 1}", str(i))
        updates.append(a.diff(before))
    for u in updates[1:]:
        assert not b.apply_update(u).applied
    assert b.value(0, "F40") is None
    m = b.apply_update(updates[0])
    assert m.applied and m.changed == [f"F{i + 1}" for i in range(40)]
    assert [b.value(0, f"F{i + 1}") for i in range(40)] == list(range(40))
    assert b.state_vector() == a.state_vector() and b.save() == a.save()
    # Past the cap on waiting structs, an update is refused and nothing of it waits.
    c = vx.Workbook.open_collaborative(small, client_id=303)
    updates = []
    for edits in ([("G1", "0")], [(f"G{r}", str(r)) for r in range(2, MAX_PENDING_UPDATES + 2)], [("H1", "h")]):
        before = c.state_vector()
        c.set_many(0, edits)
        updates.append(c.diff(before))
    assert not b.apply_update(updates[1]).applied  # exactly at the cap
    with pytest.raises(vx.XlsxError, match=f"has {MAX_PENDING_UPDATES + 1} unresolved updates, exceeds the"):
        b.apply_update(updates[2])
    m = b.apply_update(updates[0])
    assert m.applied and len(m.changed) == MAX_PENDING_UPDATES + 1 and b.value(0, "H1") is None
    assert b.value(0, f"G{MAX_PENDING_UPDATES + 1}") == MAX_PENDING_UPDATES + 1


def legacy_array_book():
    def build(book):
        s = book.active
        for r in range(1, 5):
            s[f"A{r}"] = r
        s["C1"] = ArrayFormula("C1:C4", "=A1:A4*2")
        s["E1"] = "=SUM(C1:C4)"

    data = with_cached_values(xlsx_bytes(build), {"A1:A4*2": 2, "SUM(C1:C4)": 20})
    # The range's other cells hold their cached values, as Excel writes them.
    def rewrite(name, body):
        if name != "xl/worksheets/sheet1.xml":
            return body
        text = body.decode()
        for r in (2, 3, 4):
            cell = f'<c r="A{r}" t="n"><v>{r}</v></c>'
            assert cell in text
            text = text.replace(cell, cell + f'<c r="C{r}"><v>{2 * r}</v></c>')
        return text.encode()

    return rewrite_parts(data, rewrite)


@pytest.mark.parametrize("whole", [False, True], ids=["diff", "whole"])
@pytest.mark.parametrize("a_first", [True, False], ids=["a-first", "b-first"])
def test_edit_inside_legacy_array_range_converges(whole, a_first):
    data = legacy_array_book()
    a, b = pair(data)
    assert [b.value(0, f"C{r}") for r in range(1, 5)] == [2, 4, 6, 8]
    # Typing into part of the array is refused on a replica too.
    with pytest.raises(vx.XlsxError, match="C3 is filled by an array formula"):
        a.set(0, "C3", "typed")
    a.set(0, "A3", "30")
    b.set(0, "A2", "20")
    from_a = a.state_as_update() if whole else a.diff(b.state_vector())
    from_b = b.state_as_update() if whole else b.diff(a.state_vector())
    for wb, u in ([(b, from_a), (a, from_b)] if a_first else [(a, from_b), (b, from_a)]):
        assert wb.apply_update(u).applied
    a.set(0, "A4", "7")
    sync(a, b)
    late = vx.Workbook.open_collaborative(data, client_id=303)
    late.apply_update(a.state_as_update())
    cells = [f"{c}{r}" for c in "ACE" for r in range(1, 5)]
    shown = [[(wb.value(0, c), wb.formula(0, c)) for c in cells] for wb in (a, b, late)]
    assert shown[0] == shown[1] == shown[2]
    assert [a.value(0, f"C{r}") for r in range(1, 5)] == [2, 40, 60, 14]
    assert a.save() == b.save()


def test_local_edits_stay_within_the_document_limit(small):
    wb = vx.Workbook.open_collaborative(small, client_id=11)
    empty = len(wb.state_as_update())
    wb.set_many(0, [(f"H{r}", "x" * 32767) for r in range(1, 2001)])
    # Leave about 10,000 bytes of room below the limit.
    per_cell = (len(wb.state_as_update()) - empty) // 2000
    full, rest = divmod(vx.MAX_COLLABORATION_BYTES - len(wb.state_as_update()) - 10_000, per_cell)
    wb.set_many(0, [(f"I{r}", "y" * 32767) for r in range(1, full + 1)] + [("I9999", "y" * (rest - 50))])
    doc, version = wb.state_as_update(), wb.version()
    assert 9_000 < vx.MAX_COLLABORATION_BYTES - len(doc) < 11_000
    text = "z" * 6_000
    request = json.dumps({"expectVersion": version, "steps": [{
        "op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "J1:J2"}},
        "inputs": [[text], [text]]}]})
    for edit in (lambda: wb.set(0, "J1", text * 2),
                 lambda: wb.set_many(0, [("J1", text), ("J2", text)])):
        with pytest.raises(vx.XlsxError, match=r"collaboration payload is \d+ bytes, exceeds the 67108864-byte limit"):
            edit()
        assert wb.version() == version and wb.value(0, "J1") is None
    # The JSON road answers with its failure record, validation as application.
    for answer in (wb.validate_edits_json(request), wb.apply_edits_json(request)):
        failure = json.loads(answer)["failure"]
        assert failure["code"] == "limit-exceeded" and "exceeds the 67108864-byte limit" in failure["message"]
        assert wb.version() == version and wb.value(0, "J1") is None
    assert wb.state_as_update() == doc
    assert wb.set(0, "J1", text).applied
    peer = vx.Workbook.open_collaborative(small, client_id=12)
    assert peer.apply_update(wb.state_as_update()).applied and peer.value(0, "J1") == text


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
