"""Scale-out: three frontd instances, each in a network namespace of its own, behind HAProxy in
TCP mode with health checks. Requests spread over all three; once the balancer has marked a
killed instance down, every request is served by the other two.

The instances are reached over veth pairs from one more namespace, the balancer's network
(private addresses 10.77.N.0/24, nothing in the test's own namespace); HAProxy runs here, listens
on loopback and opens its connections to the instances in that namespace. Each instance answers
with a redirect that names it, so a reply shows who served it. Needs root for the namespaces;
skips with the reason otherwise.
"""
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

from conftest import BINARY, exchange, free_port, split_reply

INSTANCES = 3
INSTANCE_PORT = 8080
REQUESTS = 30
CONFIG = """\
domains:
  "":
    app:
      to: http://instance-%d.test/
      redir: yes
"""
HAPROXY_CONFIG = """\
global
  maxconn 4
  nbthread 1
  stats socket %(stats)s mode 600 level admin

defaults
  mode tcp
  timeout connect 2s
  timeout client 10s
  timeout server 10s

frontend clients
  bind 127.0.0.1:%(port)d
  default_backend frontd

backend frontd
  balance roundrobin
  default-server check inter 100ms fall 2 rise 1
%(servers)s
"""
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"


def ip(*args):
    return subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=10)


def must(result):
    assert result.returncode == 0, result.stderr
    return result


class Cluster:
    """The namespaces, the instances and the balancer; stop() removes all it made, by PID
    and by name, whatever state it got to."""

    def __init__(self, workdir):
        self.workdir = workdir
        tag = "fdscale%d" % os.getpid()
        self.network = tag + "-net"
        self.instance_ns = ["%s-%d" % (tag, i) for i in range(INSTANCES)]
        self.namespaces = []
        self.instances = []
        self.balancer = None
        self.port = free_port()
        self.stats = str(workdir / "haproxy.sock")

    def make_network(self):
        made = ip("netns", "add", self.network)
        if made.returncode != 0:
            pytest.skip("cannot make a network namespace: " + made.stderr.strip())
        self.namespaces.append(self.network)
        must(ip("-n", self.network, "link", "set", "lo", "up"))
        for i, ns in enumerate(self.instance_ns):
            must(ip("netns", "add", ns))
            self.namespaces.append(ns)
            must(ip("-n", self.network, "link", "add", "to%d" % i, "type", "veth",
                    "peer", "name", "eth0", "netns", ns))
            must(ip("-n", self.network, "addr", "add", "10.77.%d.1/24" % i, "dev", "to%d" % i))
            must(ip("-n", self.network, "link", "set", "to%d" % i, "up"))
            must(ip("-n", ns, "addr", "add", "10.77.%d.2/24" % i, "dev", "eth0"))
            must(ip("-n", ns, "link", "set", "eth0", "up"))
            must(ip("-n", ns, "link", "set", "lo", "up"))

    def start_instances(self):
        for i, ns in enumerate(self.instance_ns):
            cfg = self.workdir / ("frontd-%d.yaml" % i)
            cfg.write_text(CONFIG % i)
            with open(self.workdir / ("frontd-%d.stderr" % i), "wb") as err:
                # ip execs frontd: the PID is frontd's.
                self.instances.append(subprocess.Popen(
                    ["ip", "netns", "exec", ns, BINARY, "-p", str(INSTANCE_PORT), "-f", str(cfg)],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err))

    def start_balancer(self):
        # The namespace on each server line: on default-server it is not taken, and the
        # connections would leave through this namespace's own routes.
        servers = "\n".join("  server i%d 10.77.%d.2:%d namespace %s"
                            % (i, i, INSTANCE_PORT, self.network) for i in range(INSTANCES))
        cfg = self.workdir / "haproxy.cfg"
        cfg.write_text(HAPROXY_CONFIG % {"stats": self.stats, "port": self.port,
                                         "servers": servers})
        with open(self.workdir / "haproxy.stderr", "wb") as err:
            self.balancer = subprocess.Popen([HAPROXY, "-db", "-f", str(cfg)],
                                             stdin=subprocess.DEVNULL, stdout=err, stderr=err)

    def log(self, name):
        return (self.workdir / name).read_text("utf-8", "replace")

    def server_states(self):
        """{server name: status} of the balancer's back-end, from its statistics; "unchecked"
        until the server's first check is done (servers start as up)."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(5)
            s.connect(self.stats)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        lines = data.decode().splitlines()
        columns = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(columns, line.split(","))) for line in lines[1:] if line]
        return {r["svname"]: r["status"] if r["check_status"] not in ("", "INI") else "unchecked"
                for r in rows if r["pxname"] == "frontd" and r["svname"].startswith("i")}

    def wait_states(self, want, timeout=15.0):
        deadline = time.monotonic() + timeout
        states = None
        while time.monotonic() < deadline:
            assert self.balancer.poll() is None, self.log("haproxy.stderr")
            try:
                states = self.server_states()
            except OSError:  # the statistics socket is not there yet
                states = None
            if states == want:
                return
            time.sleep(0.05)
        raise AssertionError("balancer states %r, not %r\n%s" %
                             (states, want, self.log("haproxy.stderr")))

    def served_by(self):
        """The instance that served one request on a new connection through the balancer."""
        status, fields, _ = split_reply(exchange(
            self.port, b"GET / HTTP/1.1\r\nHost: app\r\nConnection: close\r\n\r\n"))
        assert status == "HTTP/1.1 303 See Other", status
        location = dict(fields)["Location"]
        return int(location.removeprefix("http://instance-").removesuffix(".test/"))

    def stop(self):
        for proc in self.instances + [self.balancer]:
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        for ns in reversed(self.namespaces):
            ip("netns", "del", ns)


@pytest.fixture
def cluster(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    made = Cluster(tmp_path)
    try:
        made.make_network()
        made.start_instances()
        made.start_balancer()
        yield made
    finally:
        made.stop()


def test_instances_share_the_requests_and_a_dead_one_is_passed_over(cluster):
    names = ["i%d" % i for i in range(INSTANCES)]
    cluster.wait_states({name: "UP" for name in names})

    counts = [0] * INSTANCES
    for _ in range(REQUESTS):
        counts[cluster.served_by()] += 1
    assert all(counts) and max(counts) <= REQUESTS // 2, counts

    victim = cluster.instances[1]
    victim.send_signal(signal.SIGKILL)
    victim.wait(timeout=10)
    cluster.wait_states({"i0": "UP", "i1": "DOWN", "i2": "UP"})
    counts = [0] * INSTANCES
    for _ in range(REQUESTS):
        counts[cluster.served_by()] += 1
    assert counts[1] == 0 and counts[0] and counts[2], counts
    for i in (0, 2):
        assert cluster.instances[i].poll() is None, cluster.log("frontd-%d.stderr" % i)
