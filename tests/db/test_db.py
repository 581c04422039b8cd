"""The database gateway: URL choice, engine and schema build, sessions,
switching, VACUUM, SQL to data frame, URL builders."""

import inspect
import os
import threading
from typing import Optional

import lagom
import pandas as pd
import pytest
import sqlalchemy as sa

import helpers
from vonta_shared._config import Config
from vonta_shared._db import Database

NO_URL = "`DB_URL` not set. It must be set via `set_db()`."
SCHEMA_TABLES = len(helpers.SCHEMA_TABLES)


def tables_in(engine):
    return set(sa.inspect(engine).get_table_names())


def stored(db):
    """What the gateway keeps, read without creating anything."""
    return vars(db).get("_ENGINE"), vars(db).get("_SESSION")


# ---------------------------------------------------------------- the class

def test_class_constants():
    assert {k: getattr(Database, k) for k in (
        "DB_URL", "FN_LEN", "ENUM_LEN", "LIST_LEN", "STR_LEN", "MED_STR_LEN", "LONG_STR_LEN", "ID_LEN",
        "CONN_URL_SQLITE_IN_MEM", "_ENGINE", "_SESSION")} == {
        "DB_URL": None, "FN_LEN": 2000, "ENUM_LEN": 50, "LIST_LEN": 255, "STR_LEN": 50, "MED_STR_LEN": 255,
        "LONG_STR_LEN": 2000, "ID_LEN": 25, "CONN_URL_SQLITE_IN_MEM": "sqlite+pysqlite:///:memory:",
        "_ENGINE": None, "_SESSION": None}
    assert (Database.__module__, Database.__qualname__) == ("vonta_shared._db", "Database")


def test_signatures_as_introspection_sees_them():
    assert str(inspect.signature(Database)) == "(config: vonta_shared._config.Config, version: str) -> None"
    assert str(inspect.signature(Database.build_schema)) == "(self, drop_all_existing: bool = False) -> None"
    assert inspect.signature(Database.sql_to_df).return_annotation is pd.DataFrame
    for builder in ("conn_url_posgresql", "conn_url_mysql", "conn_url_oracle", "conn_url_mssql"):
        assert str(inspect.signature(getattr(Database, builder))) == (
            "(user: str, pw: str, network_path: str, database: str) -> str")
    assert isinstance(inspect.getattr_static(Database, "engine"), property)
    assert Database.__annotations__ == {
        "DB_URL": Optional[str], **dict.fromkeys(
            ["FN_LEN", "ENUM_LEN", "LIST_LEN", "STR_LEN", "MED_STR_LEN", "LONG_STR_LEN", "ID_LEN"], int),
        "_ENGINE": Optional[sa.engine.Engine], "_SESSION": Optional[sa.orm.Session]}
    assert Database.session.__doc__ == "Return a session scoped to the current thread."


def test_the_dependency_container_fills_the_settings_by_type(tmp_path):
    container = lagom.Container()
    config = Config(DB_ENGINE_URL=f"sqlite+pysqlite:///{tmp_path}/c.db")
    container[Config] = config
    db = container.magic_partial(Database)(version="3.0.6")
    assert db.config is config and db.version == "3.0.6" and db.DB_URL == config.DB_ENGINE_URL


# -------------------------------------------------------------- URL choice

@pytest.mark.parametrize("configured", [None, ""])
@pytest.mark.parametrize("version", ["3.0.6", "10.2"])
def test_default_url_is_a_sqlite_file_in_the_working_folder(make_db, tmp_path, monkeypatch, configured, version):
    monkeypatch.chdir(tmp_path)
    db = make_db(configured, version=version)
    assert db.DB_URL == f"sqlite+pysqlite:///vonta-{version}.db"
    assert stored(db) == (None, None) and not list(tmp_path.iterdir())  # nothing opened yet
    db.engine
    assert [p.name for p in tmp_path.iterdir()] == [f"vonta-{version}.db"]
    assert len(tables_in(db.engine)) == SCHEMA_TABLES


def test_configured_url_is_taken_as_it_is(make_db, url):
    db = make_db(url)
    assert db.DB_URL == url
    assert len(tables_in(db.engine)) == SCHEMA_TABLES


