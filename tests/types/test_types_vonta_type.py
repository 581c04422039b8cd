import getpass
import pickle
import platform
import time

import attr
import dill
import pytest
import sqlalchemy as sa
from sqlalchemy.exc import IntegrityError

from vonta_shared.types import LogEntry, VontaType

from types_support import ID_FORM

BASE_FIELDS = ["id", "created", "updated", "__user__", "__node__", "__version__"]

# A record class as a sibling package declares one: its own table, built from
# the column factories.
notes_metadata = sa.MetaData()
notes_registry = sa.orm.registry(metadata=notes_metadata)


@notes_registry.mapped
@attr.s
class Note(VontaType):
    __table__ = sa.Table(
        "test_note",
        notes_metadata,
        *VontaType.id_columns(),
        sa.Column("body", sa.String(200)),
        *VontaType.common_columns(),
    )
    body = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))


@pytest.fixture
def notes(database):
    notes_metadata.drop_all(database.db.engine)
    notes_metadata.create_all(database.db.engine)
    yield database
    database.db.session.rollback()
    notes_metadata.drop_all(database.db.engine)


def test_a_new_record():
    first, second = VontaType(), VontaType()
    assert ID_FORM.fullmatch(first.id) and first.id != second.id
    assert (first.created, first.updated, first.__user__) == (None, None, None)
    assert first.__node__ == platform.node()
    assert first.__version__ == "3.0.6"


def test_fields_and_their_declared_types():
    assert list(VontaType().fields_dict()) == BASE_FIELDS
    fields = Note().fields_dict()
    assert list(fields) == BASE_FIELDS + ["body"]
    assert fields["id"].type == "str" and fields["created"].type == "Optional[datetime]"
    assert all(not fields[name].metadata and fields[name].init is False for name in BASE_FIELDS)
    assert (VontaType._VNT_SUMMARY_ORDER, VontaType._VNT_SUMMARY_GROUP, VontaType._VNT_HIDE_SUMMARY) == (
        "_vnt_summary_order", "_vnt_summary_group", "_vnt_hide_summary")


def test_column_factories():
    assert VontaType.common_columns_list() == ["created", "updated", "__user__", "__node__", "__version__"]
    assert VontaType.all_persist_columns_list() == VontaType.common_columns_list() + ["id"]
    first, second = VontaType.id_columns(), VontaType.id_columns()
    assert first[0] is not second[0] and first[0].primary_key and first[0].type.length == 25
    columns = {c.name: c for c in VontaType.common_columns()}
    assert columns["__user__"].default.arg == getpass.getuser() == columns["__user__"].onupdate.arg
    assert columns["__node__"].default.arg == platform.node()
    assert columns["__version__"].default.arg == "3.0.6"
    assert columns["created"].type.timezone and columns["created"].onupdate is None
    assert all(c.type.length == 50 for name, c in columns.items() if name.startswith("__"))


def test_records_compare_by_fields_and_are_unhashable():
    first = Note(body="x")
    twin = Note(body="x")
    twin.id, twin.__node__ = first.id, first.__node__
    assert first == twin and first != Note(body="x")
    with pytest.raises(TypeError):
        {first: 1}


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), (dill.dumps, dill.loads)])
def test_records_pickle(dumps, loads):
    for record in (VontaType(), Note(body="kept"), LogEntry("kept")):
        copy = loads(dumps(record))
        assert type(copy) is type(record)
        assert attr.astuple(copy) == attr.astuple(record)


def test_validate_reruns_field_validators():
    note = Note(body="fine")
    note.validate()
    note.body = 42
    with pytest.raises(TypeError):
        note.validate()


def test_save_stamps_the_row_and_get_finds_the_same_object(notes):
    note = Note(body="first")
    assert note.save() is note
    assert note.created is not None and note.updated is not None
    assert note.__user__ == getpass.getuser()
    assert Note.get(note.id) is note
    assert Note.get("NO-SUCH-ID") is None
    (row,) = notes.rows("SELECT * FROM test_note")
    assert (row["id"], row["body"], row["__user__"], row["__node__"], row["__version__"]) == (
        note.id, "first", getpass.getuser(), platform.node(), "3.0.6")


def test_an_update_moves_updated_but_not_created(notes):
    note = Note(body="first").save()
    created, updated = note.created, note.updated
    time.sleep(1.1)  # SQLite's clock has whole seconds
    note.body = "second"
    note.save()
    assert note.created == created and note.updated > updated
    notes.db.session.close()
    again = Note.get(note.id)
    assert again is not note and (again.body, again.created) == ("second", created)


def test_a_failed_save_leaves_the_session_usable(notes):
    kept = Note(body="kept").save()
    twin = Note(body="duplicate id")
    twin.id = kept.id
    notes.db.session.expunge(kept)
    with pytest.raises(IntegrityError):
        twin.save()
    good = Note(body="after").save()
    assert Note.get(good.id) is good
    assert sorted(r["body"] for r in notes.rows("SELECT body FROM test_note")) == ["after", "kept"]


@pytest.mark.parametrize("database", ["postgresql"], indirect=True)
def test_a_too_long_text_fails_on_postgresql_and_later_saves_work(database):
    with pytest.raises(sa.exc.DataError):
        LogEntry("too long group", group="g" * 26).save()
    entry = LogEntry("fine").save()
    assert LogEntry.get(entry.id) is entry


def test_the_base_class_is_not_mapped(database):
    with pytest.raises(sa.exc.SQLAlchemyError):
        VontaType.get("ANY")
    with pytest.raises(sa.exc.SQLAlchemyError):
        VontaType().save()
    assert LogEntry("still works").save().created is not None
