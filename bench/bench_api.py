"""Benchmarks of the REST API, measured side by side in one run; prints ratios.

1. POST /data/upload of a ~50 MB CSV file and of the same data as parquet
   (~20 MB), against the floor a user would write: pandas.read_csv /
   read_parquet, dill.dumps and one insert into the table "blob".
   Also printed: the handler alone (called in this process) and the
   framework's multipart parsing alone (a route that only reads the file).
2. GET /id/new requests per second against the same route written in plain
   Python, registered on the same server.
3. GET /log?max_records=100 with 1 M log entries, over 64 keep-alive
   connections (bench/http_load.py), against the route written in plain
   Python as described (the session's query on the event loop, the
   framework's encoding), on the same server and database.

Run from the repository root with the package importable, e.g.
    PYTHONPATH=build/dev/stage:build/dev python bench/bench_api.py [--mb 50]

With --site DIR (repeatable), one more server per DIR runs beside the first,
with DIR first on its sys.path (e.g. a folder made with
`pip install --no-deps --target DIR python-multipart==X`), and the uploads go
to every server in the same interleaved rounds: so the multipart parser
installs are compared side by side against the same direct baseline.
"""
import argparse
import asyncio
import io
import os
import random
import secrets
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from served import serve_package_until_stdin_closes, served_env, start_served  # noqa: E402


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the served side

def serve() -> None:
    """Child process: the package's server with the full API, plus the plain
    Python twin of GET /id/new."""
    from fastapi import UploadFile
    from hashids import Hashids

    import vonta_shared
    import vonta_shared._api  # noqa: F401

    def get_new_id_python() -> str:
        encoder = Hashids(salt="BENCH0SALT000000 BENCH0SALT000000 BENCH0SALT000000", min_length=8,
                          alphabet="23456789ABCDEFGHIJKLMNPQRSTVWXYZ")
        return encoder.encode(random.SystemRandom().randrange(0, 9223372036854775807))

    def form_only(file: UploadFile) -> int:
        return len(file.file.read())

    def multipart_version() -> str:
        import multipart
        return "python-multipart " + multipart.__version__

    from typing import List, Optional

    from fastapi import Depends
    from sqlalchemy.orm import Session
    from vonta_shared._api import get_db
    from vonta_shared.types import Log, LogEntry

    async def get_log_python(vonta_id: Optional[str] = None, max_records: Optional[int] = None,
                             for_display: Optional[bool] = None,
                             session: Session = Depends(get_db)) -> List[LogEntry]:
        query = session.query(LogEntry)
        if vonta_id:
            query = query.filter(LogEntry.vonta_id == vonta_id)
        if for_display is not None:
            query = query.filter(LogEntry.for_display == for_display)
        return query.order_by(LogEntry.datetime).limit(max_records or Log.MAX_RECORDS).all()

    vonta_shared.app_api.add_api_route("/bench/log", get_log_python, tags=["bench"], response_model=None)
    vonta_shared.app_api.add_api_route("/bench/id/new", get_new_id_python, tags=["bench"], response_model=str)
    vonta_shared.app_api.add_api_route("/bench/form", form_only, methods=["POST"], tags=["bench"])
    vonta_shared.app_api.add_api_route("/bench/multipart-version", multipart_version, tags=["bench"])
    vonta_shared.app_api.openapi_schema = None
    serve_package_until_stdin_closes()


def start_server(folder: Path, port: int, site: str = "", db_url: str = "") -> subprocess.Popen:
    env = served_env(port, db_url or f"sqlite+pysqlite:///{folder / 'bench.db'}", [site] if site else [])
    return start_served([__file__, "--serve"], folder, env, "the server")


# ---------------------------------------------------------------- measurements

def make_frame(megabytes: int):
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(41421)
    rows = megabytes * 1024 * 1024 // 60
    return pd.DataFrame({
        "id": np.arange(rows),
        "value": rng.normal(size=rows),
        "other": rng.uniform(size=rows),
        "count": rng.integers(0, 10_000, size=rows),
        "label": rng.choice(["north", "south", "east", "west"], size=rows),
    })


def direct_store(reader, payload: bytes, db_path: Path) -> None:
    """What the route does, without HTTP: read, serialise, one insert."""
    import dill

    frame = reader(io.BytesIO(payload))
    blob = dill.dumps(frame)
    with sqlite3.connect(db_path) as db:
        db.execute("INSERT INTO blob (id, data, filename, extension) VALUES (?, ?, ?, ?)",
                   ("b-" + secrets.token_hex(6), blob, "direct", "csv"))


def handler_only(payload: bytes, filename: str):
    """The route's handler called in this process, without HTTP and without
    the framework's multipart parsing: what the package's own code costs."""
    import vonta_shared._api as api
    from starlette.datastructures import Headers, UploadFile

    spooled = tempfile.SpooledTemporaryFile(max_size=1024 * 1024)
    spooled.write(payload)
    spooled.seek(0)
    upload = UploadFile(file=spooled, filename=filename, headers=Headers({"content-type": "text/plain"}))
    session = api._api_shared.SessionLocal()
    try:
        asyncio.run(api.data_upload(upload, None, session))  # the route is a coroutine
    finally:
        session.close()
        spooled.close()


