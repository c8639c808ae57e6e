"""A save after a small edit of a big sheet keeps the source entry's
compressed blocks around the change; the package reads back the same in our
reader and in openpyxl as one written from scratch would."""
import io
import random
import zipfile

import openpyxl
import pytest

import _vantreo_xlsx as vx

ROWS = 12000
COLS = "ABCDEFGH"

CT = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
      '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="xml" ContentType="application/xml"/>'
      '<Override PartName="/xl/workbook.xml" '
      'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
      '<Override PartName="/xl/worksheets/sheet1.xml" '
      'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>')
RELS = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
        'officeDocument" Target="xl/workbook.xml"/></Relationships>')
WB = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
      '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
      'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
      '<sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets></workbook>')
WB_RELS = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
           '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
           '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/'
           'worksheet" Target="worksheets/sheet1.xml"/></Relationships>')


@pytest.fixture(scope="module")
def big_sheet():
    rng = random.Random(4)
    rows = []
    for r in range(1, ROWS + 1):
        cells = "".join(f'<c r="{c}{r}"><v>{rng.randrange(10**6)}</v></c>' for c in COLS)
        rows.append(f'<row r="{r}">{cells}</row>')
    sheet = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
             '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
             + "".join(rows) + "</sheetData></worksheet>")
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in [("[Content_Types].xml", CT), ("_rels/.rels", RELS), ("xl/workbook.xml", WB),
                           ("xl/_rels/workbook.xml.rels", WB_RELS), ("xl/worksheets/sheet1.xml", sheet)]:
            z.writestr(name, body)
    return out.getvalue()


def compressed(data, name):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        info = z.getinfo(name)
        raw = data[info.header_offset:]
        start = 30 + int.from_bytes(raw[26:28], "little") + int.from_bytes(raw[28:30], "little")
        return raw[start:start + info.compress_size]


def openpyxl_values(data):
    ws = openpyxl.load_workbook(io.BytesIO(data)).active
    return [list(row) for row in ws.iter_rows(values_only=True)]


@pytest.mark.parametrize("row", [2, ROWS // 2, ROWS - 1])
@pytest.mark.parametrize("value", ["77", "a longer text than the number it replaces", ""])
def test_small_edit_saves_by_splicing_and_reads_back_the_same(big_sheet, row, value):
    wb = vx.Workbook.open(big_sheet)
    wb.set(0, f"C{row}", value)
    saved = wb.save()

    # Our reader: every cell as before but the edited one.
    again = vx.Workbook.open(saved)
    source = vx.Workbook.open(big_sheet)
    for r in range(max(1, row - 3), min(ROWS, row + 3) + 1):
        for c in COLS:
            want = wb.value(0, f"{c}{r}")
            assert again.value(0, f"{c}{r}") == want
            if (c, r) != ("C", row):
                assert want == source.value(0, f"{c}{r}")
    assert again.value(0, f"C{row}") == (None if value == "" else 77.0 if value == "77" else value)
    assert again.value(0, f"H{ROWS}") == source.value(0, f"H{ROWS}")

    # openpyxl reads the same grid as from the source with the edit made.
    expected = openpyxl_values(big_sheet)
    expected[row - 1][2] = None if value == "" else 77 if value == "77" else value
    assert openpyxl_values(saved) == expected

    # The entry kept the source's compressed blocks before the change.
    old, new = compressed(big_sheet, "xl/worksheets/sheet1.xml"), compressed(saved, "xl/worksheets/sheet1.xml")
    kept = next((i for i, (a, b) in enumerate(zip(old, new)) if a != b), min(len(old), len(new)))
    if row > ROWS // 4:
        assert kept > len(old) // 4
