"""Proposals: staged, listed, accepted, rejected, stale, forced and refreshed."""
import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes


@pytest.fixture(scope="module")
def book():
    def build(sheet_book):
        s = sheet_book.active
        s.title = "Main"
        s["A1"] = 10
        s["A2"] = 5
        s["B2"] = 1
        s["C1"] = "=A1*2"
        s["C2"] = "=A2+100"
        s["C3"] = "=TODAY()"
        s["D1"] = "=A1"  # a second dependent
        sheet_book.create_sheet("Other")["A1"] = 1

    return xlsx_bytes(build)


@pytest.fixture(params=["plain", "collaborative"])
def wb(request, book):
    if request.param == "plain":
        return vx.Workbook.open(book)
    return vx.Workbook.open_collaborative(book, client_id=77)


def test_ids_and_listing(wb):
    version = wb.version()
    p1 = wb.propose("bot", [(0, "A1", "12"), ("Main", "b2", "hello")], note="why")
    assert (p1.id, p1.agent_id, p1.note) == ("p1", "bot", "why")
    assert [(e.sheet, e.address, e.input, e.before, e.after) for e in p1.edits] == [
        (0, "A1", "12", "10", "12"), (0, "B2", "hello", "1", "hello")]
    assert repr(p1) == 'Proposal(id="p1", agent_id="bot", edits=2)'
    assert repr(p1.edits[0]) == 'ProposedEdit(A1 "10" -> "12")'
    assert p1.edits is not p1.edits and p1.edits[0].after == p1.edits[0].after
    assert wb.version() == version and wb.value(0, "A1") == 10 and not wb.can_undo
    with pytest.raises(vx.RangeError):
        wb.propose("bot", [(0, "A1048577", "1")])
    assert wb.propose("bot", [(1, "A1", "2")]).id == "p2"
    assert wb.reject_proposal("p1") and not wb.reject_proposal("p1")
    assert wb.propose("bot", []).id == "p3"
    assert [p.id for p in wb.proposals()] == ["p2", "p3"]


def test_accept_applies_one_undo_step(wb):
    p = wb.propose("bot", [(0, "A1", "12"), (0, "A2", "6")])
    version = wb.version()
    m = wb.accept_proposal(p.id)
    assert m.applied and {"C1", "C2"} <= set(m.changed)
    assert wb.value(0, "C1") == 24 and wb.value(0, "C2") == 106
    assert wb.version() != version and wb.proposals() == []
    assert wb.history().undo_depth == 1
    wb.undo()
    assert wb.value(0, "A1") == 10 and wb.value(0, "A2") == 5


@pytest.mark.parametrize("road", ["set_many", "accept_proposal"])
def test_undoing_a_write_over_a_spill_gives_the_cell_back_to_the_spill(wb, road):
    # A proposal commits as set_many does; undoing either write over a spilled
    # value brings the spill back instead of typing its old value in.
    wb.set(0, "F1", "=SEQUENCE(3)")
    if road == "set_many":
        wb.set_many(0, [("F2", "7")])
    else:
        wb.accept_proposal(wb.propose("bot", [(0, "F2", "7")]).id)
    assert wb.value(0, "F1") == "#SPILL!" and wb.value(0, "F2") == 7
    wb.undo()
    assert [wb.value(0, f"F{r}") for r in (1, 2, 3)] == [1, 2, 3]
    wb.recalculate()
    assert [wb.value(0, f"F{r}") for r in (1, 2, 3)] == [1, 2, 3]
    wb.redo()
    assert wb.value(0, "F1") == "#SPILL!" and wb.value(0, "F2") == 7


def test_no_change_and_not_found(wb):
    empty = wb.propose("bot", [])
    assert not wb.accept_proposal(empty.id).applied and wb.proposals() == []
    same = wb.propose("bot", [(0, "A1", "10")])
    version = wb.version()
    assert not wb.accept_proposal(same.id).applied and wb.version() == version and not wb.can_undo
    back = wb.propose("bot", [(0, "A1", "3"), (0, "A1", "10")])
    assert [e.after for e in back.edits] == ["10", "10"]
    assert not wb.accept_proposal(back.id).applied
    with pytest.raises(KeyError, match="no proposal p9"):
        wb.accept_proposal("p9")


