"""The log query route: filters, oldest-first order, the row limit, and its
parameter errors. Entries are dated long ago, so they are the oldest of
whatever else the log of this process holds."""
import datetime as dt
import json
import random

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


@pytest.mark.parametrize("params, expected", [
    ({"vonta_id": RECORD}, [1000, 1001, 1002, 1003, 1004, 1005, 1006]),
    ({"vonta_id": RECORD, "max_records": 5}, [1000, 1001, 1002, 1003, 1004]),
    ({"vonta_id": RECORD, "max_records": -1}, [1000, 1001, 1002, 1003, 1004, 1005, 1006]),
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


@pytest.mark.parametrize("value", [2 ** 63, -(2 ** 63) - 1, 10 ** 30])
def test_limit_beyond_64_bits_is_a_400(client, logged, value):
    response = client.get("/log", params={"max_records": str(value)})
    assert response.status_code == 400
    assert response.json()["message"].startswith("max_records must be between")


def test_largest_64_bit_limit_is_accepted(client, logged):
    response = client.get("/log", params={"vonta_id": RECORD, "max_records": str(2 ** 63 - 1)})
    assert response.status_code == 200 and len(response.json()) == 7


@pytest.mark.parametrize("params", [{"max_records": "many"}, {"max_records": "1.5"}, {"for_display": "maybe"}])
def test_malformed_parameters_are_validation_errors(client, params):
    assert client.get("/log", params=params).status_code == 422


def test_limits_the_database_cannot_take_are_a_400_on_every_server(database_url, tmp_path):
    answers = run_scenario("log_limits", tmp_path, DB_ENGINE_URL=database_url)
    sqlite = database_url.startswith("sqlite")
    assert answers["2"] == [200, ["entry 0", "entry 1"]]
    assert answers[str(2 ** 63 - 1)] == [200, ["entry 0", "entry 1", "entry 2"]]
    if sqlite:  # a negative LIMIT means no limit there
        assert answers["-1"] == [200, ["entry 0", "entry 1", "entry 2"]]
    else:
        assert answers["-1"][0] == 400
        assert answers["-1"][1]["message"].startswith("max_records must be between 1 and 9223372036854775807")
    assert answers[str(2 ** 63)][0] == 400
