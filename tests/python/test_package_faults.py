"""Packages read as other readers read them, and hostile ones refused at
open: each case is a small package built here from the one of test_hostile."""
import io
import re
import zipfile

import openpyxl
import pytest

import _vantreo_xlsx as vx
from test_hostile import OFFICE, PARTS
from test_hostile_packages import changed, edit_save_reopen, names_in, package

SHEET = "xl/worksheets/sheet1.xml"
XDR = b'xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"'


def sheet_xml(saved):
    with zipfile.ZipFile(io.BytesIO(saved)) as z:
        return z.read(SHEET).decode()


def test_entries_whose_names_differ_only_in_case_are_refused():
    parts = dict(PARTS)
    parts["xl/worksheets/Sheet1.xml"] = parts[SHEET]
    parts = changed("xl/_rels/workbook.xml.rels", lambda b: b.replace(b"worksheets/sheet1.xml", b"worksheets/SHEET1.xml"),
                    parts)
    with pytest.raises(vx.ParseError, match="^two entries name part xl/worksheets/Sheet1.xml$"):
        vx.Workbook.open(package(parts))


def anchor(rows):
    return (b"<from><xdr:col>1</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>%d</xdr:row><xdr:rowOff>0</xdr:rowOff>"
            b"</from><to><xdr:col>3</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>%d</xdr:row><xdr:rowOff>0</xdr:rowOff>"
            b"</to>" % rows)


# Drawing anchors carry rows and columns of their own vocabulary; one in the
# default namespace exercises the reader's fast path too.
ANCHORED = {
    "oleObject": b'<oleObjects><oleObject progId="Package" shapeId="1025"><objectPr defaultSize="0"><anchor '
                 b'moveWithCells="1">' + anchor((5, 9)) + b"</anchor></objectPr></oleObject></oleObjects>",
    "control": b'<controls><control shapeId="1026" name="Box"><controlPr><anchor>' + anchor((5, 9))
               + b"</anchor></controlPr></control></controls>",
    "default namespace": b'<controls><control shapeId="1026" name="Box"><controlPr><anchor><from '
                         b'xmlns="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing"><col>1</col>'
                         b'<row>5</row><c r="Z9"><v>7</v></c></from></anchor></controlPr></control></controls>',
}


@pytest.mark.parametrize("what", ANCHORED)
def test_rows_of_a_drawing_anchor_are_not_sheet_rows(what):
    parts = changed(SHEET, lambda b: b.replace(b"<worksheet ", b"<worksheet " + XDR + b" ").replace(
        b"</sheetData>", b'<row r="1048576"><c r="A1048576"><v>5</v></c></row></sheetData>' + ANCHORED[what]))
    wb = vx.Workbook.open(package(parts))
    assert wb.value(0, "A1048576") == 5
    assert wb.value(0, "Z9") is None and wb.value(0, "B6") is None
    wb.set(0, "B1048576", "last row")
    saved = wb.save()
    assert vx.Workbook.open(saved).value(0, "B1048576") == "last row"
    assert openpyxl.load_workbook(io.BytesIO(saved)).active["B1048576"].value == "last row"


def test_a_sheet_part_in_a_foreign_namespace_is_refused():
    parts = changed(SHEET, lambda b: b.replace(b'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"',
                                               b'xmlns="urn:bogus"'))
    with pytest.raises(vx.ParseError, match="root element is <worksheet> in namespace urn:bogus"):
        vx.Workbook.open(package(parts))


CORE = (b'<?xml version="1.0"?><cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/'
        b'core-properties"/>')
EMPTY_RELS = b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>'


def with_core_properties(parts):
    parts = dict(parts, **{"docProps/core.xml": CORE})
    return changed("_rels/.rels", lambda b: b.replace(b"</Relationships>", (
        b'<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/'
        b'core-properties" Target="docProps/core.xml"/></Relationships>')), parts)


