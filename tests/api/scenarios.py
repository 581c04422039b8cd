"""Import scenarios that need a fresh interpreter. Run as
`python scenarios.py NAME`; prints one JSON report as its last line."""
import importlib
import json
import sqlite3
import sys
from pathlib import Path


def routes(app_api):
    out = []
    for route in app_api.router.routes:
        for method in sorted(getattr(route, "methods", None) or ["MOUNT"]):
            out.append([method, route.path])
    return out


def client(app_api):
    from fastapi.testclient import TestClient

    return TestClient(app_api)


def root_only():
    import vonta_shared

    c = client(vonta_shared.app_api)
    return {"routes": routes(vonta_shared.app_api), "root_status": c.get("/", follow_redirects=False).status_code,
            "api_loaded": "vonta_shared._api" in sys.modules}


def log_module_alone():
    import vonta_shared._api._log  # noqa: F401
    import vonta_shared

    spec = client(vonta_shared.app_api).get("/openapi.json").json()
    return {"routes": routes(vonta_shared.app_api), "paths": list(spec["paths"])}


def imported_twice():
    import vonta_shared._api
    import vonta_shared

    importlib.import_module("vonta_shared._api")
    for name in ("_api", "_api_shared", "_data", "_log"):
        importlib.import_module("vonta_shared._api." + name)
    return {"routes": routes(vonta_shared.app_api)}


def after_serving():
    import vonta_shared

    c = client(vonta_shared.app_api)
    first = [c.get("/time/utc").status_code, c.get("/openapi.json").json()]
    import vonta_shared._api  # noqa: F401

    answers = {"hello": c.get("/hello/late").json(), "log": c.get("/log", params={"max_records": 2 ** 64}).json(),
               "columns": c.get("/data/b-NONE/columns").status_code}
    return {"first_status": first[0], "paths_before": list(first[1]["paths"]),
            "paths_after": list(c.get("/openapi.json").json()["paths"]), **answers}


def unreachable_database():
    import vonta_shared

    errors = []
    for _ in range(2):
        try:
            import vonta_shared._api  # noqa: F401
        except Exception as error:  # the engine's own error
            errors.append(type(error).__name__)
    handlers = [h.__name__ for h in vonta_shared.app_api.exception_handlers.values()]
    return {"errors": errors, "routes": routes(vonta_shared.app_api), "handlers": handlers,
            "loaded": sorted(m for m in sys.modules if m.startswith("vonta_shared._api"))}


def builds_schema_on_import():
    import vonta_shared

    path = Path(vonta_shared.db.DB_URL.split("///", 1)[1])
    existed = path.exists()
    import vonta_shared._api  # noqa: F401

    tables = [r[0] for r in sqlite3.connect(path).execute("SELECT name FROM sqlite_master WHERE type='table'")]
    return {"existed_before": existed, "tables": sorted(tables)}


def keeps_first_engine():
    import vonta_shared
    import vonta_shared._api  # noqa: F401

    first = vonta_shared.db.DB_URL
    second = first.replace(".db", "-second.db")
    vonta_shared.db.set_db(second)
    answer = client(vonta_shared.app_api).post("/data/upload", files={"file": ("a.csv", b"a\n1\n", "text/csv")}).json()

    def count(url):
        return sqlite3.connect(url.split("///", 1)[1]).execute("SELECT count(*) FROM blob WHERE id=?",
                                                               (answer["id"],)).fetchone()[0]

    return {"first": count(first), "second": count(second)}


def log_limits():
    import datetime as dt

    import sqlalchemy as sa

    import vonta_shared
    import vonta_shared._api  # noqa: F401

    with vonta_shared.db.engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO log (id, datetime, text, log_level) VALUES (:id, :when, :text, 20)"),
                           [{"id": f"limit-{i}", "when": dt.datetime(2000, 1, 1 + i), "text": f"entry {i}"}
                            for i in range(3)])
    c = client(vonta_shared.app_api)
    answers = {}
    for value in ("2", "0", "-1", str(-(2 ** 63)), str(2 ** 63 - 1), str(2 ** 63)):
        response = c.get("/log", params={"max_records": value})
        body = response.json()
        answers[value] = [response.status_code, [e["text"] for e in body] if response.status_code == 200 else body]
    return answers


def upload_roundtrip():
    import sqlalchemy as sa

    import vonta_shared
    import vonta_shared._api  # noqa: F401

    c = client(vonta_shared.app_api)
    answer = c.post("/data/upload", params={"expires": "2031-01-01T12:00:00+01:00"},
                    files={"file": ("sales.CSV", b"region,units\nnorth,3\nsouth,5\n", "text/csv")}).json()
    refused = c.post("/data/upload", files={"file": ("evil.pickle", b"\x80\x04\x8c\x02os\x8c\x06system\x93.")})
    blob = sa.table("blob", *(sa.column(name) for name in ("id", "filename", "extension", "expires")))
    with vonta_shared.db.engine.connect() as connection:
        stored = connection.execute(sa.select(blob)).all()
    return {"answer": answer, "columns": c.get(f"/data/{answer['id']}/columns").json(),
            "refused": refused.status_code,
            "stored": [[r[0], r[1], r[2], str(r[3])[:19].replace(" ", "T")] for r in stored]}


