"""Pictures that must show the data: row edges, merges over hidden rows and
columns, chart axes of extreme values."""
import math

import pytest
from openpyxl.styles import Alignment, PatternFill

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
