"""App: serving on a background thread, stopping, serving again, and the
failures a caller must hear about. Each server is a fresh App on its own
REST application and a free port of 127.0.0.1."""

import contextlib
import socket
import threading
import time

import httpx
import pytest
from fastapi import FastAPI

from vonta_shared._app import App
from vonta_shared._config import Config

from app_helpers import free_port, port_is_open


def make_app(api=None, port=None) -> App:
    config = Config()
    config.APP_HOST = "127.0.0.1"
    config.APP_PORT = port or free_port()
    api = api or FastAPI()

    # Asynchronous, so no worker thread of the framework outlives a request
    # and the thread counts below see the server's threads only.
    @api.get("/ping", tags=["test"])
    async def ping():
        return {"ok": True}

    return App(api, config)


@pytest.fixture
def server():
    app = make_app()
    yield app
    app.stop()


def ping(app: App) -> int:
    return httpx.get(app.root_url() + "/ping", timeout=5).status_code


def server_threads() -> int:
    return sum(1 for t in threading.enumerate() if t is not threading.main_thread())


def test_building_mounts_both_sites_and_does_not_listen():
    api = FastAPI()
    app = make_app(api)
    assert [(r.path, r.name, r.app.html) for r in api.routes if r.path in ("/app", "/apidocs")] == [
        ("/app", "app", True),
        ("/apidocs", "apidocs", True),
    ]
    assert not port_is_open(app.config.port)
    assert app.started is False and app._global_thread is None


def test_start_serves_and_stop_ends_the_thread(server):
    server.start()
    thread = server._global_thread
    assert server.started and thread.is_alive() and not thread.daemon
    assert ping(server) == 200
    server.start()  # already up: returns at once, no second thread
    assert server._global_thread is thread
    server.stop()
    assert not thread.is_alive()
    assert server._global_thread is None
    assert not port_is_open(server.config.port)


def test_start_after_stop_serves_again(server):
    for _ in range(3):
        server.start()
        assert ping(server) == 200
        server.stop()
        assert not port_is_open(server.config.port)


def test_stop_of_a_server_never_started_returns_at_once(server):
    began = time.monotonic()
    server.stop()
    assert time.monotonic() - began < 0.5
    assert server.should_exit is True and server._global_thread is None


def test_run_in_thread_serves_for_the_block_only(server):
    before = server_threads()
    with server.run_in_thread():
        assert ping(server) == 200
        assert server._global_thread is None
    assert not port_is_open(server.config.port)
    assert server_threads() == before
    with server.run_in_thread():  # and again
        assert ping(server) == 200


def test_error_in_the_block_stops_and_joins_before_it_propagates(server):
    before = server_threads()
    with pytest.raises(ZeroDivisionError):
        with server.run_in_thread():
            assert ping(server) == 200
            1 / 0
    assert server_threads() == before
    assert not port_is_open(server.config.port)


def test_run_in_thread_while_serving_is_refused(server):
    server.start()
    with pytest.raises(RuntimeError, match="already running on http://127.0.0.1:"):
        with server.run_in_thread():
            pass
    assert ping(server) == 200  # the running server is left alone


@pytest.fixture
def busy_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        yield s.getsockname()[1]


def failing_startup_api():
    @contextlib.asynccontextmanager
    async def refuse_to_start(api):
        raise RuntimeError("the model store is locked")
        yield

    return FastAPI(lifespan=refuse_to_start)


@pytest.mark.parametrize("how", ["start", "run_in_thread"])
@pytest.mark.parametrize(
    "setup, cause",
    [
        ("busy port", "address already in use"),
        ("failing start-up", "the model store is locked"),
    ],
)
def test_a_server_that_cannot_start_names_the_cause(busy_port, how, setup, cause):
    if setup == "busy port":
        app = make_app(port=busy_port)
    else:
        app = make_app(api=failing_startup_api())
    before = server_threads()
    began = time.monotonic()
    with pytest.raises(RuntimeError, match="did not start on http://127.0.0.1:") as raised:
        if how == "start":
            app.start()
        else:
            with app.run_in_thread():
                pytest.fail("the block ran without a server")
    assert cause in str(raised.value)
    assert time.monotonic() - began < 10
    assert server_threads() == before
    assert app._global_thread is None


