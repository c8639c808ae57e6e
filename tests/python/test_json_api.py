import json
import re
import threading

import pytest

import _vantreo_xlsx as vx
from conftest import read_back, xlsx_bytes


def a1(sheet, text):
    return {"sheetId": sheet, "range": {"kind": "a1", "a1": text}}


def step(op, target, payload, **extra):
    key = {"setCellInputs": "inputs", "setFormulas": "formulas", "setNumberFormat": "format", "patchStyle": "patch"}[op]
    return {"op": op, "target": target, key: payload, **extra}


def request(wb, *steps, **extra):
    return json.dumps({"expectVersion": wb.version(), "steps": list(steps), **extra})


def build_basic(book):
    s = book.active
    s.title = "Data"
    s["A1"] = 1
    s["A2"] = 2
    s["A3"] = "=A1+A2"
    s["B1"] = "Total"
    s["C1"] = "1"
    s.merge_cells("D1:E2")
    p = book.create_sheet("Locked")
    p["A1"] = 5
    p.protection.sheet = True


@pytest.fixture
def basic():
    return vx.Workbook.open(xlsx_bytes(build_basic))


def apply(wb, *steps, **extra):
    return json.loads(wb.apply_edits_json(request(wb, *steps, **extra)))


def validate(wb, *steps, **extra):
    return json.loads(wb.validate_edits_json(request(wb, *steps, **extra)))


# ---- version ids -----------------------------------------------------------------


def test_version_id_is_a_version_4_uuid_and_differs_between_opens():
    data = xlsx_bytes(build_basic)
    ids = [vx.Workbook.open(data).version().split("-")[0] for _ in range(20)]
    for i in ids:
        assert re.fullmatch(r"[0-9a-f]{32}", i)
        assert i[12] == "4" and i[16] in "89ab"
    assert len(set(ids)) == len(ids)
    other = vx.Workbook.open(data)
    out = json.loads(other.validate_edits_json(json.dumps({"expectVersion": vx.Workbook.open(data).version(), "steps": []})))
    assert out["failure"]["code"] == "stale-version"


# ---- reading requests ------------------------------------------------------------

MALFORMED = [
    ("{}", "missing field `expectVersion` at line 1 column 2"),
    ('{"steps": []}', "missing field `expectVersion` at line 1 column 13"),
    ('{"expectVersion": "v"}', "missing field `steps`"),
    ('{"expectVersion": "v", "steps": [], "Source": "host"}',
     "unknown field `Source`, expected one of `expectVersion`, `source`, `history`, `calculation`, `steps`"),
    ('{"expectVersion": "v", "expectVersion": "v", "steps": []}', "duplicate field `expectVersion`"),
    ('{"expectVersion": "v", "steps": [], "source": "Agent"}', "unknown variant `Agent`, expected `host` or `agent`"),
    ('{"expectVersion": "v", "steps": [], "calculation": {"now": 1}}', "unknown field `now`, expected `nowSerial`"),
    ('["v"]', "invalid length 4, expected struct EditRequest with 5 elements"),
    ("[]", "invalid length 0, expected struct EditRequest with 5 elements"),
    ('"v"', "invalid type: string \"v\", expected struct EditRequest"),
    ('{"expectVersion": "v", "steps": [5]}', "an edit step must be an object at line 1 column 35"),
    ('{"expectVersion": "v", "steps": [{"op": "SetCellInputs"}]}',
     "unknown variant `SetCellInputs`, expected one of `setCellInputs`, `setFormulas`, `setNumberFormat`, `patchStyle`"),
    ('{"expectVersion": "v", "steps": [{"Op": "setCellInputs"}]}', "missing field `op`"),
    ('{"expectVersion": "v", "steps": [{"op": "setCellInputs"}]}', "missing field `target`"),
    ('{"expectVersion": "v", "steps": [{"op": "setCellInputs", "format": "percent", '
     '"target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}}]}',
     "unknown field `format`, expected `target` or `inputs`"),
    ('{"expectVersion": "v", "steps": [{"op": "setCellInputs", "inputs": [[5]], '
     '"target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}}]}',
     "invalid type: integer `5`, expected a string"),
    ('{"expectVersion": "v", "steps": [{"op": "nope", "expect": {"rows": []}}]}',
     "unknown field `rows`, expected `cells`"),
    ('{"expectVersion": "v", "steps": [{"op": "setCellInputs", "inputs": [], '
     '"target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1", "sheet": "x"}}}]}',
     "unknown field `sheet`, expected `a1`"),
    ('{"expectVersion": "v", "steps": [{"op": "setNumberFormat", "format": "text", '
     '"target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}}]}',
     "unknown variant `text`, expected one of `automatic`, `plainText`"),
    ('{"expectVersion": "v", "steps": [{"op": "patchStyle", "patch": {"clear": ["border"]}, '
     '"target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}}]}',
     "unknown variant `border`, expected one of `bold`"),
    ('{"expectVersion": "v", "steps": [{"op": "patchStyle", "patch": {"clear": null}, '
     '"target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}}]}',
     "invalid type: null, expected a sequence"),
    ('{"expectVersion": "v", "steps": [{"op": "setCellInputs", "inputs": [["1"]], "expect": {"cells": [[{"value": '
     '{"kind": "Number", "value": 1}}]]}, "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}}]}',
     "unknown variant `Number`, expected one of `empty`, `number`, `text`, `bool`, `error`"),
    ('{"expectVersion": "v", "steps": [] } x', "trailing characters"),
    ('{"expectVersion": "v", "steps": [' + "[" * 200, "recursion limit exceeded"),
]


