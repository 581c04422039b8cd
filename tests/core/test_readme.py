"""The README's examples run as written, on a plain install: its settings files
are written into an empty working folder, its Python blocks run there one after
another in a fresh interpreter, and its notebook cell runs there in a real
IPython kernel, none of them with the test stand-in of the sibling package."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# The test-only stand-in of the sibling package that record summaries read;
# never on the examples' path.
STUBS = ROOT / "tests" / "stubs"
FENCE = re.compile(r"^```(\w+)\n(.*?)^```$", re.S | re.M)
NOTEBOOK_CELL = "# In a notebook cell:\n"


def blocks(language):
    return [body for kind, body in FENCE.findall((ROOT / "README.md").read_text()) if kind == language]


def settings_files():
    """File name -> text of each TOML block that names its file on its first line."""
    files = {}
    for body in blocks("toml"):
        name = body.splitlines()[0].removeprefix("#").strip()
        assert name in {"settings.toml", ".secrets.toml"}, body
        files[name] = body
    return files


@pytest.fixture(scope="module")
def readme_run(tmp_path_factory):
    """The working folder with the settings files, and the environment of a
    process that imports the package under test, with no settings of the host."""
    work = tmp_path_factory.mktemp("readme")
    for name, text in settings_files().items():
        (work / name).write_text(text)
    env = {k: v for k, v in os.environ.items() if not k.startswith("VONTA_")}
    path = [os.path.abspath(p) for p in sys.path if p]
    env["PYTHONPATH"] = os.pathsep.join(p for p in path if Path(p) != STUBS)
    return work, env


@pytest.fixture(scope="module")
def console_run(readme_run):
    work, env = readme_run
    code = "\n".join(b for b in blocks("python") if not b.startswith(NOTEBOOK_CELL))
    (work / "quickstart.py").write_text(code)
    done = subprocess.run([sys.executable, "quickstart.py"], cwd=work, env=env, capture_output=True, text=True,
                          timeout=180)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_the_readme_has_both_settings_files_and_a_notebook_cell():
    assert set(settings_files()) == {"settings.toml", ".secrets.toml"}
    assert len([b for b in blocks("python") if b.startswith(NOTEBOOK_CELL)]) == 1


def test_the_console_examples_run_and_print_what_the_comments_say(console_run, readme_run):
    work, _ = readme_run
    lines = console_run.splitlines()
    assert lines[:3] == ["3.0.6", "8080", "sqlite+pysqlite:///vonta-3.0.6.db"]
    assert "training started" in console_run and "disk almost full" in console_run
    assert "True" in lines
    # Record summaries name the sibling package they need, which is not there.
    assert "vontaro" in lines
    # Where data goes: the default database file is in the working folder.
    assert (work / "vonta-3.0.6.db").is_file()


def test_the_notebook_cell_shows_html_from_the_same_database(console_run, readme_run):
    from jupyter_client.manager import start_new_kernel

    work, env = readme_run
    [cell] = [b for b in blocks("python") if b.startswith(NOTEBOOK_CELL)]
    manager, client = start_new_kernel(kernel_name="python3", env=env, cwd=str(work))
    outputs = []

    def keep(message):
        if message["header"]["msg_type"] in ("display_data", "execute_result", "error"):
            outputs.append((message["header"]["msg_type"], message["content"]))

    try:
        reply = client.execute_interactive(cell, output_hook=keep, timeout=120)
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)
    assert reply["content"]["status"] == "ok", outputs
    html = [content["data"]["text/html"] for kind, content in outputs if "text/html" in content.get("data", {})]
    assert any("visits" in h for h in html)
    # The log written by the console examples, in the same folder's database.
    assert any("training started" in h and "disk almost full" in h for h in html)


def test_the_examples_have_no_sibling_package(readme_run):
    work, env = readme_run
    done = subprocess.run([sys.executable, "-c", "import vontaro"], cwd=work, env=env, capture_output=True,
                          text=True, timeout=60)
    assert "No module named 'vontaro'" in done.stderr


def test_the_readme_names_every_table_of_the_schema_in_order():
    from helpers import SCHEMA_TABLES

    text = (ROOT / "README.md").read_text()
    listed = text.split("<!-- The schema's tables", 1)[1].split("-->", 1)[1].split("\n\n", 1)[0]
    assert re.findall(r"`(\w+)`", listed) == list(SCHEMA_TABLES)
    assert f"these {len(SCHEMA_TABLES)} table names" in text


def test_the_settings_table_has_a_row_for_every_setting():
    from vonta_shared._config import Config

    rows = re.findall(r"^\| `([A-Z][A-Z0-9_]*)` \|", (ROOT / "README.md").read_text(), re.M)
    assert len(rows) == len(set(rows))
    missing = [name for name in [*Config.__fields__, "APP_AUTH_USERNAME", "APP_AUTH_PASSWORD"] if name not in rows]
    assert missing == []
