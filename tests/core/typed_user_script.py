"""A user's script with type annotations, written against the README's API: the
server in a with block, a record class of one's own, the log, blobs, `ui` and
`CONFIG`. tests/core/test_stubs.py type-checks it with mypy against the
installed stubs; `assert_type` pins what the stubs must say, and fails where a
stub gives Any or a wrong type."""
import contextlib
from typing import assert_type

import attr
import pandas as pd
import requests
import sqlalchemy as sa
from sqlalchemy.orm import Session

import vonta_shared
from vonta_shared import CONFIG, app, db, ui
from vonta_shared.types import Blob, Log, LogEntry, LogLevel, VontaType

metadata = sa.MetaData()
registry = sa.orm.registry(metadata=metadata)


@registry.mapped
@attr.s
class Experiment(VontaType):
    __table__ = sa.Table(
        "experiment",
        metadata,
        *VontaType.id_columns(),
        sa.Column("title", sa.String(200)),
        *VontaType.common_columns(),
    )
    title: str | None = attr.ib(default=None)


def settings() -> tuple[str, int, str | None]:
    assert_type(vonta_shared.__version__, str)
    CONFIG.SHOW_CONSOLE_OUTPUT = False
    return CONFIG.APP_HOST, CONFIG.APP_PORT, db.DB_URL


def record_a_run(title: str) -> Experiment:
    metadata.create_all(db.engine)
    run = Experiment(title=title).save()
    assert_type(run, Experiment)
    assert_type(run.id, str)
    assert_type(Experiment.get(run.id), Experiment | None)
    return run


def log_the_run(run: Experiment) -> list[str]:
    entry = LogEntry("AUC is 0.91", LogLevel.INFO, vonta_id=run.id, for_display=True).save()
    assert_type(entry, LogEntry)
    assert_type(entry.log_level, LogLevel)
    assert_type(run.log(for_display=True, max_records=10), Log)
    assert_type(Log.tail(), Log)
    assert_type(Log.MAX_RECORDS, int)
    frame: pd.DataFrame = Log.get(vonta_id=run.id).to_dataframe()
    print(frame.shape)
    return [f"{e.id} {e.datetime:%H:%M} {e.text}" for e in Log.tail(5)]


def store_a_frame(frame: pd.DataFrame) -> str:
    blob = Blob(data=frame, filename="visits.csv", extension="csv")
    blob_id: str = blob.id
    with Session(db.engine) as session:
        session.add(blob)
        session.commit()
    with Session(db.engine) as session:
        stored = session.get(Blob, blob_id)
        assert stored is not None
        assert_type(Blob.as_dataframe(stored), pd.DataFrame)
    return blob_id


def show(frame: pd.DataFrame, run: Experiment) -> bool:
    ui.print("[bold]Done[/bold] in 3 steps")
    ui.print_markdown("## Visits")
    ui.show(frame)
    run.log().show()
    cleaned: str = ui.clean_string("  two\n words ")
    return ui.is_in_ipynb and bool(cleaned)


def serve() -> int:
    assert_type(app.run_in_thread(), contextlib.AbstractContextManager[None])
    with app.run_in_thread():
        answer = requests.get(app.root_url() + "/name/new", timeout=10)
    app.start()
    app.stop()
    return int(answer.status_code)


if __name__ == "__main__":
    print(settings())
    first = record_a_run("first try")
    print(log_the_run(first))
    print(store_a_frame(pd.DataFrame({"city": ["Oslo", "Lima"], "visits": [3, 5]})))
    print(show(pd.DataFrame({"visits": [3, 5]}), first))
    print(serve())
