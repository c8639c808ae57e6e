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
