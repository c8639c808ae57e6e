"""Hostile package contents and hostile arguments: one error class for bad
packages, what opens also saves after an edit, and messages of bounded size."""
import io
import zipfile

import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes


DECL = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
MAIN = b'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
REL_NS = b'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
PKG_RELS = b'xmlns="http://schemas.openxmlformats.org/package/2006/relationships"'
OFFICE = b"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
CT = b"application/vnd.openxmlformats-officedocument.spreadsheetml."

PARTS = {
    "[Content_Types].xml": DECL + b'<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    b'<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    b'<Default Extension="xml" ContentType="application/xml"/>'
    b'<Override PartName="/xl/workbook.xml" ContentType="' + CT + b'sheet.main+xml"/>'
    b'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="' + CT + b'worksheet+xml"/>'
    b'<Override PartName="/xl/sharedStrings.xml" ContentType="' + CT + b'sharedStrings+xml"/>'
    b'<Override PartName="/xl/styles.xml" ContentType="' + CT + b'styles+xml"/></Types>',
    "_rels/.rels": DECL + b"<Relationships " + PKG_RELS + b'><Relationship Id="rId1" Type="' + OFFICE
    + b'officeDocument" Target="xl/workbook.xml"/></Relationships>',
    "xl/workbook.xml": DECL + b"<workbook " + MAIN + b" " + REL_NS + b'><workbookPr/><sheets>'
    b'<sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets><calcPr calcId="191029"/></workbook>',
    "xl/_rels/workbook.xml.rels": DECL + b"<Relationships " + PKG_RELS + b">"
    b'<Relationship Id="rId1" Type="' + OFFICE + b'worksheet" Target="worksheets/sheet1.xml"/>'
    b'<Relationship Id="rId2" Type="' + OFFICE + b'sharedStrings" Target="sharedStrings.xml"/>'
    b'<Relationship Id="rId3" Type="' + OFFICE + b'styles" Target="styles.xml"/></Relationships>',
    "xl/sharedStrings.xml": DECL + b"<sst " + MAIN + b' count="1" uniqueCount="1"><si><t>shared text</t></si></sst>',
    "xl/styles.xml": DECL + b"<styleSheet " + MAIN + b'><fonts count="1"><font><sz val="11"/><name val="Calibri"/>'
    b'</font></fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
    b'<borders count="1"><border/></borders><cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" '
    b'borderId="0"/></cellXfs></styleSheet>',
    "xl/worksheets/sheet1.xml": DECL + b"<worksheet " + MAIN + b'><sheetData>'
    b'<row r="1"><c r="A1" t="s"><v>0</v></c></row><row r="2"><c r="A2"><v>2</v></c></row>'
    b'<row r="3"><c r="A3"><f>A2*2</f><v>4</v></c></row></sheetData></worksheet>',
}


@pytest.fixture(scope="module")
def source():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in PARTS.items():
            z.writestr(name, body)
    data = out.getvalue()
    wb = vx.Workbook.open(data)
    assert (wb.value(0, "A1"), wb.value(0, "A2"), wb.value(0, "A3")) == ("shared text", 2.0, 4.0)
    return data


