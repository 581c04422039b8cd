import threading

import pandas as pd
import pytest
from rich.console import Console

import vonta_shared
import vonta_shared._ui._ui as ui_module
from vonta_shared._ui import Ui

from ui_helpers import console_text

PRINTERS = [
    ("print", "plain words"),
    ("print_debug", "debug words"),
    ("print_markdown", "markdown words"),
]


@pytest.mark.parametrize("method, text", PRINTERS)
def test_printing_follows_setting_at_each_call(ui, config, method, text):
    config.SHOW_CONSOLE_OUTPUT = False
    getattr(ui, method)(text)
    assert console_text(ui) == ""
    config.SHOW_CONSOLE_OUTPUT = True
    getattr(ui, method)(text)
    assert text in console_text(ui)


@pytest.mark.parametrize("value, shown", [(0, False), ("", False), (None, False), (1, True), ("no", True)])
def test_gate_is_truth_value_of_setting(ui, config, value, shown):
    config.SHOW_CONSOLE_OUTPUT = value
    assert ui._show_console_output() is shown


def test_gate_without_config_raises_import_error(ui, monkeypatch):
    monkeypatch.delattr(vonta_shared, "CONFIG")
    with pytest.raises(ImportError, match="cannot import name 'CONFIG'"):
        ui.print("x")


def test_subclass_gate_replaces_setting(config):
    class Quiet(Ui):
        def _show_console_output(self):
            return False

    quiet = Quiet()
    quiet.console = Console(record=True, file=open("/dev/null", "w"))
    quiet.print("never")
    quiet.console.file.close()
    assert quiet.console.export_text() == ""


def test_print_passes_markup_to_console(ui):
    ui.print("[bold]strong[/bold] text")
    assert console_text(ui) == "strong text\n"


def test_print_markdown_renders_heading_and_list(ui):
    ui.print_markdown("# Title\n\n- one\n- two")
    out = console_text(ui)
    assert "Title" in out and "#" not in out
    assert "• one" in out and "• two" in out


def test_print_renders_rich_objects(ui):
    ui.print(ui.logo)
    assert "Vontaro" in console_text(ui)


class WithShow:
    def __init__(self):
        self.calls = 0

    def show(self):
        self.calls += 1
        return "ignored"


class ShowAttr:
    def __init__(self, show):
        self.show = show

    def __repr__(self):
        return "<ShowAttr>"


def test_show_calls_own_show_once_and_prints_nothing(ui):
    obj = WithShow()
    assert ui.show(obj) is None
    assert obj.calls == 1
    assert console_text(ui) == ""


@pytest.mark.parametrize("attr", [None, False, 0, "a non-empty text", ["list"]])
def test_show_treats_falsy_or_uncallable_show_as_absent(ui, attr):
    ui.show(ShowAttr(attr))
    assert console_text(ui) == "<ShowAttr>\n"


def test_show_passes_errors_of_show_lookup_other_than_absence(ui):
    class Broken:
        @property
        def show(self):
            raise RuntimeError("lookup failed")

    with pytest.raises(RuntimeError, match="lookup failed"):
        ui.show(Broken())
    assert console_text(ui) == ""


def test_show_frame_with_show_column_prints_frame(ui):
    df = pd.DataFrame({"show": [1, 2], "other": ["x", "y"]})
    ui.show(df)
    assert console_text(ui).split() == ["show", "other", "0", "1", "x", "1", "2", "y"]


@pytest.mark.parametrize("kwargs", [{}, {"auto_format": False}, {"auto_format": True}])
def test_show_ignores_setting_and_auto_format(ui, config, kwargs):
    config.SHOW_CONSOLE_OUTPUT = False
    ui.show(pd.DataFrame({"a": [7]}), **kwargs)
    ui.show("text", **kwargs)
    assert console_text(ui).split() == ["a", "0", "7", "text"]


def test_construction_publishes_attributes(config):
    u = Ui()
    assert type(u.html).__name__ == "Html"
    assert type(u.logo).__name__ == "Logo"
    assert type(u.ipython).__name__ == "IPython"
    assert isinstance(u.console, Console)
    assert u.is_in_ipynb is False
    assert Ui.NA_REP == "" and u.NA_REP == ""
    assert Ui.__doc__ == "UI base class for Vontaro."
    assert (Ui.__module__, Ui.__qualname__) == ("vonta_shared._ui._ui", "Ui")
    assert vonta_shared._ui.__all__ == ["Ui"]


def test_package_publishes_ui_from_container():
    assert isinstance(vonta_shared.ui, Ui)
    assert vonta_shared.container[Ui] is vonta_shared.ui
    assert vonta_shared.ui.is_in_ipynb is False
    assert "ui" in vonta_shared.__all__


def test_lagom_builds_ui(config):
    from lagom import Container, Singleton

    container = Container()
    container[Ui] = Singleton(Ui)
    built = container[Ui]
    assert isinstance(built, Ui)
    assert container[Ui] is built


def shell_from(module):
    if module is None:
        return None
    return type("Shell", (), {"__module__": module})()


@pytest.mark.parametrize("module, expected", [
    (None, False),
    ("IPython.terminal.interactiveshell", False),
    ("ipykernel.zmqshell", True),
    ("google.colab._shell", True),
    ("ipykernel.inprocess", False),
    ("IPython.core.interactiveshell", False),
])
def test_notebook_detection_by_shell_module(monkeypatch, config, module, expected):
    monkeypatch.setattr(ui_module, "get_ipython", lambda: shell_from(module))
    assert Ui._is_in_ipynb() is expected
    assert Ui().is_in_ipynb is expected


def test_notebook_detection_reads_shell_class_attribute(monkeypatch):
    class Proxy:  # reports the class of the shell it stands for
        __class__ = type(shell_from("ipykernel.zmqshell"))

    monkeypatch.setattr(ui_module, "get_ipython", Proxy)
    assert Ui._is_in_ipynb() is True


def test_notebook_detection_name_error_gives_false(monkeypatch):
    monkeypatch.delattr(ui_module, "get_ipython")
    assert Ui._is_in_ipynb() is False


def test_notebook_detection_other_errors_reach_caller(monkeypatch):
    def broken():
        raise RuntimeError("shell broken")

    monkeypatch.setattr(ui_module, "get_ipython", broken)
    with pytest.raises(RuntimeError, match="shell broken"):
        Ui._is_in_ipynb()


def test_init_notebook_outside_notebook_reads_nothing(ui, monkeypatch):
    monkeypatch.setattr(ui_module, "files", None)  # would fail if it were used
    assert ui.init_notebook() is None


CLEAN_CASES = [
    ("one\n\ntwo", "one two"),
    ("  \t\r\n padded \n\t ", "padded"),
    ("tab\tinside", "tab\tinside"),
    ("line\r\nnext", "line\r next"),
    (" \t\n\r\x0b\x0c ", ""),
    ("", ""),
    ("many     blanks   here", "many blanks here"),
    ("\u00a0\u2003wide\u3000", "wide"),
    ("keep\u00a0\u00a0nbsp", "keep\u00a0\u00a0nbsp"),
    ("a \n b", "a b"),
]


@pytest.mark.parametrize("val, expected", CLEAN_CASES)
def test_clean_string(ui, val, expected):
    assert ui.clean_string(val) == expected


@pytest.mark.parametrize("val", [42, None, 1.5, ["a"]])
def test_clean_string_rejects_non_text(ui, val):
    with pytest.raises(AttributeError, match="replace"):
        ui.clean_string(val)
