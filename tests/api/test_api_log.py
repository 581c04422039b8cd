"""The log query route: filters, oldest-first order, the row limit, its
parameter errors, and a large answer that leaves the server free. Entries are dated long ago, so they are the oldest of
whatever else the log of this process holds."""
import datetime as dt
import json
import random
import threading
import time

import httpx
import pytest
import sqlalchemy as sa

from api_helpers import run_scenario

BULK = 250
RECORD = "rec-log-A"
START = dt.datetime(1900, 1, 1)


def entry(i: int, when: dt.datetime, vonta_id=None, for_display=None) -> dict:
    return {"id": f"test-log-{i:06d}", "datetime": when, "text": f"entry {i}", "log_level": 20, "vonta_id": vonta_id,
            "for_display": for_display}


@pytest.fixture(scope="module")
def logged(engine):
    bulk = [entry(i, START + dt.timedelta(minutes=i), for_display=[True, False, None][i % 3]) for i in range(BULK)]
    displays = [True, False, None, False, True, None, False]
    record = [entry(1000 + i, dt.datetime(1950, 1, 1) + dt.timedelta(days=i), RECORD, displays[i])
              for i in range(len(displays))]
    rows = bulk + record
    random.Random(7).shuffle(rows)  # stored out of date order
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) "
                                   "VALUES (:id, :datetime, :text, :log_level, :vonta_id, :for_display)"), rows)
    yield {"bulk": bulk, "record": record}
    with engine.begin() as connection:
        connection.execute(sa.text("DELETE FROM log WHERE id LIKE 'test-log-%'"))


def texts(entries):
    return [e["text"] for e in entries]


@pytest.mark.parametrize("params", [{}, {"max_records": 0}, {"vonta_id": ""}, {"vonta_id": "", "max_records": 0}])
def test_default_limit_gives_the_200_oldest_first(client, logged, params):
    response = client.get("/log", params=params)
    assert response.status_code == 200
    assert response.headers["content-type"] == "text/javascript; charset=utf-8"
    assert texts(response.json()) == [f"entry {i}" for i in range(200)]


def test_entries_carry_their_stored_columns(client, logged):
    (first,) = client.get("/log", params={"max_records": 1}).json()
    assert first["text"] == "entry 0" and first["id"] == "test-log-000000"
    assert first["log_level"] == 20 and first["vonta_id"] is None and first["for_display"] is True
    assert dt.datetime.fromisoformat(first["datetime"]) == START


def test_the_answer_is_the_frameworks_encoding_of_the_entries(client, logged, engine):
    from fastapi.encoders import jsonable_encoder
    from fastapi.responses import JSONResponse
    from sqlalchemy.orm import Session
    from vonta_shared.types import LogEntry

    odd = entry(2000, dt.datetime(1960, 5, 6, 7, 8, 9, 123456), "rec-log-odd", True)
    odd["text"] = 'zürich "quoted" \\ back\nslash\t\x01 ☃ \U0001f600'
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) "
                                   "VALUES (:id, :datetime, :text, :log_level, :vonta_id, :for_display)"), [odd])
    try:
        for vonta_id in (RECORD, "rec-log-odd"):
            answer = client.get("/log", params={"vonta_id": vonta_id})
            with Session(engine) as session:
                query = session.query(LogEntry).filter(LogEntry.vonta_id == vonta_id).order_by(LogEntry.datetime)
                expected = JSONResponse(jsonable_encoder(query.all())).body
            assert json.loads(answer.content) == json.loads(expected)
            assert len(answer.content) == len(expected)  # the same text, keys in the table's order
            assert list(json.loads(answer.content)[0]) == [c.name for c in LogEntry.__table__.columns]
    finally:
        with engine.begin() as connection:
            connection.execute(sa.text("DELETE FROM log WHERE id = 'test-log-002000'"))


def test_an_answer_of_many_pieces_is_the_frameworks_encoding_too(client, engine):
    from fastapi.encoders import jsonable_encoder
    from fastapi.responses import JSONResponse
    from sqlalchemy.orm import Session
    from vonta_shared.types import LogEntry

    many = [entry(3000 + i, dt.datetime(1970, 1, 1) + dt.timedelta(seconds=i), "rec-log-many", [True, None][i % 2])
            for i in range(2500)]  # more than one piece of the encoding
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) "
                                   "VALUES (:id, :datetime, :text, :log_level, :vonta_id, :for_display)"), many)
    try:
        answer = client.get("/log", params={"vonta_id": "rec-log-many", "max_records": 5000})
        with Session(engine) as session:
            query = session.query(LogEntry).filter(LogEntry.vonta_id == "rec-log-many").order_by(LogEntry.datetime)
            expected = JSONResponse(jsonable_encoder(query.all())).body
    finally:
        with engine.begin() as connection:
            connection.execute(sa.text("DELETE FROM log WHERE vonta_id = 'rec-log-many'"))
    assert answer.status_code == 200 and answer.headers["content-type"] == "text/javascript; charset=utf-8"
    assert int(answer.headers["content-length"]) == len(answer.content) == len(expected)
    assert json.loads(answer.content) == json.loads(expected)  # the same text up to the order of keys


