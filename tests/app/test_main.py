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


# Every error that stops the start is one line that names the setting and the
# cause, with exit status 1; DEBUG_MODE shows the traceback instead. A URL is
# never repeated (it may hold a password). {port} is a free port, {tmp} the
# working folder.
START_ERRORS = [
    ({"DB_ENGINE_URL": "not-a-url"}, None,
     "DB_ENGINE_URL is not a database URL such as sqlite:///vonta.db or postgresql://user:password@host:5432/database"),
    ({"DB_ENGINE_URL": "postgresql://me:s3cret@127.0.0.1:eighty/x"}, None,  # a port that is no number
     "DB_ENGINE_URL is not a database URL such as sqlite:///vonta.db or postgresql://user:password@host:5432/database"),
    ({"DB_ENGINE_URL": "nosuchdb://me:s3cret@127.0.0.1/x"}, None,
     "DB_ENGINE_URL names a database that SQLAlchemy does not know: Can't load plugin: sqlalchemy.dialects:nosuchdb"),
    ({"DB_ENGINE_URL": "postgresql+psycopg2://me:s3cret@127.0.0.1:{port}/x"}, None,
     'DB_ENGINE_URL: the database could not be opened: connection to server at "127.0.0.1", port {port} failed: '
     "Connection refused Is the server running on that host and accepting TCP/IP connections?"),
    ({"DB_ENGINE_URL": "sqlite:///{tmp}/no/such/folder/v.db"}, None,
     "DB_ENGINE_URL: the database could not be opened: unable to open database file "
     "(the folder '{tmp}/no/such/folder' does not exist)"),
    ({"APP_PORT": "70000"}, None, "APP_PORT must be a port number from 1 to 65535, not 70000"),
    ({"APP_PORT": "0"}, None, "APP_PORT must be a port number from 1 to 65535, not 0"),
    ({"APP_PORT": "eighty"}, None, "APP_PORT must be an integer, not the text 'eighty' (VONTA_APP_PORT)"),
    ({}, 'DB_ECHO = "false"', "DB_ECHO must be true or false, not the text 'false' (settings.toml)"),
    ({}, "AVAILABLE_COLOR_PALLETE = {}", "AVAILABLE_COLOR_PALLETE must be a list, not the table {{}} (settings.toml)"),
    ({}, "[x", "settings.toml is not valid TOML: Expected ']' at the end of a table declaration (at line 3, column 3)"),
    ({"APP_HOST": '""'}, None, "APP_HOST must name the host or address to serve on (such as localhost, "
                               "or 0.0.0.0 for every interface), not the empty text"),
    ({"APP_HOST": "no-such-host.invalid"}, None,
     "The server did not start on http://no-such-host.invalid:{port}: [Errno -2] Name or service not known (APP_HOST)"),
    ({"APP_PATH": "{tmp}/missing"}, None,
     "APP_PATH must be the folder of the web application, not '{tmp}/missing', which does not exist"),
]


@pytest.mark.parametrize("settings, settings_file, message", START_ERRORS,
                         ids=[m.split(" ")[0] + f"-{i}" for i, (_, _, m) in enumerate(START_ERRORS)])
def test_an_error_that_stops_the_start_is_one_line(tmp_path, settings, settings_file, message):
    port = free_port()
    fill = {"port": port, "tmp": tmp_path}
    given = {"APP_HOST": "127.0.0.1", "APP_PORT": port, **{k: v.format(**fill) for k, v in settings.items()}}
    if settings_file is not None:
        (tmp_path / "settings.toml").write_text(f"[default]\n\n{settings_file}\n")
    done = run_main([], tmp_path, child_env(**given))
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr.splitlines() == [f"python -m vonta_shared: error: {message.format(**fill)}"]


def test_debug_mode_shows_the_traceback_of_a_start_error(tmp_path):
    env = child_env(APP_HOST="127.0.0.1", APP_PORT=free_port(), DEBUG_MODE="true",
                    DB_ENGINE_URL=f"sqlite:///{tmp_path}/no/such/folder/v.db")
    done = run_main([], tmp_path, env)
    assert done.returncode == 1
    assert done.stderr.startswith("Traceback (most recent call last):")
    assert done.stderr.splitlines()[-2] == "sqlalchemy.exc.OperationalError: (sqlite3.OperationalError) unable to open database file"