@pytest.mark.parametrize("text,message", MALFORMED)
def test_malformed_requests_raise_value_error(basic, text, message):
    for method in (basic.validate_edits_json, basic.apply_edits_json):
        with pytest.raises(ValueError) as info:
            method(text)
        assert str(info.value).startswith("malformed request: ")
        assert message in str(info.value)


def test_every_json_method_refuses_deep_nesting_and_non_json(basic):
    for method in (basic.read_cells_json, basic.find_text_json, basic.validate_edits_json, basic.apply_edits_json):
        for text in ("[", "[" * 100000 + "]" * 100000):
            with pytest.raises(ValueError, match="^malformed request: "):
                method(text)


def test_repeated_step_keys_keep_the_last(basic):
    text = ('{"expectVersion": "%s", "steps": [{"op": "patchStyle", "op": "setCellInputs", "inputs": [["9"]], '
            '"inputs": [["7"]], "target": {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}}]}'
            % basic.version())
    out = json.loads(basic.apply_edits_json(text))
    assert out["applied"] and basic.value("Data", "A1") == 7.0


# ---- staging failures ---------------------------------------------------------------

T = a1("sheet:0", "A1")


def failure(wb, *steps):
    out = validate(wb, *steps)
    assert out["ok"] is False
    return out["failure"]


