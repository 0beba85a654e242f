"""The orderly stop that the drain key asks for: on SIGTERM or SIGINT the listener closes, idle
connections close, requests, streaming replies, tunnels and HTTP/2 streams in progress run to
their end, and the process ends with status 0 and its log line; the deadline cuts what is
left, and a second signal ends the process at once. Without the key (or reload's without
its) the signals end the process at once, as they always did."""
import base64
import re
import signal
import socket
import subprocess
import threading

import pytest

from backend import (Backend, read_head, read_reply, read_to_close, ws_accept, ws_frame,
                     ws_read_frame)
from conftest import messages
from h2client import H2Client

KEY = base64.b64encode(b"0123456789abcdef").decode()
TEXT, CLOSE = 0x1, 0x8
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
STARTED = "listener closed; waiting up to "
BOUND = 20  # seconds: every wait in these tests, and far above any deadline they configure


class GatedBackend(Backend):
    """A back-end whose slow replies wait until the test opens the gate: /slow answers then,
    /stream sends its first piece at once and the rest then; /ws switches to WebSocket and
    echoes frames until the client closes; anything else is answered at once."""

    def __init__(self):
        self.gate = threading.Event()
        super().__init__(self.answer)

    def answer(self, conn, request):
        path = request.line.split()[1].split("?")[0]
        if path == "/slow":
            self.gate.wait(BOUND)
            conn.sendall(OK)
        elif path == "/stream":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n")
            self.gate.wait(BOUND)
            conn.sendall(b"5\r\nlast\n\r\n0\r\n\r\n")
        elif path == "/ws":
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         b"Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                         ws_accept(KEY).encode() + b"\r\n\r\n")
            buf = request.rest
            while True:
                opcode, payload, buf = ws_read_frame(conn, buf, timeout=BOUND)
                conn.sendall(ws_frame(opcode, payload))
                if opcode == CLOSE:
                    return
        else:
            conn.sendall(OK)


@pytest.fixture
def backend():
    server = GatedBackend()
    yield server
    server.gate.set()
    server.close()


def config(backend_port, drain=None, keys=""):
    text = keys + "domains:\n  .test:\n    app:\n      to: http://127.0.0.1:%d\n" % backend_port
    return text if drain is None else "drain: %d\n" % drain + text


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=BOUND)


def send_get(port, path, keep_alive=True):
    s = connect(port)
    s.sendall(b"GET %s HTTP/1.1\r\nHost: app.test\r\n%s\r\n" %
              (path.encode(), b"" if keep_alive else b"Connection: close\r\n"))
    return s


def open_websocket(port):
    s = connect(port)
    s.sendall(("GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\n"
               "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n"
               % KEY).encode())
    head, rest = read_head(s, timeout=BOUND)
    assert head.status.startswith("HTTP/1.1 101 "), head.status
    return s, rest


def echo(ws, rest, text):
    ws.sendall(ws_frame(TEXT, text, mask=True))
    opcode, payload, rest = ws_read_frame(ws, rest, timeout=BOUND)
    assert (opcode, payload) == (TEXT, text)
    return rest


def refused(port):
    try:
        connect(port).close()
    except ConnectionRefusedError:
        return True
    return False


def exit_status(proc):
    return proc.proc.wait(timeout=BOUND)


def test_work_in_progress_finishes_and_new_connections_are_refused(backend, frontd):
    proc = frontd.start(config(backend.port, drain=BOUND))
    idle = send_get(proc.port, "/")
    reply, _ = read_reply(idle, timeout=BOUND)
    assert reply.get("Connection") is None
    slow = [send_get(proc.port, "/slow") for _ in range(3)]
    stream = send_get(proc.port, "/stream")
    stream_head, stream_rest = read_head(stream, timeout=BOUND)
    assert stream_head.get("Connection") is None
    ws, ws_rest = open_websocket(proc.port)
    for _ in range(4):
        backend.next_request(timeout=BOUND)

    proc.proc.send_signal(signal.SIGTERM)
    proc.wait_log(STARTED, timeout=BOUND)
    assert refused(proc.port)
    assert read_to_close(idle, timeout=BOUND) == b""
    ws_rest = echo(ws, ws_rest, b"still open")
    assert proc.alive()

    backend.gate.set()
    for s in slow:
        reply, rest = read_reply(s, timeout=BOUND)
        assert (reply.status, reply.body, reply.get("Connection")) == \
            ("HTTP/1.1 200 OK", b"ok", "close")
        assert read_to_close(s, rest, timeout=BOUND) == b""
    # Its head went out before the signal: the connection closes after the last chunk instead.
    assert read_to_close(stream, stream_rest, timeout=BOUND) == \
        b"6\r\nfirst\n\r\n5\r\nlast\n\r\n0\r\n\r\n"
    assert proc.alive()
    ws.sendall(ws_frame(CLOSE, b"", mask=True))
    assert ws_read_frame(ws, ws_rest, timeout=BOUND)[0] == CLOSE
    ws.close()

    assert exit_status(proc) == 0
    lines = messages(proc.log())
    # The idle connection is closed as the listener is, and may still count.
    assert re.fullmatch("drain: SIGTERM received, " + STARTED + "%ds for [56] connections" % BOUND,
                        lines[-2]), lines[-2]
    assert lines[-1].startswith("drain: stopped after ")
    assert lines[-1].endswith(", 0 connections cut at the deadline")


