"""Legacy and dynamic array formulas read from files. A file's array formula
is a dynamic array only when its cell carries the cm mark naming the
dynamic-array cell metadata; any other is a legacy array, which fills exactly
the range it was entered over and owns every cell of it. Typing into part of
a legacy array is refused on every road. A file's plain formula gives one
value, as the program that wrote it computed it. A typed or file dynamic
array is saved with its mark; a legacy array as it was read."""
import io
import json
import re
import zipfile

import openpyxl
import pytest
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.formula import ArrayFormula
from python_calamine import CalamineWorkbook

import _vantreo_xlsx as vx
from conftest import rewrite_parts, with_metadata_part, xlsx_bytes

ERROR = vx.CellError


def book(cells, names=None):
    """openpyxl's package (no cached values) of one sheet: `cells` maps a
    cell to a value, a formula or (range, array formula text)."""
    def build(wb):
        sheet = wb.active
        for ref, v in cells.items():
            sheet[ref] = ArrayFormula(v[0], v[1]) if isinstance(v, tuple) else v
        for name, target in (names or {}).items():
            wb.defined_names[name] = DefinedName(name, attr_text=target)

    return xlsx_bytes(build)


def marked(data, *cells, cm="1", metadata=True):
    """The package with the cm mark on the cells, and the dynamic-array
    metadata part it names (unless `metadata` is False or a part's text)."""
    def mark(name, body):
        if name != "xl/worksheets/sheet1.xml":
            return body
        for ref in cells:
            body = body.replace(f'<c r="{ref}"'.encode(), f'<c r="{ref}" cm="{cm}"'.encode(), 1)
        return body

    data = rewrite_parts(data, mark)
    if metadata is True:
        return with_metadata_part(data)
    return with_metadata_part(data, metadata) if metadata else data


def values(wb, refs):
    return [str(v) if isinstance(v, ERROR) else v for v in (wb.value(0, r) for r in refs)]


