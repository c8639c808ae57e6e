"""Shapes a file has stay through an edit and a save: an array formula keeps
its recorded range whatever its size (the engine fills up to its spill cap
and lists the rest as limited), rows and cells written without their r (or
out of order, or twice) keep every attribute the save does not change, so do
the columns of several cols elements, an empty shared-strings table stays,
and a save to a long file name works."""
import io
import os
import re
import zipfile
import xml.etree.ElementTree as ET

import pytest

import _vantreo_xlsx as vx
from conftest import CORPUS, NO_CORPUS
from test_legacy_arrays import arrays, book, marked
from test_style_kept import FORMATTED_STYLES, package, part

SHEET = "xl/worksheets/sheet1.xml"


# ---------------------------------------------------------------- arrays past the spill cap

@pytest.mark.parametrize("area, formula, dynamic, filled, past", [
    ("C1:C262144", "=A1*2", False, ["C262144"], []),  # exactly the cap
    ("C1:C262145", "=A1*2", False, ["C262144"], ["C262145"]),
    ("C1:C1048576", "=A1*2", False, ["C262144"], ["C262145", "C1048576"]),
    ("C1:D131073", "=A1*2", False, ["D131072"], ["C131073", "D131073"]),  # whole rows up to the cap
    ("C1:C300000", "=SEQUENCE(300000)*A1", True, ["C262144"], ["C262145", "C300000"]),
])
def test_an_array_keeps_its_recorded_range_whatever_its_size(area, formula, dynamic, filled, past):
    data = book({"A1": 1, "C1": (area, formula)})
    wb = vx.Workbook.open(marked(data, "C1") if dynamic else data)
    wb.set(0, "A1", "5")
    expect = (lambda ref: 5.0 * int(ref[1:])) if dynamic else (lambda ref: 10.0)
    for ref in ["C1", "C2", *filled]:
        assert wb.value(0, ref) == expect(ref), ref
    for ref in past:
        assert wb.value(0, ref) is None, ref
    # Cells past the cap are listed, as a typed spill's are.
    assert wb.last_calculation().limited == (1 if past else 0)
    saved = wb.save()
    assert arrays(saved) == [("C1", "1" if dynamic else "", area)]
    again = vx.Workbook.open_recalculated(saved)
    assert [again.value(0, r) for r in ["C2", *filled, *past]] == [wb.value(0, r) for r in ["C2", *filled, *past]]
    assert arrays(again.save()) == [("C1", "1" if dynamic else "", area)]


def test_cells_of_a_legacy_array_past_the_cap_keep_their_cached_values():
    cells = "".join(f'<row r="{r}"><c r="C{r}"><v>2</v></c></row>' for r in range(262140, 262150))
    rows = ('<row r="1"><c r="A1"><v>1</v></c><c r="C1"><f t="array" ref="C1:C262149">A1*2</f><v>2</v></c></row>'
            + cells)
    wb = vx.Workbook.open(package(rows))
    wb.set(0, "A1", "3")
    assert [wb.value(0, r) for r in ("C1", "C262144", "C262145", "C262149")] == [6.0, 6.0, 2.0, 2.0]
    assert wb.last_calculation().limited == 1
    # Typing into the range is refused, past the cap too.
    with pytest.raises(vx.XlsxError, match="filled by an array formula"):
        wb.set(0, "C262146", "1")


# ---------------------------------------------------------------- row, cell and column attributes