def with_drawing(parts):
    parts = changed(SHEET, lambda b: b.replace(b"<worksheet ", b"<worksheet " + REL_NS + b" ").replace(
        b"</worksheet>", b'<drawing r:id="rId1"/></worksheet>'), parts)
    parts["xl/worksheets/_rels/sheet1.xml.rels"] = (
        b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
        b'Type="' + OFFICE + b'drawing" Target="../drawings/drawing1.xml"/></Relationships>')
    parts["xl/drawings/drawing1.xml"] = b'<xdr:wsDr ' + XDR + b"/>"
    parts["xl/drawings/_rels/drawing1.xml.rels"] = (
        b'<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" '
        b'Type="' + OFFICE + b'image" Target="../media/image1.xml"/></Relationships>')
    parts["xl/media/image1.xml"] = b"<x/>"
    return parts


REL_NS = b'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def aim(kind, target):
    return lambda parts: changed("xl/_rels/workbook.xml.rels", lambda b: b.replace(
        b'Target="%s.xml"' % kind, b'Target="' + target + b'"'), parts)


SECOND_ROLES = [
    ("shared strings on the core properties", lambda p: aim(b"sharedStrings", b"../docProps/core.xml")(
        with_core_properties(p)), "part docProps/core.xml is both the shared strings and the core properties"),
    ("styles on a drawing's relationships", lambda p: aim(b"styles", b"drawings/_rels/drawing1.xml.rels")(
        with_drawing(p)), "part xl/drawings/_rels/drawing1.xml.rels is both the styles and a relationships part"),
    ("styles on a part a drawing names", lambda p: aim(b"styles", b"media/image1.xml")(with_drawing(p)),
     "part xl/media/image1.xml is both the styles and a part xl/drawings/_rels/drawing1.xml.rels names"),
]


@pytest.mark.parametrize("what, build, message", SECOND_ROLES, ids=[row[0] for row in SECOND_ROLES])
def test_a_package_level_part_in_a_second_role_is_refused(what, build, message):
    with pytest.raises(vx.ParseError, match=re.escape(message)):
        vx.Workbook.open(package(build(PARTS)))
    # The same parts in their own roles open and save.
    edit_save_reopen(package(with_core_properties(with_drawing(PARTS))))


def test_a_sheet_of_two_sheet_data_elements_is_refused():
    parts = changed(SHEET, lambda b: b.replace(b"</sheetData>", b'</sheetData><sheetData><row r="1"><c r="A1"><v>9</v>'
                                                                 b"</c></row></sheetData>"))
    with pytest.raises(vx.ParseError, match="more than one sheetData"):
        vx.Workbook.open(package(parts))


def test_character_escapes_read_alike_in_values_and_formulas():
    parts = changed(SHEET, lambda b: b.replace(b"</sheetData>", (
        b'<row r="5"><c r="B5" t="str"><f>"_x0041_"</f><v>_x0041_</v></c><c r="C5"><f>LEN("_x0041__x005F_x0041_")</f>'
        b"<v>8</v></c></row></sheetData>")))
    data = package(parts)
    opened = vx.Workbook.open(data)
    assert opened.formula(0, "B5") == '"A"' and opened.formula(0, "C5") == 'LEN("A_x0041_")'
    assert (opened.value(0, "B5"), opened.value(0, "C5")) == ("A", 8)
    recalculated = vx.Workbook.open_recalculated(data)
    assert (recalculated.value(0, "B5"), recalculated.value(0, "C5")) == ("A", 8)
    opened.recalculate()
    assert (opened.value(0, "B5"), opened.value(0, "C5")) == ("A", 8)
    opened.set(0, "D5", '="_x0042_"')
    again = vx.Workbook.open(opened.save())
    assert again.formula(0, "D5") == '"_x0042_"' and again.formula(0, "C5") == 'LEN("A_x0041_")'


