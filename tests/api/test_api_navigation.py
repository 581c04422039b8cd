"""Navigation and utility routes: ids, slugs, redirect, greeting, current
user, and the application-wide answer to a ValueError."""
import base64
import re

import pytest

ID = re.compile(r"^[23456789ABCDEFGHIJKLMNPQRSTVWXYZ]{8,16}$")
SLUG = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)*$")


def basic(user: str, password: str) -> dict:
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return {"Authorization": "Basic " + token}


@pytest.mark.parametrize("query", ["", "?next=/elsewhere", "?a=1&b=2"])
def test_root_redirects_to_app_whatever_the_query(client, query):
    response = client.get("/" + query, follow_redirects=False)
    assert response.status_code == 307
    assert response.headers["location"] == "/app"
    assert response.content == b""


@pytest.mark.parametrize("segment, name", [("World", "World"), ("J%C3%BCrgen", "Jürgen"), ("a%20b", "a b"),
                                           ("%3Cb%3E", "<b>")])
def test_hello_answers_the_decoded_name(client, segment, name):
    response = client.get("/hello/" + segment)
    assert response.status_code == 200
    assert response.json() == {"Hello": name}
    assert response.headers["content-type"] == "text/javascript; charset=utf-8"


@pytest.mark.parametrize("path", ["/hello/", "/hello/a/b"])
def test_hello_without_one_segment_is_not_found(client, path):
    assert client.get(path).status_code == 404


def test_say_hello_called_directly(api):
    import asyncio

    assert asyncio.run(api.say_hello()) == {"Hello": "World"}
    assert asyncio.run(api.say_hello("Ada")) == {"Hello": "Ada"}


def test_new_ids_are_short_distinct_record_ids(client):
    first, second = (client.get("/id/new") for _ in range(2))
    assert first.status_code == second.status_code == 200
    assert ID.match(first.json()) and ID.match(second.json())
    assert first.json() != second.json()


def test_new_name_slug_is_lower_case_words(client):
    response = client.get("/name/new")
    assert response.status_code == 200
    assert SLUG.match(response.json())


def test_me_with_the_configured_credentials(client, credentials):
    user, password = credentials
    response = client.get("/me", headers=basic(user, password))
    assert response.status_code == 200
    assert response.json() == {"username": user}


@pytest.mark.parametrize("user, password", [("ada", "wrong"), ("bob", "s3cret-Pass"), ("ADA", "s3cret-Pass"),
                                            ("ada", "S3CRET-PASS"), ("", "")])
def test_me_refuses_wrong_credentials(client, credentials, user, password):
    response = client.get("/me", headers=basic(user, password))
    assert response.status_code == 401
    assert response.json() == {"detail": "Incorrect email or password"}
    assert response.headers["www-authenticate"] == "Basic"


def test_me_without_credentials_is_refused_by_the_extractor(client, credentials):
    response = client.get("/me")
    assert response.status_code == 401
    assert response.json()["detail"] != "Incorrect email or password"


class Opaque:
    def __str__(self):
        return "opaque thing"


@pytest.mark.parametrize("args, message", [
    (("plain text",), "plain text"),
    (("first", "second"), "first"),
    ((), ""),
    (({"k": [1, 2]},), {"k": [1, 2]}),
    ((Opaque(),), "opaque thing"),
    ((float("nan"),), "nan"),
])
def test_value_error_becomes_400_with_its_first_argument(client, extra_routes, args, message):
    def fails():
        raise ValueError(*args)

    extra_routes.add_api_route("/test-only/value-error", fails, tags=["test"])
    response = client.get("/test-only/value-error")
    assert response.status_code == 400
    assert response.json() == {"message": message}
    assert response.headers["content-type"] == "text/javascript; charset=utf-8"


def test_value_error_subclass_and_dependency_errors_are_answered_too(client, extra_routes):
    from fastapi import Depends

    class Special(ValueError):
        pass

    def broken_dependency():
        raise Special("from a dependency")

    def handler(value=Depends(broken_dependency)):
        return value

    extra_routes.add_api_route("/test-only/dependency", handler, tags=["test"])
    response = client.get("/test-only/dependency")
    assert (response.status_code, response.json()) == (400, {"message": "from a dependency"})


def test_handlers_are_plain_functions_with_their_descriptions(api):
    import inspect

    assert inspect.iscoroutinefunction(api.app_redirect)
    assert inspect.iscoroutinefunction(api.say_hello)
    assert not inspect.iscoroutinefunction(api.get_current_user)
    assert inspect.iscoroutinefunction(api._api.value_error_exception_handler)
    assert list(inspect.signature(api._api.value_error_exception_handler).parameters) == ["request", "exc"]
    assert inspect.signature(api.say_hello).parameters["name"].default == "World"
