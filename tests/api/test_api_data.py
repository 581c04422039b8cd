"""Data upload and column routes: real csv, json, parquet and pickle files,
file-name rules, expiry, the column lookup, and what is stored."""
import datetime as dt
import io
import json
import os
import pickle

import httpx
import numpy as np
import pandas as pd
import pytest

from api_helpers import FRAME, as_csv, as_json, as_parquet, as_pickle, raw_global_pickle, run_scenario

UPLOAD_ERROR_START = "File must have a supported extension: "


def upload(client, filename, content, expires=None, content_type="application/octet-stream"):
    params = {} if expires is None else {"expires": expires}
    return client.post("/data/upload", params=params, files={"file": (filename, content, content_type)})


def test_supported_types_are_advertised_without_csv(client):
    response = client.get("/data/upload/supported-types")
    assert response.status_code == 200
    assert response.json() == ["parquet", "pickle", "json"]


@pytest.mark.parametrize("filename, make, extension", [
    ("sales.csv", as_csv, "csv"),
    ("sales.json", as_json, "json"),
    ("sales.parquet", as_parquet, "parquet"),
    ("sales.pickle", as_pickle, "pickle"),
    ("sales.PARQUET", as_parquet, "parquet"),
    ("report.tar.csv", as_csv, "csv"),
    (".json", as_json, "json"),
])
def test_upload_reads_by_the_last_extension_and_describes_the_frame(client, blob_rows, filename, make, extension):
    response = upload(client, filename, make(), content_type="text/x-test")
    assert response.status_code == 200, response.text
    assert response.headers["content-type"] == "text/javascript; charset=utf-8"
    answer = response.json()
    assert list(answer) == ["id", "expires", "content_type", "filename", "extension", "uri", "rows", "cols",
                            "column_names"]
    assert answer["id"].startswith("b-")
    assert (answer["filename"], answer["extension"], answer["content_type"]) == (filename, extension, "text/x-test")
    assert (answer["uri"], answer["rows"], answer["cols"]) == ("", 3, 3)
    assert answer["column_names"] == ["region", "units", "price"]
    (row,) = blob_rows("id = :id", id=answer["id"])
    assert (row["filename"], row["extension"], row["content_type"]) == (filename, extension, "text/x-test")
    assert all(row[c] is None for c in ("uri", "rows", "cols", "column_names", "__user__", "__node__", "__version__"))


def test_stored_frame_reads_back_equal(client, api):
    from vonta_shared.types import Blob

    answer = upload(client, "sales.parquet", as_parquet()).json()
    session = api._api_shared.SessionLocal()
    try:
        blob = session.query(Blob).filter(Blob.id == answer["id"]).one()
        pd.testing.assert_frame_equal(blob.as_dataframe(), FRAME)
    finally:
        session.close()


@pytest.mark.parametrize("filename, message", [
    ("data", "Unsupported file type: data"),
    ("notes.txt", "Unsupported file type: txt"),
    ("x.", UPLOAD_ERROR_START + "['parquet', 'pickle', 'json'] "),
    ("archive.tar.", UPLOAD_ERROR_START + "['parquet', 'pickle', 'json'] "),
])
def test_upload_refuses_names_without_a_readable_extension(client, blob_rows, filename, message):
    before = len(blob_rows())
    response = upload(client, filename, as_csv())
    assert response.status_code == 400
    assert response.json() == {"message": message}
    assert len(blob_rows()) == before


@pytest.mark.parametrize("filename, content", [
    ("broken.parquet", b"not a parquet file"),
    ("broken.json", b"{not json"),
    ("broken.csv", b""),
    ("broken.pickle", b"\x80\x04garbage"),
    ("broken.pickle", b""),
], ids=["parquet", "json", "csv", "pickle", "empty-pickle"])
def test_unreadable_content_is_a_400_and_stores_nothing(client, blob_rows, filename, content):
    before = len(blob_rows())
    response = upload(client, filename, content)
    assert response.status_code == 400
    assert isinstance(response.json()["message"], str) and response.json()["message"]
    assert len(blob_rows()) == before


