"""The access log and the metrics with the operator's signals: a drain writes out the last
lines and closes the metrics listener; a reload keeps logging and counting, with the keys'
values from the start."""
import json
import signal
import socket
import time

import pytest

from backend import read_reply
from conftest import Frontd, free_port, wait_for_port
from forwarding import request
from forwarding import backend  # noqa: F401 (fixture)
from test_access_log import start
from test_drain import BOUND, GatedBackend, config, send_get
from test_metrics import scrape, value


@pytest.fixture
def gated():
    server = GatedBackend()
    yield server
    server.gate.set()
    server.close()


def lines(proc):
    return [json.loads(line) for line in proc.output().decode("utf-8").splitlines()]


def test_a_drain_writes_out_the_last_lines_and_closes_the_metrics_listener(
        tmp_path_factory, gated):
    metrics_port = free_port()
    keys = "accesslog: yes\nmetrics: 127.0.0.1:%d\n" % metrics_port
    proc = Frontd(tmp_path_factory.mktemp("drain")).start(config(gated.port, BOUND, keys))
    try:
        wait_for_port(metrics_port)
        s = send_get(proc.port, "/slow")
        gated.next_request(timeout=BOUND)
        proc.proc.send_signal(signal.SIGTERM)
        proc.wait_log("listener closed; waiting up to ", timeout=BOUND)
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", metrics_port), timeout=BOUND).close()
        # The last connection ends with this reply, and the process right after it.
        gated.gate.set()
        with s:
            got, _ = read_reply(s, timeout=BOUND)
            assert got.status == "HTTP/1.1 200 OK"
        assert proc.proc.wait(timeout=BOUND) == 0
        [entry] = lines(proc)
        assert (entry["host"], entry["target"], entry["status"]) == ("app.test", "/slow", 200)
    finally:
        proc.stop()


def test_a_reload_keeps_logging_and_counting(tmp_path_factory, backend):  # noqa: F811
    metrics_port = free_port()
    keys = "reload: yes\naccesslog: yes\nmetrics: 127.0.0.1:%d\n" % metrics_port
    proc = start(tmp_path_factory, backend, keys)
    proc.metrics_port = metrics_port
    try:
        wait_for_port(metrics_port)

        def get(host):
            with socket.create_connection(("127.0.0.1", proc.port), timeout=BOUND) as s:
                s.sendall(request("GET", host, "/"))
                return read_reply(s)[0].status

        assert get("app.test") == "HTTP/1.1 200 OK"
        # A new endpoint, and a metrics address that cannot change.
        text = proc.workdir.joinpath("frontd.yaml").read_text()
        text = text.replace("127.0.0.1:%d" % metrics_port, "127.0.0.1:%d" % free_port())
        text += "    added:\n      to: http://127.0.0.1:%d/\n" % backend.port
        proc.write_config(text)
        proc.proc.send_signal(signal.SIGHUP)
        proc.wait_log("reload: configuration reloaded; accesslog and metrics ignored: they keep "
                      "their values from the start", timeout=BOUND)
        assert get("added.test") == "HTTP/1.1 200 OK"
        assert get("app.test") == "HTTP/1.1 200 OK"
        deadline = time.monotonic() + BOUND
        while len(lines(proc)) < 3:
            assert time.monotonic() < deadline, proc.output()
            time.sleep(0.02)
        assert sorted(e["host"] for e in lines(proc)) == ["added.test", "app.test", "app.test"]
        samples = scrape(proc)
        assert value(samples, "frontd_requests_total", endpoint="app.test", code="2xx") == 2
        assert value(samples, "frontd_requests_total", endpoint="(none)", code="2xx") == 1
    finally:
        proc.stop()
