"""Workbook.render_png: argument checks, caps, picture sizes and pixels."""
import io
import math
import struct
import threading
import zipfile
import zlib

import pytest
from openpyxl.styles import Alignment, Border, Font, PatternFill, Side

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

DEFAULT_COL = 64.01171875
# openpyxl declares a 15-point default row height, so a row holding an
# 11-point cell takes the automatic 14 points and an empty row 15.
CELL_ROW = 14 * 4 / 3
EMPTY_ROW = 20.0


def decode_png(data, max_rows=None):
    """(width, height, rows of RGBA tuples) of an 8-bit RGBA PNG; only the
    first `max_rows` rows are decoded when given."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, chunks = 8, []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos : pos + 4])
        kind = data[pos + 4 : pos + 8]
        body = data[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        assert zlib.crc32(kind + body) == crc
        chunks.append((kind, body))
        pos += 12 + length
    kinds = [k for k, _ in chunks]
    assert kinds[0] == b"IHDR" and kinds[-1] == b"IEND"
    assert set(kinds) == {b"IHDR", b"IDAT", b"IEND"}
    width, height, depth, ctype, comp, filt, inter = struct.unpack(">IIBBBBB", chunks[0][1])
    assert (depth, ctype, comp, filt, inter) == (8, 6, 0, 0, 0)
    raw = zlib.decompress(b"".join(b for k, b in chunks if k == b"IDAT"))
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height if max_rows is None else min(max_rows, height)):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride if ftype else 0):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + ((a + b) >> 1)) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i : i + 4]) for i in range(0, stride, 4)])
        prev = line
    return width, height, rows


def open_built(build):
    return vx.Workbook.open(xlsx_bytes(build))


@pytest.fixture(scope="module")
def styled():
    def build(book):
        s = book.active
        s.title = "S"
        s["A1"] = "title"
        s["B2"] = "red"
        s["B2"].fill = PatternFill("solid", fgColor="FF0000")
        s["A5"] = "edge"
        s["A5"].border = Border(left=Side("thick", color="0000FF"))
        s["B7"] = 7
        s["C9"] = 1234567890123
        s["A12"] = "link"
        s["A12"].hyperlink = "https://example.com"

    return open_built(build)


def test_default_view_is_a1_z50_for_an_empty_sheet():
    wb = open_built(lambda book: None)
    png = wb.render_png(0)
    assert (png.width, png.height) == (math.ceil(26 * DEFAULT_COL), 1000)
    w, h, rows = decode_png(png.bytes, max_rows=12)
    assert (w, h) == (png.width, png.height)
    assert all(px[3] == 255 for row in rows[:5] for px in row)
    assert rows[10][10] == (255, 255, 255, 255)  # inside A1, away from gridlines


def test_used_range_and_explicit_range_sizes(styled):
    small = styled.render_png(0, range="A1:B2")
    assert (small.width, small.height) == (math.ceil(2 * DEFAULT_COL), math.ceil(2 * CELL_ROW))
    # Corners in either order give the same picture.
    assert styled.render_png(0, range="B5:A1").bytes == styled.render_png(0, range="A1:B5").bytes
    png = styled.render_png(0)  # used range A1:C12, six rows with cells
    height = 6 * CELL_ROW + 6 * EMPTY_ROW
    assert (png.width, png.height) == (math.ceil(3 * DEFAULT_COL), math.ceil(height))
    # Scale 2 with max_width 100 crops the view to 50 sheet pixels.
    cropped = styled.render_png(0, scale=2, max_width=100)
    assert (cropped.width, cropped.height) == (100, math.ceil(2 * height))
    assert styled.render_png(0, max_width=10_000).width == png.width
    tiny = styled.render_png(0, scale=1e-40)
    assert (tiny.width, tiny.height) == (1, 1)


def test_fill_gridline_border_and_divider_pixels(styled):
    _, _, rows = decode_png(styled.render_png(0, range="A1:D12").bytes)
    assert rows[30][96] == (255, 0, 0, 255)  # inside the red B2
    assert rows[90][0] == (0, 0, 255, 255)  # thick blue left border of A5
    _, _, rows2 = decode_png(styled.render_png(0, range="A1:D12", scale=2).bytes)
    assert rows2[37][10] == (212, 212, 212, 255)  # gridline under row 1 (y = 37.33), two pixels wide


def test_frozen_pane_divider():
    def build(book):
        s = book.active
        s.freeze_panes = "B2"
        s["C3"] = 1

    wb = open_built(build)
    _, _, rows = decode_png(wb.render_png(0, range="A1:E10").bytes)
    assert rows[100][64] == (138, 138, 138, 255)
    assert rows[20][200] == (138, 138, 138, 255)


def with_theme_hlink(data, rgb):
    """The package with the theme's hyperlink colour replaced."""
    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as dst:
        for info in src.infolist():
            body = src.read(info.filename)
            if info.filename == "xl/theme/theme1.xml":
                body = body.replace(b'<a:hlink>\n        <a:srgbClr val="0000FF"/>',
                                    b'<a:hlink>\n        <a:srgbClr val="' + rgb + b'"/>')
            dst.writestr(info, body)
    return out.getvalue()


