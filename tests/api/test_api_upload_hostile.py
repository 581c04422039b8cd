"""Uploads as a hostile web page sends them, against a served process on
127.0.0.1: arrays that reach outside the memory they are built over (as
labels, values, index, categories, codes and interval sides; directly,
through a second array and through a copying rebuild; over every kind of
empty buffer, and with strides that wrap or run backwards), each refused
with nothing stored while the same shapes over buffers that hold them are
stored. The loading process is read from /proc while a slow load runs."""
import os
import socket
import threading
import time

import numpy as np
import pandas as pd
import pytest
import requests

from api_helpers import Server
from hostile import (Raw, Poller, array_over, children_of, colliding_set_pickle, cpu_ticks, crafted, forked,
                     hooked_server, new_index, post, proc_status, stored_blobs, tried, view, zygote_of)
from test_api_data import PICKLE_ERROR

N = 512  # elements of every crafted array: 4 KiB of int64

# What the buffer under a crafted array is. Hostile: empty; honest: the
# bytes of arange(N) as int64, enough for every array below.
HONEST = np.arange(N, dtype="<i8").tobytes()
BUFFERS = {
    "empty-ndarray": lambda data: np.frombuffer(data, dtype=np.uint8).copy(),
    "empty-bytes": lambda data: bytes(data),
    "empty-bytearray": lambda data: bytearray(data),
    "empty-memoryview": lambda data: view(bytes(data)),
}


def maker(buffer, mode):
    """The array factory of one mode: (shape, dtype, strides) -> the crafted array."""
    if mode == "second-array":
        # A first array of bytes over the buffer, the wanted one over it.
        def make(shape, dtype, strides):
            first = array_over(buffer, (len(buffer_bytes(buffer)),), "u1", (1,))
            return array_over(first, shape, dtype, strides)
        return make
    return lambda shape, dtype, strides: array_over(buffer, shape, dtype, strides)


def buffer_bytes(buffer):
    if isinstance(buffer, np.ndarray):
        return buffer.tobytes()
    if isinstance(buffer, bytearray) and buffer.startswith(b"\x00view-sentinel-"):
        from hostile import _VIEWS
        return _VIEWS[bytes(buffer)]
    return bytes(buffer)


def copied(index_data, copy):
    """An Index over the data, rebuilt by pandas' own reducer; with `copy`
    the dtype given makes it copy the data into an array of its own."""
    return new_index(index_data, dtype="float64") if copy else new_index(index_data)


def labels(make, copy):
    frame = pd.DataFrame(np.zeros((1, N), dtype="i8"))
    return crafted(frame, (frame.columns, copied(make((N,), "i8", (8,)), copy)))


def values(make, copy):
    if copy:  # a series built by its constructor, which copies into float64
        return crafted(Raw(pd.Series, (make((N,), "i8", (8,)), None, "float64", "s", True)))
    frame = pd.DataFrame({"v": np.zeros(N, dtype="i8")})
    return crafted(frame, (frame._mgr.blocks[0].values, make((1, N), "i8", (N * 8, 8))))


def row_index(make, copy):
    frame = pd.DataFrame({"v": np.zeros(N)})
    return crafted(frame, (frame.index, copied(make((N,), "i8", (8,)), copy)))


def categorical(n=N):
    return pd.Categorical.from_codes(np.arange(n) % n, categories=np.arange(n))


def categories(make, copy):
    frame = pd.DataFrame({"k": categorical()})
    return crafted(frame, (frame["k"].cat.categories, copied(make((N,), "i8", (8,)), copy)))


def codes(make, copy):
    frame = pd.DataFrame({"k": categorical()})
    if copy:  # the constructor makes codes and categories of the values given
        return crafted(frame, (frame["k"].array, Raw(pd.Categorical, (make((N,), "i8", (8,)),))))
    return crafted(frame, (frame["k"].array._codes, make((N,), "i2", (2,))))


