"""Collaborative workbooks: undo gives back what was there, a peer's update
and our own state load on every replica, and a call reports a step only when
it records one. Each workbook is built in the test."""
import io
import json
import random
import sys
import zipfile
from pathlib import Path

import openpyxl
import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes
from test_collab_checker import B
from test_collab_convergence import state_vector_entries
from test_undo_exact import num, package

sys.path.insert(0, str(Path(__file__).parents[1] / "yjs"))
from peer import yjs  # noqa: E402,F401  (fixture)


def cells(wb, refs, sheet=0):
    def shown(v):
        return str(v) if isinstance(v, vx.CellError) else v
    return [(shown(wb.value(sheet, r)), wb.formula(sheet, r)) for r in refs]


class Linked:
    """One of ours and a peer it hands each step's diff."""

    def __init__(self, data, client):
        self.ours = vx.Workbook.open_collaborative(data, client_id=client)
        self.peer = vx.Workbook.open_collaborative(data, client_id=client + 1)
        self.sv = self.ours.state_vector()

    def send(self):
        self.peer.apply_update(self.ours.diff(self.sv))
        self.sv = self.ours.state_vector()


def fresh_of(wb, data, client):
    f = vx.Workbook.open_collaborative(data, client_id=client)
    f.apply_update(wb.state_as_update())
    return f


# ---------------------------------------------------------------- the update checker

def root_item(kind, *strings):
    b = B().run(7, 0).raw(kind, 1).str("notes")
    if kind == 0x02:
        b.u(len(strings))
    for s in strings:
        b.str(s)
    return b.u(0).bytes()


@pytest.mark.parametrize("kind, strings, loads", [
    (0x02, ['{"a":1}', "undefined", "[1,2]"], True),
    (0x02, ["{oops"], False),
    (0x02, ["1", "nope"], False),
    (0x05, ['{"image":"x"}'], True),
    (0x05, ["<embed>"], False),
    (0x06, ["bold", "true"], True),
    (0x06, ["bold", "tru"], False),
    (0x06, ["bold", ""], False),
], ids=["json", "json-bad", "json-second-bad", "embed", "embed-bad", "format", "format-bad", "format-empty"])
def test_content_a_peer_parses_is_json(yjs, kind, strings, loads):
    data = xlsx_bytes(lambda book: None)
    wb = vx.Workbook.open_collaborative(data, client_id=31)
    wb.set(0, "A1", "1")
    update = root_item(kind, *strings)
    if not loads:
        doc, version = wb.state_as_update(), wb.version()
        with pytest.raises(vx.InvalidUpdateError, match="not JSON"):
            wb.apply_update(update)
        assert (wb.state_as_update(), wb.version()) == (doc, version)
        return
    wb.apply_update(update)
    # What we keep and relay, a Yjs peer loads.
    yjs.new("json-peer", 2)
    yjs.apply("json-peer", wb.state_as_update())
    assert state_vector_entries(yjs.state_vector("json-peer")) == state_vector_entries(wb.state_vector())


def big_package(rows, cols=10):
    def row(r):
        return "".join(f'<c r="{chr(65 + c)}{r}"><v>{r * cols + c}</v></c>' for c in range(cols))
    return package({r: row(r) for r in range(1, rows + 1)})


def test_a_fresh_replica_loads_a_whole_state_past_a_million_values():
    # 210,000 cells: more than 1,000,000 values in one update.
    data = big_package(21_000)
    a = vx.Workbook.open_collaborative(data, client_id=41)
    a.set(0, "A1", "x")
    b = vx.Workbook.open_collaborative(data, client_id=42)
    b.apply_update(a.state_as_update())
    assert b.state_vector() == a.state_vector()
    assert cells(b, ["A1", "J21000"]) == [("x", None), (210_009, None)]


def test_a_value_cap_is_named_as_one():
    # Within its bytes, past the cap: the cap is named, not the bytes.
    b = B().run(1, 0).any_item(1).raw(117).u(1_000_001)
    b.v.extend(bytes([126]) * 1_000_001)
    wb = vx.Workbook.open_collaborative(xlsx_bytes(lambda book: None), client_id=43)
    with pytest.raises(vx.InvalidUpdateError, match="update contains too many values"):
        wb.apply_update(b.u(0).bytes())


# ---------------------------------------------------------------- undo

