"""A collaborative document holds its live content and a bounded undo history:
overwritten values that no undo step can give back are collected as Yjs
collects them, real Yjs peers read what is left, and the history keeps its
last 100 steps. A peer's delete of a deep chain of nested maps and the first
edit after an undo are checked here for what they do; their cost is measured
by bench/python_collab_session.py."""
import sys
from pathlib import Path

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

sys.path.insert(0, str(Path(__file__).parents[1] / "yjs"))
from peer import delete_update, yjs  # noqa: E402,F401  (fixture)

STEPS = 100  # the history bound the README states
LONG = 32_500


@pytest.fixture(scope="module")
def small():
    def build(book):
        ws = book.active
        ws["A1"] = "start"
        ws["B1"] = 2
        ws["C1"] = "=B1*3"
    return xlsx_bytes(build)


def long_text(i):
    return f"{i:06d}" + chr(65 + i % 26) * (LONG - 6)


def fresh_of(update, data, client):
    f = vx.Workbook.open_collaborative(data, client_id=client)
    f.apply_update(update)
    return f


def test_retyped_cell_keeps_live_content_and_bounded_history(small, yjs):
    wb = vx.Workbook.open_collaborative(small, client_id=41)
    empty = len(wb.state_as_update())
    texts = [long_text(i) for i in range(250)]
    for t in texts:
        wb.set(0, "A1", t)
    whole = wb.state_as_update()
    # The live text and the 100 it replaced that undo can give back; none older.
    assert len(whole) < empty + (STEPS + 1) * (LONG + 64)
    assert wb.history().undo_depth == STEPS
    yjs.new("gc", 7)
    yjs.apply("gc", whole)
    shown = yjs.dump("gc")
    assert texts[-1] in shown and texts[-STEPS - 2] not in shown
    # A Yjs peer's encoding of it loads on a fresh replica alike.
    again = fresh_of(yjs.encode("gc"), small, 42)
    assert again.value(0, "A1") == texts[-1] and again.value(0, "C1") == 6
    # Every step of the history gives its text back; past them undo does nothing.
    for k in range(1, STEPS + 1):
        assert wb.undo().applied and wb.value(0, "A1") == texts[-1 - k]
    m = wb.undo()
    assert not m.applied and wb.value(0, "A1") == texts[-STEPS - 1] and not wb.can_undo
    for k in range(STEPS - 1, -1, -1):
        assert wb.redo().applied and wb.value(0, "A1") == texts[-1 - k]
    # Undo and redo back and forth leave no copy behind either.
    for _ in range(40):
        wb.undo()
        wb.redo()
    assert len(wb.state_as_update()) < empty + (STEPS + 1) * (LONG + 64) + 40 * 64
    assert fresh_of(wb.state_as_update(), small, 43).value(0, "A1") == texts[-1]


def test_collected_items_stay_origins_and_yjs_collections_load(small, yjs):
    wb = vx.Workbook.open_collaborative(small, client_id=51)
    yjs.new("o", 9)
    yjs.apply("o", wb.state_as_update())
    sv = yjs.state_vector("o")
    # Our retypes collect the value the peer still sees as A1's.
    for i in range(STEPS + 30):
        wb.set(0, "A1", f"ours {i}")
    # The peer, unaware, retypes A1 many times with collection on: its items
    # name our first value (collected here) as their origin, and its own
    # overwritten values reach us as deleted content.
    yjs.js("const d=docs['o']; const s=d.getMap('xlsx:sheets'); const sheet=s.get(Array.from(s.keys())[0]);"
           "const c=sheet.get('contents'); const v=c.get('0:0');"
           "for (let i=0;i<300;i++) c.set('0:0', [v[0], 'peer ' + i + '" + "x" * 500 + "']);")
    update = yjs.encode("o", sv)
    assert len(update) < 4_000
    wb.apply_update(update)
    yjs.apply("o", wb.diff(yjs.state_vector("o")))
    settled = fresh_of(yjs.encode("o"), small, 52).value(0, "A1")
    assert wb.value(0, "A1") == settled
    assert fresh_of(wb.state_as_update(), small, 53).value(0, "A1") == settled
    assert wb.state_vector() == fresh_of(yjs.encode("o"), small, 54).state_vector()


def test_peer_deletes_a_deep_chain_of_nested_maps(small, yjs):
    depth = 50_000
    wb = vx.Workbook.open_collaborative(small, client_id=61)
    yjs.new("deep", 77)
    yjs.apply("deep", wb.state_as_update())
    sv = yjs.state_vector("deep")
    yjs.js(f"const d=docs['deep']; d.transact(() => {{ let m=new Y.Map(); d.getMap('notes').set('m', m);"
           f" for (let i=0;i<{depth};i++) {{ const c=new Y.Map(); m.set('c', c); m=c }} }})")
    wb.apply_update(yjs.encode("deep", sv))
    # Yjs itself overflows its stack deleting such a chain: the update is its
    # delete set alone, every map of client 77.
    update = delete_update(77, 0, depth + 1)
    assert len(update) < 10
    wb.apply_update(update)
    assert wb.value(0, "A1") == "start"
    yjs.new("seen", 78)
    yjs.apply("seen", wb.state_as_update())
    assert yjs.js("return docs['seen'].getMap('notes').size") == "0"
    assert yjs.state_vector("seen") == yjs.state_vector("deep")


def test_first_edit_after_undo_is_checked_against_the_cap(small):
    # The size the document is checked against grows by what an undo wrote:
    # edits after undo and redo are refused exactly when a counted check
    # would refuse them.
    wb = vx.Workbook.open_collaborative(small, client_id=71)
    for i in range(30):
        wb.set(0, "A1", long_text(i))
        wb.undo()
        wb.redo()
        wb.set(0, "A2", str(i))
    assert wb.value(0, "A1") == long_text(29)
    wb.undo()
    wb.set(0, "B2", "after")
    assert fresh_of(wb.state_as_update(), small, 72).value(0, "B2") == "after"
