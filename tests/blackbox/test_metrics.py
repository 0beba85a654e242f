"""The metrics listener (key metrics): GET /metrics in the Prometheus text format, read with
Debian's prometheus_client parser, whose counters move as requests are made; only that path
and method; the address checked at start-up; without the key no second listener."""
import socket
import ssl
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from backend import read_head, read_reply, ws_frame, ws_read_frame
from conftest import exchange, free_port, socket_counts, split_reply
from forwarding import request
from forwarding import backend, fresh  # noqa: F401 (fixtures)
from h2client import H2Client
from test_access_log import start
from test_startup import assert_abnormal_end
from test_tunnel import CLOSE, TEXT, echo_frames, handshake, ws_backend


def start_with_metrics(tmp_path_factory, backend, args=()):
    port = free_port()
    proc = start(tmp_path_factory, backend, "metrics: 127.0.0.1:%d\n" % port, args)
    proc.metrics_port = port
    return proc


@pytest.fixture(scope="module")
def proxy(tmp_path_factory, backend, certs):
    proc = start_with_metrics(tmp_path_factory, backend,
                              ["-crt", certs["crt"], "-key", certs["key"]])
    yield proc
    proc.stop()


def scrape(proc):
    """The samples as {(name, ((label, value), ...)): value}, parsed by prometheus_client."""
    raw = exchange(proc.metrics_port, b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    status, fields, body = split_reply(raw)
    assert status == "HTTP/1.1 200 OK", raw
    assert dict(fields)["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8"
    samples = {}
    for family in text_string_to_metric_families(body.decode("utf-8")):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def value(samples, name, **labels):
    return samples[(name, tuple(sorted(labels.items())))]


def tls_connect(proc, certs):
    """An HTTP/1.1 connection over TLS."""
    ctx = ssl.create_default_context(cafile=certs["ca"])
    ctx.set_alpn_protocols(["http/1.1"])
    raw = socket.create_connection(("127.0.0.1", proc.port), timeout=5)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def tls_send(proc, certs, data):
    with tls_connect(proc, certs) as s:
        s.sendall(data)
        return read_reply(s, head_request=data.startswith(b"HEAD "))[0]


def wait_for(proc, check, timeout=5.0):
    """Scrapes until check(samples) holds; returns the samples."""
    deadline = time.monotonic() + timeout
    while True:
        samples = scrape(proc)
        if check(samples) or time.monotonic() > deadline:
            return samples
        time.sleep(0.05)


def test_counters_move_with_requests(proxy, fresh, certs):
    before = scrape(proxy)
    assert tls_send(proxy, certs, request("GET", "app.test", "/a")).status.endswith(" 200 OK")
    posted = request("POST", "app.test", "/b", [("Content-Length", "5")], b"hello")
    assert tls_send(proxy, certs, posted).status.endswith(" 200 OK")
    assert tls_send(proxy, certs, request("GET", "nowhere.test", "/")).status.endswith(" 404 Not Found")
    assert tls_send(proxy, certs, request("GET", "refused.test", "/")).status.endswith(" 502 Bad Gateway")
    client = H2Client(proxy.port, certs["ca"])
    try:
        client.wait(client.request("GET", "web.test", "/"))
    finally:
        client.close()
    after = scrape(proxy)

    def delta(name, **labels):
        return value(after, name, **labels) - value(before, name, **labels)

    assert delta("frontd_requests_total", endpoint="app.test", code="2xx") == 2
    assert delta("frontd_requests_total", endpoint="(none)", code="4xx") == 1
    assert delta("frontd_requests_total", endpoint="refused.test", code="5xx") == 1
    assert delta("frontd_requests_total", endpoint="web.test", code="3xx") == 1
    assert delta("frontd_backend_failures_total", endpoint="refused.test") == 1
    assert delta("frontd_backend_failures_total", endpoint="app.test") == 0
    assert delta("frontd_received_bytes_total", endpoint="app.test") == 5
    assert delta("frontd_sent_bytes_total", endpoint="app.test") == 4
    assert delta("frontd_sent_bytes_total", endpoint="(none)") == len(b"404 page not found\n")
    assert delta("frontd_request_duration_seconds_count", endpoint="app.test") == 2
    assert delta("frontd_request_duration_seconds_bucket", endpoint="app.test", le="+Inf") == 2
    assert delta("frontd_request_duration_seconds_sum", endpoint="app.test") > 0
    buckets = [v for (name, labels), v in after.items()
               if name == "frontd_request_duration_seconds_bucket"
               and ("endpoint", "app.test") in labels]
    assert len(buckets) == 12 and buckets == sorted(buckets), "cumulative, in order"
    started = value(after, "process_start_time_seconds")
    assert time.time() - 600 < started <= time.time()


def test_open_connections_and_tunnels(proxy, fresh, certs):
    fresh.script = ws_backend(echo_frames)
    s = tls_connect(proxy, certs)
    client = H2Client(proxy.port, certs["ca"])
    with s:
        s.sendall(handshake())
        head, buf = read_head(s)
        assert head.status == "HTTP/1.1 101 Switching Protocols"
        s.sendall(ws_frame(TEXT, b"hi", mask=True))
        assert ws_read_frame(s, buf)[:2] == (TEXT, b"hi")
        client.wait(client.request("GET", "nowhere.test", "/"))
        open_now = scrape(proxy)
        assert value(open_now, "frontd_open_tunnels") == 1
        assert value(open_now, "frontd_open_connections", protocol="h2") == 1
        # The tunnel's connection, and the scrape's own on the metrics listener.
        assert value(open_now, "frontd_open_connections", protocol="h1") == 2
        s.sendall(ws_frame(CLOSE, b"", mask=True))
        client.close()
    closed = wait_for(proxy, lambda m: value(m, "frontd_open_tunnels") == 0 and
                      value(m, "frontd_open_connections", protocol="h2") == 0 and
                      value(m, "frontd_open_connections", protocol="h1") == 1)
    assert value(closed, "frontd_open_tunnels") == 0
    assert value(closed, "frontd_open_connections", protocol="h2") == 0
    assert value(closed, "frontd_open_connections", protocol="h1") == 1


@pytest.mark.parametrize("line, status, extra", [
    ("HEAD /metrics", "HTTP/1.1 200 OK", ("Content-Type", "text/plain; version=0.0.4; charset=utf-8")),
    ("GET /metrics?debug=1", "HTTP/1.1 200 OK", None),
    ("POST /metrics", "HTTP/1.1 405 Method Not Allowed", ("Allow", "GET, HEAD")),
    ("GET /", "HTTP/1.1 404 Not Found", None),
    ("GET /metrics/", "HTTP/1.1 404 Not Found", None),
])
def test_the_listener_answers_get_metrics_only(proxy, line, status, extra):
    raw = exchange(proxy.metrics_port,
                   (line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n").encode())
    got, fields, body = split_reply(raw)
    assert got == status, raw
    if extra:
        assert extra in fields
    if line.startswith("HEAD"):
        assert body == b"" and int(dict(fields)["Content-Length"]) > 1000


def test_scrapes_are_not_counted_and_standard_output_stays_empty(proxy):
    before = scrape(proxy)
    after = scrape(proxy)
    total = lambda m: sum(v for (n, _), v in m.items() if n == "frontd_requests_total")
    assert total(after) == total(before)
    assert proxy.output() == b""


def test_without_the_key_no_second_listener(tmp_path_factory, backend, fresh):
    with_key = start_with_metrics(tmp_path_factory, backend)
    without = start(tmp_path_factory, backend, "")
    try:
        assert socket_counts(with_key.proc.pid)[0] == 2
        assert socket_counts(without.proc.pid)[0] == 1
        raw = exchange(without.port,
                       request("GET", "app.test", "/metrics", [("Connection", "close")]))
        assert raw.startswith(b"HTTP/1.1 200 OK") and raw.endswith(b"ok"), "forwarded as any path"
        assert without.output() == b""
    finally:
        with_key.stop()
        without.stop()


@pytest.fixture
def busy_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen(1)
        yield s.getsockname()[1]


def test_listener_errors_end_the_start(frontd, busy_port):
    domains = "domains:\n  .a:\n    b:\n      to: x\n"
    status, err = frontd.run([], config=domains + "\nmetrics: 127.0.0.1:99999\n")
    assert_abnormal_end(status, err, "", "yaml: unmarshal errors:\n  line 6: invalid value "
                        "`127.0.0...`: not a listen address (IP:port, [IPv6]:port or :port)")
    port = free_port()
    status, err = frontd.run(["-p", str(port)], config=domains + "metrics: 127.0.0.1:%d\n" % busy_port)
    assert_abnormal_end(
        status, err.split("\n", 2)[2],
        "", "listen tcp 127.0.0.1:%d: bind: address already in use" % busy_port)
    assert err.split("\n", 2)[1].endswith("metrics listening on 127.0.0.1:%d..." % busy_port)