def test_upload_without_file_field_is_a_validation_error(client):
    assert client.post("/data/upload").status_code == 422
    assert upload(client, "a.csv", as_csv(), expires="next tuesday").status_code == 422


def test_expiry_defaults_to_365_days_from_now_in_utc(client, blob_rows):
    before = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    answer = upload(client, "sales.csv", as_csv()).json()
    after = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    expires = dt.datetime.fromisoformat(answer["expires"])
    assert before + dt.timedelta(days=365) <= expires <= after + dt.timedelta(days=365)
    (row,) = blob_rows("id = :id", id=answer["id"])
    assert row["expires"].startswith(answer["expires"].replace("T", " ")[:19])


@pytest.mark.parametrize("given, stored", [
    ("2031-05-06T07:08:09", "2031-05-06T07:08:09"),
    ("2031-05-06T07:08:09+02:00", "2031-05-06T05:08:09"),
    ("2031-05-06T01:00:00-05:30", "2031-05-06T06:30:00"),
    ("2031-05-06T07:08:09Z", "2031-05-06T07:08:09"),
])
def test_given_expiry_is_stored_as_naive_utc(client, blob_rows, given, stored):
    answer = upload(client, "sales.csv", as_csv(), expires=given).json()
    assert answer["expires"] == stored
    (row,) = blob_rows("id = :id", id=answer["id"])
    assert row["expires"].replace(" ", "T").startswith(stored)


def test_expiry_that_leaves_the_calendar_in_utc_is_a_400(client, blob_rows):
    before = len(blob_rows())
    response = upload(client, "sales.csv", as_csv(), expires="0001-01-01T00:00:00+05:00")
    assert response.status_code == 400
    assert len(blob_rows()) == before


def test_columns_of_an_upload_match_its_answer(client):
    answer = upload(client, "sales.json", as_json()).json()
    response = client.get(f"/data/{answer['id']}/columns")
    assert response.status_code == 200
    assert response.json() == answer["column_names"] == ["region", "units", "price"]


@pytest.mark.parametrize("missing", ["b-NOSUCHID", "nothing here", "ünï"])
def test_columns_of_an_unknown_id_is_404(client, missing):
    response = client.get("/data/" + missing + "/columns")
    assert response.status_code == 404
    assert response.json() == {"detail": f"Data with id {missing} not found"}


@pytest.mark.parametrize("series, columns", [(pd.Series([1, 2]), ["0"]), (pd.Series([1.5], name="units"), ["units"]),
                                             (pd.Series(["a"], name=7), ["7"])])
def test_columns_of_an_uploaded_series_are_those_its_upload_answered(server, series, columns):
    with httpx.Client(base_url=server.url, timeout=30) as http:
        answer = http.post("/data/upload", files={"file": ("s.pickle", as_pickle(series))}).json()
        assert answer["column_names"] == columns and answer["cols"] == 1
        response = http.get(f"/data/{answer['id']}/columns")
    assert response.status_code == 200
    assert response.json() == columns


def test_columns_of_a_stored_object_that_is_no_frame_is_400(client, api):
    from vonta_shared.types import Blob

    session = api._api_shared.SessionLocal()
    try:
        blob = Blob(data={"units": [1, 2]}, filename="s.pickle", extension="pickle")
        session.add(blob)
        session.commit()
        blob_id = blob.id
    finally:
        session.close()
    response = client.get(f"/data/{blob_id}/columns")
    assert response.status_code == 400
    assert response.json()["message"] == "Blob cannot be evaluated as a DataFrame. Blob type: <class 'dict'>"


# ------------------------------------------------------------------ pickles

PICKLE_ERROR = ("Pickle file could not be loaded: only pandas DataFrames and Series of common dtypes can be "
                "uploaded as pickle.")


