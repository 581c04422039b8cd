"""Typed records, the log and blobs: the package's operations against the same
steps written in plain Python with SQLAlchemy, on the same tables.

Run: PYTHONPATH=build/dev/stage:build/dev python bench/bench_types.py [--rows N]
         [--postgres URL] [--only-log]
Both sides run in this one process on one SQLite file, alternately, so the
printed ratios compare like with like (the target is at most 1.10; for the
blob round trip, whose data the package pickles without dill where it can,
at most 0.50). The log queries run at 10 k, 100 k and 1 M entries, on
PostgreSQL too when a server URL is given (default: VONTA_TEST_POSTGRES_URL),
in a schema of their own.
"""
import argparse
import os
import statistics
import tempfile
import time
from pathlib import Path

import dill
import numpy as np
import pandas as pd
import sqlalchemy as sa

import vonta_shared
from vonta_shared.types import Blob, Log, LogEntry


def report(label, native, python, unit="ms"):
    scale = 1e3 if unit == "ms" else 1.0
    print(f"{label:<44} native {native * scale:10.2f} {unit}   python {python * scale:10.2f} {unit}"
          f"   native/python {native / python:5.2f}")


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def timed_call(fn, *args):
    """The call alone: what it returns is dropped after the clock stops."""
    start = time.perf_counter()
    kept = fn(*args)
    elapsed = time.perf_counter() - start
    del kept
    return elapsed


def bench_save(db, count, batches=20):
    session = db.session
    size = count // batches

    def native():
        for i in range(size):
            LogEntry(f"entry {i}", vonta_id="BENCH").save()

    def python():
        for i in range(size):
            entry = LogEntry(f"entry {i}", vonta_id="BENCH")
            session.add(entry)
            session.commit()

    # Small batches, alternately, so drift in the machine's load hits both
    # sides alike.
    native_total = python_total = 0.0
    for _ in range(batches):
        native_total += timed(native)
        python_total += timed(python)
    report(f"LogEntry(...).save() x {size * batches}", native_total, python_total)


def fill_log(db, start, rows, ids):
    """Entries start..rows-1, one a second, the records' entries interleaved."""
    stamp = pd.Timestamp("2024-01-01").to_pydatetime()
    chunk = 50_000
    table = LogEntry.__table__
    with db.engine.begin() as connection:
        for first in range(start, rows, chunk):
            connection.execute(table.insert(), [
                {"id": f"L{i}", "datetime": stamp + pd.Timedelta(seconds=i), "text": f"row {i}", "log_level": 20,
                 "vonta_id": ids[i % len(ids)], "for_display": i % 2 == 0}
                for i in range(first, min(first + chunk, rows))
            ])
        if db.engine.dialect.name != "mysql":
            connection.exec_driver_sql("ANALYZE log" if db.engine.dialect.name == "postgresql" else "ANALYZE")


def bench_log_get(db, sizes, repeat, label):
    """Log.get(vonta_id=...) against the same query written with the ORM and
    against the bare SQL through SQLAlchemy (rows, no records), at growing
    sizes of the log. 50 records: each has at least 200 entries at every size,
    so every query answers a full page of 200."""
    ids = [f"R{k}" for k in range(50)]
    session = db.session
    raw_sql = sa.text("SELECT * FROM log WHERE vonta_id = :vonta_id ORDER BY datetime LIMIT :n")

    def orm(vonta_id):
        query = session.query(LogEntry).filter(LogEntry.vonta_id == vonta_id)
        return Log(query.order_by(LogEntry.datetime.asc()).limit(Log.MAX_RECORDS).all())

    def raw(vonta_id):
        return session.execute(raw_sql, {"vonta_id": vonta_id, "n": Log.MAX_RECORDS}).all()

    table = LogEntry.__table__

    def core(vonta_id):  # rows with the values the records hold: date-times parsed
        query = sa.select(table).where(table.c.vonta_id == vonta_id).order_by(table.c.datetime)
        return session.execute(query.limit(Log.MAX_RECORDS)).all()

    filled = 0
    for rows in sizes:
        fill_log(db, filled, rows, ids)
        filled = rows
        times = {"native": [], "orm": [], "raw": [], "core": []}
        sides = [("native", lambda v: Log.get(vonta_id=v)), ("orm", orm), ("raw", raw), ("core", core)]
        for k in range(repeat):
            vonta_id = ids[k * 7 % len(ids)]
            # Each side reads the entries afresh: no record kept from the last round.
            for name, run in sides if k % 2 == 0 else reversed(sides):
                session.expunge_all()
                times[name].append(timed_call(run, vonta_id))
        session.expunge_all()
        got, want = Log.get(vonta_id=ids[0]), orm(ids[0])
        assert len(got) == Log.MAX_RECORDS and [vars(e) for e in got] == [vars(e) for e in want]
        n, o, r, c = (statistics.median(times[k]) for k in ("native", "orm", "raw", "core"))
        print(f"Log.get(vonta_id=...) p50 {label:10s} {rows:>9} rows   native {n * 1e3:5.2f} ms   "
              f"ORM query {o * 1e3:5.2f} ms   raw SQL rows {r * 1e3:5.2f} ms   Core rows {c * 1e3:5.2f} ms   "
              f"native/raw {n / r:4.2f}x  native/Core {n / c:4.2f}x (target <= 1.5x)  native/ORM {n / o:4.2f}x")
        session.commit()


