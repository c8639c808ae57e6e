"""Opens a workbook, types a value and a formula, recalculates, prints values and saves."""
import io
import tempfile
from pathlib import Path

import openpyxl

import _vantreo_xlsx as vx

book = openpyxl.Workbook()
sheet = book.active
sheet.title = "Sheet1"
for row, (item, price) in enumerate([("apples", 1.25), ("pears", 2.5), ("plums", 3.0)], start=1):
    sheet.cell(row=row, column=1, value=item)
    sheet.cell(row=row, column=2, value=price)
buffer = io.BytesIO()
book.save(buffer)

wb = vx.Workbook.open(buffer.getvalue())
wb.set("Sheet1", "B4", "=SUM(B1:B3)")
wb.set("Sheet1", "B2", "4")
print("total:", wb.value("Sheet1", "B4"))
print(wb.recalculate())
wb.set_style("Sheet1", "A4:B4", bold=True)
wb.set_number_format("Sheet1", "B1:B4", "0.00")

target = Path(tempfile.gettempdir()) / "vantreo-example.xlsx"
wb.save_path(str(target))
print("saved", target, "->", openpyxl.load_workbook(target)["Sheet1"]["B4"].value)