def test_the_deadline_cuts_what_is_left(backend, frontd):
    proc = frontd.start(config(backend.port, drain=1))
    slow = send_get(proc.port, "/slow")
    ws, ws_rest = open_websocket(proc.port)
    backend.next_request(timeout=BOUND)
    backend.next_request(timeout=BOUND)
    proc.proc.send_signal(signal.SIGINT)
    assert exit_status(proc) == 0
    lines = messages(proc.log())
    assert lines[-2] == "drain: SIGINT received, " + STARTED + "1s for 2 connections"
    assert lines[-1].endswith(", 2 connections cut at the deadline")
    assert read_to_close(slow, timeout=BOUND) == b""
    assert read_to_close(ws, ws_rest, timeout=BOUND) == b""


@pytest.mark.parametrize("first,second", [(signal.SIGTERM, signal.SIGINT),
                                          (signal.SIGINT, signal.SIGINT)])
def test_a_second_signal_ends_the_process_at_once(backend, first, second, frontd):
    proc = frontd.start(config(backend.port, drain=3600))
    slow = send_get(proc.port, "/slow")
    backend.next_request(timeout=BOUND)
    proc.proc.send_signal(first)
    proc.wait_log(STARTED, timeout=BOUND)
    proc.proc.send_signal(second)
    assert exit_status(proc) == -second
    assert messages(proc.log())[-1] == \
        "drain: %s received again, ending at once with 1 connection open" % second.name
    assert read_to_close(slow, timeout=BOUND) == b""


# Each key catches its own signals only; the others keep their default effect.
@pytest.mark.parametrize("keys,sig", [
    ("", signal.SIGTERM), ("", signal.SIGINT), ("", signal.SIGHUP),
    ("drain: 5\n", signal.SIGHUP), ("reload: yes\n", signal.SIGTERM),
    ("reload: yes\n", signal.SIGINT), ("drain:\nreload: no\n", signal.SIGTERM)])
def test_a_signal_that_no_key_asks_for_ends_the_process_at_once(backend, keys, sig, frontd):
    proc = frontd.start(config(backend.port, keys=keys))
    slow = send_get(proc.port, "/slow")
    backend.next_request(timeout=BOUND)
    proc.proc.send_signal(sig)
    assert exit_status(proc) == -sig
    assert read_to_close(slow, timeout=BOUND) == b""
    assert messages(proc.log()) == ["listening on :%d..." % proc.port]


def test_an_idle_http2_connection_gets_goaway_and_is_closed_at_once(backend, certs, frontd):
    proc = frontd.start(config(backend.port, drain=BOUND),
                        args=["-crt", certs["crt"], "-key", certs["key"]])
    client = H2Client(proc.port, certs["ca"], timeout=BOUND)
    try:
        first = client.wait(client.request("GET", "app.test", "/"))[0]
        assert (first.status, first.data) == (200, b"ok")
        proc.proc.send_signal(signal.SIGTERM)
        with pytest.raises(EOFError):
            for _ in range(100):
                client._read_once()
    finally:
        client.close()
    assert (client.terminated, client.last_stream_id) == (0, 1)
    assert exit_status(proc) == 0
    assert messages(proc.log())[-1].endswith(", 0 connections cut at the deadline")


def test_http2_gets_goaway_naming_its_last_stream_and_closes_when_it_ends(backend, certs, frontd):
    proc = frontd.start(config(backend.port, drain=BOUND),
                                  args=["-crt", certs["crt"], "-key", certs["key"]])
    urls = ["https://127.0.0.1:%d/slow?%d" % (proc.port, i) for i in (1, 2)]
    # nghttp, not python3-h2: that one takes any GOAWAY for the end of every stream.
    client = subprocess.Popen(["nghttp", "-v", "-t", str(BOUND), "-H", ":authority: app.test"] +
                              urls, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        backend.next_request(timeout=BOUND)
        backend.next_request(timeout=BOUND)
        proc.proc.send_signal(signal.SIGTERM)
        proc.wait_log(STARTED, timeout=BOUND)
        assert proc.alive()
        backend.gate.set()
        out = client.communicate(timeout=BOUND)[0].decode()
    finally:
        client.kill()
    assert client.returncode == 0, out
    last = max(map(int, re.findall(r"send HEADERS frame <[^>]*stream_id=(\d+)>", out)))
    goaway = out.index("recv GOAWAY frame")
    assert "(last_stream_id=%d, error_code=NO_ERROR(0x00)" % last in out[goaway:]
    # Both streams, each of them answered after the GOAWAY.
    assert out.count("recv DATA frame <length=2, flags=0x01") == 2
    assert out.index("recv DATA frame") > goaway
    assert exit_status(proc) == 0
    assert messages(proc.log())[-1].endswith(", 0 connections cut at the deadline")
