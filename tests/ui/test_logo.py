import io
import re
import shutil

import importlib_resources
import pytest
from IPython.display import Markdown as NotebookMarkdown
from rich.console import Console
from rich.markdown import Markdown

from vonta_shared._ui._html import Html
from vonta_shared._ui._ipython import IPython
from vonta_shared._ui._logo import Logo

from ui_helpers import run_python

LOGO_FILE = importlib_resources.files("vonta_shared.resources").joinpath("logo.svg")


def test_logo_object(ui):
    assert str(ui.logo) == "Vontaro"
    assert ui.logo() is ui.logo
    assert Logo.TEXT == ui.logo.TEXT == "Vontaro"


def test_logo_texts_are_the_file(ui):
    svg = LOGO_FILE.read_text()
    assert Html.LOGO_SVG == ui.html.LOGO_SVG == svg
    assert Logo.HTML == ui.logo.HTML == svg
    assert isinstance(IPython.logo, NotebookMarkdown) and ui.ipython.logo is IPython.logo
    assert IPython.logo.data == svg


def test_logo_file_fits_notebook_markdown():
    svg = LOGO_FILE.read_text()
    assert svg.isascii()
    assert svg.startswith("<svg") and svg.rstrip().endswith("</svg>")
    assert all(line.strip() for line in svg.rstrip("\n").split("\n"))  # a blank line ends an HTML block
    assert len(svg) < 4096
    assert "Vontaro" in svg


def test_logo_on_console_is_heading_only(ui):
    rich_form = ui.logo.__rich__()
    assert isinstance(rich_form, Markdown) and rich_form.markup == "# Vontaro"
    console = Console(file=io.StringIO(), record=True, width=60, color_system=None)
    console.print(ui.logo)
    assert re.sub(r"[\W_]+", "", console.export_text()) == "Vontaro"


@pytest.mark.parametrize("cls", [Html, IPython, Logo])
def test_logo_classes(cls):
    assert isinstance(cls(), cls)
    assert cls.__module__ == "vonta_shared._ui._" + cls.__name__.lower()


IMPORT_AND_INIT = (
    "from vonta_shared import ui as u\n"
    "u.init_notebook()\n"
    "print(repr(u.html.LOGO_SVG), str(u.logo))\n"
)


def test_import_without_logo_fails(package_copy, tmp_path):
    site, resources = package_copy
    (resources / "logo.svg").unlink()
    done = run_python("import vonta_shared", site, tmp_path)
    assert done.returncode != 0
    assert "FileNotFoundError" in done.stderr and "logo.svg" in done.stderr


def test_empty_logo_gives_empty_texts(package_copy, tmp_path):
    site, resources = package_copy
    (resources / "logo.svg").write_text("")
    done = run_python(IMPORT_AND_INIT, site, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "'' Vontaro\n"


@pytest.mark.parametrize("missing", ["ipynb.css", "xlsx", "materialize.min.js"])
def test_import_without_other_resources(package_copy, tmp_path, missing):
    site, resources = package_copy
    target = resources / missing
    if target.is_dir():
        shutil.rmtree(target)
    elif target.exists():
        target.unlink()
    done = run_python(IMPORT_AND_INIT, site, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.endswith(" Vontaro\n")


def test_missing_stylesheet_fails_init_notebook_in_notebook(package_copy, tmp_path):
    site, resources = package_copy
    (resources / "ipynb.css").unlink()
    code = IMPORT_AND_INIT + "u.is_in_ipynb = True\nu.init_notebook()\n"
    done = run_python(code, site, tmp_path)
    assert done.returncode != 0
    assert "FileNotFoundError" in done.stderr and "ipynb.css" in done.stderr


def test_resource_packages_import():
    import vonta_shared.resources
    import vonta_shared.resources.xlsx

    assert importlib_resources.files("vonta_shared.resources").joinpath("ipynb.css").is_file()
    assert importlib_resources.files("vonta_shared.resources.xlsx").is_dir()
