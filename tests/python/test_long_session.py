"""A workbook kept open for many edits: a save writes the formats read from
the file and those its cells use, not every format the session made (the
indices renumbered alike in every sheet part), a replica's style edit keeps
the fill the file wrote, and collaborative save rounds do not pile formats
up."""
import io
import json
import re
import warnings
import zipfile

import openpyxl
import pytest

import _vantreo_xlsx as vx
from test_style_kept import json_step, package, part


def openpyxl_book(data):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return openpyxl.load_workbook(io.BytesIO(data))


def counts(data):
    """The entries of each table of the saved styles part."""
    styles = part(data, "xl/styles.xml")

    def count(table, entry):
        m = re.search(rf"<{table}\b[^>]*>(.*?)</{table}>", styles, re.S)
        return len(re.findall(rf"<{entry}\b", m.group(1))) if m else 0
    return {"numFmts": count("numFmts", "numFmt"), "fonts": count("fonts", "font"), "fills": count("fills", "fill"),
            "cellXfs": count("cellXfs", "xf")}


def openpyxl_bytes(build):
    wb = openpyxl.Workbook()
    build(wb)
    out = io.BytesIO()
    wb.save(out)
    return out.getvalue()


TWO_SHEETS = openpyxl_bytes(lambda wb: (
    wb.active.__setitem__("A1", 1), wb.active.__setitem__("A2", 2),
    wb.create_sheet("T").__setitem__("B2", 3)))


def test_a_save_writes_the_formats_its_cells_use():
    wb = vx.Workbook.open(TWO_SHEETS)
    read = counts(TWO_SHEETS)
    # Every call makes a format; only the last of each cell is in use.
    for i in range(60):
        wb.set_style(0, "A1", fill_color=f"#00{i:02x}80")
        wb.set_number_format(1, "B2", f"0.{'0' * (i % 7 + 1)}\" u{i}\"")
        wb.set_style(0, "A2", text_color=f"#{i:02x}0000", bold=i % 2 == 0)
    saved = wb.save()
    got = counts(saved)
    assert got["cellXfs"] == read["cellXfs"] + 3
    assert got["numFmts"] == read["numFmts"] + 1
    assert got["fills"] == read["fills"] + 1 and got["fonts"] <= read["fonts"] + 1
    # The cells name the formats they had, on both sheets.
    book = openpyxl_book(saved)
    a, t = book.worksheets
    assert a["A1"].fill.fgColor.rgb == "FF003B80"
    assert (a["A2"].font.color.rgb, a["A2"].font.b) == ("FF3B0000", False)
    assert t["B2"].number_format == '0.0000" u59"'
    assert a["A1"].value == 1 and t["B2"].value == 3
    # Reopened and saved again, nothing grows.
    again = vx.Workbook.open(saved)
    again.set(0, "C3", "x")
    assert counts(again.save()) == got


# The file's formats stay at their indices, unused or not; rows and columns
# that name them keep naming them, and the differential formats keep their
# number formats.
ROW_AND_COLUMN = ('<row r="1"><c r="A1" s="1"><v>1</v></c></row>'
                  '<row r="2" s="2" customFormat="1"><c r="A2"><v>2</v></c></row>')


def test_the_files_formats_stay_where_they_are():
    data = package(ROW_AND_COLUMN, head='<cols><col min="3" max="3" width="9" style="1" customWidth="1"/></cols>')
    wb = vx.Workbook.open(data)
    read = counts(data)
    for i in range(20):
        wb.set_style("S", "A1", fill_color=f"#10{i:02x}20")
        wb.set_style("S", "A2", italic=i % 2 == 1)
    saved = wb.save()
    styles = part(saved, "xl/styles.xml")
    assert counts(saved)["cellXfs"] == read["cellXfs"] + 2
    sheet = part(saved, "xl/worksheets/sheet1.xml")
    assert '<row r="2" s="2" customFormat="1">' in sheet and 'style="1"' in sheet
    assert '<dxf><numFmt numFmtId="164" formatCode="&quot;$&quot;#,##0"/></dxf>' in styles
    ws = openpyxl_book(saved).worksheets[0]
    assert ws["A1"].fill.fgColor.rgb == "FF101320" and ws["A1"].number_format == "0.00%"
    assert ws["A2"].font.i is True


def test_undone_formats_are_left_out_and_redone_ones_kept():
    wb = vx.Workbook.open(TWO_SHEETS)
    read = counts(TWO_SHEETS)
    for i in range(10):
        wb.set_style(0, "A1", fill_color=f"#0000{i:02x}")
    for _ in range(10):
        wb.undo()
    assert counts(wb.save())["cellXfs"] == read["cellXfs"]
    wb.redo()
    saved = wb.save()
    assert counts(saved)["cellXfs"] == read["cellXfs"] + 1
    assert openpyxl_book(saved).worksheets[0]["A1"].fill.fgColor.rgb == "FF000000"


# openpyxl writes fill 0 as <patternFill/>: a solid pattern to our reader, no
# fill to openpyxl and LibreOffice. A replica's edit that leaves the fill
# alone names that fill as written.
def fill_zero(wb):
    wb.active["A1"] = 5
    wb.active["A1"].font = openpyxl.styles.Font(name="Arial", size=12)


FILL_ZERO = openpyxl_bytes(fill_zero)
EDITS = {
    "set_style": lambda wb: wb.set_style(0, "A1", bold=True),
    "set_number_format": lambda wb: wb.set_number_format(0, "A1", "0.000"),
    "patchStyle": lambda wb: json_step(wb, "patchStyle", "A1", {"patch": {"italic": True}}),
}


@pytest.mark.parametrize("edit", sorted(EDITS))
def test_a_replicas_style_edit_keeps_the_fill_the_file_wrote(edit):
    assert re.search(r"<fill><patternFill\s*/></fill>", part(FILL_ZERO, "xl/styles.xml"))
    wb = vx.Workbook.open_collaborative(FILL_ZERO, client_id=7)
    EDITS[edit](wb)
    saved = wb.save()
    cell = openpyxl_book(saved).worksheets[0]["A1"]
    assert cell.fill.fill_type is None
    assert 'patternType="solid"' not in part(saved, "xl/styles.xml")
    # A peer building the format from the document names the same fill.
    peer = vx.Workbook.open_collaborative(FILL_ZERO, client_id=8)
    peer.apply_update(wb.diff(peer.state_vector()))
    assert openpyxl_book(peer.save()).worksheets[0]["A1"].fill.fill_type is None


@pytest.mark.parametrize("collaborative", [False, True])
def test_save_rounds_toggling_bold_do_not_pile_formats_up(collaborative):
    data = FILL_ZERO
    seen = []
    for session in range(12):
        wb = vx.Workbook.open_collaborative(data, client_id=5) if collaborative else vx.Workbook.open(data)
        wb.set_style(0, "A1", bold=session % 2 == 0)
        data = wb.save()
        seen.append(counts(data))
    # The first rounds may add the formats the toggle goes between; then none.
    assert seen[3:] == [seen[2]] * 9
