"""GET /log against the rest of the server: does a large or busy /log stall
the event loop?

Each build of the package to compare (a stage folder each, e.g. two builds of
different commits) serves the same SQLite log of 100 000 entries (about
36 MB of JSON) from its own process. Two measurements, the builds taking
turns round after round so that they see the machine alike:

  a) /hello/x latency (sequential requests) while one /log of all
     100 000 entries is in flight; also that /log's own time.
  b) /log (default limit) and /hello/x p50/p99 while 8 clients upload 5 MB
     CSV files in a loop.

Run:
    PYTHONPATH=build/dev/stage python bench/bench_log_route.py \\
        [--build NAME=STAGE_FOLDER ...] [--rounds N] [--seconds S]
Without --build, the importable package is the one build ("this").
Printed: per build the medians over rounds, then each build's ratio to the first.
"""
import argparse
import datetime as dt
import http.client
import multiprocessing
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from served import serve_package_until_stdin_closes, served_env, start_served  # noqa: E402

ROWS = 100_000
UPLOADERS = 8
UPLOAD_BYTES = 5 * 1024 * 1024


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the served side

def fill(path: str) -> None:
    """A log of ROWS entries in the SQLite file `path`, made by the package's own schema."""
    import sqlalchemy as sa

    import vonta_shared

    vonta_shared.db.set_db(f"sqlite+pysqlite:///{path}")
    start = dt.datetime(2001, 1, 1)
    text = "x" * 250
    with vonta_shared.db.engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) "
                                   "VALUES (:id, :datetime, :text, 20, :vonta_id, :for_display)"),
                           [{"id": f"bench-{i:08d}", "datetime": start + dt.timedelta(seconds=i),
                             "text": f"entry {i} {text}", "vonta_id": f"rec-{i % 97}",
                             "for_display": [True, False, None][i % 3]} for i in range(ROWS)])
    vonta_shared.db.engine.dispose()


def serve() -> None:
    import vonta_shared._api  # noqa: F401  (the API routes)

    serve_package_until_stdin_closes()


def child_env(stage: str) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(Path(stage).resolve())
    return env


def start_server(stage: str, folder: Path, port: int, database: Path) -> subprocess.Popen:
    # Only this stage's build on the import path: the stages are compared.
    env = served_env(port, f"sqlite+pysqlite:///{database}") | {"PYTHONPATH": child_env(stage)["PYTHONPATH"]}
    return start_served([__file__, "--serve"], folder, env, f"the server of {stage}")


# ---------------------------------------------------------------- clients

def get(connection: http.client.HTTPConnection, path: str) -> tuple:
    began = time.perf_counter()
    connection.request("GET", path)
    response = connection.getresponse()
    body = response.read()
    if response.status != 200:
        raise RuntimeError(f"GET {path}: {response.status} {body[:200]!r}")
    return time.perf_counter() - began, len(body)


def csv_file() -> bytes:
    lines = ["region,units,price,note"]
    i = 0
    size = len(lines[0])
    while size < UPLOAD_BYTES:
        line = f"r{i % 13},{i},{i * 0.25},note {i % 1000}"
        lines.append(line)
        size += len(line) + 1
        i += 1
    return ("\n".join(lines) + "\n").encode()


