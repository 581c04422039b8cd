"""GET /log writes its entries itself rather than through the framework's generic encoder.
For values that JSON cannot hold as they are (NaN and infinite floats, integers past
64 bits, lone surrogates, control characters) its answer is compared byte for byte with
the framework's own: a route of the same application that returns the same entries and
names no response model. The entries are the ones a request's session holds, with the
value put in as if it had been loaded."""
import datetime as dt

import numpy as np
import pytest
import sqlalchemy as sa
from fastapi.testclient import TestClient

CONTROLS = "".join(map(chr, range(32))) + "\x7f\x80\x9f\u2028\u2029\ufeff"

# The value, and the status both answers have: 400 where JSON cannot hold the value (the
# application answers a ValueError, here the encoder's, with its message).
HOSTILE = [
    ("log_level", float("nan"), 400),
    ("log_level", float("inf"), 400),
    ("log_level", float("-inf"), 400),
    ("log_level", np.float64("nan"), 400),
    ("log_level", 2**64 + 1, 200),
    ("log_level", -(2**100), 200),
    ("log_level", 1.5e300, 200),
    ("log_level", np.float64(2.5), 200),
    ("text", "\ud800", 400),
    ("text", "low \udfff in the middle", 400),
    ("text", "pair \U0001f600 and \ud83d\ude00 as two", 400),
    ("text", CONTROLS, 200),
    ("text", "\x00", 200),
    ("vonta_id", None, 200),
    ("group", "\u0000\u001f\"\\/", 200),
]


@pytest.fixture
def stored(engine):
    """Two entries of a record of their own, one of them to be given the hostile value."""
    rows = [{"id": f"test-enc-{i}", "datetime": dt.datetime(1901, 1, 1, 0, i), "text": f"plain {i}", "log_level": 20,
             "vonta_id": "rec-enc", "for_display": i == 0} for i in range(2)]
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) "
                                   "VALUES (:id, :datetime, :text, :log_level, :vonta_id, :for_display)"), rows)
    yield
    with engine.begin() as connection:
        connection.execute(sa.text("DELETE FROM log WHERE id LIKE 'test-enc-%'"))


def held_entries(engine, field, value):
    """A session that holds the record's entries, the second with `value` in `field`."""
    from vonta_shared.types import LogEntry

    session = sa.orm.Session(engine, autoflush=False)
    entries = session.query(LogEntry).filter(LogEntry.vonta_id == "rec-enc").order_by(LogEntry.datetime).all()
    sa.orm.attributes.set_committed_value(entries[1], field, value)
    return session, entries


@pytest.mark.parametrize("field, value, status", HOSTILE, ids=[f"{f}={v!r}"[:40] for f, v, _ in HOSTILE])
def test_the_log_answer_is_the_frameworks_byte_for_byte(api, client, extra_routes, engine, stored, field, value,
                                                        status):
    app_api = extra_routes
    framework_session, framework_entries = held_entries(engine, field, value)

    @app_api.get("/test-log-framework", response_model=None, tags=["test"])
    def framework_answer():
        return framework_entries

    ours_session, _ = held_entries(engine, field, value)
    app_api.dependency_overrides[api._api_shared.get_db] = lambda: ours_session
    plain_client = TestClient(app_api, raise_server_exceptions=False)
    try:
        ours = plain_client.get("/log", params={"vonta_id": "rec-enc"})
    finally:
        app_api.dependency_overrides.clear()
        ours_session.close()
    try:
        theirs = plain_client.get("/test-log-framework")
    finally:
        framework_session.close()
    assert (ours.status_code, ours.headers["content-type"], ours.content) == (
        theirs.status_code, theirs.headers["content-type"], theirs.content)
    assert ours.status_code == status
    if status == 200:  # the held value was written, as the framework writes it
        assert [e["text"] for e in ours.json()][:1] == ["plain 0"]
        assert ours.json()[1][field] == value
