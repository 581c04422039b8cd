"""The framework's multipart form parsing of an uploaded data file, measured
side by side in one run across installs of its parser (python-multipart).

POST /data/upload receives its file as multipart/form-data; the framework
(Starlette's MultiPartParser, over python-multipart) parses the body before
the route runs. This script builds the same ~50 MB CSV body that
bench_api.py sends (and its parquet twin), as httpx encodes it, and times the
parse alone in one child process per parser install, rounds interleaved.
Printed: the median parse time of each install and its ratio to the first;
plus, as the floor, copying the same bytes into a spooled temporary file the
way the parser stores the file part.

    python bench/bench_multipart.py [--site DIR ...] [--mb 50] [--repeats 3]

Each --site DIR is a folder holding one python-multipart install (e.g. made
with `pip install --no-deps --target DIR python-multipart==X`), put first on
the child's sys.path; without --site, the environment's own install is used.
"""
import argparse
import asyncio
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

CHUNK = 65536  # what the server hands the application per receive, at most


def child(body_path: str, content_type: str, floor: bool) -> None:
    body = Path(body_path).read_bytes()
    if floor:
        def run():
            spooled = tempfile.SpooledTemporaryFile(max_size=1024 * 1024)
            for i in range(0, len(body), CHUNK):
                spooled.write(body[i:i + CHUNK])
            spooled.seek(0)
            spooled.close()
        version = "none: spooled-file copy only (floor)"
    else:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from starlette.datastructures import Headers
            from starlette.formparsers import MultiPartParser
        try:
            import python_multipart as mp
        except ImportError:
            import multipart as mp
        version = mp.__version__ + "".join(f" [{w.category.__name__} on import]" for w in caught)
        headers = Headers({"content-type": content_type, "content-length": str(len(body))})

        async def stream():
            for i in range(0, len(body), CHUNK):
                yield body[i:i + CHUNK]

        async def parse():
            form = await MultiPartParser(headers, stream()).parse()
            upload = form["file"]
            upload.file.seek(0, os.SEEK_END)
            assert upload.file.tell() > len(body) * 0.99
            await form.close()

        def run():
            asyncio.run(parse())
    run()  # warm up
    started = time.perf_counter()
    run()
    print(json.dumps({"version": version, "seconds": time.perf_counter() - started}))


def build_bodies(megabytes: int, folder: Path):
    sys.path.insert(0, str(Path(__file__).parent))
    import httpx
    from bench_api import make_frame

    frame = make_frame(megabytes)
    parquet = io.BytesIO()
    frame.to_parquet(parquet, engine="pyarrow")
    out = []
    for name, payload in (("csv", frame.to_csv(index=False).encode()), ("parquet", parquet.getvalue())):
        request = httpx.Request("POST", "http://127.0.0.1/data/upload", files={"file": ("bench." + name, payload)})
        path = folder / f"{name}.body"
        path.write_bytes(request.read())
        out.append((name, len(payload), path, request.headers["content-type"]))
    return out


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    parser.add_argument("--site", action="append", default=[], help="folder of one python-multipart install")
    parser.add_argument("--mb", type=int, default=50)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    if args.child:
        child(args.child[0], args.child[1], args.child[2] == "floor")
        return

    sides = [(site, False) for site in args.site] or [(None, False)]
    sides.append((None, True))
    with tempfile.TemporaryDirectory() as tmp:
        for name, size, body_path, content_type in build_bodies(args.mb, Path(tmp)):
            times = {i: [] for i in range(len(sides))}
            labels = {}
            for round_ in range(args.repeats):
                # Rotated, so that no install always runs first.
                order = list(range(len(sides)))[round_ % len(sides):] + list(range(len(sides)))[:round_ % len(sides)]
                for i in order:
                    site, floor = sides[i]
                    env = dict(os.environ)
                    if site:
                        env["PYTHONPATH"] = os.pathsep.join([site] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
                    done = subprocess.run([sys.executable, __file__, "--child", str(body_path), content_type,
                                           "floor" if floor else "parse"], env=env, capture_output=True, text=True,
                                          timeout=600, check=True)
                    result = json.loads(done.stdout.strip().splitlines()[-1])
                    labels[i] = result["version"]
                    times[i].append(result["seconds"])
            first = statistics.median(times[0])
            print(f"{name} body {size / 1e6:.1f} MB, median of {args.repeats}:")
            for i in range(len(sides)):
                t = statistics.median(times[i])
                print(f"  python-multipart {labels[i]:50s} {t:7.3f} s  ratio to first {t / first:5.2f}x")


if __name__ == "__main__":
    main()
