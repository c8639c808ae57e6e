"""Shapes the one-answer harness leaves out, each on a workbook built here:
an anchor rewritten in the step that types into its area, spills meeting
other spills, merges and tables, cycles through spill areas and computed
references, spills over their own input, whole-column arrays, and steps that
must not recalculate (styles, undo, redo) or whose preview must be what
accepting commits."""
import json
import math

import pytest

import _vantreo_xlsx as vx
from one_answer import array, book, formula, num, rewrite
from test_spill_faults import EMPTY, one_answer, seen, val


def values(wb, refs):
    return [wb.value(0, r) for r in refs]


def shown(wb, refs):
    return [None if v is None else str(v) if isinstance(v, vx.CellError) else v for v in values(wb, refs)]


def by_set_many(wb, pairs):
    wb.set_many(0, pairs)


def by_proposal(wb, pairs):
    p = wb.propose("bot", [(0, c, t) for c, t in pairs])
    wb.accept_proposal(p.id)
    return p


# C1 spills 1, 2, 3; the step rewrites C1 and types into C1's old area.
@pytest.mark.parametrize("pairs, expect", [
    ([("C1", "=A1"), ("C2", "7")], [5, 7, None]),               # no longer a spill
    ([("C2", "7"), ("C1", "=A1")], [5, 7, None]),               # typed first
    ([("C1", "=SEQUENCE(2)"), ("C2", "7")], ["#SPILL!", 7, None]),  # spills again over the 7
    ([("C1", "=SEQUENCE(4)"), ("C3", "7")], ["#SPILL!", None, 7]),  # grows over it
    ([("C1", "=SEQUENCE(2)"), ("C3", "7")], [1, 2, 7]),          # shrinks away from it
])
@pytest.mark.parametrize("road", [by_set_many, by_proposal], ids=["set_many", "proposal"])
def test_typing_into_the_area_of_an_anchor_rewritten_in_the_same_step_keeps_it(pairs, expect, road):
    def edits(wb):
        wb.set(0, "A1", "5")
        wb.set(0, "C1", "=SEQUENCE(3)")
        road(wb, pairs)

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert shown(wb, ["C1", "C2", "C3"]) == expect
    one_answer(wb, edits)
    wb.undo()
    assert values(wb, ["C1", "C2", "C3"]) == [1, 2, 3]


def test_a_proposal_that_rewrites_an_anchor_previews_what_it_commits():
    wb = vx.Workbook.open(EMPTY)
    wb.set_many(0, [("A1", "5"), ("C1", "=SEQUENCE(3)")])
    p = wb.propose("bot", [(0, "C1", "=SEQUENCE(2)"), (0, "C2", "7")])
    assert [(e.address, e.after) for e in p.edits] == [("C1", "#SPILL!"), ("C2", "7")]
    wb.accept_proposal(p.id)
    assert shown(wb, ["C1", "C2"]) == ["#SPILL!", 7]


def test_a_json_batch_never_types_into_an_array_it_does_not_free():
    wb = vx.Workbook.open(EMPTY)
    wb.set_many(0, [("A1", "5"), ("C1", "=SEQUENCE(3)")])
    req = {"expectVersion": wb.version(), "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "C1:C2"}},
         "inputs": [["=A1"], ["7"]]}]}
    out = json.loads(wb.apply_edits_json(json.dumps(req)))
    assert out["failure"]["code"] == "locked-target"
    assert values(wb, ["C1", "C2", "C3"]) == [1, 2, 3]


def test_rewriting_a_legacy_anchor_and_typing_into_its_range_keeps_the_typed_value():
    start = book([("Sheet1", {1: num("A1", 1) + num("B1", 2) + array("D1", "D1:E2", "A1:B2*10", 10) + num("E1", 20),
                              2: num("A2", 3) + num("B2", 4) + num("D2", 30) + num("E2", 40)}, "")])

    def edits(wb):
        wb.set_many(0, [("D1", "=A1"), ("E2", "7")])

    wb = vx.Workbook.open(start)
    edits(wb)
    assert values(wb, ["D1", "E1", "D2", "E2"]) == [1, None, None, 7]
    one_answer(wb, edits, start=start)


