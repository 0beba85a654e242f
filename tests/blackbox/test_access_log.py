"""The access log (key accesslog): one JSON line per finished request on standard output, for
HTTP/1.1 and HTTP/2, forwarded, self-answered, failed and tunnelled requests, with every byte a
client sends escaped; without the key nothing at all on standard output."""
import datetime
import json
import re
import socket
import subprocess
import time

import pytest

from backend import read_head, read_reply, read_to_close, reply, ws_frame, ws_read_frame
from conftest import BINARY, Frontd, free_port, messages, wait_for_port
from forwarding import LogMark, connect, request
from forwarding import backend, fresh  # noqa: F401 (fixtures)
from h2client import H2Client
from test_tunnel import CLOSE, TEXT, echo_frames, handshake, ws_backend

CONFIG = """\
domains:
  .test:
    app:
      to: http://127.0.0.1:{backend}/api
    refused:
      to: http://127.0.0.1:{refused}/
    locked:
      to: http://127.0.0.1:{backend}/
      basicauth: alice:s3cret
    web:
      to: https://example.org/home
      redir: yes
    home:
      to: http://127.0.0.1:{backend}/
"""
ACCESSLOG = "accesslog: yes\n"
FIELDS = {"time", "client", "host", "method", "target", "protocol", "status", "bytes_sent",
          "bytes_received", "duration", "aborted"}
FORWARD_FIELDS = FIELDS | {"backend", "backend_time"}


def start(tmp_path_factory, backend, keys, args=()):
    """A frontd in front of backend with CONFIG, after the top-level `keys` (YAML text)."""
    text = keys + CONFIG.format(backend=backend.port, refused=free_port())
    return Frontd(tmp_path_factory.mktemp("telemetry")).start(text, args=args)


@pytest.fixture(scope="module")
def proxy(tmp_path_factory, backend):
    proc = start(tmp_path_factory, backend, ACCESSLOG)
    yield proc
    proc.stop()


@pytest.fixture(scope="module")
def tls_proxy(tmp_path_factory, backend, certs):
    proc = start(tmp_path_factory, backend, ACCESSLOG, ["-crt", certs["crt"], "-key", certs["key"]])
    yield proc
    proc.stop()


class OutputMark:
    """The access log lines a frontd writes from now on."""

    def __init__(self, proc):
        self.proc, self.at = proc, len(proc.output())

    def entries(self, count, timeout=5.0):
        """Waits for `count` whole lines, each strictly UTF-8 and one JSON object; no more
        come within a short wait."""
        deadline = time.monotonic() + timeout
        while self.proc.output()[self.at:].count(b"\n") < count:
            assert time.monotonic() < deadline, "lines: %r" % self.proc.output()[self.at:]
            time.sleep(0.02)
        time.sleep(0.1)
        raw = self.proc.output()[self.at:]
        assert raw.endswith(b"\n"), raw
        lines = raw.decode("utf-8").split("\n")[:-1]
        assert len(lines) == count, lines
        return [json.loads(line) for line in lines]


