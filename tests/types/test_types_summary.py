import datetime as dt
import sys

import attr
import pandas as pd
import pytest
import rich.console
import sqlalchemy as sa

import vontaro.types as sibling
from vonta_shared.types import LogEntry, LogLevel, VontaType


@attr.s
class Holder(VontaType):
    value = attr.ib(default=None)


@attr.s
class Partly(VontaType):
    secret = attr.ib(default="hidden", metadata={VontaType._VNT_HIDE_SUMMARY: True})
    shown = attr.ib(default="shown", metadata={VontaType._VNT_HIDE_SUMMARY: False})
    also = attr.ib(default="also", metadata={"_vnt_summary_order": 1})
    _private = attr.ib(default="private")


def rows(record, **kwargs):
    frame = record.summary(**kwargs)
    assert list(frame.columns) == [0, 1]
    return dict(zip(frame[0], frame[1]))


class Items(list):
    pass


frame_3x10 = pd.DataFrame({c: range(10) for c in "abc"})


@pytest.mark.parametrize(
    "value, shown",
    [
        (None, None),
        ("", None),
        ("  \n \n ", None),
        (0, "0"),
        (False, "False"),
        (2.5, "2.5"),
        (float("nan"), "nan"),
        (LogLevel.INFO, "20"),
        ("two\nwords   apart", "two words apart"),
        (dt.datetime(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"),
        (dt.datetime(2024, 1, 2, 3, 4, 5, 600, tzinfo=dt.timezone.utc), "2024-01-02 03:04:05.000600+00:00"),
        (dt.date(2024, 1, 2), "(not displayed)"),
        (("a", "b"), "(not displayed)"),
        ({"a": 1}, "(not displayed)"),
        (pd.Series([1]), "(not displayed)"),
        ([1, "a"], "(not displayed)"),
        (["a", "b"], "a, b"),
        (Items(["x"]), "x"),
        ([], None),
        (frame_3x10, "pandas DataFrame (3x10)"),
        (sibling.Dataset(frame=None, predictions=[1]), "Empty"),
        (sibling.Dataset(frame=frame_3x10, framework_type="pandas"), "{id} pandas"),
        (sibling.Dataset(frame=frame_3x10, predictions=[1], framework_type="pandas"), "{id} pandas with predictions"),
        (sibling.Model(title="Best", model_type="tree"), "Model: Best {id} (tree)"),
        (sibling.Model(title="", model_type="tree"), "Model:  {id} (tree)"),
        (sibling.Model(title=None, model_type="tree"), "Model:  {id} (tree)"),
        (sibling.Features(names=["a", "b", "c"]), "3 - See `.features` for detail."),
        (sibling.Hyperparameters(values={"depth": 3}), "depth=3 - See `.hyperparameters` for detail."),
        (sibling.Disparity(), "See `.disparity` for detail."),
    ],
)
def test_display_rules(value, shown):
    found = rows(Holder(value=value), include_log_summary=False)
    expected = shown.format(id=getattr(value, "id", "")) if shown else None
    assert found.get("value") == expected
    assert list(found)[0] == "id"


def test_a_nested_record_shows_its_own_summary(database):
    inner = Holder(value="inner text")
    shown = rows(Holder(value=inner))["value"]
    assert shown == str(inner) and "inner text" in shown


def test_hidden_and_underscored_fields_never_show():
    assert list(rows(Partly(), include_log_summary=False)) == ["id", "shown", "also"]
    assert list(Partly().summary_fields()) == [
        "id", "created", "updated", "__user__", "__node__", "__version__", "shown", "also", "_private"]
    assert list(attr.fields_dict(Partly))[6] == "secret"


def test_log_rows_follow_the_fields_and_query_once(database, monkeypatch):
    record = Holder(value="v")
    LogEntry("shown first", vonta_id=record.id, for_display=True).save()
    LogEntry("not for display", vonta_id=record.id).save()
    LogEntry("x" * 256, LogLevel.WARNING, vonta_id=record.id, for_display=True).save()
    long_entry = LogEntry("y" * 255, LogLevel.VERBOSE, vonta_id=record.id, for_display=True).save()
    LogEntry("other record", vonta_id="OTHER", for_display=True).save()
    queries = sibling.Log.queries
    found = rows(record)
    assert sibling.Log.queries == queries + 1
    keys = list(found)
    assert keys[-3:] == ["info (1)", "warning (2)", "verbose (3)"]
    assert keys.index("value") < keys.index("info (1)")
    warning = found["warning (2)"]
    warning_id = [e.id for e in sibling.Log.get(vonta_id=record.id, for_display=True)][1]
    assert warning == "x" * 255 + f"... [See .log(), ID: {warning_id}.]"
    assert found["verbose (3)"] == long_entry.text


def test_no_log_query_without_log_rows_or_id(database):
    queries = sibling.Log.queries
    rows(Holder(value="v"), include_log_summary=False)
    nameless = Holder(value="v")
    nameless.id = ""
    assert list(rows(nameless)) == ["value"]
    nameless.id = None
    rows(nameless)
    assert sibling.Log.queries == queries


def test_truncation_note():
    warn = VontaType._VontaType__truncation_warn
    assert warn("abc", "ID1", 3) == "abc"
    assert warn("abcd", "ID1", 3) == "abc... [See .log(), ID: ID1.]"
    assert warn("é" * 256) == "é" * 255 + "... [See .log(), ID: None.]"


def test_an_empty_summary_has_the_two_columns():
    empty = Holder()
    empty.id = None
    frame = empty.summary()
    assert frame.empty and list(frame.columns) == [0, 1]


def test_text_form_is_the_frame_text(database):
    holder = Holder(value="v")
    holder.id = "ID1"
    assert str(holder) == str(pd.DataFrame([("id", "ID1"), ("value", "v")]))


def test_a_log_entry_summary_shows_its_level_as_a_number(database):
    found = rows(LogEntry("hello", LogLevel.INFO), include_log_summary=False)
    assert found["log_level"] == "20" and found["text"] == "hello" and found["mimetype"] == "text/markdown"


def test_console_table(database):
    entry = LogEntry("a [x](y) link and [/usr/bin]")
    table = entry.__rich__()
    assert table.title == "Log Entry" and table.show_header is False and table.expand is True
    console = rich.console.Console(record=True, width=100, color_system=None)
    console.print(entry)
    shown = console.export_text()
    assert "Log Entry" in shown and "a [x](y) link and [/usr/bin]" in shown
    assert max(len(line) for line in shown.splitlines()) == 100


def test_show_on_a_console(database, capsys, monkeypatch):
    import vonta_shared

    monkeypatch.setattr(vonta_shared.CONFIG, "SHOW_CONSOLE_OUTPUT", False)
    monkeypatch.setattr(vonta_shared.ui, "is_in_ipynb", False)
    Holder(value="printed anyway").show()
    out = capsys.readouterr().out
    assert "Holder" in out and "printed anyway" in out


def test_styled_summary(database):
    holder = Holder(value="<b>bold</b> & co")
    html = holder.summary_styled().to_html()
    assert "&lt;b&gt;bold&lt;/b&gt; &amp; co" in html
    assert "<caption>Holder</caption>" in html
    assert "text-align: left" in html and "display: none" in html
    assert "row_heading" not in html


@pytest.mark.parametrize("missing", ["Dataset", "Disparity", "Features", "Hyperparameters", "Model"])
def test_a_missing_sibling_type_fails_every_form(monkeypatch, missing):
    monkeypatch.delattr(sibling, missing)
    record = Holder(value=None)
    for form in (record.summary, record.__str__, record.__rich__, record.summary_styled, record.show):
        with pytest.raises(ImportError, match=f"cannot import name '{missing}' from 'vontaro.types'"):
            form()


def test_a_missing_sibling_log_fails_the_log_rows(monkeypatch, database):
    monkeypatch.delattr(sibling, "Log")
    record = Holder(value="v")
    assert rows(record, include_log_summary=False)["value"] == "v"
    with pytest.raises(ImportError, match="cannot import name 'Log'"):
        record.summary()


def without_the_sibling(monkeypatch, *extra_path):
    for name in [n for n in sys.modules if n == "vontaro" or n.startswith("vontaro.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "path", [*map(str, extra_path), *(p for p in sys.path if not p.endswith("stubs"))])


def test_a_missing_sibling_package(monkeypatch):
    without_the_sibling(monkeypatch)
    with pytest.raises(ImportError):
        Holder().summary()
    with pytest.raises(ImportError):
        str(Holder())


def test_a_missing_sibling_package_is_the_interpreters_error_saying_what_needs_it(monkeypatch):
    without_the_sibling(monkeypatch)
    record = Holder(value="v")
    forms = (record.summary, record.__str__, record.__rich__, record.summary_styled, record.show,
             record._ipython_display_, lambda: record._append_log_items({}))
    for form in forms:
        with pytest.raises(ModuleNotFoundError) as caught:
            form()
        assert caught.value.name == "vontaro"
        assert str(caught.value).startswith("No module named 'vontaro': record summaries and displays")
        assert "need the sibling package vontaro.types" in str(caught.value)
    # What needs no sibling still works.
    assert record.to_dict()["value"] == "v"


def test_an_import_error_inside_the_sibling_passes_unchanged(monkeypatch, tmp_path):
    (tmp_path / "vontaro" / "types").mkdir(parents=True)
    (tmp_path / "vontaro" / "__init__.py").write_text("")
    (tmp_path / "vontaro" / "types" / "__init__.py").write_text("import a_dependency_that_is_not_there\n")
    without_the_sibling(monkeypatch, tmp_path)
    with pytest.raises(ModuleNotFoundError) as caught:
        Holder().summary()
    assert caught.value.name == "a_dependency_that_is_not_there"
    assert str(caught.value) == "No module named 'a_dependency_that_is_not_there'"


def test_an_older_entry_with_an_unknown_level_shows_its_number(database):
    record = Holder(value="v")
    LogEntry("fine", LogLevel.ERROR, vonta_id=record.id, for_display=True).save()
    with database.db.engine.begin() as connection:
        connection.execute(sa.text(
            "INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) "
            "VALUES ('OLDROW22', :at, 'odd', 15, :record, :yes)"),
            {"at": dt.datetime(2000, 1, 1), "record": record.id, "yes": True})
    assert list(rows(record).items())[-2:] == [("15 (1)", "odd"), ("error (2)", "fine")]
    assert "15 (1)" in str(record)