@pytest.mark.parametrize("end", ["broken", "undone"])
def test_two_spills_never_hold_one_cell_around_a_cycle(end):
    # D3 spills over D3:D4 from A1; A1 reading D4 puts D3 on a cycle, which
    # clears D4 and lets its area go: C4 spills over D4, which A1 then reads,
    # and D3 is obstructed from then on.
    def edits(wb):
        wb.set(0, "A1", "1")
        wb.set(0, "D3", "=SEQUENCE(2,1,A1)")
        wb.set(0, "A1", "=D4")
        wb.set(0, "C4", "=SEQUENCE(1,2,5,0)")
        wb.set(0, "A1", "1")
        if end == "undone":
            wb.undo()
            assert shown(wb, ["C4", "D3", "D4"]) == [5, "#SPILL!", 5]
            wb.redo()

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert shown(wb, ["C4", "D3", "D4"]) == [5, "#SPILL!", 5]
    cells = one_answer(wb, edits)
    assert seen(wb)[1] == [("C4", "C4:D4"), ("D3", "D3")]
    assert val(cells, "D4") == "5.0"


@pytest.mark.parametrize("tail, formula, anchor", [
    ('<mergeCells count="1"><mergeCell ref="B2:C3"/></mergeCells>', "=SEQUENCE(1,3)", "A2"),
    ('<mergeCells count="1"><mergeCell ref="A3:B3"/></mergeCells>', "=SEQUENCE(3)", "A1"),
])
def test_a_merged_cell_obstructs_a_spill(tail, formula, anchor):
    start = book([("Sheet1", {1: num("E1", 1)}, tail)])

    def edits(wb):
        wb.set(0, anchor, formula)

    wb = vx.Workbook.open(start)
    edits(wb)
    assert str(wb.value(0, anchor)) == "#SPILL!"
    one_answer(wb, edits, start=start)
    wb.set(0, anchor, "=SEQUENCE(1,1)")
    assert wb.value(0, anchor) == 1


def table_book(ref="B1:C3"):
    import io
    import openpyxl
    from openpyxl.worksheet.table import Table
    w = openpyxl.Workbook()
    ws = w.active
    ws["B1"], ws["C1"], ws["E1"] = "h", "g", 1
    ws.add_table(Table(displayName="T1", ref=ref))
    out = io.BytesIO()
    w.save(out)
    return vx.Workbook.open_recalculated(out.getvalue()).save()


# Into the table's empty data cells from beside it, or from inside it.
@pytest.mark.parametrize("anchor, formula", [("A2", "=SEQUENCE(1,3)"), ("B2", "=SEQUENCE(2)")])
def test_a_table_obstructs_a_spill_over_its_empty_cells(anchor, formula):
    start = table_book()

    def edits(wb):
        wb.set(0, anchor, formula)

    wb = vx.Workbook.open(start)
    edits(wb)
    assert str(wb.value(0, anchor)) == "#SPILL!"
    assert wb.value(0, "C2") is None and wb.value(0, "B3") is None
    one_answer(wb, edits, start=start)


# C1 and C2 read whole column A, cut to the rows that hold content.
@pytest.mark.parametrize("edit, rows", [
    (lambda wb: wb.set(0, "E10", "x"), 10),                # an unrelated cell further down
    (lambda wb: wb.set_many(0, [("E6", "1")]), 6),
    (lambda wb: wb.set(0, "F1", "=SEQUENCE(12)"), 12),     # a spill further down
    (lambda wb: wb.set_style(0, "E20", bold=True), 3),     # a format alone is no content
])
def test_whole_column_arrays_follow_the_rows_in_use(edit, rows):
    def edits(wb):
        wb.set_many(0, [("A1", "1"), ("A2", ""), ("A3", "3"), ("C1", "=MAX(ROW(A:A))"),
                        ("C2", '=SUMPRODUCT(--(A:A=""))')])
        edit(wb)

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert values(wb, ["C1", "C2"]) == [rows, rows - 2]
    one_answer(wb, edits)


