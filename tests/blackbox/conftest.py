"""Harness for black-box tests: starts the real frontd binary and talks to it over loopback.

Every wait is bounded; frontd is always started on a free port and is ready once a TCP
connect succeeds (its "listening on" line comes before the listener opens).
"""
import contextlib
import os
import pathlib
import re
import resource
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = os.environ.get("FRONTD_BINARY", str(ROOT / "build" / "frontd"))
BUILD = os.environ.get("FRONTD_BUILD", str(ROOT / "build"))
# The HTTP server alone, with a small test handler (tests/support/test_server.cpp).
TEST_SERVER = os.environ.get("FRONTD_TEST_SERVER", str(pathlib.Path(BUILD) / "frontd_test_server"))


# A log line: the local date and time, then the message.
LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$")


def messages(text):
    """The messages of the log lines in text, without their date and time."""
    return [m.group(1) for m in map(LOG_LINE.match, text.splitlines()) if m]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=10.0, proc=None):
    """Waits until a connection to port is accepted; with proc, until the server has closed it
    as well, so that the probe's connection is gone before a test counts descriptors."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("frontd exited with %d before listening" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5) as probe:
                if proc is not None:
                    probe.shutdown(socket.SHUT_WR)
                    probe.settimeout(2)
                    with contextlib.suppress(OSError):
                        while probe.recv(4096):
                            pass
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError("nothing listens on port %d" % port)


class Frontd:
    """One frontd process with its configuration file, its standard output and its standard
    error in files."""

    def __init__(self, workdir, binary=BINARY):
        self.workdir = pathlib.Path(workdir)
        self.binary = binary
        self.proc = None
        self.port = None
        self.stderr_path = None
        self.stdout_path = None

    def run(self, args, config=None, timeout=10.0):
        """Runs frontd to its end (start-up failures); returns (exit status, stderr text)."""
        argv = [self.binary] + list(args)
        if config is not None:
            argv += ["-f", str(self.write_config(config))]
        done = subprocess.run(argv, capture_output=True, timeout=timeout)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def write_config(self, text, name="frontd.yaml"):
        path = self.workdir / name
        path.write_text(text)
        return path

    def start(self, config, args=(), port=None, ready=True, cpus=None, open_files=None,
              env=None):
        """Starts frontd on a free port (or `port`) with the YAML text `config`; confined to
        the set `cpus` (one CPU: one worker), under an open-files limit of `open_files` and
        with the variables `env` added to the environment, each when given."""
        self.port = port or free_port()
        cfg = self.write_config(config)
        self.stderr_path = self.workdir / "frontd.stderr"
        self.stdout_path = self.workdir / "frontd.stdout"
        err = open(self.stderr_path, "wb")
        out = open(self.stdout_path, "wb")

        def confine():
            if cpus:
                os.sched_setaffinity(0, cpus)
            if open_files:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.proc = subprocess.Popen(
            [self.binary, "-p", str(self.port), "-f", str(cfg)] + list(args),
            stdin=subprocess.DEVNULL, stdout=out, stderr=err,
            preexec_fn=confine if cpus or open_files else None,
            env=dict(os.environ, **(env or {})))
        err.close()
        out.close()
        if ready:
            wait_for_port(self.port, proc=self.proc)
        return self

    def log(self):
        return self.stderr_path.read_text("utf-8", "replace") if self.stderr_path else ""

    def output(self):
        """What the process has written to standard output, as bytes."""
        return self.stdout_path.read_bytes() if self.stdout_path else b""

    def wait_log(self, needle, timeout=5.0):
        """Waits until standard error holds `needle`; returns the whole log."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.log()
            if needle in text:
                return text
            time.sleep(0.02)
        raise AssertionError("log never held %r; log:\n%s" % (needle, self.log()))

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)


@pytest.fixture
def frontd(tmp_path):
    server = Frontd(tmp_path)
    yield server
    server.stop()


@pytest.fixture
def test_server(tmp_path):
    """frontd_test_server, which ignores the configuration file that start() passes."""
    server = Frontd(tmp_path, binary=TEST_SERVER)
    yield server
    server.stop()


def exchange(port, data, timeout=5.0, until_close=True, host="127.0.0.1"):
    """Sends raw bytes and returns what comes back: until the peer closes, or until nothing
    more arrives for a short while when until_close is false."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        deadline = time.monotonic() + timeout
        if not until_close:
            s.settimeout(0.3)
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                if until_close:
                    raise
                break
            if not chunk:
                break
            chunks.append(chunk)
        return b"".join(chunks)


def split_reply(raw):
    """Splits one HTTP/1.x reply into (status line, [(name, value)], body)."""
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
    return lines[0], fields, body


def dechunk(raw):
    """The content of a whole chunked body, which must end with its last chunk and have each
    chunk's data followed by its line end."""
    content = b""
    while True:
        size, _, raw = raw.partition(b"\r\n")
        n = int(size, 16)
        if n == 0:
            assert raw == b"\r\n"
            return content
        assert raw[n:n + 2] == b"\r\n"
        content, raw = content + raw[:n], raw[n + 2:]


def make_certs(d):
    """A test CA and a server certificate for localhost and 127.0.0.1, signed by it, in the
    folder d."""
    def ossl(*args):
        subprocess.run(["openssl"] + list(args), cwd=d, check=True, capture_output=True)

    ossl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj", "/CN=frontd test CA")
    ossl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (d / "ext.cnf").write_text("subjectAltName=DNS:localhost,DNS:*.localhost,IP:127.0.0.1\n")
    ossl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-out", "server.pem", "-days", "30", "-extfile", "ext.cnf")
    return {"ca": str(d / "ca.pem"), "crt": str(d / "server.pem"), "key": str(d / "server.key"),
            "dir": str(d)}


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    return make_certs(tmp_path_factory.mktemp("certs"))


def fds(pid):
    """The targets of the process's open descriptors."""
    targets = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            targets.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except FileNotFoundError:  # closed meanwhile
            pass
    return targets


def rss(pid):
    """The resident set of the process, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) << 10
    raise AssertionError("no VmRSS for %d" % pid)


def socket_counts(pid):
    """(handles on listening sockets, other sockets) that the process holds."""
    listening = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for row in f.readlines()[1:]:
                cols = row.split()
                if cols[3] == "0A":  # TCP_LISTEN
                    listening.add("socket:[%s]" % cols[9])
    sockets = [t for t in fds(pid) if t.startswith("socket:")]
    return sum(t in listening for t in sockets), sum(t not in listening for t in sockets)


def wait_idle(pid, timeout=10.0):
    """Waits until the process holds no connection; returns how many it still holds. The count
    is the one that ended the wait: a connection accepted after it (a readiness probe's, say)
    is no longer the caller's."""
    deadline = time.monotonic() + timeout
    while True:
        held = socket_counts(pid)[1]
        if not held or time.monotonic() >= deadline:
            return held
        time.sleep(0.05)
