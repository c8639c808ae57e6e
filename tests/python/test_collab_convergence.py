"""Two of our replicas and one real Yjs peer converge under shuffled,
duplicated and delayed delivery; document undo matches Yjs's UndoManager."""
import math
import random
import sys
from pathlib import Path

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

sys.path.insert(0, str(Path(__file__).parents[1] / "yjs"))
from peer import yjs  # noqa: E402,F401  (fixture)

CELLS = ["A1", "A2", "B1", "B2", "C3"]


@pytest.fixture(scope="module")
def book():
    def build(b):
        s = b.active
        s.title = "Main"
        s["A1"] = 1
        s["A2"] = 2
        s["A3"] = "=A1+A2"
        s["B1"] = "x"
        b.create_sheet("Side")["A1"] = "=Main!A3*2"

    return xlsx_bytes(build)


def cell_key(a1):
    col = ord(a1[0]) - ord("A")
    row = int(a1[1:]) - 1
    return f"{row}:{col}"


def state_vector_entries(sv):
    def varuint(pos):
        value = shift = 0
        while True:
            b = sv[pos]
            pos += 1
            value |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return value, pos
    count, pos = varuint(0)
    out = {}
    for _ in range(count):
        client, pos = varuint(pos)
        out[client], pos = varuint(pos)
    return out


def document_dump(yjs, name, wb):
    yjs.new(name, 1)
    yjs.apply(name, wb.state_as_update())
    return yjs.dump(name)


class Ours:
    def __init__(self, data, client):
        self.wb = vx.Workbook.open_collaborative(data, client_id=client)
        self.sv = self.wb.state_vector()

    def edit(self, rng):
        sheet = rng.choice([0, 1])
        cell = rng.choice(CELLS)
        if rng.random() < 0.2:
            self.wb.set_style(sheet, f"{cell}:{cell}", bold=rng.choice([True, False]))
        else:
            self.wb.set(sheet, cell, rng.choice(["1", "7", "word", "=D9*3+1", ""]))
        return self.outgoing()

    def outgoing(self):
        update = self.wb.diff(self.sv)
        self.sv = self.wb.state_vector()
        return update

    def receive(self, update):
        self.wb.apply_update(update)

    def whole(self):
        return self.wb.state_as_update()


class Peer:
    def __init__(self, yjs, name, client, start):
        self.yjs, self.name = yjs, name
        yjs.new(name, client)
        yjs.apply(name, start)
        self.sv = yjs.state_vector(name)

    def edit(self, rng):
        sheet = rng.choice(["sheet:0", "sheet:1"])
        key = cell_key(rng.choice(CELLS))
        n = rng.choice([3, 5, 11])
        if rng.random() < 0.2:
            code = (f"const d=docs['{self.name}'];const f=Array.from(d.getMap('xlsx:cell-formats').keys()).sort()[0];"
                    f"d.getMap('xlsx:sheets').get('{sheet}').get('styles').set('{key}', f)")
        elif rng.random() < 0.2:
            code = f"docs['{self.name}'].getMap('xlsx:sheets').get('{sheet}').get('contents').delete('{key}')"
        else:
            code = (f"docs['{self.name}'].getMap('xlsx:sheets').get('{sheet}').get('contents')"
                    f".set('{key}', [0n, [1n, {n}]])")
        self.yjs.js(code)
        return self.outgoing()

    def outgoing(self):
        update = self.yjs.encode(self.name, self.sv)
        self.sv = self.yjs.state_vector(self.name)
        return update

    def receive(self, update):
        self.yjs.apply(self.name, update)

    def whole(self):
        return self.yjs.encode(self.name)


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_three_replicas_converge(book, yjs, seed):
    rng = random.Random(seed)
    a = Ours(book, 101)
    b = Ours(book, 202)
    # b leaves its bootstrap state first so both roads get exercised.
    if seed % 2:
        b.wb.set(1, "D4", "b")
    y = Peer(yjs, f"y{seed}", 303, a.whole())
    exchange(rng, [a, b, y], 40)
    dumps = [document_dump(yjs, f"ca{seed}", a.wb), document_dump(yjs, f"cb{seed}", b.wb), yjs.dump(y.name)]
    assert dumps[0] == dumps[1] == dumps[2]
    assert_workbooks_agree(book, a, b)


