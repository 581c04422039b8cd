"""The package's server against a plain-Python twin of it, route by route.

Two servers run side by side, each in its own process, started the same way
(a uvicorn.Server on a thread, no signal handlers, access log on):
- package: vonta_shared.app.start() with the route package imported, as an
           application serves it;
- python:  a plain app that never imports the package: the same framework,
           server settings, middlewares (cross-origin, then the content-type
           relabel written in Python), static mounts and route order, with
           the handlers of GET /hello/{name}, /time/utc, /id/new and
           /name/new written in Python (same signatures, same work).
A raw-socket keep-alive load generator (http_load.py, a few processes) drives
both servers at once, with the same number of connections each (1, 16, 64),
in rounds: what slows the machine during a round slows both. Each round
the servers get one core each, the two that other processes used least just
before it, and swap them round by round; the load generators run on the
other cores. Printed: requests/s, p50
and p99 latency of both, and the medians over the rounds of package / python
requests/s (target >= 1.00x) and p99 (target <= 1.20x). Then, in this
process and without HTTP, the ratios of the parts that differ: each handler,
the middleware, and each route through the whole application (an ASGI call
of each app, no socket, no server).

Run from the repository root with the package importable, e.g.
    PYTHONPATH=build/dev/stage:build/dev python bench/bench_http.py [--seconds 1.5]
"""
import argparse
import asyncio
import inspect
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from http_load import load_together  # noqa: E402
from served import serve_package_until_stdin_closes, served_env, start_served  # noqa: E402

ROUTES = ["/hello/x", "/time/utc", "/id/new", "/name/new"]
CONNECTIONS = [1, 16, 64]


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- the served side

def python_twins():
    """The middleware and the handlers in Python, written the way a Python
    developer would write them (module-level imports)."""
    import datetime
    import random

    import faker
    from hashids import Hashids
    from slugify import slugify
    from starlette.requests import Request

    salt = "3RT1U7N2LG7WI0OC 0JXHQJ4OUG3CN7MN LVJF8DL7O1M60OR1"

    async def add_content_type_header(request: Request, call_next):
        response = await call_next(request)
        headers = response.headers
        content_type = headers.get("content-type", "")
        if isinstance(content_type, str) and content_type == "application/json":
            headers["content-type"] = "text/javascript; charset=utf-8"
        return response

    class Utilities:
        def get_system_date(self):
            return datetime.datetime.utcnow()

    fake = faker.Faker()

    def get_new_id() -> str:
        encoder = Hashids(min_length=8, alphabet="23456789ABCDEFGHIJKLMNPQRSTVWXYZ", salt=salt)
        return encoder.encode(random.SystemRandom().randrange(0, 9223372036854775807))

    def get_name_slug() -> str:
        return slugify(fake.name())

    async def say_hello(name: str = "World"):
        return {"Hello": name}

    return add_content_type_header, {"/hello/x": say_hello, "/time/utc": Utilities().get_system_date,
                                     "/id/new": get_new_id, "/name/new": get_name_slug}


def package_parts(vonta_shared):
    """The package's own middleware and handlers of the same routes."""
    import vonta_shared._api as api

    return vonta_shared.add_content_type_header, {"/hello/x": api.say_hello,
                                                  "/time/utc": vonta_shared.utilities.get_system_date,
                                                  "/id/new": api.get_new_id, "/name/new": api.get_name_slug}


def resources_folder() -> Path:
    """The package's resource folder, found without importing the package."""
    import importlib.util

    return Path(importlib.util.find_spec("vonta_shared").submodule_search_locations[0]) / "resources"


def plain_app():
    """The package's REST application as a plain app would build it: the
    same settings, middlewares, mounts and route order, Python handlers."""
    from fastapi import FastAPI
    from fastapi.middleware.cors import CORSMiddleware
    from fastapi.responses import RedirectResponse
    from starlette.staticfiles import StaticFiles

    app = FastAPI(title="Vontaro REST API", description="twin", version="3.0.6",
                  contact={"email": "support@example.com", "url": "https://example.com"},
                  generate_unique_id_function=lambda route: f"{route.tags[0]}-{route.name}")
    app.add_middleware(CORSMiddleware, allow_origins=["*"], allow_credentials=False, allow_methods=["*"],
                       allow_headers=["*"])
    middleware, handlers = python_twins()
    app.middleware("http")(middleware)
    app.mount("/app", StaticFiles(directory=resources_folder() / "_app", html=True), name="app")
    app.mount("/apidocs", StaticFiles(directory=resources_folder() / "_apidocs", html=True), name="apidocs")

    async def app_redirect():
        return RedirectResponse(url="/app")

    routes = [("/time/utc", handlers["/time/utc"]), ("/name/new", handlers["/name/new"]),
              ("/id/new", handlers["/id/new"]), ("/", app_redirect), ("/hello/{name}", handlers["/hello/x"])]
    for path, handler in routes:
        app.add_api_route(path, handler, methods=["GET"], tags=["utilities"])
    return app


