"""Structured JSON export and Markdown export through the module's five entry points."""

import io
import json
import zipfile

import openpyxl
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st
from openpyxl.workbook.defined_name import DefinedName
from openpyxl.worksheet.table import Table

import _vantreo_xlsx as x

from conftest import rewrite_parts, xlsx_bytes


def without_cached_values(data):
    """The package with the empty cached values openpyxl writes for formulas removed."""
    return rewrite_parts(data, lambda name, body: body.replace(b"<v />", b"").replace(b"<v></v>", b"")
                         if name.startswith("xl/worksheets/") else body)


def structured(data, options="{}"):
    return json.loads(x.export_xlsx_structured_json(data, options))


def markdown(data, options="{}", md="{}"):
    return json.loads(x.export_xlsx_markdown_json(data, options, md))


def cells_of(sheet):
    return {c["anchor"]["a1"]: c for c in sheet["cells"]}


def codes(content):
    return [d["code"] for d in content["diagnostics"]]


@pytest.fixture(scope="module")
def simple():
    def build(book):
        ws = book.active
        ws.title = "Sheet1"
        ws["A1"] = "Name"
        ws["B1"] = "Qty"
        ws["A2"] = "Pen"
        ws["B2"] = 3

    return xlsx_bytes(build)


@pytest.fixture(scope="module")
def rich():
    """Hidden rows and columns, merges, a table, a hyperlink, names, a hidden sheet, formulas."""

    def build(book):
        ws = book.active
        ws.title = "Data"
        for r in range(1, 11):
            for c in range(1, 6):
                ws.cell(r, c, f"r{r}c{c}")
        ws["A1"] = "Head"
        ws.row_dimensions[4].hidden = True
        ws.row_dimensions[5].hidden = True
        ws.row_dimensions[6].hidden = True
        ws.row_dimensions[9].hidden = True
        ws.column_dimensions["C"].hidden = True
        ws.merge_cells("A1:B2")
        ws["E1"] = "=1+1"
        ws["E2"] = 1.5
        ws["E2"].number_format = "# ?/?"
        ws["D10"].hyperlink = "https://example.com/a b"
        ws["D10"].value = "link"
        table = Table(displayName="T1", ref="A7:B8")
        ws.add_table(table)
        hidden = book.create_sheet("Secret")
        hidden["A1"] = "s"
        hidden.sheet_state = "hidden"
        book.defined_names["First"] = DefinedName("First", attr_text="Data!$A$1")
        book.defined_names["Hid"] = DefinedName("Hid", attr_text="Data!$A$2", hidden=True)
        hidden.defined_names["Local"] = DefinedName("Local", attr_text="Secret!$A$1")

    return xlsx_bytes(build)


# ---- structured content ------------------------------------------------------------


