import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest
import rich.console
import sqlalchemy as sa

from vonta_shared.types import Log, LogEntry, LogLevel, VontaType

from types_support import ID_FORM

START = dt.datetime(2024, 5, 1, 12, 0, 0)


def entry(text, minute, **fields):
    made = LogEntry(text, **fields)
    made.datetime = START + dt.timedelta(minutes=minute)
    return made


@pytest.fixture
def log(database):
    """Ten entries of two records and the global log, saved in shuffled order."""
    entries = [
        entry(f"e{i}", i, vonta_id=("R1" if i % 2 else "R2") if i < 8 else None, for_display=i % 3 == 0)
        for i in range(10)
    ]
    for made in entries[5:] + entries[:5]:
        made.save()
    return entries


def texts(found):
    assert isinstance(found, Log)
    return [e.text for e in found]


def test_a_new_entry():
    before = dt.datetime.now()
    made = LogEntry("hello")
    assert (made.log_level, made.vonta_id, made.for_display, made.group, made.mimetype) == (
        LogLevel.INFO, None, False, None, "text/markdown")
    assert ID_FORM.fullmatch(made.id) and before <= made.datetime <= dt.datetime.now()
    assert made.datetime.tzinfo is None
    assert str(made) == f"{made.datetime} | 20 | hello"
    assert list(made.to_dict()) == ["datetime", "log_level", "text", "vonta_id", "for_display"]
    assert made.to_dict()["datetime"] is made.datetime and made.to_dict()["log_level"] == "INFO"
    assert LogEntry.MIME_MARKDOWN == "text/markdown"


def test_constructor_arguments_by_position_and_keyword():
    made = LogEntry("t", LogLevel.ERROR, "R1", True, "g", "text/plain")
    assert (made.text, made.log_level, made.vonta_id, made.for_display, made.group, made.mimetype) == (
        "t", LogLevel.ERROR, "R1", True, "g", "text/plain")
    assert LogEntry(text="t", mimetype="x").mimetype == "x"
    with pytest.raises(TypeError):
        LogEntry()


def test_an_unknown_level_shows_as_it_is_held():
    made = LogEntry("odd", 15)
    assert str(made).endswith(" | 15 | odd")
    assert made.to_dict()["log_level"] == 15
    assert str(Log([made])).endswith(" | 15 | odd\n")


ALLOWED = "VERBOSE (5), DEBUG (10), INFO (20), WARNING (30), ERROR (40), CRITICAL (50)"


@pytest.mark.parametrize("level", [15, 0, "INFO", "20", 20.0, True, None, LogLevel])
def test_a_save_refuses_an_unknown_level(database, level):
    with pytest.raises(ValueError, match=re.escape(ALLOWED)) as refused:
        LogEntry("odd", log_level=level).save()
    assert repr(level) in str(refused.value)
    assert database.rows("SELECT id FROM log") == []
    assert texts(Log.tail()) == []


@pytest.mark.parametrize("level", [LogLevel.VERBOSE, LogLevel.CRITICAL, 10, np.int64(30)])
def test_a_save_takes_a_level_or_its_number(database, level):
    LogEntry("fine", log_level=level).save()
    assert [row["log_level"] for row in database.rows("SELECT log_level FROM log")] == [int(level)]


def test_rows_with_an_unknown_level_still_read(database, capsys):
    """Rows written before levels were checked: every view shows the stored
    number where it would show a level's name."""
    entry("fine", 1, log_level=LogLevel.WARNING, vonta_id="R1", for_display=True).save()
    with database.db.engine.begin() as connection:
        connection.execute(sa.text(
            "INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) "
            "VALUES ('OLDROW22', :at, 'odd', 15, 'R1', :yes)"), {"at": START, "yes": True})
    found = Log.tail()
    assert str(found).splitlines() == [f"{START} | 15 | odd", f"{START + dt.timedelta(minutes=1)} | WARNING | fine"]
    assert list(found.to_dataframe()["log_level"]) == [15, "WARNING"]
    console = rich.console.Console(record=True, width=80, color_system=None)
    console.print(found._log_table())
    table = console.export_text()
    assert "│ 15 " in table and "│ WARNING " in table
    found.show()
    assert "odd" in capsys.readouterr().out
    assert str(LogEntry.get("OLDROW22")).endswith(" | 15 | odd")


