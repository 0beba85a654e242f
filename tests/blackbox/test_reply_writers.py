"""The two reply writers, HTTP/1.1 and HTTP/2, keep one set of rules (http/reply_writer.hpp):
headers changed after the status has been written stay as they were, an informational status
after it fails, and a body write for a status without a body fails with the same error, while
a reply to HEAD takes it as GET would. Driven against frontd_test_server, whose /late-header
route logs the results of its calls."""
import socket
import ssl

import pytest

from backend import read_reply
from conftest import TEST_SERVER, Frontd
from h2client import H2Client

NO_BODY = "http: request method or response status code does not allow body"
LATE = "103: http: reply no longer accepts this write, "
TEXT = [("content-type", "text/plain; charset=utf-8")]

# method, status written, the fields of the reply less "date", its body, the write's result.
ROWS = [
    ("GET", 200, TEXT + [("content-length", "4")], b"body", "wrote 4: ok"),
    ("HEAD", 200, TEXT + [("content-length", "4")], b"", "wrote 4: ok"),
    ("GET", 204, [], b"", "wrote 0: " + NO_BODY),
    ("GET", 304, [], b"", "wrote 0: " + NO_BODY),
]


@pytest.fixture(scope="module")
def server(tmp_path_factory, certs):
    proc = Frontd(tmp_path_factory.mktemp("writers"), binary=TEST_SERVER).start(
        "", args=["-crt", certs["crt"], "-key", certs["key"]])
    yield proc
    proc.stop()


def h1_reply(server, certs, method, target):
    ctx = ssl.create_default_context(cafile=certs["ca"])
    ctx.set_alpn_protocols(["http/1.1"])
    with socket.create_connection(("127.0.0.1", server.port), timeout=5) as raw:
        with ctx.wrap_socket(raw, server_hostname="localhost") as conn:
            conn.sendall(b"%s %s HTTP/1.1\r\nHost: a\r\n\r\n" % (method.encode(), target.encode()))
            reply, _ = read_reply(conn, head_request=method == "HEAD")
    fields = [(n.lower(), v) for n, v in reply.fields_without_date()]
    return int(reply.status.split()[1]), sorted(fields), reply.body


def h2_reply(server, certs, method, target):
    c = H2Client(server.port, certs["ca"])
    try:
        s, = c.wait(c.request(method, "a", target))
    finally:
        c.close()
    return s.status, s.fields(), s.data


@pytest.mark.parametrize("protocol, send", [("HTTP/1.1", h1_reply), ("HTTP/2", h2_reply)])
@pytest.mark.parametrize("method, status, fields, body, result", ROWS)
def test_late_headers_and_bodies_without_a_place(server, certs, protocol, send, method, status,
                                                  fields, body, result):
    target = "/late-header?%d&%s" % (status, protocol)
    got = send(server, certs, method, target)
    assert got == (status, sorted(fields + [("x-early", "1")]), body)
    server.wait_log("test: %s %s %s%s\n" % (method, target, LATE, result))