def test_worked_example_text_and_envelopes(simple):
    text = x.export_xlsx_structured_json(simple, "{}")
    assert text.startswith(
        '{"schemaVersion":1,"anchorScope":"snapshot","dateSystem":"1900",'
        '"calculation":{"policy":"asStored","freshness":"unverified"},'
        '"included":{"hiddenSheets":false,"hiddenRows":false,"hiddenColumns":false,"definedNames":true,'
        '"hiddenNames":false},"sheets":[{"id":"s0","anchor":{"kind":"sheet","sheet":{"sheetId":"sheet:0","index":0,'
        '"name":"Sheet1"}},"kind":"worksheet","visibility":"visible","usedRange":"A1:B2","selectedRange":"A1:B2",'
    )
    assert text.endswith('"truncated":false}],"definedNames":[],"diagnostics":[],"truncated":false}')
    assert (
        '{"id":"s0!B2","anchor":{"kind":"cell","sheet":{"sheetId":"sheet:0","index":0,"name":"Sheet1"},"a1":"B2"},'
        '"value":{"kind":"number","value":3.0},"formula":null,"displayText":"3","numberFormat":"General",'
        '"formulaResult":null,"merge":null}' in text
    )
    wb = x.Workbook.open(simple)
    env = wb.export_structured_json("{}")
    parsed = json.loads(env)
    assert list(parsed) == ["content", "ok", "version"]
    assert parsed["ok"] is True and parsed["version"] == wb.version()
    content = parsed["content"]
    assert list(content) == sorted(content)
    assert list(content["sheets"][0]) == sorted(content["sheets"][0])
    assert content["anchorScope"] == "session"
    snapshot = json.loads(text)
    snapshot["anchorScope"] = "session"
    assert content == snapshot
    # Every object of the envelope is written with sorted keys.
    assert env == json.dumps(parsed, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def test_envelope_and_reserve_sizes_reach_the_refusal():
    # One sheet named Sheet1 needs 305 bytes of envelope and 267 of reserve;
    # each extra byte of name adds one to both the reserve and the minimum.
    name = "S" * 30

    def build(book):
        book.active.title = name

    data = xlsx_bytes(build)
    with pytest.raises(ValueError, match=r"malformed request: maxBytes must be at least 1024$"):
        x.export_xlsx_structured_json(data, '{"maxBytes":1023}')
    long_name = "L" * 31

    def build_long(book):
        book.active.title = long_name

    structured(xlsx_bytes(build_long), '{"maxBytes":1024}')
    assert 305 + 267 + (31 - 6) < 1024
    wb = x.Workbook.open(xlsx_bytes(build_long))
    big = json.loads(wb.export_structured_json('{"maxBytes":1024,"scope":[{"sheet":0,"range":"A1:XFD1048576"}]}'))
    assert big["ok"] is True


def test_refusal_texts_and_their_order(simple):
    wb = x.Workbook.open(simple)
    cases = [
        ('{"maxCells":0,"maxBytes":10}', "invalid-options", "maxCells must be positive", False),
        ('{"maxCells":1000001,"maxBytes":10}', "limit-exceeded", "maxCells is at most 1000000", False),
        ('{"maxBytes":16777217,"scope":[]}', "limit-exceeded", "maxBytes is at most 16777216", False),
        ('{"maxBytes":1023,"scope":[]}', "limit-exceeded", "maxBytes must be at least 1024", False),
        ('{"scope":[]}', "invalid-scope", "scope must name at least one sheet", False),
        ('{"scope":[{"sheet":5}]}', "invalid-scope", "sheet 5 does not exist; the workbook has 1 sheets", False),
        (
            '{"scope":[{"sheet":0},{"sheet":0,"range":"A1:"}]}',
            "invalid-scope",
            "A1: is not a cell or rectangular range; sheet-qualified, union, whole-row, whole-column and named "
            "references are not accepted",
            True,
        ),
        (
            '{"scope":[{"sheet":0,"range":"B2:A1"}]}',
            "invalid-scope",
            "a range must run from its top-left to its bottom-right corner",
            True,
        ),
        ('{"scope":[{"sheet":0},{"sheet":0,"range":"a1:b2"}]}', "invalid-scope", "sheet 0 appears more than once in scope", True),
    ]
    for options, code, message, targeted in cases:
        env = json.loads(wb.export_structured_json(options))
        assert env["ok"] is False and env["version"] == wb.version()
        assert env["failure"]["code"] == code and env["failure"]["message"] == message, options
        if targeted:
            assert env["failure"]["target"] == {
                "kind": "sheet",
                "sheet": {"index": 0, "name": "Sheet1", "sheetId": "sheet:0"},
            }
        else:
            assert env["failure"]["target"] is None
        with pytest.raises(ValueError) as raised:
            x.export_xlsx_structured_json(simple, options)
        assert str(raised.value) == f"malformed request: {message}"


def test_malformed_options_and_size_limits(simple):
    wb = x.Workbook.open(simple)
    for bad in ['{"maxCells":-1}', '{"maxCells":1.5}', '{"unknown":1}', '{"maxCells":1,"maxCells":2}', "", "[1,2,3,4,5,6,7,8,9]"]:
        with pytest.raises(ValueError, match="malformed request: .* at line"):
            wb.export_structured_json(bad)
        with pytest.raises(ValueError, match="malformed request: "):
            x.export_xlsx_structured_json(simple, bad)
    huge = " " * 16777215 + "{}"
    env = json.loads(wb.export_structured_json(huge))
    assert env == {
        "failure": {"code": "limit-exceeded", "message": "a request carries at most 16777216 bytes", "target": None},
        "ok": False,
        "version": wb.version(),
    }
    with pytest.raises(ValueError, match="^malformed request: a request carries at most 16777216 bytes$"):
        x.export_xlsx_structured_json(simple, huge)
    env = json.loads(wb.export_markdown_json(" " * 10_000_000, " " * 7_000_000))
    assert env["failure"]["message"] == "a request carries at most 16777216 bytes"
    with pytest.raises(TypeError):
        x.export_xlsx_structured_json(bytearray(simple), "{}")
    with pytest.raises(TypeError):
        wb.export_structured_json(b"{}")


def test_hidden_rows_columns_merges_tables_links_names(rich):
    content = structured(rich)
    assert [s["id"] for s in content["sheets"]] == ["s0"]
    sheet = content["sheets"][0]
    assert sheet["hiddenRows"] == ["4:6", "9:9"]
    assert sheet["hiddenColumns"] == ["C:C"]
    cells = cells_of(sheet)
    assert "A4" not in cells and "C1" not in cells and "A9" not in cells
    assert cells["A1"]["merge"] == {"range": "A1:B2", "origin": True}
    assert "B2" not in cells  # openpyxl stores nothing under a merge
    assert cells["E1"]["formula"] == "1+1" and cells["E1"]["formulaResult"] in ("unverified", "missing")
    assert cells["E2"]["numberFormat"] == "# ?/?"
    assert sheet["merges"][0]["id"] == "s0:m0" and sheet["merges"][0]["anchor"]["a1"] == "A1:B2"
    assert sheet["tables"][0]["name"] == "T1" and sheet["tables"][0]["anchor"]["a1"] == "A7:B8"
    assert sheet["hyperlinks"][0]["externalTarget"] == "https://example.com/a b"
    notes = [d["message"] for d in content["diagnostics"]]
    assert "The sheet is hidden and excluded; set includeHiddenSheets to export it." in notes
    assert any('The number format "# ?/?" is only approximated' in m for m in notes)
    assert notes.count(
        "Cells in hidden rows, and links and tables wholly inside them, are excluded; set includeHiddenRows to export them."
    ) == 1
    assert [n["id"] for n in content["definedNames"]] == ["n0"]
    assert "Hidden defined names are excluded (1); set includeHiddenNames to list them." in notes
    assert "Defined names scoped to excluded hidden sheets are excluded (1)." in notes
    assert "formula-cache-unverified" in codes(content)

    everything = structured(
        rich,
        '{"includeHiddenSheets":true,"includeHiddenRows":true,"includeHiddenColumns":true,"includeHiddenNames":true}',
    )
    assert [s["visibility"] for s in everything["sheets"]] == ["visible", "hidden"]
    cells = cells_of(everything["sheets"][0])
    assert "A4" in cells and "C1" in cells
    names = {n["name"]: n for n in everything["definedNames"]}
    assert names["Local"]["localSheet"] == {"sheetId": "sheet:1", "index": 1, "name": "Secret"}
    assert names["Hid"]["hidden"] is True

    no_names = structured(rich, '{"includeDefinedNames":false}')
    assert no_names["definedNames"] == []
    assert "Defined names are excluded (3); set includeDefinedNames to list them." in [
        d["message"] for d in no_names["diagnostics"]
    ]


def test_scope_range_clips_and_orders(rich):
    content = structured(rich, '{"scope":[{"sheet":0,"range":"b2:c3"}],"includeHiddenSheets":true}')
    sheet = content["sheets"][0]
    assert sheet["selectedRange"] == "B2:C3"
    assert sheet["merges"][0]["clipped"] is True
    assert sheet["tables"] == [] and sheet["hyperlinks"] == []
    assert [c["anchor"]["a1"] for c in sheet["cells"]] == ["B3"]  # B2 lies under the merge, C is hidden
    both = structured(rich, '{"scope":[[1],[0,"A1"]],"includeHiddenSheets":true}')
    assert [s["id"] for s in both["sheets"]] == ["s0", "s1"]


def test_max_cells_stops_after_the_last_cell(simple):
    content = structured(simple, '{"maxCells":2}')
    sheet = content["sheets"][0]
    assert [c["anchor"]["a1"] for c in sheet["cells"]] == ["A1", "B1"]
    assert content["truncated"] is True and sheet["truncated"] is True
    last = content["diagnostics"][-1]
    assert last["code"] == "truncated" and last["severity"] == "warning"
    assert last["message"] == (
        "Export stopped at the maxCells limit after cell B1; nothing after that point, including later sheets, is covered."
    )
    assert structured(simple, '{"maxCells":4}')["truncated"] is False


def test_formula_result_classes():
    def build(book):
        ws = book.active
        ws["A1"] = 2
        ws["A2"] = "=A1*2"

    data = without_cached_values(xlsx_bytes(build))
    content = structured(data)
    cell = cells_of(content["sheets"][0])["A2"]
    assert cell["formulaResult"] == "missing"
    assert {"formula-cache-unverified", "formula-result-missing"} <= set(codes(content))
    wb = x.Workbook.open_recalculated(data)
    after = json.loads(wb.export_structured_json("{}"))["content"]
    assert cells_of(after["sheets"][0])["A2"]["formulaResult"] == "uncertain"
    cyc = x.Workbook.open(xlsx_bytes(lambda b: (b.active.__setitem__("A1", "=A2"), b.active.__setitem__("A2", "=A1"))))
    cyc.recalculate()
    content = json.loads(cyc.export_structured_json("{}"))["content"]
    assert cells_of(content["sheets"][0])["A1"]["formulaResult"] == "cycle"
    assert "calculation-failure" in codes(content)


def test_version_token_follows_edits(simple):
    wb = x.Workbook.open(simple)
    first = json.loads(wb.export_structured_json("{}"))["version"]
    assert json.loads(wb.export_structured_json('{"maxCells":0}'))["version"] == first
    wb.set(0, "C3", "new")
    second = json.loads(wb.export_structured_json("{}"))
    assert second["version"] != first and second["version"] == wb.version()
    assert "C3" in cells_of(second["content"]["sheets"][0])


def test_part_digest_is_the_sha256_of_the_sheet_part(simple):
    import hashlib

    with zipfile.ZipFile(io.BytesIO(simple)) as z:
        digest = hashlib.sha256(z.read("xl/worksheets/sheet1.xml")).hexdigest()
    wb = x.Workbook.open(simple)
    for _ in range(2):
        source = json.loads(wb.export_structured_json("{}"))["content"]["sheets"][0]["source"]
        assert source == {"part": "xl/worksheets/sheet1.xml", "partSha256": digest, "path": []}


# ---- byte budget property ----------------------------------------------------------

cell_values = st.one_of(
    st.integers(-10**6, 10**6),
    st.floats(min_value=-1e300, max_value=1e300, allow_nan=False, width=64),
    st.text(alphabet=st.characters(codec="utf-8", exclude_categories=["Cs", "Cc"]), max_size=12),
    st.booleans(),
)


@st.composite
def workbooks(draw):
    sheets = draw(st.integers(1, 3))
    layout = []
    for s in range(sheets):
        cells = draw(st.dictionaries(st.tuples(st.integers(1, 30), st.integers(1, 8)), cell_values, max_size=60))
        hidden_rows = draw(st.sets(st.integers(1, 30), max_size=4))
        merge = draw(st.booleans())
        layout.append((cells, hidden_rows, merge))

    def build(book):
        for s, (cells, hidden_rows, merge) in enumerate(layout):
            ws = book.active if s == 0 else book.create_sheet()
            ws.title = f"S{s}\"q"
            for (r, c), v in cells.items():
                ws.cell(r, c, v)
            for r in hidden_rows:
                ws.row_dimensions[r].hidden = True
            if merge:
                ws.merge_cells("B2:C4")

    return xlsx_bytes(build)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=workbooks(), max_bytes=st.integers(1024, 12000), max_cells=st.integers(1, 200))