def test_a_string_is_the_text_of_its_t_elements_only():
    strings = (b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><si>\n    <t>apple</t>\n  </si>'
               b'<si>\n <r><t>ap</t></r>\n <r><rPr><b/></rPr><t>ple</t></r>\n <rPh sb="0" eb="1"><t>APU</t></rPh>'
               b'<phoneticPr fontId="0"/></si></sst>')
    parts = dict(PARTS, **{"xl/sharedStrings.xml": strings})
    parts = changed(SHEET, lambda b: b.replace(b"</sheetData>", (
        b'<row r="6"><c r="A6" t="s"><v>1</v></c><c r="B6" t="inlineStr"><is>\n <t>apple</t>\n</is></c>'
        b'<c r="C6" t="inlineStr"><is>\n <r><t>ap</t></r> <r><t>ple</t></r><rPh sb="0" eb="1"><t>APU</t></rPh></is>'
        b'</c><c r="D6"><f>COUNTIF(A1:C6,"apple")</f><v>0</v></c></row></sheetData>')), parts)
    wb = vx.Workbook.open_recalculated(package(parts))
    assert [wb.value(0, c) for c in ("A1", "A6", "B6", "C6", "D6")] == ["apple", "apple", "apple", "apple", 4]


NUMBERS = [(1e23, "100000000000000000000000"), (1e308, "1" + "0" * 308), (1.5e-7, "0.00000015"), (0.1, "0.1"),
           (123456789012345.0, "123456789012345"), (1e15, "1000000000000000"), (-2.5e16, "-25000000000000000"),
           (1 / 3, "0.3333333333333333")]


def test_numbers_are_written_as_the_shortest_text():
    wb = vx.Workbook.open(package(PARTS))
    cells = [f"C{row}" for row in range(1, len(NUMBERS) + 1)]
    wb.set_many(0, [(cell, repr(number)) for cell, (number, _) in zip(cells, NUMBERS)])
    saved = wb.save()
    xml = sheet_xml(saved)
    again = vx.Workbook.open(saved)
    for cell, (number, text) in zip(cells, NUMBERS):
        assert f'<c r="{cell}"><v>{text}</v></c>' in xml
        assert again.value(0, cell) == number


def test_entry_names_with_backslashes_open_and_keep_their_names():
    stored = {name.replace("/", "\\"): body for name, body in PARTS.items()}
    saved = edit_save_reopen(package(stored))
    assert set(stored) <= set(names_in(saved))
    # Read as slashes, two names that would then collide are refused.
    with pytest.raises(vx.ParseError, match="duplicate normalized zip entry path"):
        vx.Workbook.open(package(dict(PARTS, **{"xl\\styles.xml": PARTS["xl/styles.xml"]})))


STRINGS_READ_ELSEWHERE = [
    # The relationship names an empty table; another table sits at the default name. A save left with
    # no strings keeps the relationship: dropped, a reader would take the other table for the one read.
    ("named elsewhere", lambda parts: parts),
    # Two relationships share one Id: the strings are read through the first, the later one is the
    # styles'. A save keeps a relationship to the strings read rather than taking the styles' for theirs.
    ("behind a repeated Id", lambda parts: changed("xl/_rels/workbook.xml.rels",
                                                   lambda b: b.replace(b'Id="rId3"', b'Id="rId2"'), parts)),
    # A relationship without an Id is never written again: the strings read get a new one.
    ("behind no Id", lambda parts: changed("xl/_rels/workbook.xml.rels", lambda b: b.replace(b'Id="rId2" ', b""),
                                           parts)),
]


@pytest.mark.parametrize("what, build", STRINGS_READ_ELSEWHERE, ids=[row[0] for row in STRINGS_READ_ELSEWHERE])
def test_shared_strings_read_elsewhere_stay_where_they_were_read(what, build):
    parts = build(aim(b"sharedStrings", b"strings/empty.xml")(PARTS))
    parts["xl/strings/empty.xml"] = (b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                                     b'count="0" uniqueCount="0"/>')
    # The table at the default name is not even valid UTF-8: reading it would refuse the reopen.
    parts["xl/sharedStrings.xml"] = parts["xl/sharedStrings.xml"].replace(b"<sst ", b"<sst \xf4")
    wb = vx.Workbook.open(package(parts))
    before = wb.value(0, "A1")
    wb.set(0, "B2", "=1+1")
    again = vx.Workbook.open(wb.save())
    assert again.value(0, "A1") == before
    assert again.value(0, "B2") == 2