def serve_plain() -> None:
    import threading

    import uvicorn

    class Server(uvicorn.Server):
        def install_signal_handlers(self):
            pass

    server = Server(uvicorn.Config(app=plain_app(), host=os.environ["VONTA_APP_HOST"],
                                   port=int(os.environ["VONTA_APP_PORT"])))
    thread = threading.Thread(target=server.run)
    thread.start()
    while not server.started:
        time.sleep(0.001)
    Path("ready").touch()
    try:
        sys.stdin.read()
    finally:
        server.should_exit = True
        thread.join()


def serve(kind: str) -> None:
    if kind == "python":
        serve_plain()
        return
    import vonta_shared._api  # noqa: F401  (the API routes)

    serve_package_until_stdin_closes()


def start_server(kind: str, folder: Path, port: int) -> subprocess.Popen:
    """The server of `kind` in its own process and folder, once it serves."""
    folder.mkdir()
    env = served_env(port, f"sqlite+pysqlite:///{folder / 'bench.db'}")
    return start_served([__file__, "--serve", kind], folder, env, f"the {kind} server")


# ---------------------------------------------------------------- measurements

def same_answers(ports) -> None:
    """Both servers answer each route alike (status, content type), or the comparison means nothing."""
    import http.client

    for path in ROUTES:
        seen = []
        for port in ports.values():
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            connection.request("GET", path)
            response = connection.getresponse()
            response.read()
            seen.append((response.status, response.getheader("content-type")))
            connection.close()
        assert len(set(seen)) == 1 and seen[0][0] == 200, f"{path}: the servers answer differently: {seen}"