def test_a_failed_start_can_be_retried(busy_port):
    app = make_app(port=busy_port)
    with pytest.raises(RuntimeError):
        app.start()
    app.config.port = free_port()
    app.start()
    try:
        assert ping(app) == 200
    finally:
        app.stop()


def test_stop_from_a_handler_on_the_server_thread():
    api = FastAPI()
    holder = {}

    @api.post("/shutdown", tags=["test"])
    async def shutdown():
        holder["app"].stop()
        return {"stopping": True}

    app = holder["app"] = make_app(api)
    app.start()
    thread = app._global_thread
    answer = httpx.post(app.root_url() + "/shutdown", timeout=5)
    assert answer.json() == {"stopping": True}
    thread.join(timeout=10)
    assert not thread.is_alive()
    assert app._global_thread is None


@pytest.mark.parametrize(
    "host, port, expected",
    [("localhost", 8000, "http://localhost:8000"), ("127.0.0.1", 8123, "http://127.0.0.1:8123")],
)
def test_root_url(host, port, expected):
    config = Config()
    config.APP_HOST, config.APP_PORT = host, port
    app = App(FastAPI(), config)
    assert app.root_url() == expected


def test_root_url_with_default_settings():
    assert App(FastAPI(), Config()).root_url() == "http://localhost:8000"


def test_signals_stay_with_the_main_thread(server):
    import signal

    handler = signal.getsignal(signal.SIGINT)
    server.start()
    assert signal.getsignal(signal.SIGINT) is handler


SLOW_START = """
import contextlib, sys, time
from fastapi import FastAPI
from vonta_shared._app import App
from vonta_shared._config import Config

@contextlib.asynccontextmanager
async def warm_up(api):
    print("starting", flush=True)
    time.sleep(2)  # blocks the server's loop, as a slow start-up does
    yield

api = FastAPI(lifespan=warm_up)

config = Config()
config.APP_HOST, config.APP_PORT = "127.0.0.1", int(sys.argv[1])
app = App(api, config)
try:
    app.start()
except KeyboardInterrupt:
    print("interrupted", app._global_thread, app.should_exit, flush=True)
    raise
"""


def test_ctrl_c_while_start_waits_stops_the_server(tmp_path):
    import signal
    import subprocess
    import sys

    from app_helpers import child_env, interruptible

    port = free_port()
    process = subprocess.Popen(
        [sys.executable, "-c", SLOW_START, str(port)], cwd=tmp_path, env=child_env(),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=interruptible,
    )
    try:
        assert process.stdout.readline().strip() == "starting"
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert out.strip() == "interrupted None True"
    assert "KeyboardInterrupt" in err
    assert process.returncode != 0
    assert not port_is_open(port)


@contextlib.contextmanager
def serving(app: App, how: str):
    if how == "run_in_thread":
        with app.run_in_thread():
            yield
        return
    app.start()
    try:
        yield
    finally:
        app.stop()


@pytest.mark.parametrize("how", ["start", "run_in_thread"])
def test_objects_of_the_started_process_are_frozen_while_serving(server, how):
    import gc

    assert gc.get_freeze_count() == 0
    with serving(server, how):
        assert gc.get_freeze_count() > 10_000  # the imported libraries, left out of full collections
        assert ping(server) == 200
    assert gc.get_freeze_count() == 0


@pytest.mark.parametrize("arrangement", ["frozen by the process", "collector off"])
def test_a_process_that_arranged_its_collector_keeps_it(server, arrangement):
    import gc

    try:
        if arrangement == "collector off":
            gc.disable()
        else:
            gc.freeze()
        before = gc.get_freeze_count()  # frozen objects freed meanwhile leave the count
        with serving(server, "start"):
            assert gc.get_freeze_count() <= before and gc.isenabled() == (arrangement != "collector off")
        assert gc.get_freeze_count() <= before and (gc.get_freeze_count() > 0) == (before > 0)
    finally:
        gc.unfreeze()
        gc.enable()