FAILURES = [
    ([step("setCellInputs", a1("sheet:9", "A1"), [["1"]])], "missing-target", 'no sheet has the id "sheet:9"'),
    ([step("setCellInputs", a1("sheet:0", "A:A"), [["1"]])], "invalid-step",
     '"A:A" is not a cell or rectangular range; sheet-qualified, union, whole-row, whole-column and named references '
     "are not accepted"),
    ([step("setCellInputs", a1("sheet:0", "C4:B2"), [["1"]])], "invalid-step",
     "a range must run from its top-left to its bottom-right corner"),
    ([step("setCellInputs", {"sheetId": "sheet:0", "range": {"kind": "rowCol", "start": {"row": 1048576, "col": 0},
                                                             "end": {"row": 0, "col": 0}}}, [["1"]])],
     "invalid-step", "row 1048576 column 0 is outside the sheet"),
    ([step("setCellInputs", a1("sheet:0", "A1:B1"), [["1"]])], "invalid-step",
     "the values must be 1 rows of 2 cells, one per target cell"),
    ([step("setFormulas", T, [["=A2"]])], "invalid-step",
     "the formula for A1 starts with `=`; pass the source without it"),
    ([step("setFormulas", T, [[""]])], "invalid-step", "the formula for A1 is empty"),
    ([step("setFormulas", T, [["1+"]])], "invalid-step", "the formula for A1 does not parse: "),
    ([step("setNumberFormat", T, {"type": "custom", "pattern": ""})], "invalid-step",
     "a custom number format needs a pattern"),
    ([step("patchStyle", T, {"fontSize": 0.5})], "invalid-step", "font size must be between 1 and 400"),
    ([step("setCellInputs", T, [["1"]]), step("setCellInputs", a1("sheet:0", "A1:A2"), [["1"], ["2"]])],
     "overlapping-steps", "step 1 writes what step 0 already writes in the same cells"),
    ([step("patchStyle", T, {"bold": True}), step("patchStyle", T, {"bold": False})], "overlapping-steps",
     "step 1 writes what step 0 already writes in the same cells"),
    ([step("setCellInputs", a1("sheet:0", "D1:E1"), [["1", "2"]])], "locked-target", "E1 follows a merged cell"),
    ([step("setCellInputs", a1("sheet:0", "E2"), [["1"]])], "locked-target", "E2 follows a merged cell"),
    ([step("setCellInputs", a1("sheet:1", "B5"), [["1"]])], "locked-target", "sheet Locked is protected"),
    ([step("setCellInputs", T, [["2"]], expect={"cells": [[{"value": {"kind": "number", "value": 2}}]]})],
     "content-mismatch", "the value of A1 does not match its guard"),
    ([step("setCellInputs", a1("sheet:0", "A3"), [["2"]], expect={"cells": [[{"formula": None}]]})],
     "content-mismatch", "the formula of A3 does not match its guard"),
    ([step("setCellInputs", a1("sheet:0", "C1"), [["2"]], expect={"cells": [[{"value": {"kind": "number", "value": 1}}]]})],
     "content-mismatch", "the value of C1 does not match its guard"),
    ([step("setCellInputs", T, [["2"]], expect={"cells": [[{"displayText": "1.0"}]]})],
     "content-mismatch", "the display text of A1 does not match its guard"),
    ([step("setCellInputs", T, [["2"]], expect={"cells": []})], "invalid-step",
     "the guard must be 1 rows of 1 cells, one per target cell"),
    ([step("patchStyle", a1("sheet:0", "A1:CV1000"), {}, expect={"cells": []})], "limit-exceeded",
     "a batch addresses at most 100000 target and guard cells"),
    ([step("setCellInputs", T, [["x" * 1048577]])], "limit-exceeded", "a batch carries at most 1048576 UTF-16 units of text"),
    ([step("patchStyle", T, {"fontFamily": "x" * 65536})], "limit-exceeded",
     "a resulting cell format exceeds the size a workbook can share"),
    ([step("setNumberFormat", T, {"type": "custom", "pattern": "0" * 65536})], "limit-exceeded",
     "a resulting cell format exceeds the size a workbook can share"),
]


@pytest.mark.parametrize("steps,code,message", FAILURES)
def test_staging_failures(basic, steps, code, message):
    before = basic.version()
    f = failure(basic, *steps)
    assert f["code"] == code
    assert f["message"].startswith(message)
    assert f["stepIndex"] == len(steps) - 1
    assert f["target"] == steps[-1]["target"]
    out = json.loads(basic.apply_edits_json(request(basic, *steps)))
    assert out["failure"] == f and basic.version() == before


def test_batch_checks_come_before_steps(basic):
    too_many = [step("setCellInputs", a1("sheet:9", "A1"), [["1"]])] * 129
    stale = json.loads(basic.validate_edits_json(json.dumps({"expectVersion": "x", "steps": too_many})))
    assert stale["failure"] == {"code": "stale-version", "message": "the workbook changed since the expected version"}
    limit = failure(basic, *too_many)
    assert limit == {"code": "limit-exceeded", "message": "a batch has at most 128 steps"}