def test_byte_budget_is_never_exceeded(data, max_bytes, max_cells):
    options = json.dumps({"maxBytes": max_bytes, "maxCells": max_cells, "includeHiddenRows": max_bytes % 2 == 0})
    try:
        text = x.export_xlsx_structured_json(data, options)
    except ValueError as e:
        assert "maxBytes must be at least" in str(e)
        return
    assert len(text.encode()) <= max_bytes
    content = json.loads(text)
    notices = [d for d in content["diagnostics"] if d["code"] == "truncated"]
    if content["truncated"]:
        assert len(notices) == 1 and content["diagnostics"][-1] is notices[0]
        # Truncated only where the export needed more than it was given: more
        # cells than maxCells, or more bytes than maxBytes less the room held
        # back for the notice (under 300 bytes for these sheet names).
        full = json.loads(
            x.export_xlsx_structured_json(
                data, json.dumps({"maxBytes": 16777216, "maxCells": 1000000, "includeHiddenRows": max_bytes % 2 == 0})
            )
        )
        full_len = len(json.dumps(full, separators=(",", ":"), ensure_ascii=False).encode())
        assert full_len + 300 > max_bytes or sum(len(s["cells"]) for s in full["sheets"]) > max_cells
    else:
        assert notices == []
    # The module function's text and the method's value carry the same content.
    # Their anchor scopes differ in length, so a byte budget may cut them at
    # different places: compare whole exports only.
    env = json.loads(x.Workbook.open(data).export_structured_json(options))
    if env["ok"] and not content["truncated"] and not env["content"]["truncated"]:
        env["content"]["anchorScope"] = "snapshot"
        assert env["content"] == content


