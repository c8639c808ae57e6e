import io
import os
import re
import zipfile
from pathlib import Path

import openpyxl
import pytest
from openpyxl.chart import BarChart, LineChart, PieChart, Reference, ScatterChart, Series
from openpyxl.chart.label import DataLabelList
from openpyxl.chart.marker import DataPoint

import _vantreo_xlsx as vx
from conftest import rewrite_parts, xlsx_bytes
from chart_caches import with_chart_caches
from test_render import decode_png

SHEET = "Sales (EU)"


def corpus_file(relative):
    root = os.environ.get("VANTREO_CORPUS")
    if not root:
        pytest.skip("VANTREO_CORPUS is not set")
    path = Path(root) / relative
    if not path.exists():
        pytest.skip(f"corpus file {relative} not available")
    return path


def build_charts(book):
    sheet = book.active
    sheet.title = SHEET
    sheet.append(["month", "north", "south"])
    for i, (a, b) in enumerate([(3, 5), (4, 2), (6, 7), (2, 9)], start=1):
        sheet.append([f"m{i}", a, b])
    bar = BarChart()
    bar.add_data(Reference(sheet, min_col=2, min_row=1, max_row=5), titles_from_data=True)
    bar.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=5))
    sheet.add_chart(bar, "E2")
    line = LineChart()
    line.add_data(Reference(sheet, min_col=3, min_row=1, max_row=5), titles_from_data=True)
    line.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=5))
    sheet.add_chart(line, "E20")


@pytest.fixture(scope="module")
def chart_book():
    return xlsx_bytes(build_charts)


def chart_parts(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {n: z.read(n) for n in z.namelist() if n.startswith(("xl/charts/", "xl/drawings/"))}


def test_fixture_charts_reference_a_quoted_sheet_name(chart_book):
    texts = b"".join(v for k, v in chart_parts(chart_book).items() if k.startswith("xl/charts/chart"))
    assert b"'Sales (EU)'!$B$2:$B$5" in texts


def test_unchanged_and_edited_saves_keep_chart_parts(chart_book):
    before = chart_parts(chart_book)
    assert len([n for n in before if n.startswith("xl/charts/chart")]) == 2
    wb = vx.Workbook.open(chart_book)
    assert chart_parts(wb.save()) == before
    # A value the bar chart plots, and one no chart reads.
    wb.set(SHEET, "B3", "40")
    wb.set(SHEET, "H40", "far away")
    saved = wb.save()
    assert chart_parts(saved) == before
    back = openpyxl.load_workbook(io.BytesIO(saved))
    assert back[SHEET]["B3"].value == 40
    assert len(back[SHEET]._charts) == 2
    again = vx.Workbook.open(saved)
    assert again.value(SHEET, "B3") == 40
    assert chart_parts(again.save()) == before


def colour_count(png, rgb):
    _, _, rows = decode_png(png.bytes)
    want = tuple(bytes.fromhex(rgb))
    return sum(px[:3] == want for row in rows for px in row)


@pytest.mark.parametrize(
    "name",
    ["bar01", "column01", "line01", "area01", "pie01", "doughnut01", "scatter01", "radar01", "stock01"],
)
def test_corpus_chart_families_render(name):
    wb = vx.Workbook.open(corpus_file(f"xlsxwriter/chart_{name}.xlsx").read_bytes())
    png = wb.render_png(0)
    # The first series colour is drawn, and no placeholder box. Stock series
    # are drawn in grey: their colour shows only in the 5.3 px legend key.
    assert colour_count(png, "4472C4") > (12 if name == "stock01" else 20)
    assert colour_count(png, "F2F2F2") < 500


def test_set_of_a_plotted_cell_changes_the_drawn_bars():
    wb = vx.Workbook.open(corpus_file("xlsxwriter/chart_column01.xlsx").read_bytes())
    before = wb.render_png(0)
    assert wb.render_png(0).bytes == before.bytes
    wb.set(0, "A3", "0")
    after = wb.render_png(0)
    assert colour_count(after, "4472C4") < colour_count(before, "4472C4")


def pie_png(explode=None, percent_labels=False):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.append(["k", "v"])
    for k in "abcd":
        sheet.append([k, 1])
    pie = PieChart()
    pie.add_data(Reference(sheet, min_col=2, min_row=1, max_row=5), titles_from_data=True)
    pie.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=5))
    pie.legend = None
    if explode:
        pie.series[0].dPt.append(DataPoint(idx=1, explosion=explode))
    if percent_labels:
        pie.dataLabels = DataLabelList(showPercent=True)
    sheet.add_chart(pie, "D2")
    out = io.BytesIO()
    book.save(out)
    return vx.Workbook.open(with_chart_caches(out.getvalue(), sheet)).render_png(0)


