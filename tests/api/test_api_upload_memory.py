"""What uploads cost the server, measured from /proc of a served process:
files small on the wire that decode to far more (lying and honest parquet
footers, a dictionary bomb, a JSON of empty objects, a CSV of many columns,
zero-stride arrays, one long text repeated as labels) each answer 200 or
413, and the server's peak stays within about twice the frame it stores
plus a constant, and goes back down once the answer is sent. And a loading
process that writes a compressed Arrow stream gets its upload refused
before the server inflates it."""
import io
import textwrap

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from api_helpers import Server
from hostile import (MIB, Measured, array_over, crafted, hooked_server, lying_parquet, new_index, post,
                     stored_blobs)
from test_api_data import PICKLE_ERROR

LIMIT = 16 * MIB  # UPLOAD_MAX_FRAME_BYTES of the measured server
ROOM = 48 * MIB   # what handling any upload may cost the server beside its frame


def parquet(table, **options) -> bytes:
    buffer = io.BytesIO()
    pq.write_table(table, buffer, compression="zstd", **options)
    return buffer.getvalue()


def long_texts(count, size=MIB):
    # Distinct cells, each one repeated character and its number.
    return pa.table({"text": pa.array(["x" * size + str(i) for i in range(count)])})


def dictionary_bomb(count):
    """One 1 MiB text, dictionary-encoded, in `count` rows: the file holds
    it once, with an honest footer, and without the Arrow schema that would
    make it read back as categories (so it reads back as `count` texts)."""
    texts = pa.DictionaryArray.from_arrays(pa.array(np.zeros(count, dtype="int32")), pa.array(["y" * MIB]))
    return parquet(pa.table({"text": texts}), use_dictionary=True, store_schema=False)


def zero_stride(rows):
    """A frame of `rows` rows whose index and values are one int64 each,
    repeated by a zero stride: a few hundred bytes for rows x 16 bytes."""
    frame = pd.DataFrame({"v": np.zeros(1, dtype="i8")})
    return crafted(frame, (frame._mgr.blocks[0].values, array_over(bytes(8), (1, rows), "i8", (0, 0))),
                   (frame.index, new_index(array_over(bytes(8), (rows,), "i8", (0,)))))


def repeated_label(count, size=MIB):
    """`count` column labels that are one text of `size` bytes (the pickle
    holds it once and refers to it again)."""
    frame = pd.DataFrame(np.zeros((1, count), dtype="i8"))
    labels = np.empty(count, dtype=object)
    labels[:] = ["z" * size] * count
    return crafted(frame, (frame.columns, new_index(labels)))


def many_columns_csv(count):
    return (",".join(f"c{i}" for i in range(count)) + "\n" + ",".join("1" for _ in range(count)) + "\n").encode()


# name: (file name, payload maker, the answer, the stored frame's size or 0)
CASES = {
    "lying-parquet-footer": ("lying.parquet", lambda: lying_parquet(parquet(long_texts(64))), 413, 0),
    "honest-parquet-footer": ("honest.parquet", lambda: parquet(long_texts(64)), 413, 0),
    "parquet-under-the-limit": ("small.parquet", lambda: parquet(long_texts(4)), 200, 4 * MIB),
    "dictionary-bomb": ("bomb.parquet", lambda: dictionary_bomb(64), 413, 0),
    "json-of-empty-objects": ("empty.json", lambda: b"[" + b",".join([b"{}"] * 1_000_000) + b"]", 200, 8_000_000),
    "csv-of-many-columns": ("wide.csv", lambda: many_columns_csv(100_000), 200, 100_000 * 80),
    "zero-stride-past-the-limit": ("strides.pickle", lambda: zero_stride(1 << 23), 413, 0),
    "zero-stride-under-the-limit": ("strides.pickle", lambda: zero_stride(1 << 19), 200, (1 << 19) * 16),
    "repeated-long-label": ("labels.pickle", lambda: repeated_label(64), 413, 0),
}


