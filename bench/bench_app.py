"""Benchmarks of the package root and the application server, as ratios
measured side by side in one run.

1. Import time: `import vonta_shared` against importing only the third-party
   modules that importing it loads, each in fresh processes (medians).
2. Requests per second for GET /time/utc: the package's server against the
   same application written in plain Python (same middlewares, same route,
   the same third-party modules loaded), both on the same uvicorn, driven by wrk on loopback (or, without wrk, a
   small keep-alive client).

Usage: PYTHONPATH=build/dev/stage python bench/bench_app.py [--runs N] [--seconds S]
"""

import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

# Every third-party module (sub-modules included) that importing the package
# loads, in the order they were loaded.
LIST_THIRD_PARTY = """
import sys
before = set(sys.modules)
import vonta_shared
stdlib = set(sys.stdlib_module_names)
names = [m for m in sys.modules if m not in before and m.split(".")[0] not in stdlib
         and not m.startswith("vonta_shared") and getattr(sys.modules[m], "__spec__", None) is not None]
print(" ".join(names))
"""

THIRD_PARTY_IMPORT = """
import importlib
for name in {names!r}:
    try:
        importlib.import_module(name)
    except Exception:
        pass
"""

PLAIN_SERVER = r"""
import datetime, importlib, json, sys
# The same third-party modules as the package's process, so that both servers
# run with the same libraries loaded (some change the interpreter's speed).
for name in json.load(open(sys.argv[2])):
    try:
        importlib.import_module(name)
    except Exception:
        pass
import uvicorn
from fastapi import FastAPI, Request
from fastapi.middleware.cors import CORSMiddleware
from fastapi.routing import APIRoute

def custom_generate_unique_id(route: APIRoute) -> str:
    return f"{route.tags[0]}-{route.name}"

api = FastAPI(title="Vontaro REST API", description="Vontaro Data Science Library", version="3.0.6",
              generate_unique_id_function=custom_generate_unique_id)
api.add_middleware(CORSMiddleware, allow_origins=["*"], allow_credentials=False, allow_methods=["*"], allow_headers=["*"])

@api.middleware("http")
async def add_content_type_header(request: Request, call_next):
    response = await call_next(request)
    if response.headers.get("content-type", "") == "application/json":
        response.headers["content-type"] = "text/javascript"
    return response

def get_system_date():
    "Returns the system date in UTC"
    return datetime.datetime.utcnow()

api.add_api_route("/time/utc", get_system_date, methods=["GET"], tags=["utilities"])

class Server(uvicorn.Server):
    def install_signal_handlers(self):
        pass

server = Server(uvicorn.Config(api, host="127.0.0.1", port=int(sys.argv[1]), log_level="warning"))
import threading
thread = threading.Thread(target=server.run)
thread.start()
while not server.started:
    import time; time.sleep(0.001)
print("ready", flush=True)
sys.stdin.read()
server.should_exit = True
thread.join()
"""

PACKAGE_SERVER = r"""
import logging, sys
import vonta_shared
from vonta_shared import app
logging.getLogger("uvicorn.access").disabled = True
app.start()
print("ready", flush=True)
sys.stdin.read()
app.stop()
"""


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def timed_import(code: str, env: dict, cwd: str) -> float:
    began = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True, env=env, cwd=cwd, capture_output=True)
    return time.perf_counter() - began


def bench_import(runs: int, env: dict, cwd: str) -> tuple:
    names = subprocess.run(
        [sys.executable, "-c", LIST_THIRD_PARTY], check=True, env=env, cwd=cwd, capture_output=True, text=True
    ).stdout.split()
    package_code = "import vonta_shared"
    third_party_code = THIRD_PARTY_IMPORT.format(names=names)
    package, third_party = [], []
    timed_import(package_code, env, cwd)  # warm the file cache once
    for _ in range(runs):  # interleaved, so drift hits both alike
        package.append(timed_import(package_code, env, cwd))
        third_party.append(timed_import(third_party_code, env, cwd))
    return statistics.median(package), statistics.median(third_party), names


def start_server(code: str, port: int, env: dict, cwd: str, names_file: str) -> subprocess.Popen:
    server_env = dict(env, VONTA_APP_HOST="127.0.0.1", VONTA_APP_PORT=str(port))
    process = subprocess.Popen(
        [sys.executable, "-c", code, str(port), names_file], env=server_env, cwd=cwd, stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, text=True,
    )
    if process.stdout.readline().strip() != "ready":
        process.kill()
        raise RuntimeError("server did not start")
    return process


def stop_server(process: subprocess.Popen) -> None:
    process.stdin.close()
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def load(url: str, seconds: float) -> float:
    wrk = shutil.which("wrk")
    if wrk:
        out = subprocess.run(
            [wrk, "-t1", "-c16", f"-d{max(1, round(seconds))}s", url], check=True, capture_output=True, text=True
        ).stdout
        return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return keep_alive_load(url, seconds)


def keep_alive_load(url: str, seconds: float, connections: int = 16) -> float:
    import asyncio

    import httpx

    async def worker(client, deadline, counts):
        while time.monotonic() < deadline:
            (await client.get(url)).raise_for_status()
            counts[0] += 1

    async def main():
        counts = [0]
        limits = httpx.Limits(max_connections=connections, max_keepalive_connections=connections)
        async with httpx.AsyncClient(limits=limits) as client:
            began = time.monotonic()
            await asyncio.gather(*(worker(client, began + seconds, counts) for _ in range(connections)))
            return counts[0] / (time.monotonic() - began)

    return asyncio.run(main())


def bench_requests(rounds: int, seconds: float, env: dict, cwd: str, names: list) -> tuple:
    names_file = os.path.join(cwd, "third_party.json")
    with open(names_file, "w") as f:
        json.dump(names, f)
    servers = {}
    try:
        for name, code in (("package", PACKAGE_SERVER), ("plain", PLAIN_SERVER)):
            port = free_port()
            servers[name] = (start_server(code, port, env, cwd, names_file), f"http://127.0.0.1:{port}/time/utc")
        for _, url in servers.values():
            load(url, 1)  # warm-up
        results = {name: [] for name in servers}
        for i in range(rounds):  # alternating, each server first every other round
            order = list(servers) if i % 2 == 0 else list(servers)[::-1]
            for name in order:
                results[name].append(load(servers[name][1], seconds))
    finally:
        for process, _ in servers.values():
            stop_server(process)
    return statistics.median(results["package"]), statistics.median(results["plain"])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=7, help="fresh processes per import variant")
    parser.add_argument("--rounds", type=int, default=3, help="load rounds per server")
    parser.add_argument("--seconds", type=float, default=5, help="length of one load round")
    args = parser.parse_args()

    env = {k: v for k, v in os.environ.items() if not k.startswith("VONTA_")}
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p)
    with tempfile.TemporaryDirectory() as cwd:
        package, third_party, names = bench_import(args.runs, env, cwd)
        print(f"import vonta_shared:           {package * 1000:8.1f} ms (median of {args.runs})")
        print(f"its {len(names)} third-party modules: {third_party * 1000:8.1f} ms")
        print(f"import ratio:                  {package / third_party:8.3f}x  (target <= 1.10x)")

        ours, plain = bench_requests(args.rounds, args.seconds, env, cwd, names)
        print(f"GET /time/utc, package server: {ours:8.0f} req/s")
        print(f"GET /time/utc, plain Python:   {plain:8.0f} req/s")
        print(f"requests ratio:                {ours / plain:8.3f}x  (target >= 0.95x)")
        print(json.dumps({"import_ratio": package / third_party, "rps_ratio": ours / plain}))


if __name__ == "__main__":
    main()
