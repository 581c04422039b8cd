"""The 18-table schema: its declaration, what each server holds, and rows."""

import datetime
import os
import pickle
import re
import warnings

import pandas as pd
import pytest
import sqlalchemy as sa
from sqlalchemy.sql.type_api import Variant

from helpers import SCHEMA_TABLES

TABLES = SCHEMA_TABLES
UNSTAMPED = {"blob", "hyperparameter_tuning_evaluation_perf", *(t for t, v in TABLES.items() if v[2])}

# Every foreign key of the schema: (table, column) -> referenced table.
FOREIGN_KEYS = {
    **{("model", f"{role}_data_id"): "dataset"
       for role in ("training", "quality", "disparity", "early_stopping", "explained", "reference")},
    ("model", "disparity_id"): "disparity",
    ("model", "explanation_id"): "explanation",
    ("model", "feature_selection_id"): "feature_selection",
    ("model", "hyperparameter_tuning_id"): "hyperparameter_tuning",
    ("feature_selection", "model_id"): "model",
    ("hyperparameter_tuning", "model_id"): "model",
    ("feature", "model_id"): "model",
    ("hyperparameter", "model_id"): "model",
    ("benchmark_test_result", "benchmark_id"): "benchmark",
    ("feature_selection_journal", "feature_selection_id"): "feature_selection",
    ("feature_selection_journal_perf", "feature_selection_journal_id"): "feature_selection_journal",
    ("hyperparameter_tuning_evaluation_perf", "hyperparameter_tuning_id"): "hyperparameter_tuning",
    ("hyperparameter_tuning_journal", "hyperparameter_tuning_id"): "hyperparameter_tuning",
    ("hyperparameter_tuning_journal_perf", "hyperparameter_tuning_journal_id"): "hyperparameter_tuning_journal",
}
# The indexes the package's reads need: name -> (table, columns).
INDEXES = {
    "ix_log_vonta_id_datetime": ("log", ["vonta_id", "datetime"]),
    "ix_log_datetime": ("log", ["datetime"]),
}
CYCLE_KEYS = [("model", "feature_selection_id"), ("model", "hyperparameter_tuning_id"),
              ("feature_selection", "model_id"), ("hyperparameter_tuning", "model_id")]

ID_FORMAT = re.compile(r"[23456789ABCDEFGHIJKLMNPQRSTVWXYZ]{8,16}")


def declared(column):
    """The type as declared, seen through the MySQL variants."""
    return column.type.impl if isinstance(column.type, Variant) else column.type


# ----------------------------------------------------------- declaration

def test_metadata_holds_the_18_tables_in_order(orm):
    assert list(orm.metadata.tables) == list(TABLES)
    assert not hasattr(orm.OrmBase, "__table__")


@pytest.mark.parametrize("table", TABLES)
def test_table_class_shape(orm, table):
    name, count, parent = TABLES[table]
    cls = getattr(orm, name)
    assert (cls.__module__, cls.__qualname__, cls.__tablename__) == ("vonta_shared.orm", name, table)
    assert issubclass(cls, getattr(orm, parent) if parent else orm.OrmBase)
    columns = [c.name for c in cls.__table__.columns]
    assert len(columns) == count
    assert list(cls().as_dict()) == columns
    assert set(cls().as_dict().values()) == {None}
    if parent:
        key = cls.__table__.c[columns[0]]
        assert key.primary_key and columns[0].endswith("_journal_id") and "id" not in columns
    else:
        assert columns[:4] == ["id", "__user__", "__node__", "__version__"]
    assert (columns[-2:] == ["created", "updated"]) == (table not in UNSTAMPED)


