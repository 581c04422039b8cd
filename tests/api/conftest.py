import os
import sys
import uuid

import pytest
import sqlalchemy as sa
from fastapi.testclient import TestClient

from api_helpers import AUTH_PASSWORD, AUTH_USER, Server, require


@pytest.fixture(scope="session")
def api(tmp_path_factory):
    """The route package, imported in this process against a SQLite file in a
    temporary folder (unless another test area imported it first)."""
    import vonta_shared

    if "vonta_shared._api" not in sys.modules:
        folder = tmp_path_factory.mktemp("api-db")
        vonta_shared.db.set_db(f"sqlite+pysqlite:///{folder / 'api.db'}")
    import vonta_shared._api

    return vonta_shared._api


@pytest.fixture(scope="session")
def app_api(api):
    import vonta_shared

    return vonta_shared.app_api


@pytest.fixture(scope="session")
def engine(api):
    """The engine behind every request session."""
    return api._api_shared.SessionLocal.kw["bind"]


@pytest.fixture(scope="session")
def client(app_api):
    with TestClient(app_api) as test_client:
        yield test_client


@pytest.fixture
def credentials():
    """Sets the accepted user name and password in the settings source."""
    from vonta_shared._config import _settings

    old = {key: _settings.get(key, None) for key in ("APP_AUTH_USERNAME", "APP_AUTH_PASSWORD")}
    _settings.set("APP_AUTH_USERNAME", AUTH_USER)
    _settings.set("APP_AUTH_PASSWORD", AUTH_PASSWORD)
    yield AUTH_USER, AUTH_PASSWORD
    for key, value in old.items():
        _settings.set(key, value)


@pytest.fixture
def extra_routes(app_api):
    """Adds test-only routes to the application and removes them afterwards."""
    before = list(app_api.router.routes)
    yield app_api
    app_api.router.routes[:] = before
    app_api.openapi_schema = None


@pytest.fixture
def blob_rows(engine):
    """Reads rows of the table "blob" straight from the database."""
    def rows(where: str = "1=1", **params):
        with engine.connect() as connection:
            return connection.execute(sa.text(f"SELECT * FROM blob WHERE {where}"), params).mappings().all()
    return rows


@pytest.fixture(scope="session")
def server(tmp_path_factory):
    """The full API served by the package's own server in a child process."""
    folder = tmp_path_factory.mktemp("served")
    served = Server(folder, APP_AUTH_USERNAME=AUTH_USER, APP_AUTH_PASSWORD=AUTH_PASSWORD, SHOW_CONSOLE_OUTPUT="false")
    yield served
    served.stop()


@pytest.fixture(params=["sqlite", "postgresql", "mysql"])
def database_url(request, tmp_path):
    """A fresh, empty database: a SQLite file, or one of its own on the test
    servers of scripts/services.sh (dropped afterwards)."""
    if request.param == "sqlite":
        yield f"sqlite+pysqlite:///{tmp_path / 'limits.db'}"
        return
    variable = {"postgresql": "VONTA_TEST_POSTGRES_URL", "mysql": "VONTA_TEST_MYSQL_URL"}[request.param]
    require(bool(os.environ.get(variable)), variable)
    server = sa.engine.make_url(os.environ[variable])
    name = f"{server.database}_api_{uuid.uuid4().hex[:10]}"
    admin = sa.create_engine(server, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    with admin.connect() as connection:
        connection.exec_driver_sql(f"CREATE DATABASE {name}")
    yield server.set(database=name).render_as_string(hide_password=False)
    force = " WITH (FORCE)" if request.param == "postgresql" else ""
    with admin.connect() as connection:
        connection.exec_driver_sql(f"DROP DATABASE IF EXISTS {name}{force}")
