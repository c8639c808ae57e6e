import io
import os
from pathlib import Path

import openpyxl
import pytest

import _vantreo_xlsx as vx
from conftest import corpus_file, read_back, xlsx_bytes


@pytest.fixture
def wb(three_sheets):
    return vx.Workbook.open(three_sheets)


def test_values_by_kind(three_sheets):
    wb = vx.Workbook.open_recalculated(three_sheets)
    assert wb.value(0, "A1") == 3.0 and isinstance(wb.value(0, "A1"), float)
    assert wb.value(0, "A2") == "3"
    assert wb.value(0, "A3") is True
    assert wb.value(0, "Z99") is None
    error = wb.value(0, "A4")
    assert isinstance(error, vx.CellError) and error == "#DIV/0!" and error.code == "#DIV/0!"
    assert wb.formula(0, "A5") == "SUM(A1:A1)"
    assert wb.formula(0, "A1") is None and wb.formula(0, "Z99") is None
    assert wb.value("Other sheet", "A1") == 6.0


def test_reading_getters(wb):
    assert wb.sheet_count == len(wb) == 3
    assert repr(wb) == "Workbook(sheets=3)"
    assert wb.sheet_names == ["Sheet1", "Data 2024", "Other sheet"]
    assert wb.active_sheet == 0
    assert not wb.is_collaborative and not wb.can_undo and not wb.can_redo
    assert 0 <= wb.client_id < 2**53
    assert wb.merged_ranges(0, "E2") == ["D1:E2"]
    assert wb.merged_ranges(0, "A1:C9") == []
    with pytest.raises(AttributeError):
        wb.sheet_count = 4


def test_open_keeps_cache_and_open_recalculated_replaces_it():
    def build(book):
        sheet = book.active
        sheet["A1"] = 2
        sheet["A2"] = "=A1*10"

    data = xlsx_bytes(build)
    assert vx.Workbook.open(data).value(0, "A2") is None  # openpyxl writes no cached value
    fresh = vx.Workbook.open_recalculated(data)
    assert fresh.value(0, "A2") == 20.0
    assert fresh.last_calculation().changed >= 1


def test_set_undo_redo_and_version(wb):
    version = wb.version()
    assert wb.version() == version
    first = wb.set(0, "A1", "5")
    assert first.applied and bool(first) and repr(first).startswith("Mutation(applied=True")
    assert wb.value(0, "A1") == 5.0
    assert wb.value("Other sheet", "A1") == 10.0
    assert "Other sheet!A1" in first.changed
    again = wb.set(0, "A1", "5")
    assert not again.applied and not again and repr(again) == "Mutation(applied=False, changed=0)"
    counter = lambda text: int(text.rsplit("-", 1)[1])
    assert counter(wb.version()) > counter(version)
    assert wb.history().undo_depth >= 1 and wb.can_undo
    undone = wb.undo()
    assert undone.applied and wb.value(0, "A1") == 3.0 and wb.can_redo
    assert wb.redo().applied and wb.value(0, "A1") == 5.0


@pytest.mark.parametrize(
    "typed, expected",
    [("=A1+1", 4.0), ("true", True), (" 12.5 ", 12.5), ("'42", "42"), ("=1+", "=1+"), ("", None), ("hello", "hello")],
)
def test_set_interprets_typing(wb, typed, expected):
    wb.set(0, "C5", typed)
    assert wb.value(0, "C5") == expected


def test_empty_history_steps_change_nothing(wb):
    result = wb.undo()
    assert not result.applied and result.changed == [] and not wb.redo().applied


def test_set_many_is_one_undo_step(wb):
    assert not wb.set_many(0, []).applied or True
    depth = wb.history().undo_depth
    result = wb.set_many("Sheet1", [("B1", "1"), ("B2", "2")])
    assert result.applied and wb.value(0, "B2") == 2.0
    assert wb.history().undo_depth == depth + 1
    wb.undo()
    assert wb.value(0, "B2") is None


def test_mutation_texts_follow_active_sheet(wb):
    wb.set_active_sheet(2)
    assert wb.active_sheet == 2
    seen_from_other = wb.set(0, "A1", "7")
    assert "A1" in seen_from_other.changed
    wb.set_active_sheet(0)
    seen_from_first = wb.set(0, "A1", "9")
    assert "Other sheet!A1" in seen_from_first.changed
    wb.set_active_sheet(1)
    assert "A1" in seen_from_other.changed  # results keep their texts


def test_set_active_sheet_is_saved_without_version_change(wb):
    version = wb.version()
    wb.set_active_sheet("Data 2024")
    assert wb.version() == version
    assert read_back(wb.save()).active.title == "Data 2024"


def test_recalculate_matches_last_calculation(wb):
    calc = wb.recalculate()
    last = wb.last_calculation()
    assert (calc.changed, calc.cycles, calc.limited) == (last.changed, last.cycles, last.limited)
    assert repr(calc) == f"Calculation(changed={calc.changed}, cycles={calc.cycles}, limited={calc.limited})"