@pytest.mark.parametrize("table, column, kind, length, nullable", [
    ("model", "id", sa.String, 25, False),
    ("model", "__user__", sa.String, 50, True),
    ("feature_selection", "state", sa.String, None, True),
    ("feature_selection_journal", "state", sa.String, 50, True),
    ("hyperparameter_tuning", "state", sa.String, None, True),
    ("feature_selection", "baselines", sa.PickleType, None, True),
    ("hyperparameter_tuning", "baselines", sa.JSON, None, True),
    ("hyperparameter_tuning", "_memoizer", sa.JSON, None, True),
    ("feature_selection_journal", "training_subsampling", sa.PickleType, None, True),
    ("hyperparameter_tuning_journal", "training_subsampling", sa.Float, None, True),
    ("log", "group", sa.String, 25, True),
    ("model", "group", sa.String, 25, True),
    ("hyperparameter", "group", sa.String, 50, True),
    ("hyperparameter", "name", sa.String, 50, False),
    ("feature", "name", sa.String, 50, True),
    ("model", "parent_id", sa.String, 25, True),
    ("dataset", "parent_id", sa.String, 25, True),
    ("benchmark", "total_benchmarks", sa.String, None, True),
    ("benchmark_test_result", "stdout", sa.String, 2000, True),
    ("disparity", "max_for_fishers", sa.Integer, None, True),
    ("blob", "column_names", sa.JSON, None, True),
    ("blob", "expires", sa.DateTime, None, True),
    ("log", "for_display", sa.Boolean, None, True),
])
def test_column_declarations(orm, table, column, kind, length, nullable):
    c = orm.metadata.tables[table].c[column]
    t = declared(c)
    assert isinstance(t, kind) and getattr(t, "length", None) == length
    assert c.nullable == nullable
    if isinstance(t, sa.DateTime):
        assert not t.timezone


def test_foreign_keys_are_exactly_the_schemas(orm):
    found = {(fk.parent.table.name, fk.parent.name): (fk.column.table.name, fk.column.name)
             for t in orm.metadata.tables.values() for fk in t.foreign_keys}
    assert found == {k: (v, "id") for k, v in FOREIGN_KEYS.items()}
    for table, column in CYCLE_KEYS:
        (fk,) = orm.metadata.tables[table].c[column].foreign_keys
        assert fk.use_alter and fk.constraint.name == f"{table}_{column}_fkey"


def test_no_other_keyword_is_declared(orm):
    declared_indexes = {ix.name: (t.name, [c.name for c in ix.columns], ix.unique)
                        for t in orm.metadata.tables.values() for ix in t.indexes}
    assert declared_indexes == {name: (*v, False) for name, v in INDEXES.items()}
    for table in orm.metadata.tables.values():
        assert not [c for c in table.constraints if isinstance(c, (sa.UniqueConstraint, sa.CheckConstraint))]
        for c in table.columns:
            assert c.server_default is None and c.onupdate is None and c.server_onupdate is None
            assert (c.default is not None) == (c.name == "id")


# (class, relationship, its column): every relationship the schema declares.
RELATIONSHIPS = [
    *[("Model", f"{r}_data", f"{r}_data_id")
      for r in ("training", "quality", "disparity", "early_stopping", "explained", "reference")],
    ("Model", "disparity", "disparity_id"),
    ("Model", "explanation", "explanation_id"),
    ("Model", "feature_selection", "feature_selection_id"),
    ("Model", "hyperparameter_tuning", "hyperparameter_tuning_id"),
    ("FeatureSelection", "model", "model_id"),
    ("HyperparameterTuning", "model", "model_id"),
    ("Feature", "model", "model_id"),
    ("Hyperparameter", "model", "model_id"),
    ("BenchmarkTestResult", "benchmark", "benchmark_id"),
    ("FeatureSelectionJournal", "feature_selection", "feature_selection_id"),
    ("HyperparameterTuningEvaluationPerf", "hyperparameter_tuning", "hyperparameter_tuning_id"),
    ("HyperparameterTuningJournal", "hyperparameter_tuning", "hyperparameter_tuning_id"),
]


@pytest.mark.parametrize("cls, relationship, column", RELATIONSHIPS)
def test_relationships_are_one_way_many_to_one(orm, cls, relationship, column):
    prop = sa.inspect(getattr(orm, cls)).relationships[relationship]
    assert prop.direction.name == "MANYTOONE" and not prop.uselist
    assert [c.name for c in prop.local_columns] == [column]
    assert prop.backref is None and not prop.back_populates and not prop._reverse_property


def test_only_the_declared_relationships_exist(orm):
    found = sorted((m.class_.__name__, r.key) for m in orm.Base.registry.mappers for r in m.relationships
                   if r.parent is m)
    assert found == sorted((cls, relationship) for cls, relationship, _ in RELATIONSHIPS)


# ------------------------------------------------------- what servers hold

DDL_ALIASES = {
    # what a server reports for a declared type that it stores under another name
    "postgresql": {"FLOAT": "DOUBLE PRECISION"},
    "mysql": {"BOOL": "TINYINT(1)", "JSON": "LONGTEXT", "INTEGER": "INTEGER(11)"},
}


