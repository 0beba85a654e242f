"""Low open-files limits: start-up either serves or ends abnormally, and running out of
descriptors while serving is logged and waited out, never the end of the process.

Each case runs frontd under its own RLIMIT_NOFILE, on one CPU or on every CPU this process may
use. The limits are found by trying rather than written down: the sanitizer build holds more
descriptors of its own than the optimised one.
"""
import os
import resource
import socket
import ssl
import subprocess
import time

import pytest

from backend import Backend, reply
from conftest import BINARY, free_port, messages, socket_counts, wait_for_port, wait_idle

# Below this not even the dynamic loader finds a descriptor for the libraries.
LOWEST_LIMIT = 4
# Enough for start-up on a machine of any size: workers are few under a low limit.
SERVING_LIMIT = 64
OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
GET = b"GET / HTTP/1.1\r\nHost: %s\r\n\r\n"
NOT_FOUND = b"HTTP/1.1 404 Not Found\r\n"
# What a crash, a sanitizer or an escaped exception writes.
FAULTS = ("runtime error", "AddressSanitizer", "LeakSanitizer", "terminate called")

CPU_SETS = {
    "one CPU": {min(os.sched_getaffinity(0))},
    "all CPUs": os.sched_getaffinity(0),
}


def configuration(scheme, backend_port):
    return """\
domains:
  .test:
    app:
      to: %s://127.0.0.1:%d
""" % (scheme, backend_port)


class Limited:
    """frontd under an open-files limit and on a set of CPUs. With roots, the path of a CA file,
    it reaches its back-end over TLS and trusts that CA alone."""

    def __init__(self, workdir, limit, cpus, backend_port=9, roots=None):
        self.port = free_port()
        cfg = workdir / "frontd.yaml"
        cfg.write_text(configuration("https" if roots else "http", backend_port))
        env = dict(os.environ, SSL_CERT_FILE=roots) if roots else None
        self.stderr_path = workdir / ("frontd.%d.stderr" % limit)

        def confine():
            os.sched_setaffinity(0, cpus)
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([BINARY, "-p", str(self.port), "-f", str(cfg)],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err, env=env, preexec_fn=confine)

    def log(self):
        return self.stderr_path.read_text("utf-8", "replace")

    def wait_log(self, needle, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and needle not in self.log():
            assert self.proc.poll() is None, "frontd ended:\n" + self.log()
            time.sleep(0.02)
        assert needle in self.log(), self.log()

    def served(self, host=b"x.test"):
        """The head of the reply to one request on a new connection, or None when the
        connection ends without one."""
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=5) as c:
                c.sendall(GET % host)
                return c.recv(65536) or None
        except OSError:
            return None

    def outcome(self):
        """"serves" once a request gets its reply, else the exit status (start-up failed)."""
        try:
            wait_for_port(self.port, proc=self.proc)
            if self.served():
                return "serves"
        except RuntimeError:
            pass
        return self.proc.wait(timeout=10)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


@pytest.fixture
def limited(tmp_path):
    started = []

    def start(limit, cpus, backend_port=9, roots=None):
        started.append(Limited(tmp_path, limit, cpus, backend_port, roots))
        return started[-1]

    yield start
    for server in started:
        server.stop()


def lowest_serving_limit(start, cpus):
    for limit in range(LOWEST_LIMIT, SERVING_LIMIT + 1):
        server = start(limit, cpus)
        outcome = server.outcome()
        server.stop()
        if outcome == "serves":
            return limit
    pytest.fail("frontd serves under no limit up to %d" % SERVING_LIMIT)


def test_start_up_serves_or_ends_abnormally(limited):
    """Under every limit from the lowest up, start-up ends with status 2 and its "panic: " line
    until the limit leaves room to serve, and from there on serves; the limit that serves does
    not grow with the CPUs."""
    lowest = {}
    for name, cpus in CPU_SETS.items():
        outcomes = []
        for limit in range(LOWEST_LIMIT, SERVING_LIMIT + 1):
            server = limited(limit, cpus)
            outcome = server.outcome()
            server.stop()
            log = server.log()
            assert not any(fault in log for fault in FAULTS), "%s, limit %d:\n%s" % (
                name, limit, log)
            if outcome != "serves":
                assert outcome == 2, "%s, limit %d:\n%s" % (name, limit, log)
                panic = [line for line in log.splitlines() if line.startswith("panic: ")]
                assert panic and panic[0].endswith("too many open files"), log
            outcomes.append(outcome)
            if outcomes[-3:] == ["serves"] * 3 and limit > 16:
                break
        assert "serves" in outcomes, name
        first = outcomes.index("serves")
        assert outcomes[first:] == ["serves"] * (len(outcomes) - first), (name, outcomes)
        lowest[name] = LOWEST_LIMIT + first
    assert lowest["all CPUs"] == lowest["one CPU"], lowest