@pytest.mark.parametrize("anchor, formula", [
    ("D1", "=SEQUENCE(3,1,D3)"),  # reads its own area
    ("A1", "=SORT(B2:E4)"),       # spills over part of its own input
])
def test_a_spill_over_what_it_reads_is_a_cycle(anchor, formula):
    def edits(wb):
        wb.set_many(0, [("E2", "3"), ("E3", "1"), ("E4", "2")])
        wb.set(0, anchor, formula)

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    calc = wb.last_calculation()
    assert calc.cycles > 0 and calc.limited == 0
    assert wb.value(0, anchor) == ""
    before = seen(wb)
    for _ in range(2):
        calc = wb.recalculate()
        assert calc.cycles > 0 and calc.limited == 0
        assert seen(wb) == before
    one_answer(wb, edits)


def test_readers_inside_an_area_a_cycle_cleared_follow_its_edits():
    # D1 spills over D1:D3 from B1, which reads D3: D1 goes onto a cycle and
    # its area is cleared. A1 reads D2; typing D2 leaves D1 obstructed and no
    # cycle at all, so A1 follows D2.
    def edits(wb):
        wb.set(0, "B1", "1")
        wb.set(0, "D1", "=SEQUENCE(3,1,B1)")
        wb.set(0, "B1", "=D3")
        wb.set(0, "A1", "=D2+1")
        wb.set(0, "D2", "5")

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert shown(wb, ["A1", "D1", "D2"]) == [6, "#SPILL!", 5]
    assert wb.last_calculation().cycles == 0
    one_answer(wb, edits)


def test_a_spill_that_read_a_cycle_through_computed_targets_spills_once_it_is_broken():
    # E2 sums A1:A(A2); with A2 = 3 it reads A3, which reads E3 of its own
    # area: a cycle. With A2 = 2 it reads A1:A2 only.
    def edits(wb):
        wb.set_many(0, [("A1", "2"), ("A2", "3"), ("E2", "=SEQUENCE(2,1,SUM(OFFSET(A1,0,0,A2,1)))")])
        wb.set(0, "A3", "=E3")
        assert shown(wb, ["E2", "E3"]) == ["", None]
        wb.set(0, "A2", "2")

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert values(wb, ["E2", "E3"]) == [4, 5]
    one_answer(wb, edits)


# A3 is on a cycle of its own; C1 reaches it only through targets it computes.
@pytest.mark.parametrize("formula, shows", [
    ("=SUM(OFFSET(A1,0,0,A2,1))", 0),
    ('=SUM(INDIRECT("A1:A3"))', 0),
    ("=SEQUENCE(2,1,SUM(OFFSET(A1,0,0,A2,1)))", ""),
    ('=SEQUENCE(SUM(INDIRECT("A1:A3")))', ""),
])
@pytest.mark.parametrize("then", [
    lambda wb: None,
    lambda wb: wb.set_number_format(0, "E1", "0.00"),
    lambda wb: json.loads(wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": [
        {"op": "setNumberFormat", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "E1"}},
         "format": "percent"}]}))),
], ids=["step", "number format", "json number format"])
def test_computed_targets_over_a_cycle_give_one_answer(formula, shows, then):
    def edits(wb):
        wb.set_many(0, [("A1", "2"), ("A2", "3"), ("A3", "=A3*2")])
        wb.set(0, "C1", formula)
        then(wb)

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert wb.value(0, "C1") == shows
    one_answer(wb, edits)


# Cached values no run gives (B1, D1) and one the file left out (C1), as a
# program that does not calculate writes them.
STALE = book([("Sheet1", {1: num("A1", 1) + formula("B1", "A1*3", 1) + '<c r="C1"><f>A1+B1</f></c>'
                          + formula("D1", "B1", 7) + num("E1", 2)}, "")])
ROW = ["A1", "B1", "C1", "D1", "E1"]


