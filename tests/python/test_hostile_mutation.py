"""Mutated corpus packages: each either opens or raises XlsxError (never
another exception), and each that opens survives reading, recalculating, an
edit, a save and a reopen that shows the edit."""
import io
import os
import random
import zipfile
from pathlib import Path

import pytest

import _vantreo_xlsx as vx

SEED = 20261216
CASES = 3000
MAX_SOURCE_BYTES = 48 * 1024

CORPUS_DIR = os.environ.get("VANTREO_CORPUS")
# Entry names that differ only in case: both are kept, and a save reopens
# with the other one (a known limitation, see test_corpus_roundtrip).
CASE_TWINS = {"poi/duplicate-filename-case-insensitive.xlsx"}

# Bytes a hostile writer puts inside a part's text: broken UTF-8 of every
# shape (stray continuation, truncated sequence, overlong, surrogate, past
# U+10FFFF), stray markup and junk.
INVALID_UTF8 = [b"\xff", b"\x80", b"\xc3", b"\xe2\x82", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80"]
STRAY = [
    b"CORRUPTED",
    b"<sheets><sheet name=\"Stray\" sheetId=\"99\" r:id=\"rId1\"/></sheets>",
    b"<x/>",
    b"</worksheet>",
    b"<!-- c -->",
    b"&amp;",
    b"&#xD800;",
    b"<?pi x?>",
]


def corpus_sources():
    if not CORPUS_DIR:
        return []
    root = Path(CORPUS_DIR)
    out = []
    for path in sorted(root.rglob("*.xlsx")):
        if str(path.relative_to(root)) in CASE_TWINS:
            continue
        data = path.read_bytes()
        if len(data) > MAX_SOURCE_BYTES:
            continue
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                parts = [(i.filename, z.read(i)) for i in z.infolist()]
            vx.Workbook.open(data)
        except Exception:
            continue
        out.append((str(path.relative_to(root)), data, parts))
    return out


def text_parts(parts):
    return [i for i, (name, _) in enumerate(parts) if name.endswith((".xml", ".rels"))]


def mutate_bytes(rng, body):
    kind = rng.randrange(9)
    at = rng.randrange(len(body) + 1)
    if kind == 0 and body:
        i = rng.randrange(len(body))
        return body[:i] + bytes([rng.randrange(256)]) + body[i + 1:]
    if kind in (1, 2):
        return body[:at] + rng.choice(INVALID_UTF8) + body[at:]
    if kind == 3:
        return body[:at]
    if kind == 4:
        end = min(len(body), at + rng.randrange(1, 200))
        return body[:at] + body[at:end] + body[at:end] + body[end:]
    if kind == 5:
        end = min(len(body), at + rng.randrange(1, 64))
        return body[:at] + body[end:]
    if kind == 6:
        return body + rng.choice(STRAY)
    if kind == 7:
        decl_end = body.find(b"?>")
        cut = decl_end + 2 if decl_end >= 0 else 0
        return body[:cut] + rng.choice(STRAY) + body[cut:]
    # Invalid bytes inside the first attribute value or text run found.
    quote = body.find(b'"', at)
    if quote < 0:
        return body + rng.choice(INVALID_UTF8)
    return body[: quote + 1] + rng.choice(INVALID_UTF8) + body[quote + 1:]


def mutate(rng, data, parts):
    roll = rng.random()
    if roll < 0.05:
        # The container itself.
        b = bytearray(data)
        for _ in range(rng.randrange(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
        return bytes(b)
    new_parts = list(parts)
    targets = text_parts(parts)
    if roll < 0.10 and targets:
        del new_parts[rng.choice(targets)]
    elif targets:
        for _ in range(1 if rng.random() < 0.8 else 2):
            i = rng.choice(targets)
            name, body = new_parts[i]
            new_parts[i] = (name, mutate_bytes(rng, body))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=1) as z:
        for name, body in new_parts:
            z.writestr(name, body)
    return out.getvalue()


def exercise(data):
    """None when the case passes, else the reason it failed."""
    try:
        wb = vx.Workbook.open(data)
    except vx.XlsxError:
        return None
    exercise.opened += 1
    names = wb.sheet_names
    for s in range(wb.sheet_count):
        for row in range(1, 9):
            for col in "ABCDE":
                wb.value(s, f"{col}{row}")
                wb.formula(s, f"{col}{row}")
    wb.recalculate()
    edited = None
    for s in range(wb.sheet_count):
        try:
            wb.set(s, "A1", "edited")
        except vx.XlsxError:
            continue
        edited = s
        break
    saved = wb.save()
    try:
        again = vx.Workbook.open(saved)
    except vx.XlsxError as e:
        return f"saved package does not reopen: {e}"
    if again.sheet_names != names:
        return f"sheet names {again.sheet_names!r} after the save, {names!r} before"
    if edited is not None and again.value(edited, "A1") != "edited":
        return f"the edit of sheet {edited} is lost: {again.value(edited, 'A1')!r}"
    return None


@pytest.mark.skipif(not CORPUS_DIR, reason="VANTREO_CORPUS is not set (point it at the shared corpus)")
def test_mutated_corpus_packages_open_or_fail_cleanly():
    sources = corpus_sources()
    if not sources:
        pytest.skip(f"no workbook under {MAX_SOURCE_BYTES} bytes in {CORPUS_DIR} opens")
    rng = random.Random(SEED)
    failures = []
    exercise.opened = 0
    for case in range(CASES):
        name, data, parts = rng.choice(sources)
        mutated = mutate(rng, data, parts)
        try:
            reason = exercise(mutated)
        except Exception as e:  # anything but XlsxError at open is a fault
            reason = f"{type(e).__name__}: {str(e)[:200]}"
        if reason is None:
            continue
        failures.append(f"case {case} ({name}): {reason}")
    assert not failures, f"{len(failures)} of {CASES} cases failed:\n" + "\n".join(failures[:25])
    # Mutations that nothing opens would test nothing past the open.
    assert exercise.opened > CASES // 5