def accept_errors(server):
    return [m for m in messages(server.log()) if m.startswith("http: Accept error: ")]


def hold_until_accept_fails(server):
    """Connections, opened one after another until frontd fails to accept one more."""
    assert wait_idle(server.proc.pid) == 0
    before = len(accept_errors(server))
    held = []
    deadline = time.monotonic() + 20
    while not held or len(accept_errors(server)) == before:
        assert time.monotonic() < deadline and len(held) < 2000, server.log()
        held.append(socket.create_connection(("127.0.0.1", server.port), timeout=5))
        # Paced, so that few connections pile up in the backlog beyond the one that fails.
        time.sleep(0.002 if len(held) % 16 else 0.05)
    return held


@pytest.mark.parametrize("cpus", CPU_SETS.values(), ids=CPU_SETS.keys())
@pytest.mark.parametrize("headroom", [0, 10, 40, 200])
def test_running_out_of_descriptors_is_waited_out(limited, cpus, headroom):
    """Connections up to the limit and beyond: accept fails and is retried, and once they are
    closed a request gets its reply again; the process never ends."""
    server = limited(lowest_serving_limit(limited, cpus) + headroom, cpus)
    assert server.outcome() == "serves", server.log()
    held = hold_until_accept_fails(server)
    line = "http: Accept error: accept tcp [::]:%d: too many open files; retrying in " % server.port
    assert any(m.startswith(line) for m in messages(server.log())), server.log()
    # The connections that wait in the backlog are served once descriptors come free.
    waiting = held.pop()
    waiting.sendall(GET % b"x.test")
    for c in held:
        c.close()
    waiting.settimeout(10)
    assert waiting.recv(65536).startswith(NOT_FOUND)
    waiting.close()
    assert server.served().startswith(NOT_FOUND), server.log()
    assert server.proc.poll() is None
    log = server.log()
    assert not any(fault in log for fault in FAULTS), log
    assert all(m.startswith(line) for m in messages(log)[1:]), log


@pytest.mark.parametrize("cpus", CPU_SETS.values(), ids=CPU_SETS.keys())
def test_a_dial_without_a_descriptor_gives_502(limited, cpus):
    """The last free descriptor taken by a client, forwarding its request cannot open the
    back-end connection: 502 and the proxy's log line; with a descriptor back, forwarding
    works again."""
    backend = Backend(reply(OK))
    try:
        server = limited(lowest_serving_limit(limited, cpus), cpus, backend.port)
        assert server.outcome() == "serves", server.log()
        # Start-up leaves exactly room for one client and its back-end connection.
        assert wait_idle(server.proc.pid) == 0
        idle = socket.create_connection(("127.0.0.1", server.port), timeout=5)
        deadline = time.monotonic() + 5
        while socket_counts(server.proc.pid)[1] < 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert server.served(b"app.test").startswith(b"HTTP/1.1 502 Bad Gateway\r\n")
        proxy_errors = [m for m in messages(server.log()) if m.startswith("http: proxy error: ")]
        assert len(proxy_errors) == 1 and proxy_errors[0].endswith(": socket: too many open files")
        idle.close()
        assert wait_idle(server.proc.pid) == 0
        assert server.served(b"app.test").startswith(b"HTTP/1.1 200 OK\r\n"), server.log()
        assert server.proc.poll() is None
    finally:
        backend.close()


def test_trusted_roots_are_read_before_serving(limited, certs):
    """The first TLS forward finds a descriptor for its back-end connection and none more, so
    none for the file of trusted roots: the roots were read at start-up, and once descriptors
    are free again a TLS forward verifies its back-end and gets the 200."""
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(certs["crt"], certs["key"])
    backend = Backend(reply(OK), tls=tls)
    try:
        cpus = CPU_SETS["one CPU"]
        server = limited(lowest_serving_limit(limited, cpus), cpus, backend.port, certs["ca"])
        assert server.outcome() == "serves", server.log()
        # Start-up leaves exactly room for this client and its back-end connection.
        assert wait_idle(server.proc.pid) == 0
        server.served(b"app.test")
        # Its back-end connection was opened: only a file would have found no descriptor.
        assert backend.connections == 1, server.log()
        assert wait_idle(server.proc.pid) == 0
        assert server.served(b"app.test").startswith(b"HTTP/1.1 200 OK\r\n"), server.log()
        log = server.log()
        assert not any(fault in log for fault in FAULTS), log
    finally:
        backend.close()
