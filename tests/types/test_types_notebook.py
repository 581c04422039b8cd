"""Records and logs shown in a real IPython kernel, as a notebook user sees them."""
import os
import sys
from pathlib import Path

import nbformat
import pytest
from nbclient import NotebookClient

STUBS = Path(__file__).resolve().parents[1] / "stubs"


@pytest.fixture
def run_cells(monkeypatch, tmp_path):
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(STUBS), *sys.path]))
    monkeypatch.setenv("VONTA_DB_ENGINE_URL", f"sqlite+pysqlite:///{tmp_path / 'notebook.db'}")

    def run(*sources):
        notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(s) for s in sources])
        NotebookClient(notebook, kernel_name="python3", timeout=120, resources={"metadata": {"path": str(tmp_path)}}).execute()
        return [cell.outputs for cell in notebook.cells]

    return run


def html_of(outputs):
    return "".join(o.get("data", {}).get("text/html", "") for o in outputs)


def test_a_record_shows_its_styled_summary(run_cells):
    setup, value, shown, text = run_cells(
        "import vonta_shared\n"
        "from vonta_shared.types import LogEntry, LogLevel\n"
        "entry = LogEntry('hello <b>notebook</b> & co', LogLevel.WARNING)\n"
        "vonta_shared.ui.is_in_ipynb",
        "entry",
        "entry.show()",
        "print(entry)",
    )
    assert setup[0]["data"]["text/plain"] == "True"
    for outputs in (value, shown):
        html = html_of(outputs)
        assert "<caption>Log Entry</caption>" in html
        assert "hello &lt;b&gt;notebook&lt;/b&gt; &amp; co" in html and ">30<" in html
    assert text[0]["text"].endswith(" | 30 | hello <b>notebook</b> & co\n")


def test_a_log_shows_as_a_table(run_cells):
    (outputs,) = run_cells(
        "import vonta_shared\n"
        "from vonta_shared.types import Log, LogEntry\n"
        "vonta_shared.db.session\n"
        "LogEntry('first <i>x</i>').save(); LogEntry('second').save()\n"
        "Log.get()"
    )
    html = html_of(outputs)
    assert "width:100%" in html.replace(" ", "") and "second" in html and "INFO" in html
    assert "first &lt;i&gt;x&lt;/i&gt;" in html
