"""The maintenance script `python -m vonta_shared.resources.__update`, run as
maintainers run it, against a local HTTP server standing in for the five
sources, on a copy of the installed package (it writes into its own resource
folder)."""

import gzip
import http.server
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import vonta_shared

from app_helpers import child_env

TARGETS = ["material.icons.css", "materialize.min.css", "materialize.min.js", "polyfill.min.js", "tex-mml-chtml.js"]
PATHS = [
    "/fonts/icon?family=Material+Icons",
    "/cdnjs/ajax/libs/materialize/1.0.0/css/materialize.min.css",
    "/cdnjs/ajax/libs/materialize/1.0.0/js/materialize.min.js",
    "/polyfill/v3/polyfill.min.js?features=es6",
    "/npm-cdn/npm/mathjax@3/es5/tex-mml-chtml.js",
]
# Bodies as a server sends them: one declares Latin-1 and carries bytes that
# are not UTF-8, one is large enough to arrive in many chunks.
BODIES = [
    b"@font-face { font-family: 'Material Icons'; }\n",
    b"/* caf\xe9 */ .btn{color:red}\n",
    b"/*! Materialize */" + b"x" * 300_000,
    b"/* polyfills */\n",
    b"/* MathJax */\r\nwindow.MathJax={};\n",
]
CONTENT_TYPES = ["text/css", "text/css; charset=latin-1", "application/javascript", "text/javascript", "text/javascript"]
# The size bound the tests set; every body above is under it.
BOUND = 1_000_000
# 100 MB of zeros as a gzip answer of about 100 KB.
BOMB = gzip.compress(bytes(100_000_000), compresslevel=9)


class Sources(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), SourceHandler)
        self.requests = []
        self.behaviour = {}  # index -> "drop" | "404" | "slow"

    @property
    def hosts(self):
        base = f"http://127.0.0.1:{self.server_address[1]}"
        return {
            "RESOURCES_FONTS_HOST": base + "/fonts",
            "RESOURCES_CDNJS_HOST": base + "/cdnjs",
            "RESOURCES_POLYFILL_HOST": base + "/polyfill",
            "RESOURCES_NPM_CDN_HOST": base + "/npm-cdn",
        }


class SourceHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.requests.append(self.path)
        index = PATHS.index(self.path) if self.path in PATHS else None
        if index is None:
            self.send_error(400)
            return
        how = self.server.behaviour.get(index)
        if how == "drop":
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if how == "404":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPES[index])
        if how == "endless":  # no length: the body ends when the connection does, never
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"x" * 65536)
            except OSError:
                return
        if how in ("bomb", "gzip"):
            body = BOMB if how == "bomb" else gzip.compress(BODIES[index])
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_header("Content-Length", str(len(BODIES[index])))
        self.end_headers()
        if how == "slow":
            for _ in range(40):  # a byte every 0.2 s: far beyond the time limit
                self.wfile.write(b"/")
                self.wfile.flush()
                time.sleep(0.2)
            return
        self.wfile.write(BODIES[index])


@pytest.fixture
def sources():
    server = Sources()
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.fixture
def package_copy(tmp_path):
    """A copy of the installed package whose resource folder holds old copies."""
    installed = Path(vonta_shared.__file__).resolve().parent
    copy = tmp_path / "site" / "vonta_shared"
    copy.mkdir(parents=True)
    shutil.copy2(Path(vonta_shared.__file__).resolve(), copy)
    shutil.copytree(installed / "resources", copy / "resources", symlinks=False)
    for name in TARGETS:
        (copy / "resources" / name).write_bytes(b"old " + name.encode())
    return copy


def run_script(package_copy, sources, *args, **settings):
    env = child_env(**sources.hosts, **settings)
    env["PYTHONPATH"] = str(package_copy.parent) + ":" + env["PYTHONPATH"]
    command = args or ("-m", "vonta_shared.resources.__update")
    return subprocess.run(
        [sys.executable, *command], cwd=package_copy.parent.parent, env=env, capture_output=True, text=True, timeout=120
    )