def test_a_saved_entry_gets_database_stamps(database):
    made = LogEntry("stamped", LogLevel.WARNING, vonta_id="R9")
    built_at = made.datetime
    made.save()
    assert made.created is not None and made.updated is not None
    assert made.datetime == built_at
    (row,) = database.rows("SELECT * FROM log")
    assert (row["text"], row["log_level"], row["vonta_id"], row["group"]) == ("stamped", 30, "R9", None)
    with database.fresh_session() as session:
        loaded = session.get(LogEntry, made.id)
        assert loaded.log_level == 30 and type(loaded.log_level) is int
        assert str(loaded).split(" | ")[1] == "30"
        assert loaded.to_dict()["log_level"] == "WARNING"


@pytest.mark.parametrize(
    "arguments, expected",
    [
        ({}, [f"e{i}" for i in range(10)]),
        ({"vonta_id": "R1"}, ["e1", "e3", "e5", "e7"]),
        ({"vonta_id": ""}, [f"e{i}" for i in range(10)]),
        ({"for_display": True}, ["e0", "e3", "e6", "e9"]),
        ({"for_display": False}, ["e1", "e2", "e4", "e5", "e7", "e8"]),
        ({"for_display": None}, [f"e{i}" for i in range(10)]),
        ({"for_display": 1}, [f"e{i}" for i in range(10)]),
        ({"vonta_id": "R2", "for_display": True}, ["e0", "e6"]),
        ({"max_records": 3}, ["e0", "e1", "e2"]),
        ({"max_records": 0}, [f"e{i}" for i in range(10)]),
        ({"vonta_id": "R2", "max_records": 2}, ["e0", "e2"]),
        ({"vonta_id": "NOBODY"}, []),
    ],
)
def test_get_filters_orders_oldest_first_and_cuts(log, arguments, expected):
    assert texts(Log.get(**arguments)) == expected


def test_get_takes_its_arguments_by_position(log):
    assert texts(Log.get("R1", 2, False)) == ["e1", "e5"]
    assert texts(Log().get("R1", 1)) == ["e1"]


def test_tail_gives_the_newest_entries_oldest_first(log):
    assert texts(Log.tail(3)) == ["e7", "e8", "e9"]
    assert texts(Log.tail()) == [f"e{i}" for i in range(10)]


def loaded_by_the_orm(**filters):
    """What the session's own query gives, in a session of its own."""
    import vonta_shared

    with vonta_shared.db.new_session() as session:
        query = session.query(LogEntry).filter_by(**filters).order_by(LogEntry.datetime)
        return [(type(e), values(e)) for e in query.limit(Log.MAX_RECORDS)]


def values(record):
    """The record's column values, as loaded (an expired one is loaded now)."""
    return {c.key: getattr(record, c.key) for c in sa.inspect(LogEntry).column_attrs}


def test_entries_are_the_records_the_sessions_query_gives(log):
    import vonta_shared

    session = vonta_shared.db.session
    del log[:]
    session.expunge_all()
    found = Log.get("R1")
    assert [(type(e), values(e)) for e in found] == loaded_by_the_orm(vonta_id="R1")
    assert all(sa.inspect(e).persistent and not sa.inspect(e).unloaded for e in found)
    assert session.get(LogEntry, found[0].id) is found[0]
    assert Log.get("R1")[0] is found[0]  # the session's own object, again
    found[0].text = "changed"
    found[0].save()
    assert loaded_by_the_orm(id=found[0].id)[0][1] == values(found[0])
    assert [e.text for e in Log.tail(10)].count("changed") == 1


