"""Number formats show what spreadsheet users see: the cell's display text and TEXT() give the texts
Excel shows. Each table's comment names the second opinions that agree with it."""
import io

import openpyxl
import pytest

import _vantreo_xlsx as vx
from test_number_formats2 import check
from test_style_kept import json_step

# A negative value that rounds to zero shows no minus sign (LibreOffice and gnumeric agree).
NEGATIVE_ZERO = [
    ("0", -1 / 3, "0"),
    ("0.00", -2.7e-18, "0.00"),
    ("00-00", -1 / 3, "00-00"),
    ("0%", -0.00004, "0%"),
    ("#,##0.0", -0.04, "0.0"),
    ("0", -0.5, "-1"),
    ("0.00", -0.005, "-0.01"),
]

# The decimal the value is read as (15 significant digits) rounds half away from zero, whatever the binary
# value stored for it (LibreOffice agrees; gnumeric rounds the binary value: 9.07).
ROUNDING = [
    ("0.00", 9.075, "9.08"),
    ("0.00", 40.175, "40.18"),
    ("0.00", 1.005, "1.01"),
    ("#,##0.00", 1.015, "1.02"),
    ("0.00", 2.675, "2.68"),
    ("0.00", 10.235, "10.24"),
    ("0.00", -1.005, "-1.01"),
    # Exact ties at the 15th digit go away from zero too.
    ("0.0", 12345678901234.25, "12345678901234.3"),
    ("0.00", 1234567890123.125, "1234567890123.13"),
    ("0", 1234567890123445, "1234567890123450"),
    ("0." + "0" * 29, 20, "20." + "0" * 29),
    ("0." + "0" * 17, 0.1 + 0.2, "0.3" + "0" * 16),
    ("0.0%", 0.0115, "1.2%"),
    ("0.00E+00", 1.005, "1.01E+00"),
    ("0.00E+00", 9.995, "1.00E+01"),
]

# A section chosen by a condition that does not say the value is negative keeps its minus sign (gnumeric
# agrees; LibreOffice drops the sign only for [<0]).
CONDITIONS = [
    ('[>-10]#" Big"', -9, "-9 Big"),
    ("[>-10000]#,##0.00", -1234.5, "-1,234.50"),
    ("[<0]0;0", -5, "5"),
    ("[<=-1]0;0", -5, "5"),
    ("[>=-100]0;0", -5, "-5"),
    ("0;-0", -5, "-5"),
]

# Scientific with a percent sign: the value unscaled, the sign where the code writes it, the letter e as
# written (gnumeric agrees where it reads the code; LibreOffice refuses these codes).
SCIENTIFIC_PERCENT = [
    ("0.00E+00%", 1234, "1.23E+03%"),
    ("|#e-#%|", 123456.789, "|1e5%|"),
    ("%0.0E+0", 0.5, "%5.0E-1"),
    ("0.00E+00", 1234, "1.23E+03"),
]

# Weekdays before March 1900 as WEEKDAY counts them: serial 1 is a Sunday, 0 a Saturday (LibreOffice agrees).
WEEKDAYS = [
    ("dddd", 1, "Sunday"),
    ("ddd hh:mm", 0.25, "Sat 06:00"),
    ("dddd d mmm", 59, "Tuesday 28 Feb"),
    ("dddd d mmm", 60, "Wednesday 29 Feb"),
    ("dddd d mmm yyyy", 61, "Thursday 1 Mar 1900"),
]


@pytest.mark.parametrize("cases", [NEGATIVE_ZERO, ROUNDING, CONDITIONS, SCIENTIFIC_PERCENT, WEEKDAYS],
                         ids=["negative_zero", "rounding", "conditions", "scientific_percent", "weekdays"])
def test_number_formats_show_as_excel(cases):
    check(cases)


def opened(book):
    out = io.BytesIO()
    book.save(out)
    return vx.Workbook.open(out.getvalue())


def test_weekday_of_text_agrees_with_weekday_function():
    names = '"Sunday","Monday","Tuesday","Wednesday","Thursday","Friday","Saturday"'
    book = openpyxl.Workbook()
    for n in range(70):
        book.active.cell(n + 1, 1, f'=TEXT({n},"dddd")=CHOOSE(WEEKDAY({n}),{names})')
    wb = opened(book)
    wb.recalculate()
    assert [wb.value(0, f"A{n + 1}") for n in range(70)] == [True] * 70


# A decimal step changes the number's placeholders only, in every section; dates and times stay.
DECIMAL_STEPS = [
    ("0.00E+00", "decreaseDecimal", "0.0E+00"),
    ("0.00E+00", "increaseDecimal", "0.000E+00"),
    ("##0.0E+0", "decreaseDecimal", "##0E+0"),
    ('#,##0 "Mio."', "increaseDecimal", '#,##0.0 "Mio."'),
    ('"No."0', "decreaseDecimal", '"No."0'),
    ('"No."0', "increaseDecimal", '"No."0.0'),
    ('0.00 "days"', "decreaseDecimal", '0.0 "days"'),
    ("#,##0.00;[Red]-#,##0.00", "decreaseDecimal", "#,##0.0;[Red]-#,##0.0"),
    ("0.0%;-0.0%", "decreaseDecimal", "0%;-0%"),
    ('\\d0.0', "increaseDecimal", '\\d0.00'),
    ('0;-0;"zero";@', "increaseDecimal", '0.0;-0.0;"zero";@'),
    ("yyyy-mm-dd", "increaseDecimal", "yyyy-mm-dd"),
    ('[h]:mm:ss', "decreaseDecimal", '[h]:mm:ss'),
    ('"Day "0.0', "decreaseDecimal", '"Day "0'),
    # The zero section of accounting codes pads with "?": nothing to step.
    ('_("$"* #,##0.00_);_("$"* \\(#,##0.00\\);_("$"* "-"??_);_(@_)', "increaseDecimal",
     '_("$"* #,##0.000_);_("$"* \\(#,##0.000\\);_("$"* "-"??_);_(@_)'),
    ('#,##0.00;-#,##0.00;"-"??', "increaseDecimal", '#,##0.000;-#,##0.000;"-"??'),
]


@pytest.mark.parametrize("code,op,want", DECIMAL_STEPS)
def test_decimal_steps(code, op, want):
    book = openpyxl.Workbook()
    book.active["A1"] = 1234567.891
    book.active["A1"].number_format = code
    wb = opened(book)
    result = json_step(wb, "setNumberFormat", "A1", {"format": {"type": op}})
    assert result["ok"], result
    assert openpyxl.load_workbook(io.BytesIO(wb.save())).active["A1"].number_format == want