def bench_blob(db, rows, repeat):
    # Nine number columns and one text column: dill's pickler walks text
    # cell by cell, the standard one does not.
    rng = np.random.default_rng(1)
    frame = pd.DataFrame(rng.random((rows, 9)), columns=[f"c{i}" for i in range(9)])
    frame["label"] = rng.choice([f"label-{i}" for i in range(1000)], size=rows).astype(object)
    raw = sa.Table("blob", sa.MetaData(), sa.Column("id", sa.String, primary_key=True),
                   sa.Column("data", sa.LargeBinary))

    def native(k):
        with sa.orm.Session(db.engine) as session:
            session.add(Blob(id=f"b-native-{k}", data=frame))
            session.commit()
        with sa.orm.Session(db.engine) as session:
            return session.query(Blob).filter(Blob.id == f"b-native-{k}").one().as_dataframe()

    def python(k):
        with db.engine.begin() as connection:
            connection.execute(raw.insert(), {"id": f"b-python-{k}", "data": dill.dumps(frame)})
        with db.engine.connect() as connection:
            data = connection.execute(sa.select(raw.c.data).where(raw.c.id == f"b-python-{k}")).scalar_one()
        return dill.loads(data)

    native_times, python_times = [], []
    for k in range(repeat):
        # Alternate which side goes first, so the allocator's state after the
        # previous round favours neither.
        sides = [(native, native_times), (python, python_times)]
        for run, times in sides if k % 2 == 0 else reversed(sides):
            times.append(timed(lambda: run(k)))
    assert native(repeat).equals(frame) and python(repeat).equals(frame)
    report(f"Blob round trip {rows} x 10, text column", min(native_times), min(python_times))
    print("    (target for the blob round trip: at most 0.50)")


def postgres_schema(url):
    """A throw-away schema on the server, as a URL whose connections use it."""
    schema = f"bench_{os.getpid()}"
    admin = sa.create_engine(url)
    with admin.begin() as connection:
        connection.exec_driver_sql(f"CREATE SCHEMA {schema}")
    admin.dispose()
    return schema, sa.engine.make_url(url).update_query_dict({"options": f"-csearch_path={schema}"}).render_as_string(
        hide_password=False)


def drop_postgres_schema(url, schema):
    admin = sa.create_engine(url)
    with admin.begin() as connection:
        connection.exec_driver_sql(f"DROP SCHEMA {schema} CASCADE")
    admin.dispose()


def use(db, url):
    db.set_db(url)
    db.session.close()
    db.session.bind = db.engine


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--saves", type=int, default=10_000)
    parser.add_argument("--rows", type=int, default=1_000_000, help="rows of the blob frame and the largest log")
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--postgres", default=os.environ.get("VONTA_TEST_POSTGRES_URL"),
                        help="a PostgreSQL server URL: the log queries run there too")
    parser.add_argument("--only-log", action="store_true", help="only the log queries")
    args = parser.parse_args()
    db = vonta_shared.db
    sizes = sorted({min(n, args.rows) for n in (10_000, 100_000, 1_000_000)} | {args.rows})
    # A memory-backed folder where there is one: the figures compare the
    # package's own work, not the disk's flushes.
    shm = Path("/dev/shm")
    with tempfile.TemporaryDirectory(dir=shm if shm.is_dir() else None) as folder:
        use(db, f"sqlite+pysqlite:///{Path(folder) / 'bench.db'}")
        if not args.only_log:
            bench_save(db, args.saves)
        bench_log_get(db, sizes, max(101, args.repeat), "SQLite")
        if not args.only_log:
            bench_blob(db, args.rows, max(3, args.repeat // 2))
        db.session.close()
        db.engine.dispose()
    if args.postgres:
        schema, url = postgres_schema(args.postgres)
        try:
            use(db, url)
            bench_log_get(db, sizes, max(101, args.repeat), "PostgreSQL")
            db.session.close()
            db.engine.dispose()
        finally:
            drop_postgres_schema(args.postgres, schema)


if __name__ == "__main__":
    main()
