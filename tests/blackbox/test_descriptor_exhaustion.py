"""Out of descriptors at random moments, while requests of every kind run: frontd under a low
open-files limit serves HTTPS (HTTP/1.1 GETs and bodies, tunnels, HTTP/2 streams) while a
holder takes every free descriptor with idle connections at seeded random moments and gives
them back. Every request gets its reply or the 502 of a back-end connection that could not be
made; a connection that could not be accepted waits in the backlog and is served once
descriptors are back. Afterwards frontd serves, and its descriptors and resident memory are at
their idle values."""
import os
import random
import resource
import socket
import ssl
import threading
import time

from backend import Backend, raw_script, read_head, read_reply, read_request, read_exactly
from conftest import Frontd, fds, messages, rss, wait_idle
from h2client import H2Client

OPEN_FILES = 64       # room for a few workers and a few dozen connections on any machine
ROUNDS = 10           # times the holder takes the descriptors away
SEED = 1515
BOUND = 20            # seconds any one client call may take, the backlog's wait included
RSS_GROWTH = 24 << 20  # what the resident set may grow by, noise and all
# AddressSanitizer keeps freed memory from reuse up to 256 MiB, which would hide the resident
# set's return to idle for longer than the test runs; a small quarantine still catches a use
# after free of what was freed just before.
SMALL_QUARANTINE = {"ASAN_OPTIONS": ":".join(
    filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4"]))}
SANITIZER = ("runtime error", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
             "terminate called")
# The only lines that running out of descriptors may bring about.
EXPECTED_LINES = ("listening on ", "http: Accept error: ", "http: TLS handshake error from ",
                  "http: proxy error: ")
SWITCH = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")


def serve_backend(conn, _):
    """/id/<id> answers 200 with the id and the request body; an upgrade is switched and then
    echoes every byte until the client's side ends."""
    req, rest = read_request(conn)
    if req.get("Upgrade"):
        conn.sendall(SWITCH + rest)
        while True:
            data = conn.recv(65536)
            if not data:
                return
            conn.sendall(data)
    body = req.line.split()[1].encode() + b"|" + req.body
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))


class Load:
    """Clients of each kind in threads, each counting its outcomes until told to stop."""

    def __init__(self, proc, certs):
        self.proc, self.certs = proc, certs
        self.stop = threading.Event()
        self.outcomes = {}  # (kind, "ok" | "502") -> count
        self.failures = []  # what neither completed nor got its 502
        self.lock = threading.Lock()

    def count(self, kind, outcome):
        with self.lock:
            self.outcomes[(kind, outcome)] = self.outcomes.get((kind, outcome), 0) + 1

    def tls(self, alpn):
        ctx = ssl.create_default_context(cafile=self.certs["ca"])
        ctx.set_alpn_protocols([alpn])
        raw = socket.create_connection(("127.0.0.1", self.proc.port), timeout=BOUND)
        return ctx.wrap_socket(raw, server_hostname="localhost")

    # Each call makes one exchange and gives "ok", "502" or what went wrong instead.

    def h1(self, kind, n):
        body = b"" if kind == "get" else b"b" * (n % 5 * 4096 + 1)
        method = b"GET" if kind == "get" else b"POST"
        with self.tls("http/1.1") as s:
            s.sendall(b"%s /id/%s-%d HTTP/1.1\r\nHost: app.test\r\nContent-Length: %d\r\n"
                      b"Connection: close\r\n\r\n%s" % (method, kind.encode(), n, len(body), body))
            reply, _ = read_reply(s, timeout=BOUND)
        if reply.status == "HTTP/1.1 502 Bad Gateway":
            return "502"
        good = reply.body == b"/id/%s-%d|%s" % (kind.encode(), n, body)
        return "ok" if reply.status == "HTTP/1.1 200 OK" and good else reply.status

    def tunnel(self, kind, n):
        with self.tls("http/1.1") as s:
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\n"
                      b"Upgrade: echo\r\n\r\n")
            head, rest = read_head(s, timeout=BOUND)
            if head.status == "HTTP/1.1 502 Bad Gateway":
                return "502"
            if head.status != "HTTP/1.1 101 Switching Protocols":
                return head.status
            data = b"%d," % n * 100
            s.sendall(data)
            return "ok" if read_exactly(s, rest, len(data), BOUND) == data else "echo differs"

    def h2(self, kind, n):
        client = H2Client(self.proc.port, self.certs["ca"], timeout=BOUND)
        try:
            paths = ["/id/%s-%d-%d" % (kind, n, i) for i in range(3)]
            streams = client.wait(*[client.request("GET", "app.test", p) for p in paths])
        finally:
            client.close()
        outcomes = set()
        for path, stream in zip(paths, streams):
            if stream.status == 502:
                outcomes.add("502")
            elif stream.status == 200 and stream.data == path.encode() + b"|":
                outcomes.add("ok")
            else:
                return "stream %s: %s %r" % (path, stream.status, stream.data)
        return "502" if "502" in outcomes else "ok"

    def run(self, kind, call):
        n = 0
        while not self.stop.is_set():
            n += 1
            try:
                outcome = call(kind, n)
            except Exception as e:  # noqa: BLE001 (every failure is reported)
                outcome = repr(e)
            if outcome in ("ok", "502"):
                self.count(kind, outcome)
            else:
                self.failures.append((kind, n, outcome))