def ddl(type_, dialect):
    return re.split(" COLLATE | CHARACTER SET ", type_.compile(dialect=dialect))[0]


def test_reflected_schema_matches_the_declaration(db, orm):
    engine = db.engine
    dialect = engine.dialect
    aliases = DDL_ALIASES.get(dialect.name, {})
    inspector = sa.inspect(engine)
    assert set(orm.metadata.tables) <= set(inspector.get_table_names())
    for name, table in orm.metadata.tables.items():
        reflected = inspector.get_columns(name)
        assert [c["name"] for c in reflected] == [c.name for c in table.columns], name
        for r in reflected:
            c = table.c[r["name"]]
            want = ddl(c.type, dialect)
            assert ddl(r["type"], dialect) == aliases.get(want, want), (name, c.name)
            assert r["nullable"] == c.nullable, (name, c.name)
        assert inspector.get_pk_constraint(name)["constrained_columns"] == [c.name for c in table.primary_key]
        keys = {(name, fk["constrained_columns"][0]): (fk["referred_table"], fk["referred_columns"][0], fk["name"])
                for fk in inspector.get_foreign_keys(name)}
        assert {k: v[:2] for k, v in keys.items()} == {
            k: (v, "id") for k, v in FOREIGN_KEYS.items() if k[0] == name}
        for key in CYCLE_KEYS:
            if key in keys:
                assert keys[key][2] == f"{key[0]}_{key[1]}_fkey"


def reflected_indexes(engine):
    """The schema's indexes that the server holds: name -> (table, columns)."""
    inspector = sa.inspect(engine)
    return {ix["name"]: (table, ix["column_names"]) for table in {t for t, _ in INDEXES.values()}
            for ix in inspector.get_indexes(table) if ix["name"] in INDEXES}


def test_a_new_database_has_the_indexes(db):
    assert reflected_indexes(db.engine) == INDEXES


def test_a_database_built_without_the_indexes_gets_them_and_keeps_its_rows(db, orm, make_db, url):
    orm.Log(id="L1", text="kept", vonta_id="R1", datetime=NOW).save(db.session)
    db.session.close()
    for index in orm.metadata.tables["log"].indexes:
        index.drop(bind=db.engine)
    assert reflected_indexes(db.engine) == {}
    db.engine.dispose()
    reopened = make_db(url)  # a later process on the same database
    assert reflected_indexes(reopened.engine) == INDEXES
    with reopened.new_session() as s:
        assert [(r.id, r.text, r.vonta_id, r.datetime) for r in s.query(orm.Log)] == [("L1", "kept", "R1", NOW)]
    reopened.build_schema()  # and a build that finds them adds nothing
    assert reflected_indexes(reopened.engine) == INDEXES


@pytest.mark.parametrize("server", ["sqlite"])
def test_a_record_log_is_read_through_the_index(db, orm):
    with db.engine.connect() as c:
        plan = c.exec_driver_sql("EXPLAIN QUERY PLAN SELECT * FROM log WHERE vonta_id = 'R1' "
                                 "ORDER BY datetime LIMIT 200").all()
        whole = c.exec_driver_sql("EXPLAIN QUERY PLAN SELECT * FROM log ORDER BY datetime LIMIT 200").all()
    assert "ix_log_vonta_id_datetime" in str(plan) and "TEMP B-TREE" not in str(plan)
    assert "ix_log_datetime" in str(whole) and "TEMP B-TREE" not in str(whole)


# ------------------------------------------------------------------ rows

NOW = datetime.datetime(2026, 12, 26, 11, 22, 33, 123456)
ODD_FLOAT = 0.123456789012345


