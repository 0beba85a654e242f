"""HTTP/2 over TLS as clients see it: the handler's own replies, streams side by side on one
connection, targets passed on as sent, a reset that touches only its stream, request bodies
beyond the flow-control window, informational replies, trailers and flushing, malformed
requests, the fields that HTTP/2 cannot carry, and header blocks larger than the client
takes."""
import os
import re
import struct
import subprocess
import threading
import time
import zlib

import h2.settings

import pytest

from backend import Backend, raw_script, read_exactly, read_until
from conftest import Frontd
from h2client import (FLOW_CONTROL_ERROR, GOAWAY, SETTINGS, SETTINGS_INITIAL_WINDOW_SIZE,
                      WINDOW_UPDATE, H2Client, RawH2, Stream)

CONFIG = """\
domains:
  .example.com:
    api:
      to: http://127.0.0.1:{port}/
    private:
      to: http://127.0.0.1:{port}/
      basicauth: alice:s3cret
    home:
      to: http://127.0.0.1:{port}/
    docs:
      to: https://example.org/app/
      redir: yes
"""

CORS = [
    ("access-control-allow-headers", "X-Auth-Token, content-type, Content-Type"),
    ("access-control-allow-methods", "GET, POST, PUT, OPTIONS, TRACE, PATCH, HEAD, DELETE"),
    ("access-control-allow-origin", "*"),
]
PLAIN = [("content-type", "text/plain; charset=utf-8"), ("x-content-type-options", "nosniff")]
NOT_FOUND = b"404 page not found\n"
REFUSED = b"unexpected basic auth\n"
ANCHOR = b'<a href="https://example.org/app/">See Other</a>.\n\n'
INTERNAL_ERROR, PROTOCOL_ERROR = 2, 1


class Scripts:
    """Back-end scripts chosen by request path; unknown paths get an empty 200."""

    def __init__(self):
        self.routes = {}

    def __call__(self, conn, request):
        path = request.line.split(" ")[1]
        script = self.routes.get(path)
        if script:
            script(conn, request)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


@pytest.fixture(scope="module")
def backend():
    b = Backend(Scripts())
    yield b
    b.close()


@pytest.fixture(scope="module")
def server(tmp_path_factory, certs, backend):
    proc = Frontd(tmp_path_factory.mktemp("h2")).start(
        CONFIG.format(port=backend.port), args=["-crt", certs["crt"], "-key", certs["key"]])
    yield proc
    proc.stop()


@pytest.fixture
def client(server, certs):
    c = H2Client(server.port, certs["ca"])
    yield c
    c.close()


@pytest.mark.parametrize("method, host, headers, status, fields, body", [
    ("GET", "nope.example.com", [], 404, PLAIN + [("content-length", "19")], NOT_FOUND),
    ("GET", "docs.example.com", [], 303,
     [("content-length", str(len(ANCHOR))), ("content-type", "text/html; charset=utf-8"),
      ("location", "https://example.org/app/")], ANCHOR),
    ("OPTIONS", "private.example.com", [], 200,
     CORS + [("content-length", "0"), ("content-type", "text/plain")], b""),
    ("GET", "private.example.com", [], 401,
     CORS + PLAIN + [("content-length", str(len(REFUSED))), ("www-authenticate", "Basic")],
     REFUSED),
])
def test_dispatch_replies(client, method, host, headers, status, fields, body):
    sid = client.request(method, host, "/x", headers)
    s, = client.wait(sid)
    assert s.status == status
    assert s.fields() == sorted(fields)
    assert "date" in dict(s.headers)
    assert s.data == body


def test_asterisk_options_and_absolute_path(client):
    star = client.request("OPTIONS", "api.example.com", "*")
    absolute = client.request("GET", "private.example.com", "HTTPS://private.example.com/x")
    s, a = client.wait(star, absolute)
    assert (s.status, s.fields(), s.data) == (200, [("content-length", "0")], b"")
    assert a.status == 401
    assert ("x-forwarded-proto", "https") in a.fields()