def exchange(rng, replicas, steps):
    """Random edits, each sent to the others shuffled, some twice, some held
    back; then the held ones, and whatever was lost to shuffling through
    whole states both ways."""
    inbox = {id(r): [] for r in replicas}
    for _ in range(steps):
        sender = rng.choice(replicas)
        update = sender.edit(rng)
        for r in replicas:
            if r is not sender:
                inbox[id(r)].append(update)
                if rng.random() < 0.3:
                    inbox[id(r)].append(update)  # duplicated
        for r in replicas:
            box = inbox[id(r)]
            rng.shuffle(box)
            keep = [u for u in box if rng.random() < 0.4]  # delayed
            for u in box:
                if u not in keep:
                    r.receive(u)
            inbox[id(r)] = keep
    for r in replicas:
        for u in inbox[id(r)]:
            r.receive(u)
    for _ in range(2):
        for src in replicas:
            for dst in replicas:
                if src is not dst:
                    dst.receive(src.whole())


def assert_workbooks_agree(book, a, b):
    for sheet in (0, 1):
        for cell in CELLS + ["A3"]:
            assert a.wb.value(sheet, cell) == b.wb.value(sheet, cell)
            assert a.wb.formula(sheet, cell) == b.wb.formula(sheet, cell)
    assert a.wb.save() == b.wb.save()
    assert_same_as_rebuilt(book, a.wb)


def assert_same_as_rebuilt(book, wb):
    """The first-sync road rebuilds a workbook from the document and
    recalculates it whole: what incremental roads reached must agree."""
    rebuilt = vx.Workbook.open_collaborative(book, client_id=999)
    assert rebuilt.apply_update(wb.state_as_update()).applied
    for sheet in (0, 1):
        for cell in CELLS + ["A3", "A4", "D4"]:
            assert (wb.value(sheet, cell), wb.formula(sheet, cell)) == (
                rebuilt.value(sheet, cell), rebuilt.formula(sheet, cell)), (sheet, cell)


@pytest.mark.parametrize("seed", [5, 6])
def test_incremental_updates_match_rebuild(book, seed):
    rng = random.Random(seed)
    a = Ours(book, 101)
    b = Ours(book, 202)
    b.wb.recalculate()
    b.wb.set(1, "A4", "=Main!A1+Main!B2")
    b.outgoing()
    a.receive(b.wb.diff(a.wb.state_vector()))
    a.outgoing()
    for _ in range(25):
        b.wb.apply_update(a.edit(rng))
        assert_same_as_rebuilt(book, b.wb)


def undo_mirror(yjs, name, wb):
    """A Yjs document under our client ID with an UndoManager tracking the
    local origin: it makes our local edits itself (Yjs renews a client ID that
    arrives from elsewhere) and receives what our document receives."""
    yjs.new(name, wb.client_id)
    yjs.apply(name, wb.state_as_update())
    yjs.js(f"ums['{name}'] = new Y.UndoManager(docs['{name}'].getMap('xlsx:sheets'),"
           f" {{trackedOrigins: new Set(['local']), captureTimeout: 500}})")