# ---- Markdown ----------------------------------------------------------------------


def test_markdown_worked_example(simple):
    result = markdown(simple)
    assert result["markdown"] == (
        "<!-- xlsx-export:0 -->\n## Sheet1\n\n<!-- xlsx-export:1 -->\n|  | A | B |\n| ---: | --- | --- |\n"
        "| 1 | Name | Qty |\n| 2 | Pen | 3 |\n\n"
    )
    assert [a["marker"] for a in result["anchors"]] == ["<!-- xlsx-export:0 -->", "<!-- xlsx-export:1 -->"]
    assert result["anchors"][1]["anchor"]["a1"] == "A1:B2"
    assert [d["message"] for d in result["diagnostics"]] == [
        "Markdown shows each cell's display text; formulas, typed values and number formats stay in the structured export."
    ]
    text = x.export_xlsx_markdown_json(simple, "{}", "{}")
    assert list(json.loads(text)) == ["markdown", "anchors", "diagnostics", "truncated"]
    assert x.render_xlsx_markdown_json(x.export_xlsx_structured_json(simple, "{}"), "{}") == text
    env = json.loads(x.Workbook.open(simple).export_markdown_json("{}", "{}"))
    assert env["ok"] is True and sorted(env["content"]) == ["anchors", "diagnostics", "markdown", "truncated"]
    assert env["content"]["markdown"] == result["markdown"]


