"""The server's resident memory under a mix of reading and uploading
clients, read from /proc: where it is after a warm-up, how it moves while the
same load goes on, and whether it falls back once the clients stop.

One real server (the package's app.start(), in its own process, a SQLite
file in a temporary folder) gets, all at once:
- readers: keep-alive connections looping GET /hello/x, /id/new and
  /log?max_records=200 (http_load.py), 32 by default;
- uploaders: clients that POST a CSV file (5 MB by default) to /data/upload
  in a loop, 4 by default.
Its VmRSS is read every few seconds. Printed: the curve, and the load's
highest and last RSS and the idle RSS over the RSS after the warm-up
(target: at most 1.25x under load, and lower again when idle).

    PYTHONPATH=build/dev/stage:build/dev python bench/bench_server_memory.py [--seconds 60] [--warm-up 20]
"""
import argparse
import http.client
import multiprocessing
import tempfile
import time
from pathlib import Path

import sys

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_http import free_port, start_server  # noqa: E402
from http_load import load  # noqa: E402

READ_PATHS = ["/hello/x", "/id/new", "/log?max_records=200"]


def status_mib(pid: int, field: str) -> float:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    raise RuntimeError(f"no {field}")


def rss_mib(pid: int) -> float:
    return status_mib(pid, "VmRSS")


def csv_file(megabytes: float) -> bytes:
    row = b"%d,%.6f,%d,north\n"
    lines = [b"id,value,count,label\n"]
    size, i = 0, 0
    while size < megabytes * 2 ** 20:
        line = row % (i, (i * 7919 % 10007) / 10007, i % 10_000)
        lines.append(line)
        size += len(line)
        i += 1
    return b"".join(lines)


def multipart(name: str, data: bytes):
    boundary = "bench-memory-boundary"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            "Content-Type: text/csv\r\n\r\n").encode()
    return head + data + f"\r\n--{boundary}--\r\n".encode(), f"multipart/form-data; boundary={boundary}"


def upload_loop(port: int, data: bytes, stop_at: float, counts) -> None:
    body, content_type = multipart("bench.csv", data)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    done = 0
    while time.monotonic() < stop_at:
        connection.request("POST", "/data/upload", body=body, headers={"Content-Type": content_type})
        answer = connection.getresponse()
        text = answer.read()
        if answer.status != 200:
            raise RuntimeError(f"upload answered {answer.status}: {text[:300]!r}")
        done += 1
    counts.put(("uploads", done))


def read_loop(port: int, path: str, connections: int, seconds: float, counts) -> None:
    counts.put((path, load("127.0.0.1", port, path, connections, seconds).requests))


def load_mix(port: int, readers: int, uploaders: int, data: bytes, seconds: float, counts) -> list:
    """Starts the clients; they stop by themselves after `seconds`."""
    context = multiprocessing.get_context("fork")
    shares = [readers // len(READ_PATHS) + (1 if i < readers % len(READ_PATHS) else 0) for i in range(len(READ_PATHS))]
    processes = [context.Process(target=read_loop, args=(port, path, n, seconds, counts))
                 for path, n in zip(READ_PATHS, shares) if n]
    stop_at = time.monotonic() + seconds
    processes += [context.Process(target=upload_loop, args=(port, data, stop_at, counts)) for _ in range(uploaders)]
    for p in processes:
        p.start()
    return processes


def sample_until(pid: int, start: float, until: float, every: float, curve: list, label: str) -> None:
    while True:
        now = time.monotonic()
        curve.append((now - start, rss_mib(pid), label))
        if now + every > until:
            break
        time.sleep(every)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=60, help="load after the warm-up")
    parser.add_argument("--warm-up", type=float, default=20)
    parser.add_argument("--idle", type=float, default=20)
    parser.add_argument("--readers", type=int, default=32)
    parser.add_argument("--uploaders", type=int, default=4)
    parser.add_argument("--megabytes", type=float, default=5, help="size of each uploaded CSV file")
    parser.add_argument("--every", type=float, default=5, help="seconds between readings")
    args = parser.parse_args()

    data = csv_file(args.megabytes)
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        server = start_server("package", Path(tmp) / "server", port)
        try:
            counts = multiprocessing.get_context("fork").Queue()
            curve = []
            start = time.monotonic()
            curve.append((0.0, rss_mib(server.pid), "started"))
            clients = load_mix(port, args.readers, args.uploaders, data, args.warm_up + args.seconds, counts)
            time.sleep(args.warm_up)
            warm = rss_mib(server.pid)
            curve.append((time.monotonic() - start, warm, "after warm-up"))
            sample_until(server.pid, start, start + args.warm_up + args.seconds, args.every, curve, "load")
            totals = {}
            for _ in clients:
                what, n = counts.get(timeout=600)
                totals[what] = totals.get(what, 0) + n
            for p in clients:
                p.join(timeout=60)
                if p.exitcode != 0:
                    raise SystemExit(f"a client failed (exit code {p.exitcode})")
            loaded = [rss for _, rss, label in curve if label == "load"]
            highest = status_mib(server.pid, "VmHWM")  # between the readings too
            idle_from = time.monotonic()
            sample_until(server.pid, start, idle_from + args.idle, min(args.every, 2), curve, "idle")
        finally:
            server.stdin.close()
            server.wait(timeout=60)

    print(f"load: {args.readers} reading connections ({', '.join(READ_PATHS)}), {args.uploaders} uploaders of a "
          f"{len(data) / 2 ** 20:.1f} MiB CSV file; {args.warm_up:.0f} s warm-up, {args.seconds:.0f} s measured, "
          f"{args.idle:.0f} s idle")
    print("answered: " + ", ".join(f"{what} {n}" for what, n in sorted(totals.items())))
    print("   t s   RSS MiB  phase")
    for t, rss, label in curve:
        print(f"{t:6.1f}  {rss:8.1f}  {label}")
    idle = curve[-1][1]
    print(f"RSS after warm-up {warm:.1f} MiB; under load highest {max(loaded):.1f} MiB = {max(loaded) / warm:.2f}x, "
          f"at the end {loaded[-1]:.1f} MiB = {loaded[-1] / warm:.2f}x (target <= 1.25x); "
          f"idle {idle:.1f} MiB = {idle / warm:.2f}x (target: below the end of the load)")
    print(f"highest RSS the kernel saw in the whole run (VmHWM): {highest:.1f} MiB = {highest / warm:.2f}x")


if __name__ == "__main__":
    main()
