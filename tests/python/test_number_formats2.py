"""What a cell and TEXT show under number formats, against the texts Excel shows."""
import io
import json

import openpyxl
import pytest

import _vantreo_xlsx as vx


def shown(cases):
    """Per case the display text of a cell under the code and what TEXT gives for it."""
    book = openpyxl.Workbook()
    sheet = book.active
    for row, (code, value, _) in enumerate(cases, 1):
        sheet.cell(row, 1, value).number_format = code
        sheet.cell(row, 2, "=TEXT(A{},\"{}\")".format(row, code.replace('"', '""')))
    out = io.BytesIO()
    book.save(out)
    wb = vx.Workbook.open(out.getvalue())
    wb.recalculate()
    request = {"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": f"A1:A{len(cases)}"}}]}
    cells = json.loads(wb.read_cells_json(json.dumps(request)))["ranges"][0]["cells"]
    return [(row[0]["displayText"], wb.value(0, f"B{n}")) for n, row in enumerate(cells, 1)]


def check(cases):
    for (code, value, want), got in zip(cases, shown(cases)):
        assert got == (want, want), (code, value)


# m right after a second counts minutes.
MINUTES = [
    ("s:m", 5 / 1440 + 7 / 86400, "7:5"),
    ('s:m" @ hour "[hh]', 3.14159, "53:23 @ hour 75"),
    ('s:m" @ hour "[hh]', 0, "0:0 @ hour 00"),
    ("hh:mm:ss dd/mm/yyyy", 45292.5, "12:00:00 01/01/2024"),
]

# The long form shows AM or PM whatever its case; the short form as written.
AM_PM = [
    ("hh:mm:ss.000 am/pm", 19278.607951388887, "02:35:27.000 PM"),
    ('d "days" h am/pm', 19278.607951388887, "11 days 2 PM"),
    ("HH:MM:SS.000 AM/PM", 37653.1702084375, "04:05:06.009 AM"),
    ("hh:mm:ss a/p", 19278.607951388887, "02:35:27 p"),
    ("h:m:s.00 A/P", 37653.1702084375, "4:5:6.01 A"),
]

# A comma before any digit placeholder is text.
LEADING_COMMA = [
    (",0", 1234567, ",1234567"),
    (",#", -1234567, "-,1234567"),
    (",#,##0", 1234, ",1,234"),
]

# Commas after the last placeholder divide by a thousand each, after the decimals too.
SCALING = [
    ("0.0,,", 1234567, "1.2"),
    ("#,##0.0,", 1234567, "1,234.6"),
    ('0.0,,"M"', 1234567, "1.2M"),
    ("0.#,", -1234567, "-1234.6"),
    ("#,.#,", 1234567, "1.2"),
]

# A literal between decimal placeholders stays where it is written.
DECIMAL_LITERALS = [
    ("0.00-00", 1.2345, "1.23-45"),
    ('0.0"x"000', 1.2345, "1.2x345"),
    ("0.0 0?", -0.5, "-0.5 0 "),
]


@pytest.mark.parametrize("cases", [MINUTES, AM_PM, LEADING_COMMA, SCALING, DECIMAL_LITERALS],
                         ids=["minutes", "am_pm", "leading_comma", "scaling", "decimal_literals"])
def test_number_format_displays(cases):
    check(cases)


@pytest.mark.parametrize("code, shown_text", [
    ('0"\x01"', "1\x01"),
    ('0"_x0041_"', "1_x0041_"),
    ('0"\x1f-_x005F_"', "1\x1f-_x005F_"),
])
def test_number_format_text_survives_a_save(code, shown_text):
    book = openpyxl.Workbook()
    book.active["A1"] = 1
    out = io.BytesIO()
    book.save(out)
    wb = vx.Workbook.open(out.getvalue())
    wb.set_number_format(0, "A1", code)
    request = json.dumps({"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}]})
    for book in (wb, vx.Workbook.open(wb.save())):
        assert json.loads(book.read_cells_json(request))["ranges"][0]["cells"][0][0]["displayText"] == shown_text