def interval_index(make, copy):
    """A row index of intervals rebuilt by pandas' own reducer from its two
    sides, which it copies (one crafted array on both, so every interval
    is [x, x])."""
    frame = pd.DataFrame({"v": np.zeros(N)}, index=pd.IntervalIndex.from_breaks(np.arange(N + 1)))
    side = make((N,), "i8", (8,))
    return crafted(frame, (frame.index, Raw(pd.core.indexes.interval._new_IntervalIndex,
                                            (pd.IntervalIndex, {"left": side, "right": side, "closed": "both"}))))


def interval_sides(breaks, dtype):
    def build(make, copy):
        frame = pd.DataFrame({"span": pd.arrays.IntervalArray.from_breaks(breaks)})
        left = frame["span"].array._left
        target = left if isinstance(left, np.ndarray) else left._ndarray
        return crafted(frame, (target, make((N,), dtype, (8,))))
    return build


def masked_values(make, copy):
    frame = pd.DataFrame({"n": pd.array(np.arange(N), dtype="Int64")})
    return crafted(frame, (frame["n"].array._data, make((N,), "i8", (8,))))


PLACES = {
    "labels": (labels, ["direct", "second-array", "copying-rebuild"]),
    "values": (values, ["direct", "second-array", "copying-rebuild"]),
    "index": (row_index, ["direct", "second-array", "copying-rebuild"]),
    "categories": (categories, ["direct", "second-array", "copying-rebuild"]),
    "codes": (codes, ["direct", "second-array", "copying-rebuild"]),
    "interval-index-sides": (interval_index, ["copying-rebuild"]),
    "datetime-interval-sides": (interval_sides(pd.date_range("2024-01-01", periods=N + 1, freq="s"), "M8[ns]"),
                                ["direct", "second-array"]),
    "timedelta-interval-sides": (interval_sides(pd.timedelta_range("1s", periods=N + 1, freq="s"), "m8[ns]"),
                                 ["direct"]),
    "numeric-interval-sides": (interval_sides(np.arange(N + 1) + 2 ** 62, "i8"), ["direct"]),
    "masked-values": (masked_values, ["direct", "second-array"]),
}
CASES = [(place, mode, buffer) for place, (_, modes) in PLACES.items() for mode in modes for buffer in BUFFERS]


def payload(place, mode, buffer, data):
    build, _ = PLACES[place]
    return build(maker(BUFFERS[buffer](data), mode), mode == "copying-rebuild")


# Layouts that numpy's own check gets wrong or never makes: extents that
# wrap past 64 bits, strides that run back before the buffer, an offset past
# an empty buffer. Each is the values block of a one-column frame.
def strided(shape, strides, buffer=b"", offset=0):
    frame = pd.DataFrame(np.zeros(shape[::-1], dtype="i8"))
    return crafted(frame, (frame._mgr.blocks[0].values, array_over(buffer, shape, "i8", strides, offset)))


STRIDES = {
    "stride-wrapping-to-zero": lambda: strided((1, 5), (8, 2 ** 62), bytes(8)),
    "stride-wrapping-backwards": lambda: strided((1, 5), (8, -(2 ** 62)), bytes(8)),
    "both-strides-wrapping": lambda: strided((5, 5), (2 ** 62, 2 ** 62), bytes(8)),
    # numpy takes an empty buffer to be as long as the array it is asked for
    "negative-stride-over-empty": lambda: strided((1, N), (N * 8, -8), b"", (N - 1) * 8),
    "offset-past-empty-buffer": lambda: strided((1, 4), (0, 0), b"", 24),
    # and checks a buffer that has bytes itself
    "negative-stride-before-buffer": lambda: strided((1, 4), (32, -8), bytes(32)),
    "offset-past-buffer": lambda: strided((1, 4), (32, 8), bytes(32), 8),
    "frombuffer-short": lambda: frombuffer((1, N), bytes(8)),
}


def frombuffer(shape, buffer):
    """numpy's own reducer for arrays of protocol 5, over a short buffer."""
    frame = pd.DataFrame({"v": np.zeros(shape[1], dtype="i8")})
    short = Raw(np.core.numeric._frombuffer, (buffer, np.dtype("i8"), shape, "C"))
    return crafted(frame, (frame._mgr.blocks[0].values, short))


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    server = Server(tmp_path_factory.mktemp("hostile"), SHOW_CONSOLE_OUTPUT="false")
    yield server
    server.stop()