def test_instances_share_nothing(make_db, fresh_database):
    a, b = make_db(fresh_database("sqlite")), make_db(fresh_database("sqlite"))
    assert a.DB_URL != b.DB_URL and a.mapper_registry is not b.mapper_registry
    assert a.engine is not b.engine and a.session is not b.session
    assert a.mapper_registry.metadata is not b.mapper_registry.metadata


# ---------------------------------------------------------- engine, schema

def test_build_schema_leaves_the_mapper_registrys_tables_alone(make_db, fresh_database, orm):
    db = make_db(fresh_database("sqlite"))
    sa.Table("side_table", db.mapper_registry.metadata, sa.Column("n", sa.Integer, primary_key=True))
    assert db.mapper_registry.metadata is not orm.metadata
    db.build_schema(True)
    assert "side_table" not in tables_in(db.engine) and len(tables_in(db.engine)) == SCHEMA_TABLES


def test_engine_is_made_once_and_builds_the_schema_once(make_db, fresh_database):
    db = make_db(fresh_database("sqlite"))
    engine = db.engine
    with engine.begin() as c:
        c.exec_driver_sql("DROP TABLE benchmark_test_result")
    assert db.engine is engine
    assert "benchmark_test_result" not in tables_in(engine)  # no second build


def test_settings_are_read_at_each_engine_creation(make_db, fresh_database):
    db = make_db(fresh_database("sqlite"))
    assert db.engine.echo is False
    db.config.DB_ECHO = True
    assert db.engine.echo is False  # the engine stays
    db.set_db(fresh_database("sqlite"))
    assert db.engine.echo is True


def test_always_rebuild_empties_the_schema_at_every_engine_creation(make_db, fresh_database):
    url = fresh_database("sqlite")
    db = make_db(url, rebuild=True)
    with db.engine.begin() as c:
        c.exec_driver_sql("INSERT INTO user (id) VALUES ('U1')")
    for _ in range(2):
        with db.engine.connect() as c:
            assert c.exec_driver_sql("SELECT count(*) FROM user").scalar() == 1
        db.set_db(url)
        with db.engine.connect() as c:
            assert c.exec_driver_sql("SELECT count(*) FROM user").scalar() == 0
        with db.engine.begin() as c:
            c.exec_driver_sql("INSERT INTO user (id) VALUES ('U1')")


@pytest.mark.parametrize("argument, drops", [
    (True, True), (1, True), (False, False), (0, False), ("yes", False), (None, False), ([True], False)])
def test_build_schema_drops_only_when_asked_with_true(make_db, fresh_database, argument, drops):
    db = make_db(fresh_database("sqlite"))
    with db.engine.begin() as c:
        c.exec_driver_sql("INSERT INTO log (id, text) VALUES ('L1', 'kept?')")
    db.build_schema(argument)
    with db.engine.connect() as c:
        assert c.exec_driver_sql("SELECT count(*) FROM log").scalar() == (0 if drops else 1)
    assert len(tables_in(db.engine)) == SCHEMA_TABLES


def test_build_schema_on_a_new_gateway_creates_the_engine_first(make_db, fresh_database):
    db = make_db(fresh_database("sqlite"))
    db.build_schema()
    assert stored(db)[0] is not None and len(tables_in(db.engine)) == SCHEMA_TABLES


def test_a_failed_schema_build_keeps_no_engine(make_db, tmp_path):
    folder = tmp_path / "not-yet"
    db = make_db(f"sqlite+pysqlite:///{folder}/x.db")
    for _ in range(2):  # each use tries again, and fails again
        with pytest.raises(sa.exc.OperationalError):
            db.engine
        assert stored(db) == (None, None)
    with pytest.raises(sa.exc.OperationalError):
        db.session
    folder.mkdir()
    assert len(tables_in(db.engine)) == SCHEMA_TABLES


def test_a_server_that_cannot_hold_the_schema_gets_a_clear_error_and_no_tables(make_db):
    statements = []
    db = make_db("oracle://u:p@h:1521/ORCL")
    # The Oracle driver is not installed; a mock engine stands in for it.
    db._ENGINE = sa.create_mock_engine("oracle://", lambda sql, *a, **k: statements.append(sql))
    for drop in (False, True):
        with pytest.raises(sa.exc.CompileError, match=r"cannot be built on oracle: table \"blob\".*JSON"):
            db.build_schema(drop)
    assert statements == []
    db._ENGINE = None


