"""Every corpus workbook we open also saves after an edit, and what we save
opens again in our reader and, where it read the original, in openpyxl."""
import io
import warnings
import zipfile

import openpyxl
import pytest

import _vantreo_xlsx as vx
from conftest import CORPUS, NO_CORPUS

FILES = sorted(CORPUS.rglob("*.xlsx")) if CORPUS else []


def openpyxl_reads(data):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            openpyxl.load_workbook(io.BytesIO(data))
        return True
    except Exception:
        return False


@pytest.mark.skipif(CORPUS is None, reason=NO_CORPUS)
@pytest.mark.parametrize("path", FILES, ids=lambda p: str(p.relative_to(CORPUS)))
def test_edited_save_reopens(path):
    data = path.read_bytes()
    try:
        wb = vx.Workbook.open(data)
    except vx.XlsxError:
        pytest.skip("refused by the reader")
    sheet = wb.sheet_names[0]
    try:
        wb.set(sheet, "A1", "edited")
    except vx.XlsxError:
        pytest.skip("the edit is refused for this workbook")
    saved = wb.save()

    again = vx.Workbook.open(saved)
    assert again.sheet_names == wb.sheet_names
    assert again.value(sheet, "A1") == "edited"

    # Parts the edit did not touch are carried over byte for byte.
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(io.BytesIO(saved)) as out:
        kept = set(src.namelist()) & set(out.namelist())
        for name in kept:
            if name.startswith("xl/media/") or name.startswith("xl/charts/") or name.startswith("xl/drawings/"):
                assert src.read(name) == out.read(name), name

    if openpyxl_reads(data):
        assert openpyxl_reads(saved)