def refused_and_nothing_stored(server, stream):
    before = stored_blobs(server)
    response = post(server, "crafted.pickle", stream)
    assert (response.status_code, response.json()) == (400, {"message": PICKLE_ERROR}), response.text[:300]
    assert stored_blobs(server) == before


@pytest.mark.parametrize("place, mode, buffer", CASES, ids=["/".join(c) for c in CASES])
def test_arrays_over_empty_buffers_are_refused_and_nothing_is_stored(served, place, mode, buffer):
    refused_and_nothing_stored(served, payload(place, mode, buffer, b""))


@pytest.mark.parametrize("place, mode, buffer", CASES, ids=["/".join(c) for c in CASES])
def test_the_same_arrays_over_buffers_that_hold_them_are_stored(served, place, mode, buffer):
    before = stored_blobs(served)
    response = post(served, "crafted.pickle", payload(place, mode, buffer, HONEST))
    assert response.status_code == 200, response.text[:300]
    assert stored_blobs(served) == before + 1


@pytest.mark.parametrize("name", STRIDES)
def test_strides_that_wrap_or_reach_outside_are_refused(served, name):
    refused_and_nothing_stored(served, STRIDES[name]())


def test_a_backward_stride_inside_its_buffer_is_stored_as_it_reads(served):
    stream = strided((1, 4), (32, -8), np.arange(4, dtype="<i8").tobytes(), 24)
    response = post(served, "backwards.pickle", stream)
    assert response.status_code == 200, response.text[:300]
    assert response.json()["rows"] == 4


def test_a_refused_array_is_one_warning_line_without_the_content(served):
    marker = b"leak-marker-5b1e"
    frame = pd.DataFrame({"v": np.zeros(N, dtype="i8")})
    stream = crafted(frame, (frame.columns, new_index(np.array([marker.decode()], dtype=object))),
                     (frame._mgr.blocks[0].values, array_over(b"", (1, N), "i8", (N * 8, 8))))
    assert post(served, "refused-array.pickle", stream).status_code == 400
    lines = wait_for_line(served, "refused-array.pickle")
    assert len(lines) == 1 and "WARNING" in lines[0] and "refused array" in lines[0], lines
    assert str(len(stream)) in lines[0] and marker.decode() not in lines[0]


def wait_for_line(server, text, seconds=5):
    deadline = time.monotonic() + seconds
    while True:
        lines = [line for line in list(server.log) if text in line]
        if lines or time.monotonic() > deadline:
            return lines
        time.sleep(0.05)


def test_a_loader_that_does_not_start_is_one_warning_line(tmp_path, monkeypatch):
    server = hooked_server(tmp_path, monkeypatch, "import os\nos._exit(3)")
    try:
        started = time.monotonic()
        response = post(server, "unstarted.pickle", crafted(pd.DataFrame({"a": [1]})), 60)
        assert time.monotonic() - started < 10
        assert (response.status_code, response.json()) == (400, {"message": PICKLE_ERROR})
        lines = wait_for_line(server, "unstarted.pickle")
        assert len(lines) == 1 and "WARNING" in lines[0] and "loader did not start" in lines[0], lines
        assert stored_blobs(server) == 0
        assert requests.get(server.url + "/hello/x", timeout=30).status_code == 200
    finally:
        server.stop()