# ---------------------------------------------------------------- sessions

def test_the_shared_session_is_one_and_fresh_sessions_are_new(make_db, fresh_database):
    db = make_db(fresh_database("sqlite"))
    assert db.session is db.session
    a, b = db.new_session(), db.new_session()
    try:
        assert a is not b and a is not db.session
        for s in (a, b, db.session):
            assert s.bind is db.engine and s.expire_on_commit is False
    finally:
        a.close(), b.close()


def test_threads_starting_at_once_share_one_engine_and_one_session(make_db, fresh_database, in_threads):
    db = make_db(fresh_database("sqlite"))
    made = in_threads(lambda k: (db.session, db.engine))
    assert {id(session) for session, _ in made} == {id(db.session)}
    assert {id(engine) for _, engine in made} == {id(db.engine)}


def test_set_db_keeps_the_shared_session_on_the_former_engine(make_db, fresh_database, orm):
    first, second = fresh_database("sqlite"), fresh_database("sqlite")
    db = make_db(first)
    shared, former = db.session, db.engine
    orm.User(id="U1", username="first").save(shared)
    db.set_db(second)
    assert db.DB_URL == second and db.engine is not former
    assert db.session is shared and shared.bind is former
    assert db.sql_to_df("SELECT username FROM user")["username"].tolist() == ["first"]
    with db.new_session() as fresh:
        assert fresh.bind is db.engine and fresh.query(orm.User).count() == 0
        assert len(tables_in(fresh.bind)) == SCHEMA_TABLES


def test_set_db_twice_with_one_url_makes_two_engines_and_builds_twice(make_db, fresh_database):
    url = fresh_database("sqlite")
    db = make_db(url)
    db.set_db(url)
    first = db.engine
    with first.begin() as c:
        c.exec_driver_sql("DROP TABLE feature")
    db.set_db(url)
    assert db.engine is not first and "feature" in tables_in(db.engine)
    first.dispose()


@pytest.mark.parametrize("memory_url", [Database.CONN_URL_SQLITE_IN_MEM, "sqlite://"])
def test_in_memory_database_is_one_database_for_every_thread(make_db, orm, memory_url):
    db = make_db()
    db.set_db(memory_url)
    orm.Explanation(id="E1", link="main thread").save(db.session)
    seen = []

    def worker():
        with db.new_session() as s:
            seen.append([e.link for e in s.query(orm.Explanation)])
            orm.Explanation(id="E2", link="worker").save(s)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen == [["main thread"]]
    assert sorted(db.sql_to_df("SELECT link FROM explanation")["link"]) == ["main thread", "worker"]


def test_a_file_database_serves_other_threads(make_db, fresh_database, orm):
    db = make_db(fresh_database("sqlite"))
    session = db.session
    orm.User(id="U1").save(session)
    assert session.query(orm.User).count() == 1  # holds its connection, opened on this thread
    errors = []

    def worker():
        try:  # the same connection, on another thread
            orm.User(id="U2").save(session)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert errors == [] and session.query(orm.User).count() == 2


# ---------------------------------------------------------------- no URL

@pytest.mark.parametrize("use", [
    lambda db: db.engine, lambda db: db.session, lambda db: db.new_session(), lambda db: db.build_schema(),
    lambda db: db.sql_to_df("SELECT 1"), lambda db: db.set_db("")])
def test_without_url_every_use_raises_the_same_error(make_db, use):
    db = make_db()
    db.DB_URL = ""
    with pytest.raises(Exception, match="^" + NO_URL.replace("(", r"\(").replace(")", r"\)") + "$") as raised:
        use(db)
    assert type(raised.value) is Exception
    assert stored(db) == (None, None) and db.DB_URL == ""
    assert db.optimize() is None  # never raises


def test_set_db_with_an_empty_url_raises_and_keeps_no_engine(make_db, fresh_database):
    db = make_db(fresh_database("sqlite"))
    db.engine
    with pytest.raises(Exception, match="DB_URL` not set"):
        db.set_db("")
    assert db.DB_URL == "" and stored(db)[0] is None


def test_an_unknown_scheme_reaches_the_caller_and_the_next_use_tries_again(make_db):
    db = make_db("nosuchdb://x/y")
    for _ in range(2):
        with pytest.raises(sa.exc.NoSuchModuleError):
            db.engine


