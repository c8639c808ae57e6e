import io
import os
import zipfile
from pathlib import Path

import openpyxl
import pytest
from openpyxl.chart import BarChart, LineChart, Reference

import _vantreo_xlsx as vx
from conftest import xlsx_bytes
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
