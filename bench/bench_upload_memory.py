"""The server's memory per upload kind, measured from /proc of a served
process: for CSV, JSON, parquet and pickle files of a few sizes, and for the
small files that decode to far more (a parquet footer that lies, a
dictionary bomb, a JSON of empty objects, a CSV of a million columns, a
zero-stride frame, one long text repeated as labels), the rise of the
server's peak resident size (VmHWM, reset before each upload) and of its
resident size once the answer is in, over its size just before; and the
peak's ratio to the frame it stored (pandas' deep size; target: about 2x).

Each upload goes to one served process (the package's own server on
127.0.0.1, default limits) that has seen every reader once; the loading
processes are not counted (they are not the server).

    PYTHONPATH=build/dev/stage:build/dev python bench/bench_upload_memory.py [--sizes 16,64] [--no-bombs]
"""
import argparse
import io
import pickle
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from served import serve_package_until_stdin_closes, served_env, start_served  # noqa: E402

MIB = 2 ** 20


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve() -> None:
    import vonta_shared._api  # noqa: F401

    serve_package_until_stdin_closes()


def start_server(folder: Path) -> tuple:
    port = free_port()
    env = served_env(port, f"sqlite+pysqlite:///{folder / 'bench.db'}")
    return start_served([__file__, "--serve"], folder, env, "the server"), f"http://127.0.0.1:{port}"


