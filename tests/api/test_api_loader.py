"""Pickle uploads go through the worker process: hostile files built only
from allowed names, a mutation fuzzer, concurrent uploads, and the worker's
own life (restart after death, gone with the server, no database in it)."""
import io
import os
import pickle
import random
import signal
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import requests

from api_helpers import AUTH_PASSWORD, AUTH_USER, Server, run_scenario
from test_api_data import PICKLE_ERROR, frame_of_common_dtypes, stored_data, upload


class Raw:
    """Pickled as the reduce tuple it is given: streams no pickler would write."""

    def __init__(self, *reduce):
        self.reduce = reduce


class Crafting(pickle.Pickler):
    """A pickler whose `Raw` objects are written as their reduce tuples and
    whose swaps replace objects (by identity) with others."""

    def __init__(self, file, swaps, protocol=4):
        super().__init__(file, protocol=protocol)
        self.swaps, self.protocol = swaps, protocol

    def reducer_override(self, obj):
        if isinstance(obj, Raw):
            return obj.reduce
        for target, replacement in self.swaps:
            if obj is target:
                return replacement.reduce if isinstance(replacement, Raw) else replacement.__reduce_ex__(self.protocol)
        return NotImplemented


def crafted(obj, *swaps) -> bytes:
    buffer = io.BytesIO()
    Crafting(buffer, swaps).dump(obj)
    return buffer.getvalue()


def empty_buffer_array(length, dtype, stride):
    return Raw(np.ndarray, ((length,), np.dtype(dtype), b"", 0, (stride,)))


def strided_labels():
    frame = pd.DataFrame({"a": [1]})
    # One label of 1 MiB read from wherever the empty buffer points.
    window = Raw(np.ndarray, ((1,), np.dtype("S1048576"), b"", 0, (0,)))
    labels = Raw(pd.core.indexes.base._new_Index, (pd.Index, {"data": window}))
    return crafted(frame, (frame.columns, labels))


def object_array_over_empty_buffer():
    frame = pd.DataFrame({"a": ["x", "y"]})
    values = frame._mgr.blocks[0].values
    return crafted(frame, (values, Raw(np.ndarray, ((1, 4096), np.dtype("O"), b"", 0, (8, 8)))))


def categorical_codes_out_of_range():
    frame = pd.DataFrame({"k": pd.Categorical(["x", "y"])})
    codes = frame["k"].array._codes
    return crafted(frame, (codes, np.array([120, -7], dtype="int8")))


def multiindex_codes_out_of_range():
    frame = pd.DataFrame({"v": [1, 2]}, index=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]))
    codes = frame.index.codes[0]
    return crafted(frame, (codes, np.array([0, 100], dtype="int8")))


def memory_bomb(gib):
    frame = pd.DataFrame({"a": [1.0]})
    values = frame._mgr.blocks[0].values
    rows = gib << 27
    return crafted(frame, (values, Raw(np.ndarray, ((1, rows), np.dtype("f8")))), (frame.index, pd.RangeIndex(rows)))


def zone_naming(path):
    frame = pd.DataFrame({"when": pd.date_range("2024-01-01", periods=2, tz="UTC")})
    dtype = frame["when"].dtype
    return crafted(frame, (dtype, Raw(pd.DatetimeTZDtype, ("ns", "dateutil/" + path))))


def frame_without_state():
    import copyreg

    return crafted(Raw(copyreg._reconstructor, (pd.DataFrame, object, None)))


def frame_with_hostile_state():
    import copyreg

    return crafted(Raw(copyreg._reconstructor, (pd.DataFrame, object, None), {"_mgr": 5, "_item_cache": "x"}))


class RunsCommand:
    def __init__(self, command):
        self.command = command

    def __reduce__(self):
        return os.system, (self.command,)


def array_over(buffer, length, stride, dtype="i8"):
    frame = pd.DataFrame({"a": np.zeros(2, dtype=dtype)})
    values = frame._mgr.blocks[0].values
    return crafted(frame, (values, Raw(np.ndarray, ((1, length), np.dtype(dtype), buffer, 0, (8, stride)))))