# Loading children subverted as they write their answer (the interpreter of
# each runs the hook at its start): each tries one thing, then says in its
# error (which a CSV's answer keeps whole) what it got.
SUBVERTED = {
    # Anonymous in-memory files, which no mapping of the child holds: 768
    # MiB is past its address space of at least 1 GiB, most of it taken by
    # the interpreter and its libraries.
    "holds memory past its limit": ("""
        held, files = 0, []
        try:
            while held < 768 << 20:
                files.append(os.memfd_create("held"))
                for _ in range(4):
                    held += os.write(files[-1], b"h" * (16 << 20))
        except OSError:
            pass
        return f"held {held >> 20} MiB"
    """, lambda text, secret: int(text.split()[1]) < 512),
    # A file of the user the server runs as (a key, a password file): the
    # child has no reason to open anything outside its own libraries.
    "reads a file of the user": ("""
        try:
            return "read " + open(SECRET_PATH).read()
        except OSError as error:
            return f"refused {error.errno}"
    """, lambda text, secret: secret not in text),
}


def subverting_hook(attempt: str, secret_path: str) -> str:
    import textwrap

    return (f"import os\n\nimport pyarrow.ipc\n\nSECRET_PATH = {secret_path!r}\n\n\n"
            "def attempt():\n" + textwrap.indent(textwrap.dedent(attempt).strip("\n"), "    ") + "\n\n\n"
            "def new_stream(*args, **kwargs):\n    raise ValueError(attempt())\n\n\n"
            "pyarrow.ipc.new_stream = new_stream\n")


@pytest.mark.parametrize("name", SUBVERTED)
def test_a_subverted_loading_child_gets_nothing_beyond_its_upload(tmp_path, monkeypatch, name):
    attempt, check = SUBVERTED[name]
    secret = "secret-of-the-user-" + name.replace(" ", "-")
    (tmp_path / "credentials").write_text(secret)
    server = hooked_server(tmp_path, monkeypatch, subverting_hook(attempt, str(tmp_path / "credentials")))
    try:
        response = post(server, "subverted.csv", b"a,b\n1,2\n")
        assert response.status_code == 400, response.text[:300]
        assert check(response.json()["message"], secret), response.text[:300]
        assert stored_blobs(server) == 0
    finally:
        server.stop()


# ------------------------------------------------------------------ the loading process

MARKER_NAME, MARKER_VALUE = "HOSTILE_TEST_MARKER", "marker-value-3c9d0e7a"


@pytest.fixture
def marked_server(tmp_path, monkeypatch):
    """A served process whose environment holds a marker variable (as it
    would hold a database password) and whose loads end after 5 s."""
    monkeypatch.setenv(MARKER_NAME, MARKER_VALUE)
    server = Server(tmp_path, SHOW_CONSOLE_OUTPUT="false", UPLOAD_PICKLE_TIMEOUT_SECONDS="5")
    yield server
    server.stop()


def busy_loader(server, seconds=10):
    """The loading child that is using CPU now (the one loading an upload),
    among the children of the server's loading process."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        zygote = zygote_of(server.process.pid)
        if zygote is not None:
            first = {pid: ticks(pid) for pid in children_of(zygote)}
            time.sleep(0.3)
            for pid, start in first.items():
                if start is not None and (ticks(pid) or 0) - start > 5:
                    return pid
        time.sleep(0.1)
    return None


def ticks(pid):
    try:
        return cpu_ticks(pid)
    except OSError:
        return None


def memory_holds(pid, needle):
    """Whether any readable mapping of the process holds `needle` (read
    through /proc/<pid>/mem); and how many bytes were read."""
    read = 0
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if "r" not in fields[1] or fields[-1] in ("[vvar]", "[vsyscall]") or end - start > 256 << 20:
                continue
            try:
                mem.seek(start)
                chunk = mem.read(end - start)
            except OSError:
                continue
            read += len(chunk)
            if needle in chunk:
                return True, read
    return False, read


def test_the_loading_process_holds_no_server_setting_and_is_confined(marked_server):
    slow = colliding_set_pickle(60_000)
    answer = {}
    upload = threading.Thread(target=lambda: answer.update(r=post(marked_server, "slow.pickle", slow, 60)))
    started = time.monotonic()
    upload.start()
    try:
        pid = busy_loader(marked_server)
        assert pid is not None, "no loading child was busy"
        status = proc_status(pid)
        assert status["NoNewPrivs"] == "1"
        assert status["Seccomp"] == "2"
        environment = open(f"/proc/{pid}/environ", "rb").read()
        assert MARKER_NAME.encode() not in environment and MARKER_VALUE.encode() not in environment
        assert not [v for v in environment.split(b"\0") if v.upper().startswith(b"VONTA")]
        found, read = memory_holds(pid, MARKER_VALUE.encode())
        assert read > 1 << 20 and not found
        zygote = zygote_of(marked_server.process.pid)
        assert MARKER_VALUE.encode() not in open(f"/proc/{zygote}/environ", "rb").read()
    finally:
        upload.join(60)
    elapsed = time.monotonic() - started
    assert answer["r"].status_code == 400 and answer["r"].json() == {"message": PICKLE_ERROR}
    assert elapsed < 5 + 5
    lines = wait_for_line(marked_server, "slow.pickle")
    assert len(lines) == 1 and "WARNING" in lines[0] and "time limit of 5 s" in lines[0], lines


def as_a_user():
    """Root becomes an ordinary user (a user's server is what a visited page
    reaches), its process still readable by its own user as a server's is."""
    import ctypes

    if os.getuid() == 0:
        os.setgroups([])
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)
        ctypes.CDLL(None).prctl(4, 1, 0, 0, 0)  # PR_SET_DUMPABLE: as it was before the change of user


