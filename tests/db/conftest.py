"""Databases for the gateway and schema tests.

SQLite runs in a temporary folder. PostgreSQL and MariaDB are the servers of
scripts/services.sh, found through VONTA_TEST_POSTGRES_URL and
VONTA_TEST_MYSQL_URL; every test gets a database of its own on them. Without
a URL the server's tests skip, except in CI (CI=true), where they fail.
"""

import pathlib
import types
import uuid

import pytest
import sqlalchemy as sa

import helpers

HERE = pathlib.Path(__file__).parent
SERVER_URL_VARS = {"postgresql": "VONTA_TEST_POSTGRES_URL", "mysql": "VONTA_TEST_MYSQL_URL"}
SERVERS = ["sqlite", *SERVER_URL_VARS]


def pytest_collection_modifyitems(items):
    for item in items:
        if HERE in pathlib.Path(item.fspath).parents:
            item.add_marker(pytest.mark.filterwarnings("error::sqlalchemy.exc.SAWarning"))
            item.add_marker(pytest.mark.filterwarnings("error::sqlalchemy.exc.SADeprecationWarning"))


def server_url(server):
    """The parsed URL of a running test server, or skip (fail in CI) without one."""
    return sa.engine.make_url(helpers.server_url(SERVER_URL_VARS[server]))


@pytest.fixture
def server_address():
    """server_url, for tests: the parsed URL of a running test server."""
    return server_url


def _admin(url):
    return sa.create_engine(url, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)


@pytest.fixture
def fresh_database(request, tmp_path):
    """Returns a function that makes an empty database on a server and gives
    its URL; the databases are dropped when the test ends."""
    made = []

    def make(server, suffix=""):
        if server == "sqlite":
            return f"sqlite+pysqlite:///{tmp_path / uuid.uuid4().hex}{suffix}.db"
        base = server_url(server)
        name = f"{base.database}_{uuid.uuid4().hex[:12]}{suffix}"
        with _admin(base).connect() as c:
            c.exec_driver_sql(f"CREATE DATABASE {name}")
        made.append((base, name))
        return base.set(database=name).render_as_string(hide_password=False)

    yield make
    for base, name in made:
        postgresql = base.get_backend_name() == "postgresql"
        force = " WITH (FORCE)" if postgresql else ""
        with _admin(base).connect() as c:
            if not postgresql:
                c.exec_driver_sql("SET SESSION lock_wait_timeout = 20")
            c.exec_driver_sql(f"DROP DATABASE IF EXISTS {name}{force}")


@pytest.fixture(params=SERVERS)
def server(request):
    return request.param


@pytest.fixture
def url(server, fresh_database):
    """A fresh, empty database on each of SQLite, PostgreSQL and MariaDB."""
    return fresh_database(server)


def settings(url=None, echo=False, rebuild=False):
    """An object with the three settings the gateway reads."""
    return types.SimpleNamespace(DB_ENGINE_URL=url, DB_ECHO=echo, DB_ALWAYS_REBUILD=rebuild)


@pytest.fixture
def make_db(fresh_database):
    """Builds gateways; their sessions are closed and engines disposed at the
    end, before the test's databases are dropped."""
    from vonta_shared._db import Database

    made = []

    def make(url=None, version="3.0.6", **kw):
        db = Database(settings(url, **kw), version)
        made.append(db)
        return db

    yield make
    for db in made:
        state = vars(db)
        if state.get("_SESSION") is not None:
            state["_SESSION"].close()
        if state.get("_ENGINE") is not None:
            state["_ENGINE"].dispose()


@pytest.fixture
def db(make_db, url):
    """A gateway on a fresh database of each server, schema built."""
    gateway = make_db(url)
    gateway.engine
    return gateway


@pytest.fixture
def orm():
    from vonta_shared import orm

    return orm