def test_an_entry_the_session_holds_comes_back_as_that_object(log):
    import vonta_shared

    held = log[1]
    assert Log.get("R1")[0] is held
    with vonta_shared.db.engine.begin() as connection:
        connection.execute(sa.text("UPDATE log SET text = 'elsewhere' WHERE id = :id"), {"id": held.id})
    assert Log.get("R1")[0].text == "e1"  # as the session's query: its object is not refreshed
    vonta_shared.db.session.expire(held, ["text"])
    assert Log.get("R1")[0] is held and held.text == "elsewhere"  # an expired value comes from the row


def test_a_process_whose_first_use_is_a_read_gets_readable_entries(tmp_path):
    import os
    import subprocess
    import sys

    url = f"sqlite+pysqlite:///{tmp_path / 'first.db'}"
    env = dict(os.environ, VONTA_DB_ENGINE_URL=url, PYTHONPATH=os.pathsep.join(sys.path))
    write = "from vonta_shared.types import LogEntry; LogEntry('stored', vonta_id='R1').save()"
    read = "from vonta_shared.types import Log; print([e.text for e in Log.get('R1')], Log.tail()[0].text)"
    for code in (write, read):
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["['stored']", "stored"]


def test_load_listeners_see_every_entry(log):
    loaded = []

    def listener(target, context):
        loaded.append(target.text)

    import vonta_shared

    vonta_shared.db.session.expunge_all()
    sa.event.listen(LogEntry, "load", listener)
    try:
        assert [e.text for e in Log.get("R1")] == loaded == ["e1", "e3", "e5", "e7"]
    finally:
        sa.event.remove(LogEntry, "load", listener)


def test_default_limit_is_max_records(database):
    for i in range(250):
        entry(f"e{i:03}", i).save()
    assert Log.MAX_RECORDS == 200
    assert texts(Log.get()) == [f"e{i:03}" for i in range(200)]
    assert texts(Log.tail()) == [f"e{i:03}" for i in range(50, 250)]


def test_a_records_log(log):
    record = VontaType()
    record.id = "R1"
    assert texts(record.log()) == ["e1", "e3", "e5", "e7"]
    assert texts(record.log(for_display=True, max_records=1)) == ["e3"]
    record.id = ""
    assert len(record.log()) == 10


def test_an_empty_log(database):
    found = Log.get()
    assert found == [] and str(found) == "" and Log.tail() == []
    assert found.to_dataframe().empty and list(found.to_dataframe().columns) == []
    table = found._log_table()
    assert table.title == "Log" and [c.header for c in table.columns] == ["Date", "Vonta ID", "Level", "Entry"]
    assert table.row_count == 0


def test_text_table_and_frame_of_a_log():
    entries = Log([entry("first [x](y)", 0), entry("second [/usr/bin]", 1, log_level=LogLevel.WARNING,
                                                   vonta_id="R1")])
    assert str(entries) == (f"{START} | INFO | first [x](y)\n"
                            f"{START + dt.timedelta(minutes=1)} | WARNING | second [/usr/bin]\n")
    console = rich.console.Console(record=True, width=120, color_system=None)
    console.print(entries)
    shown = console.export_text()
    assert "first [x](y)" in shown and "second [/usr/bin]" in shown and "WARNING" in shown
    frame = entries.to_dataframe()
    assert list(frame.columns) == ["datetime", "log_level", "text", "vonta_id", "for_display"]
    assert list(frame["log_level"]) == ["INFO", "WARNING"] and frame.index.tolist() == [0, 1]
    assert frame.at[0, "datetime"] == pd.Timestamp(START)


def test_show_on_a_console_ignores_the_output_setting(capsys, monkeypatch):
    import vonta_shared

    monkeypatch.setattr(vonta_shared.CONFIG, "SHOW_CONSOLE_OUTPUT", False)
    monkeypatch.setattr(vonta_shared.ui, "is_in_ipynb", False)
    Log([entry("visible", 0)]).show()
    out = capsys.readouterr().out
    assert "visible" in out and "Log" in out


def test_log_is_a_list_of_entries():
    import typing

    assert issubclass(Log, list) and Log.__orig_bases__ == (typing.List[LogEntry],)
    assert Log.__module__ == "vonta_shared.types._log" and Log.__doc__ == "A Collection of `LogEntry` Records"
    assert Log([1, 2]) + [3] == [1, 2, 3]