def test_hyperlink_text_takes_the_theme_link_colour():
    def build(book):
        s = book.active
        s["A1"] = "link"
        s["A1"].font = Font(color="FF0000")
        s["A1"].hyperlink = "https://example.com"

    wb = vx.Workbook.open(with_theme_hlink(xlsx_bytes(build), b"0563C1"))
    _, _, rows = decode_png(wb.render_png(0, range="A1", scale=4).bytes)
    colours = {px for row in rows for px in row}
    # The link colour wins over the font's red; the underline is several pixels thick.
    assert (5, 99, 193, 255) in colours
    assert (255, 0, 0, 255) not in colours


def ink_columns(rows, y0, y1, x0, x1):
    return [x for x in range(x0, x1) if any(rows[y][x][0] < 128 for y in range(y0, y1))]


def test_numbers_are_right_aligned_and_a_wide_number_fills_its_cell(styled):
    _, _, rows = decode_png(styled.render_png(0, range="A1:D12").bytes)
    # 7 in B7: ink ends two pixels inside the right edge of column B.
    ink = ink_columns(rows, 122, 138, 66, 126)
    assert ink and ink[0] > 96 and 120 <= ink[-1] <= 126
    # 1234567890123 in C9 does not fit: its scientific form fills the cell.
    wide = ink_columns(rows, 162, 178, 130, 190)
    assert wide and wide[0] < 140 and wide[-1] > 180


def test_renders_are_deterministic_and_threads_agree(styled):
    first = styled.render_png(0, scale=1.5).bytes
    assert styled.render_png(0, scale=1.5).bytes == first
    results = [None] * 8

    def work(i):
        results[i] = styled.render_png(0, scale=1.5).bytes

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == first for r in results)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"scale": 0.0}, vx.RenderError, "scale must be a positive number, got 0"),
        ({"scale": -1.0}, vx.RenderError, "scale must be a positive number, got -1"),
        ({"scale": math.inf}, vx.RenderError, "scale must be a positive number, got inf"),
        ({"scale": math.nan}, vx.RenderError, "scale must be a positive number, got NaN"),
        ({"max_width": 0}, vx.RangeError, "viewport must have finite positive dimensions"),
        ({"range": "A1:XFD1"}, vx.RenderError,
         "requested render is 1048768x20px, exceeds the 16384px per-side cap; narrow the range or lower scale"),
        ({"range": "A1:BM205"}, vx.RenderError,
         "requested render is 4161x4100px, exceeds the 16777216-pixel allocation cap; narrow the range or lower scale"),
        # Only cells with area count: not the row and column that start on the range's far edges.
        ({"range": "A1:WB600", "scale": 0.1}, vx.RangeError,
         "requested viewport spans 360000 cells, exceeds the 250000-cell display-list cap"),
        ({"range": "A1:ALL300", "scale": 0.01}, vx.RangeError,
         "requested viewport spans 300000 cells, exceeds the 250000-cell display-list cap"),
    ],
)
def test_limits_and_messages(kwargs, exc, text):
    empty = open_built(lambda book: None)
    with pytest.raises(exc) as info:
        empty.render_png(0, **kwargs)
    assert str(info.value) == text


def test_side_cap_is_inclusive():
    wb = open_built(lambda book: None)
    # 256 default columns are 16,387 pixels; a max_width of 16,384 passes.
    assert wb.render_png(0, range="A1:IV1", max_width=16384).width == 16384
    with pytest.raises(vx.RenderError, match="16385x20px"):
        wb.render_png(0, range="A1:IV1", max_width=16385)


