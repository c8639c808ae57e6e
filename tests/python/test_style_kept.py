"""A style edit changes what it names and nothing else, and saves are what
other programs read as we do: formats carried as written (unmodelled font,
border, alignment and protection attributes, the cell's other markup),
differential number formats kept apart, formats reused across sessions,
new cells taking their row's or column's format, the dimension, typed table
headers, hidden rows without numbers, broken shared-strings roles refused,
surrogate-pair escapes, and a save with no edit returning the input bytes."""
import copy
import io
import json
import re
import struct
import warnings
import zipfile
import zlib

import openpyxl
import pytest

import _vantreo_xlsx as vx
from conftest import CORPUS, NO_CORPUS

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
CT = "application/vnd.openxmlformats-officedocument.spreadsheetml."

# Font 0 is the default font; xf 1 holds what the model reads only in part;
# xf 2 is bold, written with the ids of the parts it leaves at their defaults.
XFS = ['<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>',
       '<xf numFmtId="164" fontId="1" fillId="2" borderId="1" xfId="0" quotePrefix="1" applyNumberFormat="1" '
       'applyFont="1" applyFill="1" applyBorder="1" applyAlignment="1" applyProtection="1">'
       '<alignment horizontal="left" indent="2" textRotation="45" readingOrder="1"/>'
       '<protection locked="0" hidden="1"/></xf>',
       '<xf numFmtId="0" fontId="2" fillId="0" borderId="0" xfId="0" applyFont="1"/>']


def styles(xfs=XFS):
    return (
        '<numFmts count="1"><numFmt numFmtId="164" formatCode="0.00%"/></numFmts>'
        '<fonts count="3"><font><sz val="11"/><color theme="1"/><name val="宋体"/><family val="3"/>'
        '<charset val="134"/><scheme val="minor"/></font>'
        '<font><u val="double"/><vertAlign val="superscript"/><sz val="10"/><color rgb="00FF0000"/>'
        '<name val="Arial"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>'
        '<fills count="3"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/>'
        '</fill><fill><patternFill patternType="darkGrid"><fgColor rgb="FFFFFF00"/><bgColor indexed="64"/>'
        '</patternFill></fill></fills>'
        '<borders count="2"><border><left/><right/><top/><bottom/><diagonal/></border>'
        '<border diagonalUp="1"><left style="mediumDashed"><color indexed="64"/></left><right style="dashDot"/>'
        '<top style="slantDashDot"/><bottom/><diagonal style="thin"><color rgb="FF0000FF"/></diagonal></border>'
        '</borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
        f'<cellXfs count="{len(xfs)}">{"".join(xfs)}</cellXfs>'
        '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
        '<dxfs count="2"><dxf><numFmt numFmtId="164" formatCode="&quot;$&quot;#,##0"/></dxf>'
        '<dxf><numFmt numFmtId="165" formatCode="0.0"/></dxf></dxfs>')


STYLES = styles()


