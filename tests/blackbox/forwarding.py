"""The forwarding tests' harness: a frontd in front of one scripted back-end, its
configuration, the request helpers, the headers every forwarded reply carries, and a mark in
the log to read the lines written after it. Test modules import the fixtures they use."""
import socket
import time

import pytest

from backend import Backend, reply
from conftest import Frontd, free_port, messages

CORS = [
    ("Access-Control-Allow-Origin", "*"),
    ("Access-Control-Allow-Headers", "X-Auth-Token, content-type, Content-Type"),
    ("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS, TRACE, PATCH, HEAD, DELETE"),
]
POLICY = [("Permissions-Policy", "interest-cohort=()")]
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok"


def config(backend_port, refused_port):
    return """\
domains:
  .test:
    app:
      to: http://127.0.0.1:%(b)d/api
    root:
      to: http://127.0.0.1:%(b)d
    query:
      to: http://127.0.0.1:%(b)d/api?k=1
    refused:
      to: http://127.0.0.1:%(r)d/
    bad:
      to: "127.0.0.1:%(b)d"
    secret:
      to: "http://user:s3cret@127.0.0.1:bad/"
""" % {"b": backend_port, "r": refused_port}


@pytest.fixture(scope="module")
def backend():
    server = Backend(reply(OK))
    yield server
    server.close()


def start(workdir, text, certs=None):
    """A frontd with the configuration `text`, serving HTTPS with `certs` when given."""
    if certs is None:
        return Frontd(workdir).start(text)
    proc = Frontd(workdir).start(text, args=["-crt", certs["crt"], "-key", certs["key"]])
    # The readiness probe connects without a handshake; its log line must come before any
    # test's log mark.
    proc.wait_log("http: TLS handshake error from ")
    return proc


@pytest.fixture(scope="module")
def proxy(tmp_path_factory, backend):
    proc = start(tmp_path_factory.mktemp("forward"), config(backend.port, free_port()))
    yield proc
    proc.stop()


@pytest.fixture(scope="module")
def tls_proxy(tmp_path_factory, backend, certs):
    proc = start(tmp_path_factory.mktemp("forward_tls"), config(backend.port, free_port()), certs)
    yield proc
    proc.stop()


@pytest.fixture
def fresh(backend):
    """Drops what earlier tests left in the back-end's queue and restores its default script."""
    backend.forget()
    backend.script = reply(OK)
    return backend


def request(method, host, target, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, target), "Host: " + host]
    lines += ["%s: %s" % field for field in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=5)


class LogMark:
    """The log lines a frontd writes from now on."""

    def __init__(self, proc):
        self.proc, self.at = proc, len(proc.log())

    def lines(self):
        return messages(self.proc.log()[self.at:])

    def wait(self, needle, timeout=5.0):
        """Waits until a line from now on holds needle; returns the lines from now on."""
        deadline = time.monotonic() + timeout
        while not any(needle in line for line in self.lines()):
            assert time.monotonic() < deadline, "no log line held %r: %r" % (needle, self.lines())
            time.sleep(0.02)
        return self.lines()