def common_dtypes_frame():
    import numpy as np
    import pandas as pd

    n = 50
    return pd.DataFrame({
        "int": np.arange(n), "float": np.linspace(0, 1, n), "flag": np.arange(n) % 2 == 0,
        "text": [f"t{i % 7}" for i in range(n)], "gaps": [None if i % 5 == 0 else i / 3 for i in range(n)],
        "when": pd.date_range("2024-01-01", periods=n, freq="h"), "small": np.arange(n, dtype="int8"),
    })


def upload_storage():
    """What uploads store on the configured database: each format read back
    equal to what pandas reads from the same bytes; the stored-value limit;
    the database's own one-value limit; concurrent uploads to the served
    API; the limits taken from the settings."""
    import io
    import threading

    import httpx
    import numpy as np
    import pandas as pd
    import sqlalchemy as sa

    import vonta_shared
    import vonta_shared._api as api
    from vonta_shared.types import Blob

    c = client(vonta_shared.app_api)
    blob_count = sa.select(sa.func.count()).select_from(sa.table("blob"))

    def count():
        with vonta_shared.db.engine.connect() as connection:
            return connection.execute(blob_count).scalar()

    def stored(blob_id):
        session = api._api_shared.SessionLocal()
        try:
            return session.query(Blob).filter(Blob.id == blob_id).one().data
        finally:
            session.close()

    frame = common_dtypes_frame()
    parquet = io.BytesIO()
    frame.to_parquet(parquet)
    files = {"csv": (frame.to_csv(index=False).encode(), pd.read_csv),
             "json": (frame.to_json().encode(), pd.read_json),
             "parquet": (parquet.getvalue(), pd.read_parquet)}
    mismatches = {}
    for extension, (content, reader) in files.items():
        answer = c.post("/data/upload", files={"file": ("f." + extension, content)}).json()
        try:
            pd.testing.assert_frame_equal(stored(answer["id"]), reader(io.BytesIO(content)))
        except AssertionError as error:
            mismatches[extension] = str(error)

    small = b"a,b\n" + b"1,2\n" * 10
    pickled_size = len(api._data.Blob.__table__.c.data.type.pickler.dumps(pd.read_csv(io.BytesIO(small))))
    before = count()
    api._data.UPLOAD_MAX_BLOB_BYTES = pickled_size - 1
    over = c.post("/data/upload", files={"file": ("s.csv", small)})
    after_refusal = count()
    api._data.UPLOAD_MAX_BLOB_BYTES = pickled_size
    at = c.post("/data/upload", files={"file": ("s.csv", small)})
    api._data.UPLOAD_MAX_BLOB_BYTES = None

    # Random numbers neither compress nor escape away: past MariaDB's default
    # max_allowed_packet of 16 MiB once pickled.
    wide = io.BytesIO()
    pd.DataFrame({"x": np.random.default_rng(7).random(2_200_000)}).to_parquet(wide, compression=None)
    before_wide = count()
    past_packet = c.post("/data/upload", files={"file": ("wide.parquet", wide.getvalue())})
    wide_stored = count() - before_wide

    vonta_shared.app.start()
    try:
        base = f"http://127.0.0.1:{vonta_shared.CONFIG.APP_PORT}"
        answers = [None] * 8

        def send(i):
            content = pd.DataFrame({"i": [i] * (1000 + i), "t": [f"x{i}"] * (1000 + i)}).to_csv(index=False).encode()
            with httpx.Client(base_url=base, timeout=60) as http:
                answers[i] = http.post("/data/upload", files={"file": (f"c{i}.csv", content)})

        threads = [threading.Thread(target=send, args=(i,)) for i in range(len(answers))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        vonta_shared.app.stop()
    concurrent = []
    for i, response in enumerate(answers):
        data = stored(response.json()["id"]) if response.status_code == 200 else None
        concurrent.append([response.status_code, data is not None and len(data) == 1000 + i and set(data["i"]) == {i}])

    return {"mismatches": mismatches, "over": [over.status_code, over.json()], "stored_after_refusal": after_refusal - before,
            "at": at.status_code, "past_packet": [past_packet.status_code, past_packet.json()],
            "wide_stored": wide_stored, "concurrent": concurrent,
            "ids_distinct": len({r.json().get("id") for r in answers}) == len(answers),
            "settings": [api._data.UPLOAD_MAX_BYTES, api._data.UPLOAD_MAX_FRAME_BYTES]}


def pickle_roundtrip():
    """Pickles of every protocol and the common dtypes, each stored and read
    back as a blob; and a crashing one that stores nothing."""
    import pickle

    import pandas as pd

    import vonta_shared
    import vonta_shared._api  # noqa: F401
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))  # the test modules' shared helpers
    from test_api_data import frame_of_common_dtypes
    from test_api_loader import categorical_codes_out_of_range
    from vonta_shared.types import Blob

    c = client(vonta_shared.app_api)
    frame = frame_of_common_dtypes()
    ids = [c.post("/data/upload", files={"file": ("f.pickle", pickle.dumps(frame, protocol=p))}).json()["id"]
           for p in range(6)]
    crash = c.post("/data/upload", files={"file": ("crash.pickle", categorical_codes_out_of_range())})
    session = vonta_shared._api._api_shared.SessionLocal()
    try:
        for blob_id in ids:
            pd.testing.assert_frame_equal(session.query(Blob).filter(Blob.id == blob_id).one().data, frame,
                                          check_exact=True)
        count = session.query(Blob).count()
    finally:
        session.close()
    return {"stored": len(ids), "rows": count, "crash": crash.status_code}


if __name__ == "__main__":
    report = globals()[sys.argv[1]]()
    print(json.dumps(report))
