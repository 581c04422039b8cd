"""The pinned dependency set: installed as pinned, nothing stray, and working together
in the ways the package relies on."""
import importlib.metadata as md
import os
import socket
import subprocess
import sys
import threading
import time
import tomllib
from pathlib import Path

import pytest
from packaging.requirements import Requirement
from packaging.utils import canonicalize_name

ROOT = Path(__file__).resolve().parents[2]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())
DECLARED = {
    "runtime": PROJECT["project"]["dependencies"],
    **PROJECT["project"]["optional-dependencies"],
    "build": PROJECT["build-system"]["requires"],
}
# The installer's own packages come with every virtual environment; nothing requires them, but
# pip is pinned too, so that every set-up installs with the same options.
INSTALLER = {"pip", "setuptools", "wheel"}

# Every runtime and test dependency, by the module the package or the tests import.
MODULES = [
    "sqlalchemy", "sqlmodel", "pydantic", "fastapi", "starlette", "multipart", "uvicorn",
    "pandas", "numpy", "pyarrow", "pyarrow.parquet", "lagom", "dynaconf", "rich", "IPython",
    "attr", "attrs", "dill", "hashids", "faker", "slugify", "stringcase", "importlib_resources",
    "requests", "pytest", "pytest_timeout", "httpx", "psycopg2", "pymysql", "ipykernel",
    "nbclient", "jupyter_client", "nbformat", "playwright.sync_api", "schemathesis",
    "vonta_shared",
]


def read_pins():
    pins = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, _, version = line.partition("==")
            assert version, f"constraints.txt pins exact versions only: {line!r}"
            assert canonicalize_name(name) not in pins, f"constraints.txt pins {name} twice"
            pins[canonicalize_name(name)] = version
    return pins


PINS = read_pins()


def closure(requirements):
    """Installed distributions that the requirements pull in, extras and markers included."""
    seen = {}
    todo = [Requirement(r) for r in requirements]
    while todo:
        req = todo.pop()
        name = canonicalize_name(req.name)
        extras = set(req.extras)
        if name in seen and extras <= seen[name]:
            continue
        seen[name] = seen.get(name, set()) | extras
        for text in md.distribution(name).requires or []:
            sub = Requirement(text)
            if sub.marker is None or any(sub.marker.evaluate({"extra": e}) for e in [""] + sorted(seen[name])):
                todo.append(sub)
    return set(seen)


def test_every_pin_is_what_is_installed():
    wrong = {}
    for name, version in PINS.items():
        try:
            installed = md.version(name)
        except md.PackageNotFoundError:
            installed = None
        if installed != version:
            wrong[name] = (version, installed)
    assert wrong == {}, "pinned vs installed"


@pytest.mark.parametrize("group", sorted(DECLARED))
def test_declared_requirements_are_pinned_within_their_ranges(group):
    outside = {}
    for text in DECLARED[group]:
        req = Requirement(text)
        pin = PINS.get(canonicalize_name(req.name))
        if pin is None or not req.specifier.contains(pin, prereleases=True):
            outside[req.name] = (str(req.specifier), pin)
    assert outside == {}, "declared range vs pin"


def test_pins_are_exactly_what_the_declared_requirements_need():
    needed = closure(DECLARED["runtime"] + DECLARED["test"] + DECLARED["build"]) - INSTALLER
    pinned = set(PINS) - INSTALLER
    assert sorted(needed - pinned) == [], "needed but not pinned"
    assert sorted(pinned - needed) == [], "pinned but needed by nothing"


