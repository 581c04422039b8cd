import io
import shutil

import pytest
from rich.console import Console

import vonta_shared
from vonta_shared._ui import Ui

from ui_helpers import STAGE


@pytest.fixture
def config(monkeypatch):
    """The package's CONFIG; settings changed through it are put back after the test."""
    cfg = vonta_shared.CONFIG
    monkeypatch.setattr(cfg, "SHOW_CONSOLE_OUTPUT", True)
    return cfg


@pytest.fixture
def ui(config):
    """A fresh Ui whose console records into memory instead of the terminal."""
    u = Ui()
    u.console = Console(file=io.StringIO(), record=True, width=100, color_system=None)
    return u


@pytest.fixture
def package_copy(tmp_path):
    """A private copy of the installed package (resources included, links
    resolved) under tmp_path/site; returns (site folder, resources folder)."""
    site = tmp_path / "site"
    shutil.copytree(STAGE / "vonta_shared", site / "vonta_shared", symlinks=False)
    return site, site / "vonta_shared" / "resources"
