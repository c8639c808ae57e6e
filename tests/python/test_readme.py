"""The README holds: its Python code blocks run as written, in order, over a
small report.xlsx in a folder of their own, and its formula claims give what
it says."""

import json
import re
from pathlib import Path

import openpyxl

import _vantreo_xlsx as vx
from conftest import xlsx_bytes

README = Path(__file__).resolve().parents[2] / "README.md"


def test_the_readme_python_blocks_run_as_written(tmp_path, monkeypatch):
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)
    assert blocks, "the README holds no Python block"
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Sheet1"
    for row in ([1, 2, 3], [10, 5, "=B2/A2"], [20, 8, "=B3/A3"]):
        sheet.append(row)
    book.save(tmp_path / "report.xlsx")
    monkeypatch.chdir(tmp_path)

    namespace = {}
    for i, block in enumerate(blocks):
        exec(compile(block, f"README.md python block {i + 1}", "exec"), namespace)

    wb = namespace["wb"]
    assert wb.formula(0, "B2") == "A2*1.2" and wb.value(0, "B2") == 12.0
    # The JSON batch was applied: its formulas, its style patch.
    assert wb.formula(0, "C1") == "A1*2" and wb.value(0, "C2") == 20.0
    assert (tmp_path / "preview.png").stat().st_size > 0
    saved = openpyxl.load_workbook(tmp_path / "report-edited.xlsx")["Sheet1"]
    assert saved["B2"].value == "=A2*1.2" and saved["A1"].font.b
    wb.save_path("after-json.xlsx")
    cell = openpyxl.load_workbook("after-json.xlsx")["Sheet1"]["B1"]
    assert cell.font.b and cell.font.i and cell.alignment.horizontal == "center"


# What the README says formulas give, one row a claim.
CLAIMS = [
    ("=0.1+0.2=0.3", False),
    ("=ROUND(1.005,2)", 1.0),
    ('=0.1+0.2&""', "0.30000000000000004"),
    ('="5"+1', 6.0),
    ('=VALUE("50%")', 0.5),
    ('=VALUE("1:30 PM")', 0.5625),
    ('=VALUE("12 PM")', "#VALUE!"),
    ('=VALUE("$5")', "#VALUE!"),
    ('=VALUE("1,000")', "#VALUE!"),
    ('=VALUE("(5)")', "#VALUE!"),
    ('=VALUE("1/1/2024")', "#VALUE!"),
    ('=COUNTIF(A:A,">=1/1/2024")', 0.0),
    ('=COUNTIF(A:A,">="&DATE(2024,1,1))', 1.0),
    ('=ABS("1/1/2024")', 45292.0),
    ('=MATCH(6,{1,3,"b",5,TRUE,7},1)', 2.0),
    ("=SUM(INDEX(A1:A6,{1,2}))", 45292.0),
    ("=ROWS(A:A*1)", 3.0),
    ("=DATE(10000,1,1)", 2958466.0),
    ("=COUNT(A1:B600000*1)", "#NUM!"),
    ("=COUNT(SEQUENCE(1100,1100))", "#NUM!"),
]


def test_the_readme_formula_claims_hold():
    def build(book):
        book.active.title = "Sheet1"
        for row in ([45292], [1], [2]):
            book.active.append(row)

    wb = vx.Workbook.open(xlsx_bytes(build))
    for text, want in CLAIMS:
        wb.set("Sheet1", "H1", text)
        assert wb.value(0, "H1") == want, text
    for text in ("=SUM((A1:A2,B1:B2))", "=SUM(A1:B3 B2:B5)", "=" + "+".join(["1"] * 5001)):
        wb.set("Sheet1", "H1", text)
        assert wb.formula(0, "H1") is None and wb.value(0, "H1") == text
    for typed in ("5%", "$5", "1,000", "12:30", "2024-03-15"):
        wb.set("Sheet1", "H1", typed)
        assert wb.value(0, "H1") == typed
    wb.set("Sheet1", "H1", "=INDEX(A1:A6,SEQUENCE(2))")
    assert wb.value(0, "H1") == 45292.0 and wb.value(0, "H2") is None
    # Fraction formats display as General; a typed DATE keeps the General format.
    wb.set("Sheet1", "J1", "0.5")
    wb.set_number_format("Sheet1", "J1", "# ?/?")
    wb.set("Sheet1", "J2", "=DATE(2024,1,15)")
    target = {"sheetId": "sheet:0", "range": {"kind": "a1", "a1": "J1:J2"}}
    cells = json.loads(wb.read_cells_json(json.dumps({"ranges": [target]})))["ranges"][0]["cells"]
    assert [row[0]["displayText"] for row in cells] == ["0.5", "45306"]
