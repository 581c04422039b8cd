"""The server's memory while it stores an upload: the rise of its peak
resident size over the upload's decoded frame, for a ~47 MB CSV file and the
same data as parquet (target: about 2x the frame).

Each measurement runs in a fresh child process that holds nothing large
beforehand: the file is streamed into the spooled temporary file the
framework would hand over, then the route's handler stores it in a SQLite
file. The frame's size is counted as pandas counts it with deep=True (text
cells included) and without (arrays only). pyarrow's allocator keeps the
pages it freed while decoding for a while (its decay time), so the parquet
figure includes them.

    PYTHONPATH=build/dev/stage:build/dev python bench/bench_upload_memory.py
"""
import gc
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path


def child(path: str, folder: str) -> None:
    os.environ["VONTA_DB_ENGINE_URL"] = f"sqlite+pysqlite:///{Path(folder) / 'memory.db'}"
    os.environ["VONTA_SHOW_CONSOLE_OUTPUT"] = "false"
    import pandas as pd
    from starlette.datastructures import Headers, UploadFile

    import vonta_shared._api as api

    def store(spooled, name):
        session = api._api_shared.SessionLocal()
        try:
            api.data_upload(UploadFile(file=spooled, filename=name, headers=Headers({})), None, session)
        finally:
            session.close()

    warm = tempfile.SpooledTemporaryFile()
    warm.write(b"a\n1\n")
    warm.seek(0)
    store(warm, "warm.csv")
    spooled = tempfile.SpooledTemporaryFile(max_size=1024 * 1024)
    with open(path, "rb") as source:
        shutil.copyfileobj(source, spooled)
    spooled.seek(0)
    gc.collect()
    with open("/proc/self/statm") as statm:
        before = int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    store(spooled, Path(path).name)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    spooled.seek(0)
    frame = (pd.read_csv if path.endswith(".csv") else pd.read_parquet)(spooled)
    print(json.dumps({"rise": peak - before, "deep": int(frame.memory_usage(index=True, deep=True).sum()),
                      "arrays": int(frame.memory_usage(index=True).sum()), "file": os.path.getsize(path)}))


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    sys.path.insert(0, str(Path(__file__).parent))
    from bench_api import make_frame

    with tempfile.TemporaryDirectory() as tmp:
        frame = make_frame(47)
        paths = [Path(tmp) / "upload.csv", Path(tmp) / "upload.parquet"]
        frame.to_csv(paths[0], index=False)
        frame.to_parquet(paths[1])
        del frame
        for path in paths:
            done = subprocess.run([sys.executable, __file__, "--child", str(path), tmp], capture_output=True,
                                  text=True, timeout=600, check=True)
            r = json.loads(done.stdout.strip().splitlines()[-1])
            mib = 2 ** 20
            print(f"upload {path.suffix[1:]:8s} file {r['file'] / mib:6.1f} MiB  peak rise {r['rise'] / mib:6.1f} MiB;"
                  f"  frame {r['deep'] / mib:6.1f} MiB deep ({r['arrays'] / mib:5.1f} MiB arrays)"
                  f"  rise / deep frame {r['rise'] / r['deep']:4.2f}x (target about 2x)")


if __name__ == "__main__":
    main()