@pytest.mark.parametrize("params, expected", [
    ({"vonta_id": RECORD}, [1000, 1001, 1002, 1003, 1004, 1005, 1006]),
    ({"vonta_id": RECORD, "max_records": 5}, [1000, 1001, 1002, 1003, 1004]),
    ({"vonta_id": RECORD, "for_display": "false"}, [1001, 1003, 1006]),
    ({"vonta_id": RECORD, "for_display": "true"}, [1000, 1004]),
    ({"vonta_id": RECORD, "for_display": "true", "max_records": 1}, [1000]),
    ({"vonta_id": "no-such-record"}, []),
])
def test_filters_order_and_cut(client, logged, params, expected):
    response = client.get("/log", params=params)
    assert response.status_code == 200
    assert texts(response.json()) == [f"entry {i}" for i in expected]


def test_for_display_filter_over_the_whole_log(client, logged):
    shown = client.get("/log", params={"for_display": "false", "max_records": 10}).json()
    assert [e["for_display"] for e in shown] == [False] * 10
    assert texts(shown) == [f"entry {i}" for i in range(1, 30, 3)]


@pytest.mark.parametrize("value", [-1, -5, -(2 ** 63), 2 ** 63, -(2 ** 63) - 1, 10 ** 30])
def test_limit_below_1_or_beyond_64_bits_is_a_400(client, logged, value):
    response = client.get("/log", params={"max_records": str(value)})
    assert response.status_code == 400
    assert response.json() == {"message": "max_records must be between 1 and 9223372036854775807 on this database, "
                                          f"got {value}"}


def test_largest_64_bit_limit_is_accepted(client, logged):
    response = client.get("/log", params={"vonta_id": RECORD, "max_records": str(2 ** 63 - 1)})
    assert response.status_code == 200 and len(response.json()) == 7


@pytest.mark.parametrize("params", [{"max_records": "many"}, {"max_records": "1.5"}, {"for_display": "maybe"}])
def test_malformed_parameters_are_validation_errors(client, params):
    assert client.get("/log", params=params).status_code == 422


def test_negative_and_oversized_limits_are_one_400_on_every_server(database_url, tmp_path):
    answers = run_scenario("log_limits", tmp_path, DB_ENGINE_URL=database_url)
    assert answers["2"] == [200, ["entry 0", "entry 1"]]
    assert answers["0"] == [200, ["entry 0", "entry 1", "entry 2"]]  # the default limit
    assert answers[str(2 ** 63 - 1)] == [200, ["entry 0", "entry 1", "entry 2"]]
    # The same answer whatever the database (SQLite alone would take a negative LIMIT).
    for value in ("-1", str(-(2 ** 63)), str(2 ** 63)):
        assert answers[value] == [400, {"message": "max_records must be between 1 and 9223372036854775807 "
                                                   f"on this database, got {value}"}]


SLOW_ROWS = 30_000


@pytest.fixture
def large_served_log(server):
    """SLOW_ROWS entries of one record in the served database, a few MB of answer."""
    engine = sa.create_engine(f"sqlite+pysqlite:///{server.db_path}")
    rows = [{"id": f"slow-log-{i:06d}", "datetime": START + dt.timedelta(seconds=i), "text": f"slow {i} " + "x" * 100,
             "log_level": 20, "vonta_id": "rec-slow-log", "for_display": None} for i in range(SLOW_ROWS)]
    with engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO log (id, datetime, text, log_level, vonta_id, for_display) "
                                   "VALUES (:id, :datetime, :text, :log_level, :vonta_id, :for_display)"), rows)
    yield "rec-slow-log"
    with engine.begin() as connection:
        connection.execute(sa.text("DELETE FROM log WHERE vonta_id = 'rec-slow-log'"))
    engine.dispose()


def test_a_large_log_in_flight_leaves_the_server_free(server, large_served_log):
    result = {}

    def large():
        with httpx.Client(base_url=server.url, timeout=120) as c:
            began = time.perf_counter()
            result["response"] = c.get("/log", params={"vonta_id": large_served_log, "max_records": SLOW_ROWS})
            result["seconds"] = time.perf_counter() - began

    latencies = []
    with httpx.Client(base_url=server.url, timeout=30) as c:
        c.get("/hello/warm")
        reader = threading.Thread(target=large)
        reader.start()
        time.sleep(0.05)
        while reader.is_alive():
            began = time.perf_counter()
            assert c.get("/hello/x").json() == {"Hello": "x"}
            latencies.append(time.perf_counter() - began)
            time.sleep(0.005)
        reader.join()
    answer = result["response"]
    assert answer.status_code == 200 and answer.headers["content-type"] == "text/javascript; charset=utf-8"
    assert int(answer.headers["content-length"]) == len(answer.content)
    assert texts(answer.json()) == [f"slow {i} " + "x" * 100 for i in range(SLOW_ROWS)]
    # The query, loading and encoding of the log take a while (a few tenths
    # of a second at least); on the event loop /hello/x waited that long.
    assert len(latencies) >= 3, (result["seconds"], latencies)
    under = sum(latency < 0.1 for latency in latencies)
    assert under >= 0.9 * len(latencies) and max(latencies) < 1.0, sorted(latencies)[-10:]
