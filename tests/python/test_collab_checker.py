"""Every message of the update checker reaches the caller of apply_update,
and a refused update leaves the workbook, its document and its version as
they were."""
import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

C53 = 1 << 53
EOB1 = "while trying to read more data (expected: 1 bytes), an unexpected end of buffer was reached"


class B:
    def __init__(self):
        self.v = bytearray()

    def u(self, x):
        while True:
            b = x & 0x7F
            x >>= 7
            self.v.append(b | 0x80 if x else b)
            if not x:
                return self

    def raw(self, *bs):
        self.v.extend(bs)
        return self

    def str(self, s):
        data = s.encode()
        self.u(len(data))
        self.v.extend(data)
        return self

    def run(self, client, clock, blocks=1):
        return self.u(1).u(blocks).u(client).u(clock)

    def any_item(self, n):
        return self.raw(0x08, 1).str("r").u(n)

    def bytes(self):
        return bytes(self.v)


def deep(levels):
    b = B().run(1, 0).any_item(1)
    for _ in range(levels):
        b.raw(117, 1)
    return b.raw(126, 0).bytes()


def many_gc_blocks(n):
    b = B().run(1, 0, n)
    for _ in range(n):
        b.raw(0).u(1)
    return b.u(0).bytes()


def many_delete_ranges(n):
    b = B().u(0).u(1).u(1).u(n)
    for i in range(n):
        b.u(2 * i).u(1)
    return b.bytes()


CASES = [
    (b"", EOB1),
    (B().u(65537).bytes(), "update contains too many clients"),
    (B().u(1).u(0).bytes(), "update contains an empty client block set"),
    (B().u(1).u(5).u(1).bytes(), "update contains too many blocks"),
    (B().run(C53, 0).bytes(), "client ID exceeds the 53-bit Yjs limit"),
    (B().run(1, 2147483648).bytes(), "clock exceeds the supported i32 range"),
    (B().run(1, 2147483647).raw(0).u(1).u(0).bytes(), "clock exceeds the supported i32 range"),
    (B().run(1, 0).raw(0).u(0).bytes(), "update contains an empty GC block"),
    (B().run(1, 0).raw(10).u(0).bytes(), "update contains an empty skip block"),
    (B().run(1, 0).raw(0x0B).bytes(), "update contains an unsupported block type"),
    (B().run(1, 0).raw(0x08, 2).bytes(), "update contains invalid parent info"),
    (B().run(1, 0).raw(0x07, 1).str("r").raw(7).bytes(), "update contains an unsupported shared type"),
    (B().run(1, 0).any_item(1).raw(115).u(0).bytes(), "while reading, an unexpected value was found"),
    (B().run(1, 0).any_item(1).raw(117, 5).bytes(), "update array length exceeds its payload"),
    (B().run(1, 0).any_item(1).raw(118, 5).bytes(), "update map length exceeds its payload"),
    (deep(64), "update value nesting exceeds 64 levels"),
    (B().run(1, 0).any_item(1).raw(119, 10, 97, 98, 99).bytes(),
     "while trying to read more data (expected: 10 bytes), an unexpected end of buffer was reached"),
    (B().run(1, 0).any_item(1).raw(119, 2, 0xC3, 0x28).u(0).bytes(), "invalid utf-8 sequence of 1 bytes from index 0"),
    (B().run(1, 0).any_item(1).raw(119, 2, 97, 0xE2).u(0).bytes(), "incomplete utf-8 byte sequence from index 1"),
    (bytes([0x80, 0x00, 0]), "failed to decode variable length integer"),
    (B().u(0).u(65537).bytes(), "update delete set contains too many clients"),
    (B().u(0).u(1).u(C53).bytes(), "client ID exceeds the 53-bit Yjs limit"),
    (B().u(0).u(1).u(1).u(9).bytes(), "update contains too many delete ranges"),
    (B().u(0).u(1).u(1).u(1).u(0).u(0).bytes(), "update contains an empty delete range"),
    (B().u(0).u(1).u(1).u(1).u(2147483647).u(1).bytes(), "clock exceeds the supported i32 range"),
    (B().u(0).u(1).u(1).u(1).u(2147483647).u(4294967295).bytes(), "delete range clock overflows u32"),
    (bytes([0, 0, 0]), "update contains trailing bytes"),
]