def test_whole_set_imports_together_in_a_fresh_process(tmp_path):
    code = "import importlib, sys\nfor m in sys.argv[1:]: importlib.import_module(m)\nprint('ok')"
    # The same import path as here, from a folder that holds nothing importable.
    path = os.pathsep.join(os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)
    done = subprocess.run([sys.executable, "-c", code, *MODULES], cwd=tmp_path, env={**os.environ, "PYTHONPATH": path},
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# --- what the pins are for ---------------------------------------------------------------

def test_sqlalchemy_keeps_double_underscore_columns_and_sqlmodel_runs_on_it(tmp_path):
    import sqlalchemy as sa
    from sqlalchemy.orm import declarative_base
    from sqlmodel import Field, Session, SQLModel, create_engine, select

    base = declarative_base()

    class Row(base):
        __tablename__ = "row"
        id = sa.Column(sa.String(25), primary_key=True)
        __user__ = sa.Column(sa.String(50))

    assert "__user__" in Row.__table__.c

    class Item(SQLModel, table=True):
        id: int = Field(default=None, primary_key=True)
        name: str

    engine = create_engine(f"sqlite:///{tmp_path / 'items.db'}")
    SQLModel.metadata.create_all(engine)
    with Session(engine) as session:
        session.add(Item(name="a"))
        session.commit()
        assert [i.name for i in session.exec(select(Item))] == ["a"]


def test_pandas_reads_sql_through_sqlalchemy_and_round_trips_parquet(tmp_path):
    import pandas as pd
    import sqlalchemy as sa

    frame = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]})
    engine = sa.create_engine(f"sqlite:///{tmp_path / 'frame.db'}")
    frame.to_sql("frame", engine, index=False)
    pd.testing.assert_frame_equal(pd.read_sql("SELECT a, b FROM frame", engine), frame)
    frame.to_parquet(tmp_path / "frame.parquet")
    pd.testing.assert_frame_equal(pd.read_parquet(tmp_path / "frame.parquet"), frame)


def test_fastapi_validates_with_pydantic_v1_models():
    import pydantic
    from fastapi import FastAPI
    from fastapi.testclient import TestClient

    assert pydantic.VERSION.startswith("1.10.")

    class Payload(pydantic.BaseModel):
        n: int

    api = FastAPI()

    @api.post("/double")
    def double(payload: Payload) -> Payload:
        return Payload(n=payload.n * 2)

    client = TestClient(api)
    assert client.post("/double", json={"n": 21}).json() == {"n": 42}
    assert client.post("/double", json={"n": "many"}).status_code == 422


def test_static_files_refuse_a_sibling_folder_with_the_same_prefix(tmp_path):
    from fastapi import FastAPI
    from fastapi.staticfiles import StaticFiles
    from fastapi.testclient import TestClient

    (tmp_path / "site").mkdir()
    (tmp_path / "site" / "index.html").write_text("public")
    (tmp_path / "site-private").mkdir()
    (tmp_path / "site-private" / "secret.txt").write_text("secret")
    api = FastAPI()
    api.mount("/s", StaticFiles(directory=tmp_path / "site"))
    client = TestClient(api)
    assert client.get("/s/index.html").text == "public"
    leak = client.get("/s/%2E%2E/site-private/secret.txt")
    assert leak.status_code == 404 and "secret" not in leak.text


def test_uvicorn_server_calls_its_signal_handler_hook():
    import uvicorn

    calls = []

    class Server(uvicorn.Server):
        def install_signal_handlers(self):
            calls.append("installed")

    async def asgi(scope, receive, send):
        if scope["type"] == "http":
            await send({"type": "http.response.start", "status": 200, "headers": []})
            await send({"type": "http.response.body", "body": b"up"})

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = Server(uvicorn.Config(asgi, host="127.0.0.1", port=port, log_level="error", lifespan="off"))
    thread = threading.Thread(target=server.run)
    thread.start()
    try:
        deadline = time.monotonic() + 20
        while not server.started and thread.is_alive() and time.monotonic() < deadline:
            time.sleep(0.02)
        import requests
        assert requests.get(f"http://127.0.0.1:{port}/", timeout=10).text == "up"
    finally:
        server.should_exit = True
        thread.join(20)
    assert not thread.is_alive()
    assert calls == ["installed"]


def test_playwright_drives_the_system_chromium():
    import shutil

    from playwright.sync_api import sync_playwright

    chromium = shutil.which("chromium")
    if chromium is None:
        pytest.skip("no chromium on PATH")
    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium)
        try:
            page = browser.new_page()
            page.set_content("<p id=out>static</p><script>out.textContent = 6 * 7</script>")
            assert page.text_content("#out") == "42"
        finally:
            browser.close()


def test_a_real_ipython_kernel_runs_a_notebook_in_this_environment():
    import nbformat
    from nbclient import NotebookClient

    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell("import sys\nsys.prefix")])
    NotebookClient(notebook, kernel_name="python3", timeout=60).execute()
    assert notebook.cells[0].outputs[0]["data"]["text/plain"] == repr(sys.prefix)
