"""Notebook behaviour under a real IPython kernel (ipykernel)."""
import os
import textwrap

import importlib_resources
import pytest
from jupyter_client.manager import start_new_kernel

from ui_helpers import STAGE, run_python

SETUP = """
import pandas as pd
import vonta_shared
from vonta_shared import ui
from vonta_shared._ui import Ui
"""


class Kernel:
    def __init__(self, client):
        self.client = client

    def run(self, code):
        """Runs one cell; returns its outputs as (message type, content) pairs."""
        outputs = []

        def keep(msg):
            kind = msg["header"]["msg_type"]
            if kind in ("display_data", "execute_result", "stream", "error"):
                outputs.append((kind, msg["content"]))

        reply = self.client.execute_interactive(textwrap.dedent(code), output_hook=keep, timeout=60)
        errors = [c for k, c in outputs if k == "error"]
        assert reply["content"]["status"] == "ok", errors
        return outputs

    def value(self, expr):
        [(kind, content)] = [o for o in self.run(expr) if o[0] == "execute_result"]
        return content["data"]["text/plain"]


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(STAGE), os.environ.get("PYTHONPATH", "")]))
    manager, client = start_new_kernel(kernel_name="python3", env=env, cwd=str(tmp_path_factory.mktemp("nb")))
    try:
        k = Kernel(client)
        k.run(SETUP)
        yield k
    finally:
        client.stop_channels()
        manager.shutdown_kernel(now=True)


def displayed(outputs, mime):
    return [c["data"][mime] for k, c in outputs if k in ("display_data", "execute_result") and mime in c["data"]]


def test_kernel_is_a_notebook(kernel):
    assert kernel.value("ui.is_in_ipynb") == "True"
    assert kernel.value("Ui._is_in_ipynb()") == "True"


def test_plain_interpreter_is_not_a_notebook(tmp_path):
    done = run_python("from vonta_shared._ui import Ui; print(Ui._is_in_ipynb())", STAGE, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "False\n"


@pytest.mark.parametrize("frame", [
    "pd.DataFrame({'a': [1, 2], 'b': ['x', 'y']})",
    "pd.DataFrame({'show': [1, 2], 'b': ['x', 'y']})",
])
def test_show_frame_gives_html_table(kernel, frame):
    outputs = kernel.run(f"ui.show({frame})")
    [html] = displayed(outputs, "text/html")
    assert html.startswith("<table") and "<td>x</td>" in html and "<td>y</td>" in html
    assert not [o for o in outputs if o[0] == "stream"]


def test_show_other_objects_print_on_console(kernel):
    # The console of a notebook hands its output on as preformatted HTML.
    [html] = displayed(kernel.run("ui.show({'k': 1})"), "text/html")
    assert html.startswith("<pre") and "<table" not in html
    assert "&#x27;k&#x27;" in html or "'k'" in html


def test_logo_displays_markdown_svg(kernel):
    svg = importlib_resources.files("vonta_shared.resources").joinpath("logo.svg").read_text()
    for expr in ["ui.logo", "ui.logo()"]:
        assert displayed(kernel.run(expr), "text/markdown") == [svg]
    assert displayed(kernel.run("ui.ipython.logo"), "text/markdown") == [svg]
    assert kernel.value("str(ui.logo)") == "'Vontaro'"


def test_init_notebook_injects_stylesheet_each_call(kernel):
    css = importlib_resources.files("vonta_shared.resources").joinpath("ipynb.css").read_text()
    outputs = kernel.run("ui.init_notebook()\nui.init_notebook()")
    assert displayed(outputs, "text/html") == ["<style>" + css + "</style>"] * 2


def test_printing_in_notebook_follows_setting(kernel):
    outputs = kernel.run("""
        vonta_shared.CONFIG.SHOW_CONSOLE_OUTPUT = False
        ui.print("silent words")
        vonta_shared.CONFIG.SHOW_CONSOLE_OUTPUT = True
        ui.print("spoken words")
    """)
    text = repr(outputs)
    assert "spoken words" in text and "silent words" not in text
