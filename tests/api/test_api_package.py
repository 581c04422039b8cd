"""Loading the route package: what exists before and after, order, single
registration, loading late, and a database that cannot be reached. Each case
runs in a fresh interpreter."""
import pytest

from api_helpers import run_scenario
from helpers import ROUTE_PATHS, ROUTES, SCHEMA_TABLES

# The routes of the route package: all but the root's own "/time/utc".
ROUTE_ROWS = [[method.upper(), path] for method, path, _, _ in ROUTES if path != "/time/utc"]


@pytest.fixture
def sqlite_settings(tmp_path):
    return {"DB_ENGINE_URL": f"sqlite+pysqlite:///{tmp_path / 'fresh.db'}"}


def app_rows(routes):
    """The routes after the framework's own pages and the two mounts."""
    return [r for r in routes if r[0] != "MOUNT" and r[1] not in ("/openapi.json", "/docs", "/docs/oauth2-redirect",
                                                                    "/redoc", "/time/utc")]


def test_root_alone_has_no_api_routes(tmp_path, sqlite_settings):
    report = run_scenario("root_only", tmp_path, **sqlite_settings)
    assert app_rows(report["routes"]) == []
    assert ["MOUNT", "/app"] in report["routes"] and ["GET", "/time/utc"] in report["routes"]
    assert report["root_status"] == 404 and report["api_loaded"] is False


def test_one_route_module_registers_every_route_in_order(tmp_path, sqlite_settings):
    report = run_scenario("log_module_alone", tmp_path, **sqlite_settings)
    assert app_rows(report["routes"]) == ROUTE_ROWS
    assert report["paths"] == ROUTE_PATHS


def test_importing_twice_registers_once(tmp_path, sqlite_settings):
    report = run_scenario("imported_twice", tmp_path, **sqlite_settings)
    assert app_rows(report["routes"]) == ROUTE_ROWS


def test_loading_after_the_first_request_still_installs_routes_and_handler(tmp_path, sqlite_settings):
    report = run_scenario("after_serving", tmp_path, **sqlite_settings)
    assert report["first_status"] == 200 and report["paths_before"] == ["/time/utc"]
    assert report["paths_after"] == ROUTE_PATHS
    assert report["hello"] == {"Hello": "late"}
    assert report["log"]["message"].startswith("max_records must be between")
    assert report["columns"] == 404


def test_unreachable_database_fails_at_the_session_module(tmp_path):
    report = run_scenario("unreachable_database", tmp_path,
                          DB_ENGINE_URL="postgresql+psycopg2://nobody:nothing@127.0.0.1:9/nowhere")
    assert report["errors"] == ["OperationalError", "OperationalError"]
    assert app_rows(report["routes"]) == ROUTE_ROWS[:5]
    assert "value_error_exception_handler" in report["handlers"]
    assert report["loaded"] == ["vonta_shared._api._api"]


def test_import_creates_the_database_and_its_schema(tmp_path, sqlite_settings):
    report = run_scenario("builds_schema_on_import", tmp_path, **sqlite_settings)
    assert report["existed_before"] is False
    assert sorted(report["tables"]) == sorted(SCHEMA_TABLES)


def test_request_sessions_keep_the_first_engine_after_set_db(tmp_path, sqlite_settings):
    assert run_scenario("keeps_first_engine", tmp_path, **sqlite_settings) == {"first": 1, "second": 0}
