"""The HTTP/1.x server, driven with raw sockets against frontd_test_server.

The server's own replies are compared byte for byte, the "Date" value aside (its form is
checked). Routes of the test handler: tests/support/test_server.cpp.
"""
import os
import re
import resource
import socket
import time

import pytest

from conftest import socket_counts, wait_idle

DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT\r\n")
MAX_HEAD = (1 << 20) + 4096


def undated(raw):
    """The reply bytes with each Date value, after checking its form, replaced by DATE."""
    assert raw.count(b"Date: ") == len(DATE.findall(raw)), raw[:300]
    return DATE.sub(b"Date: DATE\r\n", raw)


class Client:
    """One connection, read one reply at a time; every read has a timeout."""

    def __init__(self, port, host="127.0.0.1", timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("connection closed; held %r" % self.buf[:200])
        self.buf += chunk

    def _take(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def _line(self, marker=b"\r\n"):
        while marker not in self.buf:
            self._fill()
        line, _, self.buf = self.buf.partition(marker)
        return line + marker

    def reply(self, head_request=False):
        """Reads one reply; returns (raw bytes, status code, {lower name: value}, body)."""
        head = self._line(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        fields = {}
        for line in lines[1:-2]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        raw, body = head, b""
        if head_request or status < 200 or status in (204, 304):
            pass
        elif fields.get("transfer-encoding") == "chunked":
            while True:
                size_line = self._line()
                size = int(size_line.split(b";")[0], 16)
                raw += size_line
                if size == 0:
                    while True:
                        line = self._line()
                        raw += line
                        if line == b"\r\n":
                            break
                    break
                chunk = self._take(size + 2)
                raw += chunk
                body += chunk[:-2]
        elif "content-length" in fields:
            body = self._take(int(fields["content-length"]))
            raw += body
        else:
            body = self.rest()
            raw += body
        return raw, status, fields, body

    def rest(self):
        """Everything until the server closes."""
        data = self.buf
        self.buf = b""
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    def closed_by_server(self):
        """True when the server has ended the connection with nothing more to read."""
        return self.rest() == b""


@pytest.fixture
def server(test_server):
    return test_server.start("")


def echo_fields(body):
    """The test handler's echo as {key: value} for its key=value lines."""
    out = {}
    for line in body.decode().split("\n"):
        key, sep, value = line.partition("=")
        if sep and not key.startswith("header"):
            out[key] = value
    return out


REFUSALS = [
    ("no Host in HTTP/1.1", b"GET / HTTP/1.1\r\n\r\n",
     400, b"400 Bad Request: missing required Host header"),
    ("two Host fields", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
     400, b"400 Bad Request: too many Host headers"),
    ("blank in Host", b"GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
     400, b"400 Bad Request: malformed Host header"),
    ("brace in Host", b"GET / HTTP/1.1\r\nHost: a{b}\r\n\r\n",
     400, b"400 Bad Request: malformed Host header"),
    ("header without colon", b"GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n",
     400, b"400 Bad Request"),
    ("Content-Length with chunked",
     b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     400, b"400 Bad Request"),
    ("two different lengths",
     b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
     400, b"400 Bad Request"),
    ("length not a number", b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3x\r\n\r\nabc",
     400, b"400 Bad Request"),
    ("coding other than chunked last",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
     400, b"400 Bad Request"),
    ("no chunked coding", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc",
     400, b"400 Bad Request"),
    ("identity coding", b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n",
     400, b"400 Bad Request"),
    ("coding that only ends in chunked",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: xchunked\r\n\r\n", 400, b"400 Bad Request"),
    ("coding besides chunked",
     b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     501, b"501 Not Implemented"),
    ("transfer coding in HTTP/1.0",
     b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     400, b"400 Bad Request"),
    ("blank before the colon", b"GET / HTTP/1.1\r\nHost: a\r\nX-A : 1\r\n\r\n",
     400, b"400 Bad Request"),
    ("blank inside a name", b"GET / HTTP/1.1\r\nHost: a\r\nX A: 1\r\n\r\n", 400, b"400 Bad Request"),
    ("empty name", b"GET / HTTP/1.1\r\nHost: a\r\n: 1\r\n\r\n", 400, b"400 Bad Request"),
    ("folded line", b"GET / HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n 2\r\n\r\n", 400, b"400 Bad Request"),
    ("bare CR ending the head", b"GET / HTTP/1.1\r\nHost: a\r\n\rX", 400, b"400 Bad Request"),
    ("target with a control byte", b"GET /a\x01b HTTP/1.1\r\nHost: a\r\n\r\n",
     400, b"400 Bad Request"),
    ("HTTP/2.0 request line", b"GET / HTTP/2.0\r\nHost: a\r\n\r\n",
     505, b"505 HTTP Version Not Supported"),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
     505, b"505 HTTP Version Not Supported"),
    ("blank before the method", b" GET / HTTP/1.1\r\nHost: a\r\n\r\n", 400, b"400 Bad Request"),
    ("method not a token", b"GE(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400, b"400 Bad Request"),
    ("method of 65 bytes", b"M" * 65 + b" / HTTP/1.1\r\nHost: a\r\n\r\n", 400, b"400 Bad Request"),
    ("lower-case connect is no CONNECT", b"connect a:443 HTTP/1.1\r\nHost: a\r\n\r\n",
     400, b"400 Bad Request"),
    ("RTSP version", b"GET / RTSP/1.0\r\nHost: a\r\n\r\n", 400, b"400 Bad Request"),
]


@pytest.mark.parametrize("name,request_bytes,status,body", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_are_exact_and_close(server, name, request_bytes, status, body):
    c = Client(server.port)
    c.send(request_bytes + b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    reason = {400: b"Bad Request", 501: b"Not Implemented",
              505: b"HTTP Version Not Supported"}[status]
    assert c.rest() == (b"HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        b"Connection: close\r\n\r\n%s" % (status, reason, body))
    assert server.alive()


def head_of_size(size):
    """A GET whose request line and header block are exactly size bytes."""
    start = b"GET /fixed HTTP/1.1\r\nHost: a\r\nX-Fill: "
    return start + b"f" * (size - len(start) - 4) + b"\r\n\r\n"


def test_header_limit(server):
    c = Client(server.port, timeout=10)
    c.send(head_of_size(MAX_HEAD))
    assert c.reply()[1] == 200

    c = Client(server.port, timeout=10)
    c.send(head_of_size(MAX_HEAD + 1))
    assert c.rest() == (b"HTTP/1.1 431 Request Header Fields Too Large\r\n"
                        b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                        b"431 Request Header Fields Too Large")

    # A client that goes on sending its oversized head still reads the reply.
    c = Client(server.port, timeout=10)
    c.send(b"GET / HTTP/1.1\r\nHost: a\r\nX-Fill: " + b"f" * (2 * MAX_HEAD))
    assert c.reply()[1] == 431


METHODS = [b"options", b"get", b"FOO", b"DESCRIBE", b"M-SEARCH", b"!#$%&'*+-.^_`|~09", b"M" * 64]


@pytest.mark.parametrize("method", METHODS, ids=[m.decode() for m in METHODS])
def test_any_token_is_a_method(server, method):
    c = Client(server.port)
    c.send(method + b" /m HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi")
    echo = echo_fields(c.reply()[3])
    assert (echo["method"], echo["target"], echo["body"]) == (method.decode(), "/m", "hi")


def test_methods_of_pipelined_requests_sent_byte_by_byte(server):
    c = Client(server.port)
    requests = (b"\r\nbrew /1 HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx\r\n"
                b"options * HTTP/1.1\r\nHost: a\r\n\r\n"
                b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n"
                b"GET /4 HTTP/1.1\r\nHost: a\r\n\r\n")
    for i in range(len(requests)):
        c.send(requests[i:i + 1])
        time.sleep(0.001)
    seen = [echo_fields(c.reply()[3]) for _ in range(2)]
    assert [(e["method"], e["target"]) for e in seen] == [("brew", "/1"), ("options", "*")]
    assert undated(c.reply()[0]) == b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n"
    assert echo_fields(c.reply()[3])["method"] == "GET"


def test_options_star_is_answered_by_the_server(server):
    c = Client(server.port)
    c.send(b"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n")
    raw = c.reply()[0]
    assert undated(raw) == b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: DATE\r\n\r\n"
    c.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.reply()[3] == b"hello\n"


# (request, expected reply with Date as DATE; None for the body to the close)
REPLIES = [
    ("fixed body gets Date, sniffed type and length",
     b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"Content-Length: 6\r\n\r\nhello\n"),
    ("HEAD counts the body it does not send",
     b"HEAD /fixed HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"Content-Length: 6\r\n\r\n"),
    ("HEAD of a long body gets neither length nor chunking",
     b"HEAD /large?5000 HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"),
    ("long body is chunked past the 2048-byte buffer",
     b"GET /large?5000 HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + b"x" * 3000 + b"\r\n3e8\r\n" + b"x" * 1000 +
     b"\r\n3e8\r\n" + b"x" * 1000 + b"\r\n0\r\n\r\n"),
    ("flushes fix chunked framing",
     b"GET /stream HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n4\r\none\n\r\n4\r\ntwo\n\r\n0\r\n\r\n"),
    ("trailers follow the last chunk, announced or not",
     b"GET /trailers HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nTrailer: X-Checksum\r\nDate: DATE\r\n"
     b"Content-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"5\r\nbody\n\r\n0\r\nX-Checksum: abc\r\nX-Unannounced: 1\r\n\r\n"),
    ("204 carries no body",
     b"GET /status?204 HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 204 No Content\r\nDate: DATE\r\n\r\n"),
    ("304 carries no body",
     b"GET /status?304 HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 304 Not Modified\r\nDate: DATE\r\n\r\n"),
    ("reason phrase is the server's",
     b"GET /status?418 HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 418 I'm a teapot\r\nDate: DATE\r\nContent-Type: text/plain; charset=utf-8\r\n"
     b"Content-Length: 12\r\n\r\nstatus body\n"),
    ("html is sniffed",
     b"GET /sniff-html HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Type: text/html; charset=utf-8\r\n"
     b"Content-Length: 24\r\n\r\n<!DOCTYPE html><p>hi</p>"),
    ("103 goes out at once without length, and the table is the handler's again",
     b"GET /early-hints HTTP/1.1\r\nHost: a\r\n\r\n",
     b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
     b"HTTP/1.1 200 OK\r\nX-Final: yes\r\nDate: DATE\r\n"
     b"Content-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\nfinal\n"),
]


@pytest.mark.parametrize("name,request_bytes,want", REPLIES, ids=[r[0] for r in REPLIES])
def test_replies_are_exact(server, name, request_bytes, want):
    c = Client(server.port)
    c.send(request_bytes)
    is_head = request_bytes.startswith(b"HEAD")
    raw = b""
    while True:
        part, status, _, _ = c.reply(head_request=is_head)
        raw += part
        if status >= 200:
            break
    assert undated(raw) == want
    # The connection stays open for the next request.
    c.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.reply()[3] == b"hello\n"


def test_http10_replies(server):
    c = Client(server.port)
    c.send(b"GET /large?3000 HTTP/1.0\r\n\r\n")
    raw = c.rest()
    assert undated(raw) == (b"HTTP/1.0 200 OK\r\nDate: DATE\r\n"
                            b"Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
                            + b"x" * 3000)

    c = Client(server.port)
    c.send(b"GET /fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    raw, _, fields, _ = c.reply()
    assert fields["connection"] == "keep-alive"
    c.send(b"GET /early-hints HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    raw, status, _, body = c.reply()
    assert (status, body) == (200, b"final\n")  # no 1xx for an HTTP/1.0 client
    c.send(b"GET / HTTP/1.0\r\n\r\n")
    echo = echo_fields(c.reply()[3])
    assert (echo["host"], echo["proto"]) == ("", "HTTP/1.0")
    assert c.closed_by_server()


def test_declared_length_not_reached_closes(server):
    c = Client(server.port)
    c.send(b"GET /declared-short HTTP/1.1\r\nHost: a\r\n\r\n")
    assert undated(c.rest()) == (b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: DATE\r\n"
                                 b"Content-Type: text/plain; charset=utf-8\r\n\r\nshort")


@pytest.mark.parametrize("request_bytes,host,url_host,scheme", [
    (b"GET /p HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "Example.COM:8080", "", ""),
    (b"GET http://abs.example:81/p?q HTTP/1.1\r\nHost: other\r\n\r\n",
     "abs.example:81", "abs.example:81", "http"),
    (b"GET /p HTTP/1.1\r\nHost:\r\n\r\n", "", "", ""),
    (b"GET /p HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "[::1]:80", "", ""),
])
def test_host_value(server, request_bytes, host, url_host, scheme):
    c = Client(server.port)
    c.send(request_bytes)
    echo = echo_fields(c.reply()[3])
    assert (echo["host"], echo["url-host"], echo["scheme"]) == (host, url_host, scheme)


def test_request_bodies_and_header_order(server):
    c = Client(server.port)
    c.send(b"POST /e HTTP/1.1\r\nHost: a\r\nX-B: 1\r\nx-a: 2\r\nX-B: 3\r\nContent-Length: 5\r\n\r\nhello")
    body = c.reply()[3].decode()
    assert "header X-B: 1\nheader X-B: 3\nheader X-A: 2\nheader Content-Length: 5\n" in body
    assert "body=hello\n" in body and "content-length=5\n" in body
    assert "header Host" not in body

    c.send(b"POST /e HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Sum: 9\r\nX-Sum: 10\r\n\r\n")
    body = c.reply()[3].decode()
    assert "content-length=-1\n" in body and "body=abcde\n" in body
    assert "trailer X-Sum: 9\ntrailer X-Sum: 10\n" in body

    # A body sent in pieces arrives whole.
    c.send(b"POST /e HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n")
    for _ in range(20):
        c.send(b"y" * 10000)
    assert "body=" + "y" * 200000 + "\n" in c.reply()[3].decode()


BROKEN_BODIES = [
    ("chunk size in hex notation", b"Transfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n"),
    ("malformed trailer", b"Transfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\nX T: 1\r\n\r\n"),
    ("end inside a chunk", b"Transfer-Encoding: chunked\r\n\r\n5\r\nab"),
    ("end inside a declared length", b"Content-Length: 5\r\n\r\nab"),
]


@pytest.mark.parametrize("name,rest", BROKEN_BODIES, ids=[r[0] for r in BROKEN_BODIES])
def test_broken_body_is_answered_with_400(server, name, rest):
    # The handler read a body that failed, and answered as if it had not: the server's 400
    # replaces that answer, since nothing of it had gone out.
    c = Client(server.port)
    c.send(b"POST /e HTTP/1.1\r\nHost: a\r\n" + rest)
    c.sock.shutdown(socket.SHUT_WR)
    assert c.rest() == (b"HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        b"Connection: close\r\n\r\n400 Bad Request")


def test_keep_alive_and_pipelining_in_order(server):
    c = Client(server.port)
    for path in (b"/one", b"/two", b"/three"):
        c.send(b"GET " + path + b" HTTP/1.1\r\nHost: a\r\n\r\n")
        assert echo_fields(c.reply()[3])["target"] == path.decode()

    pipelined = (b"GET /p1 HTTP/1.1\r\nHost: a\r\n\r\n"
                 b"POST /p2 HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                 b"POST /p3 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n"
                 b"GET /ignore-body HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nskip"
                 b"GET /p5 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    c.send(pipelined)
    seen = []
    for _ in range(5):
        raw, status, fields, body = c.reply()
        seen.append(echo_fields(body).get("target", body.decode()))
    assert seen == ["/p1", "/p2", "/p3", "ignored\n", "/p5"]
    assert fields["connection"] == "close"
    assert c.closed_by_server()


def test_unread_body(server):
    # Small: read past by the server, the connection goes on.
    c = Client(server.port)
    c.send(b"POST /ignore-body HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n0123456789")
    assert c.reply()[3] == b"ignored\n"
    c.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.reply()[3] == b"hello\n"

    # Too large to read past: the connection ends after the reply.
    c = Client(server.port)
    c.send(b"POST /ignore-body HTTP/1.1\r\nHost: a\r\nContent-Length: 10000000\r\n\r\n")
    c.send(b"z" * 300000)
    assert c.reply()[3] == b"ignored\n"
    assert c.closed_by_server()


def test_expect_100_continue(server):
    c = Client(server.port)
    c.send(b"POST /e HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
    assert c._line(b"\r\n\r\n") == b"HTTP/1.1 100 Continue\r\n\r\n"
    c.send(b"data")
    raw, status, _, body = c.reply()
    assert status == 200 and "body=data\n" in body.decode()

    # A handler that never reads the body sends no 100 Continue, and the connection ends, as
    # the client may or may not send the body it announced.
    c = Client(server.port)
    c.send(b"POST /ignore-body HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
    raw, status, _, _ = c.reply()
    assert status == 200
    assert c.closed_by_server()


def test_client_going_away_is_noticed(server):
    c = Client(server.port)
    c.send(b"GET /wait-cancel HTTP/1.1\r\nHost: a\r\n\r\n")
    c.sock.shutdown(socket.SHUT_WR)
    server.wait_log("test: cancelled /wait-cancel")

    # With a body: the watch starts once the handler has read it.
    c = Client(server.port)
    c.send(b"POST /wait-cancel HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi")
    c.close()
    deadline = time.monotonic() + 5
    while server.log().count("test: cancelled /wait-cancel") < 2 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert server.log().count("test: cancelled /wait-cancel") == 2


def test_pipelined_bytes_read_by_the_watch_are_kept(server):
    # The second request arrives while the first one's handler sleeps, when the watch reads it.
    c = Client(server.port)
    c.send(b"GET /sleep?300 HTTP/1.1\r\nHost: a\r\n\r\n")
    c.send(b"GET /next HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.reply()[3] == b"slept\n"
    assert echo_fields(c.reply()[3])["target"] == "/next"


def test_text_abort_is_logged_and_serving_goes_on(server):
    c = Client(server.port)
    c.send(b"GET /text-abort?first HTTP/1.1\r\nHost: a\r\n\r\n")
    # The reply still in the server's buffer is dropped.
    assert c.rest() == b""
    local_port = c.sock.getsockname()[1]
    log = server.wait_log("http: panic serving 127.0.0.1:%d: test abort first\n" % local_port)
    after = log.split("test abort first\n", 1)[1]
    assert after.strip(), "no trace after the panic line"

    c = Client(server.port)
    c.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.reply()[3] == b"hello\n"


@pytest.mark.parametrize("path, text", [
    ("/throw?first", "test failure first"),
    # The handler took the connection over, closed it and then threw.
    ("/takeover-throw", "test failure after takeover"),
])
def test_other_exceptions_end_only_their_request(server, path, text):
    idle = Client(server.port)
    idle.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    assert idle.reply()[3] == b"hello\n"
    c = Client(server.port)
    c.send(b"GET %s HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"
           % path.encode())
    assert c.rest() == b""
    local_port = c.sock.getsockname()[1]
    log = server.wait_log("http: panic serving 127.0.0.1:%d: %s\n" % (local_port, text))
    assert log.split(text + "\n", 1)[1].strip(), "no trace after the panic line"
    # The process, and the other connection, go on.
    idle.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    assert idle.reply()[3] == b"hello\n"
    assert server.alive()


def test_silent_abort_cuts_the_reply_without_a_log_line(server):
    c = Client(server.port)
    c.send(b"GET /silent-abort HTTP/1.1\r\nHost: a\r\n\r\n")
    raw = c.rest()
    # What was flushed went out; the last chunk never comes.
    assert undated(raw) == (b"HTTP/1.1 200 OK\r\nDate: DATE\r\n"
                            b"Content-Type: text/plain; charset=utf-8\r\n"
                            b"Transfer-Encoding: chunked\r\n\r\n8\r\npartial\n\r\n")
    c = Client(server.port)
    c.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.reply()[3] == b"hello\n"
    assert "panic" not in server.log()


def test_takeover_hands_over_buffered_bytes(server):
    c = Client(server.port)
    c.send(b"GET /takeover HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly")
    assert c._line(b"\r\n\r\n") == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n"
                                    b"Connection: Upgrade\r\n\r\n")
    assert c._take(5) == b"early"
    c.send(b"ping")
    assert c._take(4) == b"ping"
    c.sock.shutdown(socket.SHUT_WR)
    assert c.closed_by_server()


def test_ipv6_client_address(server):
    try:
        c = Client(server.port, host="::1")
    except OSError:
        pytest.skip("no IPv6 loopback")
    c.send(b"GET /text-abort?v6 HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.rest() == b""
    server.wait_log("http: panic serving [::1]:%d: test abort v6\n" % c.sock.getsockname()[1])


def test_accept_errors_back_off_as_one_loop(server):
    """Out of descriptors: each round of the back-off that the workers share is logged once,
    the wait doubles, and the waiting connection is served once descriptors are free again."""
    pid = server.proc.pid
    # The listener takes connections before the workers accept: wait until the readiness probe
    # has been accepted and closed, and the descriptors have stopped changing.
    deadline = time.monotonic() + 5
    used = None
    while time.monotonic() < deadline:
        handles, others = socket_counts(pid)
        now = set(int(fd) for fd in os.listdir("/proc/%d/fd" % pid))
        if handles == 1 and others == 0 and now == used:
            break
        used = now
        time.sleep(0.05)
    # A new descriptor takes the lowest free number, which the limit then excludes.
    lowest_free = min(set(range(len(used) + 1)) - used)
    soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, hard))
    waiting = Client(server.port)
    waiting.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    line = "http: Accept error: accept tcp [::]:%d: too many open files; retrying in %s"
    server.wait_log(line % (server.port, "40ms"))
    resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
    assert waiting.reply()[3] == b"hello\n"
    c = Client(server.port)
    c.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.reply()[3] == b"hello\n"
    # Rounds run on until an accept succeeds; a run after a success starts again at 5 ms.
    logged = [m for m in re.findall(r"\d\d:\d\d:\d\d (.*)", server.log()) if "Accept" in m]
    texts = [m.rpartition(" ")[2] for m in logged]
    waits = [1000 if t == "1s" else int(t[:-2]) for t in texts]
    assert logged[:4] == [line % (server.port, w) for w in ("5ms", "10ms", "20ms", "40ms")]
    assert logged == [line % (server.port, t) for t in texts]
    assert all(b in (5, min(2 * a, 1000)) for a, b in zip(waits, waits[1:])), texts


def test_idle_connections_closed_by_their_clients_are_released(server):
    """Connections that wait between requests, or for their first, hold no task: each is
    released when its client closes, after a reply or without ever sending a byte."""
    pid = server.proc.pid
    served, silent = [], []
    for _ in range(100):
        c = Client(server.port)
        c.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
        served.append(c)
        silent.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
    for c in served:
        assert c.reply()[3] == b"hello\n"
    assert socket_counts(pid)[1] >= 200
    for c in served:
        c.sock.close()
    for s in silent:
        s.close()
    assert wait_idle(pid) == 0
    # Serving goes on.
    c = Client(server.port)
    c.send(b"GET /fixed HTTP/1.1\r\nHost: a\r\n\r\n")
    assert c.reply()[3] == b"hello\n"