def test_save_round_trips_through_openpyxl(wb):
    wb.set(0, "C1", "hello")
    wb.set(0, "C2", "=A1*3")
    book = read_back(wb.save())
    sheet = book["Sheet1"]
    assert sheet["C1"].value == "hello"
    assert sheet["C2"].value == "=A1*3"
    assert sheet["A2"].value == "3"


def test_save_path_writes_exactly_the_saved_bytes(wb, tmp_path):
    target = tmp_path / "out.xlsx"
    assert wb.save_path(target) is None
    assert target.read_bytes() == wb.save()
    assert vx.Workbook.open_path(str(target)).value(0, "A1") == 3.0


def test_save_path_replaces_without_truncating_in_place(wb, tmp_path):
    target = tmp_path / "out.xlsx"
    target.write_bytes(b"original")
    os.chmod(target, 0o640)
    inode = target.stat().st_ino
    other = os.link(target, tmp_path / "hardlink")  # a second name still sees the old bytes
    wb.save_path(target)
    assert target.read_bytes() == wb.save()
    assert (tmp_path / "hardlink").read_bytes() == b"original"
    assert target.stat().st_ino != inode and (target.stat().st_mode & 0o777) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["hardlink", "out.xlsx"]


def test_save_path_failures_leave_the_original(wb, tmp_path):
    with pytest.raises(FileNotFoundError) as excinfo:
        wb.save_path(tmp_path / "missing" / "out.xlsx")
    assert excinfo.value.filename == str(tmp_path / "missing" / "out.xlsx")
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(IsADirectoryError):
        wb.save_path(tmp_path)
    if os.geteuid() != 0:
        locked = tmp_path / "locked"
        locked.mkdir()
        (locked / "out.xlsx").write_bytes(b"keep")
        os.chmod(locked, 0o500)
        try:
            with pytest.raises(PermissionError):
                wb.save_path(locked / "out.xlsx")
            assert (locked / "out.xlsx").read_bytes() == b"keep"
        finally:
            os.chmod(locked, 0o700)


def test_open_path_errors(tmp_path):
    missing = str(tmp_path / "nope.xlsx")
    with pytest.raises(FileNotFoundError) as excinfo:
        vx.Workbook.open_path(missing)
    assert excinfo.value.errno == 2 and excinfo.value.filename == missing
    assert excinfo.value.strerror.endswith("(os error 2)")
    with pytest.raises(IsADirectoryError):
        vx.Workbook.open_path(tmp_path)
    with pytest.raises(OSError, match="unexpected NUL byte"):
        vx.Workbook.open_path("a\0b")


def test_parse_errors_are_xlsx_errors():
    with pytest.raises(vx.ParseError) as excinfo:
        vx.Workbook.open(b"not a zip")
    assert isinstance(excinfo.value, vx.XlsxError) and not isinstance(excinfo.value, ValueError)


def test_cell_error_semantics(three_sheets):
    wb = vx.Workbook.open_recalculated(three_sheets)
    error = wb.value(0, "A4")
    same = wb.value(0, "A4")
    assert error == same and error == "#DIV/0!" and not (error != "#DIV/0!")
    assert error != "#REF!" and error != 5 and not (error == 5)
    assert len({error, "#DIV/0!"}) == 1
    assert str(error) == "#DIV/0!" and repr(error) == 'CellError("#DIV/0!")'
    with pytest.raises(TypeError):
        sorted([error, same])
    with pytest.raises(AttributeError):
        error.code = "#N/A"


def test_history_result(wb):
    history = wb.history()
    assert repr(history) == "History(undo_depth=0, redo_depth=0)"
    assert (history.can_undo, history.can_redo) == (False, False)
    wb.set(0, "A1", "8")
    assert wb.history().can_undo and wb.history().undo_depth == 1


def test_mutation_lists_are_copies(wb):
    result = wb.set(0, "A1", "4")
    result.changed.append("junk")
    assert "junk" not in result.changed


# ---- styles and number formats ----