def centroid(png, rgb):
    _, _, rows = decode_png(png.bytes)
    want = tuple(bytes.fromhex(rgb))
    pts = [(x, y) for y, row in enumerate(rows) for x, px in enumerate(row) if px[:3] == want]
    return sum(p[0] for p in pts) / len(pts), sum(p[1] for p in pts) / len(pts), len(pts)


def test_openpyxl_pie_slices_explode_and_take_percent_labels():
    # Four equal slices from twelve o'clock, clockwise: the second (orange)
    # spans three to six o'clock, so exploding it moves it down and right.
    plain = pie_png()
    x0, y0, n0 = centroid(plain, "ED7D31")
    x1, y1, n1 = centroid(pie_png(explode=25), "ED7D31")
    assert n0 > 1000 and abs(n1 - n0) < 0.05 * n0
    assert x1 - x0 > 10 and y1 - y0 > 10
    assert abs((x1 - x0) - (y1 - y0)) < 2
    # Each slice keeps its own palette colour.
    for rgb in ("4472C4", "A5A5A5", "FFC000"):
        assert centroid(plain, rgb)[2] > 1000
    # "25%" on every slice: dark text inside each quarter, nowhere else.
    _, _, before = decode_png(plain.bytes)
    _, _, after = decode_png(pie_png(percent_labels=True).bytes)
    changed = [(x, y) for y, (a, b) in enumerate(zip(before, after)) for x, (p, q) in enumerate(zip(a, b)) if p != q]
    assert all(sum(after[y][x][:3]) < sum(before[y][x][:3]) for x, y in changed)
    qx, qy = sum(x for x, _ in changed) / len(changed), sum(y for _, y in changed) / len(changed)
    assert len(changed) > 100
    assert {(x > qx, y > qy) for x, y in changed} == {(False, False), (False, True), (True, False), (True, True)}


def test_a_chart_past_the_drawing_budget_is_a_placeholder_and_the_rest_draws():
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.append(["n", "v"])
    for i in range(40000):
        sheet.append([i, i % 7])
    big = LineChart()
    big.add_data(Reference(sheet, min_col=2, min_row=1, max_row=40001), titles_from_data=True)
    big.series[0].marker.symbol = "circle"  # a segment and a marker per point
    sheet.add_chart(big, "D2")
    small = BarChart()
    small.add_data(Reference(sheet, min_col=2, min_row=1, max_row=4), titles_from_data=True)
    sheet.add_chart(small, "D20")
    out = io.BytesIO()
    book.save(out)
    wb = vx.Workbook.open(with_chart_caches(out.getvalue(), sheet))
    png = wb.render_png(0, range="A1:M40")
    # The big chart is a grey box; the small one and the cells draw as usual.
    assert colour_count(png, "F2F2F2") > 20000
    assert colour_count(png, "4472C4") > 200
    _, _, rows = decode_png(png.bytes)
    assert any(sum(px[:3]) < 200 for row in rows[20:60] for px in row[:60])  # the numbers in column A


def bars_book(values):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.append(["k", "v"])
    for k, v in zip("abc", values):
        sheet.append([k, v])
    bar = BarChart()
    bar.add_data(Reference(sheet, min_col=2, min_row=1, max_row=4), titles_from_data=True)
    bar.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=4))
    sheet.add_chart(bar, "D2")
    out = io.BytesIO()
    book.save(out)
    return with_chart_caches(out.getvalue(), sheet)


def test_clearing_or_typing_text_into_a_source_cell_refreshes_the_series():
    blue = lambda png: colour_count(png, "4472C4")
    stale = blue(vx.Workbook.open(bars_book([1, 2, 3])).render_png(0))
    authored = blue(vx.Workbook.open(bars_book([1, None, 30])).render_png(0))
    assert abs(authored - stale) > 1000
    drawn = {}
    for typed in ("", "n/a"):
        wb = vx.Workbook.open(bars_book([1, 2, 3]))
        assert blue(wb.render_png(0)) == stale
        wb.set(0, "B3", typed)
        wb.set(0, "B4", "30")
        drawn[typed] = blue(wb.render_png(0))
    # The cleared cell is a gap, as in a chart saved over that blank; text
    # plots as 0, a column at most a pixel high.
    assert drawn[""] == authored
    assert 0 <= drawn["n/a"] - drawn[""] < 60


def corpus_chart_books():
    root = os.environ.get("VANTREO_CORPUS")
    if not root:
        return []
    rows = (line.split("\t") for line in (Path(root) / "MANIFEST.tsv").read_text().splitlines()[1:])
    return sorted(
        r[0] for r in rows if len(r) > 11 and "charts:" in r[11] and r[5] != "hostile" and r[0].endswith(".xlsx")
    )


