"""Hostile packages that opened but lost an edit on save, could never be
saved, took time out of proportion to their size, or ended the process: each
is built here from the small package of test_hostile and either refused at
open with a ParseError or carried through an edit, a save and a reopen."""
import io
import math
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import openpyxl
import pytest

import _vantreo_xlsx as vx
from test_hostile import OFFICE, PARTS


def package(parts):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in parts.items():
            z.writestr(name, body)
    return out.getvalue()


def changed(name, change, parts=PARTS):
    new = dict(parts)
    new[name] = change(new[name])
    return new


def edit_save_reopen(data, cell="B2", text="edited"):
    wb = vx.Workbook.open(data)
    wb.set(0, cell, text)
    saved = wb.save()
    again = vx.Workbook.open(saved)
    assert again.value(0, cell) == text
    assert again.value(0, "A1") == "shared text"
    return saved


def names_in(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return z.namelist()


# A start tag of very many attributes or namespace declarations: each costs
# the same, so the package opens, saves and reopens in time linear in its size.
MANY = 100_000
CROWDED = [
    ("attributes on a cell", "xl/worksheets/sheet1.xml", b'<c r="A2">', b'<c r="A2" {}>', b'a{}="1"'),
    ("attributes on a sheet entry", "xl/workbook.xml", b"<sheet ", b"<sheet {} ", b'a{}="1"'),
    ("declarations on the workbook root", "xl/workbook.xml", b"<workbook ", b"<workbook {} ", b'xmlns:p{}="u{}"'),
    ("declarations on a cell", "xl/worksheets/sheet1.xml", b'<c r="A2">', b'<c r="A2" {}>', b'xmlns:p{}="u{}"'),
]


@pytest.mark.parametrize("what, part, old, new, attribute", CROWDED, ids=[row[0] for row in CROWDED])
def test_a_tag_of_many_attributes_opens_and_saves(what, part, old, new, attribute):
    many = b" ".join(attribute.replace(b"{}", b"%d") % ((i,) * attribute.count(b"{}")) for i in range(MANY))
    edit_save_reopen(package(changed(part, lambda b: b.replace(old, new.replace(b"{}", many), 1))))


def test_a_repeated_attribute_after_many_is_still_refused():
    many = b" ".join(b'a%d="1"' % i for i in range(MANY)) + b' a17="2"'
    data = package(changed("xl/worksheets/sheet1.xml", lambda b: b.replace(b'<c r="A2">', b'<c r="A2" ' + many + b">")))
    with pytest.raises(vx.ParseError, match="duplicate attribute `a17`"):
        vx.Workbook.open(data)


def add_sheet_on(target):
    parts = changed("xl/workbook.xml", lambda b: b.replace(
        b"</sheets>", b'<sheet name="Two" sheetId="2" r:id="rId9"/></sheets>'))
    return changed("xl/_rels/workbook.xml.rels", lambda b: b.replace(
        b"</Relationships>",
        b'<Relationship Id="rId9" Type="' + OFFICE + b'worksheet" Target="' + target + b'"/></Relationships>'), parts)


# Parts that two roles name: a save would drop one of them or an edit.
ALIASES = [
    ("sheet on the workbook part", changed("xl/_rels/workbook.xml.rels", lambda b: b.replace(
        b'Target="worksheets/sheet1.xml"', b'Target="workbook.xml"')),
     "part xl/workbook.xml is both the workbook and a sheet"),
    ("shared strings on the workbook part", changed("xl/_rels/workbook.xml.rels", lambda b: b.replace(
        b'Target="sharedStrings.xml"', b'Target="workbook.xml"')),
     "part xl/workbook.xml is both the workbook and the shared strings"),
    ("two sheets on one part", add_sheet_on(b"worksheets/sheet1.xml"),
     "part xl/worksheets/sheet1.xml is both a sheet and another sheet"),
    ("a sheet on the relationships of another", dict(add_sheet_on(b"worksheets/_rels/sheet1.xml.rels"), **{
        "xl/worksheets/_rels/sheet1.xml.rels": PARTS["xl/worksheets/sheet1.xml"]}),
     "part xl/worksheets/_rels/sheet1.xml.rels is both a sheet and the relationships of a sheet"),
    ("styles on a sheet", changed("xl/_rels/workbook.xml.rels", lambda b: b.replace(
        b'Target="styles.xml"', b'Target="worksheets/sheet1.xml"')),
     "part xl/worksheets/sheet1.xml is both a sheet and the styles"),
]


@pytest.mark.parametrize("what, parts, message", ALIASES, ids=[row[0] for row in ALIASES])
def test_a_part_two_roles_name_is_refused_at_open(what, parts, message):
    with pytest.raises(vx.ParseError, match=message):
        vx.Workbook.open(package(parts))


def test_an_edit_of_many_long_texts_is_saved():
    wb = vx.Workbook.open(package(PARTS))
    text = "x" * 30_000
    wb.set_many(0, [(f"C{row}", text) for row in range(1, 2501)])
    again = vx.Workbook.open(wb.save())
    assert again.value(0, "C1") == again.value(0, "C2500") == text
    assert again.value(0, "A1") == "shared text"


# Parts stored under names that are not in normal form: the save writes the
# parts it regenerates in their place, under the normal name.
RENAMED = [("_rels/.rels", "_rels/./.rels"), ("[Content_Types].xml", "./[Content_Types].xml"),
           ("xl/_rels/workbook.xml.rels", "xl//_rels/workbook.xml.rels")]


@pytest.mark.parametrize("name, stored", RENAMED, ids=[row[1] for row in RENAMED])
def test_a_part_stored_under_a_name_not_in_normal_form_saves(name, stored):
    parts = {(stored if k == name else k): v for k, v in PARTS.items()}
    saved = edit_save_reopen(package(parts))
    assert name in names_in(saved) and stored not in names_in(saved)
    assert openpyxl.load_workbook(io.BytesIO(saved)).active["B2"].value == "edited"


def test_a_bad_reference_inside_alternate_content_is_refused_at_open():
    data = package(changed("xl/workbook.xml", lambda b: b.replace(b"<workbookPr/>", (
        b'<workbookPr/><mc:AlternateContent xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">'
        b'<mc:Choice Requires="x15"><x15ac:absPath xmlns:x15ac="http://schemas.microsoft.com/office/spreadsheetml/'
        b'2010/11/ac" url="&#-1;"/></mc:Choice></mc:AlternateContent>'))))
    with pytest.raises(vx.ParseError, match="&#-1;"):
        vx.Workbook.open(data)


# A sheet name holding a character XML cannot carry could not come back from
# a save as the same name: refused at open. A tab can be carried, and is.
@pytest.mark.parametrize("written, kept", [(b"Sh\x0beet1", None), (b"Sh&#11;eet1", None), (b"Sh\x00eet1", None),
                                           (b"Sh&#9;eet1", "Sh\teet1")])
def test_a_sheet_name_xml_cannot_carry_is_refused_at_open(written, kept):
    data = package(changed("xl/workbook.xml", lambda b: b.replace(b'name="Sheet1"', b'name="' + written + b'"')))
    if kept is None:
        with pytest.raises(vx.XlsxError, match="invalid sheet name"):
            vx.Workbook.open(data)
        return
    saved = edit_save_reopen(data)
    assert vx.Workbook.open(saved).sheet_names == [kept]


# A save writes the sheet's data inside the part's root: a sheet part whose
# root is not a sheet would lose every edit, so it is refused at open.
def test_a_sheet_part_whose_root_is_not_a_sheet_is_refused_at_open():
    data = package(changed("xl/worksheets/sheet1.xml", lambda b: b'<?xml version="1.0"?><v>1</v></c></row>'))
    with pytest.raises(vx.ParseError, match="root element is <v>"):
        vx.Workbook.open(data)
    prefixed = package(changed("xl/worksheets/sheet1.xml", lambda b: b.replace(b"<worksheet ", b"<x:worksheet ").replace(
        b"</worksheet>", b"</x:worksheet>").replace(b'xmlns="', b'xmlns:x="').replace(b"<sheetData", b"<x:sheetData").replace(
        b"</sheetData>", b"</x:sheetData>")))
    assert vx.Workbook.open(prefixed).sheet_names == ["Sheet1"]


def test_an_entry_name_that_is_not_utf8_is_replaced_in_the_message():
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, body in PARTS.items():
            z.writestr(name, body)
        z.writestr("xl/../QQQQ\u00e9.xml", b"x")  # not ASCII: the name is marked UTF-8
    data = out.getvalue().replace(b"QQQQ", b"\xff\xfe\xc3(")  # which it is no longer
    with pytest.raises(vx.ParseError) as raised:
        vx.Workbook.open(data)
    assert str(raised.value) == "unsafe zip entry path: xl/../\ufffd\ufffd\ufffd(\u00e9.xml"


def test_many_overlapping_column_records_are_kept_on_save():
    cols = b"<cols>" + b'<col min="1" max="16384" width="9"/>' * 5000 + b"</cols>"
    saved = edit_save_reopen(package(changed("xl/worksheets/sheet1.xml", lambda b: b.replace(
        b"<sheetData>", cols + b"<sheetData>"))))
    with zipfile.ZipFile(io.BytesIO(saved)) as z:
        assert cols in z.read("xl/worksheets/sheet1.xml")


# Out of memory an open raises MemoryError, on the thread that imported the
# module and on any other: the process never aborts allocating a thread's
# runtime state. Each limit runs out at another point of the open.
OUT_OF_MEMORY = textwrap.dedent("""
    import io, resource, sys, threading, zipfile
    sys.path.insert(0, {tests!r})
    import _vantreo_xlsx as vx
    from test_hostile import PARTS
    rows = "".join(f'<row r="{{r}}"><c r="A{{r}}"><f>B{{r}}+1</f><v>1</v></c></row>' for r in range(1, 200001))
    parts = dict(PARTS)
    parts["xl/worksheets/sheet1.xml"] = ('<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/'
                                         'main"><sheetData>' + rows + '</sheetData></worksheet>').encode()
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, body in parts.items():
            z.writestr(name, body)
    data = out.getvalue()
    def open_data():
        try:
            vx.Workbook.open(data)
            print("opened")
        except MemoryError:
            print("MemoryError")
    # The other thread exists before the limit, which its stack would count against.
    go = threading.Event()
    def other_thread():
        go.wait()
        if {in_thread}:
            open_data()
    thread = threading.Thread(target=other_thread)
    thread.start()
    vm = int(next(l for l in open("/proc/self/status") if l.startswith("VmSize")).split()[1]) * 1024
    limit = vm + {extra_mib} * 1024 * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    if not {in_thread}:
        open_data()
    go.set()
    thread.join()
""")


@pytest.mark.parametrize("in_thread", [False, True], ids=["main thread", "another thread"])
@pytest.mark.parametrize("extra_mib", [10, 20, 30, 50])
def test_running_out_of_memory_raises_memory_error(in_thread, extra_mib):
    script = OUT_OF_MEMORY.format(tests=str(Path(__file__).parent), extra_mib=extra_mib, in_thread=in_thread)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() in ("opened", "MemoryError"), run.stderr


@pytest.mark.parametrize("formula", ['"x\x01y"', 'LEN("\x1f")', '"_x0001_"', '"_x005F_x0001_"', '"\x01_x0001_"'])
def test_a_formula_with_a_control_character_round_trips(formula):
    wb = vx.Workbook.open(package(PARTS))
    wb.set(0, "B1", "=" + formula)
    assert wb.formula(0, "B1") == formula
    assert vx.Workbook.open(wb.save()).formula(0, "B1") == formula


def test_a_formula_read_with_a_character_escape_is_decoded():
    # Formula text is decoded as every other text the part stores.
    data = package(changed("xl/worksheets/sheet1.xml", lambda b: b.replace(b"A2*2", b'"x_x0001_y_x0041_"&amp;A2')))
    assert vx.Workbook.open(data).formula(0, "A3") == '"x\x01yA"&A2'


def test_new_content_type_overrides_keep_the_stored_spelling():
    data = package(changed("[Content_Types].xml", lambda b: b.replace(
        b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.'
        b'spreadsheetml.sharedStrings+xml"/>', b"")))
    saved = edit_save_reopen(data, text="new text")
    with zipfile.ZipFile(io.BytesIO(saved)) as z:
        types = z.read("[Content_Types].xml")
    assert b'PartName="/xl/sharedStrings.xml"' in types
    assert openpyxl.load_workbook(io.BytesIO(saved)).active["A1"].value == "shared text"


def test_negative_zero_is_kept_when_its_row_is_written_afresh():
    # A cell stored in another row's element makes the save write every row.
    data = package(changed("xl/worksheets/sheet1.xml", lambda b: b.replace(
        b'<c r="A2"><v>2</v></c>', b'<c r="A2"><v>-0</v></c><c r="C4"><v>1</v></c>')))
    wb = vx.Workbook.open(data)
    wb.set(0, "B2", "edited")
    value = vx.Workbook.open(wb.save()).value(0, "A2")
    assert value == 0 and math.copysign(1, value) == -1