def timed(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        fn()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def parser_version(http) -> str:
    return http.get("/bench/multipart-version").json()


def bench_upload(servers, folder: Path, megabytes: int, repeats: int) -> None:
    """servers: (label, httpx client) pairs; the first one's database is the
    one the direct baseline inserts into."""
    import pandas as pd

    frame = make_frame(megabytes)
    csv_bytes = frame.to_csv(index=False).encode()
    parquet_buffer = io.BytesIO()
    frame.to_parquet(parquet_buffer, engine="pyarrow")
    parquet_bytes = parquet_buffer.getvalue()
    served_db = folder / "bench.db"
    for name, payload, reader in (("csv", csv_bytes, pd.read_csv), ("parquet", parquet_bytes, pd.read_parquet)):
        def over_http(http):
            response = http.post("/data/upload", files={"file": ("bench." + name, payload)})
            assert response.status_code == 200, response.text

        def direct():
            direct_store(reader, payload, served_db)

        def in_process():
            handler_only(payload, "bench." + name)

        def form_only(http):
            assert http.post("/bench/form", files={"file": ("bench." + name, payload)}).status_code == 200

        for _, http in servers:  # warm up
            over_http(http)
        direct(), in_process()
        route, form = [[] for _ in servers], [[] for _ in servers]
        baseline, handler = [], []
        for _ in range(repeats):  # interleaved, so all see the same machine state
            for i, (_, http) in enumerate(servers):
                route[i].append(timed(lambda: over_http(http), 1))
            baseline.append(timed(direct, 1))
            handler.append(timed(in_process, 1))
            for i, (_, http) in enumerate(servers):
                form[i].append(timed(lambda: form_only(http), 1))
        b, h = statistics.median(baseline), statistics.median(handler)
        print(f"upload {name:8s} {len(payload) / 1e6:6.1f} MB  direct {b:7.3f} s;  "
              f"handler alone {h:7.3f} s  ratio {h / b:5.2f}x  (median of {repeats})")
        target = {"csv": 0.6, "parquet": 0.8}[name]
        for i, (label, _) in enumerate(servers):
            r, f = statistics.median(route[i]), statistics.median(form[i])
            print(f"       {label:48s} route {r:7.3f} s  ratio {r / b:5.2f}x (target <= {target}x);  "
                  f"the framework's multipart parsing alone {f:7.3f} s")


def bench_ids(base_url: str, seconds: float, threads: int) -> None:
    import http.client
    from urllib.parse import urlsplit

    host, port = urlsplit(base_url).hostname, urlsplit(base_url).port

    def rate(path: str) -> float:
        count = [0] * threads
        stop = time.perf_counter() + seconds

        def worker(i):
            connection = http.client.HTTPConnection(host, port, timeout=30)
            while time.perf_counter() < stop:
                connection.request("GET", path)
                response = connection.getresponse()
                response.read()
                assert response.status == 200
                count[i] += 1
            connection.close()

        pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
        for t in pool:
            t.start()
        for t in pool:
            t.join()
        return sum(count) / seconds

    rate("/id/new"), rate("/bench/id/new")  # warm up
    native, python = [], []
    for first_native in (True, False, False, True):  # ABBA: neither side always goes first
        order = [("/id/new", native), ("/bench/id/new", python)]
        for path, results in order if first_native else reversed(order):
            results.append(rate(path))
    n, p = statistics.median(native), statistics.median(python)
    print(f"GET /id/new  package {n:8.0f} req/s  plain Python {p:8.0f} req/s  ratio {n / p:5.2f}x (target >= 0.95x)")


def fill_log(db_path: Path, rows: int) -> None:
    """Entries one a second, of 5000 records and the global log, written as
    the database layer writes them."""
    import datetime as dt

    start = dt.datetime(2024, 1, 1)
    with sqlite3.connect(db_path) as db:
        for first in range(0, rows, 100_000):
            db.executemany(
                "INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display, mimetype) "
                "VALUES (?, ?, ?, 20, ?, ?, 'text/markdown')",
                ((f"L{i}", (start + dt.timedelta(seconds=i)).strftime("%Y-%m-%d %H:%M:%S.%f"), f"entry {i}",
                  f"R{i % 5000}" if i % 10 else None, i % 2) for i in range(first, min(first + 100_000, rows))))
        db.execute("ANALYZE")


def fill_log_postgres(url: str, rows: int) -> None:
    """The same entries on a PostgreSQL server, made by the server itself."""
    import sqlalchemy as sa

    engine = sa.create_engine(url)
    with engine.begin() as connection:
        connection.exec_driver_sql(
            "INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display, mimetype) "
            "SELECT 'L' || i, timestamp '2024-01-01' + i * interval '1 second', 'entry ' || i, 20, "
            "CASE WHEN i %% 10 = 0 THEN NULL ELSE 'R' || (i %% 5000) END, i %% 2 = 1, 'text/markdown' "
            "FROM generate_series(0, %(last)s) AS i", {"last": rows - 1})
        connection.exec_driver_sql("ANALYZE log")
    engine.dispose()


def postgres_schema(url: str):
    """A throw-away schema on the server: (drop it, a URL whose connections use it)."""
    import sqlalchemy as sa

    schema = f"bench_api_{os.getpid()}"
    admin = sa.create_engine(url)
    with admin.begin() as connection:
        connection.exec_driver_sql(f"CREATE SCHEMA {schema}")

    def drop():
        with admin.begin() as connection:
            connection.exec_driver_sql(f"DROP SCHEMA {schema} CASCADE")
        admin.dispose()

    scoped = sa.engine.make_url(url).update_query_dict({"options": f"-csearch_path={schema}"})
    return drop, scoped.render_as_string(hide_password=False)


def bench_log(base_url: str, seconds: float, connections: int, rows: int, label: str = "SQLite") -> None:
    import httpx

    from http_load import rate

    host, port = base_url.split("//")[1].split(":")
    path = "/log?max_records=100"
    with httpx.Client(base_url=base_url, timeout=60) as http:
        package, python = http.get(path), http.get("/bench" + path)
        assert package.status_code == python.status_code == 200
        assert package.json() == python.json() and len(package.json()) == 100
    native, plain = [], []
    if label == "SQLite":
        rate(host, int(port), path, connections, 0.5), rate(host, int(port), "/bench" + path, connections, 0.5)
        for first_native in (True, False, False, True):  # ABBA: neither side always goes first
            order = [(path, native), ("/bench" + path, plain)]
            for p, results in order if first_native else reversed(order):
                results.append(rate(host, int(port), p, connections, seconds))
    else:
        # On a server the plain route waits for a pooled connection on the
        # event loop, which stalls the whole server: it goes last, once.
        rate(host, int(port), path, connections, 0.5)
        native = [rate(host, int(port), path, connections, seconds) for _ in range(3)]
        try:
            plain = [rate(host, int(port), "/bench" + path, connections, seconds)]
        except (AssertionError, ConnectionError):  # its requests failed after the pool's time limit
            plain = [0.0]
    n, p = statistics.median(native), statistics.median(plain)
    ratio = f"{n / p:5.2f}x" if p else "  inf (the plain route answered nothing in time)"
    print(f"GET {path}  {label:10s} {rows} entries, {connections} connections  package {n:7.0f} req/s  "
          f"plain Python {p:7.0f} req/s  ratio {ratio} (target >= 1.2x)")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--mb", type=int, default=50, help="size of the uploaded CSV in MB")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one request-rate round")
    parser.add_argument("--site", action="append", default=[],
                        help="one more server with this folder first on its sys.path (repeatable)")
    parser.add_argument("--log-rows", type=int, default=1_000_000, help="entries in the log for GET /log")
    parser.add_argument("--connections", type=int, default=64, help="connections of the GET /log load")
    parser.add_argument("--only-log", action="store_true", help="only the GET /log comparison")
    parser.add_argument("--postgres", default=os.environ.get("VONTA_TEST_POSTGRES_URL"),
                        help="a PostgreSQL server URL: GET /log is compared there too")
    args = parser.parse_args()
    if args.serve:
        serve()
        return

    import httpx

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        # This process imports the package too, for the handler-alone figure.
        os.environ["VONTA_DB_ENGINE_URL"] = f"sqlite+pysqlite:///{folder / 'in-process.db'}"
        os.environ["VONTA_SHOW_CONSOLE_OUTPUT"] = "false"
        children, clients = [], []
        try:
            for i, site in enumerate([""] + args.site):
                served = folder / f"server-{i}" if i else folder
                served.mkdir(exist_ok=True)
                port = free_port()
                children.append(start_server(served, port, site))
                clients.append(httpx.Client(base_url=f"http://127.0.0.1:{port}", timeout=300))
            fill_log(folder / "bench.db", args.log_rows)
            bench_log(str(clients[0].base_url), args.seconds, args.connections, args.log_rows)
            if args.postgres:
                drop, url = postgres_schema(args.postgres)
                served = folder / "postgres"
                served.mkdir()
                port = free_port()
                try:
                    children.append(start_server(served, port, db_url=url))
                    fill_log_postgres(url, args.log_rows)
                    bench_log(f"http://127.0.0.1:{port}", args.seconds, args.connections, args.log_rows,
                              "PostgreSQL")
                finally:
                    child = children.pop()
                    child.stdin.close()
                    try:
                        child.wait(timeout=30)
                    except subprocess.TimeoutExpired:  # requests still waiting for a connection
                        child.kill()
                        child.wait()
                    drop()
            if args.only_log:
                return
            bench_ids(str(clients[0].base_url), args.seconds, threads=4)
            servers = [(parser_version(http) + (f", {site} first" if site else ", this env"), http)
                       for site, http in zip([""] + args.site, clients)]
            bench_upload(servers, folder, args.mb, args.repeats)
        finally:
            for http in clients:
                http.close()
            for child in children:
                child.stdin.close()
            for child in children:
                child.wait(timeout=30)


if __name__ == "__main__":
    main()
