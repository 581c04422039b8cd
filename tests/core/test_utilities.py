"""Utilities: members, the route GET /time/utc, name slugs, object sizes, building through lagom."""
import inspect
import re
import sys
import typing
from datetime import datetime, timedelta, timezone

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient
from faker import Faker
from lagom import Container
from slugify import slugify

from core_helpers import clean_environment, run_json
from vonta_shared._config import Config
from vonta_shared._utilities import Utilities

DOCS = {
    "get_system_date": "Returns the system date in UTC",
    "size_of": "Returns the memory usage of an object",
    "get_new_id": "Returns alphanumeric non-sequential unique ID avoiding commonly\n        transposed characters.",
    "get_name_slug": "Returns and easy to understand and discuss name slug. Generally unique\n"
    "        within a collection of a few thousand, but not guaranteed.",
}

# member -> (parameters as inspect shows them, type hints)
SIGNATURES = {
    "__init__": ("(self, app_api: fastapi.applications.FastAPI)", {"app_api": FastAPI}),
    "get_system_date": ("(self)", {}),
    "size_of": ("(self, obj) -> int", {"return": int}),
    "get_new_id": ("() -> str", {"return": str}),
    "get_name_slug": ("(self) -> str", {"return": str}),
}


@pytest.fixture
def app():
    return FastAPI()


@pytest.fixture
def utilities(app):
    return Utilities(app)


def test_class_shape():
    assert (Utilities.__module__, Utilities.__qualname__, Utilities.__bases__) == (
        "vonta_shared._utilities", "Utilities", (object,))
    members = [k for k in vars(Utilities) if not k.startswith("__") or k == "__init__"]
    assert members == list(SIGNATURES)
    assert str(inspect.signature(Utilities)) == "(app_api: fastapi.applications.FastAPI)"


@pytest.mark.parametrize("name", SIGNATURES)
def test_member_signatures_and_docs(name):
    member = getattr(Utilities, name)
    text, hints = SIGNATURES[name]
    assert str(inspect.signature(member)) == text
    assert typing.get_type_hints(member) == hints
    assert member.__doc__ == DOCS.get(name)
    assert member.__qualname__ == f"Utilities.{name}"


def time_route(app):
    return [r for r in app.routes if getattr(r, "path", None) == "/time/utc"]


def test_constructor_registers_the_route_then_the_name_generator(app, utilities):
    (route,) = time_route(app)
    assert route.methods == {"GET"}
    assert route.tags == ["utilities"]
    assert route.endpoint == utilities.get_system_date
    assert isinstance(utilities._fake, Faker)
    Utilities(app)
    assert len(time_route(app)) == 2


def test_failed_route_registration_stops_the_constructor():
    class Refusing:
        def get(self, *args, **kwargs):
            raise RuntimeError("no routes here")

    with pytest.raises(RuntimeError, match="no routes here"):
        Utilities(Refusing())


def assert_naive_utc_now(text: str):
    value = datetime.fromisoformat(text)
    assert value.tzinfo is None
    now = datetime.now(timezone.utc).replace(tzinfo=None)
    assert abs(now - value) < timedelta(seconds=30)


def test_time_route_answers_naive_utc(app, utilities):
    with TestClient(app) as client:
        response = client.get("/time/utc")
    assert response.status_code == 200
    assert_naive_utc_now(response.json())
    assert isinstance(utilities.get_system_date(), datetime)
    assert utilities.get_system_date().tzinfo is None


def test_time_route_in_the_openapi_description(app, utilities):
    operation = app.openapi()["paths"]["/time/utc"]["get"]
    assert operation["tags"] == ["utilities"]
    assert "parameters" not in operation
    assert operation["operationId"] == "get_system_date_time_utc_get"


def test_operation_id_rule_sees_the_handler_name():
    app = FastAPI(generate_unique_id_function=lambda route: f"{route.tags[0]}-{route.name}")
    Utilities(app)
    assert app.openapi()["paths"]["/time/utc"]["get"]["operationId"] == "utilities-get_system_date"


# One interpreter, started in the first zone, then moved through the others.
OTHER_ZONES = """
import json, os, sys, time
from fastapi import FastAPI
from fastapi.testclient import TestClient
from vonta_shared._utilities import Utilities
app = FastAPI()
Utilities(app)
seen = []
with TestClient(app) as client:
    for zone in sys.argv[1:]:
        os.environ["TZ"] = zone
        time.tzset()
        seen.append([client.get("/time/utc").json(), time.strftime("%z")])
print(json.dumps(seen))
"""

ZONES = ["America/New_York", "Asia/Kolkata", "Pacific/Kiritimati"]


def test_time_route_is_utc_in_other_local_zones(workdir):
    seen = run_json(OTHER_ZONES, workdir, clean_environment(TZ=ZONES[0]), args=ZONES)
    offsets = [offset for _, offset in seen]
    assert "+0000" not in offsets and len(set(offsets)) == len(ZONES)
    for answer, _ in seen:
        assert_naive_utc_now(answer)


@pytest.mark.parametrize("obj", [0, 2**100, "", "x" * 1000, [], list(range(50)), {}, object(), b"\0" * 10])
def test_size_of_is_the_interpreter_size(utilities, obj):
    assert utilities.size_of(obj) == sys.getsizeof(obj)


def test_name_slug_is_the_slug_of_a_fake_name(utilities):
    utilities._fake.seed_instance(2024)
    twin = Faker()
    twin.seed_instance(2024)
    for _ in range(20):
        slug = utilities.get_name_slug()
        assert slug == slugify(twin.name())
        assert re.fullmatch(r"[a-z0-9]+(-[a-z0-9]+)+", slug)


def test_lagom_builds_utilities_and_config(app):
    container = Container()
    container[FastAPI] = app
    built = container[Utilities]
    assert isinstance(built, Utilities)
    assert time_route(app)[0].endpoint == built.get_system_date
    record = container[Config]
    assert isinstance(record, Config)
    assert record == Config()
