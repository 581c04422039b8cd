"""`python -m vonta_shared`: serves the package and prints its root URL; Ctrl+C
or SIGTERM stops it cleanly; --help and --version answer without serving; a
server that cannot start is one line of error, not a traceback."""

import signal
import socket
import subprocess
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


def run_main(args, cwd, env, timeout=60):
    return subprocess.run([sys.executable, "-m", "vonta_shared", *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("args, status, out, err", [
    (["--help"], 0, "usage: python -m vonta_shared [-h] [--version]", ""),
    (["-h"], 0, "VONTA_APP_PORT", ""),
    (["--version"], 0, "vonta_shared 3.0.6\n", ""),
    (["--port", "8080"], 2, "", "error: unrecognized arguments: --port 8080"),
])
def test_the_command_line_answers_without_serving(tmp_path, args, status, out, err):
    port = free_port()
    env = child_env(APP_HOST="127.0.0.1", APP_PORT=port)
    done = run_main(args, tmp_path, env)
    assert done.returncode == status, done.stderr
    assert out in done.stdout and err in done.stderr
    # Nothing was opened: no database file in the working folder, no server.
    assert list(tmp_path.iterdir()) == []
    assert not port_is_open(port)


def test_a_busy_port_is_reported_in_one_line(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        done = run_main([], tmp_path, child_env(APP_HOST="127.0.0.1", APP_PORT=port))
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr.splitlines() == [
        f"python -m vonta_shared: error: The server did not start on http://127.0.0.1:{port}: "
        f"[Errno 98] error while attempting to bind on address ('127.0.0.1', {port}): address already in use"]


def test_a_missing_database_driver_is_reported_in_one_line_without_the_url(tmp_path):
    # mysqlclient is no dependency of ours, so its dialect's driver is missing here.
    env = child_env(APP_HOST="127.0.0.1", APP_PORT=free_port(), DB_ENGINE_URL="mysql+mysqldb://me:s3cret@127.0.0.1:1/x")
    done = run_main([], tmp_path, env)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert line.startswith("python -m vonta_shared: error: No module named 'MySQLdb'; ")
    assert "s3cret" not in line and '"mysql"' in line