def test_argument_errors_come_first(styled):
    with pytest.raises(vx.RangeError, match="invalid range"):
        styled.render_png(0, range="A1:XFE1", scale=0.0)
    with pytest.raises(TypeError, match="not bool"):
        styled.render_png(True, range="nonsense", scale=0.0)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        styled.render_png(0, max_width=-1)
    with pytest.raises(OverflowError):
        styled.render_png(0, max_height=2**32)
    with pytest.raises(TypeError):
        styled.render_png(0, scale=None)
    with pytest.raises(Exception, match="out of range"):
        styled.render_png(5)


def test_frozen_cells_count_towards_the_display_cap_where_they_are_drawn():
    def build(book):
        book.active.freeze_panes = "A401"

    wb = open_built(build)
    # The 400 frozen rows sit above the range's 2 rows in the picture: 402
    # rows times the view's 624 columns.
    with pytest.raises(vx.RangeError, match="spans 250848 cells"):
        wb.render_png(0, range="A1001:WZ1002", scale=0.01)
    assert wb.render_png(0, range="A1001:WB1002", scale=0.01).width == math.ceil(600 * DEFAULT_COL * 0.01)
    # Frozen rows that start below the picture are not drawn and count nothing.
    assert wb.render_png(0, range="A1:WZ2", scale=0.01).height == 1


@pytest.mark.parametrize("pane", ["ZZ1000", "XFD1048576"])
def test_a_frozen_pane_beyond_the_view_costs_nothing(pane):
    def build(frozen):
        def fill(book):
            s = book.active
            s["A1"], s["B2"] = "a", 2
            s["B1"].fill = PatternFill("solid", fgColor="FF0000")
            if frozen:
                s.freeze_panes = pane
        return fill

    png = open_built(build(True)).render_png(0, range="A1:B2")
    assert (png.width, png.height) == (math.ceil(2 * DEFAULT_COL), math.ceil(2 * CELL_ROW))
    assert png.bytes == open_built(build(False)).render_png(0, range="A1:B2").bytes


@pytest.mark.parametrize("width", [1, 8.43, 20, 50])
def test_fills_at_the_sheet_right_edge_beside_a_frozen_column(width):
    # Single-precision edges near 1.05 million pixels: the scrolled pane must
    # start at the range's first column, not in a sliver of the one before.
    def build(book):
        s = book.active
        s.freeze_panes = "B1"
        s.column_dimensions["XEA"].width = width
        for ref in ("XEX1", "XEY1"):
            s[ref].fill = PatternFill("solid", fgColor="FF0000")

    png = open_built(build).render_png(0, range="XEY1:XFD5")
    assert png.width == math.ceil(7 * DEFAULT_COL)
    _, _, rows = decode_png(png.bytes, max_rows=10)
    assert rows[8][30] == (255, 255, 255, 255)  # column A, frozen
    assert rows[8][100] == (255, 0, 0, 255)  # XEY, the first column of the scrolled pane


def hidden_tail(hide_rows):
    """A table in A1:F30 with every column after F hidden (one <col> element),
    and with `hide_rows` the rows 31 to 2,000 hidden too."""

    def build(book):
        s = book.active
        for r in range(1, 31):
            for c in range(1, 7):
                s.cell(row=r, column=c, value=r * c)
        s.cell(row=2000, column=1, value="hidden")
        s.column_dimensions.group("G", "XFD", hidden=True)
        for r in range(31, 2001) if hide_rows else ():
            s.row_dimensions[r].hidden = True

    return build


def test_hidden_rows_and_columns_count_nothing_towards_the_display_cap():
    plain = open_built(hidden_tail(False)).render_png(0, range="A1:F30")
    assert (plain.width, plain.height) == (math.ceil(6 * DEFAULT_COL), math.ceil(30 * CELL_ROW))
    hidden = open_built(hidden_tail(True))
    # The columns G:XFD and the rows 31:2000 take no pixels and count no cells.
    assert hidden.render_png(0, range="A1:XFD30").bytes == plain.bytes
    assert hidden.render_png(0, range="A1:F2000").bytes == plain.bytes
    assert hidden.render_png(0).bytes == plain.bytes
    # 30 + 48,000 shown rows of 6 shown columns.
    with pytest.raises(vx.RangeError, match="spans 288180 cells"):
        hidden.render_png(0, range="A1:XFD50000", scale=0.01)


def test_png_write_replaces_the_target(tmp_path, styled):
    png = styled.render_png(0, range="A1:B2")
    target = tmp_path / "out.png"
    target.write_bytes(b"old")
    png.write(target)
    assert target.read_bytes() == png.bytes
    assert [p.name for p in tmp_path.iterdir()] == ["out.png"]