@pytest.mark.parametrize("retyped", ["7", "=1+1", "word"])
def test_undo_gives_a_cleared_value_back_after_it_was_retyped(retyped):
    data = xlsx_bytes(lambda book: book.active.__setitem__("B1", 2))
    wb = vx.Workbook.open_collaborative(data, client_id=51)
    wb.set(0, "B1", "")
    wb.set(0, "B1", retyped)
    assert wb.undo().applied and cells(wb, ["B1"]) == [(None, None)]
    assert wb.undo().applied and cells(wb, ["B1"]) == [(2, None)]
    assert cells(fresh_of(wb, data, 52), ["B1"]) == [(2, None)]


def json_inputs(wb, ref, text):
    request = {"expectVersion": wb.version(), "steps": [{"op": "setCellInputs", "target": {
        "sheetId": "sheet:0", "range": {"kind": "a1", "a1": ref}}, "inputs": [[text]]}]}
    return json.loads(wb.apply_edits_json(json.dumps(request)))


def display(wb, ref):
    request = {"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": ref}}]}
    return json.loads(wb.read_cells_json(json.dumps(request)))["ranges"][0]["cells"][0][0]["displayText"]


@pytest.mark.parametrize("retype", [
    lambda wb, text: wb.set(0, "A1", text),
    lambda wb, text: wb.set_many(0, [("A1", text), ("B9", text)]),
    lambda wb, text: json_inputs(wb, "A1", text),
    lambda wb, text: wb.set_number_format(0, "A1", {"10": "percent", "20": "0.000"}[text]),
], ids=["set", "set_many", "json", "number-format"])
def test_undo_of_a_retyped_cell_gives_back_what_was_there(retype):
    def build(book):
        book.active["A1"] = 1
        book.active["A1"].number_format = "0.0"

    data = xlsx_bytes(build)
    link = Linked(data, 54)
    ours, plain = link.ours, vx.Workbook.open(data)
    seen = []
    for wb in (ours, plain):
        retype(wb, "10")
        retype(wb, "20")
        steps = [wb.undo(), wb.undo(), wb.undo()]
        seen.append([m.applied for m in steps] + [display(wb, "A1"), display(wb, "B9")])
    link.send()
    assert seen[0] == seen[1] and seen[0][:4] == [True, True, False, "1.0"]
    assert display(link.peer, "A1") == "1.0" and display(fresh_of(ours, data, 56), "A1") == "1.0"
    redone = [[wb.redo().applied for _ in range(3)] + [display(wb, "A1")] for wb in (ours, plain)]
    link.send()
    assert redone[0] == redone[1] and redone[0][:3] == [True, True, False]
    assert display(link.peer, "A1") == redone[0][3]


def test_undo_after_many_retypes_steps_back_one_retype_each():
    wb = vx.Workbook.open_collaborative(xlsx_bytes(lambda book: book.active.__setitem__("A1", 1)), client_id=57)
    for i in range(300):
        wb.set(0, "A1", str(i))
    assert [(wb.undo().applied, wb.value(0, "A1")) for _ in range(3)] == [(True, 298), (True, 297), (True, 296)]


CELL_STEPS = ["A1", "B1", "A2", "B2"]


@pytest.mark.parametrize("seed", range(40))
def test_collaborative_undo_and_redo_give_what_a_plain_workbook_gives(seed):
    # Cells typed, cleared, retyped and reformatted with undo and redo in
    # between: the collaborative history steps as the plain one, and a peer
    # fed each step's diff shows the same.
    rng = random.Random(seed)
    data = xlsx_bytes(lambda book: [book.active.__setitem__(r, v) for r, v in (("A1", 1), ("B1", "t"), ("A2", 3))])
    link = Linked(data, 58)
    ours, plain = link.ours, vx.Workbook.open(data)
    for n in range(40):
        k = rng.random()
        ref, text = rng.choice(CELL_STEPS), rng.choice(["", "5", "7", "=A1+1", "x"])
        if k < 0.35:
            call = lambda wb: wb.set(0, ref, text)
        elif k < 0.45:
            edits = [(rng.choice(CELL_STEPS), rng.choice(["", "2", "=B2*2"])) for _ in range(2)]
            call = lambda wb: wb.set_many(0, edits)
        elif k < 0.55:
            fmt = rng.choice(["percent", "0.00", "automatic"])
            call = lambda wb: wb.set_number_format(0, ref, fmt)
        else:
            call = rng.choice([lambda wb: wb.undo(), lambda wb: wb.redo()])
        a, b = call(ours), call(plain)
        if a.applied != b.applied:
            # A collaborative write the document already holds is no step: the histories part.
            assert k < 0.55
            return
        shown = [display(ours, r) for r in CELL_STEPS]
        assert shown == [display(plain, r) for r in CELL_STEPS], (seed, n)
        link.send()
        assert [display(link.peer, r) for r in CELL_STEPS] == shown, (seed, n)


