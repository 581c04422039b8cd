"""Paths under the static sites (/app, /apidocs) that cannot name a file,
sent as raw request lines to the package's server on 127.0.0.1: each one
answers exactly as a missing file of that site does."""
import socket

import pytest

NON_NAMES = [
    "%00", "a%00b.html", "%00/", "index.html%00", "index.html%00.png", "..%00/", "%00%00%00", "%2e%2e%00%2fx", "%00/../index.html", "a/%00/../../panels.js",
    "%", "%zz", "%e2%82", "%ff%fe", "%c0%af", "%ed%a0%80", "%ef%bf%bf", "%01", "%0a", "%7f",
    "a" * 300, "a/" * 3000, "x" * 5000, "%2e%2e%2f%2e%2e%2fetc%2fpasswd", "a%2fb", "%5c..%5c",
]


def raw_get(server, target: str) -> tuple:
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = dict(line.split(": ", 1) for line in lines[1:])
    return lines[0], fields.get("content-type"), body


@pytest.fixture(scope="module")
def missing(server):
    """Each site's answer for a name that no file has."""
    return {site: raw_get(server, f"/{site}/no-such-file") for site in ("app", "apidocs")}


@pytest.mark.parametrize("site", ["app", "apidocs"])
@pytest.mark.parametrize("path", NON_NAMES, ids=lambda p: p[:24])
def test_a_path_that_names_no_file_is_a_missing_file(server, missing, site, path):
    status, content_type, body = raw_get(server, f"/{site}/{path}")
    assert (status, content_type, body) == missing[site]
    assert status == "HTTP/1.1 404 Not Found"


@pytest.mark.parametrize("site, page", [("app", "panels.js"), ("apidocs", "")])
def test_the_sites_still_serve_their_files(server, site, page):
    status, _, body = raw_get(server, f"/{site}/{page}")
    assert status == "HTTP/1.1 200 OK" and body