@pytest.fixture(scope="module")
def measured_server(tmp_path_factory):
    server = Server(tmp_path_factory.mktemp("memory"), SHOW_CONSOLE_OUTPUT="false",
                    UPLOAD_MAX_FRAME_BYTES=str(LIMIT))
    # Every reader once, so that what a first use loads is not counted.
    small = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    for name, content in [("w.csv", small.to_csv(index=False).encode()), ("w.json", small.to_json().encode()),
                          ("w.parquet", parquet(pa.Table.from_pandas(small))), ("w.pickle", crafted(small))]:
        assert post(server, name, content).status_code == 200
    yield server
    server.stop()


@pytest.mark.parametrize("name", CASES)
def test_uploads_that_decode_to_far_more_keep_the_server_near_its_frame(measured_server, name):
    filename, make, status, frame = CASES[name]
    content = make()
    assert len(content) < 4 * MIB
    before = stored_blobs(measured_server)
    measured = Measured(measured_server, filename, content)
    assert measured.response.status_code == status, (measured, measured.response.text[:300])
    assert stored_blobs(measured_server) == before + (status == 200)
    assert measured.peak_rise <= 2 * frame + ROOM, measured
    assert measured.after_rise <= ROOM, measured


def numbers(rows):
    return pd.DataFrame({"i": np.arange(rows, dtype="i8"), "f": np.linspace(0, 1, rows)})


# Frames stored whole, large beside ROOM: name -> (file name, payload maker,
# the stored frame's size). 64 MiB each: index and values of int64, or two
# columns of numbers under a range index.
STORED = {
    "zero-stride-pickle": ("strides.pickle", lambda: zero_stride(1 << 22), 64 * MIB),
    "pickle": ("numbers.pickle", lambda: crafted(numbers(1 << 22)), 64 * MIB),
    "parquet": ("numbers.parquet", lambda: parquet(pa.Table.from_pandas(numbers(1 << 22))), 64 * MIB),
}


@pytest.fixture(scope="module")
def default_server(tmp_path_factory):
    server = Server(tmp_path_factory.mktemp("stored"), SHOW_CONSOLE_OUTPUT="false")
    assert post(server, "w.pickle", crafted(numbers(2))).status_code == 200
    assert post(server, "w.parquet", parquet(pa.Table.from_pandas(numbers(2)))).status_code == 200
    yield server
    server.stop()


@pytest.mark.parametrize("name", STORED)
def test_a_stored_frame_costs_the_server_about_twice_its_size(default_server, name):
    filename, make, frame = STORED[name]
    measured = Measured(default_server, filename, make())
    assert measured.response.status_code == 200, (measured, measured.response.text[:300])
    assert measured.peak_rise <= 2 * frame + ROOM, measured
    assert measured.after_rise <= ROOM, measured


# A loading process subverted into writing its Arrow stream compressed: in
# the loading process only, every large stream is zstd-compressed.
COMPRESSING_LOADER = textwrap.dedent('''
    import pyarrow.ipc

    _new_stream = pyarrow.ipc.new_stream

    def new_stream(sink, schema, **kwargs):
        class Writer:
            def write_table(self, table):
                # Small frames go as they should; large ones compressed.
                options = pyarrow.ipc.IpcWriteOptions(compression="zstd" if table.num_rows >= 4096 else None)
                self.writer = _new_stream(sink, schema, options=options)
                self.writer.write_table(table)

            def close(self):
                self.writer.close()
        return Writer()

    pyarrow.ipc.new_stream = new_stream
''')


def test_a_compressed_arrow_stream_is_refused_before_it_is_inflated(tmp_path, monkeypatch):
    server = hooked_server(tmp_path, monkeypatch, COMPRESSING_LOADER)
    try:
        assert post(server, "small.pickle", crafted(pd.DataFrame({"a": [1, 2]}))).status_code == 200
        # 128 MiB once inflated; some kilobytes compressed.
        measured = Measured(server, "inflating.pickle", zero_stride(1 << 23))
        assert (measured.response.status_code, measured.response.json()) == (400, {"message": PICKLE_ERROR})
        assert measured.peak_rise <= ROOM, measured
        assert stored_blobs(server) == 1
    finally:
        server.stop()