@pytest.mark.parametrize("call", [
    lambda wb: wb.set_number_format(0, "A1:A4", "automatic"),
    lambda wb: wb.set_style(0, "A3", bold=True),
    lambda wb: wb.set_style(0, "A1:A4", italic=False),
], ids=["general-over-general", "bold-over-bold", "not-italic"])
def test_a_call_reported_applied_is_one_undo_step(call):
    def build(book):
        s = book.active
        s["A1"], s["A2"], s["A3"] = 1, "=A1+1", 5
        s["A3"].font = openpyxl.styles.Font(bold=True)

    wb = vx.Workbook.open_collaborative(xlsx_bytes(build), client_id=53)
    wb.set(0, "B1", "9")
    version, depth = wb.version(), wb.history().undo_depth
    m = call(wb)
    assert (m.applied, wb.version() != version) == (wb.history().undo_depth == depth + 1,) * 2


# ---------------------------------------------------------------- proposals

@pytest.mark.parametrize("formula", ['=INDIRECT("A1")*2', '=OFFSET(A1,0,0)*2',
                                     "=INDIRECT(\"A\"&A2)*2"])
@pytest.mark.parametrize("collaborative", [False, True], ids=["plain", "collaborative"])
def test_a_run_time_reference_keeps_a_proposal_fresh_until_what_it_reads_changes(formula, collaborative):
    def build(book):
        s = book.active
        s["A1"], s["A2"], s["C1"] = 1, 1, formula

    data = xlsx_bytes(build)
    wb = vx.Workbook.open_collaborative(data, client_id=61) if collaborative else vx.Workbook.open(data)
    p = wb.propose("agent", [(0, "H9", "5")])
    wb.set(0, "Z9", "1")
    assert wb.accept_proposal(p.id).applied and wb.value(0, "H9") == 5
    p = wb.propose("agent", [(0, "H8", "5"), (0, "D1", "=C1+1")])
    wb.set(0, "A1", "3")
    with pytest.raises(vx.StaleProposalError):
        wb.accept_proposal(p.id)


# ---------------------------------------------------------------- a peer's update over a spill

@pytest.mark.parametrize("anchor", ["[0n, [1n, 5]]", "[1n, 'A9', [0n]]", None], ids=["number", "formula", "cleared"])
@pytest.mark.parametrize("literal, shown", [("[1n, 7]", 7), ("[1n, 2]", 2), ("[2n, 'x']", "x"), ("[3n, true]", True)],
                         ids=["number", "equal-to-spilled", "text", "boolean"])
def test_a_peers_literal_in_a_spills_old_area_is_kept(yjs, anchor, literal, shown):
    data = xlsx_bytes(lambda book: None)
    ours = vx.Workbook.open_collaborative(data, client_id=71)
    ours.set(0, "E1", "=SEQUENCE(3)")
    yjs.new("spill-peer", 72)
    yjs.apply("spill-peer", ours.state_as_update())
    sv = yjs.state_vector("spill-peer")
    contents = "docs['spill-peer'].getMap('xlsx:sheets').get('sheet:0').get('contents')"
    first = f"{contents}.set('0:4', {anchor})" if anchor else f"{contents}.delete('0:4')"
    yjs.js(f"docs['spill-peer'].transact(() => {{ {first}; {contents}.set('1:4', [0n, {literal}]) }})")
    ours.apply_update(yjs.encode("spill-peer", sv))
    assert ours.value(0, "E2") == shown and ours.value(0, "E3") is None
    assert cells(fresh_of(ours, data, 73), ["E1", "E2", "E3"]) == cells(ours, ["E1", "E2", "E3"])
    sheet = zipfile.ZipFile(io.BytesIO(ours.save())).read("xl/worksheets/sheet1.xml").decode()
    assert '<c r="E2"' in sheet


