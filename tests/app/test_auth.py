"""HTTP basic authentication against the settings, through a real server:
a protected route and a protected static-file site."""

import asyncio
import base64
import hmac

import httpx
import pytest
from fastapi import Depends, FastAPI
from starlette.staticfiles import StaticFiles
from starlette.testclient import TestClient
from starlette.websockets import WebSocketDisconnect

from vonta_shared._app import App
from vonta_shared._app._auth_static_files import AuthStaticFiles, security, verify_username
from vonta_shared._config import Config, _settings

from app_helpers import free_port

USER, PASSWORD = "alice@example.com", "s3cret-Password"


def basic(user: str, password: str, encoding: str = "utf-8") -> dict:
    token = base64.b64encode(f"{user}:{password}".encode(encoding)).decode()
    return {"Authorization": f"Basic {token}"}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("private")
    (root / "index.html").write_text("<p>private index</p>")
    (root / "report.csv").write_bytes(b"a,b\n1,2\n")
    return root


@pytest.fixture(scope="module")
def site_api(folder):
    api = FastAPI()

    @api.get("/me", tags=["test"])
    async def me(username: str = Depends(verify_username)):
        return {"username": username}

    api.mount("/private", AuthStaticFiles(directory=folder, html=True), name="private")
    api.mount("/public", StaticFiles(directory=folder, html=True), name="public")
    return api


@pytest.fixture(scope="module")
def url(site_api):
    config = Config()
    config.APP_HOST, config.APP_PORT = "127.0.0.1", free_port()
    app = App(site_api, config)
    app.start()
    yield app.root_url()
    app.stop()


@pytest.fixture
def accepted():
    """Sets the accepted pair in the settings source; restores it afterwards."""
    keys = ("APP_AUTH_USERNAME", "APP_AUTH_PASSWORD")
    saved = {k: _settings.get(k) for k in keys}

    def configure(user=USER, password=PASSWORD):
        for key, value in zip(keys, (user, password)):
            if value is None:
                _settings.unset(key)
            else:
                _settings.set(key, value)

    configure()
    yield configure
    configure(*(saved[k] for k in keys))


def test_accepted_pair_answers_the_user_name(url, http, accepted):
    answer = http.get(f"{url}/me", headers=basic(USER, PASSWORD))
    assert answer.status_code == 200
    assert answer.json() == {"username": USER}


@pytest.mark.parametrize(
    "user, password",
    [
        (USER, "wrong"),
        ("mallory@example.com", PASSWORD),
        ("mallory@example.com", "wrong"),
        (USER.upper(), PASSWORD),
        (USER, PASSWORD.upper()),
        (USER, PASSWORD + " "),
        (USER, ""),
    ],
)
def test_wrong_credentials_are_refused(url, http, accepted, user, password):
    answer = http.get(f"{url}/me", headers=basic(user, password))
    assert answer.status_code == 401
    assert answer.json() == {"detail": "Incorrect email or password"}
    assert answer.headers["www-authenticate"] == "Basic"
    assert answer.headers["content-type"] == "application/json"  # no root middleware on this app


@pytest.mark.parametrize(
    "user, password, encoding, status",
    [
        ("jürgen", "pässwörd", "utf-8", 200),
        ("jürgen", "pässwörd", "latin-1", 200),  # not valid UTF-8: read as Latin-1
        ("jürgen", "passwörd", "utf-8", 401),
        ("jurgen", "pässwörd", "utf-8", 401),
        ("jürgen", "pässwörd", "utf-16", 401),
    ],
)
def test_non_ascii_credentials_are_read_as_utf8_then_latin1(url, http, accepted, user, password, encoding, status):
    accepted("jürgen", "pässwörd")
    answer = http.get(f"{url}/me", headers=basic(user, password, encoding))
    assert answer.status_code == status
    assert answer.json() == ({"username": "jürgen"} if status == 200 else {"detail": "Incorrect email or password"})


@pytest.mark.parametrize(
    "headers",
    [
        {},
        {"Authorization": "Bearer abc"},
        {"Authorization": "Basic !!!not-base64"},
        {"Authorization": "Basic " + base64.b64encode(b"no-colon").decode()},
        {"Authorization": "Basic " + base64.b64encode("jürgen-no-colon".encode()).decode()},
        {"Authorization": "Basic " + base64.b64encode(b"\xff\xfe\xfd").decode()},
        {"Authorization": b"Basic \xfc\xfc\xfc=="},  # not base64, not even ASCII
        {"Authorization": "Basic"},
    ],
)
def test_missing_or_unreadable_credentials_are_refused_by_the_extractor(url, http, accepted, headers):
    answer = http.get(f"{url}/me", headers=headers)
    assert answer.status_code == 401
    assert answer.headers["www-authenticate"] == "Basic"
    assert answer.json()["detail"] != "Incorrect email or password"