def sheet_xml(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return z.read("xl/worksheets/sheet1.xml").decode()


def arrays(data):
    """(anchor, ref, cm) of every array formula the save stores."""
    return sorted(re.findall(r'<c r="([A-Z]+[0-9]+)"(?:[^>]*?cm="([0-9]+)")?[^>]*><f t="array" ref="([^"]+)"',
                             sheet_xml(data)), key=lambda t: t[0])


def same_everywhere(wb, refs):
    """The workbook's values agree with its recalculate() and a recalculated reopen of its save."""
    shown = values(wb, refs)
    assert values(vx.Workbook.open_recalculated(wb.save()), refs) == shown
    wb.recalculate()
    assert values(wb, refs) == shown
    return shown


# ---------------------------------------------------------------- legacy arrays fill their range

GRID = {"A1": 2, "B1": 3, "A2": 4, "B2": 5, "A3": 6, "A4": 7, "A5": 8}
OUT = ["D1", "E1", "F1", "D2", "E2", "F2", "D3", "E3", "F3", "D4", "D5"]
NA = "#N/A"


@pytest.mark.parametrize("area, formula, shown", [
    # A 2x2 result over D1 alone, E1 holding a value: D1 shows its first value.
    ("D1", "=A1:B2*10", [20, 99, None, None, None, None, None, None, None, None, None]),
    # Values beyond the range are cut: D4:D5 stay empty.
    ("D1:D3", "=Sp*2", [4, 99, None, 8, None, None, 12, None, None, None, None]),
    # One value fills the range.
    ("D1:E2", "=SUM(A1:B2)", [14, 14, None, 14, 14, None, None, None, None, None, None]),
    # A one-row result repeats down; cells beyond it show #N/A.
    ("D1:F3", "=A1:B1*1", [2, 3, NA, 2, 3, NA, 2, 3, NA, None, None]),
    # A one-column result repeats across.
    ("D1:E2", "=A1:A2+0", [2, 2, None, 4, 4, None, None, None, None, None, None]),
    # A 2x2 result over 3x3: #N/A beyond it.
    ("D1:F3", "=A1:B2*1", [2, 3, NA, 4, 5, NA, NA, NA, NA, None, None]),
])
def test_a_legacy_array_fills_exactly_its_range(area, formula, shown):
    cells = {**GRID, "E1": 99, "D1": (area, formula)}  # E1 is overwritten where the range holds it
    wb = vx.Workbook.open_recalculated(book(cells, names={"Sp": "Sheet!$A$1:$A$5"}))
    assert values(wb, OUT) == shown
    # An edit of an input fills the same range again, never more.
    wb.set(0, "A1", "1")
    again = same_everywhere(wb, OUT)
    assert [v is None for v in again] == [v is None for v in shown]
    assert "#SPILL!" not in again
    assert [(a, r) for a, _, r in arrays(wb.save())] == [("D1", area)]


def test_a_dynamic_array_needs_the_mark_naming_the_dynamic_metadata():
    data = book({**GRID, "D1": ("D1", "=A1:B2*10")})
    assert values(vx.Workbook.open_recalculated(marked(data, "D1")), ["D1", "E1", "D2", "E2"]) == [20, 30, 40, 50]
    # A cm naming nothing, a cm without the part, or naming another metadata type: a legacy array.
    other = ('<metadata xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><metadataTypes count="1">'
             '<metadataType name="XLRICHVALUE" minSupportedVersion="120000"/></metadataTypes>'
             '<futureMetadata name="XLRICHVALUE" count="1"><bk/></futureMetadata>'
             '<cellMetadata count="1"><bk><rc t="1" v="0"/></bk></cellMetadata></metadata>')
    for legacy in (marked(data, "D1", cm="5"), marked(data, "D1", metadata=False), marked(data, "D1", metadata=other)):
        assert values(vx.Workbook.open_recalculated(legacy), ["D1", "E1", "D2", "E2"]) == [20, None, None, None]
    # A dynamic one spills as a typed one does: blocked by a value in its way.
    blocked = vx.Workbook.open_recalculated(marked(book({**GRID, "D1": ("D1", "=A1:B2*10"), "E2": 1}), "D1"))
    assert values(blocked, ["D1", "E1", "E2"]) == ["#SPILL!", None, 1]


@pytest.mark.parametrize("metadata", [
    "<metadata",                                                 # cut short
    "<metadata>" + "<a>" * 300 + "</a>" * 300 + "</metadata>",   # nested past the cap
    '<metadata><cellMetadata><bk><rc t="1" v="0"/></bk></cellMetadata></metadata><metadata/>',  # two roots
])
def test_a_hostile_metadata_part_fails_cleanly(metadata):
    data = marked(book({"D1": ("D1", "=1")}), "D1", metadata=metadata)
    with pytest.raises(vx.ParseError):
        vx.Workbook.open(data)


@pytest.mark.parametrize("opener", [vx.Workbook.open, vx.Workbook.open_recalculated], ids=["as_read", "recalculated"])
def test_a_spill_over_a_legacy_array_is_blocked_whether_its_cells_hold_values_or_not(opener):
    # openpyxl stores no cached values: E5 holds nothing until a recalculation.
    data = book({"A1": 3, "E4": ("E4:E5", "=A1*1")})
    wb = opener(data)
    wb.set(0, "D5", "=SEQUENCE(1,3)")
    assert values(wb, ["D5", "F5"]) == ["#SPILL!", None]
    # One range a cell: the save holds the array's and the spill's anchor alone.
    assert [(a, r) for a, _, r in arrays(wb.save())] == [("D5", "D5"), ("E4", "E4:E5")]
    wb.recalculate()
    assert same_everywhere(wb, ["D5", "E4", "E5", "F5"]) == ["#SPILL!", 3, 3, None]
    # Typed over, the array lets its range go: the spill takes it.
    wb.set(0, "E4", "")
    assert same_everywhere(wb, ["D5", "E5", "F5", "E4"]) == [1, 2, 3, None]


# ---------------------------------------------------------------- typing into part of a legacy array

ARRAY = {"A1": 1, "B1": 2, "A2": 3, "B2": 4, "D1": ("D1:E2", "=A1:B2*10")}
AREA = ["D1", "E1", "D2", "E2"]


def json_set(wb, a1, text):
    req = {"expectVersion": wb.version(), "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": a1}},
         "inputs": [[text]]}]}
    return json.loads(wb.apply_edits_json(json.dumps(req)))