@pytest.mark.parametrize("anchor_first", [False, True], ids=["restyle-first", "anchor-first"])
def test_a_cell_restyled_with_its_anchors_rewrite_leaves_the_spill(anchor_first):
    # One update restyles a spilled cell and replaces the anchor with 7: the
    # restyle is no input, so the cell goes with the spill.
    data = xlsx_bytes(lambda book: book.active.__setitem__("C1", 1))
    link = Linked(data, 75)
    ours, peer = link.ours, link.peer
    ours.set_style(0, "C1", bold=True)  # a format both hold
    ours.set(0, "A1", "=SEQUENCE(3)")
    link.send()
    assert cells(peer, ["A2"]) == [(2, None)]
    steps = [lambda: ours.set_style(0, "A2", bold=True), lambda: ours.set(0, "A1", "7")]
    for s in (steps[::-1] if anchor_first else steps):
        s()
    link.send()
    area = ["A1", "A2", "A3"]
    assert cells(peer, area) == cells(ours, area) == cells(fresh_of(ours, data, 76), area) == [(7, None), (None, None),
                                                                                              (None, None)]
    sheet = zipfile.ZipFile(io.BytesIO(peer.save())).read("xl/worksheets/sheet1.xml").decode()
    assert "<v>2</v>" not in sheet and '<c r="A2"' in sheet


def test_an_undone_restore_inside_a_spill_reaches_a_peer_fed_diffs():
    link = Linked(xlsx_bytes(lambda book: book.active.__setitem__("B2", 4)), 74)
    ours, peer, send = link.ours, link.peer, link.send
    ours.set_many(0, [("B1", "=SEQUENCE(2,2)"), ("B2", "")])
    send()
    assert cells(peer, ["B1", "B2", "C2"]) == cells(ours, ["B1", "B2", "C2"]) == [(1, "SEQUENCE(2,2)"), (3, None), (4, None)]
    ours.undo()
    send()
    assert cells(peer, ["B1", "B2", "C2"]) == cells(ours, ["B1", "B2", "C2"]) == [(None, None), (4, None), (None, None)]


# ---------------------------------------------------------------- undo over arrays and spills

def legacy_array():
    """A file-written array =A1:B2*10 over D1:E2."""
    return package({
        1: num("A1", 1) + num("B1", 2) + '<c r="D1"><f t="array" ref="D1:E2">A1:B2*10</f><v>10</v></c>' + num("E1", 20),
        2: num("A2", 3) + num("B2", 4) + num("D2", 30) + num("E2", 40)})


@pytest.mark.parametrize("step", [
    lambda wb: wb.set_style(0, "D1:E2", bold=True),
    lambda wb: wb.set_style(0, "E2", italic=True),
    lambda wb: wb.set_number_format(0, "D1:E1", "percent"),
], ids=["bold-area", "italic-member", "percent-row"])
def test_collaborative_undo_of_a_format_gives_back_a_legacy_array(step):
    data = legacy_array()
    wb = vx.Workbook.open_collaborative(data, client_id=81)
    area = ["D1", "E1", "D2", "E2"]
    before = cells(wb, area)
    step(wb)
    assert wb.undo().applied
    assert cells(wb, area) == before == [(10, "A1:B2*10"), (20, None), (30, None), (40, None)]
    sheet = zipfile.ZipFile(io.BytesIO(wb.save())).read("xl/worksheets/sheet1.xml").decode()
    assert 'ref="D1:E2"' in sheet


def test_undo_of_an_unrelated_step_keeps_which_spill_won_a_collision():
    def build(book):
        s = book.active
        s["A1"], s["A2"] = 1, 2
        book.create_sheet("Other")["A1"] = 1

    link = Linked(xlsx_bytes(build), 82)
    ours, peer, send = link.ours, link.peer, link.send
    # F3 spills first; grown, G1 meets its area and, first in reading order,
    # takes it: F3 shows #SPILL!.
    for sheet, ref, text in [(0, "F3", "=SEQUENCE(A1,A2)"), (0, "G1", "=SEQUENCE(A1,A2)"), (0, "A1", "3"),
                             (1, "A1", "5")]:
        ours.set(sheet, ref, text)
        send()
    assert ours.undo().applied
    send()
    expected = [("#SPILL!", "SEQUENCE(A1,A2)"), (1, "SEQUENCE(A1,A2)")]
    for wb in (ours, peer):
        assert cells(wb, ["F3", "G1"]) == expected
        wb.recalculate()
        assert cells(wb, ["F3", "G1"]) == expected


