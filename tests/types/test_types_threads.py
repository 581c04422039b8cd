"""Records saved from many threads at once through the one shared session."""
import pytest
import sqlalchemy as sa

from vonta_shared.types import Log, LogEntry

THREADS = 8
SERVERS = pytest.mark.parametrize("database", ["sqlite", "postgresql", "mysql"], indirect=True)


def stored_ids(database):
    return {row["id"] for row in database.rows("SELECT id FROM log")}


@SERVERS
def test_every_save_from_many_threads_is_stored(database, in_threads):
    def work(k):
        saved = []
        for i in range(300):
            saved.append(LogEntry(f"{k}-{i}", vonta_id=f"T{k}").save().id)
            if i % 100 == 0:  # reads of the shared session in between
                assert len(Log.get(vonta_id=f"T{k}", max_records=1)) == 1
        return saved

    results = in_threads(work)
    errors = [r for r in results if isinstance(r, BaseException)]
    assert not errors, errors[:3]
    returned = {i for saved in results for i in saved}
    assert len(returned) == THREADS * 300
    assert stored_ids(database) == returned


@SERVERS
def test_a_refused_save_fails_in_its_own_thread_only(database, in_threads):
    """Thread 0 saves an entry under one id again and again: the first is
    stored, each later one fails with the database's error, in thread 0
    alone, while the other threads' saves are all stored."""

    def work(k):
        saved, failed = [], []
        for i in range(150):
            made = LogEntry(f"{k}-{i}")
            if k == 0 and i % 10 == 0:
                made.id = "SAMEID22"
            try:
                saved.append(made.save().id)
            except sa.exc.IntegrityError:
                failed.append(made)
        return saved, failed

    results = in_threads(work)
    assert not [r for r in results if isinstance(r, BaseException)]
    assert [len(failed) for _, failed in results] == [14] + [0] * (THREADS - 1)
    returned = {i for saved, _ in results for i in saved}
    assert len(returned) == THREADS * 150 - 14
    assert stored_ids(database) == returned
    # The refused entries are out of the session, which goes on working.
    assert all(sa.inspect(made).transient for made in results[0][1])
    assert LogEntry("after").save().id in stored_ids(database)


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_refused_levels_and_good_saves_from_threads(database, in_threads):
    def work(k):
        if k % 2:
            with pytest.raises(ValueError, match="log_level must be one of"):
                LogEntry("bad", log_level=15).save()
            return None
        return LogEntry("good").save().id

    results = in_threads(work)
    assert not [r for r in results if isinstance(r, BaseException)]
    assert stored_ids(database) == {r for r in results if r}


@pytest.mark.parametrize("database", ["sqlite"], indirect=True)
def test_a_changed_record_saved_while_others_save(database, in_threads):
    """A stored entry changed and saved again from one thread writes its
    change, also while other threads add entries of their own."""
    kept = LogEntry("first").save()

    def work(k):
        if k == 0:
            for i in range(50):
                kept.text = f"change {i}"
                kept.save()
            return None
        return [LogEntry(f"{k}-{i}").save().id for i in range(50)]

    results = in_threads(work)
    assert not [r for r in results if isinstance(r, BaseException)]
    assert database.rows("SELECT text FROM log WHERE id = :i", i=kept.id)[0]["text"] == "change 49"
    assert len(stored_ids(database)) == 1 + (THREADS - 1) * 50
    assert LogEntry.get(kept.id) is kept