def test_failure_document_key_order(basic):
    text = basic.validate_edits_json(request(basic, step("setCellInputs", T, [["1"]]),
                                             step("setCellInputs", T, [["2"]])))
    assert re.fullmatch(r'\{"failure":\{"code":"overlapping-steps","conflictingStepIndex":0,"message":"[^"]+",'
                        r'"stepIndex":1,"target":\{"range":\{"a1":"A1","kind":"a1"\},"sheetId":"sheet:0"\}\},'
                        r'"ok":false,"version":"[0-9a-f]{32}-\d+"\}', text)
    rowcol = {"sheetId": "sheet:0", "range": {"kind": "rowCol", "start": {"row": 0, "col": 0}, "end": {"row": 0, "col": 0}}}
    f = failure(basic, step("setCellInputs", rowcol, [["1", "2"]]))
    assert f["target"] == rowcol


def test_guard_cells_that_match_pass(basic):
    out = validate(basic, step("setCellInputs", a1("sheet:0", "A1:B1"), [["5", "x"]],
                               expect={"cells": [[{"value": {"kind": "number", "value": 1.0}, "formula": None,
                                                   "displayText": "1"}, [None, None]]]}))
    assert out["ok"] and out["wouldApply"]


# ---- applying ------------------------------------------------------------------------


def test_apply_commits_once_and_undo_restores(basic):
    base = basic.version()
    out = apply(basic, step("setCellInputs", a1("sheet:0", "A1:A2"), [["10"], ["20"]]),
                step("setCellInputs", a1("sheet:0", "F1"), [["hi"]]), source="agent")
    assert list(out) == ["applied", "baseVersion", "calculation", "changedSheets", "ok", "receipts", "source", "version"]
    assert out["applied"] and out["source"] == "agent" and out["baseVersion"] == base
    prefix, counter = base.rsplit("-", 1)
    assert out["version"] == f"{prefix}-{int(counter) + 1}" == basic.version()
    assert [r["changed"] for r in out["receipts"]] == [True, True]
    assert [c["a1"] for c in out["receipts"][0]["changedCells"]] == ["A1", "A2"]
    assert out["calculation"]["changed"] == [{"a1": "A3", "col": 0, "row": 2, "sheetId": "sheet:0"}]
    assert out["changedSheets"] == ["sheet:0"]
    assert basic.value("Data", "A3") == 30.0
    basic.undo()
    assert [basic.value("Data", c) for c in ("A1", "A2", "F1")] == [1.0, 2.0, None]


def test_history_none_records_no_undo_step(basic):
    assert not basic.can_undo
    out = apply(basic, step("setCellInputs", T, [["3"]]), history="none")
    assert out["applied"] and not basic.can_undo


def test_no_op_batches_leave_the_version(basic):
    base = basic.version()
    for _ in range(2):
        out = apply(basic, step("setCellInputs", a1("sheet:0", "A1:A2"), [["1"], ["2"]]))
        assert out["applied"] is False and out["version"] == base
        assert out["receipts"][0]["changedCells"] == [] and out["calculation"]["truncated"] is False
    v = validate(basic)
    assert v == {"baseVersion": base, "ok": True, "previews": [], "wouldApply": False}
    assert basic.version() == base


def test_style_only_batches_commit_when_formats_change(basic):
    base = basic.version()
    v = validate(basic, step("patchStyle", T, {"bold": True}))
    assert v["wouldApply"] and v["previews"][0]["changedCellCount"] == 0 and basic.version() == base
    out = apply(basic, step("patchStyle", T, {"bold": True}), step("setNumberFormat", T, "percent"))
    assert out["applied"] and basic.version() != base
    saved = read_back(basic.save())["Data"]["A1"]
    assert saved.font.b and saved.number_format == "0.00%"
    again = apply(basic, step("patchStyle", T, {"bold": True}), step("setNumberFormat", T, "percent"))
    assert again["applied"] is False
    basic.undo()
    assert not read_back(basic.save())["Data"]["A1"].font.b


