"""Fixtures for the application server, the package root and the static sites.

Servers listen on free ports of 127.0.0.1 only, and every server or process a
test starts is stopped before the test ends.
"""

import sys
from pathlib import Path

import httpx
import pytest

from app_helpers import child_env, free_port, running_process

HERE = Path(__file__).resolve().parent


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