@pytest.mark.parametrize("target", [
    "/plain/page.html",
    "/p?q=1&r=%41",
    "/a%2Fb?x",
    "/a/[b]",
    "/~u/a;b=c,d@e:f!$&'()*+",
])
def test_targets_reach_the_backend_as_sent(client, backend, target):
    seen = []

    def record(conn, request):
        seen.append(request.line)
        conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")

    # Routed by the target the back-end sees: any other one gets the default 200.
    backend.script.routes[target] = record
    try:
        s, = client.wait(client.request("GET", "api.example.com", target))
    finally:
        del backend.script.routes[target]
    assert s.status == 204
    assert seen == ["GET %s HTTP/1.1" % target]


def test_reserved_key_resets_only_its_stream(server, client):
    aborted = client.request("GET", "home.example.com")
    sibling = client.request("GET", "nope.example.com")
    a, s = client.wait(aborted, sibling)
    assert a.reset == INTERNAL_ERROR and a.headers is None
    assert (s.status, s.data) == (404, NOT_FOUND)
    line = "http2: panic serving 127.0.0.1:%d: not impl: home\n" % client.local_port
    server.wait_log(line)
    # The connection goes on.
    again, = client.wait(client.request("GET", "nope.example.com"))
    assert again.status == 404


def test_streams_run_side_by_side(client, backend):
    # The first reply waits until the back-end has seen the second request: a server that
    # served the streams of one connection in turn would never answer.
    second_seen = threading.Event()

    def first(conn, request):
        assert second_seen.wait(5)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst")

    def second(conn, request):
        second_seen.set()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")

    backend.script.routes.update({"/first": first, "/second": second})
    ids = [client.request("GET", "api.example.com", "/first"),
           client.request("GET", "api.example.com", "/second")]
    ids += [client.request("GET", "nope.example.com") for _ in range(10)]
    streams = client.wait(*ids)
    assert [s.data for s in streams[:2]] == [b"first", b"second"]
    assert all(s.status == 404 for s in streams[2:])


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_parked_connection_wakes_for_whatever_comes_next(server, certs, backend):
    # Between reads the connection waits on its socket with no task: a PING and requests that
    # come after its first exchange still reach the session, and a TLS record that comes in
    # two pieces with a pause between them is waited for, not polled for.
    backend.script.routes["/parked"] = lambda conn, request: conn.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nparked")
    client = H2Client(server.port, certs["ca"], piecewise=True)
    try:
        first = client.wait(client.request("GET", "api.example.com", "/parked"))[0]
        assert (first.status, first.data) == (200, b"parked")
        client.ping(b"parked!!")
        client.sock.pause = 1.0
        before = cpu_seconds(server.proc.pid)
        sid = client.request("GET", "api.example.com", "/parked")
        spent = cpu_seconds(server.proc.pid) - before
        second = client.wait(sid)[0]
        assert (second.status, second.data) == (200, b"parked")
        # A read that polled for the rest of the record spent a third of the pause in CPU;
        # one that waits on the socket spends none.
        assert spent < 0.1
        third = client.wait(client.request("GET", "api.example.com", "/parked"))[0]
        assert (third.status, third.data) == (200, b"parked")
    finally:
        client.close()


