import io
import os
import random
import zipfile
from pathlib import Path

import openpyxl
import pytest

# The external workbook corpus: the folder named by VANTREO_CORPUS. Unit tests
# never need it; checks over it skip with this reason when it is not given.
CORPUS = Path(os.environ["VANTREO_CORPUS"]) if os.environ.get("VANTREO_CORPUS") else None
NO_CORPUS = "VANTREO_CORPUS is not set: corpus checks skipped"


def corpus_file(relative):
    if CORPUS is None:
        pytest.skip(NO_CORPUS)
    path = CORPUS / relative
    assert path.exists(), f"corpus file {relative} missing from {CORPUS}"
    return path


def xlsx_bytes(build):
    """Bytes of a workbook that `build(workbook)` fills with openpyxl."""
    book = openpyxl.Workbook()
    build(book)
    out = io.BytesIO()
    book.save(out)
    return out.getvalue()


def rewrite_parts(data, rewrite):
    """The package with every part's bytes passed through `rewrite(name, body)`."""
    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            dst.writestr(item, rewrite(item.filename, src.read(item.filename)))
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
