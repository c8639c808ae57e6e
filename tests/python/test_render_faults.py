"""Pictures that must show the data: row edges, merges over hidden rows and
columns, chart axes of extreme values."""
import math

import pytest
from openpyxl.styles import Alignment, Border, PatternFill, Side

import _vantreo_xlsx as vx
from conftest import xlsx_bytes
from test_render import decode_png


def open_built(build):
    return vx.Workbook.open(xlsx_bytes(build))


# openpyxl declares a 15-point default over an 11-point font, so 28-point rows
# are rescaled to 26 points: 34.667 pixels each, 208 for six.
@pytest.mark.parametrize("scale, height", [(0.5, 104), (1.0, 208), (2.0, 416)])
@pytest.mark.parametrize("rng", ["A1:A6", "A3:A8"])
def test_rows_add_up_to_whole_pixels(rng, scale, height):
    def build(book):
        s = book.active
        for r in range(1, 10):
            s.row_dimensions[r].height = 28

    png = open_built(build).render_png(0, range=rng, scale=scale)
    assert png.height == height
    assert decode_png(png.bytes)[1] == height


def pixel_box(rows, hit):
    """(left, top, right, bottom) of the pixels for which `hit` holds, or None."""
    found = [(x, y) for y, row in enumerate(rows) for x, p in enumerate(row) if hit(p)]
    if not found:
        return None
    xs, ys = [x for x, _ in found], [y for _, y in found]
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


# A2:C4 merged with a fill and centred text, under a row of 20 pixels: with
# its first column or first row hidden, the merge is drawn over what of it
# shows, its text centred there.
@pytest.mark.parametrize(
    "hide, width, height",
    [("column A", 128, 60), ("row 2", 192, 40), ("both", 128, 40), ("neither", 192, 60)],
)
def test_a_merge_shows_over_its_visible_cells(hide, width, height):
    def build(book):
        s = book.active
        s["A2"] = "MMMM"
        s["A2"].fill = PatternFill("solid", fgColor="FF0000")
        s["A2"].alignment = Alignment(horizontal="center", vertical="center")
        s.merge_cells("A2:C4")
        if hide in ("column A", "both"):
            s.column_dimensions["A"].hidden = True
        if hide in ("row 2", "both"):
            s.row_dimensions[2].hidden = True

    rows = decode_png(open_built(build).render_png(0, range="A1:D5").bytes)[2]
    # The fill inside the gridlines drawn over it.
    fill = pixel_box(rows, lambda p: p[:3] == (255, 0, 0))
    assert fill == (1, 21, width - 1, 20 + height - 1)
    ink = pixel_box(rows, lambda p: max(p[:3]) < 128)
    assert ink is not None
    assert abs((ink[0] + ink[2]) / 2 - width / 2) < 3
    assert 20 < ink[1] < ink[3] < 20 + height


# A merge of centred text on a fill, cut by where the picture starts or
# crossed by a frozen boundary, is drawn over the part of it that shows (in
# picture pixels, rows of 20 and columns of 64; gridlines and the frozen
# divider drawn over the fill), its text centred there. Its blue left and top
# borders are drawn only where its own edges show.
@pytest.mark.parametrize(
    "merge, freeze, rng, shown, cut",
    [
        ("A2:C4", None, "B3:E6", (0, 0, 128, 40), "left top"),  # the range starts inside the merge
        ("A2:C4", "B1", "A1:F6", (0, 20, 192, 80), ""),  # a frozen column through it
        ("B2:D4", "C1", "A1:F6", (64, 20, 256, 80), ""),  # frozen boundary in its middle
        ("C2:E4", "B1", "D1:G6", (64, 20, 192, 80), "left"),  # the range starts inside it, beside a frozen column
    ],
)
def test_a_cut_merge_shows_its_fill_and_text_where_it_shows(merge, freeze, rng, shown, cut):
    def build(book):
        s = book.active
        first = merge.split(":")[0]
        s[first] = "MMMM"
        s[first].fill = PatternFill("solid", fgColor="FF0000")
        s[first].alignment = Alignment(horizontal="center", vertical="center")
        s.merge_cells(merge)
        # Set after the merge, so openpyxl stores no bordered cells in its rows.
        s[first].border = Border(left=Side("thick", color="0000FF"), top=Side("thick", color="0000FF"))
        s["H8"] = "x"
        if freeze:
            s.freeze_panes = freeze

    rows = decode_png(open_built(build).render_png(0, range=rng).bytes)[2]
    fill = pixel_box(rows, lambda p: p[:3] == (255, 0, 0))
    assert fill is not None
    assert all(abs(a - b) <= 3 for a, b in zip(fill, shown)), fill
    ink = pixel_box(rows, lambda p: max(p[:3]) < 128 and p[:3] != (0x8A, 0x8A, 0x8A))
    assert ink is not None
    assert abs((ink[0] + ink[2]) / 2 - (shown[0] + shown[2]) / 2) < 3
    assert shown[1] < ink[1] < ink[3] < shown[3]
    x0, y0, x1, y1 = shown
    mid_x, mid_y = (x0 + x1) // 2, (y0 + y1) // 2
    blue = (0, 0, 255)
    assert (rows[mid_y][x0][:3] == blue) == ("left" not in cut)
    assert (rows[y0][mid_x + 20][:3] == blue) == ("top" not in cut)
