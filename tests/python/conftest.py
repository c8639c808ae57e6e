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


DYNAMIC_ARRAY_METADATA = (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
    '<metadata xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
    'xmlns:xda="http://schemas.microsoft.com/office/spreadsheetml/2017/dynamicarray">'
    '<metadataTypes count="1"><metadataType name="XLDAPR" minSupportedVersion="120000" copy="1" pasteAll="1" '
    'pasteValues="1" merge="1" splitFirst="1" rowColShift="1" clearFormats="1" clearComments="1" assign="1" '
    'coerce="1" cellMeta="1"/></metadataTypes><futureMetadata name="XLDAPR" count="1"><bk><extLst>'
    '<ext uri="{bdbb8cdc-fa1e-496e-a857-3c3f30c029c3}"><xda:dynamicArrayProperties fDynamic="1" fCollapsed="0"/>'
    '</ext></extLst></bk></futureMetadata><cellMetadata count="1"><bk><rc t="1" v="0"/></bk></cellMetadata>'
    '</metadata>')


def with_metadata_part(data, metadata=DYNAMIC_ARRAY_METADATA):
    """The package with a cell-metadata part (Excel's dynamic-array entry by
    default, cm="1"), its content type and its workbook relationship."""
    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            body = src.read(item.filename)
            if item.filename == "[Content_Types].xml":
                body = body.replace(b"</Types>", b'<Override PartName="/xl/metadata.xml" ContentType="application/'
                                    b'vnd.openxmlformats-officedocument.spreadsheetml.sheetMetadata+xml"/></Types>')
            elif item.filename == "xl/_rels/workbook.xml.rels":
                body = body.replace(b"</Relationships>", b'<Relationship Id="rIdMeta" Type="http://schemas.'
                                    b'openxmlformats.org/officeDocument/2006/relationships/sheetMetadata" '
                                    b'Target="metadata.xml"/></Relationships>')
            dst.writestr(item, body)
        dst.writestr("xl/metadata.xml", metadata)
    return out.getvalue()
