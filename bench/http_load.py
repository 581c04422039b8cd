"""A small HTTP/1.1 load generator over raw sockets, for the benchmarks.

Keep-alive connections, each with one request in flight: it sends, reads the
whole answer (Content-Length or chunked), records the latency and sends
again. The connections are spread over a few worker processes, each a
`selectors` loop, so the client is never what limits a one-process server.

    from http_load import load, load_together
    result = load("127.0.0.1", 8000, "/id/new", connections=16, seconds=2.0)
    result.rate, result.p50, result.p99      # requests/s, seconds, seconds
    a, b = load_together("127.0.0.1", [8000, 8001], "/id/new", 16, 2.0)   # both at once
    rate("127.0.0.1", 8000, "/log?max_records=100", connections=64, seconds=2.0)   # answers/s

Every answer must be a 200; anything else stops the run with an error.
"""
import multiprocessing
import os
import selectors
import socket
import statistics
import time
from dataclasses import dataclass

CONNECTIONS_PER_WORKER = 8
MAX_WORKERS = max(1, min(4, (os.cpu_count() or 2) // 2))


@dataclass
class Result:
    requests: int
    seconds: float
    latencies: list  # seconds, one per answered request

    @property
    def rate(self) -> float:
        return self.requests / self.seconds

    def percentile(self, fraction: float) -> float:
        if not self.latencies:
            return float("nan")
        ordered = sorted(self.latencies)
        return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]

    @property
    def p50(self) -> float:
        return statistics.median(self.latencies) if self.latencies else float("nan")

    @property
    def p99(self) -> float:
        return self.percentile(0.99)


def answer_length(buffer: bytes):
    """Bytes taken by the first whole answer in `buffer` and its status, or None while incomplete."""
    end = buffer.find(b"\r\n\r\n")
    if end < 0:
        return None
    head = buffer[:end].decode("latin-1").split("\r\n")
    status = int(head[0].split(" ", 2)[1])
    fields = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    body = end + 4
    if "content-length" in fields:
        total = body + int(fields["content-length"])
        return (total, status) if len(buffer) >= total else None
    if fields.get("transfer-encoding", "").lower() == "chunked":
        position = body
        while True:
            line_end = buffer.find(b"\r\n", position)
            if line_end < 0:
                return None
            size = int(buffer[position:line_end].split(b";")[0], 16)
            position = line_end + 2 + size + 2
            if len(buffer) < position:
                return None
            if size == 0:
                return position, status
    raise ValueError("an answer without a length on a keep-alive connection")


class Connection:
    def __init__(self, host, port, request):
        self.sock = socket.create_connection((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.request = request
        self.buffer = b""
        self.sent_at = 0.0

    def send(self):
        self.sent_at = time.perf_counter()
        self.sock.sendall(self.request)  # a few dozen bytes: the socket buffer takes them at once

    def receive(self):
        """The latency of the answer it completed, or None."""
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("the server closed a keep-alive connection")
        self.buffer += chunk
        done = answer_length(self.buffer)
        if done is None:
            return None
        length, status = done
        if status != 200:
            raise RuntimeError(f"status {status}: {self.buffer[:length]!r}")
        self.buffer = self.buffer[length:]
        return time.perf_counter() - self.sent_at


def drive(host, port, path, connections, start_at, seconds, results, tag):
    """Worker process: keeps `connections` busy from start_at for `seconds`."""
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nAccept: */*\r\n\r\n".encode()
    selector = selectors.DefaultSelector()
    pool = [Connection(host, port, request) for _ in range(connections)]
    for c in pool:
        selector.register(c.sock, selectors.EVENT_READ, c)
    latencies = []
    # Warm up until the common start: connections made, first answers read.
    for c in pool:
        c.send()
    measuring, stop_at = False, start_at + seconds
    while True:
        now = time.monotonic()
        if not measuring and now >= start_at:
            measuring = True
        if now >= stop_at:
            break
        for key, _ in selector.select(timeout=0.05):
            c = key.data
            latency = c.receive()
            if latency is None:
                continue
            if measuring:
                latencies.append(latency)
            c.send()
    for c in pool:
        c.sock.close()
    results.put((tag, latencies))


def load_together(host: str, ports, path: str, connections: int, seconds: float) -> list:
    """One Result per port: each server gets `connections` keep-alive
    connections over the same `seconds`, so all of them see the machine in
    the same state."""
    workers = max(1, min(MAX_WORKERS, -(-connections // CONNECTIONS_PER_WORKER)))
    shares = [connections // workers + (1 if i < connections % workers else 0) for i in range(workers)]
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    start_at = time.monotonic() + 0.3  # time to fork, connect and warm up
    processes = [context.Process(target=drive, args=(host, port, path, n, start_at, seconds, results, i))
                 for i, port in enumerate(ports) for n in shares]
    for p in processes:
        p.start()
    latencies = [[] for _ in ports]
    for _ in processes:
        tag, got = results.get(timeout=seconds + 60)
        latencies[tag].extend(got)
    for p in processes:
        p.join(timeout=30)
        if p.exitcode != 0:
            raise RuntimeError(f"a load worker failed with exit code {p.exitcode}")
    return [Result(len(got), seconds, got) for got in latencies]


def load(host: str, port: int, path: str, connections: int, seconds: float) -> Result:
    """Requests answered in `seconds` over `connections` keep-alive connections."""
    return load_together(host, [port], path, connections, seconds)[0]


def rate(host: str, port: int, path: str, connections: int = 64, seconds: float = 2.0) -> float:
    """Answers per second over `connections` keep-alive connections."""
    return load(host, port, path, connections, seconds).rate
