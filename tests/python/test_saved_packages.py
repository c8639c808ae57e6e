"""Packages saved after edits must read back, in our reader and in other
readers, as the workbook we hold: no edit may land in a part nobody reads."""
import io
import re
import zipfile

import openpyxl
import pytest

import _vantreo_xlsx as vx

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
WORKSHEET_CT = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"


def worksheet(cells):
    return f'<worksheet xmlns="{MAIN}"><sheetData><row r="1">{cells}</row></sheetData></worksheet>'


def zipped(parts):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts:
            z.writestr(name, text)
    return out.getvalue()


def package(sheets, extra_rels="", extra_types="", extra_parts=()):
    """One worksheet S reached through rId1 at xl/worksheets/sheet1.xml."""
    return zipped([
        ("[Content_Types].xml",
         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
         f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{WORKSHEET_CT}"/>{extra_types}</Types>'),
        ("_rels/.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>'),
        ("xl/workbook.xml", f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels", f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>{extra_rels}</Relationships>'),
        *sheets, *extra_parts,
    ])


def case_twin_package(twin_first):
    """The workbook reaches sheet1.xml; a stray Sheet1.xml differs only in case."""
    read = ("xl/worksheets/sheet1.xml", worksheet('<c r="A1"><v>1</v></c><c r="B1"><v>2</v></c>'))
    twin = ("xl/worksheets/Sheet1.xml", worksheet('<c r="A1"><v>99</v></c>'))
    return package([twin, read] if twin_first else [read, twin])


def test_a_part_and_its_case_twin_are_refused_at_open():
    # Part names are compared without regard to case: the two entries are one
    # part, which every lookup would find in one of them and a save keep once.
    for twin_first in (False, True):
        later = "xl/worksheets/sheet1.xml" if twin_first else "xl/worksheets/Sheet1.xml"
        with pytest.raises(vx.ParseError, match=f"^two entries name part {later}$"):
            vx.Workbook.open(case_twin_package(twin_first))


def test_formula_text_that_looks_like_a_character_escape_survives_a_save():
    book = openpyxl.Workbook()
    book.active["A1"] = "seed"
    source = io.BytesIO()
    book.save(source)
    wb = vx.Workbook.open(source.getvalue())
    entries = {"B1": '="_x0041_"&"b"', "B2": "=LEN(B1)", "B3": '=SUBSTITUTE("a_X00e9_b","_","-")',
               "B4": "_x0041_ as text"}
    for address, text in entries.items():
        wb.set(0, address, text)
    expected = {a: (wb.value(0, a), wb.formula(0, a)) for a in entries}
    assert expected["B2"][0] == 8.0
    saved = wb.save()
    for reopened in (vx.Workbook.open(saved), vx.Workbook.open_recalculated(saved)):
        assert {a: (reopened.value(0, a), reopened.formula(0, a)) for a in entries} == expected
    # Formula text is element text of the format: a literal escape keeps its
    # underscore escaped, which openpyxl, decoding nothing in formulas, shows.
    sheet = openpyxl.load_workbook(io.BytesIO(saved)).active
    decoded = [re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m[1], 16)), sheet[a].value) for a in ("B1", "B3")]
    assert decoded == [entries["B1"], entries["B3"]]


def test_a_shared_strings_part_we_could_not_read_stays_after_an_edit():
    python_calamine = pytest.importorskip("python_calamine")
    # The relationship names sharedStrings.xml, the part is stored as
    # SharedStrings.xml: part names are compared without regard to case.
    source = package(
        [("xl/worksheets/sheet1.xml", worksheet('<c r="A1" t="s"><v>0</v></c>'))],
        extra_rels=f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>',
        extra_types='<Override PartName="/xl/sharedStrings.xml" '
                    'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>',
        extra_parts=[("xl/SharedStrings.xml", f'<sst xmlns="{MAIN}"><si><t>Hello</t></si></sst>')])
    wb = vx.Workbook.open(source)
    assert wb.value(0, "A1") == "Hello"
    wb.set(0, "B2", "7")
    saved = wb.save()
    assert [vx.Workbook.open(saved).value(0, a) for a in ("A1", "B2")] == ["Hello", 7.0]
    rows = python_calamine.CalamineWorkbook.from_filelike(io.BytesIO(saved)).get_sheet_by_index(0).to_python()
    assert (rows[0][0], rows[1][1]) == ("Hello", 7.0)