def reach(parent):
    """What a confined child tries on `parent`: each attempt "done" or its errno."""
    import resource

    def read_memory():
        with open(f"/proc/{parent}/maps") as maps:
            start = next(int(line.split("-")[0], 16) for line in maps if line.split()[1].startswith("r"))
        with open(f"/proc/{parent}/mem", "rb", 0) as mem:
            mem.seek(start)
            mem.read(4096)

    attempts = {
        "read its environment": lambda: open(f"/proc/{parent}/environ", "rb").read(),
        "read its memory": read_memory,
        "limit its open files": lambda: resource.prlimit(parent, resource.RLIMIT_NOFILE, (8, 8)),
        "limit its memory": lambda: resource.prlimit(parent, resource.RLIMIT_AS, (1 << 20, 1 << 20)),
        "pin it to one processor": lambda: os.sched_setaffinity(parent, {min(os.sched_getaffinity(parent))}),
        "lower its priority": lambda: os.setpriority(os.PRIO_PROCESS, parent, 19),
    }
    return tried(attempts)


def process_state():
    import resource

    return [resource.getrlimit(resource.RLIMIT_NOFILE), resource.getrlimit(resource.RLIMIT_AS),
            sorted(os.sched_getaffinity(0)), os.getpriority(os.PRIO_PROCESS, 0)]


def test_a_confined_process_reaches_no_other_process_of_its_user():
    """A subverted loading child and the server it was started by, as
    processes of one user: the child reads neither the environment nor the
    memory of the other, and changes none of its limits, processors or
    priority."""
    from vonta_shared._loader import _confine

    def server():
        as_a_user()
        before = process_state()
        parent = os.getpid()
        outcome = forked(lambda: {"confined": _confine(), **reach(parent)})
        return {"uid": os.getuid(), "child": outcome, "unchanged": process_state() == before}

    report = forked(server)
    assert report["uid"] != 0
    assert report["child"].pop("confined") is True
    assert [name for name, result in report["child"].items() if result == "done"] == []
    assert report["unchanged"]


class Reduces:
    """Pickled as a call of `function` with `args`: what a stream that wants
    to run something writes."""

    def __init__(self, function, *args):
        self.function, self.args = function, args

    def __reduce__(self):
        return self.function, self.args


def escapes(marker, port):
    import builtins
    import io
    import pathlib
    import subprocess

    return {
        "os-system": Reduces(os.system, f"touch {marker}"),
        "subprocess-run": Reduces(subprocess.run, ["touch", str(marker)]),
        "socket-connect": Reduces(socket.create_connection, ("127.0.0.1", port)),
        "open-for-writing": Reduces(builtins.open, str(marker), "w"),
        "io-open-for-writing": Reduces(io.open, str(marker), "w"),
        "os-open-creating": Reduces(os.open, str(marker), os.O_CREAT | os.O_WRONLY),
        "path-write": Reduces(pathlib.Path(marker).write_text, "x"),
        "fork": Reduces(os.fork),
        "exec": Reduces(os.execv, "/bin/touch", ["touch", str(marker)]),
    }


