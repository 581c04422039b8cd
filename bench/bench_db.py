"""Database gateway against the same work written directly in Python.

    PYTHONPATH=build/dev/stage python bench/bench_db.py [--rounds N]

Each pair runs side by side, alternating, in one process, on the same engine;
the ratio is of the median times (gateway / direct). Targets: sql_to_df at
most 1.05x pandas.read_sql on a 100 000-row table, OrmBase.save of 10 000 rows
one by one at most 1.10x the session calls themselves.
"""

import argparse
import gc
import os
import statistics
import tempfile
import time
import types

import pandas as pd

from vonta_shared._db import Database


def gateway(url):
    db = Database(types.SimpleNamespace(DB_ENGINE_URL=url, DB_ECHO=False, DB_ALWAYS_REBUILD=False), "3.0.6")
    db.engine
    from vonta_shared import orm

    return db, orm


def timed(fn):
    gc.collect()
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def side_by_side(name, ours, direct, rounds, limit):
    a, b = [], []
    for i in range(rounds):
        pair = [(a, ours), (b, direct)]
        for times, fn in pair if i % 2 == 0 else reversed(pair):
            times.append(timed(fn))
    ratio = statistics.median(a) / statistics.median(b)
    verdict = "ok" if ratio <= limit else "OVER"
    print(f"{name:<44} {statistics.median(a) * 1e3:9.1f} ms {statistics.median(b) * 1e3:9.1f} ms "
          f"{ratio:6.3f}x  (limit {limit:.2f}x, {verdict})")
    return ratio


def bench_sql_to_df(rounds):
    with tempfile.TemporaryDirectory() as folder:
        db, orm = gateway(f"sqlite+pysqlite:///{folder}/bench.db")
        rows = 100_000
        with db.engine.begin() as c:
            c.execute(orm.BenchmarkTestResult.__table__.insert(), [
                {"id": f"R{i:07d}", "name": f"test {i}", "seconds": i / 7, "mib": i % 13, "stdout": "x" * 20}
                for i in range(rows)])
        query = "SELECT id, name, seconds, mib, stdout FROM benchmark_test_result"
        assert len(db.sql_to_df(query)) == rows
        side_by_side("sql_to_df vs pandas.read_sql, 100 000 rows", lambda: db.sql_to_df(query),
                     lambda: pd.read_sql(query, db.session.bind), rounds, 1.05)
        db.session.close()
        db.engine.dispose()


def bench_save(rounds):
    n = 10_000
    db, orm = gateway(Database.CONN_URL_SQLITE_IN_MEM)
    session = db.session

    def ours(with_id):
        def run():
            for i in range(n):
                orm.Log(id=f"L{i}" if with_id else None, text="t", log_level=20).save(session)
            session.query(orm.Log).delete()
            session.commit()
        return run

    def direct(with_id):
        def run():
            for i in range(n):
                row = orm.Log(id=f"L{i}" if with_id else None, text="t", log_level=20)
                if row.id:
                    session.merge(row)
                else:
                    session.add(row)
                session.commit()
            session.query(orm.Log).delete()
            session.commit()
        return run

    side_by_side("OrmBase.save, 10 000 new rows (add)", ours(False), direct(False), rounds, 1.10)
    side_by_side("OrmBase.save, 10 000 rows with ids (merge)", ours(True), direct(True), rounds, 1.10)
    session.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("BENCH_ROUNDS", 5)))
    args = parser.parse_args()
    print(f"{'':<44} {'gateway':>12} {'direct':>12}  ratio")
    bench_sql_to_df(args.rounds)
    bench_save(args.rounds)


if __name__ == "__main__":
    main()