def pin(pid: int, cpu: int) -> None:
    """Every thread of process `pid` onto `cpu`."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            os.sched_setaffinity(int(task), {cpu})
        except ProcessLookupError:  # a thread that has just ended
            pass


def busy_ticks() -> dict:
    """Busy clock ticks so far of each core."""
    ticks = {}
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name.startswith("cpu") and name != "cpu":
                values = [int(f) for f in fields]
                ticks[int(name[3:])] = sum(values) - values[3] - values[4]  # all but idle and iowait
    return ticks


def idlest_cores(allowed, count: int) -> list:
    """The `count` cores of `allowed` that other processes used least over the last moment."""
    before = busy_ticks()
    time.sleep(0.25)
    after = busy_ticks()
    return sorted(allowed, key=lambda core: after.get(core, 0) - before.get(core, 0))[:count]


def measure(ports, pids, seconds: float, rounds: int) -> None:
    # Each server has a core of its own, one of the two that other processes
    # used least just before the round, and they swap cores every round; the
    # load generators run on the other cores. What a neighbour does during a
    # round slows both servers alike.
    allowed = sorted(os.sched_getaffinity(0))
    print(f"{'route':<11} {'conns':>5}  {'package req/s':>13} {'p50 ms':>7} {'p99 ms':>7}   "
          f"{'python req/s':>12} {'p50 ms':>7} {'p99 ms':>7}   package / python")
    for path in ROUTES:
        for connections in CONNECTIONS:
            load_together("127.0.0.1", list(ports.values()), path, connections, 0.3)  # warm up
            results = {kind: [] for kind in ports}
            for r in range(rounds):
                cores = idlest_cores(allowed, len(pids))
                for i, pid in enumerate(pids):
                    pin(pid, cores[(i + r) % len(cores)])
                os.sched_setaffinity(0, [core for core in allowed if core not in cores] or allowed)
                order = list(ports) if r % 2 == 0 else list(ports)[::-1]  # whose load workers start first
                try:
                    answered = load_together("127.0.0.1", [ports[k] for k in order], path, connections, seconds)
                finally:
                    os.sched_setaffinity(0, allowed)
                for kind, result in zip(order, answered):
                    results[kind].append(result)
            line = f"{path:<11} {connections:>5}  "
            for kind in ports:
                rate = statistics.median(r.rate for r in results[kind])
                p50 = statistics.median(r.p50 for r in results[kind]) * 1e3
                p99 = statistics.median(r.p99 for r in results[kind]) * 1e3
                line += f"{rate:>{13 if kind == 'package' else 12}.0f} {p50:>7.2f} {p99:>7.2f}   "
            # Both servers of a round ran at the same time, on the machine in the same state.
            pairs = list(zip(results["package"], results["python"]))
            rate_ratio = statistics.median(a.rate / b.rate for a, b in pairs)
            p99_ratio = statistics.median(a.p99 / b.p99 for a, b in pairs)
            line += f"{rate_ratio:5.2f}x req/s (>= 1.00x)  {p99_ratio:5.2f}x p99 (<= 1.20x)"
            print(line, flush=True)
    print(f"(package / python: medians over {rounds} rounds of the two servers measured at once)")


def called_through_asgi(app, path: str):
    """A call of `app` with one GET of `path`, run to its end; the answer must be a 200."""
    scope = {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": "GET", "scheme": "http",
             "path": path, "raw_path": path.encode(), "query_string": b"", "root_path": "",
             "headers": [(b"host", b"127.0.0.1:8000"), (b"accept", b"*/*")],
             "client": ("127.0.0.1", 50000), "server": ("127.0.0.1", 8000)}
    sent = []

    async def receive():
        return {"type": "http.request", "body": b"", "more_body": False}

    async def send(message):
        sent.append(message)

    loop = asyncio.new_event_loop()

    def call():
        sent.clear()
        loop.run_until_complete(app(dict(scope), receive, send))
        assert sent[0]["status"] == 200, sent

    return call


def in_process(number: int, rounds: int) -> None:
    """The same parts called in this process, without HTTP: the part of a
    request that differs between the two servers, measured without the noise
    of a whole request."""
    import timeit

    import vonta_shared
    from starlette.requests import Request
    from starlette.responses import JSONResponse

    async def call_next(request):
        return JSONResponse({"a": 1})

    def run(coroutine):
        try:
            coroutine.send(None)
        except StopIteration as stop:
            return stop.value

    (package_middleware, package), (python_middleware, python) = package_parts(vonta_shared), python_twins()
    def called(handler):
        return (lambda: run(handler())) if inspect.iscoroutinefunction(handler) else handler

    cases = [(path, called(package[path]), called(python[path])) for path in ROUTES]
    request = Request({"type": "http", "headers": []})
    cases.append(("middleware", lambda: run(package_middleware(request, call_next)),
                  lambda: run(python_middleware(request, call_next))))
    # Each route through the whole application (middlewares, routing,
    # validation, encoding), an ASGI call with no socket and no server: the
    # cost of a request that the application adds, side by side.
    package_app, python_app = vonta_shared.app_api, plain_app()
    for path in ROUTES:
        cases.append((f"app {path}", called_through_asgi(package_app, path), called_through_asgi(python_app, path)))
    print("in this process, without HTTP:")
    for label, native, twin in cases:
        ratios, native_times, twin_times = [], [], []
        for _ in range(rounds):  # interleaved
            n, p = timeit.timeit(native, number=number) / number, timeit.timeit(twin, number=number) / number
            ratios.append(n / p)
            native_times.append(n)
            twin_times.append(p)
        print(f"  {label:<15} package {statistics.median(native_times) * 1e6:8.2f} us   "
              f"python {statistics.median(twin_times) * 1e6:8.2f} us   "
              f"package/python {statistics.median(ratios):5.2f}x (median of {rounds})")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", choices=["package", "python"], help=argparse.SUPPRESS)
    parser.add_argument("--seconds", type=float, default=0.5, help="length of one measured run")
    parser.add_argument("--rounds", type=int, default=6, help="rounds per setting")
    parser.add_argument("--same", choices=["package", "python"],
                        help="an A/A check: both servers of this kind, so the ratio shows the bench's own spread")
    args = parser.parse_args()
    if args.serve:
        serve(args.serve)
        return

    with tempfile.TemporaryDirectory() as tmp:
        children = []
        try:
            ports = {}
            for label in ("package", "python"):
                ports[label] = free_port()
                children.append(start_server(args.same or label, Path(tmp) / label, ports[label]))
            same_answers(ports)
            measure(ports, [child.pid for child in children], args.seconds, args.rounds)
            os.environ.update(VONTA_SHOW_CONSOLE_OUTPUT="false",
                              VONTA_DB_ENGINE_URL=f"sqlite+pysqlite:///{Path(tmp) / 'in-process.db'}")
            in_process(number=300, rounds=15)
        finally:
            for child in children:
                child.stdin.close()
            for child in children:
                child.wait(timeout=30)


if __name__ == "__main__":
    main()
