"""Non-ASCII text through a client that decodes text/* as ISO-8859-1 unless
the answer names its encoding (requests does): every JSON answer of a real
server says UTF-8, so user names, log texts, column names, error messages
and the static sites' JSON files arrive as they were written."""
import datetime as dt

import pytest
import requests
import sqlalchemy as sa

from api_helpers import Server

JSON_TYPE = "text/javascript; charset=utf-8"
USER, PASSWORD = "jürgen", "pässwörd"  # requests sends a str pair as ISO-8859-1
LOG_TEXT = "Grüße aus Zürich ☃ \U0001f600"
PEOPLE = '{"name": "Zoë Ångström"}'


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    folder = tmp_path_factory.mktemp("charset")
    site = folder / "site"
    site.mkdir()
    (site / "index.html").write_text("<p>site</p>", encoding="utf-8")
    (site / "people.json").write_text(PEOPLE, encoding="utf-8")
    server = Server(folder, APP_AUTH_USERNAME=USER, APP_AUTH_PASSWORD=PASSWORD, APP_PATH=str(site),
                    SHOW_CONSOLE_OUTPUT="false")
    yield server
    server.stop()


def decoded(answer: requests.Response, status: int):
    assert answer.status_code == status, answer.content
    assert answer.headers["content-type"] == JSON_TYPE
    assert answer.encoding == "utf-8"
    assert answer.content.decode("utf-8") == answer.text
    return answer.json()


@pytest.mark.parametrize("auth", [(USER, PASSWORD), (USER.encode(), PASSWORD.encode())],
                         ids=["latin-1 header", "utf-8 header"])
def test_me_with_a_non_ascii_pair(served, auth):
    assert decoded(requests.get(f"{served.url}/me", auth=auth, timeout=30), 200) == {"username": USER}
    answer = requests.get(f"{served.url}/me", auth=(USER, "wrong"), timeout=30)
    assert decoded(answer, 401) == {"detail": "Incorrect email or password"}


def test_log_text_with_non_ascii_letters(served):
    requests.get(f"{served.url}/log", timeout=30).raise_for_status()  # the server has made its tables
    engine = sa.create_engine(f"sqlite+pysqlite:///{served.db_path}")
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) "
                                   "VALUES ('charset-1', :when, :text, 20, 'rec-charset', 1)"),
                           {"when": dt.datetime(1900, 1, 1), "text": LOG_TEXT})
    engine.dispose()
    entries = decoded(requests.get(f"{served.url}/log", params={"vonta_id": "rec-charset"}, timeout=30), 200)
    assert [e["text"] for e in entries] == [LOG_TEXT]
    assert LOG_TEXT in requests.get(f"{served.url}/log", params={"vonta_id": "rec-charset"}, timeout=30).text


def test_upload_answers_and_errors_with_non_ascii_names(served):
    upload = f"{served.url}/data/upload"
    stored = decoded(requests.post(upload, files={"file": ("größe.csv", "größe,maß\n1,2\n".encode())}, timeout=30),
                     200)
    assert stored["column_names"] == ["größe", "maß"] and stored["filename"] == "größe.csv"
    columns = decoded(requests.get(f"{served.url}/data/{stored['id']}/columns", timeout=30), 200)
    assert columns == ["größe", "maß"]
    refused = requests.post(upload, files={"file": ("données", b"a,b\n1,2\n")}, timeout=30)
    assert decoded(refused, 400) == {"message": "Unsupported file type: données"}
    assert "données" in refused.text


@pytest.mark.parametrize("path, status, body", [
    ("/data/größe/columns", 404, {"detail": "Data with id größe not found"}),
    ("/data/%E2%98%83/columns", 404, {"detail": "Data with id \u2603 not found"}),
])
def test_error_bodies_naming_a_non_ascii_id(served, path, status, body):
    answer = requests.get(f"{served.url}{path}", timeout=30)
    assert decoded(answer, status) == body
    assert body["detail"] in answer.text


def test_json_files_of_the_static_site_and_the_api_description(served):
    assert decoded(requests.get(f"{served.url}/app/people.json", timeout=30), 200) == {"name": "Zoë Ångström"}
    description = decoded(requests.get(f"{served.url}/openapi.json", timeout=30), 200)
    assert "/me" in description["paths"]