def rewrite(data, name, change):
    """The package with part `name` replaced by change(old bytes)."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            body = src.read(info)
            dst.writestr(info.filename, change(body) if info.filename == name else body)
    return out.getvalue()


# Every text the reader takes from a package: broken UTF-8 there is a
# ParseError that names the part.
BAD_UTF8 = [
    ("sheet name", "xl/workbook.xml", lambda b: b.replace(b'name="Sheet1"', b'name="Sh\xc3eet1"')),
    ("sheet name overlong", "xl/workbook.xml", lambda b: b.replace(b'name="Sheet1"', b'name="\xc0\xafSheet1"')),
    ("defined name", "xl/workbook.xml", lambda b: b.replace(
        b"<calcPr", b"<definedNames><definedName name=\"N\xff\">Sheet1!$A$1</definedName></definedNames><calcPr")),
    ("shared string", "xl/sharedStrings.xml", lambda b: b.replace(b"shared text", b"shared \xed\xa0\x80text")),
    ("inline string", "xl/worksheets/sheet1.xml", lambda b: b.replace(
        b"</sheetData>", b"<row r=\"9\"><c r=\"A9\" t=\"inlineStr\"><is><t>x\xffy</t></is></c></row></sheetData>")),
    ("formula", "xl/worksheets/sheet1.xml", lambda b: b.replace(b"A2*2", b"A2*\xf8")),
    ("style", "xl/styles.xml", lambda b: b.replace(b'val="Calibri"', b'val="Cal\x80ibri"', 1)),
    ("workbook relationships", "xl/_rels/workbook.xml.rels", lambda b: b.replace(b"sharedStrings.xml", b"shared\xffStrings.xml")),
    ("package relationships", "_rels/.rels", lambda b: b.replace(b"workbook.xml", b"work\xfebook.xml")),
    ("content types", "[Content_Types].xml", lambda b: b.replace(b"xl/workbook.xml", b"xl/w\xfforkbook.xml")),
]


@pytest.mark.parametrize("what, part, change", BAD_UTF8, ids=[row[0] for row in BAD_UTF8])
def test_invalid_utf8_is_a_parse_error_naming_the_part(source, what, part, change):
    data = rewrite(source, part, change)
    assert data != source
    with pytest.raises(vx.ParseError) as info:
        vx.Workbook.open(data)
    assert part in str(info.value)


# Content after the root element of a part the reader reads.
AFTER_ROOT = [
    ("stray sheets", "xl/workbook.xml",
     b"<sheets><sheet name=\"Stray\" sheetId=\"9\" r:id=\"rId1\"/></sheets>"),
    ("second root", "xl/workbook.xml", b"<workbook/>"),
    ("stray rows", "xl/worksheets/sheet1.xml", b"<sheetData><row r=\"5\"/></sheetData>"),
    ("stray text", "xl/worksheets/sheet1.xml", b"\njunk\n"),
    ("stray reference", "xl/sharedStrings.xml", b"&amp;"),
]


@pytest.mark.parametrize("what, part, tail", AFTER_ROOT, ids=[row[0] for row in AFTER_ROOT])
def test_content_after_the_root_element_is_refused_at_open(source, what, part, tail):
    with pytest.raises(vx.ParseError, match="content after the root element"):
        vx.Workbook.open(rewrite(source, part, lambda b: b + tail))


def in_utf16(order):
    def change(body):
        text = body.decode("utf-8").replace('encoding="UTF-8"', 'encoding="UTF-16"')
        return (b"\xff\xfe" if order == "le" else b"\xfe\xff") + text.encode("utf-16-" + order)

    return change


@pytest.mark.parametrize("order", ["le", "be"])
def test_utf16_shared_strings_open_and_save_in_their_encoding(source, order):
    data = rewrite(source, "xl/sharedStrings.xml", in_utf16(order))
    wb = vx.Workbook.open(data)
    assert wb.value(0, "A1") == "shared text"
    wb.set(0, "B1", "fresh text")
    saved = wb.save()
    with zipfile.ZipFile(io.BytesIO(saved)) as z:
        assert z.read("xl/sharedStrings.xml").startswith(b"\xff\xfe" if order == "le" else b"\xfe\xff")
    again = vx.Workbook.open(saved)
    assert (again.value(0, "A1"), again.value(0, "B1")) == ("shared text", "fresh text")


def test_comment_after_the_root_element_is_fine(source):
    wb = vx.Workbook.open(rewrite(source, "xl/workbook.xml", lambda b: b + b"\n<!-- written by hand -->\n"))
    wb.set(0, "B1", "edited")
    assert vx.Workbook.open(wb.save()).value(0, "B1") == "edited"


def after_declaration(junk):
    def change(body):
        end = body.index(b"?>") + 2
        return body[:end] + junk + body[end:]

    return change


# Relationship parts that open also save after an edit: they are read once,
# by one rule, at open.
RELS_THAT_OPEN = [
    ("junk after the declaration", "_rels/.rels", after_declaration(b"CORRUPTED")),
    ("nothing but junk", "_rels/.rels", lambda b: b[: b.index(b"?>") + 2] + b"CORRUPTED"),
    ("junk in the workbook relationships", "xl/_rels/workbook.xml.rels", after_declaration(b"junk")),
]


@pytest.mark.parametrize("what, part, change", RELS_THAT_OPEN, ids=[row[0] for row in RELS_THAT_OPEN])
def test_relationship_parts_that_open_save_after_an_edit(source, what, part, change):
    wb = vx.Workbook.open(rewrite(source, part, change))
    wb.set(0, "B1", "edited")
    again = vx.Workbook.open(wb.save())
    assert again.value(0, "B1") == "edited"
    assert again.value(0, "A1") == "shared text"


def test_broken_relationship_markup_is_refused_at_open(source):
    data = rewrite(source, "_rels/.rels", lambda b: b.replace(b"</Relationships>", b"</Relation>"))
    with pytest.raises(vx.ParseError):
        vx.Workbook.open(data)


# Echoed input is cut at 200 characters, with the full length in bytes.
LONG = [
    ("cell", lambda wb, t: wb.value(0, t), "invalid cell"),
    ("range", lambda wb, t: wb.merged_ranges(0, t), "invalid range"),
    ("sheet", lambda wb, t: wb.value(t, "A1"), "no sheet named"),
]


@pytest.mark.parametrize("what, call, start", LONG, ids=[row[0] for row in LONG])
def test_long_input_is_cut_in_messages(source, what, call, start):
    wb = vx.Workbook.open(source)
    text = "\u00e9" * 10_000_000
    with pytest.raises((vx.XlsxError, KeyError)) as info:
        call(wb, text)
    message = str(info.value)
    assert start in message
    assert len(message) < 400
    assert "\u00e9" * 200 + "\u2026" in message
    assert "\u00e9" * 201 not in message
    assert "(20000000 bytes)" in message


def test_short_input_is_echoed_whole(source):
    wb = vx.Workbook.open(source)
    text = "Z" * 200
    with pytest.raises(vx.RangeError) as info:
        wb.value(0, text)
    assert f'"{text}"' in str(info.value)
    assert "\u2026" not in str(info.value)


@pytest.mark.parametrize("call", [
    lambda wb: wb.set_style(0, "Sheet1!A1:B2", bold=True),
    lambda wb: wb.set_number_format(0, "Sheet1!A1", "percent"),
    lambda wb: wb.value(0, "Sheet1!A1"),
], ids=["set_style", "set_number_format", "value"])
def test_a_sheet_name_in_a_range_argument_is_named_as_the_mistake(source, call):
    with pytest.raises(vx.RangeError, match="takes no sheet name") as info:
        call(vx.Workbook.open(source))
    assert "out of sheet bounds" not in str(info.value)


def test_a_relationship_id_that_repeats_names_the_later_relationship_at_open_and_save(source):
    # The first rId1 names the styles part, the later one the sheet: the
    # reader reads the sheet through the later one, and the save must write
    # the edit where the reader will look for it.
    data = rewrite(source, "xl/_rels/workbook.xml.rels", lambda b: b.replace(
        b"<Relationships " + PKG_RELS + b">",
        b"<Relationships " + PKG_RELS + b'><Relationship Id="rId1" Type="' + OFFICE
        + b'worksheet" Target="styles.xml"/>'))
    wb = vx.Workbook.open(data)
    assert wb.value(0, "A1") == "shared text"
    wb.set(0, "B1", "edited")
    again = vx.Workbook.open(wb.save())
    assert again.value(0, "B1") == "edited"
    assert again.value(0, "A1") == "shared text"


def test_a_long_colour_is_cut_in_its_message(source):
    with pytest.raises(ValueError) as info:
        vx.Workbook.open(source).set_style(0, "A1", text_color="Q" * 100_000)
    message = str(info.value)
    assert message.startswith('invalid color "' + "Q" * 200 + "\u2026\" (100000 bytes)")
    assert len(message) < 300