@pytest.mark.skipif(not os.environ.get("VANTREO_CORPUS"), reason="VANTREO_CORPUS is not set")
@pytest.mark.parametrize("relative", corpus_chart_books())
def test_every_corpus_chart_sheet_renders(relative):
    if relative == "calamine/issue252.xlsx":
        pytest.skip("a zip entry's checksum is wrong: the package does not open")
    wb = vx.Workbook.open(corpus_file(relative).read_bytes())
    for sheet in wb.sheet_names:
        assert wb.render_png(sheet).bytes.startswith(b"\x89PNG")


def blue_runs(png, rgb="4472C4"):
    """The runs of the colour along the pixel row two above the lowest row
    that holds it: (start, end) per bar."""
    _, _, rows = decode_png(png.bytes)
    want = tuple(bytes.fromhex(rgb))
    lowest = max(y for y, row in enumerate(rows) if any(px[:3] == want for px in row))
    runs, start = [], None
    for x, px in enumerate(rows[lowest - 2] + [(0, 0, 0, 0)]):
        if px[:3] == want and start is None:
            start = x
        elif px[:3] != want and start is not None:
            runs.append((start, x))
            start = None
    return runs


def hidden_source_runs(hide, vis_only):
    """Columns over 50, 100, 60, 70 whose 100 stands in a hidden row or
    column; `vis_only` "written", "absent" (no plotVisOnly) or "off"."""
    book = openpyxl.Workbook()
    sheet = book.active
    data = [("a", 50), ("b", 100), ("c", 60), ("d", 70)]
    bar = BarChart()
    bar.legend = None
    if hide == "row":
        for k, v in data:
            sheet.append([k, v])
        bar.add_data(Reference(sheet, min_col=2, min_row=1, max_row=4))
        bar.set_categories(Reference(sheet, min_col=1, min_row=1, max_row=4))
        sheet.row_dimensions[2].hidden = True
    else:
        sheet.append([k for k, _ in data])
        sheet.append([v for _, v in data])
        bar.add_data(Reference(sheet, min_col=1, max_col=4, min_row=2), from_rows=True)
        bar.set_categories(Reference(sheet, min_col=1, max_col=4, min_row=1))
        sheet.column_dimensions["B"].hidden = True
    bar.visible_cells_only = vis_only != "off"
    sheet.add_chart(bar, "F2")
    out = io.BytesIO()
    book.save(out)
    data = with_chart_caches(out.getvalue(), sheet)
    if vis_only == "absent":
        data = rewrite_parts(data, lambda name, body: re.sub(rb"<c:plotVisOnly[^>]*/>", b"", body)
                             if name.startswith("xl/charts/") else body)
    return blue_runs(vx.Workbook.open(data).render_png(0))


# A chart that plots visible cells only (as openpyxl writes it, and when the
# part does not say) draws neither the hidden value nor its category: three
# evenly spaced columns, standing 4/3 as far apart as the four of a chart
# that asks for hidden cells.
@pytest.mark.parametrize("hide", ["row", "column"])
def test_a_chart_leaves_out_what_the_sheet_hides(hide):
    def spacing(runs):
        centres = [(a + b) / 2 for a, b in runs]
        steps = [q - p for p, q in zip(centres, centres[1:])]
        assert max(steps) - min(steps) <= 2
        return steps[0]

    shown = {v: hidden_source_runs(hide, v) for v in ("written", "absent", "off")}
    assert [len(shown[v]) for v in ("written", "absent", "off")] == [3, 3, 4]
    assert shown["written"] == shown["absent"]
    assert abs(spacing(shown["written"]) / spacing(shown["off"]) - 4 / 3) < 0.08


# A scatter series whose x values are text plots at x = 1..n as a line chart
# would: with the text cache a saved part holds, and with a number cache over
# cells typed as text since (drawn from the cells). Its markers spread across
# the plot; none pile up at one x, and the series is never drawn empty.
@pytest.mark.parametrize("source", ["text cache", "typed text"])
def test_a_scatter_with_text_x_values_plots_at_one_to_n(source):
    book = openpyxl.Workbook()
    sheet = book.active
    for k, v in zip("abcd", (3, 5, 2, 7)):
        sheet.append([f"item {k}" if source == "text cache" else 1, v])
    chart = ScatterChart()
    chart.legend = None
    chart.series.append(Series(Reference(sheet, min_col=2, min_row=1, max_row=4),
                               Reference(sheet, min_col=1, min_row=1, max_row=4)))
    sheet.add_chart(chart, "D2")
    out = io.BytesIO()
    book.save(out)
    wb = vx.Workbook.open(with_chart_caches(out.getvalue(), sheet))
    if source == "typed text":
        for r in range(1, 5):
            wb.set(0, f"A{r}", f"item {r}")
    _, _, rows = decode_png(wb.render_png(0).bytes)
    xs = sorted({x for row in rows for x, px in enumerate(row) if px[:3] == (0x44, 0x72, 0xC4)})
    assert xs and xs[-1] - xs[0] > 250