def test_merged_cell_html_table():
    def build(book):
        ws = book.active
        ws["A1"] = "Title"
        ws["C1"] = "x"
        ws["A2"] = 1
        ws["B2"] = 2
        ws["C2"] = 3
        ws.merge_cells("A1:B1")

    result = markdown(xlsx_bytes(build))
    assert result["markdown"].endswith(
        "<!-- xlsx-export:1 -->\n<table>\n<thead><tr><th></th><th>A</th><th>B</th><th>C</th></tr></thead>\n<tbody>\n"
        '<tr><th>1</th><td rowspan="1" colspan="2" data-merge="A1:B1">Title</td><td>x</td></tr>\n'
        "<tr><th>2</th><td>1</td><td>2</td><td>3</td></tr>\n</tbody>\n</table>\n\n"
    )
    assert all(d["code"] != "markdown-lossy" or "merge" not in d["message"] for d in result["diagnostics"])

    def hidden_a(book):
        build(book)
        book.active.column_dimensions["A"].hidden = True

    clipped = markdown(xlsx_bytes(hidden_a))
    assert '<td rowspan="1" colspan="1" data-merge="A1:B1">[merged from A1]</td>' in clipped["markdown"]
    assert any("Some merged ranges extend past the rendered grid" in d["message"] for d in clipped["diagnostics"])


def test_markdown_escaping_links_and_lists():
    def build(book):
        ws = book.active
        ws["A1"] = "a|b<c&d\te*"
        ws["A2"] = "j"
        ws["A2"].hyperlink = "javascript:alert(1)"
        ws["A2"].hyperlink.display = "click"
        ws["A3"] = "s"
        ws["A3"].hyperlink = "https://example.com/a b"
        ws["A4"] = "h"
        ws["A4"].hyperlink = "&#106;avascript:alert(1)"
        ws.add_table(Table(displayName="Tbl", ref="C1:D2"))
        ws["C1"] = "K"
        ws["D1"] = "V"

    result = markdown(xlsx_bytes(build))
    md = result["markdown"]
    assert "| a\\|b&lt;c&amp;d e\\* |" in md
    assert "Link at A2: click: javascript:alert\\(1\\) (not linked)" in md
    assert "Link at A3: [s](https://example.com/a%20b)" in md or "Link at A3: [https://example.com/a b](https://example.com/a%20b)" in md
    assert "&amp;\\#106;avascript:alert\\(1\\) (not linked)" in md
    assert "Table Tbl at C1:D2: 1 header rows, 0 totals rows; columns K, V" in md
    assert "Line breaks and control characters inside cell text are shown as spaces." in [
        d["message"] for d in result["diagnostics"]
    ]
    for a in result["anchors"]:
        assert md.count(a["marker"]) == 1