HOSTILE = {
    "values-over-an-empty-ndarray": lambda: array_over(np.zeros(0, dtype="u1"), 4096, 8),
    "values-over-an-empty-bytearray": lambda: array_over(bytearray(), 4096, 8),
    "zero-size-items-over-an-empty-buffer": lambda: array_over(b"", 1 << 40, 0, dtype="V0"),
    "stride-that-wraps-around": lambda: array_over(b"\0" * 16, 2, 1 << 62),
    "stride-past-64-bits": lambda: array_over(b"\0" * 16, 3, (1 << 63) - 1),
    "negative-stride-before-the-buffer": lambda: array_over(b"\0" * 16, 2, -8),
    "strided-empty-buffer-labels": strided_labels,
    "object-array-over-empty-buffer": object_array_over_empty_buffer,
    "categorical-codes-out-of-range": categorical_codes_out_of_range,
    "multiindex-codes-out-of-range": multiindex_codes_out_of_range,
    "memory-bomb": lambda: memory_bomb(4),
    "zone-naming-an-existing-file": lambda: zone_naming("/etc/passwd"),
    "zone-naming-a-missing-file": lambda: zone_naming("/no/such/file"),
    "frame-without-state": frame_without_state,
    "frame-with-hostile-state": frame_with_hostile_state,
    "os-system": lambda: pickle.dumps(RunsCommand("true")),
}


@pytest.mark.parametrize("name", HOSTILE)
def test_hostile_pickles_answer_one_400_and_store_nothing(client, blob_rows, name):
    payload = HOSTILE[name]()
    assert len(payload) < 4096
    before = len(blob_rows())
    response = upload(client, "hostile.pickle", payload)
    assert (response.status_code, response.json()) == (400, {"message": PICKLE_ERROR})
    assert len(blob_rows()) == before
    # The server goes on, pickles included.
    assert upload(client, "fine.pickle", pickle.dumps(pd.DataFrame({"a": [1]}))).status_code == 200


@pytest.mark.parametrize("setting", ["UPLOAD_TIMEOUT_SECONDS", "UPLOAD_PICKLE_TIMEOUT_SECONDS"])
def test_a_slow_pickle_times_out_with_the_same_answer(client, api, setting):
    from vonta_shared._config import _settings

    big = pickle.dumps(pd.DataFrame(np.random.default_rng(1).random((200_000, 20))))
    saved = _settings.get(setting)
    _settings.set(setting, 0.002)
    try:
        response = upload(client, "slow.pickle", big)
    finally:
        _settings.unset(setting, force=True) if saved is None else _settings.set(setting, saved)
    assert (response.status_code, response.json()) == (400, {"message": PICKLE_ERROR})
    assert upload(client, "slow.pickle", big).status_code == 200


def wide_frame(columns, rows=3):
    """Columns of every kind interleaved, so that the frame has blocks of
    many columns (numbers, booleans, times, texts with either missing value)
    beside columns that go one by one (time zones, categories, nullable)."""
    kinds = [
        lambda i: np.arange(rows) + i,
        lambda i: np.where(np.arange(rows) == 1, np.nan, i / 3),
        lambda i: np.arange(rows) % 2 == i % 2,
        lambda i: pd.date_range("2024-01-01", periods=rows, freq="h") + pd.Timedelta(seconds=i),
        lambda i: pd.to_timedelta(np.arange(rows) + i, unit="s"),
        lambda i: [f"t{i}", None, "x" * (i % 5)][:rows],
        lambda i: pd.date_range("2024-01-01", periods=rows, tz="Europe/Berlin"),
        lambda i: pd.Categorical(["a", "b", "a"][:rows]),
        lambda i: pd.array([i, None, 2][:rows], dtype="Int64"),
    ]
    frame = pd.DataFrame({f"col {i}": kinds[i % len(kinds)](i) for i in range(columns)})
    frame["nan texts"] = ["y", float("nan"), "z"][:rows]
    frame["more nan texts"] = [float("nan"), "w", "v"][:rows]
    return frame