def frame_of_common_dtypes() -> pd.DataFrame:
    return pd.DataFrame({
        "int": [1, 2], "float": [0.5, None], "bool": [True, False], "text": ["a", None],
        "text_nan": ["b", float("nan")], "raw": [b"\x00\xff", None],
        "when": pd.to_datetime(["2024-01-01", "2024-06-30"]),
        "when_utc": pd.to_datetime(["2024-01-01", "2024-06-30"]).tz_localize("UTC"),
        "when_berlin": pd.date_range("2024-01-01", periods=2, tz="Europe/Berlin"),
        "took": pd.to_timedelta([1, 2], unit="s"),
        "kind": pd.Categorical(["x", "y"], categories=["y", "x", "z"], ordered=True),
        "count": pd.array([1, None], dtype="Int64"),
        "label": pd.array(["p", None], dtype="string"),
        "flag": pd.array([True, None], dtype="boolean"),
        "ratio": pd.array([0.25, None], dtype="Float64"),
        "month": pd.period_range("2024-01", periods=2, freq="M"),
        "span": pd.interval_range(0, 2),
    }, index=pd.date_range("2024-01-01", periods=2, freq="D", name="day"))


def stored_data(api, blob_id):
    from vonta_shared.types import Blob

    session = api._api_shared.SessionLocal()
    try:
        return session.query(Blob).filter(Blob.id == blob_id).one().data
    finally:
        session.close()


@pytest.mark.parametrize("protocol", range(6))
def test_pickled_frames_of_common_dtypes_upload(client, api, protocol):
    frame = frame_of_common_dtypes()
    answer = upload(client, "frame.pickle", as_pickle(frame, protocol)).json()
    assert answer["column_names"] == list(frame.columns) and answer["rows"] == 2
    pd.testing.assert_frame_equal(stored_data(api, answer["id"]), frame, check_exact=True)


# Labels and indexes of every kind a frame can carry, each stored as it was.
ODD_FRAMES = {
    "int-float-tuple-labels": pd.DataFrame([[1, 2, 3]], columns=[0, 1.5, ("a", "b")]),
    "mixed-labels": pd.DataFrame([[1, 2, 3, 4]], columns=["id", 0, None, True]),
    "int-labels": pd.DataFrame([[1, 2]], columns=pd.Index([7, 3], name=0)),
    "range-labels": pd.DataFrame([[1.0, 2.0]]),
    "multiindex-labels": pd.DataFrame([[1, 2, 3]], columns=pd.MultiIndex.from_tuples(
        [("a", 1), ("a", 2), ("b", 1)], names=["x", 0])),
    "multiindex-rows": pd.DataFrame({"v": [1, 2, 3]}, index=pd.MultiIndex.from_tuples(
        [("a", 1), ("b", 2), ("b", 3)], names=["k", None])),
    "text-index-with-nan": pd.DataFrame({"v": [1, 2]}, index=pd.Index(["p", float("nan")], name=3)),
    "range-index-with-step": pd.DataFrame({"v": [1, 2]}, index=pd.RangeIndex(10, 14, 2, name="r")),
    "categorical-index": pd.DataFrame({"v": [1, 2]}, index=pd.CategoricalIndex(["a", "b"], name="c")),
    "timedelta-index": pd.DataFrame({"v": [1, 2]}, index=pd.timedelta_range("1s", periods=2, freq="s")),
    "duplicate-labels": pd.DataFrame([[1, 2]], columns=["a", "a"]),
    "date-objects": pd.DataFrame({"d": [dt.date(2024, 1, 1), None]}),
    "date-index": pd.DataFrame({"v": [1]}, index=pd.Index([dt.date(2024, 1, 1)])),
    "empty": pd.DataFrame(),
    "no-rows": pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype=object)}),
}


@pytest.mark.parametrize("name", ODD_FRAMES)
def test_pickled_frames_keep_labels_and_indexes(client, api, name):
    frame = ODD_FRAMES[name]
    answer = upload(client, "odd.pickle", as_pickle(frame)).json()
    pd.testing.assert_frame_equal(stored_data(api, answer["id"]), frame, check_exact=True)


