"""The package root: what importing `vonta_shared` builds, and in which order."""

import json
import subprocess
import sys
import textwrap

import pytest
from fastapi import FastAPI
from fastapi.routing import APIRoute

import vonta_shared
from vonta_shared import _config, _db, _utilities
from vonta_shared._app import App
from vonta_shared._ui._ui import Ui

from app_helpers import child_env

EXPORTS = ["app", "app_api", "CONFIG", "container", "db", "ui", "utilities", "__version__"]


def test_exports_and_version():
    assert vonta_shared.__all__ == EXPORTS
    assert vonta_shared.__version__ == "3.0.6"
    namespace = {}
    exec("from vonta_shared import *", namespace)
    assert [name for name in EXPORTS if name in namespace] == EXPORTS


def test_container_entries_in_registration_order():
    registered = [key for key in vonta_shared.container._registered_types if isinstance(key, type)]
    assert registered[1:] == [_config.Config, Ui, FastAPI, App, _db.Database, _utilities.Utilities]


@pytest.mark.parametrize(
    "key, published",
    [
        (_config.Config, "CONFIG"),
        (Ui, "ui"),
        (FastAPI, "app_api"),
        (App, "app"),
        (_db.Database, "db"),
        (_utilities.Utilities, "utilities"),
    ],
)
def test_container_hands_out_the_published_instances(key, published):
    assert vonta_shared.container[key] is getattr(vonta_shared, published)
    assert vonta_shared.container[key] is vonta_shared.container[key]


def test_instances_are_wired_together():
    assert vonta_shared.app.api is vonta_shared.app_api
    assert vonta_shared.app.vonta_config is vonta_shared.CONFIG
    assert vonta_shared.db.config is vonta_shared.CONFIG


def test_rest_application_settings():
    api = vonta_shared.app_api
    assert api.title == "Vontaro REST API"
    assert api.description == "Vontaro Data Science Library"
    assert api.version == "3.0.6"
    assert list(api.contact) == ["email", "url"]
    assert api.contact["email"] == vonta_shared.const.SUPPORT_EMAIL
    assert api.contact["url"].startswith("https://")


def test_cross_origin_middleware_never_allows_credentials():
    cors, content_type = vonta_shared.app_api.user_middleware[::-1]
    assert cors.cls.__name__ == "CORSMiddleware"
    assert cors.kwargs == {
        "allow_origins": ["*"],
        "allow_credentials": False,
        "allow_methods": ["*"],
        "allow_headers": ["*"],
    }
    assert content_type.kwargs["dispatch"] is vonta_shared.add_content_type_header


# A fresh interpreter: only the package is imported, nothing else registers
# routes, and the process's sockets and working folder can be inspected.
FRESH_IMPORT = textwrap.dedent(
    """
    import json, os, sys
    def sockets():
        fds = os.listdir("/proc/self/fd")
        return sorted(l for l in (os.readlink(f"/proc/self/fd/{fd}") for fd in fds if os.path.exists(f"/proc/self/fd/{fd}")) if l.startswith("socket:"))
    before = sockets()
    import vonta_shared
    first = {n: id(getattr(vonta_shared, n)) for n in vonta_shared.__all__}
    import importlib
    again = importlib.import_module("vonta_shared")
    from vonta_shared import app, app_api, CONFIG, container, db, ui, utilities
    second = {n: id(getattr(again, n)) for n in again.__all__}
    routes = [[type(r).__name__, r.path, r.name, getattr(r, "operation_id", None) or getattr(r, "unique_id", None)]
              for r in vonta_shared.app_api.routes]
    print(json.dumps({
        "same": first == second and id(app) == first["app"] and id(db) == first["db"],
        "routes": routes,
        "new_sockets": sorted(set(sockets()) - set(before)),
        "files": sorted(os.listdir(".")),
        "threads": __import__("threading").active_count(),
    }))
    """
)


@pytest.fixture(scope="module")
def fresh_import(tmp_path_factory):
    cwd = tmp_path_factory.mktemp("fresh")
    out = subprocess.run(
        [sys.executable, "-c", FRESH_IMPORT], cwd=cwd, env=child_env(), capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


def test_second_import_gives_the_same_objects(fresh_import):
    assert fresh_import["same"]


def test_routes_after_import(fresh_import):
    own = [r for r in fresh_import["routes"] if r[1] not in ("/openapi.json", "/docs", "/docs/oauth2-redirect", "/redoc")]
    assert [r[:3] for r in own] == [
        ["Mount", "/app", "app"],
        ["Mount", "/apidocs", "apidocs"],
        ["APIRoute", "/time/utc", "get_system_date"],
    ]
    assert own[2][3] == "utilities-get_system_date"


def test_import_opens_no_socket_no_database_and_no_thread(fresh_import):
    assert fresh_import["new_sockets"] == []
    assert fresh_import["files"] == []
    assert fresh_import["threads"] == 1


def _endpoint():
    return "ok"


@pytest.mark.parametrize(
    "tags, expected",
    [
        (["utilities"], "utilities-_endpoint"),
        (["first", "second"], "first-_endpoint"),
        (["data", "data"], "data-_endpoint"),
    ],
)
def test_operation_id_is_first_tag_and_handler_name(tags, expected):
    route = APIRoute("/x", _endpoint, tags=tags, generate_unique_id_function=vonta_shared.custom_generate_unique_id)
    assert route.unique_id == expected
    assert vonta_shared.custom_generate_unique_id(route) == expected


def test_route_without_tags_is_refused_and_not_added():
    before = list(vonta_shared.app_api.routes)
    with pytest.raises(IndexError, match="^list index out of range$"):
        vonta_shared.app_api.get("/untagged")(_endpoint)
    assert vonta_shared.app_api.routes == before


def test_native_functions_look_like_python_ones():
    import inspect

    assert inspect.iscoroutinefunction(vonta_shared.add_content_type_header)
    assert list(inspect.signature(vonta_shared.add_content_type_header).parameters) == ["request", "call_next"]
    assert list(inspect.signature(vonta_shared.custom_generate_unique_id).parameters) == ["route"]
    assert vonta_shared.custom_generate_unique_id.__module__ == "vonta_shared"