@pytest.mark.parametrize(
    "user, password, sent",
    [
        (USER, None, (USER, "")),  # password unset: even an empty one is refused
        (USER, "", (USER, "")),
        (None, PASSWORD, ("", PASSWORD)),
        ("", PASSWORD, ("", PASSWORD)),
    ],
)
def test_nothing_is_accepted_while_the_pair_is_not_configured(url, http, accepted, user, password, sent):
    accepted(user, password)
    answer = http.get(f"{url}/me", headers=basic(*sent))
    assert answer.status_code == 401
    assert answer.json() == {"detail": "Incorrect email or password"}


@pytest.mark.parametrize("user, password, login", [(4711, 1234, ("4711", "1234")), ("bob", 12.5, ("bob", "12.5"))])
def test_non_text_settings_compare_by_their_text_form(url, http, accepted, user, password, login):
    accepted(user, password)
    assert http.get(f"{url}/me", headers=basic(*login)).json() == {"username": login[0]}
    assert http.get(f"{url}/me", headers=basic(login[0], "0")).status_code == 401


def test_settings_are_read_at_every_check(url, http, accepted):
    assert http.get(f"{url}/me", headers=basic(USER, PASSWORD)).status_code == 200
    accepted(USER, "rotated")
    assert http.get(f"{url}/me", headers=basic(USER, PASSWORD)).status_code == 401
    assert http.get(f"{url}/me", headers=basic(USER, "rotated")).status_code == 200


@pytest.mark.parametrize("user, password", [("mallory", PASSWORD), (USER, "wrong"), ("mallory", "wrong")])
def test_both_comparisons_are_always_made(url, http, accepted, monkeypatch, user, password):
    compared = []
    original = hmac.compare_digest

    def recording(a, b):
        compared.append((type(a), type(b)))
        return original(a, b)

    monkeypatch.setattr(hmac, "compare_digest", recording)
    assert http.get(f"{url}/me", headers=basic(user, password)).status_code == 401
    assert compared == [(bytes, bytes), (bytes, bytes)]


@pytest.mark.parametrize("path, body", [("/report.csv", b"a,b\n1,2\n"), ("/", b"<p>private index</p>")])
def test_auth_static_files_serve_only_with_credentials(url, http, accepted, path, body):
    refused = http.get(f"{url}/private{path}")
    assert refused.status_code == 401
    assert refused.headers["www-authenticate"] == "Basic"
    wrong = http.get(f"{url}/private{path}", headers=basic(USER, "wrong"))
    assert wrong.status_code == 401
    assert wrong.json() == {"detail": "Incorrect email or password"}
    served = http.get(f"{url}/private{path}", headers=basic(USER, PASSWORD))
    public = http.get(f"{url}/public{path}")
    assert served.status_code == public.status_code == 200
    assert served.content == public.content == body
    assert served.headers["content-type"] == public.headers["content-type"]


def test_auth_static_files_takes_the_base_options(folder):
    site = AuthStaticFiles(directory=folder, html=True, check_dir=True)
    assert isinstance(site, StaticFiles)
    assert site.html is True and str(site.directory) == str(folder)
    with pytest.raises(RuntimeError):
        AuthStaticFiles(directory=folder / "missing")


def test_websocket_to_a_protected_site_is_closed_and_the_app_goes_on(site_api, accepted):
    with TestClient(site_api) as client:
        with pytest.raises(WebSocketDisconnect) as closed:
            with client.websocket_connect("/private/report.csv", headers=basic(USER, PASSWORD)):
                pass
        assert closed.value.code == 1008
        assert client.get("/private/report.csv", headers=basic(USER, PASSWORD)).status_code == 200


def test_other_connection_kinds_get_nothing(folder):
    site = AuthStaticFiles(directory=folder)
    sent = []

    async def receive():
        return {"type": "lifespan.startup"}

    async def send(message):
        sent.append(message)

    assert asyncio.run(site({"type": "lifespan"}, receive, send)) is None
    assert sent == []


def test_extractor_is_a_plain_basic_scheme():
    assert security.realm is None and security.auto_error is True
    assert verify_username.__annotations__["request"].__name__ == "Request"
