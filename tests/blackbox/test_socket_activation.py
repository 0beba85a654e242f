"""Socket activation: frontd serves on a listening socket passed to it as systemd passes one
(descriptor 3, LISTEN_PID and LISTEN_FDS), refuses a passed descriptor or variables it cannot
serve with, and ignores variables meant for another process.

The launcher is the test itself: it holds the listening socket, as the service manager does,
and starts each frontd through a shell that sets LISTEN_PID to its own PID and then execs
frontd with the socket on descriptor 3.
"""
import itertools
import signal
import socket
import subprocess

import pytest

from conftest import exchange, free_port, messages, split_reply, wait_for_port

CONFIG = """\
domains:
  "":
    app:
      to: http://elsewhere.test/
      redir: yes
"""
REQUEST = b"GET /x HTTP/1.1\r\nHost: app\r\nConnection: close\r\n\r\n"
REDIRECT = "HTTP/1.1 303 See Other"
# The shell's PID is the PID of the frontd it execs. The socket comes in as standard input and
# goes on as descriptor 3 alone; without one, descriptor 3 is closed.
LAUNCH = 'LISTEN_PID=%s LISTEN_FDS=%s LISTEN_FDNAMES=http exec "$@" 3<&%s </dev/null'
LAUNCHES = itertools.count()


def listening_socket(kind=socket.SOCK_STREAM, listening=True):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    if listening:
        s.listen(16)
    return s


def launch(frontd, passed, args=(), pid="$$", fds="1"):
    """Starts frontd (the harness's Frontd) with `passed` (a socket or a file, or None for no
    descriptor 3) and the protocol's variables; returns it."""
    cfg = frontd.write_config(CONFIG)
    frontd.stderr_path = frontd.workdir / ("frontd.%d.stderr" % next(LAUNCHES))
    with open(frontd.stderr_path, "wb") as err:
        frontd.proc = subprocess.Popen(
            ["/bin/sh", "-c", LAUNCH % (pid, fds, "0" if passed else "-"), "launch",
             frontd.binary, "-f", str(cfg)] + list(args),
            stdin=passed.fileno() if passed else subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=err)
    return frontd


def redirected(port):
    status, fields, _ = split_reply(exchange(port, REQUEST))
    return status == REDIRECT and ("Location", "http://elsewhere.test/") in fields


def test_the_passed_socket_is_served_and_wins_over_the_port(frontd):
    passed = listening_socket()
    port = passed.getsockname()[1]
    own = free_port()
    launch(frontd, passed, ["-p", str(own)])
    frontd.wait_log("listening on ")  # connecting proves nothing: the socket listens already
    assert redirected(port)
    assert redirected(port), "a second connection on the passed socket"
    assert messages(frontd.log()) == ["listening on 127.0.0.1:%d..." % port]
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", own), timeout=5).close()
    passed.close()


def test_a_restart_refuses_no_connection(frontd):
    """Connections made while no frontd runs wait in the socket's queue, which the launcher
    keeps, and the next frontd serves them."""
    passed = listening_socket()
    port = passed.getsockname()[1]
    launch(frontd, passed)
    frontd.wait_log("listening on ")
    assert redirected(port)
    frontd.proc.send_signal(signal.SIGTERM)
    assert frontd.proc.wait(timeout=10) == -signal.SIGTERM

    waiting = []
    for _ in range(8):
        c = socket.create_connection(("127.0.0.1", port), timeout=10)
        c.sendall(REQUEST)
        waiting.append(c)
    launch(frontd, passed)
    for c in waiting:
        with c:
            reply = b""
            while chunk := c.recv(65536):
                reply += chunk
            assert split_reply(reply)[0] == REDIRECT
    assert frontd.alive()
    passed.close()


def test_variables_of_another_process_change_nothing(frontd):
    """Inherited variables that name another process: frontd opens its own port and leaves
    the descriptor alone."""
    passed = listening_socket()
    own = free_port()
    launch(frontd, passed, ["-p", str(own)], pid="1")
    wait_for_port(own, proc=frontd.proc)
    assert redirected(own)
    assert messages(frontd.log()) == ["listening on :%d..." % own]
    passed.close()


@pytest.mark.parametrize("passed, fds, message", [
    ("listening", "2", 'LISTEN_FDS="2": one listening socket expected'),
    ("listening", "one", 'LISTEN_FDS="one": not a number of descriptors'),
    ("UDP", "1", "descriptor 3: not a TCP socket"),
    ("not listening", "1", "descriptor 3: not listening"),
    ("file", "1", "descriptor 3: not a socket"),
    (None, "1", "descriptor 3: getsockopt: bad file descriptor"),
])
def test_what_cannot_be_served_ends_start_up(frontd, passed, fds, message):
    made = {
        "listening": lambda: listening_socket(),
        "UDP": lambda: listening_socket(socket.SOCK_DGRAM, listening=False),
        "not listening": lambda: listening_socket(listening=False),
        "file": lambda: open("/dev/null", "rb"),
    }
    sock = made[passed]() if passed else None
    launch(frontd, sock, fds=fds)
    status = frontd.proc.wait(timeout=10)
    err = frontd.log()
    assert err.startswith("panic: socket activation: " + message + "\n\n"), err
    assert status == 2, err
    if sock:
        sock.close()