def positioned(sheet_xml):
    """Rows, cells and columns of a sheet part by the position the reader
    gives them, each with its attributes as written but r, min and max (the
    first element written at a position)."""
    root = ET.fromstring(sheet_xml)
    ns = root.tag[:root.tag.index("}") + 1] if root.tag.startswith("{") else ""
    rows, cells, cols = {}, {}, {}
    for group in root.findall(f"{ns}cols"):
        for col in group.findall(f"{ns}col"):
            attrs = {k: v for k, v in col.attrib.items() if k not in ("min", "max")}
            for c in range(int(col.get("min")), int(col.get("max")) + 1):
                cols.setdefault(c, attrs)
    row = 0
    for data in root.findall(f"{ns}sheetData"):
        for r in data.findall(f"{ns}row"):
            row = int(r.get("r")) if r.get("r") else row + 1
            rows.setdefault(row, {k: v for k, v in r.attrib.items() if k != "r"})
            col = 0
            for c in r.findall(f"{ns}c"):
                at = (row, col + 1)
                if c.get("r"):
                    m = re.fullmatch(r"\$?([A-Z]+)\$?(\d+)", c.get("r"))
                    at = (int(m[2]), sum((ord(ch) - 64) * 26 ** i for i, ch in enumerate(reversed(m[1]))))
                col = at[1]
                cells.setdefault(at, {k: v for k, v in c.attrib.items() if k != "r"})
    return rows, cells, cols


def attributes_kept(before, after, edited, changed_values, widened_spans=()):
    """Every row, cell and column of `before` written with its attributes as
    read in `after`. Named exclusions: the edited cell; cells whose value the
    edit's recalculation changed (written anew, as any rewritten cell);
    the spans of rows the edit widened."""
    rows0, cells0, cols0 = positioned(before)
    rows1, cells1, cols1 = positioned(after)
    for n, attrs in rows0.items():
        got = dict(rows1.get(n, {}))
        if n in widened_spans:
            got.pop("spans", None)
            attrs = {k: v for k, v in attrs.items() if k != "spans"}
        assert n in rows1 and got == attrs, f"row {n}: {attrs} became {rows1.get(n)}"
    for at, attrs in cells0.items():
        if at == edited or at in changed_values:
            continue
        assert cells1.get(at) == attrs, f"cell {at}: {attrs} became {cells1.get(at)}"
    assert {c: cols1.get(c) for c in cols0} == cols0


def shown(wb, sheet, positions):
    return {at: wb.value(sheet, cell_name(at)) for at in positions}


def cell_name(at):
    row, col = at
    letters = ""
    while col:
        col, rem = divmod(col - 1, 26)
        letters = chr(65 + rem) + letters
    return f"{letters}{row}"


def edit_and_compare(data, sheet_index, part_name, where):
    """One typed cell, below every row of the sheet or past the end of its
    first row, a save, and the attribute comparison of the sheet's part."""
    wb = vx.Workbook.open(data)
    before = part(data, part_name)
    rows0, cells0, _ = positioned(before)
    if where == "below" or not rows0:
        edited = (max([*rows0, *(r for r, _ in cells0), 0]) + 2, 1)
    else:
        first = min(rows0)
        edited = (first, max([c for r, c in cells0 if r == first] + [0]) + 2)
    values0 = shown(wb, sheet_index, cells0)
    wb.set(sheet_index, cell_name(edited), "7")
    values1 = shown(wb, sheet_index, cells0)
    changed = {at for at in cells0 if values0[at] != values1[at]}
    saved = wb.save()
    attributes_kept(before, part(saved, part_name), edited, changed, widened_spans=[edited[0]])
    assert vx.Workbook.open(saved).value(sheet_index, cell_name(edited)) == 7.0
    return saved


WHERE = ["below", "in the first row"]


ATTRS_ROW = 'outlineLevel="1" collapsed="1" thickBot="1" ph="1" spans="1:3"'
STYLED_ROW = 's="2" customFormat="1"'
CELLS = '<c vm="1" s="1"><v>1</v></c><c t="n" ph="1"><v>2</v></c><c r="C{n}" s="3"/>'
SHAPES = {
    "rows without r": f'<row {ATTRS_ROW}>{CELLS.format(n=1)}</row><row {STYLED_ROW}>{CELLS.format(n=2)}</row>',
    "cells without r": (f'<row r="1" {ATTRS_ROW}>{CELLS.format(n=1)}</row>'
                        f'<row r="2" {STYLED_ROW}>{CELLS.format(n=2)}</row>'),
    "rows out of order": (f'<row r="2" {STYLED_ROW}><c r="A2" vm="1"><v>1</v></c></row>'
                          f'<row r="1" {ATTRS_ROW}><c r="A1" ph="1"><v>2</v></c></row>'),
    "a row twice": (f'<row r="1" {ATTRS_ROW}><c r="A1" vm="1"><v>1</v></c></row>'
                    f'<row r="2" {STYLED_ROW}><c r="A2" ph="1"><v>2</v></c></row>'
                    '<row r="1"><c r="B1" vm="2"><v>3</v></c></row>'),
    "an empty styled row without r": f'<row r="1"><c r="A1"><v>1</v></c></row><row {STYLED_ROW}/>',
}
COLS = ('<cols><col min="1" max="1" width="9" customWidth="1"/></cols>'
        '<cols><col min="2" max="3" width="12" outlineLevel="1" collapsed="1" bestFit="1" customWidth="1"/></cols>')