@pytest.mark.parametrize("seed", [None, 11, 12, 13])
def test_undo_matches_yjs_undo_manager(book, yjs, seed):
    name = f"m{seed}"
    a = Ours(book, 101)
    other = Ours(book, 202)
    other.wb.set(0, "H8", "o")
    a.wb.apply_update(other.outgoing())
    a.outgoing()
    undo_mirror(yjs, name, a.wb)
    clock = [10_000]

    def tick():
        clock[0] += 1000  # each tracked commit is an item of its own
        yjs.call("clock", ms=clock[0])

    def local(cell, text):
        tick()
        if not a.wb.set(0, cell, text).applied:
            return
        a.outgoing()
        contents = f"docs['{name}'].getMap('xlsx:sheets').get('sheet:0').get('contents')"
        key = cell_key(cell)
        if text == "":
            write = f"{contents}.delete('{key}')"
        elif text.isdigit():
            write = f"{contents}.set('{key}', [0n, [1n, {text}]])"
        else:
            write = f"{contents}.set('{key}', [0n, [2n, '{text}']])"
        yjs.js(f"docs['{name}'].transact(() => {{ {write} }}, 'local')")

    def remote(cell, text):
        other.wb.set(0, cell, text)
        update = other.outgoing()
        a.wb.apply_update(update)
        yjs.apply(name, update, origin="remote")
        a.outgoing()

    def step(kind):
        tick()
        m = a.wb.undo() if kind == "undo" else a.wb.redo()
        changed = yjs.js(f"return ums['{name}'].{kind}() != null")
        a.outgoing()
        assert m.applied == (changed == "true") or not m.applied
        return m.applied

    if seed is None:
        script = [("l", "A1", "5"), ("l", "A2", "6"), ("r", "A1", "9"), ("u",), ("u",), ("r", "B2", "p"),
                  ("d",), ("l", "B1", "z"), ("u",), ("d",), ("u",), ("u",), ("u",)]
    else:
        rng = random.Random(seed)
        script = []
        for _ in range(30):
            k = rng.choice("lllrud")
            script.append((k, rng.choice(CELLS), rng.choice(["1", "2", "t", ""])) if k in "lr" else (k,))
    for s in script:
        stacks = yjs.js(f"return ums['{name}'].undoStack.length + ums['{name}'].redoStack.length")
        if s[0] == "l":
            local(s[1], s[2])
        elif s[0] == "r":
            remote(s[1], s[2])
        elif step("undo" if s[0] == "u" else "redo") and document_dump(yjs, f"{name}x", a.wb) != yjs.dump(name):
            # By design the one place the two part: Yjs cannot give a value back
            # over a later write of ours that is no longer in effect, drops that
            # item and carries out an older one; ours gives the value back, as a
            # plain workbook's history does. From here the histories differ.
            assert int(yjs.js(f"return ums['{name}'].undoStack.length + ums['{name}'].redoStack.length")) < int(stacks)
            h = a.wb.history()
            assert h.undo_depth + h.redo_depth == int(stacks), s
            return
        assert document_dump(yjs, f"{name}x", a.wb) == yjs.dump(name), s
        assert state_vector_entries(a.wb.state_vector()) == state_vector_entries(yjs.state_vector(name)), s
        depth = yjs.js(f"return ums['{name}'].undoStack.length + ',' + ums['{name}'].redoStack.length")
        h = a.wb.history()
        assert f"{h.undo_depth},{h.redo_depth}" == depth, s


# ---------------------------------------------------------------- every peer kind
# The runs above with a peer that writes what real peers write beside the
# workbook: -0 in cells and column widths, kind tags as plain numbers (as yrs
# relays them), and content the workbook never reads (text with formats and
# embeds, XML, binary, sub-documents) under roots of its own.

FOREIGN_YJS = [
    "const t=d.getText('notes'); t.insert(Math.min(t.length, {i}), 'n\\u{{1F600}}{i} ')",
    "const t=d.getText('notes'); if (t.length > 2) t.delete({i} % (t.length - 1), 2)",
    "const t=d.getText('notes'); if (t.length > 3) t.format(1, 2, {{bold: {i} % 2 === 0}})",
    "const t=d.getText('notes'); t.insertEmbed(Math.min(t.length, {i} % 5), {{image: 'i{i}.png'}})",
    "const f=d.getXmlFragment('layout'); const e=new Y.XmlElement('p'); e.setAttribute('n', '{i}');"
    " f.insert(Math.min(f.length, {i} % 3), [e]); e.insert(0, [new Y.XmlText('x{i}')])",
    "d.getMap('blobs').set('b{i}', new Uint8Array([{i} % 256, 0, 255]))",
    "d.getMap('blobs').set('doc', new Y.Doc({{guid: 'sub-{i}'}}))",
    "d.getMap('blobs').delete('b{j}')",
]