def test_apply_matches_set_many():
    data = xlsx_bytes(build_basic)
    edits = [("A1", "7"), ("A2", "=A1*3"), ("B2", "text"), ("C2", "TRUE"), ("A1", "7")]
    # Client ids are random and their varint length enters the encoded size:
    # draw until both documents encode their ids in as many bytes.
    a, b = vx.Workbook.open(data), vx.Workbook.open(data)
    while (a.client_id.bit_length() + 6) // 7 != (b.client_id.bit_length() + 6) // 7:
        b = vx.Workbook.open(data)
    a.set_many("Data", [(addr, text) for addr, text in edits[:4]])
    apply(b, step("setCellInputs", a1("sheet:0", "A1:A2"), [["7"], ["=A1*3"]]),
          step("setCellInputs", a1("sheet:0", "B2:C2"), [["text", "TRUE"]]))
    for cell in ("A1", "A2", "A3", "B2", "C2"):
        assert a.value("Data", cell) == b.value("Data", cell)
        assert a.formula("Data", cell) == b.formula("Data", cell)
    assert a.save() == b.save()
    assert a.state_as_update() != b"" and len(a.state_as_update()) == len(b.state_as_update())


def test_now_serial_reaches_volatile_formulas(basic):
    out = apply(basic, step("setFormulas", a1("sheet:0", "G1"), [["NOW()"]]), calculation={"nowSerial": 45000.5})
    assert out["applied"] and basic.value("Data", "G1") == 45000.5


# ---- reading and finding ---------------------------------------------------------------


def test_read_cells(basic):
    out = json.loads(basic.read_cells_json(json.dumps({"ranges": [
        {"sheetId": "sheet:0", "range": {"kind": "rowCol", "start": {"row": 0, "col": 0}, "end": {"row": 2, "col": 1}}}]})))
    assert list(out) == ["calculation", "ok", "ranges", "sheets", "version"]
    r = out["ranges"][0]
    assert r["target"] == a1("sheet:0", "A1:B3")
    assert r["cells"][0][0] == {"a1": "A1", "displayText": "1", "formula": None, "value": {"kind": "number", "value": 1.0}}
    assert r["cells"][2][0]["formula"] == "A1+A2"
    assert r["cells"][2][1] == {"a1": "B3", "displayText": "", "formula": None, "value": {"kind": "empty"}}
    assert out["sheets"] == [{"editable": True, "name": "Data", "sheetId": "sheet:0"},
                             {"editable": False, "name": "Locked", "sheetId": "sheet:1"}]
    assert out["version"] == basic.version()
    assert json.loads(basic.read_cells_json("{}"))["ranges"] == []


def test_read_failures(basic):
    big = [a1("sheet:0", "A1:A50000"), a1("sheet:0", "B1:B50000")]
    assert json.loads(basic.read_cells_json(json.dumps({"ranges": big})))["ok"]
    out = json.loads(basic.read_cells_json(json.dumps({"ranges": big + [a1("sheet:0", "A1")]})))
    assert out["failure"] == {"code": "limit-exceeded", "message": "a read returns at most 100000 cells",
                              "target": a1("sheet:0", "A1")}
    out = json.loads(basic.read_cells_json(json.dumps({"ranges": [a1("sheet:7", "A1"), a1("sheet:0", "nope")]})))
    assert out["failure"]["code"] == "missing-target"
    with pytest.raises(ValueError, match="unknown field `limit`"):
        basic.read_cells_json(json.dumps({"ranges": [], "limit": 5}))
    with pytest.raises(ValueError, match="duplicate field `ranges`"):
        basic.read_cells_json('{"ranges": [], "ranges": []}')