@pytest.mark.parametrize("series, label", [(pd.Series([1, 2, 3], name="units"), "units"),
                                           (pd.Series([1.0, 2.0, 3.0]), "0"),
                                           (pd.Series(["a", "b", "c"], name=7), "7")])
def test_pickled_series_is_stored_as_one_column(client, api, blob_rows, series, label):
    answer = upload(client, "s.pickle", as_pickle(series)).json()
    assert (answer["column_names"], answer["cols"], answer["rows"]) == ([label], 1, 3)
    assert len(blob_rows("id = :id", id=answer["id"])) == 1
    pd.testing.assert_series_equal(stored_data(api, answer["id"]), series, check_exact=True)


def test_labels_that_are_not_text_are_answered_as_text(client):
    frame = pd.DataFrame([[1, 2, 3]], columns=[0, 1.5, ("a", "b")])
    answer = upload(client, "odd.pickle", as_pickle(frame)).json()
    assert answer["column_names"] == ["0", "1.5", "('a', 'b')"]
    assert client.get(f"/data/{answer['id']}/columns").json() == answer["column_names"]


# Arrow would bring these back changed (a date and an int in one column, None
# and NaN together): they are refused rather than stored as another frame.
@pytest.mark.parametrize("obj", [
    [1, 2, 3], {"a": 1}, 42, None,
    pd.DataFrame({"mixed": [dt.date(2024, 1, 1), 3]}),
    pd.DataFrame({"nulls": ["a", None, float("nan")]}),
    pd.DataFrame({"labels": [1, 2]}, index=pd.Index([dt.date(2024, 1, 1), "x"])),
], ids=["list", "dict", "int", "none", "mixed-objects", "none-and-nan", "mixed-index"])
def test_pickles_of_other_objects_are_refused_and_not_stored(client, blob_rows, obj):
    before = len(blob_rows())
    response = upload(client, "other.pickle", as_pickle(obj))
    assert response.status_code == 400
    assert response.json() == {"message": PICKLE_ERROR}
    assert len(blob_rows()) == before


class RunsCommand:
    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return os.system, (self.command,)


def test_pickle_that_would_run_a_command_is_refused_runs_nothing_stores_nothing(client, blob_rows, tmp_path):
    marker = tmp_path / "ran"
    hidden_in_frame = pd.DataFrame({"x": [RunsCommand(f"touch {marker}")]})
    before = len(blob_rows())
    for payload in (as_pickle(RunsCommand(f"touch {marker}")), as_pickle(hidden_in_frame)):
        response = upload(client, "evil.pickle", payload)
        assert response.status_code == 400
        assert response.json() == {"message": PICKLE_ERROR}
    assert not marker.exists()
    assert len(blob_rows()) == before


@pytest.mark.parametrize("module, name", [
    ("builtins", "eval"), ("builtins", "getattr"), ("builtins", "__import__"), ("subprocess", "Popen"),
    ("pandas.io.pickle", "read_pickle"), ("pandas.core.frame", "DataFrame.to_pickle"),
    ("pandas.core.frame", "DataFrame.__init__.__globals__"), ("numpy", "load"), ("pickle", "loads"),
    ("__builtin__", "eval"), ("copy_reg", "__newobj__"), ("_codecs", "decode"),
])
def test_names_outside_the_allow_list_are_refused(client, module, name):
    response = upload(client, "crafted.pickle", raw_global_pickle(module, name))
    assert response.status_code == 400
    assert response.json() == {"message": PICKLE_ERROR}


@pytest.mark.parametrize("stream", [b"\x80\x02P0\n.", b"\x80\x02\x82\x01.", b"\x80\x04\x95"],
                         ids=["persistent-id", "extension-code", "truncated"])