class RichPeer(Peer):
    def edit(self, rng):
        i = rng.randrange(1000)
        sheet = rng.choice(["sheet:0", "sheet:1"])
        sheet_map = f"d.getMap('xlsx:sheets').get('{sheet}')"
        key = cell_key(rng.choice(CELLS))
        r = rng.random()
        if r < 0.25:
            code = rng.choice(FOREIGN_YJS).format(i=i, j=rng.randrange(1000))
        elif r < 0.35:
            code = f"{sheet_map}.get('contents').set('{key}', [0n, [1n, -0]])"
        elif r < 0.5:
            # Whole numbers where the schema reads integers.
            code = rng.choice([f"{sheet_map}.get('contents').set('{key}', [0, [1, {i % 9}]])",
                               f"{sheet_map}.get('contents').set('{key}', [1, 'A1*2', [0]])",
                               f"{sheet_map}.get('contents').set('{key}', [0, [2, 'w{i}']])"])
        elif r < 0.6:
            code = f"{sheet_map}.get('colWidths').set('{rng.choice([1, 3])}', {rng.choice(['-0', '12.5', '0'])})"
        else:
            return super().edit(rng)
        self.yjs.js(f"const d=docs['{self.name}']; {code}")
        return self.outgoing()


def whole_dump(yjs, name, update):
    yjs.new(name, 1)
    yjs.apply(name, update)
    return yjs.call("dumpall", doc=name)


@pytest.mark.parametrize("seed", range(1, 59))
def test_three_replicas_converge_with_every_peer_kind(book, yjs, seed):
    rng = random.Random(1000 + seed)
    a, b = Ours(book, 101), Ours(book, 202)
    if seed % 2:
        b.wb.set(1, "D4", "b")
    y = RichPeer(yjs, f"r{seed}", 303, a.whole())
    exchange(rng, [a, b, y], 40 + seed * 37 % 111)
    # What each holds, -0 and integer or number tags included, and the roots
    # the workbook never reads.
    dumps = [document_dump(yjs, f"ra{seed}", a.wb), document_dump(yjs, f"rb{seed}", b.wb), yjs.dump(y.name)]
    assert dumps[0] == dumps[1] == dumps[2]
    whole = [whole_dump(yjs, f"wa{seed}", a.whole()), whole_dump(yjs, f"wb{seed}", b.whole()),
             yjs.call("dumpall", doc=y.name)]
    assert whole[0] == whole[1] == whole[2]
    assert_workbooks_agree(book, a, b)


def test_negative_zero_and_foreign_content_from_yjs(book, yjs):
    """A Yjs peer's -0 (tag 125, byte 0x40) stays -0 in a cell and a width,
    and its text never holds back its later cell updates."""
    a, b = Ours(book, 101), Ours(book, 202)
    y = Peer(yjs, "nz", 303, a.whole())
    yjs.js("const d=docs.nz; d.getText('notes').insert(0, 'hi');"
           "const s=d.getMap('xlsx:sheets').get('sheet:0'); s.get('contents').set('1:1', [0n, [1n, -0]]);"
           "s.get('colWidths').set('2', -0)")
    first = y.outgoing()
    assert "7d40" in first.hex()
    yjs.js("docs.nz.getMap('xlsx:sheets').get('sheet:0').get('contents').set('0:0', [0, [1, 41]])")
    second = y.outgoing()
    assert a.wb.apply_update(first).applied
    assert a.wb.apply_update(second).applied
    assert a.wb.value(0, "A1") == 41
    assert math.copysign(1, a.wb.value(0, "B2")) == -1
    b.receive(a.wb.diff(b.wb.state_vector()))
    assert math.copysign(1, b.wb.value(0, "B2")) == -1
    for name, wb in (("nza", a.wb), ("nzb", b.wb)):
        dump = document_dump(yjs, name, wb)
        assert '"1:1":[0n,[1n,-0]]' in dump and '"2":-0' in dump
        assert dump == yjs.dump("nz")
    assert whole_dump(yjs, "nzw", b.whole()) == yjs.call("dumpall", doc="nz")
    # A deletion that touches only content the workbook never reads still
    # reaches the document.
    yjs.js("docs.nz.getText('notes').delete(0, 1)")
    assert a.wb.apply_update(y.outgoing()).applied
    assert whole_dump(yjs, "nzd", a.whole()) == yjs.call("dumpall", doc="nz")


# ---------------------------------------------------------------- late catalog entries, clashing clients
# A number format one replica adds reaches a second, which sets it on another
# cell (writing only the style key): a third may then see the reference
# before the entry. Two Yjs peers sharing one client ID write different
# content for the same clocks: each of our replicas must hold what a Yjs
# document holds after the very same deliveries.

