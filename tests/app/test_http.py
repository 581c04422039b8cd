"""The package's server as an application runs it: the content-type relabelling
of every answer, basic authentication from environment settings, and the two
static sites, all through a real server in a separate process."""

import base64

import pytest


@pytest.mark.parametrize(
    "case, sent",
    [
        ("json", "text/javascript; charset=utf-8"),
        ("json-charset", "application/json; charset=utf-8"),
        ("json-capitals", "APPLICATION/JSON"),
        ("text", "text/plain"),
        ("none", None),
    ],
)
def test_only_exact_application_json_is_relabelled(probe_server, http, case, sent):
    answer = http.get(f"{probe_server}/probe/content-type/{case}")
    assert answer.status_code == 200
    assert answer.headers.get("content-type") == sent
    assert answer.content == b'{"case": "%s"}' % case.encode()


@pytest.mark.parametrize(
    "path, status",
    [
        ("/probe/dict", 200),  # a route's JSON result
        ("/openapi.json", 200),  # the framework's API description
        ("/no/such/route", 404),  # the framework's error answer
        ("/time/utc", 200),
    ],
)
def test_json_answers_leave_as_text_javascript(probe_server, http, path, status):
    answer = http.get(probe_server + path)
    assert answer.status_code == status
    assert answer.headers["content-type"] == "text/javascript; charset=utf-8"
    answer.json()  # the body is untouched JSON


def test_operation_ids_in_the_api_description(probe_server, http):
    paths = http.get(f"{probe_server}/openapi.json").json()["paths"]
    assert paths["/time/utc"]["get"]["operationId"] == "utilities-get_system_date"
    assert paths["/probe/dict"]["get"]["operationId"] == "probe-plain_result"


def test_cross_origin_answers_carry_no_credentials_permission(probe_server, http):
    answer = http.options(
        f"{probe_server}/probe/dict",
        headers={"Origin": "https://elsewhere.example", "Access-Control-Request-Method": "GET"},
    )
    assert answer.status_code == 200
    assert answer.headers["access-control-allow-origin"] == "*"
    assert "access-control-allow-credentials" not in answer.headers
    simple = http.get(f"{probe_server}/probe/dict", headers={"Origin": "https://elsewhere.example"})
    assert simple.headers["access-control-allow-origin"] == "*"
    assert "access-control-allow-credentials" not in simple.headers


def basic(user: str, password: str) -> dict:
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def test_numeric_password_from_the_environment_is_accepted(probe_server, http):
    # VONTA_APP_AUTH_PASSWORD=1234 reaches the settings as the number 1234.
    answer = http.get(f"{probe_server}/probe/me", headers=basic("alice", "1234"))
    assert answer.status_code == 200
    assert answer.json() == {"username": "alice"}


@pytest.mark.parametrize("user, password", [("alice", "12345"), ("bob", "1234"), ("", "")])
def test_wrong_credentials_from_the_environment_are_refused(probe_server, http, user, password):
    answer = http.get(f"{probe_server}/probe/me", headers=basic(user, password))
    assert answer.status_code == 401
    assert answer.json() == {"detail": "Incorrect email or password"}
    assert answer.headers["www-authenticate"] == "Basic"


@pytest.mark.parametrize("site, marker", [("/app/", "<main id=\"panels\">"), ("/apidocs/", "swagger-ui-bundle.js")])
def test_static_sites_are_served_without_credentials(probe_server, http, site, marker):
    answer = http.get(probe_server + site)
    assert answer.status_code == 200
    assert marker in answer.text
    redirected = http.get(probe_server + site.rstrip("/"), follow_redirects=True)
    assert redirected.status_code == 200 and marker in redirected.text


@pytest.mark.parametrize(
    "path", ["/app/app.js", "/app/app.css", "/app/panels.js", "/apidocs/swagger-ui-bundle.js", "/apidocs/init.js"]
)
def test_site_files_are_there(probe_server, http, path):
    assert http.get(probe_server + path).status_code == 200
