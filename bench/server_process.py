"""What the memory scripts under bench/ need of the server process they start: a free port,
readiness, and the resident set of the process and its children. Every wait is bounded."""
import os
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


def tree(pid):
    """pid and every process below it (nginx's workers, bench/tunnel.c's children)."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(
                        int(entry))
            except OSError:
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo += parents.get(p, [])
    return found


def resident_kib(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        except (OSError, StopIteration):
            pass
    return total


def settle(pid):
    """The resident set once it stops changing (bounded)."""
    last = resident_kib(pid)
    for _ in range(30):
        time.sleep(0.1)
        now = resident_kib(pid)
        if now == last:
            break
        last = now
    return last
