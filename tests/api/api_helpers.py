"""Shared pieces of the API tests: free ports, child processes that serve the
package, data files of one small frame, and raw pickle streams."""
import collections
import io
import json
import os
import pickle
import subprocess
import sys
import threading
from pathlib import Path

import pandas as pd

from helpers import free_port, missing  # noqa: F401 - free_port is used through this module too

HERE = Path(__file__).resolve().parent

# The accepted pair of the served API (the basic-credentials extractor takes ASCII).
AUTH_USER, AUTH_PASSWORD = "ada", "s3cret-Pass"

FRAME = pd.DataFrame({"region": ["north", "south", "east"], "units": [3, 5, 8], "price": [1.5, 2.0, 2.25]})


def as_csv(frame=FRAME) -> bytes:
    return frame.to_csv(index=False).encode()


def as_json(frame=FRAME) -> bytes:
    return frame.to_json().encode()


def as_parquet(frame=FRAME) -> bytes:
    buffer = io.BytesIO()
    frame.to_parquet(buffer, engine="pyarrow")
    return buffer.getvalue()


def as_pickle(obj=FRAME, protocol=pickle.HIGHEST_PROTOCOL) -> bytes:
    return pickle.dumps(obj, protocol=protocol)


def child_env(**settings: str) -> dict:
    """The environment of a child interpreter: this one's import path made
    absolute (children run in other folders), plus VONTA_* settings."""
    env = dict(os.environ)
    paths = [str(Path(p).resolve()) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    for key, value in settings.items():
        env["VONTA_" + key] = value
    return env


def run_scenario(name: str, cwd: Path, **settings: str) -> dict:
    """Runs one scenario of scenarios.py in a fresh interpreter; its last
    stdout line is a JSON report."""
    done = subprocess.run([sys.executable, str(HERE / "scenarios.py"), name], cwd=cwd, env=child_env(**settings),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


class Server:
    """The package's application server in a child process, serving the full
    API on 127.0.0.1 until stopped."""

    def __init__(self, folder: Path, **settings: str):
        self.port = free_port()
        self.folder = folder
        self.db_path = folder / "served.db"
        settings = {"APP_HOST": "127.0.0.1", "APP_PORT": str(self.port),
                    "DB_ENGINE_URL": f"sqlite+pysqlite:///{self.db_path}", **settings}
        self.process = subprocess.Popen([sys.executable, str(HERE / "serve.py")], cwd=folder,
                                        env=child_env(**settings), stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if line.strip() != "ready":
            self.stop()
            raise RuntimeError("server did not start: " + line + self.process.stderr.read()[-4000:])
        # The server logs every request; unread pipes would fill and stall it.
        self.log = collections.deque(maxlen=200)
        for stream in (self.process.stdout, self.process.stderr):
            threading.Thread(target=self._drain, args=(stream,), daemon=True).start()
        self.url = f"http://127.0.0.1:{self.port}"

    def _drain(self, stream) -> None:
        for line in stream:
            self.log.append(line)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def raw_global_pickle(module: str, name: str) -> bytes:
    """A protocol-4 stream that only looks up module.name (dotted names too)."""
    def text(s: str) -> bytes:
        data = s.encode()
        return b"\x8c" + bytes([len(data)]) + data
    return b"\x80\x04" + text(module) + text(name) + b"\x93."


def require(condition: bool, what: str) -> None:
    """Skips a test whose outside part is missing, except in CI, where that
    is a failure."""
    if not condition:
        missing(what)
