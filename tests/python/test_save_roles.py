"""Whatever opens saves a package that opens again, in ours and in openpyxl,
with every edit: workbook relationships aimed at each other's parts, and rows
read only where a save writes them."""
import io
import itertools
import re
import zipfile

import openpyxl
import pytest

import _vantreo_xlsx as vx
from conftest import xlsx_bytes
from test_hostile import OFFICE, PARTS
from test_hostile_packages import changed, package

RELS = "xl/_rels/workbook.xml.rels"
SHEET = "xl/worksheets/sheet1.xml"
CHAIN = b'<calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="A3" i="1"/></calcChain>'
CELLS = ("A1", "A2", "A3", "B1", "C5")


def with_chain(parts, theme=None):
    parts = dict(parts, **{"xl/calcChain.xml": CHAIN})
    extra = b'<Relationship Id="rId90" Type="' + OFFICE + b'calcChain" Target="calcChain.xml"/>'
    if theme:
        parts["xl/theme/theme1.xml"] = theme
        extra += b'<Relationship Id="rId91" Type="' + OFFICE + b'theme" Target="theme/theme1.xml"/>'
    return changed(RELS, lambda b: b.replace(b"</Relationships>", extra + b"</Relationships>"), parts)


def parts_of(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {name: z.read(name) for name in z.namelist()}


def built(book):
    first = book.active
    first["A1"], first["A2"], first["A3"] = "shared text", 2, "=A2*2"
    book.create_sheet("Two")["A1"] = "other"


def fixtures():
    from openpyxl.writer.theme import theme_xml
    return {"small package": with_chain(PARTS, theme_xml.encode()), "openpyxl workbook": with_chain(
        parts_of(xlsx_bytes(built)))}


def swaps():
    for name, parts in fixtures().items():
        targets = re.findall(rb'Target="[^"]*"', parts[RELS])
        for i, j in itertools.combinations(range(len(targets)), 2):
            yield pytest.param(parts, i, j, id=f"{name}: {targets[i][8:-1].decode()} and {targets[j][8:-1].decode()}")


@pytest.mark.parametrize("parts, i, j", swaps())
def test_relationship_targets_swapped_open_refused_or_save_and_reopen(parts, i, j):
    def swap(rels):
        targets = re.findall(rb'Target="[^"]*"', rels)
        targets[i], targets[j] = targets[j], targets[i]
        order = iter(targets)
        return re.sub(rb'Target="[^"]*"', lambda _: next(order), rels)

    try:
        wb = vx.Workbook.open(package(changed(RELS, swap, parts)))
    except vx.XlsxError:
        return
    wb.set(0, "C5", "edited")
    saved = wb.save()
    again = vx.Workbook.open(saved)
    for sheet in range(len(wb.sheet_names)):
        assert [again.value(sheet, c) for c in CELLS] == [wb.value(sheet, c) for c in CELLS]
    assert again.value(0, "C5") == "edited"
    assert openpyxl.load_workbook(io.BytesIO(saved)).worksheets[0]["C5"].value == "edited"


O_NS = b' xmlns:o="urn:o" xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
ROW2 = b'<row r="2"><c r="A2"><v>2</v></c></row>'
WRAPPED_ROWS = [
    ("inside a foreign element", ROW2, b'<o:x><row r="2"><c r="A2"><v>9</v></c></row></o:x>'),
    ("inside alternate content", ROW2, b'<mc:AlternateContent><mc:Choice Requires="o"><row r="2"><c r="A2"><v>9</v>'
                                       b'</c></row></mc:Choice></mc:AlternateContent>'),
    ("after sheetData", b"</sheetData>", b'</sheetData><o:x><row r="2"><c r="B2"><v>9</v></c></row></o:x>'),
]


@pytest.mark.parametrize("what, old, new", WRAPPED_ROWS, ids=[row[0] for row in WRAPPED_ROWS])
def test_rows_are_read_only_where_a_save_writes_them(what, old, new):
    parts = changed(SHEET, lambda b: b.replace(b"<worksheet ", b"<worksheet" + O_NS).replace(old, new))
    wb = vx.Workbook.open(package(parts))
    assert wb.value(0, "A2") == (2 if old == b"</sheetData>" else None)
    assert wb.value(0, "B2") is None
    wb.set_many(0, [("A2", "edited"), ("B2", "also")])
    again = vx.Workbook.open(wb.save())
    assert (again.value(0, "A2"), again.value(0, "B2")) == ("edited", "also")


def test_a_relationship_to_no_part_behind_a_repeated_id_is_kept():
    # The styles' relationship shares the shared strings' Id and names no part, so the styles read are
    # the defaults. A save keeps it: dropped, a reader takes the broken part at the default name.
    parts = changed(RELS, lambda b: b.replace(b'Id="rId3"', b'Id="rId2"').replace(b'Target="styles.xml"',
                                                                                   b'Target="missing.xml"'), PARTS)
    parts["xl/styles.xml"] = b"<styleSheet><broken"
    wb = vx.Workbook.open(package(parts))
    wb.set(0, "B2", "edited")
    again = vx.Workbook.open(wb.save())
    assert (again.value(0, "A1"), again.value(0, "B2")) == ("shared text", "edited")


def test_a_relationship_without_a_target_shadows_none_of_its_id():
    # The reader finds the sheet through the relationship of its Id that has a Target; a save wrote the
    # later one, which has none, and the reopen looked for the sheet at the default name.
    parts = {("xl/worksheets/data.xml" if name == SHEET else name): body for name, body in PARTS.items()}
    parts = changed(RELS, lambda b: b.replace(b"worksheets/sheet1.xml", b"worksheets/data.xml").replace(
        b"</Relationships>", b'<Relationship Id="rId1" Type="' + OFFICE + b'styles"/></Relationships>'), parts)
    wb = vx.Workbook.open(package(parts))
    wb.set(0, "B2", "edited")
    saved = wb.save()
    again = vx.Workbook.open(saved)
    assert (again.value(0, "A1"), again.value(0, "B2")) == ("shared text", "edited")
    assert openpyxl.load_workbook(io.BytesIO(saved)).active["B2"].value == "edited"


@pytest.mark.parametrize("text", ["x_x0001\x1fy", "_x00411\x01", "_X004a\ufffe", "_x0041\t"])
def test_a_literal_escape_before_an_escaped_character_reads_back(text):
    # Written, the character after "_xHHHH" becomes "_xHHHH_": the literal's underscore must be escaped too.
    wb = vx.Workbook.open(package(PARTS))
    wb.set_many(0, [("C1", text), ("C2", '="' + text + '"&1')])
    again = vx.Workbook.open_recalculated(wb.save())
    assert (again.value(0, "C1"), again.value(0, "C2")) == (text, text + "1")