def check_common(entry, client_port=None):
    """The fields every entry has, with their types; time is within the last minute."""
    assert set(entry) in (FIELDS, FORWARD_FIELDS), entry
    stamp = datetime.datetime.strptime(entry["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
    age = datetime.datetime.utcnow() - stamp
    assert datetime.timedelta(seconds=-1) < age < datetime.timedelta(seconds=60), entry
    if client_port is not None:
        assert entry["client"] == "127.0.0.1:%d" % client_port
    assert isinstance(entry["duration"], float) and entry["duration"] >= 0
    if "backend" in entry:
        assert 0 <= entry["backend_time"] <= entry["duration"], entry


def send(proxy, data):
    """Sends one request on a fresh connection; returns (reply, client port)."""
    with connect(proxy.port) as s:
        s.sendall(data)
        head_request = data.startswith(b"HEAD ")
        return read_reply(s, head_request=head_request)[0], s.getsockname()[1]


def test_forwarded_requests(proxy, fresh):
    mark = OutputMark(proxy)
    got, port = send(proxy, request("GET", "app.test", "/items/7?id=3"))
    assert got.status == "HTTP/1.1 200 OK"
    posted, post_port = send(proxy, request("POST", "app.test", "/in", [("Content-Length", "5")],
                                            b"hello"))
    assert posted.status == "HTTP/1.1 200 OK"
    entries = sorted(mark.entries(2), key=lambda e: e["method"])
    for entry, client in zip(entries, (port, post_port)):
        check_common(entry, client)
        assert set(entry) == FORWARD_FIELDS
        assert entry["backend"] == "127.0.0.1:%d" % fresh.port
    get, post = entries
    assert {k: get[k] for k in ("host", "method", "target", "protocol", "status", "bytes_sent",
                                "bytes_received", "aborted")} == {
        "host": "app.test", "method": "GET", "target": "/items/7?id=3", "protocol": "HTTP/1.1",
        "status": 200, "bytes_sent": 2, "bytes_received": 0, "aborted": False}
    assert (post["method"], post["target"], post["bytes_received"]) == ("POST", "/in", 5)


@pytest.mark.parametrize("method, host, status, bytes_sent", [
    ("GET", "nowhere.test", 404, len(b"404 page not found\n")),
    ("GET", "web.test", 303, len(b'<a href="https://example.org/home">See Other</a>.\n\n')),
    ("GET", "locked.test", 401, len(b"unexpected basic auth\n")),
    ("OPTIONS", "app.test", 200, 0),
    ("HEAD", "web.test", 303, 0),
])
def test_self_answered_requests(proxy, fresh, method, host, status, bytes_sent):
    mark = OutputMark(proxy)
    got, port = send(proxy, request(method, host, "/x"))
    assert got.status.split(" ")[1] == str(status)
    [entry] = mark.entries(1)
    check_common(entry, port)
    assert set(entry) == FIELDS, "no back-end for a request answered by frontd itself"
    assert (entry["method"], entry["host"], entry["status"], entry["bytes_sent"]) == (
        method, host, status, bytes_sent)
    assert fresh.requests.empty()


def test_failed_backend(proxy):
    mark = OutputMark(proxy)
    got, port = send(proxy, request("GET", "refused.test", "/"))
    assert got.status == "HTTP/1.1 502 Bad Gateway"
    [entry] = mark.entries(1)
    check_common(entry, port)
    assert entry["status"] == 502 and entry["bytes_sent"] == 0
    assert re.fullmatch(r"127\.0\.0\.1:\d+", entry["backend"]), entry
    # The specified lines stay on standard error, and only there.
    assert any(m.startswith("http: proxy error: dial tcp ") for m in messages(proxy.log()))
    assert b"proxy error" not in proxy.output()


def test_aborted_requests(proxy, fresh):
    # A reserved name aborts before any status; a reply body that breaks off after its status.
    fresh.script = reply(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")
    mark = OutputMark(proxy)
    log = LogMark(proxy)
    for host in ("home.test", "app.test"):
        with connect(proxy.port) as s:
            s.sendall(request("GET", host, "/"))
            # The connection is cut; what the reply still held in its buffer is dropped.
            assert read_to_close(s) == b""
    entries = {e["host"]: e for e in mark.entries(2)}
    assert {h: (e["status"], e["bytes_sent"], e["aborted"]) for h, e in entries.items()} == {
        "home.test": (0, 0, True), "app.test": (200, 3, True)}
    assert "backend" not in entries["home.test"] and "backend" in entries["app.test"]
    log.wait("http: panic serving 127.0.0.1:")


def test_tunnel_is_logged_when_it_ends(proxy, fresh):
    fresh.script = ws_backend(echo_frames)
    mark = OutputMark(proxy)
    s = socket.create_connection(("127.0.0.1", proxy.port), timeout=5)
    with s:
        s.sendall(handshake())
        head, buf = read_head(s)
        assert head.status == "HTTP/1.1 101 Switching Protocols"
        frame = ws_frame(TEXT, b"x" * 1000, mask=True)
        s.sendall(frame)
        opcode, payload, buf = ws_read_frame(s, buf)
        assert (opcode, payload) == (TEXT, b"x" * 1000)
        time.sleep(0.2)
        assert proxy.output()[mark.at:] == b"", "logged while the tunnel is open"
        s.sendall(ws_frame(CLOSE, b"", mask=True))
        ws_read_frame(s, buf)
        read_to_close(s)
    [entry] = mark.entries(1)
    check_common(entry)
    assert (entry["status"], entry["target"], entry["backend"]) == (
        101, "/chat", "127.0.0.1:%d" % fresh.port)
    # The 101 head and the echoed frames went out, the two frames came in.
    assert entry["bytes_sent"] > 1000 + 2 and entry["bytes_received"] == len(frame) + 6


def test_http2_requests(tls_proxy, fresh, certs):
    mark = OutputMark(tls_proxy)
    client = H2Client(tls_proxy.port, certs["ca"])
    try:
        forwarded = client.request("GET", "app.test", "/h2?x=1")
        missing = client.request("GET", "nowhere.test", "/")
        client.wait(forwarded, missing)
    finally:
        client.close()
    entries = {e["host"]: e for e in mark.entries(2)}
    for entry in entries.values():
        check_common(entry, client.local_port)
        assert entry["protocol"] == "HTTP/2"
    assert (entries["app.test"]["target"], entries["app.test"]["status"],
            entries["app.test"]["bytes_sent"]) == ("/h2?x=1", 200, 2)
    assert entries["app.test"]["backend"] == "127.0.0.1:%d" % fresh.port
    assert entries["nowhere.test"]["status"] == 404 and "backend" not in entries["nowhere.test"]


def test_hostile_bytes_stay_inside_their_fields(proxy, tls_proxy, fresh, certs):
    # What HTTP/1.1 lets through: quotes, backslashes and invalid UTF-8 in the query, which
    # is passed on raw; the path is written %-escaped.
    query = b'q="},{"status":1}\\\xff\xc3(\xed\xa0\x80'
    mark = OutputMark(proxy)
    got, _ = send(proxy, b"GET /p\"\\\xfe?" + query + b" HTTP/1.1\r\nHost: app.test\r\n\r\n")
    assert got.status == "HTTP/1.1 200 OK"
    [entry] = mark.entries(1)
    assert entry["target"] == '/p%22%5C%FE?q="},{"status":1}\\\ufffd\ufffd(\ufffd\ufffd\ufffd'
    assert entry["status"] == 200
    # HTTP/2 lets quotes, backslashes and invalid UTF-8 into the host too, and the C1 range
    # and line separators into the query (control bytes get the stream refused).
    mark = OutputMark(tls_proxy)
    client = H2Client(tls_proxy.port, certs["ca"], validate=False)
    try:
        sid = client.request("GET", b'no"wh\\ere\xff.test',
                             '/a?"\\\u0085\u2028'.encode() + b"\xfe")
        client.wait(sid)
    finally:
        client.close()
    [entry] = mark.entries(1)
    assert entry["host"] == 'no"wh\\ere\ufffd.test' and entry["status"] == 404
    assert entry["target"] == '/a?"\\\u0085\u2028\ufffd'
    raw = tls_proxy.output()[mark.at:]
    assert re.search(rb"[\x00-\x1f\x7f]", raw[:-1]) is None, raw
    assert rb'"target":"/a?\"\\\u0085\u2028\ufffd"' in raw, raw


def test_without_the_key_nothing_on_standard_output(tmp_path_factory, backend, certs):
    proc = start(tmp_path_factory, backend, "", ["-crt", certs["crt"], "-key", certs["key"]])
    try:
        client = H2Client(proc.port, certs["ca"])
        try:
            client.wait(client.request("GET", "app.test", "/"), client.request("GET", "web.test"))
        finally:
            client.close()
        time.sleep(0.3)
        assert proc.output() == b""
        assert all(m.startswith(("listening on ", "http: TLS handshake error from "))
                   for m in messages(proc.log())), proc.log()
    finally:
        proc.stop()


def wait_for_line(path, needle, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not any(needle in m for m in messages(path.read_text())):
        assert time.monotonic() < deadline, path.read_text()
        time.sleep(0.05)


def test_a_stalled_standard_output_holds_up_no_request(tmp_path, backend):
    """Nobody reads the pipe on standard output: requests are answered all the same, the lines
    beyond the buffer are dropped and counted; once the reader has gone, serving goes on."""
    cfg = tmp_path / "frontd.yaml"
    cfg.write_text(ACCESSLOG + CONFIG.format(backend=backend.port, refused=free_port()))
    port = free_port()
    err_path = tmp_path / "frontd.stderr"
    with open(err_path, "wb") as err:
        proc = subprocess.Popen([BINARY, "-p", str(port), "-f", str(cfg)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err)
    try:
        wait_for_port(port, proc=proc)
        long_target = "/" + "x" * 4000
        ask = request("GET", "nowhere.test", long_target)
        with connect(port) as s:
            for _ in range(600):  # 2.4 MB of lines, where the pipe holds 64 KiB
                s.sendall(ask)
                got, _ = read_reply(s)
                assert got.status == "HTTP/1.1 404 Not Found"
        wait_for_line(err_path, "accesslog: the output is not keeping up: dropping lines")
        proc.stdout.close()
        with connect(port) as s:
            s.sendall(ask)
            assert read_reply(s)[0].status == "HTTP/1.1 404 Not Found"
        wait_for_line(err_path, "accesslog: write: broken pipe")
        wait_for_line(err_path, " lines dropped: the output is not keeping up")
        with connect(port) as s:
            s.sendall(ask)
            assert read_reply(s)[0].status == "HTTP/1.1 404 Not Found"
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait(timeout=5)