@pytest.mark.parametrize("step", [
    lambda wb: wb.set_style(0, "D1:E2", bold=True),
    lambda wb: wb.set_style(0, "E2:F3", bold=True),
    lambda wb: wb.set_number_format(0, "D2", "percent"),
    lambda wb: wb.set(0, "B2", "2"),
], ids=["bold-area", "bold-across", "percent-member", "input-changed"])
@pytest.mark.parametrize("order", ["in-order", "reversed"])
def test_a_legacy_array_shows_one_answer_on_every_replica(step, order):
    """A legacy array's values in the document are a copy the array keeps
    computing: a replica reads them as the array's, on every road."""
    data = legacy_array()
    ours = vx.Workbook.open_collaborative(data, client_id=84)
    peer = vx.Workbook.open_collaborative(data, client_id=85)
    sv = ours.state_vector()
    updates = []
    for each in (lambda wb: wb.set(0, "A1", "2"), step):
        each(ours)
        updates.append(ours.diff(sv))
        sv = ours.state_vector()
    for u in (updates if order == "in-order" else updates[::-1]):
        peer.apply_update(u)
    area = ["D1", "E1", "D2", "E2"]
    assert cells(peer, area) == cells(fresh_of(ours, data, 86), area) == cells(ours, area)
    assert cells(ours, area)[0] == (20, "A1:B2*10")


# ---------------------------------------------------------------- items a replica holds

def test_a_resend_of_held_items_with_other_content_changes_nothing():
    def build(book):
        s = book.active
        s["A1"], s["B1"], s["C1"] = 1, 2, "=A1+B1"

    data = xlsx_bytes(build)
    forged = vx.Workbook.open_collaborative(data, client_id=77).state_as_update().replace(b"A1+B1", b"A1-B1")
    fresh = vx.Workbook.open_collaborative(data, client_id=78)
    version = fresh.version()
    assert not fresh.apply_update(forged).applied
    assert fresh.formula(0, "C1") == "A1+B1" and fresh.version() == version
    # With items of its own beside the resend: those come in, the held ones stand.
    peer = vx.Workbook.open_collaborative(data, client_id=79)
    peer.set(0, "D1", "5")
    fresh = vx.Workbook.open_collaborative(data, client_id=80)
    assert fresh.apply_update(peer.state_as_update().replace(b"A1+B1", b"A1-B1")).applied
    assert (fresh.formula(0, "C1"), fresh.value(0, "D1")) == ("A1+B1", 5)
    # An honest whole state still replaces a replica that holds only its bootstrap.
    honest = vx.Workbook.open_collaborative(data, client_id=81)
    version = honest.version()
    assert honest.apply_update(peer.state_as_update()).applied
    assert honest.version().split("-")[0] != version.split("-")[0] and honest.value(0, "D1") == 5


# ---------------------------------------------------------------- formats arriving late

def shown(wb, ref):
    out = json.loads(wb.read_cells_json(json.dumps({"ranges": [{"sheetId": "sheet:0", "range": {
        "kind": "rowCol", "start": {"row": int(ref[1:]) - 1, "col": ord(ref[0]) - 65},
        "end": {"row": int(ref[1:]) - 1, "col": ord(ref[0]) - 65}}}]})))
    return out["ranges"][0]["cells"][0][0]["displayText"]


def test_a_cell_never_shows_a_format_its_catalog_entry_has_not_brought():
    data = xlsx_bytes(lambda book: [book.active.__setitem__(r, 0.5) for r in ("A1", "B1")])
    a, b, c = (vx.Workbook.open_collaborative(data, client_id=i) for i in (91, 92, 93))
    sv = {w: w.state_vector() for w in (a, b, c)}

    def out(w):
        u = w.diff(sv[w])
        sv[w] = w.state_vector()
        return u

    a.set_number_format(0, "A1", "percent")
    ua = out(a)
    c.apply_update(ua)
    out(c)
    c.set_number_format(0, "B1", "percent")  # the catalog entry is a's
    uc = out(c)
    assert b.apply_update(uc).applied  # integrated at once: B1 reads with the default format
    assert shown(b, "B1") == "0.5"
    b.set_style(0, "B1", bold=True)
    ub = out(b)
    for w, updates in ((a, [uc, ub]), (b, [ua]), (c, [ub])):
        for u in updates:
            w.apply_update(u)
    assert state_vector_entries(a.state_vector()) == state_vector_entries(b.state_vector()) == \
        state_vector_entries(c.state_vector())
    for w in (a, b, c):
        assert [shown(w, r) for r in ("A1", "B1")] == [shown(a, r) for r in ("A1", "B1")]
        assert [shown(fresh_of(w, data, 94), r) for r in ("A1", "B1")] == [shown(w, r) for r in ("A1", "B1")]
    assert shown(a, "A1") == "50.00%"