@pytest.mark.parametrize("layout", ["consolidated", "from-a-2d-array"])
def test_wide_frames_come_back_block_for_block(client, api, layout):
    if layout == "consolidated":
        frame = wide_frame(300)._consolidate()
    else:  # one block laid out the other way round
        frame = pd.DataFrame(np.arange(3 * 500).reshape(3, 500), columns=[f"c{i}" for i in range(500)])
    answer = upload(client, "wide.pickle", pickle.dumps(frame))
    assert answer.status_code == 200, answer.text
    stored = stored_data(api, answer.json()["id"])
    pd.testing.assert_frame_equal(stored, frame, check_exact=True)
    def layout(data):
        return [(b.dtype, b.values.flags.c_contiguous) for b in data._mgr.blocks if isinstance(b.values, np.ndarray)]
    assert layout(stored) == layout(frame)

    content = wide_frame(300).to_csv(index=False).encode()
    answer = upload(client, "wide.csv", content)
    assert answer.status_code == 200, answer.text
    pd.testing.assert_frame_equal(stored_data(api, answer.json()["id"]), pd.read_csv(io.BytesIO(content)),
                                  check_exact=True)


def server_hooked(tmp_path, monkeypatch, hook, **settings):
    """A served process that runs `hook` at its start (not in the loading
    process, which inherits what the hook set)."""
    folder = tmp_path / "hook"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(
        "import sys\n"
        "if 'vonta_shared._loader' not in getattr(sys, 'orig_argv', []):\n" +
        "".join("    " + line + "\n" for line in hook.strip().splitlines()))
    monkeypatch.setenv("PYTHONPATH", f"{folder}:{os.environ.get('PYTHONPATH', '')}")
    return Server(tmp_path, SHOW_CONSOLE_OUTPUT="false", **settings)


def warnings_of(server, text):
    time.sleep(0.3)  # the log is read by a thread of its own
    return [line for line in list(server.log) if "WARNING" in line and text in line]


# A filter under the server that refuses every further filter (as a kernel
# without the interface would): the loading process inherits it.
REFUSE_FILTERS = """
import ctypes, platform, struct
SECCOMP, PRCTL = {"x86_64": (317, 157), "aarch64": (277, 167)}[platform.machine()]
EPERM, ALLOW, LOAD, EQUAL, ANSWER = 0x00050001, 0x7FFF0000, 0x20, 0x15, 0x06
code = [(LOAD, 0, 0, 0), (EQUAL, 0, 1, SECCOMP), (ANSWER, 0, 0, EPERM), (EQUAL, 0, 3, PRCTL),
        (LOAD, 0, 0, 16), (EQUAL, 0, 1, 22), (ANSWER, 0, 0, EPERM), (ANSWER, 0, 0, ALLOW)]
program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *c) for c in code))
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]
held = Program(len(code), ctypes.addressof(program))
libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(38, ctypes.c_ulong(1), ctypes.c_ulong(0), ctypes.c_ulong(0), ctypes.c_ulong(0)) == 0
assert libc.prctl(22, ctypes.c_ulong(2), ctypes.byref(held), ctypes.c_ulong(0), ctypes.c_ulong(0)) == 0
"""


def test_a_kernel_that_refuses_the_filter_is_told_once_and_uploads_go_on(tmp_path, monkeypatch):
    server = server_hooked(tmp_path, monkeypatch, REFUSE_FILTERS)
    try:
        for name, content in [("a.pickle", pickle.dumps(pd.DataFrame({"a": [1]}))), ("b.csv", b"a,b\n1,2\n"),
                              ("c.pickle", pickle.dumps(pd.DataFrame({"c": [3]})))]:
            assert served_upload(server, content, name).status_code == 200
        assert len(warnings_of(server, "without a system-call filter")) == 1
        child = children_of(zygote_of(server.process.pid))[0]  # a spare, as each load is confined
        assert Path(f"/proc/{child}/status").read_text().count("NoNewPrivs:\t1") == 1
    finally:
        server.stop()


def test_a_resource_limit_the_kernel_refuses_stops_the_load(tmp_path, monkeypatch):
    # A hard file-size limit below the loading child's own: raising it back is refused.
    hook = "import resource\nresource.setrlimit(resource.RLIMIT_FSIZE, (256 << 20, 256 << 20))"
    server = server_hooked(tmp_path, monkeypatch, hook)
    try:
        response = served_upload(server, pickle.dumps(pd.DataFrame({"a": [1]})))
        assert (response.status_code, response.json()) == (400, {"message": PICKLE_ERROR})
        response = served_upload(server, b"a,b\n1,2\n", "f.csv")
        assert (response.status_code, response.json()) == (400, {"message": "The file could not be loaded."})
        assert len(warnings_of(server, "could not be loaded: limits could not be set.")) == 2
        assert not warnings_of(server, "1,2")
    finally:
        server.stop()