ROADS = {
    "set": lambda wb, edits: [wb.set(0, c, t) for c, t in edits],
    "set_many": lambda wb, edits: wb.set_many(0, edits),
    "proposal": lambda wb, edits: wb.accept_proposal(wb.propose("bot", [(0, c, t) for c, t in edits]).id),
}


@pytest.mark.parametrize("collaborative", [False, True], ids=["plain", "collaborative"])
@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("edits", [[("E2", "7")], [("E1", "")], [("A1", "5"), ("D2", "=1")]],
                         ids=["value", "cleared", "formula-after-another"])
def test_typing_into_part_of_a_legacy_array_is_refused_on_every_road(edits, road, collaborative):
    data = book(ARRAY)
    wb = vx.Workbook.open_collaborative(data) if collaborative else vx.Workbook.open(data)
    wb.recalculate()
    before, version, doc = values(wb, AREA + ["A1"]), wb.version(), wb.state_as_update()
    refused = next(c for c, _ in edits if c != "A1")
    if road == "set":
        edits = [e for e in edits if e[0] == refused]  # one cell a call
    with pytest.raises(vx.XlsxError, match=f"^{refused} is filled by an array formula$"):
        ROADS[road](wb, edits)
    assert (values(wb, AREA + ["A1"]), wb.version(), wb.can_undo, wb.proposals()) == (before, version, False, [])
    assert wb.state_as_update() == doc
    # The JSON API refuses it too, with a failure record.
    reply = json_set(wb, refused, "7")
    assert reply["failure"]["code"] == "locked-target" and reply["failure"]["message"] == \
        f"{refused} is filled by an array formula"
    # Formats stay allowed.
    wb.set_style(0, "E2", bold=True)
    wb.set_number_format(0, "D1:E2", "0.00")
    assert values(wb, AREA + ["A1"]) == before


@pytest.mark.parametrize("road", sorted(ROADS))
@pytest.mark.parametrize("edits", [[("D1", "=A1"), ("E2", "7")], [("E2", "7"), ("D1", "")],
                                   [("D1", "=SEQUENCE(2)"), ("E1", "x")]],
                         ids=["anchor-first", "anchor-last", "anchor-spills"])
def test_a_step_that_rewrites_the_anchor_may_type_into_the_range(edits, road):
    wb = vx.Workbook.open_recalculated(book(ARRAY))
    if road == "set":
        edits = sorted(edits, key=lambda e: e[0] != "D1")  # one cell a call: the anchor first
    ROADS[road](wb, edits)
    anchor = dict(edits)["D1"]
    assert wb.formula(0, "D1") == (anchor[1:] if anchor else None)
    assert [r for a, _, r in arrays(wb.save()) if r != "D1:D2"] == []
    same_everywhere(wb, AREA)


# ---------------------------------------------------------------- a file's plain formula gives one value

@pytest.mark.parametrize("formula, first", [
    ("=FREQUENCY(A1:A3,C1:C2)", 0),       # counts 0, 2, 1: the first
    ("=TREND(B1:B3,A1:A3)", 2),            # the fitted values 2, 3, 5: the first
    ("=SEQUENCE(A1+1)", 1),
    ("=A1:A3*2", 3),                       # a range intersects the formula's row
])
def test_a_files_plain_formula_never_spills_and_is_saved_as_written(formula, first):
    data = book({"A1": 1, "A2": 2, "A3": 3, "B1": 2, "B2": 3, "B3": 5, "C1": 1, "C2": 2, "E1": formula})
    wb = vx.Workbook.open(data)
    wb.set(0, "A1", "1.5")
    assert wb.value(0, "E1") == pytest.approx(first)
    assert values(wb, ["E2", "E3", "F1"]) == [None, None, None]
    assert same_everywhere(wb, ["E1", "E2", "E3"]) == values(wb, ["E1", "E2", "E3"])
    saved = wb.save()
    assert arrays(saved) == [] and re.search(r'<c r="E1"[^>]*><f>[^<]+</f>', sheet_xml(saved))
    # Typed, the same text follows the typed rule: an array-only call spills.
    wb.set(0, "G1", formula)
    assert (wb.value(0, "G2") is not None) == ("=A1:A3" not in formula)


