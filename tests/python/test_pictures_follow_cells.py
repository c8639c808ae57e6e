"""Pictures show the rows and columns asked for and the values the cells hold
now: frozen panes before a range, charts drawn from edited cells, cleared and
hidden series, points outside fixed axes and pie legends."""
import io

import openpyxl
import pytest
from openpyxl.chart import AreaChart, BarChart, LineChart, PieChart, Reference, ScatterChart, Series
from openpyxl.chart.label import DataLabelList
from openpyxl.styles import PatternFill

import _vantreo_xlsx as vx
from chart_caches import with_chart_caches
from test_render import decode_png

GRID = {(212, 212, 212), (138, 138, 138), (255, 255, 255)}


def painted_book(freeze, hidden_rows=()):
    """A1:H10 filled with a colour per cell: red = 20 x row, green = 20 x column."""
    book = openpyxl.Workbook()
    s = book.active
    for r in range(1, 11):
        for c in range(1, 9):
            s.cell(row=r, column=c).fill = PatternFill("solid", fgColor=f"{r * 20:02X}{c * 20:02X}64")
    for r in hidden_rows:
        s.row_dimensions[r].hidden = True
    if freeze:
        s.freeze_panes = freeze
    out = io.BytesIO()
    book.save(out)
    return vx.Workbook.open(out.getvalue())


def runs(pixels):
    """The fills met along a line of pixels, in order, each once per run."""
    out = []
    for p in pixels:
        rgb = p[:3]
        if rgb in GRID or rgb[2] != 0x64:
            continue
        if not out or out[-1] != rgb:
            out.append(rgb)
    return out


# Every row and column of the range that the sheet shows is drawn, after the
# frozen ones: none of the range hides under the frozen pane.
@pytest.mark.parametrize(
    "freeze, rng, hidden, rows, cols",
    [
        ("A2", "A5:D8", (), [1, 5, 6, 7, 8], [1, 2, 3, 4]),
        ("B3", "A3:D8", (), [1, 2, 3, 4, 5, 6, 7, 8], [1, 2, 3, 4]),
        ("B3", "C5:E6", (), [1, 2, 5, 6], [1, 3, 4, 5]),
        ("A5", "A2:B8", (), [1, 2, 3, 4, 5, 6, 7, 8], [1, 2]),
        ("A3", "A1:B2", (), [1, 2], [1, 2]),
        ("A2", "A5:D8", (6,), [1, 5, 7, 8], [1, 2, 3, 4]),
        (None, "B2:C3", (), [2, 3], [2, 3]),
    ],
)
def test_a_range_shows_all_its_rows_after_the_frozen_ones(freeze, rng, hidden, rows, cols):
    png = painted_book(freeze, hidden).render_png(0, range=rng)
    _, height, picture = decode_png(png.bytes)
    down = runs(row[6] for row in picture)
    across = runs(picture[5])
    assert [p[0] // 20 for p in down] == rows
    assert [p[1] // 20 for p in across] == cols


def chart_bytes(kind, header, rows, configure=None, hide_columns=(), colours=None):
    """A chart of `kind` over columns B.. of the table, categories (or x
    values) in column A, with the caches a saved workbook carries."""
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.append(header)
    for row in rows:
        sheet.append(list(row))
    n, width = len(rows) + 1, len(header)
    chart = {"column": BarChart, "line": LineChart, "pie": PieChart, "scatter": ScatterChart, "area": AreaChart}[kind]()
    if kind == "scatter":
        xs = Reference(sheet, min_col=1, min_row=2, max_row=n)
        for c in range(2, width + 1):
            chart.series.append(Series(Reference(sheet, min_col=c, min_row=1, max_row=n), xs, title_from_data=True))
    else:
        chart.add_data(Reference(sheet, min_col=2, max_col=width, min_row=1, max_row=n), titles_from_data=True)
        chart.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=n))
    for s, rgb in zip(chart.series, colours or ()):
        s.graphicalProperties.solidFill = rgb
        s.graphicalProperties.line.solidFill = rgb
    for col in hide_columns:
        sheet.column_dimensions[col].hidden = True
    # Rows of one height whatever they hold, so pictures compare pixel for pixel.
    for r in range(1, 25):
        sheet.row_dimensions[r].height = 15
    if configure:
        configure(chart)
    sheet.add_chart(chart, "J2")
    out = io.BytesIO()
    book.save(out)
    return with_chart_caches(out.getvalue(), sheet)


def picture(data, edits=()):
    wb = vx.Workbook.open(data)
    wb.render_png(0, range="J1:T20")  # drawn once before the edits
    for ref, text in edits:
        wb.set(0, ref, text)
    return wb.render_png(0, range="J1:T20").bytes


# Past 4,096 cells a chart still follows its cells: the edited workbook draws
# what a file saved with the new value draws.
@pytest.mark.parametrize("kind, rows", [("line", 1000), ("scatter", 2100)])
def test_a_big_chart_follows_an_edit_of_a_plotted_cell(kind, rows):
    width = 5 if kind == "line" else 1
    table = [[r + 1] + [(r * (c + 3)) % 17 for c in range(width)] for r in range(rows)]
    header = ["k"] + [f"s{c}" for c in range(width)]
    edited = [row[:] for row in table]
    edited[400][width] = 500  # the last series, read after all the others
    before = picture(chart_bytes(kind, header, table))
    after = picture(chart_bytes(kind, header, table), [("BCDEF"[width - 1] + "402", "500")])
    assert after != before
    assert after == picture(chart_bytes(kind, header, edited))