def package(rows, styles=STYLES, head="", tail="", strings=None, parts=None, rels="", types="",
            workbook_tail=""):
    """A one-sheet package: `rows` is the sheetData body."""
    files = {}
    overrides = (f'<Override PartName="/xl/workbook.xml" ContentType="{CT}sheet.main+xml"/>'
                 f'<Override PartName="/xl/worksheets/sheet1.xml" ContentType="{CT}worksheet+xml"/>')
    links = f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
    if styles is not None:
        overrides += f'<Override PartName="/xl/styles.xml" ContentType="{CT}styles+xml"/>'
        links += f'<Relationship Id="rId2" Type="{REL}/styles" Target="styles.xml"/>'
        files["xl/styles.xml"] = f'<styleSheet xmlns="{NS}">{styles}</styleSheet>'
    if strings is not None:
        overrides += f'<Override PartName="/xl/sharedStrings.xml" ContentType="{CT}sharedStrings+xml"/>'
        links += f'<Relationship Id="rId3" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>'
        items = "".join(f"<si><t>{s}</t></si>" for s in strings)
        files["xl/sharedStrings.xml"] = f'<sst xmlns="{NS}" count="{len(strings)}">{items}</sst>'
    files["[Content_Types].xml"] = (
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        f'<Default Extension="xml" ContentType="application/xml"/>{overrides}{types}</Types>')
    files["_rels/.rels"] = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
                            'Target="xl/workbook.xml"/></Relationships>')
    files["xl/workbook.xml"] = (f'<workbook xmlns="{NS}" xmlns:r="{REL}">{workbook_tail}<sheets>'
                                '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>')
    files["xl/_rels/workbook.xml.rels"] = f'<Relationships xmlns="{PKG}">{links}{rels}</Relationships>'
    files["xl/worksheets/sheet1.xml"] = (f'<worksheet xmlns="{NS}" xmlns:r="{REL}">{head}<sheetData>{rows}'
                                         f'</sheetData>{tail}</worksheet>')
    files.update(parts or {})
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in files.items():
            z.writestr(name, text)
    return out.getvalue()


def part(data, name):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return z.read(name).decode()


def openpyxl_sheet(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(data)).worksheets[0]


def looks(cell):
    """A cell's format as openpyxl reads it."""
    return {"font": copy.copy(cell.font), "fill": copy.copy(cell.fill), "border": copy.copy(cell.border),
            "alignment": copy.copy(cell.alignment), "protection": copy.copy(cell.protection),
            "number_format": cell.number_format, "quote": cell.quotePrefix}


