#!/usr/bin/python3
"""Resident memory that open protocol-switch tunnels cost frontd.

Starts frontd on a free loopback port in front of an echo back-end (a process of its own that
answers every upgrade with 101 and then echoes bytes), warms it up, then opens COUNT WebSocket
tunnels, sends one message through each and reads its echo, and leaves them open and idle.
Prints frontd's resident set before and after and the difference per tunnel. Use an optimised
build: the sanitizers multiply every allocation.

    bench/open_tunnels.py [--binary build/frontd] [--count 10000]
"""
import argparse
import multiprocessing
import pathlib
import resource
import selectors
import socket
import subprocess
import sys
import tempfile
import time

from server_process import free_port, settle, wait_listening

ROOT = pathlib.Path(__file__).resolve().parents[1]
WARM_UP = 200
TIMEOUT = 10.0
SWITCH_HEAD = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
               b"Connection: Upgrade\r\n\r\n")
HANDSHAKE = (b"GET /chat HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\n"
             b"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
             b"Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg==\r\n\r\n")


def echo_backend(listener):
    """Answers each upgrade with 101, then echoes; runs until killed."""
    selector = selectors.DefaultSelector()
    listener.setblocking(False)
    selector.register(listener, selectors.EVENT_READ)
    while True:
        for key, _ in selector.select():
            if key.fileobj is listener:
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                selector.register(conn, selectors.EVENT_READ, [b"", False])
                continue
            conn, state = key.fileobj, key.data
            try:
                data = conn.recv(65536)
            except OSError:
                data = b""
            if not data:
                selector.unregister(conn)
                conn.close()
            elif state[1]:
                conn.sendall(data)
            else:
                state[0] += data
                if b"\r\n\r\n" in state[0]:
                    state[1] = True
                    conn.sendall(SWITCH_HEAD + state[0].partition(b"\r\n\r\n")[2])


def open_tunnel(port, index):
    """A tunnel that has carried one message each way."""
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.sendall(HANDSHAKE)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise RuntimeError("connection closed: %r" % got)
        got += chunk
    if not got.startswith(b"HTTP/1.1 101 "):
        raise RuntimeError("no switch: %r" % got)
    want = b"ping %d" % index
    s.sendall(want)
    got = got.partition(b"\r\n\r\n")[2]
    while len(got) < len(want):
        chunk = s.recv(64)
        if not chunk:
            raise RuntimeError("tunnel closed")
        got += chunk
    return s


def raise_file_limit(need):
    """Each tunnel holds two descriptors in frontd; the children inherit the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), max(hard, need)))
    except (ValueError, OSError):
        if hard < need:
            sys.exit("open-file limit %d is below the %d needed" % (hard, need))
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default=str(ROOT / "build" / "frontd"))
    parser.add_argument("--count", type=int, default=10000)
    args = parser.parse_args()
    raise_file_limit(2 * (args.count + WARM_UP) + 100)

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4096)
    backend_port = listener.getsockname()[1]
    backend = multiprocessing.Process(target=echo_backend, args=(listener,), daemon=True)
    backend.start()
    listener.close()

    workdir = tempfile.TemporaryDirectory()
    config = pathlib.Path(workdir.name) / "frontd.yaml"
    config.write_text("domains:\n  .test:\n    app:\n      to: http://127.0.0.1:%d/ws\n" %
                      backend_port)
    port = free_port()
    server = subprocess.Popen([args.binary, "-p", str(port), "-f", str(config)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    tunnels = []
    try:
        wait_listening(port, server)
        tunnels = [open_tunnel(port, i) for i in range(WARM_UP)]
        before = settle(server.pid)
        started = time.monotonic()
        tunnels += [open_tunnel(port, i) for i in range(args.count)]
        after = settle(server.pid)
        per = (after - before) / args.count
        print("%d open tunnels in %.1f s" % (args.count, time.monotonic() - started))
        print("frontd resident set: %d KiB before, %d KiB after" % (before, after))
        print("per tunnel: %.2f KiB; 10,000 tunnels: %.0f MiB" % (per, per * 10000 / 1024))
    finally:
        for s in tunnels:
            s.close()
        server.terminate()
        server.wait(timeout=5)
        backend.terminate()
        backend.join(5)
        workdir.cleanup()


if __name__ == "__main__":
    main()