def test_connections_of_one_worker_interleave_intact(tmp_path, certs, backend):
    # One worker serves every connection, so their writers take turns on the worker all the
    # time: long bodies in many DATA frames, and header blocks beyond one frame (HEADERS with
    # CONTINUATION), come out whole and each on its own stream.
    bodies = {"/body%d" % i: os.urandom(150_000 + i) for i in range(6)}
    big_field = b"X-Long: " + b"v" * 20_000 + b"\r\n"

    def serve(path):
        extra = big_field if path.endswith(("1", "4")) else b""
        return lambda conn, request: conn.sendall(
            b"HTTP/1.1 200 OK\r\n" + extra + b"Content-Length: %d\r\n\r\n" % len(bodies[path])
            + bodies[path])

    backend.script.routes.update({path: serve(path) for path in bodies})
    proc = Frontd(tmp_path).start(CONFIG.format(port=backend.port),
                                  args=["-crt", certs["crt"], "-key", certs["key"]],
                                  cpus={min(os.sched_getaffinity(0))})
    clients = [H2Client(proc.port, certs["ca"], timeout=10) for _ in range(3)]
    try:
        asked = [(c, path, c.request("GET", "api.example.com", path))
                 for c in clients for path in bodies]
        for c, path, sid in asked:
            s, = c.wait(sid)
            assert s.status == 200 and s.data == bodies[path]
            assert dict(s.headers).get("x-long") == ("v" * 20_000 if path[-1] in "14" else None)
    finally:
        for c in clients:
            c.close()
        proc.stop()


def test_reply_head_becomes_a_header_block(client, backend):
    # Names go lower-case, each value of a repeated field is a field of its own, and the
    # fields that belong to the back-end's HTTP/1.1 connection stay behind.
    backend.script.routes["/head"] = lambda conn, request: conn.sendall(
        b"HTTP/1.1 200 OK\r\nX-Mixed-CASE: a\r\nSet-Cookie: one=1\r\nSet-Cookie: two=2\r\n"
        b"Keep-Alive: timeout=5\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok")
    s, = client.wait(client.request("GET", "api.example.com", "/head"))
    assert s.status == 200
    assert s.fields() == sorted(CORS + [
        ("content-length", "2"), ("content-type", "text/plain; charset=utf-8"),
        ("permissions-policy", "interest-cohort=()"), ("set-cookie", "one=1"),
        ("set-cookie", "two=2"), ("x-mixed-case", "a")])
    assert s.data == b"ok"


def test_request_body_beyond_the_window_arrives_whole(client, backend):
    body = bytes(range(256)) * (12 * 1024)  # 3 MiB: three stream windows
    received = []

    def record(conn, request):
        received.append(request)
        conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")

    backend.script.routes["/upload"] = record
    sid = client.request("POST", "api.example.com", "/upload",
                         [("content-length", str(len(body)))], body=body)
    s, = client.wait(sid)
    assert s.status == 204
    assert received[0].body == body


TURN = 64 * 1024


@raw_script
def echo_in_turns(conn, _):
    """Answers at once with the request's length, then echoes its body one turn at a time:
    a turn is read whole before it is written back."""
    head, _, rest = read_until(conn, b"", b"\r\n\r\n", 10).partition(b"\r\n\r\n")
    length = int(re.search(rb"(?im)^content-length: *(\d+)", head).group(1))
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % length)
    while length:
        n = min(TURN, length)
        rest = read_exactly(conn, rest, n, 10)
        conn.sendall(rest[:n])
        rest, length = rest[n:], length - n


@pytest.fixture(scope="module")
def echo_server(tmp_path_factory, certs):
    b = Backend(echo_in_turns)
    proc = Frontd(tmp_path_factory.mktemp("h2echo")).start(
        CONFIG.format(port=b.port), args=["-crt", certs["crt"], "-key", certs["key"]])
    yield proc
    proc.stop()
    b.close()


@pytest.mark.parametrize("streams", [1, 2])
def test_upload_while_the_reply_streams_back(echo_server, certs, streams):
    # The stream's body reader and its reply writer wait on the stream at once: the client
    # sends each turn once the echo of the one before has come back, so body bytes arrive
    # while the reply streams out. A wake-up lost between the two stalls the upload.
    body = bytes(range(256)) * (8 * 1024)  # 2 MiB
    c = H2Client(echo_server.port, certs["ca"])
    try:
        sids = [c.request("POST", "api.example.com", "/echo",
                          [("content-length", str(len(body)))], end=False)
                for _ in range(streams)]
        sent = dict.fromkeys(sids, 0)

        def may_send(sid):
            return sent[sid] < len(body) and sent[sid] - len(c.streams[sid].data) < TURN

        while not all(c.streams[sid].done for sid in sids):
            for sid in sids:
                while may_send(sid):
                    chunk = body[sent[sid]:sent[sid] + TURN]
                    sent[sid] += len(chunk)
                    c.send_body(sid, chunk, end=sent[sid] == len(body))
            # Bounded: each wait gives up after the client's timeout.
            c.wait(until=lambda: any(map(may_send, sids)) or
                   all(c.streams[sid].done for sid in sids))
    finally:
        c.close()
    for sid in sids:
        s = c.streams[sid]
        assert (s.status, s.reset, len(s.data)) == (200, None, len(body))
        assert s.data == body