MALFORMED_READS = [
    ('{"sheetId": "sheet:0", "sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1"}}', "duplicate field `sheetId`"),
    ('{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "A1", "a1": "B1"}}', "duplicate field `a1`"),
    ('{"sheetId": "sheet:0", "range": {"kind": "a1", "kind": "a1", "a1": "B1"}}', "duplicate field `kind`"),
    ('{"sheetId": "sheet:0", "range": {"kind": "rowCol", "start": {"row": 0, "row": 0, "col": 0}, '
     '"end": {"row": 0, "col": 0}}}', "duplicate field `row`"),
    # Read from the text, so the first bad key in document order is the one reported.
    ('{"sheetId": 5, "range": 5}', "invalid type: integer `5`, expected a string"),
    ('{"sheetId": "sheet:0", "range": {"kind": "rowCol", "start": {"row": -1, "col": -2}, '
     '"end": {"row": 0, "col": 0}}}', "invalid value: integer `-1`, expected u32"),
    ('{"sheetId": "sheet:0", "range": {"kind": "a1", "zz": 1, "a1": 5}}', "unknown field `zz`, expected `a1`"),
    ('{"sheetId": "sheet:0", "range": {"a1": "A1"}}', "missing field `kind`"),
    ('{"sheetId": "sheet:0", "range": {"kind": 0, "a1": "A1"}}', "expected variant identifier"),
    ('["sheet:0"]', "invalid length 1, expected struct RangeTarget with 2 elements"),
    ('["sheet:0", ["rowCol", [0, 0]]]', "invalid length 1, expected struct variant RangeAddress::RowCol with 2 elements"),
]


@pytest.mark.parametrize("target,message", MALFORMED_READS)
def test_malformed_read_targets(basic, target, message):
    with pytest.raises(ValueError) as info:
        basic.read_cells_json('{"ranges": [%s]}' % target)
    assert str(info.value).startswith("malformed request: ") and message in str(info.value)


def test_read_targets_in_array_and_any_key_order(basic):
    for target in ('["sheet:0", ["a1", "b2:c3"]]', '{"range": {"a1": "B2:C3", "kind": "a1"}, "sheetId": "sheet:0"}',
                   '["sheet:0", ["rowCol", [1, 1], {"col": 2, "row": 2}]]'):
        out = json.loads(basic.read_cells_json('{"ranges": [%s]}' % target))
        assert out["ranges"][0]["target"] == a1("sheet:0", "B2:C3")


def test_find_text():
    def build(book):
        s = book.active
        s["A1"] = "Total"
        s["A2"] = 1234.5
        s["A2"].number_format = "#,##0.00"
        s["A3"] = "=\"x\"&\"total\""
        book.create_sheet("Two")["B2"] = "total here"

    wb = vx.Workbook.open_recalculated(xlsx_bytes(build))

    def find(**req):
        return json.loads(wb.find_text_json(json.dumps(req)))

    assert [m["cell"]["a1"] for m in find(text="otal")["matches"]] == ["A1", "A3", "B2"]
    assert [m["text"] for m in find(text="1,234")["matches"]] == ["1,234.50"]
    assert find(text="1234.5")["matches"] == []
    two = find(text="otal", limit=2)
    assert len(two["matches"]) == 2 and two["truncated"] is True
    assert find(text="total", sheetIds=["sheet:1", "sheet:0", "sheet:1"])["matches"][0]["cell"]["sheetId"] == "sheet:0"
    assert find(text="total", sheetIds=[]) == {"matches": [], "ok": True, "truncated": False, "version": wb.version()}
    for req, code, message in [
        ({"text": "", "limit": 0}, "invalid-step", "search text is empty"),
        ({"text": "a", "limit": 0}, "invalid-step", "limit must be positive"),
        ({"text": "a", "limit": 10001}, "limit-exceeded", "a search returns at most 10000 matches"),
        ({"text": "a", "sheetIds": ["sheet:0", "sheet:5"]}, "missing-target", 'no sheet has the id "sheet:5"'),
    ]:
        assert find(**req)["failure"] == {"code": code, "message": message}
    assert find(text="a", limit=10000)["ok"]
    with pytest.raises(ValueError):
        wb.find_text_json(json.dumps({"text": "a", "limit": -1}))