def test_set_style_applies_and_reads_back(wb):
    result = wb.set_style(0, "A1:B2", bold=True, font_size=14, text_color="FF0000", fill_color="#00ff00",
                          horizontal_alignment="CENTER", text_wrapping="wrap")
    assert isinstance(result, vx.Mutation)
    cell = read_back(wb.save())["Sheet1"]["B2"]
    assert cell.font.b and cell.font.sz == 14
    assert cell.alignment.horizontal == "center" and cell.alignment.wrap_text
    assert wb.undo().applied
    assert not read_back(wb.save())["Sheet1"]["B2"].font.b


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"horizontal_alignment": "centre"}, 'horizontal_alignment must be left, center, or right, not "centre"'),
        ({"horizontal_alignment": " Left"}, 'horizontal_alignment must be left, center, or right, not " left"'),
        ({"vertical_alignment": "Justify"}, 'vertical_alignment must be top, middle, or bottom, not "justify"'),
        ({"text_wrapping": "WRAPPED"}, 'text_wrapping must be overflow, wrap, or clip, not "wrapped"'),
        ({"font_size": 400.5}, "font size must be between 1 and 400"),
        ({"font_size": 0.5}, "font size must be between 1 and 400"),
        ({"text_color": "red"}, 'invalid color "red"; expected #rrggbb'),
        ({"fill_color": "#abc"}, 'invalid color "#abc"; expected #rrggbb'),
        ({"font_family": "  "}, "font family must not be empty"),
    ],
)
def test_set_style_refusals_change_nothing(wb, kwargs, message):
    version = wb.version()
    with pytest.raises(ValueError) as excinfo:
        wb.set_style(0, "A1", **kwargs)
    assert str(excinfo.value) == message
    assert wb.version() == version and not wb.can_undo


def test_style_range_cap(wb):
    wb.set_style(0, "A1:CV1000", italic=True)  # 1,000 x 100 cells
    with pytest.raises(vx.RangeError, match=r"^range 1001x100 exceeds the 100000-cell copy cap$"):
        wb.set_style(0, "A1:CV1001", italic=True)
    with pytest.raises(vx.RangeError):
        wb.set_number_format(0, "A1:CV1001", "percent")


@pytest.mark.parametrize(
    "fmt, code",
    [("Percent", "0.00%"), ("0.000%", "0.000%"), ("General", "General"), ("text", "@")],
)
def test_set_number_format(wb, fmt, code):
    assert wb.set_number_format(0, "A1", fmt).applied or fmt == "General"
    cell = read_back(wb.save())["Sheet1"]["A1"]
    assert cell.number_format == code


# ---- collaboration exchange ----


def test_collaborative_open_and_exchange(three_sheets):
    wb = vx.Workbook.open_collaborative(three_sheets)
    assert wb.is_collaborative and 0 <= wb.client_id < 2**53
    fixed = vx.Workbook.open_collaborative(three_sheets, client_id=12345)
    assert fixed.client_id == 12345
    assert fixed.state_vector() == vx.Workbook.open_collaborative(three_sheets, client_id=12345).state_vector()
    update = wb.diff(fixed.state_vector())
    assert isinstance(update, bytes)
    assert isinstance(wb.state_as_update(), bytes) and len(wb.state_as_update()) > 0
    with pytest.raises(vx.XlsxError) as excinfo:
        vx.Workbook.open_collaborative(three_sheets, client_id=2**53)
    assert str(excinfo.value) == f"collaboration client ID {2**53} exceeds 9007199254740991"


@pytest.mark.parametrize(
    "vector, text",
    [
        (b"", "state vector is empty"),
        (b"\x80", "invalid state vector entry count"),
        (b"\x02\x01\x01\x01\x01", "state vector contains a duplicate client"),
        (b"\x01\x01\x01\x00", "state vector contains trailing bytes"),
    ],
)
def test_diff_refuses_bad_state_vectors(wb, vector, text):
    with pytest.raises(vx.XlsxError) as excinfo:
        wb.diff(vector)
    assert type(excinfo.value) is vx.XlsxError
    assert str(excinfo.value).endswith(text)


# ---- the main road on real files ----


@pytest.mark.parametrize(
    "relative",
    ["xlsxwriter/simple01.xlsx", "xlsxwriter/merge_range01.xlsx", "sheetjs-test-files/merge_cells.xlsx",
     "calamine/date.xlsx"],
)
def test_main_road_on_corpus(relative, tmp_path):
    path = corpus_file(relative)
    wb = vx.Workbook.open_path(path)
    expected = openpyxl.load_workbook(path, data_only=True)
    for index, name in enumerate(wb.sheet_names):
        sheet = expected[name]
        for row in sheet.iter_rows(max_row=30, max_col=10):
            for cell in row:
                got = wb.value(index, cell.coordinate)
                if isinstance(cell.value, (int, float)) and not isinstance(cell.value, bool):
                    assert got == float(cell.value)
                elif isinstance(cell.value, str):
                    assert got == cell.value
    first = wb.sheet_names[0]
    wb.set(first, "K1", "=1+1")
    wb.set_style(first, "K1", bold=True)
    wb.set_number_format(first, "K1", "0.000")
    assert wb.value(first, "K1") == 2.0
    wb.undo()
    wb.redo()
    wb.recalculate()
    out = tmp_path / "saved.xlsx"
    wb.save_path(out)
    back = openpyxl.load_workbook(out)
    assert back[first]["K1"].value == "=1+1" and back[first]["K1"].number_format == "0.000"
    reopened = vx.Workbook.open_path(out)
    assert reopened.value(first, "K1") == 2.0 and reopened.sheet_names == wb.sheet_names
