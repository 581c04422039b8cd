import datetime as dt
import json
import os
import pickle
import subprocess
import sys
from pathlib import Path

import attr
import dill
import pandas as pd
import pytest

from vonta_shared.types import LogEntry, LogLevel, VontaType


@attr.s
class Sample(VontaType):
    name = attr.ib(default="sample")
    when = attr.ib(default=None)
    tags = attr.ib(factory=lambda: ["a", "b"])
    level = attr.ib(default=LogLevel.WARNING)
    extra = attr.ib(default=None)


@attr.s
class Dated(Sample):
    @staticmethod
    def _json_serialize_non_default(val):
        return val.isoformat() if isinstance(val, dt.datetime) else None


def test_to_dict_is_the_records_own_dictionary():
    record = Sample()
    assert record.to_dict() is record.to_dict() is record.__dict__
    record.to_dict()["id"] = "CHANGED2"
    assert record.id == "CHANGED2"
    assert list(record.to_dict())[:6] == ["id", "created", "updated", "__user__", "__node__", "__version__"]


def test_to_tuple_converts_nested_records_and_collections():
    inner = Sample(name="inner")
    outer = Sample(name="outer", extra=(inner, "x"), tags={"k": inner})
    values = outer.to_tuple()
    assert values[6] == "outer"
    assert values[8] == {"k": attr.astuple(inner)}
    assert values[10] == [attr.astuple(inner), "x"]


@pytest.mark.parametrize(
    "record, expected",
    [
        (Sample(when=dt.datetime(2024, 1, 2)), {"when": None, "level": 30, "tags": ["a", "b"], "created": None}),
        (Dated(when=dt.datetime(2024, 1, 2)), {"when": "2024-01-02T00:00:00", "level": 30}),
        (Sample(extra={1, 2}), {"extra": None}),
        (Sample(extra=float("nan"), name="Zoë"), {"name": "Zoë"}),
    ],
)
def test_json_text_values(record, expected):
    text = record.to_json()
    decoded = json.loads(text)
    assert list(decoded) == list(record.to_dict())
    assert {k: decoded[k] for k in expected} == expected
    assert decoded["id"] == record.id
    assert "\n" not in text and ", " in text and ": " in text
    assert text.isascii()


def test_json_indent_and_file(tmp_path):
    record = Sample()
    text = record.to_json(indent=2, path=tmp_path / "record.json")
    assert text.splitlines()[1].startswith('  "id": ')
    assert (tmp_path / "record.json").read_text() == text
    assert Sample().to_json(path=str(tmp_path / "other.json")) == (tmp_path / "other.json").read_text()


def test_json_with_empty_path_writes_nothing(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert json.loads(Sample().to_json(path=""))
    assert not list(tmp_path.iterdir())


def test_json_of_a_log_entry_has_its_five_keys():
    decoded = json.loads(LogEntry("hello", LogLevel.ERROR).to_json())
    assert decoded == {"datetime": None, "log_level": "ERROR", "text": "hello", "vonta_id": None,
                       "for_display": False}


def test_to_dataframe_is_one_row_of_the_dictionary():
    record = Sample()
    frame = record.to_dataframe()
    assert frame.shape == (1, len(record.to_dict()))
    assert list(frame.columns) == list(record.to_dict())
    assert frame.at[0, "tags"] == ["a", "b"]
    entry = LogEntry("x").to_dataframe()
    assert list(entry.columns) == ["datetime", "log_level", "text", "vonta_id", "for_display"]


@pytest.mark.parametrize("as_text", [True, False])
def test_to_pickle_round_trip(tmp_path, as_text):
    record = Sample(extra=pd.DataFrame({"a": [1, 2]}))
    target = tmp_path / "record.pkl"
    assert record.to_pickle(str(target) if as_text else target) is None
    for load in (pickle.loads, dill.loads):
        copy = load(target.read_bytes())
        assert copy.id == record.id and copy.extra.equals(record.extra)
    assert [p.name for p in tmp_path.iterdir()] == ["record.pkl"]


@pytest.mark.parametrize("path", [b"record.pkl", None, 3, os.path])
def test_to_pickle_refuses_other_path_types(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^`path` must be of type Path or str.$"):
        Sample().to_pickle(path)
    assert not list(tmp_path.iterdir())


def test_a_failed_pickle_keeps_the_previous_file(tmp_path):
    target = tmp_path / "record.pkl"
    Sample(name="previous").to_pickle(target)
    os.chmod(target, 0o640)
    before = target.read_bytes()
    with pytest.raises(Exception):
        Sample(extra=(x for x in [1])).to_pickle(target)
    assert target.read_bytes() == before
    assert [p.name for p in tmp_path.iterdir()] == ["record.pkl"]
    Sample(name="next").to_pickle(target)
    assert dill.loads(target.read_bytes()).name == "next"
    assert target.stat().st_mode & 0o777 == 0o640


def test_to_pickle_writes_through_a_link_and_reports_a_missing_folder(tmp_path):
    real = tmp_path / "real.pkl"
    Sample().to_pickle(real)
    (tmp_path / "link.pkl").symlink_to(real)
    Sample(name="via link").to_pickle(tmp_path / "link.pkl")
    assert (tmp_path / "link.pkl").is_symlink()
    assert dill.loads(real.read_bytes()).name == "via link"
    with pytest.raises(FileNotFoundError):
        Sample().to_pickle(Path(tmp_path / "missing" / "record.pkl"))


MAIN_SCRIPT = '''
import sys, warnings
from pathlib import Path
import attr, dill, sqlalchemy as sa
import vonta_shared
from vonta_shared.types import LogEntry, VontaType

warnings.simplefilter("error", dill.PicklingWarning)
folder = Path(sys.argv[1])
db = vonta_shared.db
db.set_db(f"sqlite+pysqlite:///{folder / 'notes.db'}")


@db.mapper_registry.mapped
@attr.s
class Note(VontaType):
    __table__ = sa.Table("note", db.mapper_registry.metadata, *VontaType.id_columns(),
                         sa.Column("body", sa.String), *VontaType.common_columns())
    body = attr.ib(default=None)


@attr.s
class Plain(VontaType):
    items = attr.ib(factory=list)


db.mapper_registry.metadata.tables["note"].create(db.engine)
for record in (Note(body="hello").save(), Note(body="unsaved"), Plain(items=[1, "a"])):
    record.to_pickle(folder / "record.pkl")
    with open(folder / "record.pkl", "rb") as file:
        copy = dill.load(file)
    assert type(copy) is type(record) and copy is not record, copy
    assert copy == record, (copy, record)
    assert copy.to_tuple() == record.to_tuple()
print("loaded back equal")
'''


def test_to_pickle_of_a_class_of_a_script(tmp_path):
    """A record class defined in the script that runs (`__main__`, as in a
    notebook), mapped and saved or not, pickles and loads back equal."""
    script = tmp_path / "script.py"
    script.write_text(MAIN_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip() == "loaded back equal"
