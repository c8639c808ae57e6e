"""A real Yjs peer for the Python tests: tests/yjs/harness.js under node."""
import json
import os
import shutil
import subprocess
from pathlib import Path

HARNESS = Path(__file__).with_name("harness.js")


class YjsPeer:
    def __init__(self):
        env = dict(os.environ)
        env["NODE_PATH"] = ":".join(p for p in ["/usr/share/nodejs", env.get("NODE_PATH", "")] if p)
        self.proc = subprocess.Popen(["node", str(HARNESS)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True)
        if self.call("ping") != "pong":
            raise RuntimeError("yjs harness did not answer")

    def call(self, op, **fields):
        self.proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline().rstrip("\n")
        if line.startswith("ok "):
            return line[3:]
        raise RuntimeError(line)

    def new(self, doc, client, gc=True):
        self.call("new", doc=doc, client=client, gc=gc)

    def apply(self, doc, update, origin=None):
        fields = {"doc": doc, "update": update.hex()}
        if origin is not None:
            fields["origin"] = origin
        self.call("apply", **fields)

    def encode(self, doc, sv=None):
        fields = {"doc": doc}
        if sv is not None:
            fields["sv"] = sv.hex()
        return bytes.fromhex(self.call("encode", **fields))

    def state_vector(self, doc):
        return bytes.fromhex(self.call("sv", doc=doc))

    def dump(self, doc):
        roots = [["xlsx", "map"], ["xlsx:cell-formats", "map"], ["xlsx:sheets", "map"], ["xlsx:sheet-order", "array"]]
        return self.call("dump", doc=doc, roots=roots)

    def js(self, code):
        return self.call("js", code=code)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def uvarint(x):
    out = b""
    while True:
        b, x = x & 0x7F, x >> 7
        if not x:
            return out + bytes([b])
        out += bytes([b | 0x80])


def delete_update(client, clock, length):
    """A Yjs v1 update of no structs whose delete set is one range."""
    return bytes([0, 1]) + uvarint(client) + uvarint(1) + uvarint(clock) + uvarint(length)


def available():
    if not shutil.which("node"):
        return "node is not installed"
    if not Path("/usr/share/nodejs/yjs").exists():
        return "node-yjs is not installed"
    return None


try:
    import pytest
except ImportError:  # the harness is usable without pytest
    pytest = None

if pytest is not None:

    @pytest.fixture(scope="module")
    def yjs():
        """A Yjs peer for one test module; skips when node-yjs is missing."""
        reason = available()
        if reason:
            pytest.skip(reason)
        p = YjsPeer()
        yield p
        p.close()
