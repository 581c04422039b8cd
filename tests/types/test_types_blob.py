import datetime as dt
import json
import pickle

import dill
import numpy as np
import pandas as pd
import pydantic
import pytest
import sqlalchemy as sa

from vonta_shared.types import Blob, BlobDataType, BlobResponse

from types_support import ID_FORM

FRAME = pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", None], "when": pd.date_range("2024-01-01", periods=3)})
SERIES = pd.Series([1.5, None, 3.0], name="s")


def test_new_blobs():
    first, second = Blob(), Blob()
    assert first.id != second.id
    assert all(b.id.startswith("b-") and ID_FORM.fullmatch(b.id[2:]) for b in (first, second))
    assert (first.expires, first.data, first.content_type, first.filename, first.extension) == (None,) * 5
    assert Blob(id="b-given").id == "b-given"


@pytest.mark.parametrize(
    "data, accessor, message",
    [
        (SERIES, "as_dataframe", "Blob cannot be evaluated as a DataFrame. Blob type: <class 'pandas.core.series.Series'>"),
        (None, "as_dataframe", "Blob cannot be evaluated as a DataFrame. Blob type: <class 'NoneType'>"),
        (FRAME, "as_series", "Blob cannot be evaluated as a Series. Blob type: <class 'pandas.core.frame.DataFrame'>"),
        (None, "as_series", "Blob cannot be evaluated as a Series. Blob type: <class 'NoneType'>"),
        ([1, 2], "as_series", "Blob cannot be evaluated as a Series. Blob type: <class 'list'>"),
    ],
)
def test_accessors_name_what_the_blob_holds(data, accessor, message):
    with pytest.raises(ValueError) as raised:
        getattr(Blob(data=data), accessor)()
    assert str(raised.value) == message


class Frame(pd.DataFrame):
    pass


@pytest.mark.parametrize("data, accessor", [(FRAME, "as_dataframe"), (SERIES, "as_series"), (Frame(FRAME), "as_dataframe")])
def test_accessors_return_the_object_itself(data, accessor):
    assert getattr(Blob(data=data), accessor)() is data


@pytest.mark.parametrize("data, accessor", [(FRAME, "as_dataframe"), (SERIES, "as_series")])
def test_a_stored_blob_reads_back_in_a_new_session(database, data, accessor):
    expires = dt.datetime(2030, 1, 1, 8, 30)
    with database.fresh_session() as session:
        blob = Blob(data=data, expires=expires, content_type="text/csv", filename="f.csv", extension="csv")
        session.add(blob)
        session.commit()
        blob_id = blob.id
    with database.fresh_session() as session:
        found = session.query(Blob).filter(Blob.id == blob_id).one()
        assert getattr(found, accessor)().equals(data)
        assert (found.expires, found.content_type, found.filename, found.extension) == (
            expires, "text/csv", "f.csv", "csv")
    (row,) = database.rows("SELECT * FROM blob")
    assert all(row[c] is None for c in ("uri", "rows", "cols", "column_names", "__user__", "__node__", "__version__"))
    assert dill.loads(bytes(row["data"])).equals(data)


def test_blob_data_is_stored_with_dill(database):
    # A lambda: the standard pickler refuses it, dill stores it.
    with database.fresh_session() as session:
        session.add(Blob(id="b-fn", data=lambda x: x + 1))
        session.commit()
    with database.fresh_session() as session:
        assert session.get(Blob, "b-fn").data(1) == 2


def test_a_blob_that_cannot_be_pickled_stores_nothing(database):
    with database.fresh_session() as session:
        session.add(Blob(id="b-bad", data=(x for x in [1])))
        with pytest.raises(Exception):
            session.commit()
    assert database.rows("SELECT id FROM blob") == []


def test_blob_response():
    with pytest.raises(pydantic.ValidationError):
        BlobResponse()
    response = BlobResponse(id="b-1")
    assert list(json.loads(response.json())) == [
        "id", "expires", "content_type", "filename", "extension", "uri", "rows", "cols", "column_names"]
    assert all(v is None for k, v in response.dict().items() if k != "id")
    full = BlobResponse(id="b-2", rows="3", cols=2, column_names=["a", "b"], expires="2030-01-01T00:00:00")
    assert (full.rows, full.expires) == (3, dt.datetime(2030, 1, 1))
    with pytest.raises(pydantic.ValidationError):
        BlobResponse(id="b-3", rows="many")


def test_blob_data_type():
    assert [(m.name, m.value) for m in BlobDataType] == [("ANY", "any"), ("DATAFRAME", "dataframe"), ("SERIES", "series")]
    assert BlobDataType.SERIES == "series" and isinstance(BlobDataType.ANY, str)


@pytest.mark.parametrize("dumps, loads", [(pickle.dumps, pickle.loads), (dill.dumps, dill.loads)])
def test_blobs_and_responses_pickle(dumps, loads):
    blob = loads(dumps(Blob(data=FRAME, filename="f.csv")))
    assert type(blob) is Blob and blob.as_dataframe().equals(FRAME) and blob.filename == "f.csv"
    assert loads(dumps(BlobResponse(id="b-1", rows=2))) == BlobResponse(id="b-1", rows=2)
    assert loads(dumps(BlobDataType.DATAFRAME)) is BlobDataType.DATAFRAME