def hold_descriptors(proc, rng, held_log):
    """Opens connections until frontd holds every descriptor its limit allows, holds them for a
    random while and closes them; ROUNDS times, at random moments."""
    pid = proc.proc.pid
    # Within this process's own limit, with room for the clients' connections.
    room = resource.getrlimit(resource.RLIMIT_NOFILE)[0] - len(os.listdir("/proc/self/fd")) - 32
    for _ in range(ROUNDS):
        time.sleep(rng.uniform(0.05, 0.4))
        held = []
        deadline = time.monotonic() + 2
        while len(fds(pid)) < OPEN_FILES and time.monotonic() < deadline and len(held) < room:
            held.append(socket.create_connection(("127.0.0.1", proc.port), timeout=BOUND))
        held_log.append(len(held))
        time.sleep(rng.uniform(0.1, 0.6))
        for c in held:
            c.close()


def storm(proc, certs, seed):
    """Clients of every kind against the holder's ROUNDS; checks every outcome."""
    load = Load(proc, certs)
    clients = [threading.Thread(target=load.run, args=(kind, call), daemon=True)
               for kind, call in (("get", load.h1), ("body", load.h1), ("tunnel", load.tunnel),
                                  ("h2", load.h2))]
    for t in clients:
        t.start()
    held_log = []
    hold_descriptors(proc, random.Random(seed), held_log)
    load.stop.set()
    for t in clients:
        t.join(BOUND * 2)
        assert not t.is_alive(), "a client hangs"
    assert not load.failures, load.failures[:10]
    kinds = ("get", "body", "tunnel", "h2")
    assert all(load.outcomes.get((kind, "ok")) for kind in kinds), load.outcomes
    return held_log, load.outcomes


def idle_figures(proc, certs):
    """Serves a request; then, with no connection held, the descriptor count and resident set."""
    assert Load(proc, certs).h1("after", 0) == "ok"
    assert wait_idle(proc.proc.pid, timeout=BOUND) == 0
    return len(fds(proc.proc.pid)), rss(proc.proc.pid)


def test_descriptors_taken_away_at_random_moments(tmp_path, certs):
    """Two storms: the descriptors are back at their idle count after each, and the second
    leaves the resident set where the first did (the first fills the allocator's caches)."""
    backend = Backend(raw_script(serve_backend))
    proc = Frontd(tmp_path).start(
        "domains:\n  .test:\n    app:\n      to: http://127.0.0.1:%d\n" % backend.port,
        args=["-crt", certs["crt"], "-key", certs["key"]], open_files=OPEN_FILES,
        env=SMALL_QUARANTINE)
    try:
        warm_up = Load(proc, certs)
        for call in (warm_up.h1, warm_up.tunnel, warm_up.h2):
            assert call("warm-up", 0) == "ok"
        idle_fds, _ = idle_figures(proc, certs)

        held_log, outcomes = storm(proc, certs, SEED)
        log = proc.log()
        assert "too many open files" in log, (held_log, outcomes)
        after_first = idle_figures(proc, certs)
        storm(proc, certs, SEED + 1)
        after_second = idle_figures(proc, certs)

        log = proc.log()
        assert all(line.startswith(EXPECTED_LINES) for line in messages(log)), log[-3000:]
        assert not any(text in log for text in SANITIZER), log[-3000:]
        assert after_first[0] == after_second[0] == idle_fds, fds(proc.proc.pid)
        assert after_second[1] - after_first[1] < RSS_GROWTH, (after_first, after_second)
        assert proc.alive()
    finally:
        proc.stop()
        backend.close()