@pytest.mark.parametrize("setting", ["UPLOAD_LOADER_START_SECONDS", "UPLOAD_PICKLE_START_SECONDS"])
def test_a_loader_that_does_not_start_is_one_warning_line(tmp_path, setting):
    server = Server(tmp_path, SHOW_CONSOLE_OUTPUT="false", **{setting: "0.001"})
    try:
        response = served_upload(server, b"a,b\n1,2\n", "late.csv")
        assert (response.status_code, response.json()) == (400, {"message": "The file could not be loaded."})
        assert len(warnings_of(server, "'late.csv' (8 bytes) could not be loaded: loader did not start.")) == 1
    finally:
        server.stop()


# name: (file name, content, status) with labels of at most 4 KiB of text
LABELS = {
    "csv-header-past-the-bound": ("h.csv", (",".join(f"{i:060d}" for i in range(100)) + "\n").encode(), 413),
    "pickle-labels-past-the-bound": ("l.pickle", pickle.dumps(pd.DataFrame(
        np.zeros((1, 8)), columns=["x" * 1000 + str(i) for i in range(8)])), 413),
    "one-label-repeated-past-the-bound": ("r.pickle", pickle.dumps(pd.DataFrame(
        np.zeros((1, 8)), columns=["y" * 1000] * 8)), 413),
    "labels-under-the-bound": ("u.csv", (",".join(f"{i:030d}" for i in range(100)) + "\n1" + ",1" * 99).encode(),
                               200),
}


def test_the_labels_text_is_bounded(tmp_path):
    server = Server(tmp_path, SHOW_CONSOLE_OUTPUT="false", UPLOAD_MAX_LABEL_BYTES="4096")
    try:
        for name, (filename, content, status) in LABELS.items():
            response = served_upload(server, content, filename)
            assert response.status_code == status, (name, response.text)
            if status == 413:
                assert response.json()["detail"].endswith(
                    "larger than the largest accepted text of labels of 4096 bytes (setting UPLOAD_MAX_LABEL_BYTES)."
                ), name
    finally:
        server.stop()


def test_concurrent_uploads_each_store_their_own_frame(client, api):
    frames = [pd.DataFrame({"n": np.arange(i, i + 1000), "s": [f"row {i}"] * 1000}) for i in range(16)]
    with ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(lambda f: upload(client, "c.pickle", pickle.dumps(f)).json(), frames))
    for frame, answer in zip(frames, answers):
        pd.testing.assert_frame_equal(stored_data(api, answer["id"]), frame, check_exact=True)


def test_pickles_round_trip_on_every_server(database_url, tmp_path):
    report = run_scenario("pickle_roundtrip", tmp_path, DB_ENGINE_URL=database_url)
    assert report == {"stored": 6, "rows": 6, "crash": 400}


# ------------------------------------------------------------------ the worker's life

def children_of(pid):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


def zygote_of(server_pid):
    for pid in children_of(server_pid):
        if b"vonta_shared._loader" in Path(f"/proc/{pid}/cmdline").read_bytes():
            return pid
    return None


def alive(pid):
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def wait_gone(pid, seconds=10):
    deadline = time.monotonic() + seconds
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    return not alive(pid)


def served_upload(server, payload, name="f.pickle"):
    return requests.post(server.url + "/data/upload", files={"file": (name, payload)}, timeout=120)


@pytest.fixture
def own_server(tmp_path):
    served = Server(tmp_path, APP_AUTH_USERNAME=AUTH_USER, APP_AUTH_PASSWORD=AUTH_PASSWORD,
                    SHOW_CONSOLE_OUTPUT="false")
    yield served
    served.stop()


def test_the_worker_is_single_threaded_and_has_no_database(own_server):
    assert served_upload(own_server, pickle.dumps(frame_of_common_dtypes())).status_code == 200
    zygote = zygote_of(own_server.process.pid)
    assert zygote is not None
    assert len(os.listdir(f"/proc/{zygote}/task")) == 1
    maps = Path(f"/proc/{zygote}/maps").read_text()
    assert "sqlalchemy" not in maps and "_sqlite3" not in maps
    assert "pyarrow" in maps
    opened = {os.readlink(f"/proc/{zygote}/fd/{fd}") for fd in os.listdir(f"/proc/{zygote}/fd")}
    assert not any("served.db" in path for path in opened)
    environment = Path(f"/proc/{zygote}/environ").read_bytes().split(b"\0")
    assert not [v for v in environment if v.upper().startswith(b"VONTA")]