def test_markdown_option_bounds_and_check_order(simple):
    wb = x.Workbook.open(simple)
    cases = [
        ('{"maxRows":0,"maxBytes":100}', "maxBytes must be at least 4096", "limit-exceeded"),
        ('{"maxRows":0,"maxColumns":0}', "maxRows must be positive", "invalid-options"),
        ('{"maxRows":100001}', "maxRows is at most 100000", "limit-exceeded"),
        ('{"maxColumns":16385}', "maxColumns is at most 16384", "limit-exceeded"),
        ('{"maxCells":0}', "maxCells must be positive", "invalid-options"),
        ('{"maxBytes":16777217}', "maxBytes is at most 16777216", "limit-exceeded"),
    ]
    for md, message, code in cases:
        env = json.loads(wb.export_markdown_json("{}", md))
        assert env["failure"] == {"code": code, "message": message, "target": None}
        with pytest.raises(ValueError, match=f"^malformed request: {message}$"):
            x.export_xlsx_markdown_json(simple, "{}", md)
        with pytest.raises(ValueError, match=f"^malformed request: {message}$"):
            x.render_xlsx_markdown_json(x.export_xlsx_structured_json(simple, "{}"), md)
    # Markdown bounds are checked before the walk's own refusals.
    env = json.loads(wb.export_markdown_json('{"maxCells":0}', '{"maxRows":0}'))
    assert env["failure"]["message"] == "maxRows must be positive"
    env = json.loads(wb.export_markdown_json('{"maxCells":0}', "{}"))
    assert env["failure"]["message"] == "maxCells must be positive"
    for bad in ['{"maxrows":5}', '{"maxRows":5,"maxRows":6}', '{"maxRows":-1}', '{"maxRows":1.5}', '{"maxRows":"5"}']:
        with pytest.raises(ValueError, match="malformed request"):
            wb.export_markdown_json("{}", bad)
    limited = json.loads(wb.export_markdown_json("{}", "[1, 1]"))["content"]
    assert limited["truncated"] is True
    assert "| 1 | Name |" in limited["markdown"] and "Qty" not in limited["markdown"]


def test_render_checks_content(simple):
    content = json.loads(x.export_xlsx_structured_json(simple, "{}"))

    def render(c):
        return x.render_xlsx_markdown_json(json.dumps(c), "{}")

    bad = json.loads(json.dumps(content))
    bad["sheets"][0]["selectedRange"] = "B2:A1"
    with pytest.raises(ValueError, match="^malformed request: sheet 0 has an invalid selectedRange$"):
        render(bad)
    bad = json.loads(json.dumps(content))
    bad["sheets"][0]["hiddenRows"] = ["03:4"]
    with pytest.raises(ValueError, match="sheet 0 has an invalid hidden span"):
        render(bad)
    bad = json.loads(json.dumps(content))
    bad["sheets"][0]["cells"].reverse()
    with pytest.raises(ValueError, match="cells of sheet 0 are not in row-major order"):
        render(bad)
    bad = json.loads(json.dumps(content))
    bad["sheets"].append(json.loads(json.dumps(bad["sheets"][0])))
    with pytest.raises(ValueError, match="sheets must be in increasing index order"):
        render(bad)
    bad = json.loads(json.dumps(content))
    bad["extra"] = 1
    with pytest.raises(ValueError, match="unknown field `extra`"):
        render(bad)
    bad = json.loads(json.dumps(content))
    bad["schemaVersion"] = 2
    with pytest.raises(ValueError, match="unsupported schemaVersion 2; expected 1"):
        render(bad)
    with pytest.raises(ValueError, match="a request carries at most 33554432 bytes"):
        x.render_xlsx_markdown_json(" " * 33554433, "{}")
    empty = json.loads(x.render_xlsx_markdown_json(json.dumps({**content, "sheets": []}), "{}"))
    assert empty["markdown"] == "" and empty["anchors"] == []


def test_markdown_byte_limit_stops_cleanly():
    def build(book):
        ws = book.active
        for r in range(1, 400):
            for c in range(1, 6):
                ws.cell(r, c, f"value {r} {c}")

    result = markdown(xlsx_bytes(build), "{}", '{"maxBytes":4096,"maxRows":1000}')
    md = result["markdown"]
    assert md.endswith("\n_Markdown stopped at its maxBytes limit._\n")
    assert len(md.encode()) <= 4096
    assert result["truncated"] is True and result["diagnostics"][-1]["code"] == "truncated"


