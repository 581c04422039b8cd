"""A small HTTP/1.1 load generator: many keep-alive connections on raw
sockets, driven by one thread through a selector, so the client costs little
beside the server it measures (an HTTP client library tops out well below
what the server can answer).

    from http_load import rate
    rate("127.0.0.1", 8000, "/log?max_records=100", connections=64, seconds=2.0)

Every answer must be a 200 with a Content-Length body; anything else stops
the run with an error. Returns answers per second.
"""
import selectors
import socket
import time


class _Connection:
    def __init__(self, host, port, request):
        self.sock = socket.create_connection((host, port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.setblocking(False)
        self.request = request
        self.buffer = bytearray()
        self.expected = None  # length of the whole answer once its head is read

    def send(self):
        self.sock.sendall(self.request)  # a few hundred bytes: the socket takes them at once

    def receive(self):
        """True when one whole answer has arrived (and is dropped)."""
        chunk = self.sock.recv(1 << 18)
        if not chunk:
            raise ConnectionError("the server closed a keep-alive connection")
        self.buffer += chunk
        if self.expected is None:
            end = self.buffer.find(b"\r\n\r\n")
            if end < 0:
                return False
            head = bytes(self.buffer[:end]).decode("latin-1").split("\r\n")
            if not head[0].startswith("HTTP/1.1 200"):
                raise AssertionError(f"answer {head[0]!r}")
            length = next((int(line.split(":", 1)[1]) for line in head[1:]
                           if line.lower().startswith("content-length:")), None)
            if length is None:
                raise AssertionError("an answer without Content-Length")
            self.expected = end + 4 + length
        if len(self.buffer) < self.expected:
            return False
        del self.buffer[:self.expected]
        self.expected = None
        return True


def rate(host: str, port: int, path: str, connections: int = 64, seconds: float = 2.0) -> float:
    request = f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: keep-alive\r\n\r\n".encode()
    pool = [_Connection(host, port, request) for _ in range(connections)]
    selector = selectors.DefaultSelector()
    try:
        for c in pool:
            selector.register(c.sock, selectors.EVENT_READ, c)
            c.send()
        answered = 0
        started = time.perf_counter()
        stop = started + seconds
        while True:
            now = time.perf_counter()
            if now >= stop:
                break
            for key, _ in selector.select(timeout=stop - now):
                c = key.data
                if c.receive():
                    answered += 1
                    c.send()
        return answered / (time.perf_counter() - started)
    finally:
        selector.close()
        for c in pool:
            c.sock.close()
