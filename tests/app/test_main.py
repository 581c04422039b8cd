"""`python -m vonta_shared`: serves the package and prints its root URL; Ctrl+C
or SIGTERM stops it cleanly."""

import signal
import sys

import httpx
import pytest

from app_helpers import child_env, free_port, port_is_open, running_process


@pytest.mark.parametrize("stop_with", [signal.SIGINT, signal.SIGTERM])
def test_serves_until_interrupted(tmp_path, stop_with):
    port = free_port()
    env = child_env(APP_HOST="127.0.0.1", APP_PORT=port)
    with running_process([sys.executable, "-m", "vonta_shared"], tmp_path, env) as (process, line):
        assert line == f"http://127.0.0.1:{port}"
        assert httpx.get(line + "/app/", timeout=10).status_code == 200
        assert httpx.get(line + "/time/utc", timeout=10).status_code == 200
        process.send_signal(stop_with)
        assert process.wait(timeout=30) == 0
    assert not port_is_open(port)


def test_a_busy_port_is_reported(tmp_path):
    import socket

    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        env = child_env(APP_HOST="127.0.0.1", APP_PORT=port)
        import subprocess

        done = subprocess.run(
            [sys.executable, "-m", "vonta_shared"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60
        )
    assert done.returncode != 0
    assert "did not start on http://127.0.0.1:" in done.stderr
    assert "address already in use" in done.stderr
