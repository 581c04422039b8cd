"""What the hostile-upload tests share: pickles crafted as an attacker
writes them (reduce tuples naming only allowed callables, raw opcodes), the
served process and its loading processes read from /proc, and uploads whose
cost to the server is measured from /proc while they run."""
import io
import json
import os
import pickletools
import sqlite3
import struct
import threading
import time
from pathlib import Path

import numpy as np
import requests

from test_api_loader import Crafting, Raw, children_of, zygote_of  # noqa: F401 - re-exported

MIB = 2 ** 20


# ------------------------------------------------------------------ crafting

_VIEWS = {}


def view(data: bytes = b"") -> bytearray:
    """A stand-in that `crafted` writes as a read-only memoryview over
    `data`: a bytearray followed by protocol 5's READONLY_BUFFER opcode, which
    no pickler writes in band."""
    tag = b"\x00view-sentinel-%d\x00" % len(_VIEWS)
    _VIEWS[tag] = data
    return bytearray(tag)


def crafted(obj, *swaps, protocol: int = 5) -> bytes:
    buffer = io.BytesIO()
    Crafting(buffer, swaps, protocol).dump(obj)
    stream = unframed(buffer.getvalue())
    for tag, data in _VIEWS.items():
        # Protocol 5 writes a bytearray as BYTEARRAY8; its bytes become
        # `data`, and READONLY_BUFFER turns it into a memoryview.
        old = b"\x96" + struct.pack("<Q", len(tag)) + tag
        stream = stream.replace(old, b"\x96" + struct.pack("<Q", len(data)) + data + b"\x98")
    return stream


def unframed(stream: bytes) -> bytes:
    """The stream without protocol 4's FRAME opcodes (readers need none), so
    that opcodes can be changed in place."""
    frames = [pos for op, _, pos in pickletools.genops(stream) if op.name == "FRAME"]
    for pos in reversed(frames):
        stream = stream[:pos] + stream[pos + 9:]
    return stream


def array_over(buffer, shape, dtype, strides=None, offset=0):
    """numpy.ndarray(shape, dtype, buffer, offset, strides), as the stream calls it."""
    return Raw(np.ndarray, (tuple(shape), np.dtype(dtype), buffer, offset, strides))


def new_index(data, **extra):
    """pandas' own rebuild of an Index from its pickled state."""
    import pandas as pd

    return Raw(pd.core.indexes.base._new_Index, (pd.Index, {"data": data, **extra}))


