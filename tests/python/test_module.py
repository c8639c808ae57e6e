import importlib
import inspect
import sys

import pytest

import _vantreo_xlsx as vx

CLASSES = ["Workbook", "CellError", "Png", "Calculation", "Mutation", "History", "Proposal", "ProposedEdit"]
EXCEPTIONS = [
    "XlsxError", "ParseError", "RangeError", "RenderError", "InvalidUpdateError",
    "CollaborativeStateError", "StaleProposalError", "NotCollaborativeError",
]


def test_module_constants():
    assert vx.__version__ == "0.2.0"
    assert vx.MAX_COLLABORATION_BYTES == 67108864
    assert vx.__all__[0] == "__version__"


def test_all_lists_names_in_registration_order():
    assert vx.__all__ == [
        "__version__",
        *CLASSES,
        *EXCEPTIONS,
        "MAX_COLLABORATION_BYTES",
        "export_xlsx_structured_json",
        "export_xlsx_markdown_json",
        "render_xlsx_markdown_json",
    ]
    for name in vx.__all__:
        assert hasattr(vx, name)


def test_exception_hierarchy_and_docs():
    assert issubclass(vx.XlsxError, Exception)
    for name in EXCEPTIONS[1:]:
        cls = getattr(vx, name)
        assert cls.__bases__ == (vx.XlsxError,)
        assert cls.__module__ == "_vantreo_xlsx" and cls.__name__ == name
        assert not issubclass(cls, ValueError)
    assert vx.XlsxError.__doc__ == "Base class for every error raised by the engine."
    assert vx.StaleProposalError.__doc__ == "A proposal's target cells changed before acceptance."


@pytest.mark.parametrize("name", CLASSES)
def test_classes_cannot_be_created_or_subclassed(name):
    cls = getattr(vx, name)
    with pytest.raises(TypeError, match="cannot create"):
        cls()
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    assert cls.__module__ == "_vantreo_xlsx"


def test_class_docs():
    assert vx.Mutation.__doc__ == "What a mutating call changed."
    assert vx.Workbook.__doc__ is None
    assert vx.CellError.__doc__ == "An Excel error value, distinct from a cell holding that text."
    assert vx.Workbook.formula.__doc__ == "Source formula without the leading `=`."
    assert vx.Workbook.set_style.__doc__.startswith("Patch styling over a range.")


def test_signatures_come_from_docstrings():
    sig = inspect.signature(vx.Workbook.set)
    assert list(sig.parameters) == ["self", "sheet", "address", "value", "now_serial"]
    assert sig.parameters["now_serial"].kind is inspect.Parameter.KEYWORD_ONLY
    assert sig.parameters["now_serial"].default is None
    assert list(inspect.signature(vx.Workbook.open).parameters) == ["data"]
    collab = inspect.signature(vx.Workbook.open_collaborative)
    assert collab.parameters["recalculate"].default is False


def test_member_order_skips_nothing_present():
    members = [m for m in vx.Workbook.__dict__ if not m.startswith("__")]
    expected = [
        "open", "open_path", "open_recalculated", "recalculate", "sheet_index", "value", "formula", "set",
        "save", "save_path", "open_collaborative", "state_vector", "state_as_update", "diff", "history",
        "undo", "redo", "set_many", "version", "set_active_sheet", "merged_ranges", "last_calculation",
        "set_number_format", "set_style",
    ]
    assert [m for m in members if m in expected] == expected


def test_methods_are_registered_in_order():
    # The interpreter lists a class's methods before its getters; among the
    # methods the registration order shows.
    methods = [m for m in vx.Workbook.__dict__
               if not m.startswith("__") and not inspect.isdatadescriptor(vx.Workbook.__dict__[m])]
    assert methods == [
        "open", "open_path", "open_recalculated", "recalculate", "sheet_index", "value", "formula", "set",
        "render_png", "save", "save_path", "open_collaborative", "state_vector", "state_as_update", "diff",
        "apply_update", "history", "undo", "redo", "set_many", "propose", "proposals", "accept_proposal",
        "version", "read_cells_json", "find_text_json", "validate_edits_json", "apply_edits_json",
        "export_structured_json", "export_markdown_json", "reject_proposal", "set_active_sheet", "merged_ranges",
        "last_calculation", "set_number_format", "set_style",
    ]


def test_reimport_reuses_classes():
    old = sys.modules.pop("_vantreo_xlsx")
    try:
        again = importlib.import_module("_vantreo_xlsx")
        assert again is not old
        assert again.Workbook is old.Workbook and again.XlsxError is old.XlsxError
    finally:
        sys.modules["_vantreo_xlsx"] = old