def json_format(op, body):
    def run(wb):
        step = {"op": op, "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1:E1"}}, **body}
        assert json.loads(wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": [step]})))["ok"]
    return run


@pytest.mark.parametrize("step", [
    lambda wb: wb.set_style(0, "A1:E1", bold=True),
    lambda wb: wb.set_number_format(0, "A1:E1", "0.00"),
    json_format("patchStyle", {"patch": {"font": {"bold": True}}}),
    json_format("setNumberFormat", {"format": "percent"}),
], ids=["set_style", "set_number_format", "json patchStyle", "json setNumberFormat"])
def test_format_steps_and_their_undo_change_no_value(step):
    wb = vx.Workbook.open(STALE)
    opened = values(wb, ROW)
    step(wb)
    assert values(wb, ROW) == opened
    wb.undo()
    assert values(wb, ROW) == opened
    wb.redo()
    assert values(wb, ROW) == opened


@pytest.mark.parametrize("edit", [
    lambda wb: wb.set(0, "A1", "5"),
    lambda wb: wb.set_many(0, [("A1", "5"), ("E1", "=A1")]),
    lambda wb: wb.accept_proposal(wb.propose("bot", [(0, "B1", "=A1*4")]).id),
    lambda wb: wb.set(0, "E1", "=SEQUENCE(2)"),
], ids=["set", "set_many", "proposal", "spill"])
def test_undo_gives_back_exactly_the_workbook_as_opened_and_redo_the_edit(edit):
    wb = vx.Workbook.open(STALE)
    opened = grid_of(wb)
    edit(wb)
    edited = grid_of(wb)
    assert edited != opened
    wb.undo()
    assert grid_of(wb) == opened
    # The save holds the cells as they were opened.
    assert grid_of(vx.Workbook.open(wb.save())) == opened
    wb.redo()
    assert grid_of(wb) == edited


def grid_of(wb):
    return {r: (wb.value(0, r), wb.formula(0, r)) for r in ROW + ["E2"]}


def test_a_proposal_previews_what_accepting_commits_on_a_workbook_not_calculated():
    wb = vx.Workbook.open(STALE)
    p = wb.propose("bot", [(0, "E1", "=B1"), (0, "E2", "=C1+1")])
    after = {e.address: e.after for e in p.edits}
    wb.accept_proposal(p.id)
    # B1's cached 1 and C1's missing value are what accepting reads, as the
    # preview read them (a whole recalculation would show 3 and 4).
    assert after == {"E1": "1", "E2": "1"}
    assert values(wb, ["E1", "E2"]) == [1, 1]


def sheet_part(data):
    import io
    import zipfile
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return z.read("xl/worksheets/sheet1.xml")


@pytest.mark.parametrize("edit", [
    lambda wb: wb.set(0, "B2", "5"),
    lambda wb: wb.set(0, "D7", "=SEQUENCE(1,2)"),   # a spill in a row the merge spans
], ids=["value", "spill"])
@pytest.mark.parametrize("dimension", [None, "A1:H7"], ids=["", "dimension past the cells"])
def test_an_edit_and_its_undo_give_back_the_sheet_part_as_written(edit, dimension):
    # Another writer's spelling of a merge and of the dimension (a space
    # before "/>", a range wider than the cells, as openpyxl writes it): what
    # the edit left as read stays as written, so the undo gives the part back.
    data = book([("Sheet1", {1: num("A1", 1)}, '<mergeCells count="1"><mergeCell ref="F6:G7" /></mergeCells>')])
    if dimension:
        data = rewrite(data, lambda xml: xml.replace("<sheetData>", f'<dimension ref="{dimension}" /><sheetData>'))
    wb = vx.Workbook.open(data)
    edit(wb)
    wb.undo()
    assert sheet_part(wb.save()) == sheet_part(data)


def test_a_formula_typed_over_an_anchor_counts_what_the_step_types_into_its_old_range():
    # D1:E3 is a legacy array; the step types D1 (reading column A as far as
    # the sheet's rows go) and E3: row 3 is in use, A3 is empty.
    start = book([("Sheet1", {1: num("A1", 1) + array("D1", "D1:E3", "A1:B3*1", 1) + num("E1", 0),
                              2: num("A2", 2) + num("D2", 2) + num("E2", 0), 3: num("D3", 0) + num("E3", 0)}, "")])

    def edits(wb):
        wb.set_many(0, [("E3", "5"), ("D1", '=SUMPRODUCT(--(A:A=""))')])

    wb = vx.Workbook.open(start)
    edits(wb)
    assert values(wb, ["D1", "E3"]) == [1, 5]
    one_answer(wb, edits, start)


@pytest.mark.parametrize("typed", ["7", "=B1"])
def test_a_spill_on_its_own_cycle_obstructed_by_what_is_typed_in_its_area_shows_spill(typed):
    # D1 reads D2 of the area it spills to: a cycle, with D1:D3 its place.
    # With D3 typed it keeps D1 alone and no longer reads itself: obstructed,
    # it is #SPILL!.
    def edits(wb):
        wb.set(0, "B1", "1")
        wb.set(0, "D1", "=SEQUENCE(3,1,D2)")
        wb.set(0, "D3", typed)

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert shown(wb, ["D1", "D2"]) == ["#SPILL!", None]
    one_answer(wb, edits)


@pytest.mark.parametrize("typed", ["no", "=B1"])
def test_a_value_typed_where_a_spill_on_a_cycle_would_go_breaks_the_cycle(typed):
    # D5 would spill over D6, which A4 reads and D5 sorts: a cycle that holds
    # no range. D7 typed where it would spill obstructs it: #SPILL!, and A4
    # reads an empty D6.
    def edits(wb):
        wb.set_many(0, [("A1", "1"), ("A2", "3"), ("A3", "5")])
        wb.set(0, "A4", "=D6+1")
        wb.set(0, "D5", "=SORT(A1:A5)")
        wb.set(0, "D7", typed)

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert shown(wb, ["A4", "D5", "D6"]) == [1, "#SPILL!", None]
    one_answer(wb, edits)


# D1:D2 a legacy array whose member D2 the file leaves without a value.
BARE_LEGACY = book([("Sheet1", {1: num("A1", 1) + '<c r="D1"><f t="array" ref="D1:D2">A1:A2*1</f></c>',
                                2: num("A2", 2)}, "")])


@pytest.mark.parametrize("pairs", [
    [("D2", ""), ("B1", "1")],                  # the empty member typed empty
    [("B1", "1"), ("D2", "")],
    [("D1", "=A1:A2*1"), ("D2", "5")],          # the anchor typed as it is frees nothing
], ids=["member first", "member last", "anchor as it is"])
@pytest.mark.parametrize("road", ["set_many", "proposal"])
def test_typing_into_part_of_a_legacy_array_is_refused_whatever_the_member_holds(pairs, road):
    wb = vx.Workbook.open(BARE_LEGACY)
    with pytest.raises(vx.XlsxError, match="D2 is filled by an array formula"):
        if road == "set_many":
            wb.set_many(0, pairs)
        else:
            wb.accept_proposal(wb.propose("bot", [(0, c, t) for c, t in pairs]).id)
    assert wb.history().undo_depth == 0 and wb.value(0, "B1") is None


def test_an_anchor_left_on_a_cycle_keeps_nothing_it_spilled_beyond_the_range_it_goes_back_to():
    # F1 spills 2 x 3 from A1, A2; A1 then sums itself through OFFSET: on the
    # step F1 first spills 6 x 3 from A1's old value, then meets the cycle
    # and goes back to F1:H2. Nothing of the larger result stays.
    def edits(wb):
        wb.set_many(0, [("A1", "2"), ("A2", "3"), ("F1", "=SEQUENCE(A1,A2)")])
        wb.set(0, "A1", "=SUM(OFFSET(A1,0,0,A2,1))")

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert wb.value(0, "F1") == ""
    assert values(wb, ["F3", "H4", "H6"]) == [None, None, None]
    one_answer(wb, edits)


# D1:E2 a legacy array; D1 typed to read D3, which its new result spills to.
LEGACY_D1 = book([("Sheet1", {1: num("A1", 1) + num("B1", 2) + array("D1", "D1:E2", "A1:B2*10", 10) + num("E1", 20),
                              2: num("A2", 3) + num("B2", 4) + num("D2", 30) + num("E2", 40)}, "")])


@pytest.mark.parametrize("pairs", [
    [("D1", "=SEQUENCE(3,1,D3)")],
    [("D1", "=SEQUENCE(3,1,D3)"), ("E1", "=A1")],   # and a formula typed into the old range
], ids=["alone", "typed into the old range"])
def test_an_anchor_that_reads_what_it_spills_stays_on_that_cycle(pairs):
    # Going back to D1:E2, which D3 is not part of, would take it off the
    # cycle, and the next run onto it again: every recalculation stopped at
    # its last round with other values.
    def edits(wb):
        wb.set_many(0, pairs)

    wb = vx.Workbook.open(LEGACY_D1)
    edits(wb)
    assert values(wb, ["D1", "D2", "D3"]) == ["", None, None]
    calc = wb.recalculate()
    assert calc.cycles > 0 and calc.limited == 0
    one_answer(wb, edits, LEGACY_D1)


@pytest.mark.parametrize("road", [
    lambda wb, cell: wb.set(0, cell, "-0"),
    lambda wb, cell: wb.set_many(0, [(cell, "-0")]),
    lambda wb, cell: wb.accept_proposal(wb.propose("bot", [(0, cell, "-0")]).id),
    lambda wb, cell: json.loads(wb.apply_edits_json(json.dumps({"expectVersion": wb.version(), "steps": [
        {"op": "setCellInputs", "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": cell}},
         "inputs": [["-0"]]}]}))),
], ids=["set", "set_many", "proposal", "json"])
def test_a_typed_minus_zero_is_the_number_zero(road):
    # As spreadsheets take it; also over the 0 a spill wrote, which the save
    # keeps as written.
    def edits(wb):
        wb.set(0, "A1", "=SEQUENCE(2,1,0)")
        road(wb, "C1")
        wb.set(0, "A2", "-0")

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert shown(wb, ["A1", "A2", "C1"]) == ["#SPILL!", 0, 0]
    assert [math.copysign(1, v) for v in values(wb, ["A2", "C1"])] == [1, 1]
    one_answer(wb, edits)


