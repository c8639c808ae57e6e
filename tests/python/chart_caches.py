"""Chart caches for charts built with openpyxl, shared by the chart tests
and the chart benchmark."""
import io
import re
import zipfile
from xml.sax.saxutils import escape


def with_chart_caches(data, sheet):
    """openpyxl writes references without caches; add the caches a saved
    workbook would carry so that charts draw from their caches."""

    def cache(match):
        kind, formula = match.group(1), match.group(2)
        area = formula.split("!")[1].replace("$", "")
        first, _, last = area.partition(":")
        cells = [c.value for row in sheet[first : last or first] for c in row]
        pts = "".join(f"<pt idx=\"{i}\"><v>{escape(str(v))}</v></pt>" for i, v in enumerate(cells) if v is not None)
        if any(isinstance(v, str) for v in cells):
            kind = "strRef"
        tag = "numCache" if kind == "numRef" else "strCache"
        return f"<{kind}><f>{formula}</f><{tag}><ptCount val=\"{len(cells)}\"/>{pts}</{tag}></{kind}>"

    src = zipfile.ZipFile(io.BytesIO(data))
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for info in src.infolist():
            body = src.read(info.filename)
            if info.filename.startswith("xl/charts/chart"):
                body = re.sub(r"<(numRef|strRef)><f>([^<]*)</f></\1>", cache, body.decode()).encode()
            z.writestr(info, body)
    return out.getvalue()
