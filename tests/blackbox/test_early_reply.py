"""A back-end that answers before the whole request body has come: over plain HTTP, HTTPS and
HTTP/2 the client gets the reply at once, its connection (or stream) is released for what comes
next, and the proxy holds no descriptor for the exchange afterwards."""
import socket
import ssl

import pytest

from backend import Backend, raw_script, read_reply, read_to_close, read_until
from conftest import Frontd, fds, wait_idle
from h2client import H2Client

TOO_LARGE = b"HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 8\r\n\r\ntoo big\n"
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
DECLARED, SENT = 100000, 10
HEAD = b"POST /early HTTP/1.1\r\nHost: app.test\r\nContent-Length: %d\r\n\r\n" % DECLARED
NEXT = b"GET /next HTTP/1.1\r\nHost: app.test\r\n\r\n"


def early_script(keeps_reading):
    """Answers /early with a 413 as soon as its head has come, then closes or reads on until
    the proxy closes; anything else with a 200."""
    def script(conn, _):
        head = read_until(conn, b"", b"\r\n\r\n", 5)
        if not head.startswith(b"POST /early "):
            conn.sendall(OK)
            return
        conn.sendall(TOO_LARGE)
        if keeps_reading:
            read_to_close(conn)
    return raw_script(script)


@pytest.fixture(scope="module")
def backend():
    server = Backend()
    yield server
    server.close()


def start(workdir, backend, certs, tls):
    config = "domains:\n  .test:\n    app:\n      to: http://127.0.0.1:%d/\n" % backend.port
    args = ["-crt", certs["crt"], "-key", certs["key"]] if tls else []
    return Frontd(workdir).start(config, args=args)


def h1_client(port, certs, tls):
    conn = socket.create_connection(("127.0.0.1", port), timeout=5)
    if not tls:
        return conn
    ctx = ssl.create_default_context(cafile=certs["ca"])
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx.wrap_socket(conn, server_hostname="localhost")


def early_reply_over_h1(port, certs, tls):
    with h1_client(port, certs, tls) as s:
        s.sendall(HEAD + b"x" * SENT)
        got, rest = read_reply(s)
        assert (got.status, got.body) == ("HTTP/1.1 413 Request Entity Too Large", b"too big\n")
        # The connection is released either way: closed, or serving the next request once the
        # rest of the body has been read past.
        try:
            s.sendall(b"x" * (DECLARED - SENT) + NEXT)
            again, _ = read_reply(s, rest)
        except (EOFError, ssl.SSLEOFError, BrokenPipeError, ConnectionResetError):
            return
        assert (again.status, again.body) == ("HTTP/1.1 200 OK", b"ok")


def early_reply_over_h2(port, certs):
    client = H2Client(port, certs["ca"])
    try:
        sid = client.request("POST", "app.test", "/early", [("content-length", str(DECLARED))],
                             body=b"x" * SENT, end=False)
        early, = client.wait(sid)
        assert (early.status, early.data) == (413, b"too big\n")
        again, = client.wait(client.request("GET", "app.test", "/next"))
        assert (again.status, again.data) == (200, b"ok")
    finally:
        client.close()


@pytest.mark.parametrize("keeps_reading", [False, True], ids=["backend closes", "backend reads on"])
@pytest.mark.parametrize("protocol", ["http", "https", "h2"])
def test_early_reply_arrives_and_releases_everything(tmp_path, backend, certs, protocol,
                                                     keeps_reading):
    backend.script = early_script(keeps_reading)
    proxy = start(tmp_path, backend, certs, tls=protocol != "http")
    try:
        pid = proxy.proc.pid
        assert wait_idle(pid) == 0
        before = len(fds(pid))
        if protocol == "h2":
            early_reply_over_h2(proxy.port, certs)
        else:
            early_reply_over_h1(proxy.port, certs, tls=protocol == "https")
        assert wait_idle(pid) == 0
        assert len(fds(pid)) == before
        assert proxy.alive()
    finally:
        proxy.stop()