@pytest.fixture(scope="module")
def data():
    def build(book):
        book.active["A1"] = 1
        book.active["A2"] = "=A1*2"

    return xlsx_bytes(build)


@pytest.fixture(scope="module")
def wb(data):
    w = vx.Workbook.open_collaborative(data, client_id=31)
    w.set(0, "A1", "5")  # past the bootstrap state: the general road
    return w


@pytest.mark.parametrize("update, text", CASES, ids=[t for _, t in CASES])
def test_checker_message_reaches_caller(wb, update, text):
    doc, version, sv = wb.state_as_update(), wb.version(), wb.state_vector()
    with pytest.raises(vx.InvalidUpdateError) as e:
        wb.apply_update(update)
    assert str(e.value).endswith(": " + text)
    assert (wb.state_as_update(), wb.version(), wb.state_vector(), wb.value(0, "A2")) == (doc, version, sv, 10)


@pytest.mark.parametrize(
    "update, text",
    [
        (many_gc_blocks(1_000_001), "update contains too many blocks"),
        (many_delete_ranges(1_000_001), "update contains too many delete ranges"),
    ],
    ids=["blocks", "delete ranges"],
)
def test_peer_caps(data, update, text):
    # On the first-sync road too: the general road reports what it refuses.
    fresh = vx.Workbook.open_collaborative(data, client_id=32)
    version = fresh.version()
    with pytest.raises(vx.InvalidUpdateError) as e:
        fresh.apply_update(update)
    assert str(e.value).endswith(": " + text) and fresh.version() == version


def test_value_caps():
    b = B().run(1, 0).any_item(1_000_001)
    b.v.extend(bytes([126]) * 1_000_001)
    wb = vx.Workbook.open_collaborative(xlsx_bytes(lambda book: None), client_id=33)
    with pytest.raises(vx.InvalidUpdateError, match="update contains too many values"):
        wb.apply_update(b.u(0).bytes())


def test_library_refusals_and_hydration_failures(data):
    wb = vx.Workbook.open_collaborative(data, client_id=34)
    wb.set(0, "B1", "x")
    doc, version = wb.state_as_update(), wb.version()
    # A well-formed update that puts a number into the sheet order.
    bad_order = B().run(9, 0).raw(0x08, 1).str("xlsx:sheet-order").u(1).raw(125, 5).u(0).bytes()
    with pytest.raises(vx.CollaborativeStateError, match="sheet order contains a non-string key"):
        wb.apply_update(bad_order)
    assert wb.state_as_update() == doc and wb.version() == version
    # Text in the sheet order is refused at its first element, not read as
    # one key per character.
    long_text = B().run(9, 0).raw(0x04, 1).str("xlsx:sheet-order").str("x" * 2_000_000).u(0).bytes()
    with pytest.raises(vx.CollaborativeStateError, match="sheet order contains a non-string key"):
        wb.apply_update(long_text)
    assert wb.state_as_update() == doc and wb.version() == version
    # A root the workbook never reads is held and relayed, the cells untouched.
    foreign = B().run(9, 0).raw(0x08, 1).str("elsewhere").u(1).raw(119).str("v").u(0).bytes()
    wb.apply_update(foreign)
    assert wb.value(0, "B1") == "x"
    other = vx.Workbook.open_collaborative(data, client_id=35)
    other.apply_update(wb.state_as_update())
    assert foreign[1:-1] in other.state_as_update() and other.value(0, "B1") == "x"  # its run, as sent
