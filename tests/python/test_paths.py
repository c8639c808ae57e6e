"""open_path and save_path on paths that are not plain files: special files
are refused and left as they were, symbolic links are followed to the file
they finally name, and an error names the call that failed."""
import errno
import os
import socket
import stat

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

LARGEST_PACKAGE = 2 * 536870912


@pytest.fixture(scope="module")
def book_bytes():
    return xlsx_bytes(lambda book: book.active.__setitem__("A1", 7))


def make_fifo(d):
    p = d / "pipe"
    os.mkfifo(p)
    return p


def make_socket(d):
    p = d / "sock"
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(p))
    s.close()
    return p


def device_node(name, minor):
    # A character device node with the numbers of a memory device (1, minor),
    # made in the temporary folder: needs the right to make device nodes.
    def make(d):
        p = d / name
        try:
            os.mknod(p, 0o600 | stat.S_IFCHR, os.makedev(1, minor))
        except PermissionError:
            pytest.skip("making a device node needs CAP_MKNOD")
        return p

    return make


make_device = device_node("null", 3)
make_zero_device = device_node("zero", 5)


def make_dir(d):
    p = d / "folder"
    p.mkdir()
    return p


def link_to(make):
    def build(d):
        target = make(d)
        link = d / "link"
        link.symlink_to(target)
        return link

    return build


def snapshot(p):
    st = os.lstat(p)
    return (stat.S_IFMT(st.st_mode), st.st_ino, st.st_size, st.st_mtime_ns)


SPECIAL = [
    ("fifo", make_fifo, None),
    ("socket", make_socket, None),
    ("device", make_device, None),
    ("directory", make_dir, errno.EISDIR),
    ("link to fifo", link_to(make_fifo), None),
    ("link to device", link_to(make_device), None),
]


@pytest.mark.parametrize("kind, make, code", SPECIAL, ids=[row[0] for row in SPECIAL])
def test_save_path_refuses_special_targets_untouched(tmp_path, book_bytes, kind, make, code):
    wb = vx.Workbook.open(book_bytes)
    target = make(tmp_path)
    before = {p.name: snapshot(p) for p in tmp_path.iterdir()}
    with pytest.raises(OSError) as info:
        wb.save_path(str(target))
    if code is not None:
        assert info.value.errno == code
    assert info.value.filename == str(target)
    after = {p.name: snapshot(p) for p in tmp_path.iterdir()}
    assert after == before  # nothing replaced, no temporary file left behind


OPEN_REFUSED = [
    ("fifo", make_fifo, None),  # without a writer: must not block
    ("socket", make_socket, None),
    ("zero device", make_zero_device, None),  # endless: must not be read
    ("directory", make_dir, errno.EISDIR),
    ("link to fifo", link_to(make_fifo), None),
]


@pytest.mark.parametrize("kind, make, code", OPEN_REFUSED, ids=[row[0] for row in OPEN_REFUSED])
def test_open_path_reads_regular_files_only(tmp_path, kind, make, code):
    target = make(tmp_path)
    with pytest.raises(OSError) as info:
        vx.Workbook.open_path(str(target))
    if code is not None:
        assert info.value.errno == code
    assert info.value.filename == str(target)


def test_open_path_refuses_a_file_larger_than_any_package_before_reading(tmp_path):
    big = tmp_path / "big.xlsx"
    with open(big, "wb") as f:
        f.truncate(LARGEST_PACKAGE + 1)  # sparse: costs no disk
    with pytest.raises(OSError) as info:
        vx.Workbook.open_path(str(big))
    assert info.value.errno == errno.EFBIG
    assert str(LARGEST_PACKAGE) in info.value.strerror


def test_open_path_follows_a_link_to_a_workbook(tmp_path, book_bytes):
    (tmp_path / "book.xlsx").write_bytes(book_bytes)
    (tmp_path / "link.xlsx").symlink_to("book.xlsx")
    assert vx.Workbook.open_path(str(tmp_path / "link.xlsx")).value(0, "A1") == 7.0


def test_save_path_through_links(tmp_path, book_bytes):
    wb = vx.Workbook.open(book_bytes)
    saved = wb.save()
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()

    # A relative link into another folder: the file there is replaced, the
    # link stays a link, and the temporary file lived beside the target.
    (b / "book.xlsx").write_bytes(b"old")
    (a / "link.xlsx").symlink_to("../b/book.xlsx")
    wb.save_path(str(a / "link.xlsx"))
    assert (a / "link.xlsx").is_symlink()
    assert (b / "book.xlsx").read_bytes() == saved
    assert sorted(p.name for p in a.iterdir()) == ["link.xlsx"]
    assert sorted(p.name for p in b.iterdir()) == ["book.xlsx"]

    # A chain of links, the last one dangling: its target is created.
    (a / "first").symlink_to(a / "second")
    (a / "second").symlink_to(b / "new.xlsx")
    wb.save_path(str(a / "first"))
    assert (b / "new.xlsx").read_bytes() == saved
    assert (a / "first").is_symlink() and (a / "second").is_symlink()

    # A loop of links.
    (a / "loop1").symlink_to(a / "loop2")
    (a / "loop2").symlink_to(a / "loop1")
    with pytest.raises(OSError) as info:
        wb.save_path(str(a / "loop1"))
    assert info.value.errno == errno.ELOOP
    assert (a / "loop1").is_symlink() and (a / "loop2").is_symlink()


@pytest.mark.skipif(not os.path.exists("/proc/version"), reason="no /proc/version")
def test_save_path_names_the_call_that_failed():
    # The file exists and may even be writable; the folder takes no new file,
    # so the failure is the temporary file's, and the message says so.
    before = open("/proc/version", "rb").read()
    wb = vx.Workbook.open(xlsx_bytes(lambda book: None))
    with pytest.raises(OSError) as info:
        wb.save_path("/proc/version")
    assert info.value.filename == "/proc/version"
    if info.value.errno == errno.ENOENT:
        assert "temporary file in /proc" in info.value.strerror
    assert open("/proc/version", "rb").read() == before
