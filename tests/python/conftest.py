import io
import random
from pathlib import Path

import openpyxl
import pytest

CORPUS = Path(__file__).parents[2] / ".." / "shared" / "corpus"


def corpus_file(relative):
    path = CORPUS / relative
    if not path.exists():
        pytest.skip(f"corpus file {relative} not available")
    return path


def xlsx_bytes(build):
    """Bytes of a workbook that `build(workbook)` fills with openpyxl."""
    book = openpyxl.Workbook()
    build(book)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def read_back(data):
    return openpyxl.load_workbook(io.BytesIO(data))


@pytest.fixture(scope="session")
def three_sheets():
    def build(book):
        first = book.active
        first.title = "Sheet1"
        first["A1"] = 3
        first["A2"] = "3"
        first["A3"] = True
        first["A4"] = "=1/0"
        first["A5"] = "=SUM(A1:A1)"
        first["B1"] = "text"
        first.merge_cells("D1:E2")
        book.create_sheet("Data 2024")["A1"] = 10
        book.create_sheet("Other sheet")["A1"] = "=Sheet1!A1*2"

    return xlsx_bytes(build)


@pytest.fixture(scope="session")
def big_workbook():
    """Large enough that saving and recalculating take a noticeable while."""

    def build(book):
        sheet = book.active
        sheet.title = "Big"
        rng = random.Random(7)
        for row in range(1, 40001):
            sheet.append([rng.random(), f"word{row % 500}", rng.randint(0, 99), f"=A{row}*2+C{row}"])

    return xlsx_bytes(build)
