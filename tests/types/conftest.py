import os
import sys
from pathlib import Path

import pytest
import sqlalchemy as sa

from helpers import server_url

STUBS = Path(__file__).resolve().parents[1] / "stubs"
if str(STUBS) not in sys.path:
    sys.path.insert(0, str(STUBS))

class Database:
    """The package's `db`, pointed at one test database."""

    def __init__(self, kind, url):
        import vonta_shared

        self.kind = kind
        self.url = url
        self.db = vonta_shared.db

    def fresh_session(self):
        return sa.orm.Session(self.db.engine)

    def rows(self, sql, **params):
        with self.db.engine.connect() as connection:
            return connection.execute(sa.text(sql), params).mappings().all()


@pytest.fixture(scope="session")
def postgres_url():
    """The PostgreSQL server, in a schema of this test run's own, so runs of
    other suites on the same server never see our rows."""
    server = server_url("VONTA_TEST_POSTGRES_URL")
    schema = f"types_{os.getpid()}"
    admin = sa.create_engine(server)
    with admin.begin() as connection:
        connection.execute(sa.text(f"CREATE SCHEMA {schema}"))
    url = sa.engine.make_url(server).update_query_dict({"options": f"-csearch_path={schema}"})
    yield url.render_as_string(hide_password=False)
    with admin.begin() as connection:
        connection.execute(sa.text(f"DROP SCHEMA {schema} CASCADE"))
    admin.dispose()


@pytest.fixture(scope="session")
def mysql_url():
    """The MariaDB server, in a database of this test run's own."""
    server = sa.engine.make_url(server_url("VONTA_TEST_MYSQL_URL"))
    name = f"{server.database}_types_{os.getpid()}"  # the test user may make databases of this prefix
    admin = sa.create_engine(server, poolclass=sa.pool.NullPool)
    with admin.begin() as connection:
        connection.execute(sa.text(f"CREATE DATABASE {name}"))
    yield server.set(database=name).render_as_string(hide_password=False)
    with admin.begin() as connection:
        connection.execute(sa.text(f"DROP DATABASE {name}"))
    admin.dispose()


@pytest.fixture(params=["sqlite", "postgresql"])
def database(request, tmp_path):
    """The package's database on a fresh SQLite file or the PostgreSQL server;
    parametrize indirectly with one of the two (or "mysql", for MariaDB) to
    run on that one only."""
    import vonta_shared

    db = vonta_shared.db
    if request.param == "sqlite":
        url = f"sqlite+pysqlite:///{tmp_path / 'records.db'}"
    else:
        url = request.getfixturevalue({"postgresql": "postgres_url", "mysql": "mysql_url"}[request.param])
    db.set_db(url)
    # The shared session outlives set_db: start each test on the new engine
    # with an empty identity map.
    session = db.session
    session.close()
    session.bind = db.engine
    if request.param != "sqlite":
        with db.engine.begin() as connection:
            for table in ("log", "blob"):  # quoted as each server needs ("blob" is a type on MariaDB)
                connection.execute(sa.table(table).delete())
    yield Database(request.param, url)
    session.rollback()
    session.close()
    db.engine.dispose()


@pytest.fixture
def recording_console(monkeypatch):
    """The package console, replaced by one that records what it prints."""
    import rich.console
    import vonta_shared

    console = rich.console.Console(record=True, width=100, color_system=None)
    monkeypatch.setattr(vonta_shared.ui, "console", console)
    return console