def contents(package_copy):
    folder = package_copy / "resources"
    return [(folder / n).read_bytes() if (folder / n).is_file() else None for n in TARGETS]


def leftovers(package_copy):
    return sorted(p.name for p in (package_copy / "resources").iterdir() if p.name.endswith(".part"))


def test_all_five_are_written_as_received_in_order(package_copy, sources):
    done = run_script(package_copy, sources)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    assert sources.requests == PATHS
    assert contents(package_copy) == BODIES
    stamps = [(package_copy / "resources" / name).stat().st_mtime_ns for name in TARGETS]
    assert stamps == sorted(stamps)
    assert leftovers(package_copy) == []


@pytest.mark.parametrize(
    "how, message",
    [
        ("drop", "ConnectionError"),
        ("404", "materialize.min.js was not updated"),
        ("slow", "took longer than 1 seconds"),
        ("bomb", f"materialize.min.js was not updated: {{}} sent more than {BOUND} bytes"),
        ("endless", f"materialize.min.js was not updated: {{}} sent more than {BOUND} bytes"),
    ],
)
def test_a_failing_third_source_leaves_the_first_two_renewed_and_the_rest_whole(package_copy, sources, how, message):
    sources.behaviour[2] = how
    message = message.format(sources.hosts["RESOURCES_CDNJS_HOST"] + PATHS[2].removeprefix("/cdnjs"))
    old = contents(package_copy)
    began = time.monotonic()
    done = run_script(package_copy, sources, RESOURCES_TIMEOUT_SECONDS=1, RESOURCES_MAX_BYTES=BOUND)
    assert done.returncode != 0
    assert message in done.stderr
    assert time.monotonic() - began < 30
    assert sources.requests == PATHS[:3]
    assert contents(package_copy) == BODIES[:2] + old[2:]
    assert leftovers(package_copy) == []


def test_a_compressed_answer_under_the_bound_is_written_decoded(package_copy, sources):
    sources.behaviour[2] = "gzip"
    done = run_script(package_copy, sources, RESOURCES_MAX_BYTES=len(BODIES[2]))
    assert done.returncode == 0, done.stderr
    assert contents(package_copy) == BODIES


def test_a_renewed_copy_keeps_its_file_mode(package_copy, sources):
    target = package_copy / "resources" / TARGETS[0]
    target.chmod(0o640)
    assert run_script(package_copy, sources).returncode == 0
    assert target.stat().st_mode & 0o777 == 0o640
    assert (package_copy / "resources" / TARGETS[1]).stat().st_mode & 0o777 == 0o644


def test_importing_sends_nothing_and_writes_nothing(package_copy, sources):
    old = contents(package_copy)
    code = "import vonta_shared.resources.__update as u; print(len(u.resources))"
    done = run_script(package_copy, sources, "-c", code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "5"
    assert sources.requests == []
    assert contents(package_copy) == old


def test_the_sources_and_their_default_hosts():
    from vonta_shared.resources import __update as update

    assert [target for _, target in update.resources] == TARGETS
    for (url, _), path in zip(update.resources, PATHS):
        assert url.startswith("https://")
        assert url.endswith(path.split("/", 2)[2])
    assert all("polyfill.io" not in url for url, _ in update.resources)
    assert update.TIMEOUT_SECONDS > 0
    assert update.MAX_BYTES == 20_000_000


def test_a_target_that_cannot_be_written_ends_the_run(package_copy, sources):
    blocked = package_copy / "resources" / TARGETS[2]
    blocked.unlink()
    blocked.mkdir()  # a folder where the third file belongs: the rename fails
    old = contents(package_copy)
    done = run_script(package_copy, sources)
    assert done.returncode != 0
    assert "IsADirectoryError" in done.stderr
    assert sources.requests == PATHS[:3]  # the remaining sources are not fetched
    assert contents(package_copy) == BODIES[:2] + [None] + old[3:]
    assert blocked.is_dir() and list(blocked.iterdir()) == []
    assert leftovers(package_copy) == []

