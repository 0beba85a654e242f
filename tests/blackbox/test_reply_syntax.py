"""The syntax of a back-end's reply as the client gets it: values without the blanks around
them, folded lines joined, trailer fields that a trailer may not carry dropped, and the
malformed status lines, field lines, codings and chunks that fail the exchange or cut the
reply."""
import pytest

from backend import read_to_close, read_until, reply
from conftest import dechunk
from forwarding import CORS, POLICY, LogMark, connect, request
from forwarding import backend, fresh, proxy, tls_proxy  # noqa: F401 (fixtures)
from h2client import H2Client


def raw_reply(port, headers=()):
    """The client's bytes of one reply, read to the close that the request asks for."""
    with connect(port) as s:
        s.sendall(request("GET", "app.test", "/", [("Connection", "close")] + list(headers)))
        return read_to_close(s)


def head_lines(raw):
    """The reply head's lines after the status line, less "Date", sorted; then the rest."""
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return lines[0], sorted(l for l in lines[1:] if not l.startswith(b"Date: ")), rest


def fields(pairs):
    return sorted(b"%s: %s" % (n.encode(), v.encode()) for n, v in pairs)


PADDED = (b"HTTP/1.1 200 OK\r\nServer: api \r\nX-Tab:\t a \t\r\nX-Fold: a \r\n\t b\r\n"
          b"Content-Length: 2 \r\nContent-Type: text/plain\r\n\r\nok")
TRIMMED = [("Server", "api"), ("X-Tab", "a"), ("X-Fold", "a b"), ("Content-Length", "2"),
           ("Content-Type", "text/plain")]


def test_values_lose_the_blanks_around_them(proxy, fresh):
    fresh.script = reply(PADDED)
    status, lines, body = head_lines(raw_reply(proxy.port))
    assert status == b"HTTP/1.1 200 OK"
    assert lines == fields(CORS + POLICY + TRIMMED + [("Connection", "close")])
    assert body == b"ok"


def test_h2_client_takes_a_padded_reply(tls_proxy, certs, fresh):
    # RFC 9113 section 8.2.1: an HTTP/2 value that begins or ends with a blank is malformed, and
    # the client (h2 validates what it receives) refuses the whole reply.
    fresh.script = reply(PADDED)
    client = H2Client(tls_proxy.port, certs["ca"])
    try:
        [stream] = client.wait(client.request("GET", "app.test", "/"))
    finally:
        client.close()
    assert stream.ended and stream.status == 200
    assert stream.fields() == sorted((n.lower(), v) for n, v in CORS + POLICY + TRIMMED)
    assert stream.data == b"ok"


