"""Pickle uploads through the worker process, measured side by side in one run.

1. A ~50 MB frame (numeric columns, and the same with a text column): the
   worker path (a forked child loads it and hands back a checked Arrow
   stream, rebuilt here) against loading the same file in this process with
   the restricted unpickler alone. Goal: at most 1.5x.
2. The same, as whole uploads on the package's real server: POST
   /data/upload (worker) against a route of this script that loads the file
   in the server with the restricted unpickler and stores it the same way.
3. POST /data/upload of a ~1 KB pickle against the same frame as a ~1 KB CSV,
   on the package's real server. Goal: at most 3x.

Run from the repository root with the package importable, e.g.
    PYTHONPATH=build/dev/stage:build/dev python bench/bench_pickle_upload.py [--mb 50] [--reps 9]
"""
import argparse
import pickle
import socket
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from served import serve_package_until_stdin_closes, served_env, start_served  # noqa: E402

import numpy as np
import pandas as pd


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frames(mb: int) -> dict:
    rows = mb * 1_000_000 // 80
    rng = np.random.default_rng(7)
    # Built column by column, as readers build frames (a frame made from one
    # 2-D array keeps it transposed, and Arrow must gather every column).
    numeric = pd.DataFrame({f"x{i}": rng.random(rows) for i in range(10)})
    mixed = numeric.iloc[:, :7].copy()
    mixed["n"] = rng.integers(0, 1000, rows)
    mixed["when"] = pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 10**6, rows), unit="s")
    mixed["text"] = pd.Series(rng.integers(0, 50_000, rows)).map("item-{}".format)
    return {"numeric": numeric, "with text": mixed}


def side_by_side(name, reps, candidate, reference):
    ratios, cand, ref = [], [], []
    for _ in range(reps):
        for fn, sink in ((reference, ref), (candidate, cand)):
            started = time.perf_counter()
            fn()
            sink.append(time.perf_counter() - started)
        ratios.append(cand[-1] / ref[-1])
    print(f"{name}: worker {statistics.median(cand) * 1000:.1f} ms, in process {statistics.median(ref) * 1000:.1f} ms,"
          f" worker / in process = {statistics.median(ratios):.2f}x (median of {reps})")


def large_frames(mb, reps, folder):
    import vonta_shared
    vonta_shared.db.set_db(f"sqlite+pysqlite:///{folder / 'bench.db'}")
    from vonta_shared._api._data import _FrameUnpickler
    from vonta_shared._loader import load_uploaded_pickle

    for name, frame in frames(mb).items():
        path = folder / "frame.pickle"
        path.write_bytes(pickle.dumps(frame, protocol=5))
        size = path.stat().st_size / 1e6

        def in_process():
            with open(path, "rb") as f:
                _FrameUnpickler(f).load()

        def in_worker():
            with open(path, "rb") as f:
                load_uploaded_pickle(f)

        in_worker()  # the worker starts on first use
        pd.testing.assert_frame_equal(load_uploaded_pickle(path.read_bytes()), frame)
        side_by_side(f"{size:.0f} MB pickle, {name}", reps, in_worker, in_process)


def serve():
    """Child process: the package's server, plus the in-process twin of the
    pickle upload."""
    from fastapi import Depends, UploadFile

    import vonta_shared
    import vonta_shared._api
    from vonta_shared._api._data import _FrameUnpickler
    from vonta_shared.types import Blob

    def upload_in_process(file: UploadFile, session=Depends(vonta_shared._api.get_db)) -> int:
        frame = _FrameUnpickler(file.file).load()
        session.add(Blob(data=frame, filename=file.filename, extension="pickle"))
        session.commit()
        return len(frame)

    vonta_shared.app_api.post("/bench/upload-in-process", tags=["bench"])(upload_in_process)
    vonta_shared.app_api.middleware_stack = None
    serve_package_until_stdin_closes()


def start_server(folder):
    port = free_port()
    env = served_env(port, f"sqlite+pysqlite:///{folder / 'served.db'}")
    return start_served([__file__, "--serve"], Path(folder), env, "the server"), f"http://127.0.0.1:{port}"


def large_uploads(mb, reps, folder):
    import requests

    server, root = start_server(folder)
    try:
        with requests.Session() as session:
            for name, frame in frames(mb).items():
                payload = pickle.dumps(frame, protocol=5)

                def post(path):
                    response = session.post(root + path, files={"file": ("big.pickle", payload)}, timeout=600)
                    assert response.status_code == 200, response.text

                post("/data/upload")
                side_by_side(f"POST of a {len(payload) / 1e6:.0f} MB pickle, {name}", reps,
                             lambda: post("/data/upload"), lambda: post("/bench/upload-in-process"))
    finally:
        server.stdin.close()
        server.wait(timeout=30)


def small_uploads(reps, folder):
    import requests

    server, root = start_server(folder)
    port = root.rsplit(":", 1)[1]
    try:
        frame = pd.DataFrame({"region": ["north", "south", "east", "west"] * 17, "units": range(68),
                              "price": [1.5, 2.0, 2.25, 3.0] * 17})
        payloads = {"pickle": pickle.dumps(frame), "csv": frame.to_csv(index=False).encode()}
        url = f"http://127.0.0.1:{port}/data/upload"
        with requests.Session() as session:
            def post(kind):
                response = session.post(url, files={"file": ("small." + kind, payloads[kind])})
                assert response.status_code == 200, response.text

            for _ in range(20):  # warm: the worker, the connection, the database
                post("pickle"), post("csv")
            ratios, pick, csv = [], [], []
            for _ in range(reps * 10):
                for kind, sink in (("csv", csv), ("pickle", pick)):
                    started = time.perf_counter()
                    post(kind)
                    sink.append(time.perf_counter() - started)
                ratios.append(pick[-1] / csv[-1])
        print(f"POST /data/upload, {len(payloads['pickle'])} B pickle vs {len(payloads['csv'])} B CSV: "
              f"pickle {statistics.median(pick) * 1000:.2f} ms, csv {statistics.median(csv) * 1000:.2f} ms, "
              f"pickle / csv = {statistics.median(ratios):.2f}x (median of {reps * 10})")
    finally:
        server.stdin.close()
        server.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--reps", type=int, default=9)
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        return serve()
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        small_uploads(args.reps, folder)
        large_frames(args.mb, args.reps, folder)
        large_uploads(args.mb, args.reps, folder)


if __name__ == "__main__":
    main()