FORMATS = ["0.0%", "0.000", "#,##0.00"]


class Shadowed(Ours):
    """One of ours beside a Yjs document that receives exactly what it
    receives and what it sends."""

    def __init__(self, data, client, yjs, name):
        super().__init__(data, client)
        self.yjs, self.name = yjs, name
        yjs.new(name, 1)
        yjs.apply(name, self.wb.state_as_update())

    def edit(self, rng):
        if rng.random() < 0.3:
            cell = rng.choice(CELLS)
            self.wb.set_number_format(rng.choice([0, 1]), f"{cell}:{cell}", rng.choice(FORMATS))
            return self.outgoing()
        return super().edit(rng)

    def outgoing(self):
        update = super().outgoing()
        self.yjs.apply(self.name, update)
        return update

    def receive(self, update):
        m = self.wb.apply_update(update)
        self.yjs.apply(self.name, update)
        self.sv = self.wb.state_vector()
        return m


class AnyFormatPeer(Peer):
    """A Yjs peer that styles cells with any format its catalog holds."""

    def edit(self, rng):
        if rng.random() < 0.3:
            sheet = rng.choice(["sheet:0", "sheet:1"])
            key = cell_key(rng.choice(CELLS))
            pick = rng.randrange(1000)
            self.yjs.js(f"const d=docs['{self.name}'];const k=Array.from(d.getMap('xlsx:cell-formats').keys()).sort();"
                        f"d.getMap('xlsx:sheets').get('{sheet}').get('styles').set('{key}', k[{pick} % k.length])")
            return self.outgoing()
        return super().edit(rng)


@pytest.mark.parametrize("seed", range(1, 9))
def test_late_catalog_entries_and_clashing_clients_resolve_as_yjs(book, yjs, seed):
    rng = random.Random(3000 + seed)
    a = Shadowed(book, 101, yjs, f"sa{seed}")
    b = Shadowed(book, 202, yjs, f"sb{seed}")
    c = Shadowed(book, 505, yjs, f"sc{seed}")
    b.wb.set(1, "D4", "b")
    b.outgoing()
    y = AnyFormatPeer(yjs, f"af{seed}", 303, a.whole())
    replicas = [a, b, c, y]
    # Once in every run: the reference reaches b before its entry.
    a.wb.set_number_format(0, "A1:A1", FORMATS[seed % 3])
    entry = a.outgoing()
    c.receive(entry)
    c.wb.set_number_format(1, "B2:B2", FORMATS[seed % 3])
    c.wb.set(1, "C3", "9")
    reference = c.outgoing()
    b.receive(reference)
    assert b.wb.value(1, "C3") == 9  # no update waits for an entry: B2 reads with the default format
    b.receive(entry)
    assert b.wb.value(1, "C3") == 9
    if seed % 2:
        # Twins: one client ID, two documents, different content for the same
        # clocks; the first twin's update waits for a client b lacks.
        t1, t2 = Peer(yjs, f"t1{seed}", 404, a.whole()), Peer(yjs, f"t2{seed}", 404, a.whole())

        def write(peer, key, n):
            yjs.js(f"docs['{peer.name}'].getMap('xlsx:sheets').get('sheet:0').get('contents').set('{key}', [0n, [1n, {n}]])")
            return peer.outgoing()

        first = write(y, "4:4", 1)
        t1.receive(first)
        t1.sv = yjs.state_vector(t1.name)
        assert not b.receive(write(t1, "4:4", 2)).applied  # waits for y
        assert b.receive(write(t2, "4:3", 3)).applied       # the same clock, other content
        assert b.receive(write(t2, "4:2", 4)).applied
        assert (b.wb.value(0, "D5"), b.wb.value(0, "C5"), b.wb.value(0, "E5")) == (3, 4, None)
        b.receive(first)
        # (Twins go no further: their later structs name their own earlier
        # ones, which other replicas hold with the other twin's content.)
    exchange(rng, replicas, 60)
    for r in (a, b, c):
        assert document_dump(yjs, f"{r.name}x", r.wb) == yjs.dump(r.name)
        assert state_vector_entries(r.wb.state_vector()) == state_vector_entries(yjs.state_vector(r.name))
        assert_same_as_rebuilt(book, r.wb)
    if seed % 2 == 0:
        assert document_dump(yjs, f"sa{seed}y", a.wb) == document_dump(yjs, f"sc{seed}y", c.wb) == yjs.dump(y.name)
        # Formats interned in another order sit at other style indexes, so
        # the saved bytes may differ; values and formulas may not.
        for sheet in (0, 1):
            for cell in CELLS + ["A3"]:
                assert (a.wb.value(sheet, cell), a.wb.formula(sheet, cell)) == (
                    b.wb.value(sheet, cell), b.wb.formula(sheet, cell))