def test_pickle_features_outside_plain_data_are_refused(client, blob_rows, stream):
    before = len(blob_rows())
    response = upload(client, "odd.pickle", stream)
    assert response.status_code == 400
    assert response.json() == {"message": PICKLE_ERROR}
    assert len(blob_rows()) == before


def test_frame_with_a_zoneinfo_zone_is_refused_cleanly(client):
    import zoneinfo

    frame = pd.DataFrame({"when": [pd.Timestamp("2024-01-01", tz=zoneinfo.ZoneInfo("Europe/Berlin"))]})
    response = upload(client, "zoned.pickle", as_pickle(frame))
    assert response.status_code == 400
    assert response.json() == {"message": PICKLE_ERROR}


def test_upload_and_columns_on_every_server(database_url, tmp_path):
    report = run_scenario("upload_roundtrip", tmp_path, DB_ENGINE_URL=database_url)
    answer = report["answer"]
    assert (answer["filename"], answer["extension"], answer["expires"]) == ("sales.CSV", "csv", "2031-01-01T11:00:00")
    assert report["columns"] == answer["column_names"] == ["region", "units"]
    assert report["refused"] == 400
    assert report["stored"] == [[answer["id"], "sales.CSV", "csv", "2031-01-01T11:00:00"]]


def test_uploads_store_what_pandas_reads_and_keep_to_the_database_limits(database_url, tmp_path):
    from api_helpers import free_port

    report = run_scenario("upload_storage", tmp_path, DB_ENGINE_URL=database_url, APP_HOST="127.0.0.1",
                          APP_PORT=str(free_port()), SHOW_CONSOLE_OUTPUT="false",
                          UPLOAD_MAX_BYTES="300000000", UPLOAD_MAX_FRAME_BYTES="200000000")
    assert report["mismatches"] == {}
    assert report["over"][0] == 413 and report["stored_after_refusal"] == 0
    assert report["over"][1]["detail"].endswith("(setting UPLOAD_MAX_BLOB_BYTES).")
    assert report["at"] == 200
    if database_url.startswith("mysql"):
        assert report["past_packet"][0] == 413 and report["wide_stored"] == 0
        assert "max_allowed_packet" in report["past_packet"][1]["detail"]
    else:
        assert report["past_packet"][0] == 200 and report["wide_stored"] == 1
    assert report["concurrent"] == [[200, True]] * 8 and report["ids_distinct"]
    assert report["settings"] == [300000000, 200000000]


# ------------------------------------------------------------------ limits

@pytest.fixture
def limits(api, monkeypatch):
    """Sets the upload limits of the loaded module for one test."""
    def set_limits(**values):
        for name, value in values.items():
            monkeypatch.setattr(api._data, name, value)
    return set_limits


def multipart(filename, content):
    """The exact body and content type of a one-file upload."""
    import httpx

    request = httpx.Request("POST", "http://test/data/upload", files={"file": (filename, content, "text/csv")})
    return request.read(), request.headers["content-type"]


def test_default_limits(api):
    assert (api._data.UPLOAD_MAX_BYTES, api._data.UPLOAD_MAX_FRAME_BYTES, api._data.UPLOAD_MAX_BLOB_BYTES) == (
        256 * 2 ** 20, 2 ** 30, None)


@pytest.mark.parametrize("room, status", [(0, 200), (-1, 413)], ids=["exactly-at", "one-over"])
def test_body_limit_at_its_edge(client, blob_rows, limits, room, status):
    body, content_type = multipart("sales.csv", as_csv())
    limits(UPLOAD_MAX_BYTES=len(body) + room)
    before = len(blob_rows())
    response = client.post("/data/upload", content=body, headers={"content-type": content_type})
    assert response.status_code == status, response.text
    assert len(blob_rows()) == before + (status == 200)
    if status == 413:
        assert response.json() == {"detail": f"The upload's body ({len(body)} bytes) is larger than the largest "
                                             f"accepted body of {len(body) - 1} bytes (setting UPLOAD_MAX_BYTES)."}


