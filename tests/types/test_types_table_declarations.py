"""The typed records LogEntry and Blob declare the tables "log" and "blob" a
second time, apart from the schema that creates them. Column by column the
two declarations agree on name, base type, text length, nullability and keys;
the differences listed here are the intended ones, and any other is a fault."""
import pytest


def described(table):
    """Each column of `table` by name: what the database sees of it."""
    columns = {}
    for column in table.columns:
        kind = column.type
        # A type with a variant for MySQL/MariaDB counts as its base type.
        kind = getattr(kind, "impl", kind) if type(kind).__name__ == "Variant" else kind
        columns[column.name] = {
            "type": kind._type_affinity.__name__,
            "length": getattr(kind, "length", None),
            "timezone": getattr(kind, "timezone", None),
            "nullable": column.nullable,
            "primary_key": column.primary_key,
            "foreign_keys": sorted(key.target_fullname for key in column.foreign_keys),
        }
    return columns


def differences(schema_table, record_table):
    schema, record = described(schema_table), described(record_table)
    found = {}
    for name in schema.keys() | record.keys():
        if name not in record:
            found[name] = "not declared by the record"
            continue
        if name not in schema:
            found[name] = "not in the schema"
            continue
        changed = {k: (schema[name][k], record[name][k]) for k in schema[name] if schema[name][k] != record[name][k]}
        if changed:
            found[name] = changed
    return found


def test_log_entry_declares_the_schema_table_log():
    from vonta_shared import orm
    from vonta_shared.types import LogEntry

    assert LogEntry.__table__.name == orm.Log.__table__.name == "log"
    # The record's date-times carry a time zone; the database keeps the schema's.
    with_zone = {"timezone": (False, True)}
    assert differences(orm.Log.__table__, LogEntry.__table__) == {
        "datetime": with_zone,
        "created": with_zone,
        "updated": with_zone,
    }


def test_blob_declares_a_narrower_view_of_the_schema_table_blob():
    from vonta_shared import orm
    from vonta_shared.types import Blob

    assert Blob.__table__.name == orm.Blob.__table__.name == "blob"
    never_written = "not declared by the record"
    assert differences(orm.Blob.__table__, Blob.__table__) == {
        # The record's ids ("b-" and an id) fit the schema's 25 characters.
        "id": {"length": (25, None)},
        **{name: never_written for name in ("uri", "rows", "cols", "column_names")},
        **{name: never_written for name in ("__user__", "__node__", "__version__")},
    }


@pytest.mark.parametrize("table", ["log", "blob"])
def test_the_schema_alone_creates_the_table(table):
    """The records' declarations live in metadata of their own, never the schema's."""
    from vonta_shared import orm
    from vonta_shared.types import Blob, LogEntry

    record = {"log": LogEntry, "blob": Blob}[table]
    assert orm.metadata.tables[table] is not record.__table__
    assert record.__table__.metadata is not orm.metadata
