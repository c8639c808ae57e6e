"""Every cell of every array formula's recorded range in the corpus, legacy
and dynamic arrays alike, shows after open_recalculated the value the file
cached there."""
import io
import math
import posixpath
import re
import xml.etree.ElementTree as ET
import zipfile

import pytest

import _vantreo_xlsx as vx
from conftest import CORPUS, NO_CORPUS

NS = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
REL = "{http://schemas.openxmlformats.org/officeDocument/2006/relationships}"
PKG = "{http://schemas.openxmlformats.org/package/2006/relationships}"
NOW_SERIAL = 46233.5

# Cells left out, by file: (sheet, cell) -> why.
LEFT_OUT = {
    "ironcalc/templates/wordle.xlsx": {("Wordle", "N2"): "TODAY() is volatile: the word of another day"},
    "sheetjs-test-files/metadata_2019.xlsx": {
        ("Sheet1", "C13"): "UNIQUE blocked: #SPILL!, where the file format stores the stand-in #VALUE!"},
    "xlsxwriter/dynamic_array01.xlsx": {
        ("Sheet1", "A1"): "AVERAGE(TIMEVALUE(...)): the writer cached a placeholder 0, not a result"},
}


def cell_ref(col, row):
    letters = ""
    while col:
        col, rem = divmod(col - 1, 26)
        letters = chr(65 + rem) + letters
    return f"{letters}{row}"


def cells_of(ref):
    m = re.fullmatch(r"\$?([A-Z]+)\$?([0-9]+)(?::\$?([A-Z]+)\$?([0-9]+))?", ref)
    if not m:
        return []

    def col(letters):
        n = 0
        for ch in letters:
            n = n * 26 + ord(ch) - 64
        return n

    c1, r1 = col(m.group(1)), int(m.group(2))
    c2, r2 = (col(m.group(3)), int(m.group(4))) if m.group(3) else (c1, r1)
    return [cell_ref(c, r) for r in range(min(r1, r2), max(r1, r2) + 1) for c in range(min(c1, c2), max(c1, c2) + 1)]


def array_ranges(z):
    """(sheet name, anchor, ref) of every array formula, sheets found as the package's relationships name them."""
    names = {n.lower().replace("\\", "/"): n for n in z.namelist()}

    def read(path):
        return z.read(names[path.lower()])

    def targets(rels_path, folder):
        if rels_path.lower() not in names:
            return {}
        root = ET.fromstring(read(rels_path))
        return {r.get("Id"): posixpath.normpath(posixpath.join(folder, r.get("Target", "")))
                for r in root.iter(PKG + "Relationship")}

    office = targets("_rels/.rels", "").values()
    book = next((t for t in office if t.lower().endswith(".xml") and "workbook" in t.lower()), "xl/workbook.xml")
    folder, base = posixpath.split(book)
    rels = targets(posixpath.join(folder, "_rels", base + ".rels"), folder)
    out = []
    for sheet in ET.fromstring(read(book)).iter(NS + "sheet"):
        part = rels.get(sheet.get(REL + "id"), "")
        if part.lower() not in names or b't="array"' not in read(part):
            continue
        for cell in ET.fromstring(read(part)).iter(NS + "c"):
            f = cell.find(NS + "f")
            if f is not None and f.get("t") == "array" and f.get("ref"):
                out.append((sheet.get("name"), cell.get("r"), f.get("ref")))
    return out


def same(ours, cached):
    if isinstance(ours, vx.CellError) or isinstance(cached, vx.CellError):
        return isinstance(ours, vx.CellError) and isinstance(cached, vx.CellError) and ours.code == cached.code
    if isinstance(ours, float) and isinstance(cached, float):
        return math.isclose(ours, cached, rel_tol=1e-12, abs_tol=1e-15)
    return ours == cached


def workbooks_with_arrays():
    if CORPUS is None:
        return []
    out = []
    for path in sorted(CORPUS.rglob("*")):
        if path.suffix.lower() not in (".xlsx", ".xlsm"):
            continue
        try:
            with zipfile.ZipFile(path) as z:
                holds = any(b't="array"' in z.read(i) for i in z.infolist() if i.filename.endswith(".xml"))
        except (zipfile.BadZipFile, OSError, EOFError, NotImplementedError, ValueError):
            continue  # hostile packages: no workbook to check
        if holds:
            out.append(path.relative_to(CORPUS).as_posix())
    return out


@pytest.mark.skipif(CORPUS is None, reason=NO_CORPUS)
def test_array_ranges_recalculate_to_the_values_the_file_cached():
    checked, left_out, wrong = 0, set(), []
    files = workbooks_with_arrays()
    assert files, "no workbook of the corpus holds an array formula"
    for relative in files:
        data = (CORPUS / relative).read_bytes()
        cached = vx.Workbook.open(data)
        ours = vx.Workbook.open_recalculated(data, now_serial=NOW_SERIAL)
        with zipfile.ZipFile(io.BytesIO(data)) as z:
            ranges = array_ranges(z)
        # A legacy array's range never grows or shrinks; a dynamic one spills as Excel spilled it.
        with zipfile.ZipFile(io.BytesIO(ours.save())) as z:
            saved = array_ranges(z)
        def areas(found):
            return sorted((s, a, cells_of(r)[-1]) for s, a, r in found if (s, a) not in LEFT_OUT.get(relative, {}))
        kept = areas(ranges)
        if areas(saved) != kept:
            wrong.append(f"{relative}: array ranges ending {kept} saved ending {areas(saved)}")
        for sheet, anchor, ref in ranges:
            for cell in cells_of(ref):
                if (sheet, cell) in LEFT_OUT.get(relative, {}):
                    left_out.add((relative, sheet, cell))
                    continue
                theirs = cached.value(sheet, cell)
                if theirs is None:
                    continue  # nothing cached there (a writer that caches no values)
                checked += 1
                if not same(ours.value(sheet, cell), theirs):
                    wrong.append(f"{relative} {sheet}!{cell} ({anchor} {ref}): ours {ours.value(sheet, cell)!r}, "
                                 f"cached {theirs!r}")
    assert not wrong, "array cells that differ from the file's cache:\n" + "\n".join(wrong)
    listed = {(f, s, c) for f, cells in LEFT_OUT.items() for (s, c) in cells}
    assert left_out == listed, f"entries for cells not met: {sorted(listed - left_out)}"
    assert checked > 100