def kib(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise KeyError(field)


def measure(pid: int, url: str, filename: str, payload: bytes) -> dict:
    import requests

    Path(f"/proc/{pid}/clear_refs").write_text("5")
    before = kib(pid, "VmRSS")
    started = time.monotonic()
    try:
        response = requests.post(url + "/data/upload", files={"file": (filename, payload)}, timeout=600)
        status = response.status_code
    except requests.RequestException as error:
        status = type(error).__name__
    seconds = time.monotonic() - started
    time.sleep(0.3)
    return {"status": status, "peak": kib(pid, "VmHWM") - before, "after": kib(pid, "VmRSS") - before,
            "seconds": seconds}


# ---------------------------------------------------------------- payloads

def make_frame(megabytes: int):
    sys.path.insert(0, str(Path(__file__).parent))
    from bench_api import make_frame as frame_of

    return frame_of(megabytes)


def deep_size(frame) -> int:
    return int(frame.memory_usage(index=True, deep=True).sum())


def encoded(frame, kind: str) -> bytes:
    buffer = io.BytesIO()
    if kind == "csv":
        frame.to_csv(buffer, index=False)
    elif kind == "json":
        buffer.write(frame.to_json().encode())
    elif kind == "parquet":
        frame.to_parquet(buffer)
    else:
        pickle.dump(frame, buffer, protocol=5)
    return buffer.getvalue()


class Raw:
    def __init__(self, *reduce):
        self.reduce = reduce


def crafted(obj, *swaps) -> bytes:
    class Crafting(pickle.Pickler):
        def reducer_override(self, o):
            if isinstance(o, Raw):
                return o.reduce
            for target, replacement in swaps:
                if o is target:
                    return replacement.reduce
            return NotImplemented

    buffer = io.BytesIO()
    Crafting(buffer, protocol=5).dump(obj)
    return buffer.getvalue()


def lying_footer(data: bytes, claimed: int = 1000) -> bytes:
    """The footer's uncompressed sizes (row groups, column chunks) set to
    `claimed`, through the test suite's compact-thrift editor."""
    sys.path[:0] = [str(Path(__file__).resolve().parents[1] / "tests" / "api"),
                    str(Path(__file__).resolve().parents[1] / "tests")]
    from hostile import lying_parquet

    return lying_parquet(data, claimed)


def bombs():
    """(name, file name, payload, the frame's size if it is stored): the
    full-size files, and a frame of numbers only (whose deep size is its
    bytes, so the ratio shows the copies the server holds)."""
    import numpy as np
    import pandas as pd
    import pyarrow as pa
    import pyarrow.parquet as pq

    def parquet(table, **options):
        buffer = io.BytesIO()
        pq.write_table(table, buffer, compression="zstd", **options)
        return buffer.getvalue()

    text = pa.table({"text": pa.array(["x" * MIB + str(i) for i in range(1100)])})
    lying = lying_footer(parquet(text))
    del text
    yield "parquet, 1.1 GiB of text, lying footer", "lying.parquet", lying, 0
    dictionary = pa.DictionaryArray.from_arrays(pa.array(np.zeros(3000, dtype="int32")), pa.array(["y" * MIB]))
    # Read back as categories: the one text and 3000 codes.
    yield "parquet, 1 MiB text x 3000 (dictionary)", "bomb.parquet", parquet(pa.table({"t": dictionary}),
                                                                              use_dictionary=True), MIB + 3000
    yield "json, 80 MiB of [{},{},...]", "empty.json", b"[" + b",".join([b"{}"] * (80 * MIB // 3)) + b"]", 0
    columns = 1_000_000
    yield "csv, 1 000 000 columns", "wide.csv", (",".join(f"c{i}" for i in range(columns)) + "\n" +
                                                 ",".join("1" for _ in range(columns)) + "\n").encode(), 0
    rows = 576 * MIB // 16
    frame = pd.DataFrame({"v": np.zeros(1, dtype="i8")})
    index = Raw(pd.core.indexes.base._new_Index,
                (pd.Index, {"data": Raw(np.ndarray, ((rows,), np.dtype("i8"), bytes(8), 0, (0,)))}))
    values = Raw(np.ndarray, ((1, rows), np.dtype("i8"), bytes(8), 0, (0, 0)))
    yield "pickle, zero-stride 576 MiB frame", "strides.pickle", crafted(
        frame, (frame._mgr.blocks[0].values, values), (frame.index, index)), rows * 16
    wide = pd.DataFrame(np.zeros((1, 300), dtype="i8"))
    labels = np.empty(300, dtype=object)
    labels[:] = ["z" * MIB] * 300
    yield "pickle, 300 labels of one 1 MiB text", "labels.pickle", crafted(
        wide, (wide.columns, Raw(pd.core.indexes.base._new_Index, (pd.Index, {"data": labels})))), 0
    numbers = pd.DataFrame({"i": np.arange(1 << 23), "f": np.linspace(0, 1, 1 << 23)})
    yield "pickle, 128 MiB of numbers", "numbers.pickle", pickle.dumps(numbers, protocol=5), deep_size(numbers)


def main() -> None:
    if sys.argv[1:] == ["--serve"]:
        serve()
        return
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="16,64", help="frame sizes in MB of the ordinary uploads")
    parser.add_argument("--no-bombs", action="store_true")
    args = parser.parse_args()
    import pandas as pd

    with tempfile.TemporaryDirectory() as tmp:
        child, url = start_server(Path(tmp))
        try:
            small = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
            for kind in ("csv", "json", "parquet", "pickle"):
                measure(child.pid, url, "warm." + kind, encoded(small, kind))
            print(f"{'upload':42s} {'file':>9s} {'answer':>6s} {'frame':>9s} {'peak':>9s} {'after':>8s}"
                  f" {'peak/frame':>10s} {'time':>6s}")

            def row(name, payload, result, frame_bytes):
                ratio = f"{result['peak'] / frame_bytes:9.2f}x" if frame_bytes and result["status"] == 200 else "         -"
                frame_text = f"{frame_bytes / MIB:7.1f}Mi" if frame_bytes else "        -"
                print(f"{name:42s} {len(payload) / MIB:7.2f}Mi {result['status']!s:>6s} {frame_text}"
                      f" {result['peak'] / MIB:+8.1f}Mi {result['after'] / MIB:+7.1f}Mi {ratio} {result['seconds']:5.1f}s",
                      flush=True)

            for megabytes in (int(s) for s in args.sizes.split(",")):
                frame = make_frame(megabytes)
                for kind in ("csv", "json", "parquet", "pickle"):
                    payload = encoded(frame, kind)
                    stored = deep_size(frame)
                    row(f"{kind}, {megabytes} MB frame", payload, measure(child.pid, url, "data." + kind, payload),
                        stored)
                    del payload
                del frame
            if not args.no_bombs:
                for name, filename, payload, frame_bytes in bombs():
                    row(name, payload, measure(child.pid, url, filename, payload), frame_bytes)
        finally:
            child.stdin.close()
            try:
                child.wait(timeout=30)
            except subprocess.TimeoutExpired:
                child.kill()


if __name__ == "__main__":
    main()