# Raw opcodes, for streams no pickler writes.
def op_long(value: int) -> bytes:
    data = value.to_bytes((value.bit_length() + 8) // 8, "little", signed=True)
    return b"\x8a" + bytes([len(data)]) + data  # LONG1


def colliding_set_pickle(count: int) -> bytes:
    """A set of `count` integers that all hash to 0 (multiples of the hash
    modulus 2**61 - 1): each one added probes past all before it."""
    modulus = 2 ** 61 - 1
    items = b"".join(op_long(k * modulus) for k in range(1, count + 1))
    return b"\x80\x04" + b"\x8f" + b"(" + items + b"\x90" + b"."  # EMPTY_SET MARK ... ADDITEMS STOP


# ------------------------------------------------------------------ the served process

def proc_status(pid: int) -> dict:
    fields = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    return fields


def kib(pid: int, field: str) -> int:
    return int(proc_status(pid)[field].split()[0]) * 1024


def cpu_ticks(pid: int) -> int:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def stored_blobs(server) -> int:
    """Rows of the served SQLite file's blob table, read beside the server."""
    with sqlite3.connect(server.db_path) as connection:
        try:
            return connection.execute("SELECT COUNT(*) FROM blob").fetchone()[0]
        except sqlite3.OperationalError:
            return 0


def post(server, filename, payload, timeout=120):
    return requests.post(server.url + "/data/upload", files={"file": (filename, payload)}, timeout=timeout)


def tried(attempts: dict) -> dict:
    """Each attempt called: "done", or the errno it was refused with."""
    outcome = {}
    for name, attempt in attempts.items():
        try:
            attempt()
            outcome[name] = "done"
        except OSError as error:
            outcome[name] = error.errno
    return outcome


def forked(work):
    """`work()` run in a forked child; its JSON answer."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read_end)
            os.write(write_end, json.dumps(work()).encode())
        finally:
            os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as answer:
        text = answer.read()
    os.waitpid(pid, 0)
    return json.loads(text)


def hooked_server(folder, monkeypatch, hook: str, **settings):
    """A served process whose loading processes run `hook` at their start
    (the interpreter runs a sitecustomize.py it finds on its import path,
    and the loading process gets the server's path): a loading process
    subverted, or one that fails, as a test needs it."""
    from api_helpers import Server

    folder = Path(folder) / "hook"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(
        'import sys\n\nif "vonta_shared._loader" in getattr(sys, "orig_argv", []):\n' +
        "".join("    " + line + "\n" for line in hook.strip("\n").splitlines()))
    monkeypatch.setenv("PYTHONPATH", f"{folder}{os.pathsep}{os.environ.get('PYTHONPATH', '')}")
    return Server(folder.parent, SHOW_CONSOLE_OUTPUT="false", **settings)


class Measured:
    """One upload to a served process with the server's resident size read
    from /proc: the peak while it ran (VmHWM, reset just before) and the
    size once the answer is in, both over the size just before."""

    def __init__(self, server, filename, payload, timeout=120):
        pid = server.process.pid
        Path(f"/proc/{pid}/clear_refs").write_text("5")  # the peak starts again from now
        before = kib(pid, "VmRSS")
        started = time.monotonic()
        self.response = post(server, filename, payload, timeout)
        self.seconds = time.monotonic() - started
        time.sleep(0.2)  # the handler's last frees follow the answer
        self.peak_rise = kib(pid, "VmHWM") - before
        self.after_rise = kib(pid, "VmRSS") - before

    def __repr__(self):
        return (f"status {self.response.status_code}, peak +{self.peak_rise / MIB:.1f} MiB, "
                f"after +{self.after_rise / MIB:.1f} MiB, {self.seconds:.1f} s")


class Poller:
    """Asks one cheap route again and again while something else runs, and
    keeps the longest wait and every status seen."""

    def __init__(self, url, pause=0.2):
        self.url, self.pause = url, pause
        self.longest, self.statuses, self.count = 0.0, set(), 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        with requests.Session() as session:
            while not self._stop.is_set():
                started = time.monotonic()
                try:
                    self.statuses.add(session.get(self.url, timeout=30).status_code)
                except requests.RequestException as error:
                    self.statuses.add(type(error).__name__)
                self.longest = max(self.longest, time.monotonic() - started)
                self.count += 1
                self._stop.wait(self.pause)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(60)


# ------------------------------------------------------------------ parquet footers

class Thrift:
    """Thrift's compact encoding, as parquet writes its footer: decoded to
    nested [field id, type, value] lists that can be changed and encoded
    again."""

    def __init__(self, data: bytes):
        self.data, self.at = data, 0

    def byte(self):
        self.at += 1
        return self.data[self.at - 1]

    def varint(self):
        shift = result = 0
        while True:
            b = self.byte()
            result |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return result

    def zigzag(self):
        n = self.varint()
        return (n >> 1) ^ -(n & 1)

    def value(self, kind):
        if kind in (1, 2):
            return kind == 1
        if kind == 3:
            return self.byte()
        if kind in (4, 5, 6):
            return self.zigzag()
        if kind == 7:
            self.at += 8
            return self.data[self.at - 8:self.at]
        if kind == 8:
            n = self.varint()
            self.at += n
            return self.data[self.at - n:self.at]
        if kind in (9, 10):
            head = self.byte()
            size = head >> 4 if head >> 4 != 15 else self.varint()
            element = head & 0x0F
            return [element, [self.value(element) for _ in range(size)]]
        if kind == 12:
            return self.struct()
        raise ValueError(f"thrift type {kind} is not written in parquet footers")

    def struct(self):
        fields, last = [], 0
        while True:
            head = self.byte()
            if head == 0:
                return fields
            kind, delta = head & 0x0F, head >> 4
            last = last + delta if delta else self.zigzag()
            fields.append([last, kind, self.value(kind)])


def thrift_encode(fields) -> bytes:
    def varint(n):
        out = bytearray()
        while True:
            if n < 0x80:
                return bytes(out + bytes([n]))
            out.append((n & 0x7F) | 0x80)
            n >>= 7

    def zigzag(n):
        return varint((n << 1) ^ (n >> 63))

    def value(kind, v):
        if kind in (1, 2):
            return b""
        if kind == 3:
            return bytes([v])
        if kind in (4, 5, 6):
            return zigzag(v)
        if kind == 7:
            return v
        if kind == 8:
            return varint(len(v)) + v
        if kind in (9, 10):
            element, items = v
            head = bytes([(len(items) << 4) | element]) if len(items) < 15 else bytes([0xF0 | element]) + varint(len(items))
            return head + b"".join(value(element, i) for i in items)
        return struct(v)

    def struct(fields):
        out, last = bytearray(), 0
        for fid, kind, v in fields:
            if kind in (1, 2):
                kind = 1 if v else 2
            delta = fid - last
            out += bytes([(delta << 4) | kind]) if 0 < delta <= 15 else bytes([kind]) + zigzag(fid)
            out += value(kind, v)
            last = fid
        return bytes(out + b"\x00")

    return struct(fields)


def field(fields, fid):
    return next((f for f in fields if f[0] == fid), None)


def lying_parquet(data: bytes, claimed: int = 1000) -> bytes:
    """The same parquet file, its footer claiming that every row group and
    column chunk holds `claimed` bytes uncompressed (the pages are untouched)."""
    assert data[-4:] == b"PAR1"
    length = struct.unpack("<I", data[-8:-4])[0]
    footer = data[-8 - length:-8]
    meta = Thrift(footer).struct()
    for group in field(meta, 4)[2][1]:           # FileMetaData.row_groups
        field(group, 2)[2] = claimed             # RowGroup.total_byte_size
        for chunk in field(group, 1)[2][1]:      # RowGroup.columns
            column = field(chunk, 3)[2]          # ColumnChunk.meta_data
            field(column, 6)[2] = claimed        # ColumnMetaData.total_uncompressed_size
            sizes = field(column, 16)            # ColumnMetaData.size_statistics
            if sizes and field(sizes[2], 1):
                field(sizes[2], 1)[2] = claimed  # unencoded_byte_array_data_bytes
    encoded = thrift_encode(meta)
    return data[:-8 - length] + encoded + struct.pack("<I", len(encoded)) + b"PAR1"
