import _vantreo_xlsx as vx


def test_module_constants():
    assert vx.__version__ == "0.2.0"
    assert vx.MAX_COLLABORATION_BYTES == 67108864
    assert vx.__all__[0] == "__version__"