@pytest.mark.parametrize("head, reason", [
    (b"HTTP/1.1 20 OK\r\n", "invalid status code"),
    (b"HTTP/1.1 000 OK\r\n", "invalid status code"),
    (b"HTTP/1.1 099 Odd\r\n", "invalid status code"),
    (b"HTTP/1.1 0200 OK\r\n", "invalid status code"),
    (b"HTTP/1.1  200 OK\r\n", "invalid status code"),
    (b"HTTP/2.0 200 OK\r\n", "invalid HTTP version"),
    (b"HTTP/1.1 200 O\x01K\r\n", "invalid reason phrase"),
    (b"HTTP/1.1 200 OK\r\nX-A : v\r\n", "invalid header field name"),
    (b"HTTP/1.1 200 OK\r\nX A: v\r\n", "invalid header field name"),
    (b"HTTP/1.1 200 OK\r\n: v\r\n", "invalid header field name"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n", "invalid transfer-encoding"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
     "invalid transfer-encoding"),
])
def test_malformed_heads_give_502(proxy, fresh, head, reason):
    mark = LogMark(proxy)
    fresh.script = reply(head + b"Content-Type: text/plain\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
    status, lines, body = head_lines(raw_reply(proxy.port))
    assert status == b"HTTP/1.1 502 Bad Gateway"
    assert lines == fields(CORS + [("Connection", "close"), ("Content-Length", "0")])
    assert body == b""
    want = "http: proxy error: malformed HTTP response: " + reason
    assert mark.wait(want) == [want]


@pytest.mark.parametrize("coding, body", [
    # llhttp alone takes a blank after "chunked" for another coding, and relays the chunks.
    ("chunked\t", b"hello"),
    ("gzip, Chunked", b"hello"),
    # RFC 9112 section 6.3: without chunked last, a reply's body runs to the close.
    ("gzip", b"5\r\nhello\r\n0\r\n\r\n"),
])
def test_transfer_codings_frame_the_body(proxy, fresh, coding, body):
    fresh.script = reply(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Transfer-Encoding: %s\r\n\r\n5\r\nhello\r\n0\r\n\r\n" % coding.encode())
    status, lines, rest = head_lines(raw_reply(proxy.port))
    assert status == b"HTTP/1.1 200 OK"
    assert lines == fields(CORS + POLICY + [("Connection", "close"), ("Content-Type", "text/plain"),
                                            ("Transfer-Encoding", "chunked")])
    assert dechunk(rest) == body


# (what follows a first chunk "ab", what of the body reaches the client before the cut)
@pytest.mark.parametrize("section, relayed", [
    (b"0x5\r\nhello\r\n0\r\n\r\n", b"2\r\nab\r\n"),
    (b"5 4\r\nhello\r\n0\r\n\r\n", b"2\r\nab\r\n"),
    (b"-5\r\nhello\r\n0\r\n\r\n", b"2\r\nab\r\n"),
    # The data comes before the bytes that should have been its CR LF.
    (b"1\r\nzXY0\r\n\r\n", b"3\r\nabz\r\n"),
    (b"0\r\nX Sum: 1\r\n\r\n", b"2\r\nab\r\n"),
    (b"0\r\nX-Sum : 1\r\n\r\n", b"2\r\nab\r\n"),
])
def test_malformed_chunks_and_trailers_cut_the_reply(proxy, fresh, section, relayed):
    mark = LogMark(proxy)
    fresh.script = reply(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n" + section)
    with connect(proxy.port) as s:
        s.sendall(request("GET", "app.test", "/", [("TE", "trailers")]))
        head = read_until(s, b"", b"\r\n\r\n", 5)
        assert head.startswith(b"HTTP/1.1 200 OK\r\n")
        rest = read_to_close(s, head.partition(b"\r\n\r\n")[2])
    # The client's chunked body never ends: its connection is cut instead.
    assert rest == relayed
    want = "http: proxy error: read body: malformed chunked encoding"
    assert mark.wait(want) == [want]


FORBIDDEN_TRAILER = (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n"
                     b"Trailer: X-Checksum, Content-Length, Host\r\n\r\n5\r\nhello\r\n"
                     b"0\r\nX-Checksum: abc \r\nContent-Length: 5\r\nHost: other.test\r\n\r\n")


def test_forbidden_trailer_fields_are_dropped(proxy, fresh):
    fresh.script = reply(FORBIDDEN_TRAILER)
    status, lines, rest = head_lines(raw_reply(proxy.port, [("TE", "trailers")]))
    assert status == b"HTTP/1.1 200 OK"
    assert lines == fields(CORS + POLICY + [
        ("Connection", "close"), ("Content-Type", "text/plain"), ("Trailer", "X-Checksum"),
        ("Transfer-Encoding", "chunked")])
    assert rest == b"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n"


def test_h2_forbidden_trailer_fields_are_dropped(tls_proxy, certs, fresh):
    fresh.script = reply(FORBIDDEN_TRAILER)
    client = H2Client(tls_proxy.port, certs["ca"])
    try:
        [stream] = client.wait(client.request("GET", "app.test", "/", [("te", "trailers")]))
    finally:
        client.close()
    assert stream.ended and stream.status == 200
    assert stream.fields() == sorted([("content-type", "text/plain"), ("trailer", "X-Checksum")]
                                     + [(n.lower(), v) for n, v in CORS + POLICY])
    assert stream.data == b"hello"
    assert stream.trailers == [("x-checksum", "abc")]
