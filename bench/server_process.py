"""What the memory scripts under bench/ need of the server process they start: a free port,
readiness, and its resident set. Every wait is bounded."""
import socket
import sys
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc):
    """Returns once a TCP connect to port succeeds; exits when proc ends first or in 10 s."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit("server exited with %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.02)
    sys.exit("server never listened on %d" % port)


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def settle(pid):
    """The resident set once it stops changing (bounded)."""
    last = resident_kib(pid)
    for _ in range(20):
        time.sleep(0.1)
        now = resident_kib(pid)
        if now == last:
            break
        last = now
    return last