def test_signatures_and_registration():
    assert x.export_xlsx_structured_json.__text_signature__ == "(data, options)"
    assert x.export_xlsx_structured_json.__doc__.endswith("Exports `.xlsx` bytes as read, without recalculating.")
    assert x.render_xlsx_markdown_json.__text_signature__ == "(content, options)"
    assert x.Workbook.export_markdown_json.__text_signature__ == "($self, options, markdown_options)"
    assert x.__all__[-3:] == ["export_xlsx_structured_json", "export_xlsx_markdown_json", "render_xlsx_markdown_json"]


def test_source_inventory_comments_and_sheet_states():
    from openpyxl.comments import Comment
    from openpyxl.formatting.rule import CellIsRule

    def build(book):
        ws = book.active
        ws.title = "Main"
        ws["A1"] = 1
        ws["A1"].comment = Comment("first", "me")
        ws["B2"] = 2
        ws["B2"].comment = Comment("second", "me")
        ws.conditional_formatting.add("A1:A3", CellIsRule(operator="greaterThan", formula=["0"]))
        ws.data_validations.append(openpyxl.worksheet.datavalidation.DataValidation(type="whole", sqref="C1"))
        very = book.create_sheet("Very")
        very.sheet_state = "veryHidden"

    content = structured(xlsx_bytes(build))
    messages = [d["message"] for d in content["diagnostics"]]
    assert "Comments on this sheet are not exported (2)." in messages
    assert "This sheet carries content the export does not represent: conditional formatting, data validation." in messages
    assert "The sheet is hidden and excluded; set includeHiddenSheets to export it." in messages
    shown = structured(xlsx_bytes(build), '{"includeHiddenSheets":true}')
    assert [s["visibility"] for s in shown["sheets"]] == ["visible", "veryHidden"]
    assert shown["sheets"][1]["usedRange"] is None and shown["sheets"][1]["cells"] == []
    md = json.loads(x.render_xlsx_markdown_json(json.dumps(shown), "{}"))["markdown"]
    assert "## Very (very hidden)\n\n_No cells._\n\n" in md