def test_a_whole_column_formula_run_between_two_spills_of_its_step_follows_the_last():
    # A6's spill to A10 is obstructed by A8 and leaves rows 9 and 10, E8's
    # takes row 10 again: A8 runs between the two, yet shows the rows in
    # use after them, as a recalculation does.
    def edits(wb):
        wb.set_many(0, [("A1", "3"), ("A2", "1"), ("A3", "2"), ("A6", "=SORT(A1:A5)")])
        wb.set_many(0, [("A8", "=MAX(ROW(A:A))"), ("E8", "=SEQUENCE(3)")])

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert shown(wb, ["A6", "A8", "E10"]) == ["#SPILL!", 10, 3]
    one_answer(wb, edits)


def test_a_target_computed_again_to_the_same_value_reruns_nothing_that_read_it():
    # B2 reads D3 through INDIRECT, D3 reads C2 of C1's spill through OFFSET,
    # C1 filters B1:B3. Every value already holds when B2 is typed: D3 runs
    # after B2 and gives what B2 read, so nothing runs again and no cycle is
    # made of a read that was right (a recalculation, reading the cached
    # values, finds none either).
    def edits(wb):
        wb.set_many(0, [("A2", "3"), ("B1", "no"), ("B2", "yes"), ("B3", "yes"),
                        ("C1", '=FILTER(B1:B3,B1:B3="yes")')])
        wb.set(0, "D3", "=OFFSET(C1,1,0)")
        wb.set(0, "B2", '=INDIRECT("D"&A2)')

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert values(wb, ["B2", "C1", "C2", "D3"]) == ["yes", "yes", "yes", "yes"]
    assert wb.last_calculation().cycles == 0
    one_answer(wb, edits)


@pytest.mark.parametrize("typed", [
    [("A1", '=SUM(INDIRECT("A1:A3"))')],                        # reads itself
    [("B1", "=A1"), ("A1", '=INDIRECT("B1")')],                 # and back
    [("B1", "=C1"), ("C1", "=A1"), ("A1", '=INDIRECT("B1")')],  # round three
], ids=["itself", "two cells", "three cells"])
def test_a_cycle_through_a_computed_target_is_one_whatever_its_values(typed):
    # A recalculation reading the saved values finds each read right as it
    # is made, yet the formula reads a cell that reads it: the cycle holds
    # there as it did in the step, and the spill reading it shows "".
    def edits(wb):
        wb.set(0, "E1", "=SEQUENCE(2)+OFFSET(A1,0,0)")
        for cell, text in typed:
            wb.set(0, cell, text)

    wb = vx.Workbook.open(EMPTY)
    edits(wb)
    assert values(wb, ["E1", "E2"]) == ["", None]
    one_answer(wb, edits)
    assert wb.last_calculation().cycles > 0
