"""The JSON edit and query API on W1 (2,000,000 cells) and W3 (200,000 formulas).

One-cell apply_edits_json and validate_edits_json, each beside the equal
set_many; read_cells_json of 100,000 cells in MB/s of JSON output, beside
openpyxl (read-only) reading the same cells and json.dumps-ing them; find_text_json
over 10,000 cells that share one 60,000-character number format (--long-format
runs only that part).
Usage: python bench/python_json_api.py [--rows N] [--calc-rows N] [--repeat N] [--long-format]
"""
import argparse
import io
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_w1 import make_w1, make_w3  # noqa: E402


def median_ms(fn, repeat):
    times = []
    for i in range(repeat):
        t0 = time.perf_counter()
        fn(i)
        times.append((time.perf_counter() - t0) * 1000)
    return statistics.median(times)


def edit_request(wb, sheet_id, address, text):
    return json.dumps({"expectVersion": wb.version(), "steps": [{
        "op": "setCellInputs", "target": {"sheetId": sheet_id, "range": {"kind": "a1", "a1": address}},
        "inputs": [[text]]}]})


def one_cell(label, wb, sheet, sheet_id, address, repeat):
    def apply(i):
        out = wb.apply_edits_json(edit_request(wb, sheet_id, address, str(1000 + i)))
        assert '"applied":true' in out, out[:300]

    def validate(i):
        out = wb.validate_edits_json(edit_request(wb, sheet_id, address, str(5000 + i)))
        assert '"wouldApply":true' in out, out[:300]

    def set_many(i):
        wb.set_many(sheet, [(address, str(9000 + i))])

    a = median_ms(apply, repeat)
    v = median_ms(validate, repeat)
    s = median_ms(set_many, repeat)
    print(f"{label}: one cell ({address})")
    print(f"  apply_edits_json     {a:8.3f} ms   set_many {s:8.3f} ms   ratio {a / s:5.2f}x   (aim < 10 ms, <= 2x)")
    print(f"  validate_edits_json  {v:8.3f} ms   set_many {s:8.3f} ms   ratio {v / s:5.2f}x")


def read_bench(wb, path, rows, cols, repeat):
    import openpyxl
    last = f"{chr(ord('A') + cols - 1)}{100000 // cols}"
    req = json.dumps({"ranges": [{"sheetId": "sheet:0", "range": {"kind": "a1", "a1": f"A1:{last}"}}]})
    sizes = []

    def ours(_):
        sizes.append(len(wb.read_cells_json(req)))

    ms = median_ms(ours, repeat)
    mb = sizes[0] / 1e6

    def theirs(_):
        book = openpyxl.load_workbook(path, read_only=True)
        sheet = book.active
        out = [[{"a1": c.coordinate, "value": c.value} for c in row]
               for row in sheet.iter_rows(min_row=1, max_row=100000 // cols, max_col=cols)]
        json.dumps(out)
        book.close()

    pms = median_ms(theirs, max(1, repeat // 5))
    print(f"W1: read_cells_json of 100,000 cells: {mb:.1f} MB in {ms:.1f} ms = {mb / (ms / 1000):.0f} MB/s "
          f"(aim >= 100 MB/s); openpyxl read-only + json.dumps {pms:.1f} ms, ratio {pms / ms:.1f}x")


def long_format_find(cells, repeat):
    """find_text_json over cells sharing one long custom code of 30,000 space
    tokens: in the text section only (numbers show short), and shown by every
    number (30,000 characters of display text per cell); and a short code
    padded with 60,000 blanks, trimmed once rather than per cell."""
    import openpyxl
    import _vantreo_xlsx as vx
    shapes = {
        "spaces in the text section": "0.00;-0.00;0.00;" + "_x" * 29990 + "@",
        "spaces shown by every number": "0.00" + "_)" * 29998,
        "blanks around the code": " " * 30000 + "0.00" + " " * 29996,
    }
    for label, code in shapes.items():
        book = openpyxl.Workbook()
        sheet = book.active
        for r in range(1, cells + 1):
            sheet.cell(row=r, column=1, value=r / 4).number_format = code
        out = io.BytesIO()
        book.save(out)
        wb = vx.Workbook.open(out.getvalue())
        req = json.dumps({"text": "no such text", "limit": 10})

        def find(_):
            assert '"matches":[]' in wb.find_text_json(req)

        ms = median_ms(find, repeat)
        print(f"find_text_json over {cells:,} cells sharing a {len(code):,}-character format ({label}): "
              f"{ms:.1f} ms (aim < 200 ms)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--cols", type=int, default=20)
    ap.add_argument("--calc-rows", type=int, default=50_000)
    ap.add_argument("--repeat", type=int, default=30)
    ap.add_argument("--long-format", action="store_true")
    args = ap.parse_args()
    if args.long_format:
        long_format_find(10_000, max(1, args.repeat // 10))
        return
    import _vantreo_xlsx as vx
    with tempfile.TemporaryDirectory() as tmp:
        w1 = os.path.join(tmp, "w1.xlsx")
        w3 = os.path.join(tmp, "w3.xlsx")
        make_w1(w1, args.rows, args.cols)
        make_w3(w3, args.calc_rows)
        wb = vx.Workbook.open_path(w1)
        print(f"W1: {args.rows} x {args.cols} cells")
        one_cell("W1", wb, "Sheet1", "sheet:0", "C7", args.repeat)
        read_bench(wb, w1, args.rows, args.cols, args.repeat)
        del wb
        wb3 = vx.Workbook.open_recalculated(open(w3, "rb").read())
        print(f"W3: {args.calc_rows * 4} formulas")
        # A key that VLOOKUP reads and every dependent chain starts from.
        one_cell("W3", wb3, "Calc", "sheet:1", "A7", args.repeat)
    long_format_find(10_000, max(1, args.repeat // 10))


if __name__ == "__main__":
    main()
