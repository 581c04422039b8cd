"""The API through the package's own server on 127.0.0.1: answers and their
content type on the wire, the redirect into the web application, uploads of
real files, and a slow log query that leaves the rest of the server free."""
import sqlite3
import threading
import time

import httpx
import pandas as pd
import pytest

from api_helpers import as_csv, as_json, as_parquet, as_pickle


@pytest.fixture(scope="module")
def http(server):
    with httpx.Client(base_url=server.url, timeout=30) as c:
        yield c


@pytest.mark.parametrize("path, status", [("/id/new", 200), ("/name/new", 200), ("/hello/there", 200),
                                          ("/data/upload/supported-types", 200), ("/log", 200), ("/me", 401),
                                          ("/data/b-NONE/columns", 404), ("/openapi.json", 200)])
def test_json_answers_leave_as_text_javascript(http, path, status):
    response = http.get(path)
    assert response.status_code == status
    assert response.headers["content-type"] == "text/javascript; charset=utf-8"


def test_redirect_leads_to_the_web_application(http):
    response = http.get("/", follow_redirects=True)
    assert response.status_code == 200
    assert str(response.url).endswith("/app/")
    assert "text/html" in response.headers["content-type"]
    assert 'id="panels"' in response.text and "panels.js" in response.text
    assert http.get("/app/panels.js").status_code == 200


def test_me_over_the_wire(http):
    assert http.get("/me", auth=("ada", "s3cret-Pass")).json() == {"username": "ada"}
    assert http.get("/me", auth=("ada", "nope")).json() == {"detail": "Incorrect email or password"}


@pytest.mark.parametrize("filename, make", [("s.csv", as_csv), ("s.json", as_json), ("s.parquet", as_parquet),
                                            ("s.pickle", as_pickle)])
def test_real_files_upload_and_their_columns_read_back(http, filename, make):
    answer = http.post("/data/upload", files={"file": (filename, make())}).json()
    assert answer["rows"] == 3 and answer["column_names"] == ["region", "units", "price"]
    assert http.get(f"/data/{answer['id']}/columns").json() == answer["column_names"]


def test_the_server_file_holds_the_uploaded_frame(server, http):
    answer = http.post("/data/upload", files={"file": ("s.csv", as_csv())}).json()
    row = sqlite3.connect(server.db_path).execute("SELECT filename, extension FROM blob WHERE id=?",
                                                   (answer["id"],)).fetchone()
    assert row == ("s.csv", "csv")


def test_a_blocked_log_query_does_not_stall_other_requests(server, http):
    lock = sqlite3.connect(server.db_path, isolation_level=None)
    lock.execute("BEGIN EXCLUSIVE")
    result = {}

    def query_log():
        result["response"] = http.get("/log", params={"max_records": 1})

    try:
        waiting = threading.Thread(target=query_log)
        waiting.start()
        time.sleep(0.5)
        assert waiting.is_alive(), "the log query should be waiting for the lock"
        started = time.monotonic()
        assert http.get("/hello/meanwhile", timeout=2).json() == {"Hello": "meanwhile"}
        assert http.get("/app/", timeout=2).status_code == 200
        assert time.monotonic() - started < 2
    finally:
        lock.execute("ROLLBACK")
        lock.close()
    waiting.join(timeout=30)
    assert result["response"].status_code == 200