def test_informational_trailers_and_flushing(client, backend):
    headers_seen = threading.Event()

    def script(conn, request):
        conn.sendall(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                     b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n"
                     b"\r\n")
        # A chunked reply is flushed: its head reaches the client before any body byte.
        assert headers_seen.wait(5)
        conn.sendall(b"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n")

    backend.script.routes["/stream"] = script
    sid = client.request("GET", "api.example.com", "/stream")
    s = client.streams[sid]
    client.wait(until=lambda: s.headers is not None)
    headers_seen.set()
    client.wait(sid)
    assert len(s.informational) == 1
    early = s.informational[0]
    assert early[0] == (":status", "103")
    assert sorted(early[1:]) == sorted(CORS + [("link", "</s.css>; rel=preload")])
    assert s.status == 200
    assert ("trailer", "X-Checksum") in s.fields()
    assert s.data == b"hello"
    assert s.trailers == [("x-checksum", "abc")]


def test_replies_held_behind_a_full_socket_survive_resets(server, certs, backend):
    # The client takes a large reply without reading, so the server's writes stall and the
    # heads of the replies that follow wait in the session, unsent. Half of those streams are
    # reset meanwhile: their records go while their frames are still queued. The others must
    # arrive whole, each with its own head, body and trailer.
    big = 8 << 20
    backend.script.routes["/big"] = lambda conn, request: conn.sendall(
        b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % big + b"x" * big)

    def numbered(i):
        return lambda conn, request: conn.sendall(
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n"
            b"X-N: %d\r\n\r\n%x\r\n%s\r\n0\r\nX-Sum: sum-%d\r\n\r\n"
            % (i, len(b"body-%d" % i), b"body-%d" % i, i))

    count = 40
    backend.script.routes.update({"/n/%d" % i: numbered(i) for i in range(count)})
    client = H2Client(server.port, certs["ca"], timeout=30)
    try:
        window = (1 << 31) - 1
        client.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: window})
        client.conn.increment_flow_control_window(window - 65535)
        client._send()
        first = client.request("GET", "api.example.com", "/big")
        # Bounded waits that only give the stall and the replies time to form; the checks
        # below hold however they fall.
        time.sleep(0.5)
        ids = [client.request("GET", "api.example.com", "/n/%d" % i) for i in range(count)]
        ids += [client.request("GET", "nope.example.com") for _ in range(count)]
        time.sleep(0.5)
        for sid in ids[::2]:
            client.reset(sid)
        kept = [client.streams[first]] + [client.streams[sid] for sid in ids[1::2]]
        client.wait(until=lambda: all(s.done for s in kept))
    finally:
        client.close()
    assert (kept[0].status, kept[0].reset, len(kept[0].data)) == (200, None, big)
    numbered_kept = kept[1:1 + count // 2]
    for i, s in zip(range(1, count, 2), numbered_kept):
        assert (s.status, s.reset, dict(s.headers).get("x-n")) == (200, None, str(i))
        assert (s.data, s.trailers) == (b"body-%d" % i, [("x-sum", "sum-%d" % i)])
    assert all((s.status, s.data) == (404, NOT_FOUND) for s in kept[1 + count // 2:])


def test_client_reset_cancels_the_exchange(server, client, backend):
    release = threading.Event()
    backend.script.routes["/hang"] = lambda conn, request: release.wait(5)
    sid = client.request("GET", "api.example.com", "/hang")
    request = backend.next_request()
    while not request.line.startswith("GET /hang "):
        request = backend.next_request()
    client.reset(sid)
    log = server.wait_log("http: proxy error: ")
    release.set()
    assert re.search(r"http: proxy error: .*cancel", log, re.IGNORECASE), log


@pytest.mark.parametrize("headers, body, path", [
    ([("connection", "keep-alive")], None, "/"),
    ([("transfer-encoding", "chunked")], None, "/"),
    ([("te", "gzip")], None, "/"),
    ([("X-Upper", "1")], None, "/"),
    ([(":protocol", "websocket")], None, "/"),
    ([("content-length", "10")], b"short", "/"),
    ([("content-length", "2")], b"longer", "/"),
    ([("x-padded", "1 ")], None, "/"),
    # A blank would split the back-end's request line.
    ([], None, "/x?a b HTTP/1.1"),
])
def test_malformed_requests_reset_their_stream(server, certs, headers, body, path):
    c = H2Client(server.port, certs["ca"], validate=False)
    try:
        bad = c.request("POST", "api.example.com", path, headers, body=body)
        good = c.request("GET", "nope.example.com")
        b, g = c.wait(bad, good)
        assert b.reset == PROTOCOL_ERROR
        assert g.status == 404
    finally:
        c.close()


def nghttp(server, host, path):
    """nghttp's verbose account of one GET: it checks fields as nghttp2 does, and checks no
    certificate."""
    url = "https://127.0.0.1:%d%s" % (server.port, path)
    return subprocess.run(["nghttp", "-v", "-t", "5", "-H", ":authority: " + host, url],
                          capture_output=True, timeout=10).stdout.decode("latin-1")


OK = b"HTTP/1.1 200 OK\r\nX-Ok: 1\r\nContent-Length: 2\r\n\r\nok"


# Back-end replies with fields that HTTP/2 cannot carry as they are (RFC 9113 section 8.2),
# which clients refuse with the whole reply or the whole connection: the fields stay behind
# and the rest of the reply arrives.
@pytest.mark.parametrize("raw, status, body, trailers", [
    # llhttp keeps the blanks at the end of a value.
    (b"HTTP/1.1 200 OK\r\nX-Ok: 1\r\nX-Padded: e \t\r\nContent-Length: 2\r\n\r\nok",
     200, b"ok", None),
    # An informational reply passes on every field the back-end sent.
    (b"HTTP/1.1 103 Early Hints\r\nTe: gzip\r\nLink: </s.css>\r\n\r\n" + OK, 200, b"ok", None),
    # RFC 9110 section 8.6: no "content-length" in a 204 reply.
    (b"HTTP/1.1 204 No Content\r\nX-Ok: 1\r\nContent-Length: 5\r\n\r\n", 204, b"", None),
    # RFC 9110 section 6.5.1: no framing or routing fields in a trailer.
    (b"HTTP/1.1 200 OK\r\nX-Ok: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n"
     b"X-Sum: abc\r\nContent-Length: 99\r\nHost: evil.example\r\n\r\n",
     200, b"ok", [("x-sum", "abc")]),
], ids=["padded value", "te in 103", "content-length in 204", "trailer"])
def test_fields_http2_cannot_carry_stay_behind(server, client, backend, raw, status, body,
                                               trailers):
    path = "/fields-%08x" % zlib.crc32(raw)
    backend.script.routes[path] = lambda conn, request: conn.sendall(raw)
    s, = client.wait(client.request("GET", "api.example.com", path))
    assert (s.reset, s.status, s.data, s.trailers) == (None, status, body, trailers)
    assert ("x-ok", "1") in s.fields()
    assert all("te" not in dict(early) for early in s.informational)
    # nghttp2's own checks, which clients on it apply, find nothing to refuse either.
    out = nghttp(server, "api.example.com", path)
    assert "x-ok: 1" in out and "RST_STREAM" not in out, out


def test_forbidden_request_trailer_fields_are_dropped(client, backend, certs, server):
    received = []

    def record(conn, request):
        received.append(request)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

    backend.script.routes["/trailers-in"] = record
    c = H2Client(server.port, certs["ca"], validate=False)
    try:
        # Head, body and trailer in one write: the trailer is there before the relay starts.
        sid = c.conn.get_next_available_stream_id()
        c.streams[sid] = Stream()
        c.conn.send_headers(sid, [(":method", "POST"), (":scheme", "https"),
                                  (":authority", "api.example.com"), (":path", "/trailers-in")])
        c.conn.send_data(sid, b"hello")
        c.conn.send_headers(sid, [("x-sum", "abc"), ("content-length", "99"),
                                  ("host", "evil.example"), ("transfer-encoding", "chunked")],
                            end_stream=True)
        c._send()
        s, = c.wait(sid)
    finally:
        c.close()
    assert (s.reset, s.status) == (None, 200)
    request, = received
    assert request.body == b"hello"
    assert request.trailer == [("X-Sum", "abc")]
    assert request.get("Host") == "api.example.com"
    assert request.get("Trailer") == "X-Sum"


def test_request_trailer_that_comes_after_the_head_was_sent_reaches_the_backend(
        client, backend):
    head_seen = threading.Event()
    received = []

    def script(conn, _):
        buf = read_until(conn, b"", b"\r\n\r\n", 5)
        head_seen.set()
        received.append(read_until(conn, buf, b"\r\n0\r\nX-Sum: abc\r\n\r\n", 5))
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")

    routes = backend.script
    backend.script = raw_script(script)
    try:
        sid = client.request("POST", "api.example.com", "/late-trailer", body=b"hello", end=False)
        assert head_seen.wait(5)
        client.conn.send_headers(sid, [("x-sum", "abc")], end_stream=True)
        client._send()
        s, = client.wait(sid)
    finally:
        backend.script = routes
    assert (s.reset, s.status) == (None, 200)
    raw, = received
    assert b"\r\nTransfer-Encoding: chunked\r\n" in raw and b"\r\nTrailer:" not in raw
    assert raw.endswith(b"\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: abc\r\n\r\n")


def big_field(size):
    return b"X-Big: " + b"b" * size + b"\r\n"


# A header block larger than the client takes (its SETTINGS_MAX_HEADER_LIST_SIZE, 64 KiB when
# it announced none) or than the server sends (1 MiB): a 502 while nothing of the reply has
# gone out, a reset once it has. An informational block is left out; the reply goes on.
@pytest.mark.parametrize("announced, raw, status, reset", [
    (None, b"HTTP/1.1 200 OK\r\n" + big_field(200_000) + b"Content-Length: 2\r\n\r\nok",
     502, None),
    (256 * 1024,
     b"HTTP/1.1 200 OK\r\n" + big_field(200_000) + b"Content-Length: 2\r\n\r\nok", 200, None),
    (8 << 20,
     b"HTTP/1.1 200 OK\r\n" + big_field(2_000_000) + b"Content-Length: 2\r\n\r\nok", 502, None),
    (None, b"HTTP/1.1 103 Early Hints\r\n" + big_field(200_000) + b"\r\n" + OK, 200, None),
    (None, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
     big_field(200_000) + b"\r\n", 200, INTERNAL_ERROR),
], ids=["head", "head the client takes", "head beyond the server's bound", "informational",
        "trailer"])
def test_header_blocks_beyond_the_client_limit(server, certs, backend, announced, raw, status,
                                               reset):
    path = "/big-%08x" % zlib.crc32(raw)
    backend.script.routes[path] = lambda conn, request: conn.sendall(raw)
    c = H2Client(server.port, certs["ca"], max_header_list_size=announced)
    try:
        s, = c.wait(c.request("GET", "api.example.com", path))
        assert (s.status, s.reset, s.informational) == (status, reset, [])
        big = dict(s.headers).get("x-big")
        assert big is None or len(big) == 200_000
        assert s.data == (b"" if status == 502 else b"ok")
        # The connection goes on.
        again, = c.wait(c.request("GET", "nope.example.com"))
        assert again.status == 404
    finally:
        c.close()


def test_body_short_of_its_declared_length_resets_the_stream(test_server, certs):
    # RFC 9113 section 8.1.1: DATA must add up to "content-length"; the handler wrote 5 of 10.
    test_server.start("", args=["-crt", certs["crt"], "-key", certs["key"]])
    c = H2Client(test_server.port, certs["ca"])
    try:
        s, = c.wait(c.request("GET", "a.example", "/declared-short"))
    finally:
        c.close()
    assert (s.status, s.data, s.reset) == (200, b"short", INTERNAL_ERROR)
    assert ("content-length", "10") in s.fields()


def test_an_exception_resets_only_its_stream(test_server, certs):
    test_server.start("", args=["-crt", certs["crt"], "-key", certs["key"]])
    c = H2Client(test_server.port, certs["ca"])
    try:
        # The sibling's handler is still asleep when the other one throws.
        sibling = c.request("GET", "a.example", "/sleep?200")
        thrown = c.request("GET", "a.example", "/throw?h2")
        t, = c.wait(thrown)
        assert (t.reset, t.headers) == (INTERNAL_ERROR, None)
        s, = c.wait(sibling)
        assert (s.status, s.data) == (200, b"slept\n")
        log = test_server.wait_log(
            "http2: panic serving 127.0.0.1:%d: test failure h2\n" % c.local_port)
        assert log.split("test failure h2\n", 1)[1].strip(), "no trace after the panic line"
        # The connection and the process go on.
        again, = c.wait(c.request("GET", "a.example", "/fixed"))
        assert (again.status, again.data) == (200, b"hello\n")
    finally:
        c.close()
    assert test_server.alive()


def test_initial_window_that_overflows_a_stream_window_ends_the_connection(server, certs,
                                                                          backend):
    # RFC 9113 section 6.9.2: a connection error, not a stream error.
    release = threading.Event()
    backend.script.routes["/hold"] = lambda conn, request: release.wait(5)
    c = RawH2(server.port, certs["ca"])
    try:
        c.request(1, "api.example.com", "/hold")
        request = backend.next_request()
        while not request.line.startswith("GET /hold "):
            request = backend.next_request()
        # The reply is pending: the stream's window is the initial 65,535 bytes; raised to
        # 2^31-1, one byte more of initial window overflows it.
        c.send(WINDOW_UPDATE, 0, 1, struct.pack("!I", 2**31 - 1 - 65535))
        c.send(SETTINGS, 0, 0, struct.pack("!HI", SETTINGS_INITIAL_WINDOW_SIZE, 65536))
        goaway = c.read_until(GOAWAY)
        assert struct.unpack("!II", goaway.payload[:8]) == (1, FLOW_CONTROL_ERROR)
    finally:
        release.set()
        c.close()
    h = H2Client(server.port, certs["ca"])
    try:
        again, = h.wait(h.request("GET", "nope.example.com"))
        assert again.status == 404
    finally:
        h.close()


def test_curl_and_nghttp(server, certs):
    url = "https://localhost:%d/" % server.port
    resolve = "localhost:%d:127.0.0.1" % server.port
    out = subprocess.run(
        ["curl", "-s", "--http2", "--cacert", certs["ca"], "--resolve", resolve, "-m", "5",
         "-H", "Host: nope.example.com", "-w", "%{http_version} %{http_code}", "-o", "-",
         url], capture_output=True, timeout=10).stdout
    assert out == NOT_FOUND + b"2 404"
    # nghttp sees the reset of the aborted stream; it checks no certificate.
    done = subprocess.run(
        ["nghttp", "-v", "-t", "5", "-H", ":authority: home.example.com", url],
        capture_output=True, timeout=10)
    assert b"RST_STREAM" in done.stdout and b"INTERNAL_ERROR" in done.stdout