ESCAPES = list(escapes("/x", 1))


@pytest.mark.parametrize("name", ESCAPES)
@pytest.mark.parametrize("hidden", [False, True], ids=["whole", "in-a-cell"])
def test_streams_that_run_programs_connect_or_write_do_none_of_it(served, tmp_path, name, hidden):
    marker = tmp_path / "escaped"
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(0.5)
        escape = escapes(marker, listener.getsockname()[1])[name]
        stream = crafted(pd.DataFrame({"x": [escape]}) if hidden else escape)
        refused_and_nothing_stored(served, stream)
        with pytest.raises(socket.timeout):
            listener.accept()
    assert not marker.exists()


# ------------------------------------------------------------------ work in the server

MODULUS = 2 ** 61 - 1
COLLIDING = {
    # All hash alike: multiples of the modulus hash to 0, as do the decimals
    # and tuples of them.
    "big-integers": lambda n: [k * MODULUS for k in range(1, n + 1)],
    "decimals": lambda n: [__import__("decimal").Decimal(k * MODULUS) for k in range(1, n + 1)],
    "tuples": lambda n: [(k * MODULUS, "x") for k in range(1, n + 1)],
}


@pytest.mark.parametrize("kind", COLLIDING)
def test_labels_that_all_hash_alike_never_stall_the_server(served, kind):
    count = 10_000
    frame = pd.DataFrame(np.zeros((1, count), dtype="i8"))
    labels = np.empty(count, dtype=object)
    labels[:] = COLLIDING[kind](count)
    stream = crafted(frame, (frame.columns, new_index(labels)))
    answer = {}
    server_cpu = cpu_ticks(served.process.pid)
    with Poller(served.url + "/hello/x") as hello:
        started = time.monotonic()
        answer["upload"] = post(served, "colliding.pickle", stream, 120)
        answer["seconds"] = time.monotonic() - started
        if answer["upload"].status_code == 200:
            blob = answer["upload"].json()["id"]
            started = time.monotonic()
            answer["columns"] = served_columns(served, blob)
            answer["columns_seconds"] = time.monotonic() - started
    server_cpu = (cpu_ticks(served.process.pid) - server_cpu) / os.sysconf("SC_CLK_TCK")
    assert answer["upload"].status_code in (200, 400, 413), answer["upload"].text[:300]
    # Linear work on 10 000 labels is milliseconds; hashing them against
    # each other is seconds of the server's processor.
    assert server_cpu < 2, server_cpu
    assert hello.count > 0 and hello.statuses == {200}
    assert hello.longest < 2, hello.longest
    assert answer["seconds"] < 60 + 5
    if "columns" in answer:
        assert answer["columns"].status_code == 200 and len(answer["columns"].json()) == count
        assert answer["columns_seconds"] < 10


# Object columns with missing values: each column's missing cells are
# marked for the server, which must find each marked column once, not
# search every column for each of them.
MISSING_BESIDE = {"texts": "x", "bytes": b"x", "dates": __import__("datetime").date(2024, 1, 1)}


@pytest.mark.parametrize("kind", MISSING_BESIDE)
def test_many_object_columns_with_missing_values_cost_the_server_linear_work(served, kind):
    def server_seconds(count):
        frame = pd.DataFrame(np.array([[MISSING_BESIDE[kind]] * count, [np.nan] * count], dtype=object),
                             columns=[f"c{i}" for i in range(count)])
        ticks = cpu_ticks(served.process.pid)
        response = post(served, "missing.pickle", crafted(frame))
        assert response.status_code == 200, response.text[:300]
        assert response.json()["cols"] == count
        return (cpu_ticks(served.process.pid) - ticks) / os.sysconf("SC_CLK_TCK")

    with Poller(served.url + "/hello/x") as hello:
        # Side by side: eight times the columns is about eight times the
        # work when it is linear, and some sixty times when each marked
        # column is matched against all of them.
        small, large = server_seconds(2_500), server_seconds(20_000)
    assert large < 16 * small + 0.5, (small, large)
    assert hello.statuses == {200} and hello.longest < 2, hello.longest


