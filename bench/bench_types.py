"""Typed records, the log and blobs: the package's operations against the same
steps written in plain Python with SQLAlchemy, on the same tables.

Run: PYTHONPATH=build/dev/stage:build/dev python bench/bench_types.py [--rows N]
Both sides run in this one process on one SQLite file, alternately, so the
printed ratios compare like with like (the target is at most 1.10; for the
blob round trip, whose data the package pickles without dill where it can,
at most 0.50).
"""
import argparse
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


def fill_log(db, rows, ids):
    stamp = pd.Timestamp("2024-01-01").to_pydatetime()
    chunk = 50_000
    table = LogEntry.__table__
    with db.engine.begin() as connection:
        for start in range(0, rows, chunk):
            connection.execute(table.insert(), [
                {"id": f"L{i}", "datetime": stamp + pd.Timedelta(seconds=i), "text": f"row {i}", "log_level": 20,
                 "vonta_id": ids[i % len(ids)], "for_display": i % 2 == 0}
                for i in range(start, min(start + chunk, rows))
            ])


def bench_log_get(db, rows, repeat):
    ids = [f"R{k}" for k in range(5000)]
    fill_log(db, rows, ids)
    session = db.session

    def python(vonta_id):
        query = session.query(LogEntry).filter(LogEntry.vonta_id == vonta_id)
        return Log(query.order_by(LogEntry.datetime.asc()).limit(Log.MAX_RECORDS).all())

    native_times, python_times = [], []
    for k in range(repeat):
        vonta_id = ids[k * 7 % len(ids)]
        native_times.append(timed(lambda: Log.get(vonta_id=vonta_id)))
        python_times.append(timed(lambda: python(vonta_id)))
    assert [e.id for e in Log.get(vonta_id=ids[0])] == [e.id for e in python(ids[0])]
    report(f"Log.get(vonta_id=...) p50, {rows} rows", statistics.median(native_times),
           statistics.median(python_times))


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--saves", type=int, default=10_000)
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    db = vonta_shared.db
    # A memory-backed folder where there is one: the figures compare the
    # package's own work, not the disk's flushes.
    shm = Path("/dev/shm")
    with tempfile.TemporaryDirectory(dir=shm if shm.is_dir() else None) as folder:
        db.set_db(f"sqlite+pysqlite:///{Path(folder) / 'bench.db'}")
        db.session.bind = db.engine
        bench_save(db, args.saves)
        bench_log_get(db, args.rows, args.repeat)
        bench_blob(db, args.rows, max(3, args.repeat // 2))
        db.session.close()
        db.engine.dispose()


if __name__ == "__main__":
    main()
