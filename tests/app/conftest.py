"""Fixtures for the application server, the package root and the static sites.

Servers listen on free ports of 127.0.0.1 only, and every server or process a
test starts is stopped before the test ends.
"""

import contextlib
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import httpx
import pytest

HERE = Path(__file__).resolve().parent
IN_CI = os.environ.get("CI", "").lower() == "true"


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def missing(what: str) -> None:
    """A part the tests need is not installed: a failure in CI, a skip elsewhere."""
    if IN_CI:
        pytest.fail(f"{what} is required in CI")
    pytest.skip(f"{what} is not installed")


def child_env(**settings: str) -> dict:
    """The environment of a child Python process that imports this build."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("VONTA_")}
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    env.update({f"VONTA_{k}": str(v) for k, v in settings.items()})
    return env


@contextlib.contextmanager
def running_process(args, cwd, env, first_line_timeout=60.0):
    """Starts a child process that prints one line once it is ready; yields
    (process, first line); ends it on the way out."""
    process = subprocess.Popen(
        args, cwd=cwd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        deadline = time.monotonic() + first_line_timeout
        line = process.stdout.readline().strip()
        if not line:
            process.kill()
            _, err = process.communicate(timeout=10)
            raise AssertionError(f"child process ended before it was ready:\n{err}")
        assert time.monotonic() < deadline
        yield process, line
    finally:
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=30)


@pytest.fixture(scope="session")
def probe_server(tmp_path_factory):
    """A separate process that imports the package with its settings from the
    environment (a numeric password among them), adds a few probe routes to
    `app_api` and serves it with the package's own `app`. Yields its root URL."""
    port = free_port()
    env = child_env(APP_HOST="127.0.0.1", APP_PORT=port, APP_AUTH_USERNAME="alice", APP_AUTH_PASSWORD="1234")
    cwd = tmp_path_factory.mktemp("probe")
    with running_process([sys.executable, str(HERE / "probe_server.py")], cwd, env) as (process, url):
        assert url == f"http://127.0.0.1:{port}"
        yield url
        process.stdin.close()
        assert process.wait(timeout=30) == 0


@pytest.fixture
def http():
    with httpx.Client(timeout=10.0) as client:
        yield client


def port_is_open(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(1.0)
        return s.connect_ex(("127.0.0.1", port)) == 0


def chromium_path() -> str:
    path = shutil.which("chromium") or "/usr/bin/chromium"
    if not Path(path).exists():
        missing("Debian's chromium")
    return path