# Clearing every cell of a series' values, its categories or its name draws
# as a chart saved over those empty cells does.
@pytest.mark.parametrize("kind", ["column", "line", "pie", "scatter"])
@pytest.mark.parametrize("part", ["values", "categories", "name"])
def test_a_cleared_series_draws_as_empty_cells(kind, part):
    header = ["k", "one", "two"]
    table = [[10, 4, 2], [20, 5, 3], [30, 6, 1]]
    cleared = {"values": ["B2", "B3", "B4"], "categories": ["A2", "A3", "A4"], "name": ["B1"]}[part]
    blank_header, blank_table = header[:], [row[:] for row in table]
    for ref in cleared:
        col, row = "AB".index(ref[0]), int(ref[1:])
        if row == 1:
            blank_header[col] = None
        else:
            blank_table[row - 2][col] = None
    live = picture(chart_bytes(kind, header, table), [(ref, "") for ref in cleared])
    assert live == picture(chart_bytes(kind, blank_header, blank_table))
    # A pie of two series shows neither series' name.
    if (kind, part) != ("pie", "name"):
        assert live != picture(chart_bytes(kind, header, table))


# A series whose whole column is hidden leaves the chart: it equals the chart
# drawn without it.
@pytest.mark.parametrize("kind", ["area", "column", "line"])
def test_a_series_in_a_hidden_column_leaves_the_chart(kind):
    table = [[1, 4, 9, 2], [2, 5, 8, 3], [3, 6, 7, 1]]
    colours = ["4472C4", "ED7D31", "A5A5A5"]
    hidden = picture(chart_bytes(kind, ["k", "one", "two", "three"], table, hide_columns=["C"], colours=colours))
    without = [[k, a, b] for k, a, _, b in table]
    assert hidden == picture(chart_bytes(kind, ["k", "one", "three"], without, colours=colours[::2]))


def fixed_axes(chart):
    chart.x_axis.scaling.min, chart.x_axis.scaling.max = 2, 3
    chart.y_axis.scaling.min, chart.y_axis.scaling.max = 0, 6
    for s in chart.series:
        s.graphicalProperties.line.noFill = True
        s.marker.symbol = "circle"
    chart.dataLabels = DataLabelList(showVal=True)


def fixed_value_axis(chart):
    chart.y_axis.scaling.min, chart.y_axis.scaling.max = 0, 6
    for s in chart.series:
        s.graphicalProperties.line.noFill = True
        s.marker.symbol = "circle"
    chart.dataLabels = DataLabelList(showVal=True)


# A point beyond a fixed minimum or maximum is not drawn, nor its label: the
# chart looks as if the point were blank.
@pytest.mark.parametrize(
    "kind, configure, rows, blanked",
    [
        ("scatter", fixed_axes, [[1, 1], [2.5, 2], [2.8, 3]], [[None, None], [2.5, 2], [2.8, 3]]),
        ("line", fixed_value_axis, [[1, 1], [2, 10], [3, 3]], [[1, 1], [2, None], [3, 3]]),
    ],
)
def test_points_outside_a_fixed_axis_are_not_drawn(kind, configure, rows, blanked):
    shown = picture(chart_bytes(kind, ["x", "y"], rows, configure))
    assert shown == picture(chart_bytes(kind, ["x", "y"], blanked, configure))


# A blank point of a pie keeps its own colour in the legend, as a 0 does.
@pytest.mark.parametrize("value", [None, 0])
def test_a_pie_legend_gives_a_blank_point_its_own_colour(value):
    table = [["a", 1], ["b", value], ["c", 2], ["d", 3]]
    _, _, rows = decode_png(picture(chart_bytes("pie", ["k", "v"], table)))
    orange = sum(px[:3] == (0xED, 0x7D, 0x31) for row in rows for px in row)
    assert orange > 10


def rewritten(data, part, old, new):
    from conftest import rewrite_parts

    return rewrite_parts(data, lambda name, body: body.replace(old, new) if name == part else body)


def placeholder_pixels(png_bytes):
    _, _, rows = decode_png(png_bytes)
    return sum(px[:3] == (0xF2, 0xF2, 0xF2) for row in rows for px in row)


# Spreadsheets write a whole column as $B:$B; a picture reads it as far as
# the column holds cells, follows its edits, and a column cleared of every
# value is an empty chart, not the placeholder.
def test_a_whole_column_reference_follows_its_cells():
    data = rewritten(chart_bytes("line", ["k", "one"], [[1, 4], [2, 5], [3, 6]]), "xl/charts/chart1.xml",
                     b"'Sheet'!$B$2:$B$4", b"'Sheet'!$B:$B")
    wb = vx.Workbook.open(data)
    wb.set(0, "Z200000", "far away, another column")
    first = wb.render_png(0, range="J1:T20").bytes
    wb.set(0, "B3", "50")
    assert wb.render_png(0, range="J1:T20").bytes != first
    wb.undo()
    assert wb.render_png(0, range="J1:T20").bytes == first
    for ref in ("B1", "B2", "B3", "B4"):
        wb.set(0, ref, "")
    assert placeholder_pixels(wb.render_png(0, range="J1:T20").bytes) < 100


# Formulas a file stored without their values are not computed yet: the
# chart draws the values its part cached, not empty cells.
def test_a_chart_over_formulas_stored_without_values_keeps_its_cache():
    data = chart_bytes("line", ["k", "one"], [[1, 4], [2, 5], [3, 6]])
    stored = data
    for r, v in ((2, 4), (3, 5), (4, 6)):
        stored = rewritten(stored, "xl/worksheets/sheet1.xml", f'<c r="B{r}" t="n"><v>{v}</v></c>'.encode(),
                           f'<c r="B{r}"><f>A{r}+{v - r + 1}</f></c>'.encode())
    assert stored != data
    assert picture(stored) == picture(data)