def test_long_shared_text_in_many_cells_stays_cheap():
    long_text = "lorem ipsum " * 20000

    def build(book):
        s = book.active
        for r in range(1, 201):
            s.cell(row=r, column=1, value=long_text)
            s.cell(row=r, column=3, value=long_text).alignment = Alignment(horizontal="right")

    wb = open_built(build)
    png = wb.render_png(0, range="A1:D200")
    assert png.height == math.ceil(200 * CELL_ROW)


def test_workbook_stays_usable_for_reads_while_rendering(styled):
    # The shared borrow: a read during a render from another thread works.
    errors = []

    def render():
        try:
            for _ in range(5):
                styled.render_png(0, scale=2)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    t = threading.Thread(target=render)
    t.start()
    for _ in range(50):
        styled.sheet_names
    t.join()
    assert not errors


def table_rows(rows, styled_rows=0):
    """A sheet like the big-workbook benchmarks: 20 columns, every fourth a word,
    the rest numbers; the first `styled_rows` rows styled over 26 columns."""

    def build(book):
        s = book.active
        for r in range(1, rows + 1):
            s.append([f"word{(r * 7 + c) % 500:04d}" if c % 4 == 3 else (r * 37 + c * 11) % 1000 / 7 for c in range(20)])
        for r in range(1, styled_rows + 1):
            for c in range(1, 27):
                cell = s.cell(row=r, column=c)
                if r == 1:
                    cell.font = Font(bold=True)
                    cell.fill = PatternFill("solid", fgColor="DDEBF7")
                elif c % 5 == 0:
                    cell.number_format = "0.00%"
                if c == 2:
                    cell.border = Border(left=Side("thin"))

    return build


@pytest.mark.parametrize("rng, styled_rows", [("A1:T50", 0), ("A1:Z50", 50)], ids=["A1:T50", "styled 26x50"])
def test_a_range_draws_only_what_it_holds(rng, styled_rows):
    # The same range of a 2,000-row sheet and of the same sheet cut to the
    # range: the rest of the sheet changes nothing in the picture.
    whole = open_built(table_rows(2000, styled_rows))
    cut = open_built(table_rows(50, styled_rows))
    png = whole.render_png(0, range=rng)
    assert png.bytes == cut.render_png(0, range=rng).bytes
    w, h, rows = decode_png(png.bytes, max_rows=40)
    assert (w, h) == (png.width, png.height)
    assert any(px != (255, 255, 255, 255) for px in rows[30])


def test_pictures_follow_edits_above_and_below_the_range():
    # An edit that makes a row taller shifts every row below it; the edited
    # workbook draws what the same workbook saved and opened again draws.
    wb = open_built(table_rows(2000))
    wb.render_png(0, range="A1951:T2000")
    wb.set_style(0, "C10", font_size=20)
    wb.set(0, "B1990", "late")
    reopened = vx.Workbook.open(wb.save())
    for rng in ("A1:T50", "A1951:T2000"):
        assert wb.render_png(0, range=rng).bytes == reopened.render_png(0, range=rng).bytes, rng
    assert wb.render_png(0, range="A1:T50").height > math.ceil(50 * CELL_ROW)


@pytest.mark.parametrize("hidden_value, shown_value", [(None, None), ("blocks", " ")], ids=["free", "blocked"])
def test_text_overflows_across_hidden_columns_as_if_they_were_not_there(hidden_value, shown_value):
    # A1's text over a hidden B draws what it draws over a sheet without B,
    # whose B holds what stops the overflow or not.
    def build(hide):
        def fill(book):
            s = book.active
            s["A1"] = "a long text that overflows well past two columns"
            s["B1"] = hidden_value if hide else shown_value
            if hide:
                s.column_dimensions["B"].hidden = True
        return fill

    hidden = open_built(build(True)).render_png(0, range="A1:D2")
    assert hidden.bytes == open_built(build(False)).render_png(0, range="A1:C2").bytes


def test_a_sheet_whose_rows_are_all_hidden_is_an_empty_picture():
    def build(book):
        s = book.active
        s["A1"], s["B2"] = "a", 2
        for r in (1, 2):
            s.row_dimensions[r].hidden = True

    png = open_built(build).render_png(0)
    assert (png.width, png.height) == (math.ceil(2 * DEFAULT_COL), 1)
    _, _, rows = decode_png(png.bytes)
    assert set(rows[0]) == {(255, 255, 255, 255)}