def test_a_killed_worker_is_started_again(own_server):
    assert served_upload(own_server, pickle.dumps(pd.DataFrame({"a": [1]}))).status_code == 200
    first = zygote_of(own_server.process.pid)
    os.kill(first, signal.SIGKILL)
    assert wait_gone(first)
    frame = frame_of_common_dtypes()
    assert served_upload(own_server, pickle.dumps(frame)).status_code == 200
    assert zygote_of(own_server.process.pid) not in (None, first)


@pytest.mark.parametrize("how", ["stop", "kill"])
def test_the_worker_ends_with_the_server(tmp_path, how):
    server = Server(tmp_path, SHOW_CONSOLE_OUTPUT="false")
    try:
        assert served_upload(server, pickle.dumps(pd.DataFrame({"a": [1]}))).status_code == 200
        zygote = zygote_of(server.process.pid)
        assert zygote is not None
        spares = children_of(zygote)  # forked ahead of the next upload
    finally:
        if how == "kill":
            server.process.kill()
            server.process.wait()
        server.stop()
    assert wait_gone(zygote)
    assert all(wait_gone(pid) for pid in spares)


def test_the_system_call_filter_refuses_programs_sockets_writing_and_processes(tmp_path):
    import socket

    from hostile import forked, tried
    from vonta_shared._loader import _confine

    attempts = {
        "run a program": lambda: os.execv("/bin/true", ["true"]),
        "open a socket": lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM),
        "write a file": lambda: open(tmp_path / "written", "w"),
        "create a file": lambda: os.open(tmp_path / "created", os.O_RDONLY | os.O_CREAT),
        "start a process": os.fork,
        "signal another process": lambda: os.kill(os.getppid(), 0),
    }

    def confined():
        outcome = {"confined": _confine(), **tried(attempts)}
        status = Path("/proc/self/status").read_text()
        outcome["status"] = [line for line in status.splitlines() if line.startswith(("NoNewPrivs", "Seccomp:"))]
        outcome["reads"] = len(Path(__file__).read_bytes()) > 0
        return outcome

    outcome = forked(confined)
    assert outcome.pop("confined") is True
    assert outcome.pop("status") == ["NoNewPrivs:\t1", "Seccomp:\t2"]
    assert outcome.pop("reads") is True
    assert outcome == {name: 1 for name in attempts}  # EPERM, each of them
    assert not (tmp_path / "written").exists() and not (tmp_path / "created").exists()


# ------------------------------------------------------------------ fuzzing

def mutations(seeds, count, rng):
    for _ in range(count):
        stream = bytearray(rng.choice(seeds))
        for _ in range(rng.randint(1, 4)):
            if not stream:
                break
            where = rng.randrange(len(stream))
            action = rng.randrange(5)
            if action == 0:
                stream[where] = rng.randrange(256)
            elif action == 1:
                stream[where] ^= 1 << rng.randrange(8)
            elif action == 2:
                del stream[where:where + rng.randint(1, 16)]
            elif action == 3:
                stream[where:where] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            else:
                stream = stream[:where]
        yield bytes(stream)


def test_mutated_frame_pickles_never_get_a_server_error(server):
    frames = [frame_of_common_dtypes(), pd.Series([1.5, None], name="s"),
              pd.DataFrame({"v": [1, 2]}, index=pd.MultiIndex.from_tuples([("a", 1), ("b", 2)]))]
    seeds = [pickle.dumps(f, protocol=p) for f in frames for p in (2, 4, 5)]
    rng = random.Random(20240601)
    statuses = {}
    started = time.monotonic()
    with requests.Session() as session, ThreadPoolExecutor(4) as pool:
        def post(stream):
            return session.post(server.url + "/data/upload", files={"file": ("m.pickle", stream)}, timeout=120)

        for response in pool.map(post, mutations(seeds, 3000, rng)):
            statuses[response.status_code] = statuses.get(response.status_code, 0) + 1
            assert response.status_code in (200, 400), response.text
    assert statuses.get(400, 0) > 1500
    assert time.monotonic() - started < 120
    assert served_upload(server, seeds[0]).status_code == 200