# The second element's columns first.
COLS_BACKWARDS = ('<cols><col min="5" max="5" width="9" customWidth="1" style="1"/></cols>'
                  '<cols><col min="2" max="3" width="12" outlineLevel="1" collapsed="1" bestFit="1" customWidth="1"/>'
                  '</cols>')


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("shape", SHAPES, ids=list(SHAPES))
def test_a_save_keeps_row_and_cell_attributes_whatever_the_rows_shape(shape, where):
    edit_and_compare(package(SHAPES[shape], FORMATTED_STYLES), 0, SHEET, where)


@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("cols", [COLS, COLS_BACKWARDS], ids=["in order", "backwards"])
def test_several_cols_elements_keep_every_columns_attributes(cols, where):
    saved = edit_and_compare(package('<row r="1"><c r="A1"><v>1</v></c></row>', FORMATTED_STYLES, head=cols), 0,
                             SHEET, where)
    mins = [int(m) for m in re.findall(r'<col min="(\d+)"', part(saved, SHEET))]
    assert mins == sorted(mins)


# Records of two cols elements that overlap: each column keeps what the
# reader gives it (the last record naming it), written once.
@pytest.mark.parametrize("where", ["A9", "B1"])
def test_overlapping_cols_elements_write_each_column_once(where):
    head = ('<cols><col min="1" max="5" width="12" bestFit="1" customWidth="1"/></cols>'
            '<cols><col min="3" max="3" width="30" customWidth="1" outlineLevel="1"/></cols>')
    data = package('<row r="1"><c r="A1"><v>1</v></c></row>', FORMATTED_STYLES, head=head)
    wb = vx.Workbook.open(data)
    wb.set(0, where, "x")
    root = ET.fromstring(part(wb.save(), SHEET))
    ns = root.tag[:root.tag.index("}") + 1]
    written = {}
    for col in root.iter(f"{ns}col"):
        for c in range(int(col.get("min")), int(col.get("max")) + 1):
            assert c not in written, f"column {c} written twice"
            written[c] = {k: v for k, v in col.attrib.items() if k not in ("min", "max")}
    assert written[3] == {"width": "30", "customWidth": "1", "outlineLevel": "1"}
    assert all(written[c] == {"width": "12", "bestFit": "1", "customWidth": "1"} for c in (1, 2, 4, 5))


def test_a_styled_row_without_r_formats_what_is_typed_into_it_after_a_reopen():
    data = package(SHAPES["rows without r"], FORMATTED_STYLES)
    wb = vx.Workbook.open(data)
    wb.set(0, "E2", "45000")
    again = vx.Workbook.open(wb.save())
    again.set(0, "F2", "45000")
    sheet = part(again.save(), SHEET)
    assert [re.search(rf'<c r="{ref}"(?: s="(\d+)")?', sheet).group(1) for ref in ("E2", "F2")] == ["2", "2"]