def test_find_text_over_cells_sharing_long_formats():
    # Codes of tens of thousands of characters, each shared by many cells: every
    # cell shows its own value under its section of the shared code.
    padding = "x" * 60000
    codes = ['0.00;"minus "0.0;"nil";"' + padding + '"@', '#,##0" ' + "y" * 30000 + '"', "0.000"]

    def shown(r):
        v = r - 500
        first = f"{v:.2f}" if v > 0 else f"minus {-v:.1f}" if v < 0 else "nil"
        return [first, padding + f"t{r}", f"{r * 1000:,} " + "y" * 30000, f"{r / 8:.3f}"]

    def build(book):
        s = book.active
        for r in range(1, 1001):
            for c, value in enumerate([r - 500, f"t{r}", r * 1000, r / 8]):
                s.cell(row=r, column=c + 1, value=value).number_format = codes[(0, 0, 1, 2)[c]]

    wb = vx.Workbook.open(xlsx_bytes(build))
    every = [(f"{'ABCD'[c]}{r}", text) for r in range(1, 1001) for c, text in enumerate(shown(r))]
    for text in ["minus 49", "nil", "t100", "999,000 yy", "124.875", "0.00"]:
        out = json.loads(wb.find_text_json(json.dumps({"text": text, "limit": 10000})))
        want = [m for m in every if text in m[1]]
        assert [(m["cell"]["a1"], m["text"]) for m in out["matches"]] == want, text


# ---- the Python surface -----------------------------------------------------------------


def test_request_size_and_argument_rules(basic):
    big = " " * (16777216 - 2) + "{}"
    assert json.loads(basic.read_cells_json(big))["ok"]
    refusal = json.loads(basic.apply_edits_json(big + " "))
    assert refusal == {"failure": {"code": "limit-exceeded", "message": "a request carries at most 16777216 bytes"},
                       "ok": False, "version": basic.version()}
    assert json.loads(basic.validate_edits_json("\u20ac" * 5600000))["ok"] is False
    assert json.loads(basic.read_cells_json(request="{}"))["ok"]
    with pytest.raises(TypeError):
        basic.validate_edits_json(b"{}")
    assert vx.Workbook.apply_edits_json.__text_signature__ == "($self, request)"


def test_concurrent_agents_see_borrow_errors_only(big_workbook):
    wb = vx.Workbook.open(big_workbook)
    errors, texts = [], []

    def agent(n):
        for i in range(30):
            try:
                out = json.loads(wb.apply_edits_json(request(wb, step("setCellInputs", a1("sheet:0", f"F{n + 1}"),
                                                                       [[str(i)]]))))
                texts.append(out["ok"] or out["failure"]["code"])
            except RuntimeError as e:
                errors.append(str(e))
            try:
                texts.append(json.loads(wb.read_cells_json(json.dumps({"ranges": [a1("sheet:0", "A1:F20")]})))["ok"])
                json.loads(wb.validate_edits_json(request(wb)))
            except RuntimeError as e:
                errors.append(str(e))

    threads = [threading.Thread(target=agent, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert set(errors) <= {"Already borrowed", "Already mutably borrowed"}
    assert set(texts) <= {True, "stale-version"}


def test_collaborative_batches_enter_the_document_history():
    wb = vx.Workbook.open_collaborative(xlsx_bytes(build_basic), client_id=11)
    out = apply(wb, step("setCellInputs", T, [["5"]]))
    assert out["applied"] and out["calculation"]["changed"][0]["a1"] == "A3" and wb.can_undo
    wb.undo()
    assert wb.value("Data", "A1") == 1.0 and not wb.can_undo
    assert apply(wb, step("setCellInputs", T, [["7"]]), history="none")["applied"]
    assert wb.value("Data", "A1") == 7.0 and not wb.can_undo


def test_batches_go_on_beside_waiting_updates():
    data = xlsx_bytes(build_basic)
    wb = vx.Workbook.open_collaborative(data, client_id=11)
    peer = vx.Workbook.open_collaborative(data, client_id=12)
    peer.apply_update(wb.state_as_update())
    peer.set("Data", "B5", "skip")
    base = peer.state_vector()
    peer.set("Data", "B6", "late")
    assert not wb.apply_update(peer.diff(base)).applied  # waits for the B5 write
    assert validate(wb, step("setCellInputs", T, [["5"]]))["ok"] is True
    assert apply(wb, step("setCellInputs", T, [["5"]]))["ok"] is True
    assert wb.value("Data", "A1") == 5
    wb.apply_update(peer.state_as_update())
    assert (wb.value("Data", "B5"), wb.value("Data", "B6"), wb.value("Data", "A1")) == ("skip", "late", 5)