@pytest.mark.parametrize("share, status", [(1, 200), (0.5, 413)], ids=["whole-body-allowed", "half-allowed"])
def test_body_without_a_length_is_counted_as_it_arrives(client, blob_rows, limits, share, status):
    body, content_type = multipart("sales.csv", as_csv(pd.concat([FRAME] * 20000)))
    limits(UPLOAD_MAX_BYTES=int(len(body) * share))

    def chunks():
        for i in range(0, len(body), 1000):
            yield body[i:i + 1000]

    before = len(blob_rows())
    response = client.post("/data/upload", content=chunks(), headers={"content-type": content_type})
    assert response.status_code == status, response.text
    assert len(blob_rows()) == before + (status == 200)
    if status == 200:
        assert response.json()["rows"] == 60000
    else:
        assert response.json()["detail"].startswith("The upload's body is larger than the largest accepted body of ")


def test_a_declared_length_past_the_limit_is_refused_before_the_body_is_read(server):
    import http.client

    # 10 GB announced, a few bytes sent: the answer comes without waiting for the rest.
    connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    try:
        connection.putrequest("POST", "/data/upload")
        connection.putheader("Content-Length", "10000000000")
        connection.putheader("Content-Type", "multipart/form-data; boundary=b")
        connection.endheaders(b"--b\r\n")
        response = connection.getresponse()
        assert response.status == 413
        assert json.loads(response.read())["detail"].startswith(
            "The upload's body (10000000000 bytes) is larger than the largest accepted body of ")
    finally:
        connection.close()


def int_csv(rows):
    return b"a,b\n" + b"".join(b"%d,%d\n" % (i, -i) for i in range(rows))


@pytest.mark.parametrize("filename, content, reader", [
    ("ints.csv", int_csv(500), pd.read_csv),
    ("ints.json", pd.read_csv(io.BytesIO(int_csv(500))).to_json().encode(), pd.read_json),
    ("ints.parquet", as_parquet(pd.read_csv(io.BytesIO(int_csv(500)))), pd.read_parquet),
], ids=["csv", "json", "parquet"])
@pytest.mark.parametrize("room, status", [(0, 200), (-1, 413)], ids=["exactly-at", "one-over"])
def test_frame_limit_at_its_edge(client, blob_rows, limits, filename, content, reader, room, status):
    size = int(reader(io.BytesIO(content)).memory_usage(index=True).sum())
    limits(UPLOAD_MAX_FRAME_BYTES=size + room)
    before = len(blob_rows())
    response = upload(client, filename, content)
    assert response.status_code == status, response.text
    assert len(blob_rows()) == before + (status == 200)
    if status == 413:
        assert response.json() == {"detail": f"The frame decoded from the file ({size} bytes) is larger than the "
                                             f"largest accepted frame of {size - 1} bytes (setting UPLOAD_MAX_FRAME_BYTES)."}


def test_parquet_that_would_decode_past_the_limit_is_refused_from_its_metadata(client, blob_rows, limits, monkeypatch):
    import numpy as np

    bomb = as_parquet(pd.DataFrame({"zero": np.zeros(5_000_000, dtype="int64")}))
    assert len(bomb) < 100_000
    limits(UPLOAD_MAX_FRAME_BYTES=10_000_000)

    def never(*args, **kwargs):
        raise AssertionError("decoded")

    monkeypatch.setattr(pd, "read_parquet", never)
    before = len(blob_rows())
    response = upload(client, "bomb.parquet", bomb)
    assert response.status_code == 413
    assert response.json() == {"detail": "The frame of the parquet file's 5000000 rows (at least 40000000 bytes) is "
                                         "larger than the largest accepted frame of 10000000 bytes (setting "
                                         "UPLOAD_MAX_FRAME_BYTES)."}
    assert len(blob_rows()) == before