# Typing into a member alone is refused; a step that rewrites the anchor frees the range.
@pytest.mark.parametrize("typed", [[("D1", "7")], [("D1", "7"), ("E2", "5")], [("D1", ""), ("D2", "=1+1")]],
                         ids=["over-anchor", "anchor-and-member", "cleared-anchor-and-member"])
def test_collaborative_undo_of_typing_into_a_legacy_array_gives_it_back(typed):
    data = legacy_array()
    link = Linked(data, 87)
    ours, peer = link.ours, link.peer
    ours.set(0, "Z9", "1")  # past the first sync: the peer takes the cell road
    link.send()
    area = ["D1", "E1", "D2", "E2"]
    before = cells(ours, area)
    with pytest.raises(vx.XlsxError, match="E2 is filled by an array formula"):
        ours.set(0, "E2", "5")
    ours.set_many(0, typed)
    after = cells(ours, area)
    link.send()
    assert cells(peer, area) == after
    assert ours.undo().applied
    link.send()
    assert cells(ours, area) == cells(peer, area) == cells(fresh_of(ours, data, 89), area) == before
    assert 'ref="D1:E2"' in zipfile.ZipFile(io.BytesIO(ours.save())).read("xl/worksheets/sheet1.xml").decode()
    assert ours.redo().applied
    link.send()
    assert cells(ours, area) == cells(peer, area) == after


def style_peer(yjs, name, wb, sheet="sheet:0"):
    yjs.new(name, 82)
    yjs.apply(name, wb.state_as_update())
    return f"docs['{name}'].getMap('xlsx:sheets').get('{sheet}')"


def test_a_style_key_no_catalog_entry_can_have_is_refused(yjs):
    wb = vx.Workbook.open_collaborative(xlsx_bytes(lambda book: book.active.__setitem__("A1", 0.5)), client_id=83)
    wb.set(0, "Z1", "1")
    sheet = style_peer(yjs, "bad-key", wb)
    sv = wb.state_vector()
    yjs.js(f"{sheet}.get('styles').set('0:0', 'bold')")
    doc, version = wb.state_as_update(), wb.version()
    with pytest.raises(vx.InvalidUpdateError, match="cell style 0:0 of sheet sheet:0 names no cell format key"):
        wb.apply_update(yjs.encode("bad-key", sv))
    assert (wb.state_as_update(), wb.version()) == (doc, version)
    assert json_inputs(wb, "B1", "1")["ok"] is True  # nothing waits


def test_a_format_that_never_comes_parks_nothing(yjs):
    data = xlsx_bytes(lambda book: book.active.__setitem__("A1", 0.5))
    wb = vx.Workbook.open_collaborative(data, client_id=84)
    wb.set(0, "Z1", "1")
    sheet = style_peer(yjs, "lost-entry", wb)
    sv = wb.state_vector()
    yjs.js(f"{sheet}.get('styles').set('0:0', '{'f' * 64}')")  # no peer writes its entry
    assert wb.apply_update(yjs.encode("lost-entry", sv)).applied
    later = yjs.state_vector("lost-entry")
    yjs.js(f"{sheet}.get('contents').set('1:0', [0n, [1n, 8]])")
    assert wb.apply_update(yjs.encode("lost-entry", later)).applied
    assert (display(wb, "A1"), wb.value(0, "A2")) == ("0.5", 8)
    assert display(fresh_of(wb, data, 85), "A1") == "0.5"
    assert json_inputs(wb, "B1", "1")["ok"] is True


@pytest.mark.parametrize("edit, shown", [
    (lambda wb: wb.set_style(0, "B1:B1", italic=True), (False, True, "General")),
    (lambda wb: wb.set_number_format(0, "B1:B1", "percent"), (False, False, "0.00%")),
], ids=["italic", "percent"])
def test_a_peers_format_on_a_workbook_without_styles_leaves_unstyled_cells_plain(edit, shown):
    data = package({1: num("A1", 1) + num("B1", 2)})
    author = vx.Workbook.open_collaborative(data, client_id=1)
    edit(author)
    receiver = vx.Workbook.open_collaborative(data, client_id=2)
    receiver.apply_update(author.state_as_update())
    for wb in (author, receiver):
        ws = openpyxl.load_workbook(io.BytesIO(wb.save())).worksheets[0]
        read = [(bool(ws[r].font.b), bool(ws[r].font.i), ws[r].number_format) for r in ("A1", "B1")]
        assert read == [(False, False, "General"), shown]
