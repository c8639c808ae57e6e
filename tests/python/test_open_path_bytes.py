"""open_path reads the file itself: whatever its size, it must open exactly
as open() of the same bytes does, and a save must find the same source."""
import os
import random

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

MIB = 1 << 20


def outcome(opener):
    try:
        return ("opened", opener())
    except Exception as e:  # the same failure either way is what counts
        return (type(e).__name__, str(e))


@pytest.mark.parametrize("size", [0, 1, 22, MIB - 1, MIB, MIB + 1, 3 * MIB + 7])
def test_bytes_that_are_no_package_fail_alike(tmp_path, size):
    data = random.Random(size).randbytes(size)
    path = tmp_path / "junk.xlsx"
    path.write_bytes(data)
    by_path = outcome(lambda: vx.Workbook.open_path(str(path)))
    by_bytes = outcome(lambda: vx.Workbook.open(data))
    assert by_path[0] != "opened"
    assert by_path == by_bytes


@pytest.fixture(scope="module")
def large_book():
    """Text that does not compress, so the package spans several MiB."""
    rng = random.Random(7)

    def build(book):
        sheet = book.active
        for r in range(1, 2001):
            sheet.cell(r, 1, r)
            sheet.cell(r, 2, "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789") for _ in range(2500)))

    return xlsx_bytes(build)


def test_a_package_of_several_mib_opens_as_its_bytes_do(tmp_path, large_book):
    assert len(large_book) > 2 * MIB and len(large_book) % MIB != 0
    path = tmp_path / "large.xlsx"
    path.write_bytes(large_book)
    by_path = vx.Workbook.open_path(str(path))
    by_bytes = vx.Workbook.open(large_book)
    for address in ("A1", "B1", "A600", "B777", "B2000"):
        assert by_path.value(0, address) == by_bytes.value(0, address)
    assert by_path.save() == by_bytes.save()
    # An edit keeps the other rows' source bytes: both must find the same source.
    by_path.set(0, "A5", "99")
    by_bytes.set(0, "A5", "99")
    assert by_path.save() == by_bytes.save()
    # The file may change once it is open; the workbook keeps what it read.
    os.truncate(path, 0)
    assert by_path.save() == by_bytes.save()
