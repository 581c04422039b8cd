"""LogEntry.save from eight threads against one thread, through the one
shared session: saves per second of each, and their ratio (the target is at
least 1.0: more threads never store fewer entries per second).

Run: PYTHONPATH=build/dev/stage:build/dev python bench/bench_log_threads.py [--saves N]
SQLite always (a file in a temporary folder); PostgreSQL and MariaDB too when
VONTA_TEST_POSTGRES_URL / VONTA_TEST_MYSQL_URL name servers (scripts/services.sh),
each in a schema or database of this run's own, dropped at the end. The two
sides alternate in rounds on the same database, so the ratio compares like
with like.
"""
import argparse
import contextlib
import os
import statistics
import tempfile
import threading
import time

import sqlalchemy as sa

import vonta_shared
from vonta_shared.types import LogEntry

THREADS = 8


def saves_per_second(threads, saves):
    each = saves // threads
    start = threading.Barrier(threads + 1)
    failures = []

    def work(k):
        start.wait()
        try:
            for i in range(each):
                LogEntry(f"entry {k}-{i}", vonta_id=f"T{k}").save()
        except Exception as error:
            failures.append(error)

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    began = time.perf_counter()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - began
    if failures:
        raise failures[0]
    return each * threads / elapsed


@contextlib.contextmanager
def server_database(kind, url):
    """A URL for a schema (PostgreSQL) or database (MariaDB) of this run's own."""
    base = sa.engine.make_url(url)
    admin = sa.create_engine(base, poolclass=sa.pool.NullPool)
    if kind == "postgresql":
        name = f"bench_{os.getpid()}"
        create, drop = f"CREATE SCHEMA {name}", f"DROP SCHEMA {name} CASCADE"
        made = base.update_query_dict({"options": f"-csearch_path={name}"})
    else:
        name = f"{base.database}_bench_{os.getpid()}"
        create, drop = f"CREATE DATABASE {name}", f"DROP DATABASE {name}"
        made = base.set(database=name)
    with admin.begin() as c:
        c.exec_driver_sql(create)
    try:
        yield made.render_as_string(hide_password=False)
    finally:
        db = vonta_shared.db
        db.session.close()
        db.engine.dispose()
        with admin.begin() as c:
            c.exec_driver_sql(drop)
        admin.dispose()


def use(url):
    db = vonta_shared.db
    db.set_db(url)
    session = db.session
    session.close()
    session.bind = db.engine


def bench(label, saves, rounds):
    one, many = [], []
    saves_per_second(THREADS, THREADS * 10)  # warm-up: connections, statement caches
    for _ in range(rounds):
        one.append(saves_per_second(1, saves))
        many.append(saves_per_second(THREADS, saves))
    a, b = statistics.median(one), statistics.median(many)
    print(f"{label:<11} 1 thread {a:8.0f} saves/s   {THREADS} threads {b:8.0f} saves/s   "
          f"{THREADS} threads / 1 thread {b / a:5.2f}x (median of {rounds})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--saves", type=int, default=800, help="saves per side and round")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        use(f"sqlite+pysqlite:///{folder}/bench.db")
        bench("sqlite", args.saves, args.rounds)
        vonta_shared.db.session.close()
        vonta_shared.db.engine.dispose()
    for kind, variable in (("postgresql", "VONTA_TEST_POSTGRES_URL"), ("mariadb", "VONTA_TEST_MYSQL_URL")):
        if not os.environ.get(variable):
            print(f"{kind:<11} skipped: {variable} is not set")
            continue
        with server_database(kind, os.environ[variable]) as url:
            use(url)
            bench(kind, args.saves, args.rounds)


if __name__ == "__main__":
    main()
