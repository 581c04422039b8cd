"""The log's reader makes records itself with parts of SQLAlchemy outside its public
interface. Where one of them is missing, or the identity key has another form, every read
takes the session's own query, and the records are the same. Each case is a process of its
own, with that part taken away before its first read."""
import json
import os
import subprocess
import sys

import pytest

WRITE = """
import datetime as dt
from vonta_shared.types import LogEntry
for i in range(6):
    made = LogEntry(f"e{i}", vonta_id="R1" if i % 2 else "R2", for_display=i % 3 == 0)
    made.datetime = dt.datetime(2024, 5, 1, 12, i)
    made.save()
"""

READ = """
import json, sys
import sqlalchemy as sa

def take_away(part):
    if part == "none":
        return
    if part == "key form":
        from sqlalchemy.orm.mapper import Mapper
        Mapper.identity_key_from_primary_key = lambda self, ident, identity_token=None: (self.class_, tuple(ident))
        return
    module, _, path = part.partition(":")
    owner = __import__(module, fromlist=["_"])
    *outer, last = path.split(".")
    for name in outer:
        owner = getattr(owner, name)
    delattr(owner, last)

take_away(sys.argv[1])

import vonta_shared
from vonta_shared.types import Log, LogEntry

statements = []
sa.event.listen(vonta_shared.db.engine, "before_cursor_execute",
                lambda conn, cursor, statement, *rest: statements.append(statement))

def values(record):
    return {c.key: str(getattr(record, c.key)) for c in sa.inspect(LogEntry).column_attrs}

found = Log.get("R1")
reads = [s for s in statements if "FROM log" in s]
with vonta_shared.db.new_session() as session:
    query = session.query(LogEntry).filter_by(vonta_id="R1").order_by(LogEntry.datetime)
    expected = [values(e) for e in query.limit(Log.MAX_RECORDS)]
print(json.dumps({
    "texts": [e.text for e in found] + [e.text for e in Log.tail(2)],
    "same": [values(e) for e in found] == expected,
    "persistent": all(sa.inspect(e).persistent for e in found),
    "held": vonta_shared.db.session.get(LogEntry, found[0].id) is found[0],
    "through the session's query": " AS log_id" in reads[0],
}))
"""


@pytest.mark.parametrize("part, own_loading", [
    ("none", True),
    ("sqlalchemy.orm.state:InstanceState._commit", False),
    ("key form", False),
])
def test_the_reader_takes_the_sessions_query_where_a_part_it_uses_is_missing(tmp_path, part, own_loading):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VONTA_")}
    env.update(VONTA_DB_ENGINE_URL=f"sqlite+pysqlite:///{tmp_path / 'log.db'}",
               PYTHONPATH=os.pathsep.join(os.path.abspath(p) for p in sys.path if p))
    for args in (["-c", WRITE], ["-c", READ, part]):
        done = subprocess.run([sys.executable, *args], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "texts": ["e1", "e3", "e5", "e4", "e5"], "same": True, "persistent": True, "held": True,
        "through the session's query": not own_loading,
    }