# ------------------------------------------------------------------ VACUUM

def test_optimize_vacuums_a_sqlite_file(make_db, fresh_database, orm):
    url = fresh_database("sqlite")
    path = sa.engine.make_url(url).database
    db = make_db(url)
    with db.new_session() as s:
        s.add_all(orm.Blob(data=os.urandom(64 * 1024)) for _ in range(40))
        s.commit()
        s.query(orm.Blob).delete()
        s.commit()
    full = os.path.getsize(path)
    db.optimize()
    assert os.path.getsize(path) < full / 10


def test_optimize_on_an_in_memory_database(make_db):
    db = make_db(Database.CONN_URL_SQLITE_IN_MEM)
    assert db.optimize() is None and len(tables_in(db.engine)) == SCHEMA_TABLES


@pytest.mark.parametrize("server", ["postgresql", "mysql"])
def test_a_server_database_named_sqlite_is_no_sqlite(make_db, fresh_database, server):
    url = fresh_database(server, suffix="_sqlite")
    db = make_db(url)
    db.optimize()  # a VACUUM would fail inside a transaction on PostgreSQL
    assert stored(db)[0] is None  # and nothing was opened
    assert len(tables_in(db.engine)) == SCHEMA_TABLES  # no SQLite driver option either
    db.optimize()


# ------------------------------------------------------------- sql_to_df

def test_sql_to_df_gives_what_pandas_gives(db, orm):
    for i in range(3):
        orm.BenchmarkTestResult(id=f"R{i}", name=f"n{i}", seconds=i / 2, mib=None).save(db.session)
    query = "SELECT id, name, seconds, mib FROM benchmark_test_result ORDER BY id"
    frame = db.sql_to_df(query)
    pd.testing.assert_frame_equal(frame, pd.read_sql(query, db.engine))
    assert frame["name"].tolist() == ["n0", "n1", "n2"] and frame["seconds"].tolist() == [0.0, 0.5, 1.0]


def test_sql_to_df_passes_database_errors_on(db):
    with pytest.raises(sa.exc.DatabaseError):
        db.sql_to_df("SELECT no_such_column FROM benchmark")


# ------------------------------------------------------------ URL builders

BUILDERS = {
    "conn_url_posgresql": "postgresql://",
    "conn_url_mysql": "mysql://",
    "conn_url_oracle": "oracle://",
    "conn_url_mssql": "mssql+pymssql://",
}


@pytest.mark.parametrize("builder", BUILDERS)
@pytest.mark.parametrize("args, rest", [
    (("scott", "tiger", "dbhost:5432", "sales"), "scott:tiger@dbhost:5432/sales"),
    (("", "", "", ""), ":@/"),
    (("a.b-c_d~e", "Pa55-w.rd_~", "10.0.0.7", "ORCL"), "a.b-c_d~e:Pa55-w.rd_~@10.0.0.7/ORCL"),
    (("me@corp", "p@ss:w/rd%", "h", "db"), "me%40corp:p%40ss%3Aw%2Frd%25@h/db"),
    (("u", "with space+plus", "h", "db"), "u:with%20space%2Bplus@h/db"),
])
def test_url_builders_text(builder, args, rest):
    assert getattr(Database, builder)(*args) == BUILDERS[builder] + rest
    parsed = sa.engine.make_url(BUILDERS[builder] + rest)
    assert (parsed.username or "", parsed.password or "") == args[:2]


@pytest.mark.parametrize("builder, server, driver", [
    ("conn_url_posgresql", "postgresql", "postgresql"),  # psycopg2 is the default driver
    ("conn_url_mysql", "mysql", "mysql+pymysql"),  # the default one is not installed
])
def test_built_urls_connect_to_the_servers(make_db, server_address, builder, server, driver):
    real = server_address(server)
    assert set("@:/%") <= set(real.password)  # the test servers' password needs encoding
    built = getattr(make_db(), builder)(real.username, real.password, f"{real.host}:{real.port}", real.database)
    url = sa.engine.make_url(built).set(drivername=driver)
    engine = sa.create_engine(url, poolclass=sa.pool.NullPool)
    with engine.connect() as c:
        assert c.exec_driver_sql("SELECT 1").scalar() == 1