def upload_loop(port: int, stop_at: float, counts) -> None:
    data = csv_file()
    boundary = "bench-boundary-7d1f"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"load.csv\"\r\n"
            "Content-Type: text/csv\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    done = 0
    while time.monotonic() < stop_at:
        connection.request("POST", "/data/upload", body=body,
                           headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
        response = connection.getresponse()
        answer = response.read()
        if response.status != 200:
            raise RuntimeError(f"upload: {response.status} {answer[:200]!r}")
        done += 1
    counts.put(done)


def probe_loop(port: int, path: str, stop_at: float, results) -> None:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    latencies = []
    while time.monotonic() < stop_at:
        latencies.append(get(connection, path)[0])
    results.put((path, latencies))


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else float("nan")


# ---------------------------------------------------------------- measurements

def while_a_large_log(port: int) -> dict:
    """(a): /hello/x answered one after another while one /log of every entry is in flight."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()

    def large(results):
        results.put(get(http.client.HTTPConnection("127.0.0.1", port, timeout=120), f"/log?max_records={ROWS}"))

    hello = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    get(hello, "/hello/x")
    worker = context.Process(target=large, args=(results,))
    worker.start()
    latencies = []
    time.sleep(0.02)  # the request has reached the server
    while worker.is_alive() and results.empty():
        latencies.append(get(hello, "/hello/x")[0])
    seconds, size = results.get(timeout=120)
    worker.join()
    if size < ROWS * 300:
        raise RuntimeError(f"/log answered {size} bytes only")
    return {"log_s": seconds, "hello_max_ms": 1000 * max(latencies), "hello_p99_ms": 1000 * percentile(latencies, 0.99),
            "hello_n": len(latencies)}


def under_uploads(port: int, seconds: float) -> dict:
    """(b): /log and /hello/x, one client each, while UPLOADERS clients upload in a loop."""
    context = multiprocessing.get_context("fork")
    results, counts = context.Queue(), context.Queue()
    stop_at = time.monotonic() + seconds
    uploaders = [context.Process(target=upload_loop, args=(port, stop_at, counts)) for _ in range(UPLOADERS)]
    for p in uploaders:
        p.start()
    time.sleep(0.5)  # uploads under way
    probes = [context.Process(target=probe_loop, args=(port, path, stop_at, results)) for path in ("/log", "/hello/x")]
    for p in probes:
        p.start()
    got = dict(results.get(timeout=seconds + 120) for _ in probes)
    uploads = sum(counts.get(timeout=seconds + 120) for _ in uploaders)
    for p in uploaders + probes:
        p.join(timeout=60)
        if p.exitcode != 0:
            raise RuntimeError(f"a client failed with exit code {p.exitcode}")
    return {"log_p50_ms": 1000 * statistics.median(got["/log"]), "log_p99_ms": 1000 * percentile(got["/log"], 0.99),
            "log_max_ms": 1000 * max(got["/log"]), "hello_p50_ms": 1000 * statistics.median(got["/hello/x"]),
            "hello_p99_ms": 1000 * percentile(got["/hello/x"], 0.99), "uploads_per_s": uploads / seconds}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--fill", help=argparse.SUPPRESS)
    parser.add_argument("--build", action="append", default=[], metavar="NAME=STAGE_FOLDER")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each upload round")
    args = parser.parse_args()
    if args.serve:
        return serve()
    if args.fill:
        return fill(args.fill)
    builds = dict(b.split("=", 1) for b in args.build)
    if not builds:
        import vonta_shared

        builds = {"this": str(Path(vonta_shared.__file__).parent.parent)}
    with tempfile.TemporaryDirectory() as tmp:
        log_db = Path(tmp) / "log.db"
        first = next(iter(builds.values()))
        subprocess.run([sys.executable, __file__, "--fill", str(log_db)], env=child_env(first), cwd=tmp, check=True)
        servers, ports = {}, {}
        try:
            for name, stage in builds.items():
                folder = Path(tmp) / name
                folder.mkdir()
                shutil.copy(log_db, folder / "served.db")
                ports[name] = free_port()
                servers[name] = start_server(stage, folder, ports[name], folder / "served.db")
            a = {name: [] for name in builds}
            b = {name: [] for name in builds}
            for _ in range(args.rounds):
                for name in builds:
                    a[name].append(while_a_large_log(ports[name]))
            for _ in range(args.rounds):
                for name in builds:
                    b[name].append(under_uploads(ports[name], args.seconds))
        finally:
            for child in servers.values():
                child.stdin.close()
                try:
                    child.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
    medians = {}
    for label, table in (("a) /hello/x while one /log of 100 000 entries is in flight", a),
                         (f"b) one /log and one /hello/x client while {UPLOADERS} clients upload 5 MB CSV files", b)):
        print(f"{label} (median of {args.rounds} rounds)")
        for name, runs in table.items():
            row = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
            medians[(label, name)] = row
            print(f"  {name:>8}: " + "  ".join(f"{key}={value:.3g}" for key, value in row.items()))
        names = list(table)
        for name in names[1:]:
            base, row = medians[(label, names[0])], medians[(label, name)]
            print(f"  {name} / {names[0]}: " + "  ".join(f"{key}={row[key] / base[key]:.2f}x" for key in row
                                                         if base[key]))


if __name__ == "__main__":
    main()