def test_stale_target_then_force(wb):
    p = wb.propose("bot", [(0, "B2", "7")])
    wb.set(0, "B2", "2")
    with pytest.raises(vx.StaleProposalError) as e:
        wb.accept_proposal(p.id)
    assert str(e.value) == "stale: B2"
    assert e.value.cells == ["B2"]
    target = e.value.targets[0]
    assert {k: target[k] for k in ("sheet", "row", "col", "a1")} == {"sheet": 0, "row": 1, "col": 1, "a1": "B2"}
    expected_id = "sheet:0"
    assert target["sheetId"] == expected_id
    assert [q.id for q in wb.proposals()] == [p.id]
    m = wb.accept_proposal(p.id, force=True)
    assert m.applied and wb.value(0, "B2") == 7


def test_undo_and_redo_keep_proposals(wb):
    wb.set(0, "A2", "6")
    kept = wb.propose("bot", [(0, "B2", "3")])
    stale = wb.propose("bot", [(0, "A2", "8")])  # proposed over the 6 the undo takes back
    wb.undo()
    assert [q.id for q in wb.proposals()] == [kept.id, stale.id]
    with pytest.raises(vx.StaleProposalError, match="stale: A2"):
        wb.accept_proposal(stale.id)
    wb.redo()
    assert [q.id for q in wb.proposals()] == [kept.id, stale.id]
    assert wb.accept_proposal(kept.id, force=True).applied and wb.value(0, "B2") == 3
    assert wb.accept_proposal(stale.id, force=True).applied and wb.value(0, "A2") == 8


def test_effect_moved_refreshes(wb):
    p = wb.propose("bot", [(0, "A1", "=A2*3")])
    assert p.edits[0].after == "15"
    wb.set(0, "A2", "7")  # only the formula's input moved
    with pytest.raises(vx.StaleProposalError) as e:
        wb.accept_proposal(p.id)
    assert e.value.cells == ["A1"]
    assert wb.proposals()[0].edits[0].after == "21"
    assert wb.accept_proposal(p.id).applied and wb.value(0, "A1") == 21


def test_dependents_in_targets_and_dates():
    def build(b):
        s = b.active
        s["A1"] = 1
        s["B1"] = "=TODAY()"

    wb = vx.Workbook.open(xlsx_bytes(build))
    p = wb.propose("bot", [(0, "A1", "2")], now_serial=45000.0)
    with pytest.raises(vx.StaleProposalError):
        wb.accept_proposal(p.id, now_serial=45001.0)
    assert wb.accept_proposal(p.id, now_serial=45001.0).applied


@pytest.mark.parametrize(
    "args, exc",
    [
        (("bot", "A1"), TypeError),
        (("bot", [["Main", "A1", "1"]]), TypeError),
        (("bot", [("Main", "A1")]), ValueError),
        (("bot", [(True, "A1", "1")]), TypeError),
        (("bot", [("Nope", "A1", "1")]), KeyError),
        (("bot", [(5, "A1", "1")]), IndexError),
        ((1, []), TypeError),
    ],
)
def test_argument_errors(book, args, exc):
    wb = vx.Workbook.open(book)
    with pytest.raises(exc):
        wb.propose(*args)
    assert wb.propose("bot", []).id == "p1"


def test_collaborative_sheet_id_and_peer_sees_accept(book):
    a = vx.Workbook.open_collaborative(book, client_id=1)
    b = vx.Workbook.open_collaborative(book, client_id=2)
    b.set(0, "H1", "x")
    p = a.propose("bot", [(0, "A1", "50")])
    a.accept_proposal(p.id)
    b.apply_update(a.diff(b.state_vector()))
    assert b.value(0, "A1") == 50 and b.value(0, "C1") == 100