def with_parts(data, parts):
    """The package with `parts` (path to text) added or replaced."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            if item.filename not in parts:
                dst.writestr(item, src.read(item.filename))
        for path, text in parts.items():
            dst.writestr(path, text)
    return out.getvalue()


# Each comment as Excel writes it: two formatted runs, about thirty nodes.
EXCEL_COMMENT = (
    '<comment ref="A{}" authorId="0" shapeId="0"><text><r><rPr><b/><sz val="9"/><color indexed="81"/>'
    '<rFont val="Tahoma"/><family val="2"/></rPr><t>Author:</t></r><r><rPr><sz val="9"/><color indexed="81"/>'
    '<rFont val="Tahoma"/><family val="2"/></rPr><t xml:space="preserve">note</t></r></text></comment>'
)


COMMENTS = '<comments xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">{}</comments>'
UNREADABLE = ("unreadable-object", "The part xl/comments1.xml could not be read; what it holds is not exported.")


@pytest.mark.parametrize(
    "part, note",
    [
        # More nodes than one parsed tree may hold, far fewer than the walk's allowance.
        (
            COMMENTS.format("<commentList>" + "".join(EXCEL_COMMENT.format(i) for i in range(1, 40001)) + "</commentList>"),
            ("comments-omitted", "Comments on this sheet are not exported (40000)."),
        ),
        (COMMENTS.format('<commentList><comment ref="A1"></text></comment></commentList>'), UNREADABLE),
        (COMMENTS.format('<commentList><comment ref="A1">')[: -len("</comments>")], UNREADABLE),
        ('<!DOCTYPE comments [<!ENTITY e "x">]>' + COMMENTS.format("&e;"), UNREADABLE),
        (
            COMMENTS.format("<a>" * 70 + "</a>" * 70),
            (
                "unreadable-object",
                "The part xl/comments1.xml exceeds what the export may read; it and everything after it are not "
                "exported.",
            ),
        ),
    ],
    ids=["large", "malformed", "unclosed", "doctype", "too-deep"],
)
def test_comment_parts_are_streamed_under_the_allowance(part, note):
    def build(book):
        book.active["A1"] = "a"

    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/comments"
    data = with_parts(
        xlsx_bytes(build),
        {
            "xl/worksheets/_rels/sheet1.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/'
            f'2006/relationships"><Relationship Id="c1" Type="{rel}" Target="../comments1.xml"/></Relationships>',
            "xl/comments1.xml": part,
        },
    )
    content = structured(data)
    assert note in [(d["code"], d["message"]) for d in content["diagnostics"]]
    # Only the part nested too deep uses the allowance up and stops the export.
    assert content["truncated"] == ("exceeds" in note[1])


def test_object_anchors_read_by_the_chart_anchor_rules():
    from openpyxl.chart import BarChart, Reference

    def build(book):
        ws = book.active
        ws["A1"] = 1
        chart = BarChart()
        chart.add_data(Reference(ws, min_col=1, min_row=1, max_row=1))
        ws.add_chart(chart, "C3")

    cell = "<xdr:{0}><xdr:col>{1}</xdr:col><xdr:colOff>{3}</xdr:colOff><xdr:row>{2}</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:{0}>"
    shape = '<xdr:sp><xdr:nvSpPr><xdr:cNvPr id="1" name="{}"/></xdr:nvSpPr></xdr:sp><xdr:clientData/>'
    ext = '<xdr:ext cx="1" cy="1"/>'
    anchors = {  # shape name: (anchor element, grid anchor expected)
        "one": ("<xdr:oneCellAnchor>" + cell.format("from", 3, 3, 0) + ext + shape.format("one") + "</xdr:oneCellAnchor>", "D4"),
        "noExt": ("<xdr:oneCellAnchor>" + cell.format("from", 3, 3, 0) + shape.format("noExt") + "</xdr:oneCellAnchor>", None),
        "editAs": (
            '<xdr:twoCellAnchor editAs="bogus">' + cell.format("from", 1, 1, 0) + cell.format("to", 2, 2, 0)
            + shape.format("editAs") + "</xdr:twoCellAnchor>",
            None,
        ),
        "offset": (
            "<xdr:twoCellAnchor>" + cell.format("from", 1, 1, "x") + cell.format("to", 2, 2, 0) + shape.format("offset")
            + "</xdr:twoCellAnchor>",
            None,
        ),
        "spaced": (
            "<xdr:twoCellAnchor>" + cell.format("from", " 1 ", "+1", "-5") + cell.format("to", 2, 2, 0)
            + shape.format("spaced") + "</xdr:twoCellAnchor>",
            "B2:C3",
        ),
        "column": (
            "<xdr:twoCellAnchor>" + cell.format("from", 16384, 1, 0) + cell.format("to", 2, 2, 0) + shape.format("column")
            + "</xdr:twoCellAnchor>",
            None,
        ),
    }
    drawing = (
        '<xdr:wsDr xmlns:xdr="http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing">'
        + "".join(a for a, _ in anchors.values())
        + "</xdr:wsDr>"
    )
    data = with_parts(xlsx_bytes(build), {"xl/drawings/drawing1.xml": drawing})
    objects = structured(data)["sheets"][0]["objects"]
    got = {o["name"]: o["anchor"] and o["anchor"]["a1"] for o in objects if o["kind"] == "shape"}
    assert got == {name: expected for name, (_, expected) in anchors.items()}

# ---- whole corpus --------------------------------------------------------------------

import os  # noqa: E402
from pathlib import Path  # noqa: E402

CORPUS_DIR = os.environ.get("VANTREO_CORPUS")
CORPUS_FILES = sorted(Path(CORPUS_DIR).rglob("*.xlsx")) if CORPUS_DIR else []


@pytest.mark.skipif(not CORPUS_DIR, reason="VANTREO_CORPUS is not set")
def test_corpus_exports_stay_in_budget_and_render():
    exported = 0
    for path in CORPUS_FILES:
        data = path.read_bytes()
        try:
            text = x.export_xlsx_structured_json(data, '{"includeHiddenSheets":true,"maxBytes":1048576}')
        except x.XlsxError:
            continue  # refused by the reader
        exported += 1
        assert len(text.encode()) <= 1048576, path
        content = json.loads(text)
        # Content made by the walk always passes the renderer's checks.
        result = json.loads(x.render_xlsx_markdown_json(text, "{}"))
        assert len(result["markdown"].encode()) <= 8388608
        for k, anchor in enumerate(result["anchors"]):
            assert anchor["marker"] == f"<!-- xlsx-export:{k} -->"
        assert content["schemaVersion"] == 1
    assert exported > 0