# The corpus: every sheet with rows or cells without r, rows out of order or
# twice, or several cols elements; each takes an edit below its rows.
def shaped(sheet_xml):
    rows, order, names = [], [], re.findall(rb"<(?:\w+:)?row\b([^>]*)>", sheet_xml)
    last = 0
    for body in names:
        m = re.search(rb'\br="(\d+)"', body)
        last = int(m[1]) if m else last + 1
        order.append(last)
        rows.append(bool(m))
    cells_without_r = re.search(rb"<(?:\w+:)?c(?![^>]*\br=)[\s>/]", sheet_xml) is not None
    unordered = any(b <= a for a, b in zip(order, order[1:]))
    several_cols = len(re.findall(rb"<(?:\w+:)?cols[\s>]", sheet_xml)) > 1
    return not all(rows) or cells_without_r or unordered or several_cols


def corpus_sheets():
    out = []
    for path in sorted(CORPUS.rglob("*.xlsx")) if CORPUS else []:
        try:
            with zipfile.ZipFile(path) as z:
                data = path.read_bytes()
                wb = vx.Workbook.open(data)
        except (zipfile.BadZipFile, vx.XlsxError):
            continue
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            names = [n for n in z.namelist() if re.fullmatch(r"xl/worksheets/[^/]+\.xml", n)]
            for name in names:
                if shaped(z.read(name)):
                    out.append((path, name))
    return out


CORPUS_SHEETS = corpus_sheets()


@pytest.mark.skipif(CORPUS is None, reason=NO_CORPUS)
@pytest.mark.parametrize("where", WHERE)
@pytest.mark.parametrize("path, part_name", CORPUS_SHEETS,
                         ids=[f"{p.relative_to(CORPUS)}:{n}" for p, n in CORPUS_SHEETS])
def test_corpus_sheets_of_these_shapes_keep_their_attributes(path, part_name, where):
    data = path.read_bytes()
    wb = vx.Workbook.open(data)
    # The sheet whose part this is, by the workbook's relationships.
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        rels = z.read("xl/_rels/workbook.xml.rels").decode()
        book_xml = z.read("xl/workbook.xml").decode()
    target = part_name.removeprefix("xl/")
    rid = re.search(rf'Id="([^"]+)"[^>]*Target="/?(?:xl/)?{re.escape(target)}"|'
                    rf'Target="/?(?:xl/)?{re.escape(target)}"[^>]*Id="([^"]+)"', rels)
    rid = rid[1] or rid[2]
    sheets = re.findall(r'<sheet\b[^>]*\br:id="([^"]+)"', book_xml)
    edit_and_compare(data, sheets.index(rid), part_name, where)


# ---------------------------------------------------------------- the shared-strings table, long names

def test_an_empty_shared_strings_table_stays_after_an_edit():
    data = package('<row r="1"><c r="A1"><v>1</v></c></row>', strings=[])
    wb = vx.Workbook.open(data)
    wb.set(0, "B1", "2")
    saved = wb.save()
    with zipfile.ZipFile(io.BytesIO(saved)) as z:
        assert "xl/sharedStrings.xml" in z.namelist()
    assert "sharedStrings.xml" in part(saved, "xl/_rels/workbook.xml.rels")
    assert "/xl/sharedStrings.xml" in part(saved, "[Content_Types].xml")
    assert part(saved, "xl/sharedStrings.xml") == part(data, "xl/sharedStrings.xml")


@pytest.mark.parametrize("length", [237, 238, 250, 255])
def test_a_save_and_a_picture_take_a_long_file_name(tmp_path, length):
    wb = vx.Workbook.open(package('<row r="1"><c r="A1"><v>1</v></c></row>'))
    wb.set(0, "B1", "2")
    targets = []
    for suffix, write in ((".xlsx", wb.save_path), (".png", lambda p: wb.render_png("S").write(p))):
        # Multi-byte characters: a cut name stays whole characters.
        stem = "é" * ((length - len(suffix)) // 2) + "x" * ((length - len(suffix)) % 2)
        target = tmp_path / (stem + suffix)
        assert len(os.fsencode(target.name)) == length
        write(str(target))
        write(str(target))  # over an existing file too
        targets.append(target.name)
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(targets)
    assert vx.Workbook.open_path(str(tmp_path / targets[0])).value(0, "B1") == 2.0