def json_step(wb, op, a1, body):
    step = dict({"op": op, "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}}}, **body)
    return json.loads(wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": [step]})))


ROWS = ('<row r="1"><c r="A1"><v>1</v></c><c r="B1" s="1"><v>2</v></c><c r="C1" s="1"><v>3</v></c>'
        '<c r="D1" s="2"><v>4</v></c></row>')


# A patch of each road over B1, and what it names in openpyxl's reading.
PATCHES = {
    "bold": (lambda wb: wb.set_style("S", "B1", bold=True), lambda f: setattr(f["font"], "b", True)),
    "number_format": (lambda wb: wb.set_number_format("S", "B1", "0.000"),
                      lambda f: f.update(number_format="0.000")),
    "json_font_size": (lambda wb: json_step(wb, "patchStyle", "B1", {"patch": {"fontSize": 14}}),
                       lambda f: setattr(f["font"], "sz", 14.0)),
    "json_number_format": (lambda wb: json_step(wb, "setNumberFormat", "B1", {"format": {"type": "scientific"}}),
                           lambda f: f.update(number_format="0.00E+00")),
    "center": (lambda wb: wb.set_style("S", "B1", horizontal_alignment="center"),
               lambda f: setattr(f["alignment"], "horizontal", "center")),
    "text_color": (lambda wb: wb.set_style("S", "B1", text_color="#00ff00"),
                   lambda f: setattr(f["font"], "color", openpyxl.styles.colors.Color("FF00FF00"))),
}


@pytest.mark.parametrize("name", sorted(PATCHES))
def test_a_patch_changes_what_it_names_and_nothing_else(name):
    patch, named = PATCHES[name]
    data = package(ROWS)
    before = openpyxl_sheet(data)
    want = looks(before["B1"])
    named(want)
    wb = vx.Workbook.open(data)
    patch(wb)
    after = openpyxl_sheet(wb.save())
    assert looks(after["B1"]) == want
    # The cells around it are as read.
    for ref in ("A1", "C1"):
        assert looks(after[ref]) == looks(before[ref])


def test_the_default_format_is_where_a_patch_starts():
    wb = vx.Workbook.open(package(ROWS))
    wb.set_style("S", "A1:A2", bold=True)
    sheet = openpyxl_sheet(wb.save())
    for ref in ("A1", "A2"):
        font = sheet[ref].font
        assert (font.name, font.sz, font.color.theme, font.b, font.family, font.scheme) == \
            ("宋体", 11, 1, True, 3, "minor")


def test_equal_formats_are_shared_and_a_patch_that_changes_nothing_is_no_step():
    data = package(ROWS)
    wb = vx.Workbook.open(data)
    assert wb.set_style("S", "B1:C1", bold=True).applied
    saved = wb.save()
    assert part(saved, "xl/styles.xml").count("<xf ") == part(data, "xl/styles.xml").count("<xf ") + 1
    depth, version = wb.history().undo_depth, wb.version()
    # Each names what the cells hold already, as the file wrote it or as the edit above made it.
    unchanged = [wb.set_style("S", "B1:D1", bold=True), wb.set_style("S", "A1", bold=False, italic=False),
                 wb.set_style("S", "B1", text_color="#ff0000"),  # its colour, written with another alpha
                 wb.set_style("S", "B1", horizontal_alignment="left"),
                 wb.set_number_format("S", "B1", "0.00%"), wb.set_number_format("S", "D1", "automatic")]
    assert [m.applied for m in unchanged] == [False] * len(unchanged)
    for op, a1, body in [("patchStyle", "B1:D1", {"patch": {"bold": True}}),
                         ("patchStyle", "A1", {"patch": {"clear": ["fillColor", "borders", "bold"]}}),
                         ("setNumberFormat", "D1", {"format": {"type": "automatic"}}),
                         ("setNumberFormat", "B1", {"format": {"type": "custom", "pattern": "0.00%"}})]:
        reply = json_step(wb, op, a1, body)
        assert reply["ok"] and not reply["applied"] and reply["version"] == version, reply
    assert (wb.history().undo_depth, wb.version(), wb.save()) == (depth, version, saved)


def test_a_style_edit_writes_the_cells_style_and_nothing_else_of_it():
    cells = ['<c r="A1" t="e" vm="1" ph="1"><v>#VALUE!</v></c>',
             '<c r="B1"><f t="dataTable" ref="B1:B2" dt2D="0" dtr="0" r1="A1"/><v>3</v></c>',
             '<c r="C1" t="inlineStr"><is><r><rPr><b/></rPr><t>bold</t></r><r><t> plain</t></r></is></c>',
             '<c r="D1" s="1" t="e" cm="1"><v>#N/A</v></c>']
    rows = f'<row r="1">{"".join(cells)}</row><row r="2"><c r="B2"><v>4</v></c></row>'
    wb = vx.Workbook.open(package(rows))
    wb.set_style("S", "A1:D1", italic=True)
    sheet = part(wb.save(), "xl/worksheets/sheet1.xml")
    styles = [re.search(rf'<c r="{r}1"[^>]* s="(\d+)"', sheet).group(1) for r in "ABCD"]
    for cell, s in zip(cells, styles):
        want = re.sub(r' s="\d+"', "", cell).replace("<c ", f'<c s="{s}" ', 1)
        got = re.search(rf'<c r="{cell[6]}1"[^>]*>.*?</c>', sheet).group(0)
        assert sorted(re.findall(r'\w+="[^"]*"', got)) == sorted(re.findall(r'\w+="[^"]*"', want))
        assert got.split(">", 1)[1] == want.split(">", 1)[1]


def test_differential_formats_keep_their_number_formats():
    wb = vx.Workbook.open(package(ROWS))
    wb.set_style("S", "A1", italic=True)
    wb.set_number_format("S", "C1", "0.000")
    saved = wb.save()
    styles = part(saved, "xl/styles.xml")
    cell_formats = re.search(r"<numFmts.*?</numFmts>", styles).group(0)
    ids = re.findall(r'numFmtId="(\d+)"', cell_formats)
    # The dxfs' codes stay theirs (164 keeps the cells' code, no id has two),
    # and the new code takes an id neither table uses.
    assert "165" not in ids and len(ids) == len(set(ids)) == 2
    sheet = openpyxl_sheet(saved)
    assert (sheet["B1"].number_format, sheet["C1"].number_format) == ("0.00%", "0.000")
    assert '<dxf><numFmt numFmtId="164" formatCode="&quot;$&quot;#,##0"/></dxf>' in styles


def test_sessions_toggling_bold_reuse_the_formats_read():
    data = package(ROWS)
    counts = []
    for session in range(8):
        wb = vx.Workbook.open(data)
        wb.set_style("S", "A1:B1", bold=session % 2 == 0)
        data = wb.save()
        counts.append(part(data, "xl/styles.xml").count("<xf "))
    assert counts[2:] == counts[:2] * 3


FORMATTED = ('<row r="2"><c r="A2"><v>1</v></c></row>'
             '<row r="5" s="2" customFormat="1"><c r="A5"><v>1</v></c></row>')
FORMATTED_STYLES = styles(XFS[:2] + ['<xf numFmtId="14" fontId="0" fillId="0" borderId="0" applyNumberFormat="1"/>',
                                     '<xf numFmtId="0" fontId="0" fillId="2" borderId="0" applyFill="1"/>'])


@pytest.mark.parametrize("road", ["set", "json", "set_style"])
def test_a_new_cell_takes_its_rows_format_else_its_columns(road):
    cols = '<cols><col min="3" max="3" width="12" style="2" customWidth="1"/><col min="4" max="4" style="3"/></cols>'
    wb = vx.Workbook.open(package(FORMATTED, FORMATTED_STYLES, head=cols))
    targets = {"C2": "2", "E5": "2", "C5": "2", "D2": "3", "B2": None}
    for ref in targets:
        if road == "set":
            wb.set("S", ref, "45000")
        elif road == "json":
            json_step(wb, "setCellInputs", ref, {"inputs": [["45000"]]})
        else:
            wb.set_style("S", ref, bold=True)
    sheet = part(wb.save(), "xl/worksheets/sheet1.xml")
    xfs = re.findall(r"<xf [^>]*?(?:/>|>.*?</xf>)", part(wb.save(), "xl/styles.xml").split("<cellXfs")[1])
    for ref, s in targets.items():
        got = re.search(rf'<c r="{ref}"(?: s="(\d+)")?', sheet).group(1)
        if road != "set_style":
            assert got == s, ref
        else:  # bold over the inherited format: its number format and fill stay
            inherited = xfs[int(s or 0)]
            xf = xfs[int(got)]
            for attr in ("numFmtId", "fillId"):
                assert re.search(f'{attr}="(\\d+)"', xf).group(1) == re.search(f'{attr}="(\\d+)"', inherited).group(1)
    if road == "set":
        assert wb.value("S", "C2") == 45000 and wb.formula("S", "C2") is None
        assert json.loads(wb.read_cells_json(json.dumps({"ranges": [
            {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "C2"}}]})))["ranges"][0]["cells"][0][0][
            "displayText"] == "3/15/23"


def test_the_save_writes_the_dimension_of_the_cells_it_holds():
    data = package('<row r="1"><c r="A1"><v>1</v></c></row>', head='<dimension ref="A1"/>')
    wb = vx.Workbook.open(data)
    wb.set("S", "C5", "7")
    saved = wb.save()
    assert '<dimension ref="A1:C5"/>' in part(saved, "xl/worksheets/sheet1.xml")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        sheet = openpyxl.load_workbook(io.BytesIO(saved), read_only=True).worksheets[0]
        assert [[c.value for c in row] for row in sheet.iter_rows(min_row=5, max_row=5)] == [[None, None, 7]]


TABLE = ('<table xmlns="{ns}" id="1" name="T" displayName="T" ref="A1:C2"><autoFilter ref="A1:C2"/>'
         '<tableColumns count="3"><tableColumn id="1" name="Name"/><tableColumn id="2" name="Sum"/>'
         '<tableColumn id="3" name="Note"/></tableColumns>'
         '<tableStyleInfo name="TableStyleMedium2" showRowStripes="1"/></table>').format(ns=NS)


@pytest.mark.parametrize("typed, names", [
    ({"B1": "Total"}, ["Name", "Total", "Note"]),
    ({"B1": ""}, ["Name", "Column2", "Note"]),          # a column needs a name
    ({"C1": "name"}, ["Name", "Sum", "name2"]),         # unique without regard to case
    ({"A1": "2024", "B1": "Name"}, ["2024", "Name", "Note"]),
])
def test_a_typed_header_names_its_table_column(typed, names):
    rows = ('<row r="1"><c r="A1" t="inlineStr"><is><t>Name</t></is></c><c r="B1" t="inlineStr"><is><t>Sum</t></is>'
            '</c><c r="C1" t="inlineStr"><is><t>Note</t></is></c></row><row r="2"><c r="A2"><v>1</v></c></row>')
    data = package(rows, tail='<tableParts count="1"><tablePart r:id="rId1"/></tableParts>', parts={
        "xl/worksheets/_rels/sheet1.xml.rels": f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                                               f'Type="{REL}/table" Target="../tables/table1.xml"/></Relationships>',
        "xl/tables/table1.xml": TABLE},
        types=f'<Override PartName="/xl/tables/table1.xml" ContentType="{CT}table+xml"/>')
    wb = vx.Workbook.open(data)
    for ref, text in typed.items():
        wb.set("S", ref, text)
    table = part(wb.save(), "xl/tables/table1.xml")
    assert re.findall(r'<tableColumn id="\d" name="([^"]*)"/>', table) == names
    assert table.replace("".join(re.findall(r"<tableColumns.*</tableColumns>", table)), "") == \
        TABLE.replace("".join(re.findall(r"<tableColumns.*</tableColumns>", TABLE)), "")


def test_hidden_rows_without_numbers_get_no_height():
    rows = '<row><c><v>1</v></c></row><row hidden="1"><c><v>2</v></c></row><row><c><v>3</v></c></row>'
    wb = vx.Workbook.open(package(rows, styles=None))
    wb.set("S", "B3", "x")
    sheet = part(wb.save(), "xl/worksheets/sheet1.xml")
    assert '<row r="2" hidden="1">' in sheet and "customHeight" not in sheet and "ht=" not in sheet
    assert openpyxl_sheet(wb.save()).row_dimensions[2].hidden


def swap_roles(data):
    """The shared strings' and the theme's relationships swapped."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w") as dst:
        for item in src.infolist():
            body = src.read(item)
            if item.filename == "xl/_rels/workbook.xml.rels":
                body = body.replace(b'Target="sharedStrings.xml"', b'Target="theme/x"')
                body = body.replace(b'/theme" Target="theme/theme1.xml"', b'/theme" Target="sharedStrings.xml"')
                body = body.replace(b'Target="theme/x"', b'Target="theme/theme1.xml"')
            dst.writestr(item, body)
    return out.getvalue()


THEME = '<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="T"><a:themeElements/></a:theme>'


@pytest.mark.parametrize("broken, message", [
    ("missing", "missing part: xl/sharedStrings.xml"),
    ("swapped", "the shared strings part's root element is <a:theme>"),
])
def test_a_broken_shared_strings_role_is_refused(broken, message):
    rows = '<row r="1"><c r="A1" t="s"><v>0</v></c></row>'
    theme = {"xl/theme/theme1.xml": THEME}
    theme_rel = f'<Relationship Id="rId4" Type="{REL}/theme" Target="theme/theme1.xml"/>'
    data = package(rows, strings=["kept"], parts=theme, rels=theme_rel)
    assert vx.Workbook.open(data).value("S", "A1") == "kept"
    if broken == "missing":
        data = package(rows, strings=None, parts=theme, rels=theme_rel + (
            f'<Relationship Id="rId3" Type="{REL}/sharedStrings" Target="sharedStrings.xml"/>'))
    else:
        data = swap_roles(data)
    with pytest.raises(vx.XlsxError, match=re.escape(message)):
        vx.Workbook.open(data)


@pytest.mark.parametrize("written, text", [
    ("_xD83D__xDE00_", "\U0001F600"),
    ("a_xD83D_b", "a_xD83D_b"),                  # a lone surrogate stays as written
    ("_xD83D__x0041_", "_xD83D_A"),
    ("_xDE00__xD83D_", "_xDE00__xD83D_"),
])
def test_a_surrogate_pair_written_as_two_escapes_is_one_character(written, text):
    wb = vx.Workbook.open(package(f'<row r="1"><c r="A1" t="inlineStr"><is><t>{written}</t></is></c></row>',
                                  strings=[written]))
    assert wb.value("S", "A1") == text
    wb.set("S", "B1", "1")
    assert vx.Workbook.open(wb.save()).value("S", "A1") == text


def zip64_extra(entry):
    return struct.pack("<HHQQ", 1, 16, entry.file_size, entry.compress_size)


def archive(layout):
    """A package whose archive has the named layout features."""
    src = zipfile.ZipFile(io.BytesIO(package(ROWS)))
    local, central, offset = b"", b"", 0
    for item in src.infolist():
        body = src.read(item)
        packed = zlib.compress(body)[2:-4]
        crc = zlib.crc32(body)
        name = item.filename.encode()
        extra = b"\x99\x99\x04\x00abcd" if layout == "extra" else b""
        flags = 8 if layout == "descriptor" else 0
        sizes = (crc, len(packed), len(body)) if layout != "descriptor" else (0, 0, 0)
        if layout == "zip64":
            extra = struct.pack("<HHQQ", 1, 16, len(body), len(packed))
            sizes = (crc, 0xFFFFFFFF, 0xFFFFFFFF)
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45 if layout == "zip64" else 20, flags, 8, 0, 0x21,
                             *sizes, len(name), len(extra)) + name + extra
        record = header + packed
        if layout == "descriptor":
            record += struct.pack("<IIII", 0x08074B50, crc, len(packed), len(body))
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, 8, 0, 0x21, crc, len(packed),
                               len(body), len(name), 0, 0, 0, 0, 0, offset) + name
        local += record
        offset += len(record)
    n = len(src.infolist())
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(central), len(local), 0)
    body = local + central + end
    return b"lead bytes" + body + b"trailing" if layout == "around" else body


@pytest.mark.parametrize("layout", ["extra", "descriptor", "zip64", "plain"])
def test_a_save_with_no_edit_is_the_package_as_it_came(layout):
    data = archive(layout)
    wb = vx.Workbook.open(data)
    assert wb.value("S", "B1") == 2
    assert wb.save() == data
    wb.set_style("S", "A1", bold=True)
    assert wb.save() != data


def test_an_active_tab_past_the_last_sheet_is_no_edit():
    data = package(ROWS, workbook_tail='<bookViews><workbookView activeTab="4"/></bookViews>')
    wb = vx.Workbook.open(data)
    assert wb.save() == data
    wb.set_active_sheet(0)
    assert wb.save() == data


# ---------------------------------------------------------------- corpus

CORPUS_FILES = sorted(p for ext in ("*.xlsx", "*.xlsm") for p in CORPUS.rglob(ext)) if CORPUS else []
# Files openpyxl cannot read, so there is no reading to compare with.
BAD_ZIP = "openpyxl: not a zip archive it reads"
OPENPYXL_CANNOT_READ = {
    "calamine/empty_s_attribute.xlsx": "openpyxl: a cell's empty s attribute",
    "calamine/issue252.xlsx": "openpyxl: bad CRC-32 of xl/_rels/workbook.xml.rels",
    "calamine/issue_419.xlsx": "openpyxl: no part at the shared strings' default name",
    "calamine/minimal_package.xlsx": "openpyxl: a package without a styles part's cell formats",
    "calamine/pass_protected.xlsx": BAD_ZIP,
    "calamine/pivots.xlsx": "openpyxl: a pivot cache it cannot read",
    "poi/49609.xlsx": "openpyxl: no part named [Content_Types].xml",
    "poi/clusterfuzz-testcase-minimized-POIXSSFFuzzer-4828727001088000.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-POIXSSFFuzzer-5089447305609216.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-POIXSSFFuzzer-5185049589579776.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-POIXSSFFuzzer-6123461607817216.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-POIXSSFFuzzer-6419366255919104.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-POIXSSFFuzzer-6448258963341312.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-XLSX2CSVFuzzer-5025401116950528.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-XLSX2CSVFuzzer-5542865479270400.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-XLSX2CSVFuzzer-5636439151607808.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-XLSX2CSVFuzzer-6504225896792064.xlsx": BAD_ZIP,
    "poi/clusterfuzz-testcase-minimized-XLSX2CSVFuzzer-6594557414080512.xlsx": BAD_ZIP,
    "poi/poc-xmlbomb-empty.xlsx": "openpyxl: entity expansion limit",
    "poi/poc-xmlbomb.xlsx": "openpyxl: entity expansion limit",
    "poi/protected_passtika.xlsx": BAD_ZIP,
    "poi/style-alternate-content.xlsx": "openpyxl: a cell style without a name",
    "sheetjs-test-files/wtf_path.xlsx": "openpyxl: a cell format index past its table",
    "sheetjs-test-files/xlsx-stream-d-date-cell.xlsx": "openpyxl: a cell format index past its table",
}


def corpus_id(path):
    return str(path.relative_to(CORPUS))


def cell_looks(sheet):
    """The formats of the cells the sheet stores; any other reads as the first cell format."""
    stored = {ref: looks(sheet[ref]) for ref in {c.coordinate for row in sheet.iter_rows() for c in row}}
    blank = openpyxl.cell.cell.Cell(sheet)
    if sheet.parent._cell_styles:
        blank._style = copy.copy(sheet.parent._cell_styles[0])
    return stored, looks(blank)


@pytest.mark.skipif(CORPUS is None, reason=NO_CORPUS)
@pytest.mark.parametrize("path", CORPUS_FILES, ids=corpus_id)
def test_corpus_style_edit_keeps_every_other_format(path):
    data = path.read_bytes()
    try:
        wb = vx.Workbook.open(data)
    except vx.XlsxError as e:
        pytest.skip(f"refused by the reader: {e}")
    assert wb.save() == data
    if corpus_id(path) in OPENPYXL_CANNOT_READ:
        pytest.skip(OPENPYXL_CANNOT_READ[corpus_id(path)])
    sheet = wb.sheet_names[0]
    try:
        wb.set_style(sheet, "A1", bold=True)
    except vx.XlsxError as e:
        pytest.skip(f"the edit is refused for this workbook: {e}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        before = openpyxl.load_workbook(io.BytesIO(data))
        after = openpyxl.load_workbook(io.BytesIO(wb.save()))
    for a, b in zip(before.worksheets, after.worksheets):
        (was, was_blank), (now, now_blank) = cell_looks(a), cell_looks(b)
        for ref in set(was) | set(now):
            want = was.get(ref, was_blank)
            if a.title == sheet and ref == "A1":
                # openpyxl reads a cell without a style index as its own
                # default, where the file format (and the edit) read the first format.
                want = copy.deepcopy(want if a["A1"].has_style else was_blank)
                want["font"].b = True
            assert now.get(ref, now_blank) == want, (a.title, ref)