def fill(orm, session):
    """One row in every table, both cycles linked both ways, both joined tables."""
    ds = [orm.Dataset(title=f"d{i}", validated=bool(i % 2), retain_local_data_until=NOW) for i in range(6)]
    disparity = orm.Disparity(summary_table=pd.DataFrame({"a": [1, 2]}), protected_groups=["f", "m"],
                              p_value_threshold=ODD_FLOAT)
    explanation = orm.Explanation(link="https://x.example/1")
    model = orm.Model(alias="m", group="g", disparity=disparity, explanation=explanation,
                      custom_quality_fx={"fx": [1, 2, 3]}, protected_groups={"a": [1]}, created=NOW,
                      _ext_props={"k": "v"},
                      **{f"{r}_data": d for r, d in zip(
                          ("training", "quality", "disparity", "early_stopping", "explained", "reference"), ds)})
    fs = orm.FeatureSelection(model=model, state="x" * 300, baselines={"b": 1}, _zemoizer=[1], _memoizer=[2])
    ht = orm.HyperparameterTuning(model=model, baselines={"b": [1, 2]}, _bounds={"lo": 0}, _queue=[3])
    model.feature_selection, model.hyperparameter_tuning = fs, ht
    benchmark = orm.Benchmark(name="b", end=NOW, total_benchmarks="12")
    rows = [
        *ds, disparity, explanation, model, fs, ht, benchmark,
        orm.Blob(data=b"\0" * 70_000, rows=2, cols=1, column_names=["a"]),
        orm.Log(text="hello " * 20_000, group="grp", log_level=20, for_display=True),
        orm.User(username="u", disabled=False),
        orm.BenchmarkTestResult(benchmark=benchmark, end=NOW, stdout="out"),
        orm.Feature(model=model, name="f1", monotonicity=-1),
        orm.Hyperparameter(model=model, name="alpha", value=0.5, possible_values=[0.1, 0.5]),
        orm.FeatureSelectionJournal(feature_selection=fs, seq=1, training_subsampling=[0.5, 0.25]),
        orm.FeatureSelectionJournalPerf(feature_selection=fs, seq=2, merge=1.5, merge_bytes=3),
        orm.HyperparameterTuningEvaluationPerf(hyperparameter_tuning=ht, merge=2.5),
        orm.HyperparameterTuningJournal(hyperparameter_tuning=ht, seq=1, state="s"),
        orm.HyperparameterTuningJournalPerf(hyperparameter_tuning=ht, seq=2, clone=0.25, merge=3.5),
    ]
    session.add_all(rows)
    session.commit()  # one commit, both cycles included
    return model


def test_every_table_holds_rows_and_gives_them_back(db, orm):
    model = fill(orm, db.session)
    with db.new_session() as s:
        m = s.get(orm.Model, model.id)
        assert [getattr(m, f"{r}_data").title for r in
                ("training", "quality", "disparity", "early_stopping", "explained", "reference")] == [
            f"d{i}" for i in range(6)]
        assert m.feature_selection.model is m and m.hyperparameter_tuning.model is m
        assert m.created == NOW and m.group == "g"
        assert m.custom_quality_fx == {"fx": [1, 2, 3]} and m.protected_groups == {"a": [1]}
        assert m.disparity.summary_table.equals(pd.DataFrame({"a": [1, 2]}))
        assert m.disparity.p_value_threshold == ODD_FLOAT
        assert m.training_data.retain_local_data_until == NOW
        assert m.feature_selection.state == "x" * 300
        assert m.hyperparameter_tuning.baselines == {"b": [1, 2]}
        assert s.query(orm.Blob).one().data == b"\0" * 70_000
        assert s.query(orm.Log).one().text == "hello " * 20_000
        assert s.query(orm.BenchmarkTestResult).one().benchmark.end == NOW
        assert s.query(orm.Hyperparameter).one().possible_values == [0.1, 0.5]
        fsj = s.query(orm.FeatureSelectionJournal).order_by(orm.FeatureSelectionJournal.seq).all()
        assert fsj[0].training_subsampling == [0.5, 0.25]
        perf = s.query(orm.FeatureSelectionJournalPerf).one()
        assert perf.id == perf.feature_selection_journal_id == fsj[1].id and perf.merge_bytes == 3
        htp = s.query(orm.HyperparameterTuningJournalPerf).one()
        assert htp.id == htp.hyperparameter_tuning_journal_id and htp.hyperparameter_tuning is m.hyperparameter_tuning
        for name in TABLES:
            assert s.execute(sa.select(sa.func.count()).select_from(orm.metadata.tables[name])).scalar() > 0, name
    frame = db.sql_to_df("SELECT seq, state FROM hyperparameter_tuning_journal ORDER BY seq")
    assert frame.to_dict("list") == {"seq": [1, 2], "state": ["s", None]}


def rebuild_by_call(db, make_db, url):
    db.build_schema(True)
    return db


def rebuild_by_setting(db, make_db, url):
    fresh = make_db(url, rebuild=True)
    fresh.engine
    return fresh