def test_parquet_whose_text_is_larger_uncompressed_than_the_limit_is_refused(client, limits):
    text = pd.DataFrame({"long": ["x" * 100_000 + str(i) for i in range(30)]})
    limits(UPLOAD_MAX_FRAME_BYTES=1_000_000)
    response = upload(client, "long.parquet", as_parquet(text))
    assert response.status_code == 413
    assert response.json()["detail"].startswith("The frame of the parquet file (240 bytes for its rows and ")


def test_csv_of_one_huge_line_is_a_413_not_a_500(client, blob_rows, limits):
    limits(UPLOAD_MAX_BYTES=1 << 20)
    before = len(blob_rows())
    response = upload(client, "line.csv", b"a,b\n" + b"x" * (1 << 20) + b",1\n")
    assert response.status_code == 413
    assert len(blob_rows()) == before
    limits(UPLOAD_MAX_BYTES=4 << 20)
    assert upload(client, "line.csv", b"a,b\n" + b"x" * (1 << 20) + b",1\n").json()["rows"] == 1


def test_reader_out_of_memory_is_a_413(client, limits):
    # One text of 1 MiB, dictionary-encoded, in 20 000 rows: a few KB that
    # decode past the loading process's memory when the frame limit allows it.
    import pyarrow as pa
    import pyarrow.parquet as pq

    column = pa.DictionaryArray.from_arrays(pa.array([0] * 20_000, pa.int32()), pa.array(["x" * (1 << 20)]))
    bomb = io.BytesIO()
    pq.write_table(pa.table({"t": column}), bomb, compression="zstd", store_schema=False)
    assert len(bomb.getvalue()) < 100_000
    limits(UPLOAD_MAX_FRAME_BYTES=1 << 50)
    response = upload(client, "bomb.parquet", bomb.getvalue())
    assert response.status_code == 413
    assert response.json() == {"detail": "The file is too large to decode in memory (read_parquet)."}


@pytest.mark.parametrize("filename, content, message", [
    ("latin.csv", "région,n\nnord,1\n".encode("latin-1"),
     "'utf-8' codec can't decode byte 0xe9 in position 1: invalid continuation byte"),
    ("latin.json", '{"r": {"0": "r\u00e9gion"}}'.encode("latin-1"),
     "'utf-8' codec can't decode byte 0xe9 in position 14: invalid continuation byte"),
], ids=["csv", "json"])
def test_text_that_is_not_utf8_is_answered_with_the_decoding_error_whole(client, blob_rows, filename, content, message):
    before = len(blob_rows())
    response = upload(client, filename, content)
    assert response.status_code == 400
    assert response.json() == {"message": message}
    assert len(blob_rows()) == before


# Frames of 32 MiB and more, which SQLite gets piece by piece from a
# temporary file: each stored one reads back exactly, beside the others; one
# refused past the stored-size limit leaves no row.
def large_frames():
    rows, fewer = 2_200_000, 600_000
    rng = np.random.default_rng(3)
    missing = np.where(np.arange(fewer) % 5 == 0, np.nan, 1.5)
    return {
        "numbers": pd.DataFrame({"i": np.arange(rows), "f": rng.random(rows)}),
        "texts-and-missing": pd.DataFrame({"t": [f"row {i}" if i % 7 else None for i in range(fewer)],
                                           **{f"f{k}": missing * k for k in range(7)}}),
    }


def test_large_frames_are_stored_whole_and_read_back_exactly(client, api, blob_rows, limits):
    frames = large_frames()
    ids = {name: upload(client, f"{name}.pickle", as_pickle(frame)).json()["id"] for name, frame in frames.items()}
    for name, frame in frames.items():
        pd.testing.assert_frame_equal(stored_data(api, ids[name]), frame, check_exact=True)
    before = len(blob_rows())
    limits(UPLOAD_MAX_BLOB_BYTES=32 << 20)
    response = upload(client, "numbers.pickle", as_pickle(frames["numbers"]))
    assert response.status_code == 413 and "UPLOAD_MAX_BLOB_BYTES" in response.json()["detail"]
    assert len(blob_rows()) == before