# ---------------------------------------------------------------- pycrdt (yrs)

def pycrdt_or_skip():
    try:
        import pycrdt
    except ImportError:
        pytest.skip("pycrdt is not installed")
    return pycrdt


class YrsPeer:
    """A pycrdt document: its integers are numbers, and it relays our integer
    tags as numbers."""

    def __init__(self, pycrdt, client, start):
        self.pycrdt = pycrdt
        self.doc = pycrdt.Doc(client_id=client)
        self.doc.apply_update(start)
        self.sv = self.doc.get_state()

    def edit(self, rng):
        Map, Text = self.pycrdt.Map, self.pycrdt.Text
        sheets = self.doc.get("xlsx:sheets", type=Map)
        sheet = sheets[rng.choice(["sheet:0", "sheet:1"])]
        key = cell_key(rng.choice(CELLS))
        i = rng.randrange(1000)
        r = rng.random()
        with self.doc.transaction():
            if r < 0.2:
                text = self.doc.get("notes", type=Text)
                if len(text) > 2 and rng.random() < 0.3:
                    del text[0:2]
                else:
                    # ASCII: pycrdt counts text offsets in UTF-8 bytes.
                    text.insert(min(len(text), i % 7), f"p{i} ")
            elif r < 0.3:
                self.doc.get("blobs", type=Map)[f"b{i % 4}"] = bytes([i % 256, 1])
            elif r < 0.4:
                sheet["contents"][key] = [0, [1, -0.0]]
            elif r < 0.5:
                sheet["colWidths"][str(rng.choice([1, 3]))] = rng.choice([-0.0, 7.25])
            elif r < 0.65 and key in sheet["contents"]:
                del sheet["contents"][key]
            else:
                sheet["contents"][key] = rng.choice([[0, [1, i % 9]], [0, [2, f"y{i}"]], [1, "A1*2", [0]]])
        return self.outgoing()

    def outgoing(self):
        update = self.doc.get_update(self.sv)
        self.sv = self.doc.get_state()
        return update

    def receive(self, update):
        self.doc.apply_update(update)

    def whole(self):
        return self.doc.get_update()


def yrs_view(pycrdt, update):
    """What a fresh pycrdt document makes of an update: every root, -0 kept
    apart by repr (pycrdt reads integers and numbers alike)."""
    Map, Text, Array = pycrdt.Map, pycrdt.Text, pycrdt.Array
    doc = pycrdt.Doc()
    doc.apply_update(update)
    roots = {"xlsx": Map, "xlsx:cell-formats": Map, "xlsx:sheets": Map, "xlsx:sheet-order": Array,
             "notes": Text, "blobs": Map}

    def canon(v):
        if isinstance(v, dict):
            return sorted((k, canon(x)) for k, x in v.items())
        if isinstance(v, list):
            return [canon(x) for x in v]
        return repr(v)

    return {name: canon(doc.get(name, type=kind).to_py()) for name, kind in roots.items()}


@pytest.mark.parametrize("seed", range(1, 13))
def test_three_replicas_converge_with_pycrdt(book, seed):
    pycrdt = pycrdt_or_skip()
    rng = random.Random(2000 + seed)
    a, b = Ours(book, 101), Ours(book, 202)
    if seed % 2:
        b.wb.set(1, "D4", "b")
    p = YrsPeer(pycrdt, 303, a.whole())
    exchange(rng, [a, b, p], 40 + seed * 37 % 111)
    views = [yrs_view(pycrdt, r.whole()) for r in (a, b, p)]
    assert views[0] == views[1] == views[2]
    assert_workbooks_agree(book, a, b)