@pytest.mark.parametrize("rebuild", [rebuild_by_call, rebuild_by_setting])
def test_rebuild_leaves_the_schema_empty_and_complete(db, orm, make_db, url, rebuild):
    fill(orm, db.session)
    db.session.close()
    with db.engine.begin() as c:
        c.exec_driver_sql("CREATE TABLE keep_me (n INTEGER)")
        c.exec_driver_sql("INSERT INTO keep_me VALUES (7)")
    rebuilt = rebuild(db, make_db, url)
    inspector = sa.inspect(rebuilt.engine)
    assert set(inspector.get_table_names()) == {*TABLES, "keep_me"}
    with rebuilt.engine.connect() as c:
        for name, table in orm.metadata.tables.items():
            assert c.execute(sa.select(sa.func.count()).select_from(table)).scalar() == 0, name
        assert c.exec_driver_sql("SELECT n FROM keep_me").scalar() == 7
    fill(orm, rebuilt.new_session())  # and it takes rows again


@pytest.mark.parametrize("server", ["postgresql"])
def test_rebuild_drops_a_schema_first_built_with_unnamed_keys(db, orm, server):
    db.build_schema(True)
    orm.metadata.drop_all(db.engine)
    unnamed = sa.MetaData()
    for table in orm.metadata.sorted_tables:
        table.to_metadata(unnamed)
    for table in unnamed.tables.values():
        for fk in table.foreign_key_constraints:
            fk.use_alter, fk.name = False, None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", sa.exc.SAWarning)  # the cycle, resolved by ALTER
        unnamed.create_all(db.engine)
    db.build_schema(True)
    assert set(sa.inspect(db.engine).get_table_names()) == set(TABLES)


# ------------------------------------------------------------ save, as_dict

@pytest.mark.parametrize("given_id", [None, ""])
def test_save_without_id_adds_a_row_with_a_new_id(db, orm, given_id):
    first, second = orm.User(id=given_id, username="a"), orm.User(id=given_id, username="b")
    first.save(db.session)
    second.save(db.session)  # an empty id twice does not collide
    assert ID_FORMAT.fullmatch(first.id) and ID_FORMAT.fullmatch(second.id) and first.id != second.id
    with db.new_session() as s:
        assert sorted(u.username for u in s.query(orm.User)) == ["a", "b"]


def test_save_with_id_inserts_then_updates_and_leaves_the_record_outside(db, orm):
    s = db.session
    record = orm.Dataset(id="GIVEN-ID", title="first")
    record.save(s)
    assert record not in s
    record.title = "second"  # not stored until saved again
    s.expire_all()
    assert s.get(orm.Dataset, "GIVEN-ID").title == "first"
    orm.Dataset(id="GIVEN-ID", title="third").save(s)
    with db.new_session() as other:
        assert [d.title for d in other.query(orm.Dataset)] == ["third"]


def test_save_commits_everything_pending(db, orm):
    s = db.session
    s.add(orm.Explanation(link="pending"))
    orm.Explanation(link="saved").save(s)
    with db.new_session() as other:
        assert sorted(e.link for e in other.query(orm.Explanation)) == ["pending", "saved"]


def test_save_of_a_joined_record_writes_both_rows(db, orm):
    perf = orm.HyperparameterTuningJournalPerf(seq=4, total=9.5)
    perf.save(db.session)
    with db.engine.connect() as c:
        journal = c.exec_driver_sql("SELECT id, seq FROM hyperparameter_tuning_journal").all()
        joined = c.exec_driver_sql(
            "SELECT hyperparameter_tuning_journal_id, total FROM hyperparameter_tuning_journal_perf").all()
    assert [tuple(r) for r in journal] == [(perf.id, 4)] and [tuple(r) for r in joined] == [(perf.id, 9.5)]


def test_a_failed_save_reaches_the_caller_and_leaves_the_session_to_it(db, orm):
    s = db.session
    with pytest.raises(sa.exc.IntegrityError):
        orm.Hyperparameter(value=1).save(s)  # name may not be empty
    s.rollback()
    orm.Hyperparameter(name="ok").save(s)
    assert s.query(orm.Hyperparameter).count() == 1