# ---------------------------------------------------------------- saving the mark

RICH_ONLY = ('<metadata xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
             '<metadataTypes count="1"><metadataType name="XLRICHVALUE" minSupportedVersion="120000"/></metadataTypes>'
             '<futureMetadata name="XLRICHVALUE" count="1"><bk/></futureMetadata>'
             '<cellMetadata count="1"><bk><rc t="1" v="0"/></bk></cellMetadata></metadata>')


def parts(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {n: z.read(n) for n in z.namelist()}


@pytest.mark.parametrize("source, cm", [
    ("no metadata", "1"),       # a part of its own, with its content type and relationship
    ("dynamic", "1"),           # the file's own entry
    ("rich values only", "2"),  # an entry added after what the part holds
])
def test_a_typed_dynamic_array_is_saved_with_the_mark_a_reopen_reads(source, cm):
    data = book({"A1": 2, "B1": ("B1:B2", "=A1*10"), "C1": 1})
    data = {"no metadata": data, "dynamic": marked(data, "C1", cm="7", metadata=True),
            "rich values only": marked(data, "C1", metadata=RICH_ONLY)}[source]
    wb = vx.Workbook.open_recalculated(data)
    wb.set(0, "D1", "=SEQUENCE(A1+1)")
    wb.set(0, "B1", "=10*A1")  # the legacy array's row is written again: typed over, it is no array now
    wb.set(0, "A1", "3")
    saved = wb.save()
    assert ("D1", cm, "D1:D4") in arrays(saved)
    got = parts(saved)
    if source == "no metadata":
        assert b"sheetMetadata+xml" in got["[Content_Types].xml"] and b"/sheetMetadata" in got["xl/_rels/workbook.xml.rels"]
    if source == "dynamic":
        assert got["xl/metadata.xml"] == parts(data)["xl/metadata.xml"]
    reopened = vx.Workbook.open_recalculated(saved)
    assert values(reopened, ["D1", "D4", "D5", "B1", "B2"]) == [1, 4, None, 30, None]
    reopened.set(0, "A1", "1")
    assert values(reopened, ["D1", "D2", "D3"]) == [1, 2, None]
    # Other readers read the package.
    assert openpyxl.load_workbook(io.BytesIO(saved))["Sheet"]["D1"].value.text == "=_xlfn.SEQUENCE(A1+1)"
    assert CalamineWorkbook.from_filelike(io.BytesIO(saved)).get_sheet_by_index(0).to_python()[3][3] == 4


def test_file_arrays_are_saved_with_the_mark_they_were_read_with():
    data = marked(book({"A1": 2, "B1": ("B1:B2", "=A1*10"), "C1": ("C1", "=A1:A2*1"), "D1": ("D1:D2", "=A1+1")}),
                  "C1", "D1")
    assert vx.Workbook.open(data).save() == data  # no edit: the package as it was
    wb = vx.Workbook.open_recalculated(data)
    wb.set(0, "A1", "3")  # row 1 is written again
    wb.set(0, "A2", "4")
    saved = wb.save()
    assert arrays(saved) == [("B1", "", "B1:B2"), ("C1", "1", "C1:C2"), ("D1", "1", "D1")]
    assert values(vx.Workbook.open_recalculated(saved), ["B1", "B2", "C1", "C2", "D1", "D2"]) == [30, 30, 3, 4, 4, None]
