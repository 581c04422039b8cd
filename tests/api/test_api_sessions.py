"""One database session per request: opened by get_db, closed after the
answer and after an error, never committed by the dependency."""
import inspect

import pytest
import sqlalchemy as sa
from fastapi import Depends
from sqlalchemy.orm import Session


@pytest.fixture
def connections(engine):
    """Counts connections taken from the engine's pool and not yet returned."""
    state = {"out": 0}

    def checkout(*_):
        state["out"] += 1

    def checkin(*_):
        state["out"] -= 1

    sa.event.listen(engine, "checkout", checkout)
    sa.event.listen(engine, "checkin", checkin)
    yield state
    sa.event.remove(engine, "checkout", checkout)
    sa.event.remove(engine, "checkin", checkin)


def test_get_db_is_a_generator_dependency(api):
    assert inspect.isgeneratorfunction(api.get_db)
    assert list(inspect.signature(api.get_db).parameters) == []
    maker = api._api_shared.SessionLocal
    assert maker.kw["autocommit"] is False and maker.kw["autoflush"] is False


def test_each_use_gets_its_own_session_and_closing_returns_the_connection(api, connections):
    first, second = api.get_db(), api.get_db()
    a, b = next(first), next(second)
    assert isinstance(a, Session) and isinstance(b, Session) and a is not b
    a.execute(sa.text("SELECT 1"))
    b.execute(sa.text("SELECT 1"))
    assert connections["out"] == 2
    first.close()
    with pytest.raises(StopIteration):
        next(second)
    assert connections["out"] == 0


def test_an_error_thrown_in_closes_the_session_and_comes_back_unchanged(api, connections):
    dependency = api.get_db()
    session = next(dependency)
    session.execute(sa.text("SELECT 1"))
    error = LookupError("from the handler")
    with pytest.raises(LookupError) as raised:
        dependency.throw(error)
    assert raised.value is error
    assert connections["out"] == 0


@pytest.mark.parametrize("method, path, kwargs, status", [
    ("post", "/data/upload", {"files": {"file": ("a.csv", b"x,y\n1,2\n", "text/csv")}}, 200),
    ("post", "/data/upload", {"files": {"file": ("a.txt", b"x", "text/plain")}}, 400),
    ("post", "/data/upload", {}, 422),
    ("get", "/data/b-NOSUCH/columns", {}, 404),
    ("get", "/log", {"params": {"max_records": 3}}, 200),
    ("get", "/log", {"params": {"max_records": 2 ** 64}}, 400),
])
def test_every_request_returns_its_connection(client, connections, method, path, kwargs, status):
    response = getattr(client, method)(path, **kwargs)
    assert response.status_code == status
    assert connections["out"] == 0


def test_rows_added_before_an_error_are_not_stored(client, extra_routes, api, blob_rows, connections):
    from vonta_shared.types import Blob

    made = {}

    def adds_then_fails(session: Session = Depends(api.get_db)):
        blob = Blob(filename="never.csv", data=[1])
        made["id"] = blob.id
        session.add(blob)
        session.flush()
        raise ValueError("changed my mind")

    extra_routes.add_api_route("/test-only/adds-then-fails", adds_then_fails, tags=["test"])
    response = client.get("/test-only/adds-then-fails")
    assert (response.status_code, response.json()) == (400, {"message": "changed my mind"})
    assert blob_rows("id = :id", id=made["id"]) == []
    assert connections["out"] == 0


def test_committed_upload_stays_stored_after_its_session_closed(client, blob_rows):
    answer = client.post("/data/upload", files={"file": ("kept.csv", b"a\n1\n", "text/csv")}).json()
    assert [row["filename"] for row in blob_rows("id = :id", id=answer["id"])] == ["kept.csv"]