def test_saves_through_one_session_from_many_threads(db, orm, in_threads):
    """Blobs added and datasets merged from eight threads through the one
    shared session are all stored; a blob that cannot be pickled fails in its
    own thread, and no other thread's record is lost with it."""
    session, frame = db.session, pd.DataFrame({"a": [1, 2]})

    def work(k):
        refused = 0
        for i in range(60):
            if k == 0 and i % 20 == 0:
                with pytest.raises(sa.exc.StatementError, match="pickle"):
                    orm.Blob(data=(x for x in [])).save(session)
                refused += 1
                continue
            orm.Blob(data=frame, filename=f"{k}-{i}").save(session)
            orm.Dataset(id=f"D{k}-{i}", title=f"{k}").save(session)
        return refused

    assert in_threads(work) == [3] + [0] * 7
    with db.new_session() as other:
        names = {b.filename for b in other.query(orm.Blob)}
        assert len(names) == 477 and "0-1" in names and None not in names
        assert other.query(orm.Dataset).count() == 477
        assert other.query(orm.Blob).first().data.equals(frame)


def test_as_dict_gives_the_own_tables_values_without_relationships(orm):
    model = orm.Model(id="M1", alias="a", protected_groups=[1], disparity=orm.Disparity())
    values = model.as_dict()
    assert len(values) == 60 and "disparity" not in values
    assert (values["id"], values["alias"], values["protected_groups"], values["disparity_id"]) == ("M1", "a", [1], None)
    perf = orm.FeatureSelectionJournalPerf(id="J1", seq=3, feature_selection_journal_id="J1", total=1.0)
    assert list(perf.as_dict())[:2] == ["feature_selection_journal_id", "epoch_no"]
    assert "seq" not in perf.as_dict() and perf.as_dict()["total"] == 1.0


@pytest.mark.parametrize("server", ["sqlite"])
def test_rows_pickle_by_reference_to_their_classes(db, orm):
    model = orm.Model(alias="p", protected_groups={"a": 1})
    model.save(db.session)
    stored = db.session.get(orm.Model, model.id)
    back = pickle.loads(pickle.dumps(stored))
    assert type(back) is orm.Model and back.as_dict() == stored.as_dict()


@pytest.mark.parametrize("server", ["postgresql", "mysql"])
def test_switching_from_a_server_to_sqlite_keeps_the_cycle_keys(db, orm, fresh_database):
    db.build_schema(True)  # adds and drops the cycle's keys by ALTER
    db.set_db(fresh_database("sqlite"))
    keys = {(t, fk["constrained_columns"][0]) for t in ("model", "feature_selection", "hyperparameter_tuning")
            for fk in sa.inspect(db.engine).get_foreign_keys(t)}
    assert set(CYCLE_KEYS) <= keys


def test_every_table_takes_a_row_with_nothing_but_its_id(db, orm):
    s = db.session
    saved = {}
    for name, (cls, _, _) in TABLES.items():
        saved[name] = getattr(orm, cls)(**({"name": "required"} if name == "hyperparameter" else {}))
        saved[name].save(s)
    s.expire_all()
    for name, (cls, _, _) in TABLES.items():
        row = s.get(getattr(orm, cls), saved[name].id)
        values = {k: v for k, v in row.as_dict().items() if v is not None}
        key = next(iter(row.as_dict()))
        assert ID_FORMAT.fullmatch(values.pop(key)), name
        assert values == ({"name": "required"} if name == "hyperparameter" else {}), name
    user = s.get(orm.User, saved["user"].id)
    user.username = "changed"
    s.commit()
    s.expire_all()
    assert (user.username, user.created, user.updated) == ("changed", None, None)  # no time stamps


@pytest.mark.parametrize("value", [[1, "a", None], {"k": [1, 2], "n": {"x": True}}, "text", 3.5, 7])
def test_json_columns_give_back_what_they_took(db, orm, value):
    orm.Model(id="M1", protected_groups=value).save(db.session)
    with db.new_session() as s:
        assert s.get(orm.Model, "M1").protected_groups == value


def test_loading_the_gateway_does_not_load_the_schema(tmp_path):
    import subprocess
    import sys

    probe = (
        "import sys, types\n"
        "from vonta_shared._db import Database\n"
        "db = Database(types.SimpleNamespace(DB_ENGINE_URL=None, DB_ECHO=False, DB_ALWAYS_REBUILD=False), 'x')\n"
        "before = 'vonta_shared.orm' in sys.modules\n"
        "db.engine\n"
        "print(before, 'vonta_shared.orm' in sys.modules)\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(os.path.abspath(p) for p in sys.path if p)}
    out = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, env=env, capture_output=True, text=True,
                         check=True)
    assert out.stdout.split() == ["False", "True"]
