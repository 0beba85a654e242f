"""Soak: two frontd processes (plain HTTP and HTTPS) under a mixed load for SOAK_SECONDS: HTTP/1.1
keep-alive exchanges with and without bodies, HTTP/2 streams, tunnels, early replies, clients
that leave at every stage and back-ends that reset or cut their replies, all at once. Each
request carries an id of its own that the back-end echoes, and every reply must carry the id of
its request. Resident memory and descriptors are sampled every second.

It fails on a reply that belongs to another request or is not the one expected, on a crash or a
sanitizer's report, on resident memory that grows after the warm-up, and on descriptors that
are not back at their idle count once the load has stopped. Its last line is the summary.

    /usr/bin/python3 tests/blackbox/soak.py        (FRONTD_BINARY, SOAK_SECONDS, SOAK_SEED)
"""
import itertools
import os
import pathlib
import random
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import zlib

from backend import Backend, Reply, Request, raw_script, read_body, read_exactly, read_head, \
    read_reply, read_to_close, read_until
from conftest import Frontd, fds, make_certs, messages, rss, wait_idle
from h2client import H2Client

SECONDS = int(os.environ.get("SOAK_SECONDS", "180"))
SEED = int(os.environ.get("SOAK_SEED", "15"))
WARM_UP = max(10, SECONDS // 5)
TIMEOUT = 15  # seconds any one client call may take on a busy machine
# Resident memory may move by this much between the first and the last third of the samples
# after the warm-up: the allocators' caches settle, nothing accumulates.
RSS_SLACK = 8 << 20
# What the sanitizer build uses of its quarantine, small so that memory that comes back shows.
ENV = {"ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                              "quarantine_size_mb=16"]))}
FAULTS = ("runtime error", "AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
          "terminate called", "panic serving")
SWITCH = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n"


def digest(body):
    return b"%d:%08x" % (len(body), zlib.crc32(body))


def serve(conn, _):
    """The back-end, by the first part of the path: /id answers with the request's id and the
    digest of its body, /early answers 413 before reading the body, /slow after a while, /reset
    resets the connection, /cut sends part of a declared body; an upgrade echoes its bytes."""
    buf = read_until(conn, b"", b"\r\n\r\n", TIMEOUT)
    head, _, rest = buf.partition(b"\r\n\r\n")
    req = Request(head, b"", head + b"\r\n\r\n")
    kind, rid = req.line.split()[1].split("/")[1:3]
    echo = b"X-Request-Id: %s\r\n" % rid.encode()
    if kind == "early":
        conn.sendall(b"HTTP/1.1 413 Too Large\r\n%sContent-Length: %d\r\n\r\n%s"
                     % (echo, len(rid), rid.encode()))
        read_to_close(conn, timeout=TIMEOUT)  # closed with input unread, it would reset
        return
    if kind == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return
    rest = read_body(conn, req, rest, TIMEOUT)
    if req.get("Upgrade"):
        conn.sendall(SWITCH + echo + b"\r\n" + rest)
        while data := conn.recv(65536):
            conn.sendall(data)
        return
    if kind == "slow":
        time.sleep(0.3)
    body = rid.encode() + b"|" + digest(req.body)
    if kind == "cut":
        conn.sendall(b"HTTP/1.1 200 OK\r\n%sContent-Length: 1000\r\n\r\n%s" % (echo, body))
        return
    conn.sendall(b"HTTP/1.1 200 OK\r\n%sContent-Length: %d\r\n\r\n%s" % (echo, len(body), body))


class Tally:
    """Outcomes by kind, mismatched replies and failures, shared by the client threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.mismatched = []
        self.failures = []
        self.ids = itertools.count()

    def next_id(self, kind):
        return "%s%d" % (kind, next(self.ids))

    def done(self, kind):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1

    def check(self, kind, rid, got_id, status, want_status, body=None, want_body=None):
        if got_id != rid or (want_body is not None and body != want_body):
            with self.lock:
                self.mismatched.append((kind, rid, got_id, status, body))
        elif status != want_status:
            with self.lock:
                self.failures.append((kind, rid, status, body))
        else:
            self.done(kind)


class Clients:
    """The kinds of client, each a method that runs one exchange (or a few) on one connection."""

    def __init__(self, plain, tls, certs, tally, rng):
        self.plain, self.tls, self.certs, self.tally = plain, tls, certs, tally
        self.rng = random.Random(rng.random())

    def connect(self, alpn="http/1.1"):
        """A connection to either frontd: plain or TLS, as the dice say."""
        if self.rng.random() < 0.5:
            return socket.create_connection(("127.0.0.1", self.plain.port), timeout=TIMEOUT)
        ctx = ssl.create_default_context(cafile=self.certs["ca"])
        ctx.set_alpn_protocols([alpn])
        raw = socket.create_connection(("127.0.0.1", self.tls.port), timeout=TIMEOUT)
        return ctx.wrap_socket(raw, server_hostname="localhost")

    def keep_alive(self):
        with self.connect() as s:
            rest = b""
            for _ in range(self.rng.randint(1, 20)):
                rid = self.tally.next_id("h1-")
                body = os.urandom(self.rng.choice([0, 0, 10, 3000, 70000]))
                method = b"POST" if body else b"GET"
                s.sendall(b"%s /id/%s HTTP/1.1\r\nHost: app.test\r\nContent-Length: %d\r\n\r\n%s"
                          % (method, rid.encode(), len(body), body))
                reply, rest = read_reply(s, rest, TIMEOUT)
                self.tally.check("h1", rid, reply.get("X-Request-Id"), reply.status,
                                 "HTTP/1.1 200 OK", reply.body,
                                 rid.encode() + b"|" + digest(body))

    def h2(self):
        client = H2Client(self.tls.port, self.certs["ca"], timeout=TIMEOUT)
        try:
            wanted = {}
            for _ in range(self.rng.randint(1, 8)):
                rid = self.tally.next_id("h2-")
                body = os.urandom(self.rng.choice([0, 100, 20000])) or None
                sid = client.request("POST" if body else "GET", "app.test", "/id/" + rid,
                                     body=body)
                wanted[sid] = (rid, rid.encode() + b"|" + digest(body or b""))
            for sid, stream in zip(wanted, client.wait(*wanted)):
                rid, want = wanted[sid]
                got_id = dict(stream.headers or []).get("x-request-id")
                self.tally.check("h2", rid, got_id, stream.status, 200, stream.data, want)
        finally:
            client.close()

    def tunnel(self):
        rid = self.tally.next_id("ws-")
        with self.connect() as s:
            s.sendall(b"GET /id/%s HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\n"
                      b"Upgrade: echo\r\n\r\n" % rid.encode())
            head, rest = read_head(s, timeout=TIMEOUT)
            data = (rid.encode() + b";") * self.rng.randint(1, 2000)
            echoed = b""
            if head.status == "HTTP/1.1 101 Switching Protocols":
                s.sendall(data)
                echoed = read_exactly(s, rest, len(data), TIMEOUT)
            self.tally.check("tunnel", rid, head.get("X-Request-Id"), head.status,
                             "HTTP/1.1 101 Switching Protocols", echoed, data)

    def early(self):
        rid = self.tally.next_id("early-")
        with self.connect() as s:
            s.sendall(b"POST /early/%s HTTP/1.1\r\nHost: app.test\r\nContent-Length: 100000\r\n"
                      b"\r\n0123456789" % rid.encode())
            reply, _ = read_reply(s, timeout=TIMEOUT)
            self.tally.check("early", rid, reply.get("X-Request-Id"), reply.status,
                             "HTTP/1.1 413 Request Entity Too Large", reply.body, rid.encode())

    def failing(self):
        """Back-ends that fail: a reset before the reply and a refused connection give 502; a
        body cut short ends the client's connection, with the head if it had gone out."""
        rid = self.tally.next_id("fail-")
        kind = self.rng.choice(["reset", "refused", "cut"])
        host = b"refused.test" if kind == "refused" else b"app.test"
        with self.connect() as s:
            s.sendall(b"GET /%s/%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (kind.encode(), rid.encode(),
                                                                  host))
            if kind != "cut":
                reply, rest = read_head(s, timeout=TIMEOUT)
                got_id = reply.get("X-Request-Id") or rid  # frontd's own 502 carries none
                self.tally.check("failing", rid, got_id, reply.status, "HTTP/1.1 502 Bad Gateway",
                                 (kind, reply.fields, rest), (kind, reply.fields, rest))
                return
            got = read_to_close(s, timeout=TIMEOUT)
        if not got:
            self.tally.done("failing")
            return
        head, _, body = got.partition(b"\r\n\r\n")
        reply = Reply(head)
        self.tally.check("failing", rid, reply.get("X-Request-Id"), reply.status,
                         "HTTP/1.1 200 OK", len(body) < 1000, True)

    def aborted(self):
        """A client that leaves: inside the head, inside the body, while the back-end is slow,
        inside a tunnel, inside the TLS handshake, or by resetting its HTTP/2 stream."""
        rid = self.tally.next_id("abort-").encode()
        stage = self.rng.choice(["head", "body", "slow", "tunnel", "handshake", "h2"])
        if stage == "handshake":
            with socket.create_connection(("127.0.0.1", self.tls.port), timeout=TIMEOUT) as s:
                s.sendall(b"\x16\x03\x01\x00\xc8\x01\x00")
        elif stage == "h2":
            client = H2Client(self.tls.port, self.certs["ca"], timeout=TIMEOUT)
            sid = client.request("GET", "app.test", "/slow/" + rid.decode())
            client.reset(sid)
            client.close()
        else:
            with self.connect() as s:
                s.sendall({
                    "head": b"GET /id/%s HTTP/1.1\r\nHost: app" % rid,
                    "body": b"POST /id/%s HTTP/1.1\r\nHost: app.test\r\nContent-Length: 900\r\n"
                            b"\r\nabc" % rid,
                    "slow": b"GET /slow/%s HTTP/1.1\r\nHost: app.test\r\n\r\n" % rid,
                    "tunnel": b"GET /id/%s HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\n"
                              b"Upgrade: echo\r\n\r\nbytes" % rid,
                }[stage])
                time.sleep(self.rng.uniform(0, 0.1))
                if self.rng.random() < 0.5:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.tally.done("aborted")

    def run(self, method, stop):
        while not stop.is_set():
            try:
                method()
            except Exception as e:  # noqa: BLE001 (every failure is reported)
                with self.tally.lock:
                    self.tally.failures.append((method.__name__, repr(e)))


def sample(procs, samples, stop):
    """Every second: (time, [(resident set, descriptors) per process])."""
    start = time.monotonic()
    while not stop.wait(1.0):
        if not all(p.alive() for p in procs):
            return
        samples.append((time.monotonic() - start,
                        [(rss(p.proc.pid), len(fds(p.proc.pid))) for p in procs]))


def growth(samples, index):
    """The resident set's mean over the last third of the samples after the warm-up, less its
    mean over the first third."""
    after = [s[1][index][0] for s in samples if s[0] >= WARM_UP]
    third = max(1, len(after) // 3)
    return sum(after[-third:]) / third - sum(after[:third]) / third


def main():
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="frontd-soak-"))
    certs = make_certs(workdir)
    backend = Backend(raw_script(serve))
    # Bound and never listening: the port refuses connections, and no other process on the
    # machine can take it while the soak runs.
    refusing = socket.socket()
    refusing.bind(("127.0.0.1", 0))
    config = ("domains:\n  .test:\n    app:\n      to: http://127.0.0.1:%d\n"
              "    refused:\n      to: http://127.0.0.1:%d\n"
              % (backend.port, refusing.getsockname()[1]))
    (workdir / "plain").mkdir()
    (workdir / "tls").mkdir()
    plain = Frontd(workdir / "plain").start(config, env=ENV)
    tls = Frontd(workdir / "tls").start(config, args=["-crt", certs["crt"], "-key", certs["key"]],
                                        env=ENV)
    procs = [plain, tls]
    for p in procs:
        assert wait_idle(p.proc.pid) == 0
    idle = [len(fds(p.proc.pid)) for p in procs]

    tally, rng, stop = Tally(), random.Random(SEED), threading.Event()
    mix = ["keep_alive"] * 4 + ["h2"] * 2 + ["tunnel", "early", "failing", "aborted"]
    threads = []
    for name in mix:
        clients = Clients(plain, tls, certs, tally, rng)
        threads.append(threading.Thread(target=clients.run, args=(getattr(clients, name), stop),
                                        daemon=True))
    samples = []
    sampler = threading.Thread(target=sample, args=(procs, samples, stop), daemon=True)
    for t in threads + [sampler]:
        t.start()
    deadline = time.monotonic() + SECONDS
    while time.monotonic() < deadline and all(p.alive() for p in procs) and sampler.is_alive():
        time.sleep(0.5)
    stop.set()
    for t in threads + [sampler]:
        t.join(TIMEOUT * 2)
    hung = sum(t.is_alive() for t in threads)

    problems = []
    alive = [p.alive() for p in procs]
    if not all(alive):
        problems.append("frontd ended: %s" % alive)
    if hung:
        problems.append("%d clients hang" % hung)
    after = []
    for p, want in zip(procs, idle):
        if p.alive():
            wait_idle(p.proc.pid, timeout=TIMEOUT)
            after.append(len(fds(p.proc.pid)))
    if all(alive) and after != idle:
        problems.append("descriptors at idle %s, before the load %s" % (after, idle))
    growths = [growth(samples, i) for i in range(len(procs))]
    if any(g > RSS_SLACK for g in growths):
        problems.append("resident set grew after the warm-up by %s bytes" % growths)
    if tally.mismatched:
        problems.append("mismatched replies: %r" % tally.mismatched[:5])
    if tally.failures:
        problems.append("%d failures, the first: %r" % (len(tally.failures), tally.failures[:5]))
    for p in procs:
        p.stop()
        log = p.log()
        if any(text in log for text in FAULTS):
            problems.append("fault in the log:\n" + log[-3000:])
    lines = sum(len(messages(p.log())) for p in procs)
    backend.close()
    refusing.close()

    for problem in problems:
        print("soak: " + problem)
    mib = lambda b: b / (1 << 20)  # noqa: E731
    peaks = [max((s[1][i][0] for s in samples), default=0) for i in range(len(procs))]
    ends = [samples[-1][1][i][0] if samples else 0 for i in range(len(procs))]
    print("soak: %ds, %d exchanges (%s), %d mismatched, %d failures, %d log lines; resident set "
          "after warm-up plain %+.1f MiB (end %.1f, peak %.1f), tls %+.1f MiB (end %.1f, peak "
          "%.1f); descriptors at idle %s, before %s; %s" % (
              SECONDS, sum(tally.counts.values()),
              ", ".join("%s %d" % kv for kv in sorted(tally.counts.items())),
              len(tally.mismatched), len(tally.failures), lines, mib(growths[0]), mib(ends[0]),
              mib(peaks[0]), mib(growths[1]), mib(ends[1]), mib(peaks[1]), after, idle,
              "FAILED" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
