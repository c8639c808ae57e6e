import pytest

import _vantreo_xlsx as vx


@pytest.fixture
def wb(three_sheets):
    return vx.Workbook.open(three_sheets)


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda wb: wb.set(0, "A1", "1", 2), "Workbook.set() takes 3 positional arguments but 4 were given"),
        (lambda wb: wb.value(0), "Workbook.value() missing 1 required positional argument: 'address'"),
        (lambda wb: wb.set(0), "Workbook.set() missing 2 required positional arguments: 'address' and 'value'"),
        (lambda wb: wb.value(0, "A1", sheet=0), "Workbook.value() got multiple values for argument 'sheet'"),
        (lambda wb: wb.value(0, "A1", cell="A1"), "Workbook.value() got an unexpected keyword argument 'cell'"),
        (lambda wb: wb.sheet_index(0, 1), "Workbook.sheet_index() takes 1 positional arguments but 2 were given"),
        (lambda wb: vx.Workbook.open(), "Workbook.open() missing 1 required positional argument: 'data'"),
    ],
)
def test_argument_matching_texts(wb, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(wb)
    assert str(excinfo.value) == message


def test_keywords_fill_positional_parameters(wb):
    assert wb.value(sheet=0, address="A1") == 3.0
    with pytest.raises(TypeError):
        wb.save(1)


@pytest.mark.parametrize(
    "call, exc, message, param",
    [
        (lambda wb: wb.value(0, 5), TypeError, "'int' object is not an instance of 'str'", "address"),
        (lambda wb: wb.value(0, None), TypeError, "'None' is not an instance of 'str'", "address"),
        (lambda wb: wb.set(0, "A1", 5), TypeError, "'int' object is not an instance of 'str'", "value"),
        (lambda wb: vx.Workbook.open(bytearray(b"x")), TypeError,
         "'bytearray' object is not an instance of 'bytes'", "data"),
        (lambda wb: wb.set(0, "A1", "x", now_serial="soon"), TypeError, None, "now_serial"),
        (lambda wb: vx.Workbook.open_collaborative(b"", recalculate=1), TypeError,
         "'int' object is not an instance of 'bool'", "recalculate"),
        (lambda wb: vx.Workbook.open_collaborative(b"", client_id=-1), OverflowError, None, "client_id"),
        (lambda wb: wb.set(0, "A1", "\ud800"), UnicodeEncodeError, None, "value"),
        (lambda wb: wb.set_style(0, "A1", bold=1), TypeError, "'int' object is not an instance of 'bool'", "bold"),
        (lambda wb: wb.set_number_format(0, "A1", 5), TypeError,
         "'int' object is not an instance of 'str'", "format"),
        (lambda wb: wb.save_path(3.5), TypeError, None, "path"),
    ],
)
def test_conversion_errors_carry_the_parameter_note(wb, call, exc, message, param):
    with pytest.raises(exc) as excinfo:
        call(wb)
    if message is not None:
        assert str(excinfo.value) == message
    assert notes(excinfo) == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "sheet, exc, message",
    [
        (True, TypeError, "sheet must be a name (str) or an index (int), not bool"),
        (1.0, TypeError, "sheet must be a name (str) or an index (int)"),
        ("Nope", KeyError, 'no sheet named "Nope"'),
        ('a"b\\c\n', KeyError, 'no sheet named "a\\"b\\\\c\\n"'),
        (-1, IndexError, "sheet index -1 out of range for 3 sheet(s)"),
        (3, IndexError, "sheet index 3 out of range for 3 sheet(s)"),
        (10**30, IndexError, f"sheet index {10**30} out of range for 3 sheet(s)"),
    ],
)
def test_sheet_resolution_errors(wb, sheet, exc, message):
    with pytest.raises(exc) as excinfo:
        wb.value(sheet, "A1")
    assert excinfo.value.args == (message,)


@pytest.mark.parametrize("sheet, index", [("sheet1", 0), ("DATA 2024", 1), ("Other sheet", 2), (2, 2)])
def test_sheet_resolution(wb, sheet, index):
    assert wb.sheet_index(sheet) == index


@pytest.mark.parametrize(
    "address, message",
    [
        (" B2", 'invalid cell " B2": malformed address'),
        ("A1048577", 'invalid cell "A1048577": address out of sheet bounds'),
        ("B2:C3", 'invalid cell "B2:C3": malformed address'),
        ("", 'invalid cell "": malformed address'),
    ],
)
def test_address_errors(wb, address, message):
    with pytest.raises(vx.RangeError) as excinfo:
        wb.value(0, address)
    assert str(excinfo.value) == message


def test_address_forms(wb):
    assert wb.value(0, "a1") == wb.value(0, "$A$1") == 3.0


def test_range_errors_and_normalisation(wb):
    assert wb.merged_ranges(0, "e2:a1") == ["D1:E2"]
    with pytest.raises(vx.RangeError, match=r'^invalid range "A1:": malformed address$'):
        wb.merged_ranges(0, "A1:")


@pytest.mark.parametrize(
    "edits, exc, message",
    [
        ("A1", TypeError, None),
        ({("A1", "1")}, TypeError, "'set' object is not an instance of 'Sequence'"),
        (iter([("A1", "1")]), TypeError, None),
        ([["A1", "1"]], TypeError, "'list' object is not an instance of 'tuple'"),
        ([("A1", "1", "2")], ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ([("A1", 5)], TypeError, "'int' object is not an instance of 'str'"),
        ([("A1", None)], TypeError, "'None' is not an instance of 'str'"),
    ],
)
def test_set_many_edit_conversion(wb, edits, exc, message):
    with pytest.raises(exc) as excinfo:
        wb.set_many(0, edits)
    if message:
        assert str(excinfo.value) == message
    assert notes(excinfo) == ["while processing 'edits'"]


def test_set_many_bad_address_writes_nothing(wb):
    version = wb.version()
    with pytest.raises(vx.RangeError):
        wb.set_many(0, [("A1", "7"), ("ZZ", "1")])
    assert wb.value(0, "A1") == 3.0
    assert wb.version() == version


def test_failed_call_releases_the_borrow(wb):
    with pytest.raises(vx.RangeError):
        wb.set(0, "nowhere", "1")
    assert wb.set(0, "C1", "1").applied