def test_classes():
    for cls in (Blob, BlobResponse, BlobDataType):
        assert cls.__module__ == "vonta_shared.types._blob" and cls.__qualname__ == cls.__name__
    assert Blob.__table__.name == "blob"
    assert sorted(c.name for c in Blob.__table__.columns) == [
        "content_type", "data", "expires", "extension", "filename", "id"]
    assert Blob.as_dataframe.__doc__ == "Attempt to return the blob as a pandas DataFrame."
    assert "as_series" not in Blob.__fields__


# ------------------------------------------------------------------ how data is pickled

MIXED = pd.DataFrame({"text": ["a", "b", None] * 50, "n": range(150), "when": pd.date_range("2024-01-01", periods=150),
                      "kind": pd.Categorical(["x", "y", "z"] * 50), "count": pd.array([1, None, 3] * 50, dtype="Int64")})


def stored_bytes(database, blob_id):
    (row,) = database.rows("SELECT data FROM blob WHERE id = :id", id=blob_id)
    return bytes(row["data"])


def assert_same(loaded, data):
    if isinstance(data, dict):
        assert loaded.keys() == data.keys()
        for key in data:
            for a, b in zip(loaded[key], data[key], strict=True):
                assert_same(a, b)
    elif isinstance(data, pd.Series):
        pd.testing.assert_series_equal(loaded, data)
    else:
        pd.testing.assert_frame_equal(loaded, data)


@pytest.mark.parametrize("data", [MIXED, SERIES, {"frames": [FRAME, MIXED]}, pd.Series([dt.date(2024, 1, 1)] * 3)],
                         ids=["frame", "series", "nested", "dates"])
def test_plain_data_is_written_by_the_standard_pickler_at_protocol_5(database, data):
    with database.fresh_session() as session:
        session.add(Blob(id="b-plain", data=data))
        session.commit()
    raw = stored_bytes(database, "b-plain")
    assert raw == pickle.dumps(data, protocol=5)
    with database.fresh_session() as session:
        loaded = session.get(Blob, "b-plain").data
    assert_same(loaded, data)


class Tagged(np.ndarray):
    """An ndarray subclass with attributes: dill keeps them, the standard pickler would not."""


def tagged():
    array = np.arange(3).view(Tagged)
    array.tag = "kept"
    return array


def test_what_only_dill_stores_as_meant_goes_to_dill(database):
    with database.fresh_session() as session:
        session.add_all([Blob(id="b-lambda", data=lambda x: x * 3), Blob(id="b-tagged", data=tagged()),
                         Blob(id="b-frame-of-lambdas", data=pd.DataFrame({"f": [lambda: 1]}))])
        session.commit()
    with database.fresh_session() as session:
        assert session.get(Blob, "b-lambda").data(2) == 6
        assert session.get(Blob, "b-tagged").data.tag == "kept"
        assert session.get(Blob, "b-frame-of-lambdas").data["f"][0]() == 1


WRITER = """
import sys
import pandas as pd
import sqlalchemy as sa
import vonta_shared
from vonta_shared.types import Blob

class Point:
    def __init__(self, x):
        self.x = x
    def twice(self):
        return 2 * self.x

def triple(x):
    return 3 * x

vonta_shared.db.set_db(sys.argv[1])
with sa.orm.Session(vonta_shared.db.engine) as session:
    session.add_all([Blob(id="b-point", data=Point(4)), Blob(id="b-function", data=triple),
                     Blob(id="b-points", data=pd.DataFrame({"p": [Point(1), Point(2)]}))])
    session.commit()
"""


def test_classes_and_functions_of_main_are_stored_by_value_and_load_in_another_process(tmp_path):
    import subprocess
    import sys

    url = f"sqlite+pysqlite:///{tmp_path / 'main.db'}"
    done = subprocess.run([sys.executable, "-c", WRITER, url], capture_output=True, text=True, timeout=120,
                          cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    # This process's __main__ (pytest) defines neither Point nor triple.
    engine = sa.create_engine(url)
    with sa.orm.Session(engine) as session:
        assert session.get(Blob, "b-point").data.twice() == 8
        assert session.get(Blob, "b-function").data(5) == 15
        assert [p.twice() for p in session.get(Blob, "b-points").data["p"]] == [2, 4]
    engine.dispose()


def test_blobs_written_by_dill_still_load(database):
    old = {"b-old-frame": MIXED, "b-old-series": SERIES, "b-old-lambda": lambda x: x - 1, "b-old-tagged": tagged()}
    with database.db.engine.begin() as connection:
        for blob_id, data in old.items():
            connection.execute(sa.text("INSERT INTO blob (id, data) VALUES (:id, :data)"),
                               {"id": blob_id, "data": dill.dumps(data, protocol=pickle.HIGHEST_PROTOCOL)})
    with database.fresh_session() as session:
        pd.testing.assert_frame_equal(session.get(Blob, "b-old-frame").as_dataframe(), MIXED)
        pd.testing.assert_series_equal(session.get(Blob, "b-old-series").as_series(), SERIES)
        assert session.get(Blob, "b-old-lambda").data(1) == 0
        assert session.get(Blob, "b-old-tagged").data.tag == "kept"