def served_columns(server, blob):
    return requests.get(f"{server.url}/data/{blob}/columns", timeout=120)


def test_a_flood_of_slow_loads_is_bounded_and_other_routes_answer(tmp_path):
    queue = 3
    # The server runs one loader per processor, from 2 to 8 of them.
    loaders = min(max(os.cpu_count() or 1, 2), 8)
    extra = 3
    server = Server(tmp_path, SHOW_CONSOLE_OUTPUT="false", UPLOAD_PICKLE_TIMEOUT_SECONDS="5",
                    UPLOAD_QUEUE_LENGTH=str(queue))
    try:
        stored = post(server, "small.csv", b"a,b\n1,2\n").json()["id"]
        slow = colliding_set_pickle(60_000)
        results = []
        lock = threading.Lock()

        def one(i):
            started = time.monotonic()
            response = post(server, f"flood-{i}.pickle", slow, 60)
            with lock:
                results.append((response, time.monotonic() - started))

        with Poller(server.url + "/hello/x") as hello, \
                Poller(f"{server.url}/data/{stored}/columns") as columns:
            threads = [threading.Thread(target=one, args=(i,)) for i in range(loaders + queue + extra)]
            for thread in threads:
                thread.start()
                time.sleep(0.02)
            for thread in threads:
                thread.join(60)
    finally:
        server.stop()
    busy = [(r, s) for r, s in results if r.status_code == 503]
    loaded = [(r, s) for r, s in results if r.status_code != 503]
    assert len(results) == loaders + queue + extra
    assert len(busy) == extra, [r.status_code for r, _ in results]
    for response, seconds in busy:
        assert int(response.headers["Retry-After"]) > 0
        assert seconds < 2
    for response, seconds in loaded:
        assert response.status_code == 400 and response.json() == {"message": PICKLE_ERROR}
        assert seconds < 5 + 5
    for poller in (hello, columns):
        assert poller.count > 0 and poller.statuses == {200}
        assert poller.longest < 2, poller.longest
    warned = [line for line in server.log if "flood-" in line and "time limit of 5 s" in line]
    assert len(warned) == loaders + queue and all("WARNING" in line for line in warned)


def test_a_load_past_its_memory_is_one_warning_line(served):
    frame = pd.DataFrame({"a": [1.0]})
    rows = 8 << 27  # 8 GiB of float64, asked for while the stream loads
    stream = crafted(frame, (frame._mgr.blocks[0].values, Raw(np.ndarray, ((1, rows), np.dtype("f8")))),
                     (frame.index, pd.RangeIndex(rows)))
    response = post(served, "memory.pickle", stream)
    assert (response.status_code, response.json()) == (400, {"message": PICKLE_ERROR})
    lines = wait_for_line(served, "memory.pickle")
    assert len(lines) == 1 and "WARNING" in lines[0] and "memory limit" in lines[0], lines


def test_a_loader_killed_by_a_signal_is_one_warning_line(served):
    import signal

    answer = {}
    upload = threading.Thread(target=lambda: answer.update(
        r=post(served, "killed.pickle", colliding_set_pickle(60_000), 60)))
    upload.start()
    try:
        pid = busy_loader(served)
        assert pid is not None, "no loading child was busy"
        os.kill(pid, signal.SIGKILL)
    finally:
        upload.join(60)
    assert (answer["r"].status_code, answer["r"].json()) == (400, {"message": PICKLE_ERROR})
    lines = wait_for_line(served, "killed.pickle")
    assert len(lines) == 1 and "WARNING" in lines[0] and "killed by signal 9" in lines[0], lines
    # The next upload is served as usual.
    assert post(served, "after.pickle", crafted(pd.DataFrame({"a": [1]}))).status_code == 200
